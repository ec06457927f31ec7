// RSA key objects against a virtual token: a key pair made by OpenSSL is imported into a container
// through the private key object, the token's copy of the public key is compared with OpenSSL's, and
// key objects loaded from their object blocks take modulus and exponent from their container.
#include "crypto/obj_rsakey.h"
#include "crypto/obj_rsaprvkey.h"
#include "crypto/obj_rsapubkey.h"
#include "p11_fixture.h"
#include "pkcs11/obj_factory.h"
#include "pkcs11/p11_attr_types.h"
#include "pkcs11/p11_env.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

namespace keycore::test {
namespace {

using Bytes = std::vector<CK_BYTE>;

// Takes a const pointer so templates can be built from const locals; const is cast away only to
// fill the struct's field.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}

// On a failed read, the expectation message shows the type in hex. An empty vector is still
// returned, so the caller's comparison runs and reports as well.
Bytes Value(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
    Bytes out;
    EXPECT_TRUE(object.GetBytesAttr(type, &out)) << std::hex << type;
    return out;
}

// The components of an RSA key made by OpenSSL, big-endian.
struct RsaComponents {
    // Filled in the order of GenerateRsaKey's assignments: modulus, public exponent, private
    // exponent, the two primes, the two CRT exponents and the coefficient.
    Bytes n, e, d, p, q, dp, dq, qp;
};

// The result is big-endian with no leading zeros, so a 1024-bit modulus is exactly 128 bytes.
Bytes BigNumParam(EVP_PKEY* pkey, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1)
        return {};
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

// If generation fails, every component is empty. Only the first test asserts the modulus size; the
// second fails later, at the import.
RsaComponents GenerateRsaKey(unsigned bits) {
    EVP_PKEY* pkey = EVP_RSA_gen(bits);
    RsaComponents key;
    if (pkey == nullptr)
        return key;
    key.n = BigNumParam(pkey, OSSL_PKEY_PARAM_RSA_N);
    key.e = BigNumParam(pkey, OSSL_PKEY_PARAM_RSA_E);
    key.d = BigNumParam(pkey, OSSL_PKEY_PARAM_RSA_D);
    key.p = BigNumParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
    key.q = BigNumParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    key.dp = BigNumParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    key.dq = BigNumParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    key.qp = BigNumParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    EVP_PKEY_free(pkey);
    return key;
}

class RsaTokenObjects : public P11Test {
protected:
    // The session is not stored, because the tests drive key objects and the token through m_slot
    // rather than through session calls.
    void SetUp() override {
        P11Test::SetUp();
        const auto slots = InitializeWithTokens({{"--kind", "bot"}});
        ASSERT_EQ(slots.size(), 1u);
        m_slotId = slots[0];
        const CK_SESSION_HANDLE session = OpenSession(m_slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        std::string pin = kDefaultPin;
        ASSERT_EQ(C_Login(session, CKU_USER, Pin(pin.c_str()), pin.size()), CKR_OK);
        m_slot = KVCSP11Env::Instance()->SlotManager().GetSlot(m_slotId);
        ASSERT_NE(m_slot, nullptr);
    }

    // A token private key object made by the factory from the OpenSSL key, as object creation does.
    std::unique_ptr<CP11ObjBase> PrivateKeyObject(const RsaComponents& key, CK_BBOOL decrypt) {
        // Class and key type are passed as 8-byte values. The factory is called directly, so the
        // object is neither inserted into the slot nor written to the token until
        // ImportKeyToToken.
        const CK_ULONG prvClass = CKO_PRIVATE_KEY, rsa = CKK_RSA;
        const CK_BBOOL yes = CK_TRUE;
        const CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &prvClass, 8),
                                     Attr(CKA_KEY_TYPE, &rsa, 8),
                                     Attr(CKA_TOKEN, &yes, 1),
                                     Attr(CKA_DECRYPT, &decrypt, 1),
                                     Attr(CKA_MODULUS, key.n.data(), key.n.size()),
                                     Attr(CKA_PUBLIC_EXPONENT, key.e.data(), key.e.size()),
                                     Attr(CKA_PRIVATE_EXPONENT, key.d.data(), key.d.size()),
                                     Attr(CKA_PRIME_1, key.p.data(), key.p.size()),
                                     Attr(CKA_PRIME_2, key.q.data(), key.q.size()),
                                     Attr(CKA_EXPONENT_1, key.dp.data(), key.dp.size()),
                                     Attr(CKA_EXPONENT_2, key.dq.data(), key.dq.size()),
                                     Attr(CKA_COEFFICIENT, key.qp.data(), key.qp.size())};
        return ObjFactory::CreateObject(tmpl, std::size(tmpl), m_slotId);
    }

    CK_SLOT_ID m_slotId = 0;
    CSlot* m_slot = nullptr;
};

// A 1024-bit key has a 128-byte modulus. The slot lock is held for the whole test because the
// token is called directly. CK_TRUE for decrypt is what makes the usage an exchange key.
TEST_F(RsaTokenObjects, ImportedKeyIsTheOpenSslKeyAndTheObjectKeepsNoPrivatePart) {
    const RsaComponents key = GenerateRsaKey(1024);
    ASSERT_EQ(key.n.size(), 128u);
    CSlotLockHolder hold(*m_slot);
    ASSERT_EQ(hold.Result(), CKR_OK);

    auto object = PrivateKeyObject(key, CK_TRUE);
    ASSERT_TRUE(object);
    auto* prv = dynamic_cast<CP11Obj_RSAPrvKey*>(object.get());
    ASSERT_NE(prv, nullptr);
    EXPECT_EQ(prv->GetUsage(), kRsaUsageExchange);
    ASSERT_EQ(prv->ImportKeyToToken(), CKR_OK);

    std::string container;
    ASSERT_TRUE(prv->GetContainerName(&container));
    EXPECT_FALSE(container.empty());
    for (CK_ATTRIBUTE_TYPE type :
         {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        EXPECT_EQ(Value(*prv, type), Bytes()) << std::hex << type;
    EXPECT_EQ(Value(*prv, CKA_MODULUS), key.n);

    // The 256-byte buffers are larger than a 1024-bit modulus. The lengths are passed in as
    // capacities and come back as the sizes used.
    Bytes modulus(256), exponent(256);
    CK_ULONG modulusLen = modulus.size(), exponentLen = exponent.size();
    ASSERT_EQ(m_slot->GetToken()->ExportRsaPublicKey(container, modulus.data(), &modulusLen, exponent.data(),
                                                     &exponentLen, kRsaUsageExchange),
              CKR_OK);
    modulus.resize(modulusLen);
    EXPECT_EQ(modulus, key.n);

    // A public key object with the same modulus finds the container of the imported key.
    m_slot->InsertObject(0x8001, std::shared_ptr<CP11ObjBase>(std::move(object)));
    const CK_ULONG pubClass = CKO_PUBLIC_KEY, rsa = CKK_RSA;
    const CK_BBOOL yes = CK_TRUE;
    const CK_ATTRIBUTE pubTmpl[] = {Attr(CKA_CLASS, &pubClass, 8), Attr(CKA_KEY_TYPE, &rsa, 8),
                                    Attr(CKA_TOKEN, &yes, 1), Attr(CKA_MODULUS, key.n.data(), key.n.size()),
                                    Attr(CKA_PUBLIC_EXPONENT, key.e.data(), key.e.size())};
    auto pub = ObjFactory::CreateObject(pubTmpl, std::size(pubTmpl), m_slotId);
    ASSERT_TRUE(pub);
    ASSERT_EQ(dynamic_cast<CP11Obj_RSAPubKey&>(*pub).ImportKeyToToken(), CKR_OK);
    std::string pubContainer;
    ASSERT_TRUE(pub->GetTextAttr(CKA_CONTAINER_NAME, &pubContainer));
    EXPECT_EQ(pubContainer, container);
    CK_ULONG bits = 0;
    ASSERT_TRUE(pub->GetULongAttr(CKA_MODULUS_BITS, &bits));
    EXPECT_EQ(bits, 1024u);
    EXPECT_EQ(pub->GetAttr(CKA_MODULUS_BITS)->GetLength(), 8u);
}

// CK_FALSE for decrypt makes the imported key a signature key, so the public key described below
// also has CKA_ENCRYPT FALSE.
TEST_F(RsaTokenObjects, LoadedKeysTakeModulusAndExponentFromTheirContainer) {
    const RsaComponents key = GenerateRsaKey(1024);
    CSlotLockHolder hold(*m_slot);
    ASSERT_EQ(hold.Result(), CKR_OK);
    auto imported = PrivateKeyObject(key, CK_FALSE);
    ASSERT_TRUE(imported);
    ASSERT_EQ(dynamic_cast<CP11Obj_RSAPrvKey&>(*imported).ImportKeyToToken(), CKR_OK);
    EXPECT_EQ(dynamic_cast<CP11RSAKeyObj&>(*imported).GetUsage(), kRsaUsageSignature);
    std::string container;
    ASSERT_TRUE(imported->GetTextAttr(CKA_CONTAINER_NAME, &container));

    // The object file of a signature public key of that container: no modulus in it.
    CP11Obj_RSAPubKey described(m_slotId);
    ASSERT_EQ(described.CreateDefaultAttrs(), CKR_OK);
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    ASSERT_EQ(described.SetAttr(CKA_TOKEN, &yes, 1), CKR_OK);
    ASSERT_EQ(described.SetAttr(CKA_ENCRYPT, &no, 1), CKR_OK);
    ASSERT_EQ(described.SetAttr(CKA_MODULUS, key.n.data(), key.n.size()), CKR_OK);
    ASSERT_EQ(described.SetAttr(CKA_TRUSTED, &no, 1), CKR_OK);
    ASSERT_EQ(described.SetContainerName(container), CKR_OK);
    described.SetHandle(7);
    CK_BYTE* blockPtr = nullptr;
    CK_ULONG blockLen = 0;
    // Each block is copied into a Bytes right after GetObjBlock, so blockPtr can be reused for the
    // next object.
    ASSERT_TRUE(described.GetObjBlock(&blockPtr, &blockLen, 0));
    const Bytes block(blockPtr, blockPtr + blockLen);
    // Records are a 4-byte type, a 4-byte length and then the value, all in host byte order. A
    // record of type 3 and length 5 moves pos on by 13. The loop stops once fewer than 8 bytes
    // remain.
    for (CK_ULONG pos = 0; pos + 8 <= block.size();) {
        uint32_t type = 0, len = 0;
        std::memcpy(&type, block.data() + pos, 4);
        std::memcpy(&len, block.data() + pos + 4, 4);
        EXPECT_FALSE(type >= CKA_MODULUS && type <= CKA_COEFFICIENT) << "record of type " << std::hex << type;
        EXPECT_NE(type, static_cast<uint32_t>(CKA_TRUSTED));
        pos += 8 + len;
    }

    CP11Obj_RSAPubKey loaded(m_slotId);
    ASSERT_EQ(loaded.CreateDefaultAttrs(), CKR_OK);
    ASSERT_EQ(loaded.LoadUpdateObject(true, block.data(), block.size()), CKR_OK);
    EXPECT_EQ(Value(loaded, CKA_MODULUS), key.n);
    // Leading zeros are stripped because OpenSSL's exponent is minimal while the loaded value may
    // be padded.
    Bytes exponent = Value(loaded, CKA_PUBLIC_EXPONENT);
    while (!exponent.empty() && exponent.front() == 0)
        exponent.erase(exponent.begin());
    EXPECT_EQ(exponent, key.e);
    CK_ULONG bits = 0;
    ASSERT_TRUE(loaded.GetULongAttr(CKA_MODULUS_BITS, &bits));
    EXPECT_EQ(bits, 1024u);
    // CKA_TRUSTED reads back as 1, although the described object set it to FALSE and the block
    // holds no record of it.
    EXPECT_EQ(Value(loaded, CKA_TRUSTED), Bytes({1}));
    CK_ULONG blockSize = 0;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    // A 1024-bit modulus gives a CKM_RSA_PKCS block of 128 bytes.
    EXPECT_EQ(loaded.GetBlockSize(&mech, &blockSize), CKR_OK);
    EXPECT_EQ(blockSize, 128u);

    // The private key of that container loads the same way.
    CP11Obj_RSAPrvKey loadedPrivate(m_slotId);
    ASSERT_EQ(loadedPrivate.CreateDefaultAttrs(), CKR_OK);
    ASSERT_EQ(loadedPrivate.SetAttr(CKA_DECRYPT, &no, 1), CKR_OK);
    ASSERT_EQ(loadedPrivate.SetContainerName(container), CKR_OK);
    loadedPrivate.SetHandle(0x8002);
    ASSERT_EQ(loadedPrivate.SetAttr(CKA_TOKEN, &yes, 1), CKR_OK);
    ASSERT_TRUE(loadedPrivate.GetObjBlock(&blockPtr, &blockLen, 0));
    const Bytes privateBlock(blockPtr, blockPtr + blockLen);
    CP11Obj_RSAPrvKey reloaded(m_slotId);
    ASSERT_EQ(reloaded.CreateDefaultAttrs(), CKR_OK);
    ASSERT_EQ(reloaded.LoadUpdateObject(false, privateBlock.data(), privateBlock.size()), CKR_OK);
    EXPECT_EQ(Value(reloaded, CKA_MODULUS), key.n);
    EXPECT_TRUE(reloaded.IsPrivate());

    // A container that does not exist cannot be opened.
    CP11Obj_RSAPubKey orphan(m_slotId);
    ASSERT_EQ(orphan.CreateDefaultAttrs(), CKR_OK);
    ASSERT_EQ(orphan.SetContainerName("NoSuchContainer"), CKR_OK);
    ASSERT_EQ(orphan.SetAttr(CKA_TOKEN, &yes, 1), CKR_OK);
    orphan.SetHandle(9);
    ASSERT_TRUE(orphan.GetObjBlock(&blockPtr, &blockLen, 0));
    const Bytes orphanBlock(blockPtr, blockPtr + blockLen);
    CP11Obj_RSAPubKey orphanLoaded(m_slotId);
    ASSERT_EQ(orphanLoaded.CreateDefaultAttrs(), CKR_OK);
    EXPECT_EQ(orphanLoaded.LoadUpdateObject(true, orphanBlock.data(), orphanBlock.size()), CKR_DEVICE_ERROR);
}

} // namespace
} // namespace keycore::test
