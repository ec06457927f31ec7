// RSA key objects without a token: usage, stored attributes, mechanism checks, the checks of a private
// key import that come before the token, and the search of a container by modulus.
#include "crypto/obj_rsaprvkey.h"
#include "crypto/obj_rsapubkey.h"
#include "pkcs11/p11_attr_types.h"

#include <gtest/gtest.h>

#include <vector>

namespace keycore {
namespace {

using Bytes = std::vector<CK_BYTE>;

template <typename T> std::shared_ptr<T> NewKey() {
    // Every key is made with default attributes, so each test starts from the defaults.
    auto key = std::make_shared<T>(1);
    EXPECT_EQ(key->CreateDefaultAttrs(), CKR_OK);
    return key;
}

TEST(RsaKeyObjects, UsageFromTheUsageAttributes) {
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    auto pub = NewKey<CP11Obj_RSAPubKey>();
    // By default the public key is for exchange with code 1. Clearing CKA_ENCRYPT makes it a
    // signature key with code 4, and a zero-length CKA_ENCRYPT gives code 0. The private key goes
    // from exchange with code 2 to signature with code 5 when CKA_DECRYPT is cleared.
    EXPECT_EQ(pub->GetUsage(), kRsaUsageExchange);
    EXPECT_EQ(pub->GetKeyUsageCode(), 1u);
    ASSERT_EQ(pub->SetAttr(CKA_ENCRYPT, &no, 1), CKR_OK);
    EXPECT_EQ(pub->GetUsage(), kRsaUsageSignature);
    EXPECT_EQ(pub->GetKeyUsageCode(), 4u);
    ASSERT_EQ(pub->SetAttr(CKA_ENCRYPT, &yes, 0), CKR_OK);
    EXPECT_EQ(pub->GetKeyUsageCode(), 0u) << "a malformed CKA_ENCRYPT";

    auto prv = NewKey<CP11Obj_RSAPrvKey>();
    EXPECT_EQ(prv->GetUsage(), kRsaUsageExchange);
    EXPECT_EQ(prv->GetKeyUsageCode(), 2u);
    ASSERT_EQ(prv->SetAttr(CKA_DECRYPT, &no, 1), CKR_OK);
    EXPECT_EQ(prv->GetUsage(), kRsaUsageSignature);
    EXPECT_EQ(prv->GetKeyUsageCode(), 5u);
    ASSERT_EQ(prv->SetAttr(CKA_SIGN, &no, 1), CKR_OK);
    // With CKA_SIGN cleared as well, the private key counts as exchange again.
    EXPECT_EQ(prv->GetUsage(), kRsaUsageExchange);
}

TEST(RsaKeyObjects, KeyMaterialNeverReachesTheBlock) {
    auto prv = NewKey<CP11Obj_RSAPrvKey>();
    // Every attribute type numbered from CKA_MODULUS to CKA_COEFFICIENT, the key material
    // included, is kept out of the stored block.
    for (CK_ATTRIBUTE_TYPE type = CKA_MODULUS; type <= CKA_COEFFICIENT; ++type)
        EXPECT_FALSE(prv->IsStoredAttr(type)) << std::hex << type;
    EXPECT_FALSE(prv->IsStoredAttr(CKA_TRUSTED));
    EXPECT_FALSE(prv->IsStoredAttr(CKA_FRIENDLY_NAME));
    EXPECT_FALSE(prv->IsStoredAttr(CKA_TOKEN));
    EXPECT_TRUE(prv->IsStoredAttr(CKA_CONTAINER_NAME));
    ASSERT_EQ(prv->SetContainerName("abc"), CKR_OK);
    std::string name;
    ASSERT_TRUE(prv->GetContainerName(&name));
    EXPECT_EQ(name, "abc");
    // "abc" is stored as 4 bytes, its terminating NUL included.
    EXPECT_EQ(prv->GetAttr(CKA_CONTAINER_NAME)->GetLength(), 4u);
}

TEST(RsaKeyObjects, PublicKeyMechanismCheck) {
    auto pub = NewKey<CP11Obj_RSAPubKey>();
    const Bytes modulus(128, 0xC5), exponent = {1, 0, 1};
    ASSERT_EQ(pub->SetAttr(CKA_MODULUS, modulus.data(), modulus.size()), CKR_OK);
    ASSERT_EQ(pub->SetAttr(CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()), CKR_OK);
    // These parameter sets cover the OAEP checks: a known MGF, a data-specified source, an unknown
    // MGF value, an unknown source value, and a label given with source 0.
    CK_RSA_PKCS_OAEP_PARAMS good{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_RSA_PKCS_OAEP_PARAMS badMgf{CKM_SHA_1, 9, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_RSA_PKCS_OAEP_PARAMS badSource{CKM_SHA_1, CKG_MGF1_SHA256, 2, nullptr, 0};
    CK_BYTE label[] = {'l'};
    CK_RSA_PKCS_OAEP_PARAMS labelWithoutSource{CKM_SHA_1, CKG_MGF1_SHA256, 0, label, sizeof label};
    // What clients send for no label: source 0, no data; read as an empty label.
    CK_RSA_PKCS_OAEP_PARAMS noSourceNoLabel{CKM_SHA_1, CKG_MGF1_SHA256, 0, nullptr, 0};
    struct Case {
        const char* name;
        CK_MECHANISM mech;
        CK_RV expected;
    } cases[] = {
        {"PKCS", {CKM_RSA_PKCS, nullptr, 0}, CKR_OK},
        {"X.509", {CKM_RSA_X_509, nullptr, 0}, CKR_OK},
        {"OAEP", {CKM_RSA_PKCS_OAEP, &good, sizeof(good)}, CKR_OK},
        {"OAEP without parameter", {CKM_RSA_PKCS_OAEP, nullptr, 0}, CKR_MECHANISM_INVALID},
        {"OAEP short parameter", {CKM_RSA_PKCS_OAEP, &good, 16}, CKR_MECHANISM_INVALID},
        {"OAEP unknown MGF", {CKM_RSA_PKCS_OAEP, &badMgf, sizeof(badMgf)}, CKR_MECHANISM_INVALID},
        {"OAEP other source", {CKM_RSA_PKCS_OAEP, &badSource, sizeof(badSource)}, CKR_MECHANISM_INVALID},
        {"OAEP label without a source", {CKM_RSA_PKCS_OAEP, &labelWithoutSource, sizeof(labelWithoutSource)},
         CKR_MECHANISM_INVALID},
        {"OAEP no source, no label", {CKM_RSA_PKCS_OAEP, &noSourceNoLabel, sizeof(noSourceNoLabel)}, CKR_OK},
        {"PSS", {CKM_RSA_PKCS_PSS, nullptr, 0}, CKR_MECHANISM_INVALID},
    };
    for (Case& c : cases)
        EXPECT_EQ(pub->UpdateInternalKey(&c.mech), c.expected) << c.name;
    // A null mechanism is refused.
    EXPECT_EQ(pub->UpdateInternalKey(nullptr), CKR_ARGUMENTS_BAD);
    CK_ULONG size = 0;
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(pub->GetBlockSize(&pkcs, &size), CKR_OK);
    // The block size of CKM_RSA_PKCS equals the 128-byte modulus.
    EXPECT_EQ(size, 128u);
    EXPECT_EQ(pub->GetModulusLength(), 128u);
}

TEST(RsaKeyObjects, PrivateImportRefusesInconsistentTemplatesBeforeTheToken) {
    // half is 64 bytes, half the 128-byte modulus, which is the size each prime and CRT value is
    // given here.
    const Bytes modulus(128, 0xC5), exponent = {1, 0, 1}, half(64, 0x77);
    struct Case {
        const char* name;
        CK_ULONG dLen;
        bool withPrimes;
    } cases[] = {
        {"private exponent longer than the modulus", 129, true},
        {"private exponent two bytes short", 126, true},
        {"no primes", 128, false},
    };
    for (const Case& c : cases) {
        auto prv = NewKey<CP11Obj_RSAPrvKey>();
        const Bytes d(c.dLen, 0x33);
        ASSERT_EQ(prv->SetAttr(CKA_MODULUS, modulus.data(), modulus.size()), CKR_OK);
        ASSERT_EQ(prv->SetAttr(CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()), CKR_OK);
        ASSERT_EQ(prv->SetAttr(CKA_PRIVATE_EXPONENT, d.data(), d.size()), CKR_OK);
        if (c.withPrimes) {
            for (CK_ATTRIBUTE_TYPE type : {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
                ASSERT_EQ(prv->SetAttr(type, half.data(), half.size()), CKR_OK);
        }
        // Each inconsistent template is refused before any slot is looked for.
        EXPECT_EQ(prv->ImportKeyToToken(), CKR_TEMPLATE_INCONSISTENT) << c.name;
    }
    // A consistent-looking template gets past the checks and stops at the missing slot; the short
    // CKA_COEFFICIENT is padded to half the modulus on the way.
    auto prv = NewKey<CP11Obj_RSAPrvKey>();
    const Bytes d(127, 0x33), shortQp(60, 0x44);
    ASSERT_EQ(prv->SetAttr(CKA_MODULUS, modulus.data(), modulus.size()), CKR_OK);
    ASSERT_EQ(prv->SetAttr(CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()), CKR_OK);
    ASSERT_EQ(prv->SetAttr(CKA_PRIVATE_EXPONENT, d.data(), d.size()), CKR_OK);
    for (CK_ATTRIBUTE_TYPE type : {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2})
        ASSERT_EQ(prv->SetAttr(type, half.data(), half.size()), CKR_OK);
    ASSERT_EQ(prv->SetAttr(CKA_COEFFICIENT, shortQp.data(), shortQp.size()), CKR_OK);
    // The key belongs to no slot, so an import that passes the checks stops at
    // CKR_SLOT_ID_INVALID.
    EXPECT_EQ(prv->ImportKeyToToken(), CKR_SLOT_ID_INVALID);
    Bytes qp;
    ASSERT_TRUE(prv->GetBytesAttr(CKA_COEFFICIENT, &qp));
    // The 60-byte coefficient was padded to 64 bytes, half the modulus, with 4 leading zero bytes
    // and its own bytes after them.
    ASSERT_EQ(qp.size(), 64u);
    EXPECT_EQ(Bytes(qp.begin(), qp.begin() + 4), Bytes(4, 0));
    EXPECT_EQ(Bytes(qp.begin() + 4, qp.end()), shortQp);
}

TEST(RsaKeyObjects, FindContainerByModulus) {
    const Bytes modulusA(128, 0xA1), modulusB(128, 0xB2);
    const CK_BBOOL no = CK_FALSE;
    ObjectMap objects;
    auto noName = NewKey<CP11Obj_RSAPubKey>();
    ASSERT_EQ(noName->SetAttr(CKA_MODULUS, modulusA.data(), modulusA.size()), CKR_OK);
    objects[1] = noName;
    auto emptyModulus = NewKey<CP11Obj_RSAPubKey>();
    ASSERT_EQ(emptyModulus->SetContainerName("never"), CKR_OK);
    objects[2] = emptyModulus;
    auto signing = NewKey<CP11Obj_RSAPrvKey>();
    ASSERT_EQ(signing->SetAttr(CKA_MODULUS, modulusB.data(), modulusB.size()), CKR_OK);
    ASSERT_EQ(signing->SetAttr(CKA_DECRYPT, &no, 1), CKR_OK);
    ASSERT_EQ(signing->SetContainerName("ctnB"), CKR_OK);
    // Three objects each miss in a different way: one has a modulus but no container name, one has
    // a name but no modulus, and a private key with CKA_DECRYPT cleared is the only one that can
    // match modulusB.
    objects[0x8001] = signing;

    std::string name;
    bool signature = false;
    ASSERT_EQ(FindContainerByModulus(objects, modulusB.data(), modulusB.size(), &name, &signature), CKR_OK);
    EXPECT_EQ(name, "ctnB");
    // The private key with CKA_DECRYPT cleared makes signature true.
    EXPECT_TRUE(signature);
    // A longer given modulus matches over the stored length; a shorter one cannot.
    Bytes longer = modulusB;
    longer.push_back(0);
    // modulusB plus one trailing byte still matches, compared over the stored 128 bytes; the first
    // 64 bytes alone do not.
    EXPECT_EQ(FindContainerByModulus(objects, longer.data(), longer.size(), &name, nullptr), CKR_OK);
    EXPECT_EQ(FindContainerByModulus(objects, modulusB.data(), 64, &name, nullptr), CKR_GENERAL_ERROR);
    const Bytes other(128, 0xCC);
    EXPECT_EQ(FindContainerByModulus(objects, other.data(), other.size(), &name, nullptr), CKR_GENERAL_ERROR)
        << "an object with an empty modulus matches nothing";
    EXPECT_EQ(FindContainerByModulus(objects, modulusA.data(), modulusA.size(), &name, &signature), CKR_GENERAL_ERROR)
        << "a key without a container name gives no container";
}

} // namespace
} // namespace keycore
