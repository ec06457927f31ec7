// The operations of RSA key objects against a virtual token, judged by OpenSSL with the public key
// the token exported: signatures of token keys (signature and exchange pairs, 1024 and 2048 bits, both
// framings), raw encryption and decryption, the software verifications on OpenSSL's signatures, a
// session private key that signs in software, and the reasons a failed operation gives.
#include "crypto/obj_rsaprvkey.h"
#include "crypto/obj_rsapubkey.h"
#include "crypto/rsa_padding.h"
#include "object_fixture.h"
#include "p11_fixture.h"
#include "pkcs11/p11_env.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

namespace keycore::test {
namespace {

// Deleter that lets Pkey free its key with EVP_PKEY_free on every return path of the helpers
// below.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
// Deleter that lets PkeyCtx free the operation context with EVP_PKEY_CTX_free.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// DER prefix of a SHA-256 DigestInfo.
const Bytes kSha256DigestInfoPrefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Sizes the buffer for the largest digest OpenSSL knows, then trims it to the length EVP_Digest
// reports: 32 bytes for SHA-256, 20 for SHA-1.
Bytes Sha(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    out.resize(len);
    return out;
}

// Appends the digest to the fixed prefix, giving 19 + 32 = 51 bytes. The prefix names SHA-256, so
// the result is only a valid DigestInfo for a 32-byte SHA-256 digest.
Bytes DigestInfo(const Bytes& digest) {
    Bytes info = kSha256DigestInfoPrefix;
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

// Deterministic data that is not constant: byte i is first + 13·i modulo 256, so Fill(3, 0x33)
// gives 33 40 4D.
Bytes Fill(size_t len, CK_BYTE first) {
    Bytes out(len);
    for (size_t i = 0; i < len; ++i)
        out[i] = static_cast<CK_BYTE>(first + 13 * i);
    return out;
}

// Reads the named RSA component as big-endian bytes through ObjectTest's helper.
Bytes Number(EVP_PKEY* key, const char* name) {
    return ObjectTest::RsaNumber(key, name);
}

// Moves ObjectTest's key into a Pkey so it is freed with EVP_PKEY_free.
Pkey PublicKey(const Bytes& modulus, const Bytes& exponent) {
    return Pkey(ObjectTest::PublicKey(modulus, exponent).release());
}

// OpenSSL's verification of a signature over a SHA-256 digest: PKCS #1 v1.5 or PSS (salt of hash length).
bool OpenSslVerifies(EVP_PKEY* key, const Bytes& signature, const Bytes& digest, int padding) {
    // Every setup step must return 1, or verification is never tried and the answer is false. For
    // PSS the salt is fixed at 32, the SHA-256 length, which matches kPssSaltHashLength in the
    // encodings the tests build.
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1;
    if (ok && padding == RSA_PKCS1_PSS_PADDING)
        ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 32) == 1;
    return ok && EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// The buffer is sized to the modulus and trimmed to what EVP_PKEY_sign wrote; an empty result
// means some step failed. A null md leaves the signature digest unset, which the raw (no padding)
// signature needs.
Bytes OpenSslSign(EVP_PKEY* key, const Bytes& digest, const EVP_MD* md, int padding) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    Bytes out(EVP_PKEY_get_size(key));
    size_t len = out.size();
    // The digest goes first: OpenSSL checks it against the padding (X9.31 takes only some).
    bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
              (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1) &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1;
    // The salt is 20 here, not 32. The session-key test relies on this: Verify_Pad_PSS must accept
    // 20 and refuse 32 for these signatures.
    if (ok && padding == RSA_PKCS1_PSS_PADDING)
        ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 20) == 1;
    if (!ok || EVP_PKEY_sign(ctx.get(), out.data(), &len, digest.data(), digest.size()) != 1)
        return {};
    out.resize(len);
    return out;
}

// OpenSSL's encryption: raw (no padding) or PKCS #1 v1.5; and OAEP decryption with SHA-256.
Bytes OpenSslEncrypt(EVP_PKEY* key, const Bytes& in, int padding) {
    // Returns an empty result on any failure. With RSA_NO_PADDING, OpenSSL takes only an input
    // exactly the modulus size and below the modulus.
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    Bytes out(EVP_PKEY_get_size(key));
    size_t len = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()) != 1)
        return {};
    out.resize(len);
    return out;
}

// What the public key gives from a signature: the raw public operation.
Bytes OpenSslRecover(EVP_PKEY* key, const Bytes& signature) {
    // The raw public operation s^e mod n. For a PKCS #1 v1.5 signature it gives back the whole
    // padded block: 00 01 FF…FF 00 followed by the DigestInfo.
    return OpenSslEncrypt(key, signature, RSA_NO_PADDING);
}

// The shared pointers keep the objects alive, so pub and prv (cast from them) stay valid for the
// pair's lifetime. k is the modulus length in bytes: 128 or 256.
struct TokenPair {
    std::shared_ptr<CP11ObjBase> publicObject, privateObject;
    CP11Obj_RSAPubKey* pub = nullptr;
    CP11Obj_RSAPrvKey* prv = nullptr;
    Pkey openssl; // the public key as the token exported it
    CK_ULONG k = 0;
};

class RsaKeyOperations : public P11Test, public ::testing::WithParamInterface<const char*> {
protected:
    // Each test starts logged in as the user on one token of the parameter's framing. m_slot is
    // the library's own slot object, so the tests call key objects directly rather than going
    // through C_Sign or C_Encrypt.
    void SetUp() override {
        P11Test::SetUp();
        const auto slots = InitializeWithTokens({{"--kind", GetParam()}});
        ASSERT_EQ(slots.size(), 1u);
        m_slotId = slots[0];
        m_session = OpenSession(m_slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        // 8 is the length of kDefaultPin.
        ASSERT_EQ(C_Login(m_session, CKU_USER, Pin(kDefaultPin), 8), CKR_OK);
        m_slot = KVCSP11Env::Instance()->SlotManager().GetSlot(m_slotId);
        ASSERT_NE(m_slot, nullptr);
    }

    // A pair generated on the token through C_GenerateKeyPair; exchange: CKA_DECRYPT and CKA_ENCRYPT TRUE.
    TokenPair Generate(CK_ULONG bits, bool exchange) {
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
        CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                         {CKA_MODULUS_BITS, &bits, sizeof bits},
                                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                         {CKA_ENCRYPT, exchange ? &yes : &no, 1},
                                         {CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE privateTemplate[] = {
            {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_DECRYPT, exchange ? &yes : &no, 1}};
        CK_OBJECT_HANDLE pubHandle = 0, prvHandle = 0;
        TokenPair pair;
        // The counts 5 and 4 must match the sizes of publicTemplate and privateTemplate.
        // CKA_MODULUS_BITS points at the parameter bits itself.
        EXPECT_EQ(
            C_GenerateKeyPair(m_session, &mechanism, publicTemplate, 5, privateTemplate, 4, &pubHandle, &prvHandle),
            CKR_OK);
        pair.publicObject = m_slot->GetObject(pubHandle);
        pair.privateObject = m_slot->GetObject(prvHandle);
        pair.pub = dynamic_cast<CP11Obj_RSAPubKey*>(pair.publicObject.get());
        pair.prv = dynamic_cast<CP11Obj_RSAPrvKey*>(pair.privateObject.get());
        EXPECT_NE(pair.pub, nullptr);
        EXPECT_NE(pair.prv, nullptr);
        // A missing object, or one of another type, returns an empty pair early; the callers'
        // ASSERT on pub, prv and openssl stops the test there.
        if (pair.pub == nullptr || pair.prv == nullptr)
            return pair;
        // A pair made with CKA_DECRYPT and CKA_ENCRYPT true must be recorded as an exchange pair,
        // and any other as a signature pair.
        EXPECT_EQ(pair.prv->GetUsage(), exchange ? kRsaUsageExchange : kRsaUsageSignature);
        Bytes modulus, exponentBytes;
        EXPECT_TRUE(pair.pub->GetBytesAttr(CKA_MODULUS, &modulus));
        EXPECT_TRUE(pair.pub->GetBytesAttr(CKA_PUBLIC_EXPONENT, &exponentBytes));
        pair.openssl = PublicKey(modulus, exponentBytes);
        pair.k = modulus.size();
        // k comes from the modulus the token exported: 1024 bits give 128 bytes, 2048 give 256.
        EXPECT_EQ(pair.k, bits / 8);
        return pair;
    }

    // C_CreateObject takes a non-const template, hence the cast. Templates given here have no
    // CKA_TOKEN, so PKCS#11 makes them session objects.
    CK_OBJECT_HANDLE CreateSessionKey(const std::vector<CK_ATTRIBUTE>& attributes) {
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(C_CreateObject(m_session, const_cast<CK_ATTRIBUTE*>(attributes.data()), attributes.size(), &handle),
                  CKR_OK);
        return handle;
    }

    CK_SLOT_ID m_slotId = 0;
    CK_SESSION_HANDLE m_session = 0;
    CSlot* m_slot = nullptr;
};

struct KeyCase {
    CK_ULONG bits;
    bool exchange;
};
// Every combination of size and usage, walked in this order by the token tests.
const KeyCase kKeyCases[] = {{1024, false}, {1024, true}, {2048, false}, {2048, true}};

std::string Describe(const KeyCase& c) {
    return std::to_string(c.bits) + (c.exchange ? " exchange" : " signature");
}

TEST_P(RsaKeyOperations, TokenKeysSignWithTheirOwnPairAndOpenSslVerifies) {
    if (std::string(GetParam()) == "hid") {
        // A small HID token: a 2048-bit block (5 + 256 bytes of command data) is more than one command
        // of 232 bytes, and still goes through: the HID framing carries the command in several reports.
        CSlotLockHolder hold(*m_slot);
        ASSERT_EQ(m_slot->GetToken()->GetMaxApduData(), 232u);
    }
    for (const KeyCase& c : kKeyCases) {
        TokenPair pair = Generate(c.bits, c.exchange);
        ASSERT_TRUE(pair.pub && pair.prv && pair.openssl) << Describe(c);
        // The slot lock is held for the whole iteration while the key objects are used directly;
        // Result must be CKR_OK before any operation.
        CSlotLockHolder hold(*m_slot);
        ASSERT_EQ(hold.Result(), CKR_OK);
        // The cast keeps only the low byte of bits, which is 0x00 for both 1024 (0x400) and 2048
        // (0x800). So every case signs the digest of the same 300 bytes.
        const Bytes digest = Sha(EVP_sha256(), Fill(300, static_cast<CK_BYTE>(c.bits)));

        // PKCS #1 v1.5 over a DigestInfo.
        const Bytes info = DigestInfo(digest);
        Bytes signature(pair.k);
        CK_ULONG len = signature.size();
        ASSERT_TRUE(pair.prv->Sign_Pad_PKCS(info.data(), info.size(), signature.data(), &len))
            << Describe(c) << " reason " << pair.prv->GetLastOperationError();
        // The test requires a success to leave CKR_OK as the last error.
        EXPECT_EQ(pair.prv->GetLastOperationError(), static_cast<CK_RV>(CKR_OK));
        ASSERT_EQ(len, pair.k);
        EXPECT_TRUE(OpenSslVerifies(pair.openssl.get(), signature, digest, RSA_PKCS1_PADDING)) << Describe(c);
        EXPECT_EQ(pair.pub->Verify_Pad_PKCS(signature.data(), len, info.data(), info.size()), CKR_OK) << Describe(c);
        // Flipping one bit of the signature changes the recovered block, so the same verification
        // must now refuse it.
        signature[7] ^= 0x20;
        EXPECT_EQ(pair.pub->Verify_Pad_PKCS(signature.data(), len, info.data(), info.size()), CKR_SIGNATURE_INVALID);

        // A PSS encoding made here and signed raw on the token.
        Bytes em(pair.k);
        // The PSS encoding is built here over the full 8k modulus bits with a 32-byte salt.
        // Sign_Pad_None then applies the raw private operation, which turns the encoding into a
        // PSS signature that OpenSSL and Verify_Pad_PSS both check.
        ASSERT_TRUE(
            rsa_padding_add_pss(8 * pair.k, em.data(), pair.k, digest.data(), 32, CKM_SHA256, kPssSaltHashLength));
        len = signature.size();
        ASSERT_TRUE(pair.prv->Sign_Pad_None(em.data(), em.size(), signature.data(), &len))
            << Describe(c) << " reason " << pair.prv->GetLastOperationError();
        ASSERT_EQ(len, pair.k);
        EXPECT_TRUE(OpenSslVerifies(pair.openssl.get(), signature, digest, RSA_PKCS1_PSS_PADDING)) << Describe(c);
        EXPECT_EQ(pair.pub->Verify_Pad_PSS(signature.data(), len, digest.data(), 32, CKM_SHA256, 32), CKR_OK);
        EXPECT_EQ(pair.pub->Verify_Pad_PSS(signature.data(), len, digest.data(), 32, CKM_SHA256, 0), CKR_OK)
            << "salt length 0 takes any";
        // A salt length of 20 given for a signature made with a 32-byte salt must be refused.
        EXPECT_EQ(pair.pub->Verify_Pad_PSS(signature.data(), len, digest.data(), 32, CKM_SHA256, 20),
                  CKR_SIGNATURE_INVALID);
        Bytes otherDigest = digest;
        // A digest differing in one bit must fail even with the right salt length.
        otherDigest[0] ^= 1;
        EXPECT_EQ(pair.pub->Verify_Pad_PSS(signature.data(), len, otherDigest.data(), 32, CKM_SHA256, 32),
                  CKR_SIGNATURE_INVALID);
    }
}

TEST_P(RsaKeyOperations, RawEncryptionAndDecryptionUseTheContainerPair) {
    for (const KeyCase& c : kKeyCases) {
        TokenPair pair = Generate(c.bits, c.exchange);
        ASSERT_TRUE(pair.pub && pair.prv && pair.openssl) << Describe(c);
        CSlotLockHolder hold(*m_slot);
        ASSERT_EQ(hold.Result(), CKR_OK);

        // The token's raw public operation equals OpenSSL's with the exported key: it is deterministic, so
        // a private operation or the other pair in its place shows at once.
        const Bytes message = Fill(40, 0x33);
        Bytes block(pair.k);
        // The OAEP encoding only supplies a k-byte block below the modulus, since it starts with
        // 0x00. The raw operations below treat it as opaque bytes.
        ASSERT_EQ(rsa_padding_add_oaep(block.data(), pair.k, message.data(), message.size(), nullptr, 0, CKM_SHA_1),
                  CKR_OK);
        Bytes cipher(pair.k);
        CK_ULONG len = cipher.size();
        ASSERT_EQ(pair.pub->Encrypt_Pad_None(block.data(), block.size(), cipher.data(), &len), CKR_OK) << Describe(c);
        ASSERT_EQ(len, pair.k);
        EXPECT_EQ(cipher, OpenSslEncrypt(pair.openssl.get(), block, RSA_NO_PADDING)) << Describe(c);

        // Our decryption gives the block back.
        Bytes plain(pair.k);
        len = plain.size();
        // The private operation on the token must invert the public one, giving exactly the block
        // back.
        ASSERT_TRUE(pair.prv->Decrypt_Pad_None(cipher.data(), cipher.size(), plain.data(), &len))
            << Describe(c) << " reason " << pair.prv->GetLastOperationError();
        EXPECT_EQ(plain, block) << Describe(c);

        // OpenSSL's PKCS #1 v1.5 encryption, decrypted raw on the token, passes the type-2 check.
        const Bytes sessionKey = Fill(24, 0x71);
        // PKCS #1 v1.5 encryption pads with random bytes, so only the unwrapped key can be
        // compared, not the cipher.
        const Bytes wrapped = OpenSslEncrypt(pair.openssl.get(), sessionKey, RSA_PKCS1_PADDING);
        len = plain.size();
        ASSERT_TRUE(pair.prv->Decrypt_Pad_None(wrapped.data(), wrapped.size(), plain.data(), &len));
        Bytes unwrapped(pair.k);
        // Strips the 00 02 padding 00 header and returns the length of the payload: 24 for the
        // session key.
        const long unwrappedLen =
            rsa_padding_check_pkcs1_type2(unwrapped.data(), unwrapped.size(), plain.data(), len, pair.k);
        ASSERT_EQ(unwrappedLen, 24) << Describe(c);
        unwrapped.resize(24);
        EXPECT_EQ(unwrapped, sessionKey);
    }
}

TEST_P(RsaKeyOperations, FailuresTellWhyAndLeaveNoOutput) {
    TokenPair pair = Generate(1024, true);
    ASSERT_TRUE(pair.pub && pair.prv);
    CSlotLockHolder hold(*m_slot);
    ASSERT_EQ(hold.Result(), CKR_OK);
    // 128 bytes is k for the 1024-bit pair generated above.
    const Bytes block = Fill(128, 0x01);
    Bytes out(128);
    CK_ULONG len = out.size();

    struct LengthCase {
        CK_ULONG dataLen;
        CK_ULONG outLen;
        CK_RV reason;
    };
    // Sign_Pad_PKCS: at most k - 11 bytes and an output of k.
    const LengthCase pkcs[] = {{118, 128, CKR_DATA_LEN_RANGE}, {117, 127, CKR_BUFFER_TOO_SMALL}};
    for (const LengthCase& lc : pkcs) {
        len = lc.outLen;
        EXPECT_FALSE(pair.prv->Sign_Pad_PKCS(block.data(), lc.dataLen, out.data(), &len));
        EXPECT_EQ(pair.prv->GetLastOperationError(), lc.reason) << lc.dataLen << "/" << lc.outLen;
    }
    // len still holds the last case's result: the BUFFER_TOO_SMALL failure writes back the 128
    // bytes needed.
    EXPECT_EQ(len, 128u) << "the length needed";
    len = out.size();
    // Raw operations take exactly k bytes, so both 129 and 127 are out of range.
    EXPECT_FALSE(pair.prv->Sign_Pad_None(block.data(), 129, out.data(), &len));
    EXPECT_EQ(pair.prv->GetLastOperationError(), static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
    EXPECT_FALSE(pair.prv->Decrypt_Pad_None(block.data(), 127, out.data(), &len));
    EXPECT_EQ(pair.prv->GetLastOperationError(), static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
    // A null length pointer is an argument error for the private and the public object alike.
    EXPECT_FALSE(pair.prv->Sign_Pad_PKCS(block.data(), 20, out.data(), nullptr));
    EXPECT_EQ(pair.prv->GetLastOperationError(), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
    EXPECT_EQ(pair.pub->Encrypt_Pad_None(block.data(), 128, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    // Raw encryption of 64 bytes, half of k, is out of range.
    EXPECT_EQ(pair.pub->Encrypt_Pad_None(block.data(), 64, out.data(), &len), CKR_DATA_LEN_RANGE);

    // A token that refuses the command: a refusal, not a token that went away.
    Fault(m_tokens[0], {"sw:INS=0x05,SW=0x6A80"});
    len = out.size();
    EXPECT_FALSE(pair.prv->Decrypt_Pad_None(block.data(), 128, out.data(), &len));
    EXPECT_EQ(pair.prv->GetLastOperationError(), static_cast<CK_RV>(CKR_DEVICE_ERROR));
    Fault(m_tokens[0], {"sw:INS=0x05,SW=0x6A80"});
    EXPECT_EQ(pair.pub->Encrypt_Pad_None(block.data(), 128, out.data(), &len), CKR_DEVICE_ERROR);

    // A key without a container to open.
    std::string container;
    // The container name is saved so both keys can be restored afterwards. Otherwise the unplug
    // checks below would fail for the missing container instead of the missing token.
    ASSERT_TRUE(pair.pub->GetContainerName(&container));
    ASSERT_EQ(pair.pub->SetContainerName(""), CKR_OK);
    ASSERT_EQ(pair.prv->SetContainerName(""), CKR_OK);
    // 77 marks the length: a failure before any output must leave it untouched.
    len = 77;
    EXPECT_EQ(pair.pub->Encrypt_Pad_None(block.data(), 128, out.data(), &len), CKR_DEVICE_ERROR);
    EXPECT_FALSE(pair.prv->Sign_Pad_PKCS(block.data(), 20, out.data(), &len));
    EXPECT_EQ(pair.prv->GetLastOperationError(), static_cast<CK_RV>(CKR_DEVICE_ERROR));
    EXPECT_EQ(len, 77u) << "the output length stays as it was";
    ASSERT_EQ(pair.pub->SetContainerName(container), CKR_OK);
    ASSERT_EQ(pair.prv->SetContainerName(container), CKR_OK);

    // The token went away: told apart from a refusal.
    ASSERT_EQ(vtoken::test::RunTool({"unplug", m_tokens[0].id}).exitCode, 0);
    len = out.size();
    EXPECT_FALSE(pair.prv->Sign_Pad_PKCS(block.data(), 20, out.data(), &len));
    EXPECT_EQ(pair.prv->GetLastOperationError(), static_cast<CK_RV>(CKR_DEVICE_REMOVED));
    EXPECT_EQ(pair.pub->Encrypt_Pad_None(block.data(), 128, out.data(), &len), CKR_DEVICE_REMOVED);
}

INSTANTIATE_TEST_SUITE_P(Framings, RsaKeyOperations, ::testing::Values("bot", "hid"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

// Keys made by OpenSSL as session objects: the verifications run in software on OpenSSL's signatures,
// and a private key with all its components signs in software.
class RsaSessionKeyOperations : public RsaKeyOperations {};

TEST_P(RsaSessionKeyOperations, SoftwareVerificationsAcceptOpenSslSignaturesAndRefuseChangedOnes) {
    Pkey key(EVP_RSA_gen(2048));
    ASSERT_TRUE(key);
    const Bytes n = Number(key.get(), OSSL_PKEY_PARAM_RSA_N), e = Number(key.get(), OSSL_PKEY_PARAM_RSA_E);
    const CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    const CK_KEY_TYPE rsa = CKK_RSA;
    const CK_OBJECT_HANDLE handle =
        CreateSessionKey({{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&pubClass), sizeof pubClass},
                          {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&rsa), sizeof rsa},
                          {CKA_MODULUS, const_cast<CK_BYTE*>(n.data()), n.size()},
                          {CKA_PUBLIC_EXPONENT, const_cast<CK_BYTE*>(e.data()), e.size()}});
    auto object = m_slot->GetObject(handle);
    auto* pub = dynamic_cast<CP11Obj_RSAPubKey*>(object.get());
    ASSERT_NE(pub, nullptr);
    // k is 256 for the 2048-bit key generated above.
    const CK_ULONG k = 256;

    const Bytes data = Fill(90, 0x05);
    const Bytes digest = Sha(EVP_sha256(), data);
    const Bytes info = DigestInfo(digest);

    // PKCS #1 v1.5, and what verify-recover makes of it: the whole block.
    Bytes signature = OpenSslSign(key.get(), digest, EVP_sha256(), RSA_PKCS1_PADDING);
    ASSERT_EQ(signature.size(), k);
    EXPECT_EQ(pub->Verify_Pad_PKCS(signature.data(), k, info.data(), info.size()), CKR_OK);
    Bytes recovered(k);
    // A null output asks only for the length, which is k because the whole block is recovered.
    CK_ULONG len = 0;
    EXPECT_EQ(pub->VerifyRecover_Pad_PKCS(signature.data(), k, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, k);
    // One byte short of k.
    len = k - 1;
    EXPECT_EQ(pub->VerifyRecover_Pad_PKCS(signature.data(), k, recovered.data(), &len), CKR_BUFFER_TOO_SMALL);
    len = k;
    ASSERT_EQ(pub->VerifyRecover_Pad_PKCS(signature.data(), k, recovered.data(), &len), CKR_OK);
    EXPECT_EQ(recovered, OpenSslRecover(key.get(), signature));
    EXPECT_EQ(recovered[0], 0x00);
    EXPECT_EQ(recovered[1], 0x01);
    EXPECT_EQ(recovered[2], 0xFF);
    // The block ends with the 51-byte DigestInfo after the FF run and a zero byte.
    EXPECT_EQ(Bytes(recovered.end() - info.size(), recovered.end()), info);

    // Raw: a small value with leading zeros, compared without them.
    Bytes raw(k, 0);
    raw[k - 3] = 0x12;
    raw[k - 2] = 0x34;
    raw[k - 1] = 0x56;
    const Bytes rawSignature = OpenSslSign(key.get(), raw, nullptr, RSA_NO_PADDING);
    ASSERT_EQ(rawSignature.size(), k);
    const Bytes value = {0x12, 0x34, 0x56};
    const Bytes valueWithZeros = {0x00, 0x00, 0x12, 0x34, 0x56};
    const Bytes otherValue = {0x12, 0x34, 0x57};
    const Bytes longerValue = {0x01, 0x12, 0x34, 0x56};
    // The value recovered from the signature is 12 34 56. Leading zeros on the expected side are
    // ignored, so both of the first two calls succeed.
    EXPECT_EQ(pub->Verify_Pad_None(rawSignature.data(), k, value.data(), value.size()), CKR_OK);
    EXPECT_EQ(pub->Verify_Pad_None(rawSignature.data(), k, valueWithZeros.data(), valueWithZeros.size()), CKR_OK);
    EXPECT_EQ(pub->Verify_Pad_None(rawSignature.data(), k, otherValue.data(), otherValue.size()),
              CKR_SIGNATURE_INVALID);
    // A value longer than the recovered 3 bytes, with a non-zero leading byte, is reported as a
    // length error rather than a mismatch.
    EXPECT_EQ(pub->Verify_Pad_None(rawSignature.data(), k, longerValue.data(), longerValue.size()), CKR_DATA_LEN_RANGE);
    len = k;
    ASSERT_EQ(pub->VerifyRecover_Pad_None(rawSignature.data(), k, recovered.data(), &len), CKR_OK);
    // VerifyRecover_Pad_None hands back the value without its leading zeros, so len is 3.
    EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + len), value);

    // PSS with a salt of 20 bytes.
    Bytes pss = OpenSslSign(key.get(), digest, EVP_sha256(), RSA_PKCS1_PSS_PADDING);
    ASSERT_EQ(pss.size(), k);
    // OpenSslSign used a 20-byte salt for PSS, so 20 verifies and 32 does not.
    EXPECT_EQ(pub->Verify_Pad_PSS(pss.data(), k, digest.data(), 32, CKM_SHA256, 20), CKR_OK);
    EXPECT_EQ(pub->Verify_Pad_PSS(pss.data(), k, digest.data(), 32, CKM_SHA256, 32), CKR_SIGNATURE_INVALID);

    // X9.31 with SHA-1: the digest and the identifier 0x33.
    const Bytes sha1 = Sha(EVP_sha1(), data);
    Bytes x931 = OpenSslSign(key.get(), sha1, EVP_sha1(), RSA_X931_PADDING);
    ASSERT_EQ(x931.size(), k);
    // What Verify_Pad_X931 compares against: the 20-byte SHA-1 digest followed by 0x33, 21 bytes
    // in all.
    Bytes carried = sha1;
    carried.push_back(0x33);
    EXPECT_EQ(pub->Verify_SHA1_X931(x931.data(), k, data.data(), data.size()), CKR_OK);
    // X9.31 lets the signer give n - s in place of s: both forms verify.
    BIGNUM* modulus = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* other = BN_bin2bn(x931.data(), static_cast<int>(x931.size()), nullptr);
    // other becomes n - s in place, since BN_sub allows its result to alias an operand.
    ASSERT_EQ(BN_sub(other, modulus, other), 1);
    Bytes otherForm(k);
    // n - s can be shorter than k bytes, so it is left-padded with zeros; BN_bn2binpad returns k
    // on success.
    ASSERT_EQ(BN_bn2binpad(other, otherForm.data(), static_cast<int>(k)), static_cast<int>(k));
    BN_free(other);
    BN_free(modulus);
    EXPECT_EQ(pub->Verify_SHA1_X931(otherForm.data(), k, data.data(), data.size()), CKR_OK);
    EXPECT_EQ(pub->Verify_Pad_X931(x931.data(), k, carried.data(), carried.size()), CKR_OK);
    // The bare digest without the 0x33 identifier does not match.
    EXPECT_EQ(pub->Verify_Pad_X931(x931.data(), k, sha1.data(), sha1.size()), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(pub->Verify_Pad_X931(signature.data(), k, carried.data(), carried.size()), CKR_GENERAL_ERROR)
        << "a PKCS #1 block is no X9.31 block";

    // Every signature with one bit changed is refused; a signature of the wrong length or not below the
    // modulus fails the public operation.
    for (Bytes* s : {&signature, &pss, &x931})
        (*s)[k / 2] ^= 0x01;
    EXPECT_EQ(pub->Verify_Pad_PKCS(signature.data(), k, info.data(), info.size()), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(pub->Verify_Pad_PSS(pss.data(), k, digest.data(), 32, CKM_SHA256, 20), CKR_SIGNATURE_INVALID);
    EXPECT_NE(pub->Verify_SHA1_X931(x931.data(), k, data.data(), data.size()), CKR_OK);
    // A signature one byte shorter than k fails in the public operation itself.
    EXPECT_EQ(pub->Verify_Pad_PKCS(signature.data(), k - 1, info.data(), info.size()), CKR_GENERAL_ERROR);
    // All bytes 0xFF is above any k-byte modulus, so the public operation refuses it in both the
    // raw and the recover path.
    const Bytes tooLarge(k, 0xFF);
    EXPECT_EQ(pub->Verify_Pad_None(tooLarge.data(), k, value.data(), value.size()), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(pub->VerifyRecover_Pad_PKCS(tooLarge.data(), k, recovered.data(), &len), CKR_SIGNATURE_INVALID);
}

TEST_P(RsaSessionKeyOperations, SessionPrivateKeySignsInSoftware) {
    Pkey key(EVP_RSA_gen(2048));
    ASSERT_TRUE(key);
    // names and types are parallel: the i-th OpenSSL component is stored under the i-th attribute.
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                       CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    std::vector<Bytes> values;
    for (const char* name : names)
        values.push_back(Number(key.get(), name));
    const CK_OBJECT_CLASS prvClass = CKO_PRIVATE_KEY;
    const CK_KEY_TYPE rsa = CKK_RSA;
    std::vector<CK_ATTRIBUTE> attributes = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&prvClass), sizeof prvClass},
                                            {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&rsa), sizeof rsa}};
    for (size_t i = 0; i < values.size(); ++i)
        attributes.push_back({types[i], values[i].data(), values[i].size()});
    auto object = m_slot->GetObject(CreateSessionKey(attributes));
    auto* prv = dynamic_cast<CP11Obj_RSAPrvKey*>(object.get());
    ASSERT_NE(prv, nullptr);

    CSlotLockHolder hold(*m_slot);
    ASSERT_EQ(hold.Result(), CKR_OK);
    // The 2048-bit key gives a 256-byte signature, the size of the buffer below.
    const Bytes digest = Sha(EVP_sha256(), Fill(64, 0x44));
    const Bytes info = DigestInfo(digest);
    Bytes signature(256);
    CK_ULONG len = signature.size();
    ASSERT_TRUE(prv->Sign_Pad_PKCS(info.data(), info.size(), signature.data(), &len))
        << "reason " << prv->GetLastOperationError();
    ASSERT_EQ(len, 256u);
    EXPECT_TRUE(OpenSslVerifies(key.get(), signature, digest, RSA_PKCS1_PADDING));
    // Blinding changes nothing in the result: PKCS #1 v1.5 signatures are deterministic.
    EXPECT_EQ(signature, OpenSslSign(key.get(), digest, EVP_sha256(), RSA_PKCS1_PADDING));

    Bytes em(256);
    // The same raw PSS path as on the token, now run by the software private key.
    ASSERT_TRUE(rsa_padding_add_pss(2048, em.data(), 256, digest.data(), 32, CKM_SHA256, kPssSaltHashLength));
    len = signature.size();
    ASSERT_TRUE(prv->Sign_Pad_None(em.data(), em.size(), signature.data(), &len));
    EXPECT_TRUE(OpenSslVerifies(key.get(), signature, digest, RSA_PKCS1_PSS_PADDING));

    const Bytes wrapped = OpenSslEncrypt(key.get(), Fill(16, 0x99), RSA_PKCS1_PADDING);
    Bytes plain(256);
    len = plain.size();
    ASSERT_TRUE(prv->Decrypt_Pad_None(wrapped.data(), wrapped.size(), plain.data(), &len));
    Bytes unwrapped(256);
    // The type-2 check must find the 16-byte payload under the random padding.
    ASSERT_EQ(rsa_padding_check_pkcs1_type2(unwrapped.data(), 256, plain.data(), len, 256), 16);
    EXPECT_EQ(Bytes(unwrapped.begin(), unwrapped.begin() + 16), Fill(16, 0x99));

    // Components that do not make one key are refused, not used.
    Bytes wrongD = values[2];
    // Changing one bit of d leaves a set of components that no longer forms one key.
    wrongD.back() ^= 0x02;
    ASSERT_EQ(prv->SetAttr(CKA_PRIVATE_EXPONENT, wrongD.data(), wrongD.size()), CKR_OK);
    len = signature.size();
    EXPECT_FALSE(prv->Sign_Pad_PKCS(info.data(), info.size(), signature.data(), &len));
    EXPECT_EQ(prv->GetLastOperationError(), static_cast<CK_RV>(CKR_GENERAL_ERROR));
    // Clearing d leaves the key without a private exponent, and signing must still fail.
    ASSERT_EQ(prv->SetAttr(CKA_PRIVATE_EXPONENT, nullptr, 0), CKR_OK);
    EXPECT_FALSE(prv->Sign_Pad_PKCS(info.data(), info.size(), signature.data(), &len));
}

// RsaSessionKeyOperations is instantiated for the bot framing only.
INSTANTIATE_TEST_SUITE_P(Bot, RsaSessionKeyOperations, ::testing::Values("bot"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

} // namespace
} // namespace keycore::test
