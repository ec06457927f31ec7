// Secret-key objects (AES, DES, triple DES, RC2, RC4, generic), secret-key generation, and the
// elliptic-curve and Diffie-Hellman key objects, without a token.
#include "crypto/obj_3des.h"
#include "crypto/obj_aes.h"
#include "crypto/obj_des.h"
#include "crypto/obj_dh.h"
#include "crypto/obj_ecc.h"
#include "crypto/obj_generalKey.h"
#include "crypto/obj_rc2.h"
#include "crypto/obj_rc4.h"
#include "crypto/secret_key_generation.h"
#include "pkcs11/obj_factory.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <vector>

namespace keycore {
namespace {

using Bytes = std::vector<CK_BYTE>;

// Wraps a pointer and length in a CK_ATTRIBUTE. The struct's value field is non-const, hence the
// const_cast. Only the pointer is stored, so the caller's value must outlive every use of the
// returned attribute.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}

// Builds a key object with the argument 1 and fills in its default attributes. EXPECT is used
// rather than ASSERT because gtest's ASSERT macros need a void function. A failed
// CreateDefaultAttrs is therefore recorded, and the key is still returned.
template <typename T> std::unique_ptr<T> NewKey() {
    auto key = std::make_unique<T>(1);
    EXPECT_EQ(key->CreateDefaultAttrs(), CKR_OK);
    return key;
}

// ---- AES, DES, triple DES, generic ----

TEST(AesKeyObject, MechanismAndKeyLengthRules) {
    // The 16-byte IV matches the AES block. The 8-byte IV drives the case that must be refused.
    Bytes iv(16, 0), shortIv(8, 0);
    // Each row pairs a mechanism and a key length with the return code UpdateInternalKey must
    // give. Together the rows show that 16-, 24- and 32-byte keys load, a 20-byte key gives
    // CKR_ARGUMENTS_BAD, CBC needs a 16-byte IV, and a DES mechanism is refused.
    struct Case {
        const char* name;
        CK_MECHANISM mech;
        CK_ULONG keyLen;
        CK_RV expected;
    } cases[] = {
        {"ECB, 16-byte key", {CKM_AES_ECB, nullptr, 0}, 16, CKR_OK},
        {"CBC, 32-byte key", {CKM_AES_CBC, iv.data(), 16}, 32, CKR_OK},
        {"CBC_PAD, 24-byte key", {CKM_AES_CBC_PAD, iv.data(), 16}, 24, CKR_OK},
        {"CBC without IV", {CKM_AES_CBC, nullptr, 0}, 16, CKR_MECHANISM_INVALID},
        {"CBC with 8-byte IV", {CKM_AES_CBC, shortIv.data(), 8}, 16, CKR_MECHANISM_INVALID},
        {"DES mechanism", {CKM_DES_ECB, nullptr, 0}, 16, CKR_MECHANISM_INVALID},
        {"20-byte key", {CKM_AES_ECB, nullptr, 0}, 20, CKR_ARGUMENTS_BAD},
    };
    // Each case gets a fresh key, so nothing loaded by an earlier case carries over. On success,
    // the internal key must be the CKA_VALUE bytes at the same length, for example 32 bytes of
    // 0x42 for the CBC row.
    for (Case& c : cases) {
        auto key = NewKey<CAESKeyObj>();
        Bytes value(c.keyLen, 0x42);
        ASSERT_EQ(key->SetAttr(CKA_VALUE, value.data(), value.size()), CKR_OK);
        EXPECT_EQ(key->UpdateInternalKey(&c.mech), c.expected) << c.name;
        if (c.expected == CKR_OK) {
            EXPECT_EQ(key->GetInternalKeyLength(), c.keyLen) << c.name;
            EXPECT_EQ(Bytes(key->GetInternalKey(), key->GetInternalKey() + c.keyLen), value) << c.name;
        }
    }
    // This object never had CreateDefaultAttrs or a value, so loading reports an incomplete
    // template. GetBlockSize still answers 16, because the block size comes from the mechanism
    // alone.
    CAESKeyObj bare(1);
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    EXPECT_EQ(bare.UpdateInternalKey(&ecb), CKR_TEMPLATE_INCOMPLETE);
    CK_ULONG size = 0;
    EXPECT_EQ(bare.GetBlockSize(&ecb, &size), CKR_OK);
    EXPECT_EQ(size, 16u);
}

// DES block sizes depend on the mode: 8 for ECB and the CBC variants, 1 for the CFB and OFB modes.
// An AES mechanism is refused.
TEST(DesKeyObjects, BlockSizesAndKeyLoading) {
    auto des = NewKey<CDESKeyObj>();
    struct Case {
        CK_MECHANISM_TYPE mech;
        CK_RV rv;
        CK_ULONG size;
    } cases[] = {{CKM_DES_ECB, CKR_OK, 8},     {CKM_DES_CBC, CKR_OK, 8},
                 {CKM_DES_CBC_PAD, CKR_OK, 8}, {CKM_DES_CFB8, CKR_OK, 1},
                 {CKM_DES_CFB64, CKR_OK, 1},   {CKM_DES_OFB8, CKR_OK, 1},
                 {CKM_DES_OFB64, CKR_OK, 1},   {CKM_AES_ECB, CKR_MECHANISM_INVALID, 0}};
    for (const Case& c : cases) {
        CK_MECHANISM mech{c.mech, nullptr, 0};
        CK_ULONG size = 0;
        EXPECT_EQ(des->GetBlockSize(&mech, &size), c.rv) << std::hex << c.mech;
        if (c.rv == CKR_OK) {
            EXPECT_EQ(size, c.size) << std::hex << c.mech;
        }
    }
    // After CreateDefaultAttrs the value is empty, and loading it is refused as a bad key size
    // rather than as an incomplete template.
    CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
    EXPECT_EQ(des->UpdateInternalKey(&ecb), CKR_KEY_SIZE_RANGE) << "an empty value is no DES key";
    const Bytes key8 = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(des->SetAttr(CKA_VALUE, key8.data(), 8), CKR_OK);
    EXPECT_EQ(des->UpdateInternalKey(&ecb), CKR_OK);
    EXPECT_EQ(Bytes(des->GetInternalKey(), des->GetInternalKey() + des->GetInternalKeyLength()), key8);

    // Triple DES loads a 24-byte value through the same SetAttr then UpdateInternalKey path.
    auto des3 = NewKey<C3DESKeyObj>();
    const Bytes key24(24, 0x33);
    ASSERT_EQ(des3->SetAttr(CKA_VALUE, key24.data(), 24), CKR_OK);
    CK_MECHANISM ecb3{CKM_DES3_ECB, nullptr, 0};
    EXPECT_EQ(des3->UpdateInternalKey(&ecb3), CKR_OK);
    EXPECT_EQ(des3->GetInternalKeyLength(), 24u);
    // UpdateInternalKeyValue takes the bytes directly, bypassing CKA_VALUE. A 40-byte value is
    // refused before it is copied.
    const Bytes key40(40, 1);
    EXPECT_EQ(des3->UpdateInternalKeyValue(&ecb3, key40.data(), 40), CKR_KEY_SIZE_RANGE)
        << "a longer value would overrun the internal key";
}

// The generic key loads only with a null mechanism, has no block size (CKR_GENERAL_ERROR), and
// refuses direct value loading outright.
TEST(GenericSecretKeyObject, TakesNoMechanismAndHasNoBlockSize) {
    auto key = NewKey<CGenericSKObj>();
    CK_MECHANISM mech{CKM_AES_ECB, nullptr, 0};
    EXPECT_EQ(key->UpdateInternalKey(&mech), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(key->UpdateInternalKey(nullptr), CKR_OK);
    CK_ULONG size = 0;
    EXPECT_EQ(key->GetBlockSize(&mech, &size), CKR_GENERAL_ERROR);
    const CK_BYTE value = 1;
    EXPECT_EQ(key->UpdateInternalKeyValue(&mech, &value, 1), CKR_FUNCTION_NOT_SUPPORTED);
}

// ---- RC2 ----

struct Rc2Vector {
    // Key bytes of any length handed to the key expansion.
    Bytes key;
    // The effective key bits passed to Rc2ExpandKey, separate from the key's byte length.
    unsigned effectiveBits;
    // One 8-byte plaintext block, encrypted as a single block.
    Bytes plain;
    Bytes cipher;
};

// The test vectors of RFC 2268.
const Rc2Vector kRc2Vectors[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0}, 63, {0, 0, 0, 0, 0, 0, 0, 0}, {0xeb, 0xb7, 0x73, 0xf9, 0x93, 0x27, 0x8e, 0xff}},
    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
     64,
     {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
     {0x27, 0x8b, 0x27, 0xe4, 0x2e, 0x2f, 0x0d, 0x49}},
    {{0x30, 0, 0, 0, 0, 0, 0, 0}, 64, {0x10, 0, 0, 0, 0, 0, 0, 0x01}, {0x30, 0x64, 0x9e, 0xdf, 0x9b, 0xe7, 0xd2, 0xc2}},
    {{0x88}, 64, {0, 0, 0, 0, 0, 0, 0, 0}, {0x61, 0xa8, 0xa2, 0x44, 0xad, 0xac, 0xcc, 0xf0}},
    {{0x88, 0xbc, 0xa9, 0x0e, 0x90, 0x87, 0x5a},
     64,
     {0, 0, 0, 0, 0, 0, 0, 0},
     {0x6c, 0xcf, 0x43, 0x08, 0x97, 0x4c, 0x26, 0x7f}},
    {{0x88, 0xbc, 0xa9, 0x0e, 0x90, 0x87, 0x5a, 0x7f, 0x0f, 0x79, 0xc3, 0x84, 0x62, 0x7b, 0xaf, 0xb2},
     64,
     {0, 0, 0, 0, 0, 0, 0, 0},
     {0x1a, 0x80, 0x7d, 0x27, 0x2b, 0xbe, 0x5d, 0xb1}},
    {{0x88, 0xbc, 0xa9, 0x0e, 0x90, 0x87, 0x5a, 0x7f, 0x0f, 0x79, 0xc3, 0x84, 0x62, 0x7b, 0xaf, 0xb2},
     128,
     {0, 0, 0, 0, 0, 0, 0, 0},
     {0x22, 0x69, 0x55, 0x2a, 0xb0, 0xf8, 0x5c, 0xa6}},
};

// Each vector is expanded and one block is encrypted, compared, and decrypted back. The three
// refusals at the end mark the limits: a 129-byte key, an empty key, and 1025 effective bits.
TEST(Rc2Cipher, MatchesTheRfcVectorsBothWays) {
    for (const Rc2Vector& v : kRc2Vectors) {
        Rc2KeySchedule schedule{};
        ASSERT_TRUE(Rc2ExpandKey(&schedule, v.key.data(), v.key.size(), v.effectiveBits));
        Bytes out(8), back(8);
        Rc2EncryptBlock(schedule, v.plain.data(), out.data());
        EXPECT_EQ(out, v.cipher) << "key of " << v.key.size() << " bytes, " << v.effectiveBits << " bits";
        Rc2DecryptBlock(schedule, out.data(), back.data());
        EXPECT_EQ(back, v.plain);
    }
    Rc2KeySchedule schedule{};
    const Bytes key(129, 1);
    EXPECT_FALSE(Rc2ExpandKey(&schedule, key.data(), 129, 64));
    EXPECT_FALSE(Rc2ExpandKey(&schedule, key.data(), 0, 64));
    EXPECT_FALSE(Rc2ExpandKey(&schedule, key.data(), 8, 1025));
}

// OpenSSL's RC2 (legacy provider) as the judge of CBC over several blocks with random keys.
TEST(Rc2Cipher, CbcAgreesWithOpenSsl) {
    // The default provider is loaded alongside the legacy one. Once any provider is loaded
    // explicitly, OpenSSL no longer loads the default provider automatically.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    if (legacy == nullptr)
        GTEST_SKIP() << "OpenSSL legacy provider not available";
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC2-CBC", nullptr);
    ASSERT_NE(cipher, nullptr);
    // Key lengths of 5, 16 and 40 bytes cover a short key, a common key and a long key. Each gets
    // random key, IV and 64-byte plaintext.
    for (CK_ULONG keyLen : {5UL, 16UL, 40UL}) {
        Bytes key(keyLen);
        ASSERT_EQ(GenerateStrongRandom(key.data(), key.size()), CKR_OK);
        Bytes plain(64), iv(8);
        ASSERT_EQ(GenerateStrongRandom(plain.data(), plain.size()), CKR_OK);
        ASSERT_EQ(GenerateStrongRandom(iv.data(), iv.size()), CKR_OK);

        // The buffer has one spare block for a padding block. With padding off, len + tail comes
        // to 64 and the resize trims the spare.
        Bytes expected(plain.size() + 8);
        int len = 0, tail = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr), 1);
        // The key length and effective bits are set before the second Init passes the key.
        // Effective bits are 8 * keyLen on both sides, so a 5-byte key uses 40 bits here and in
        // params.ulEffectiveBits.
        ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keyLen)), 1);
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, 8 * static_cast<int>(keyLen), nullptr), 1);
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()), 1);
        // Padding is switched off, so OpenSSL's output has the same 64 bytes that CbcEncrypt
        // produces.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data() + len, &tail), 1);
        EVP_CIPHER_CTX_free(ctx);
        expected.resize(static_cast<size_t>(len + tail));

        auto rc2 = NewKey<CRC2KeyObj>();
        ASSERT_EQ(rc2->SetAttr(CKA_VALUE, key.data(), keyLen), CKR_OK);
        // The mechanism carries the effective bits and the starting IV that the key object uses
        // for CBC.
        Rc2CbcParams params{};
        params.ulEffectiveBits = 8 * keyLen;
        std::memcpy(params.iv, iv.data(), 8);
        CK_MECHANISM mech{CKM_RC2_CBC, &params, sizeof(params)};
        ASSERT_EQ(rc2->UpdateInternalKey(&mech), CKR_OK);
        Bytes out(plain.size());
        // Two calls continue one chain through the IV in the parameter.
        ASSERT_EQ(rc2->CbcEncrypt(plain.data(), out.data(), 24, params.iv), CKR_OK);
        // 24 and 40 are both multiples of the 8-byte block. Splitting at 24 tests that the IV
        // updated in params.iv continues the chain.
        ASSERT_EQ(rc2->CbcEncrypt(plain.data() + 24, out.data() + 24, 40, params.iv), CKR_OK);
        EXPECT_EQ(out, expected) << keyLen << "-byte key";
        // params.iv was advanced by the encryption calls, so it is reset to the first IV before
        // decrypting in place.
        std::memcpy(params.iv, iv.data(), 8);
        ASSERT_EQ(rc2->CbcDecrypt(out.data(), out.data(), out.size(), params.iv), CKR_OK);
        EXPECT_EQ(out, plain);
    }
    EVP_CIPHER_free(cipher);
    OSSL_PROVIDER_unload(legacy);
    if (deflt != nullptr)
        OSSL_PROVIDER_unload(deflt);
}

// Rc2Params is 8 bytes wide, as the "CBC with 8 bytes" row shows. ECB accepts any parameter at
// least that long but refuses 4 bytes or none. CBC and CBC_PAD need an Rc2CbcParams.
TEST(Rc2KeyObject, MechanismParameterRules) {
    Rc2Params bits = 64;
    Rc2CbcParams cbc{64, {0}};
    struct Case {
        const char* name;
        CK_MECHANISM mech;
        CK_RV expected;
    } cases[] = {
        {"ECB with Rc2Params", {CKM_RC2_ECB, &bits, sizeof(bits)}, CKR_OK},
        {"ECB with a longer parameter", {CKM_RC2_ECB, &cbc, sizeof(cbc)}, CKR_OK},
        {"ECB with 4 bytes", {CKM_RC2_ECB, &bits, 4}, CKR_MECHANISM_PARAM_INVALID},
        {"ECB without parameter", {CKM_RC2_ECB, nullptr, 0}, CKR_MECHANISM_PARAM_INVALID},
        {"CBC with Rc2CbcParams", {CKM_RC2_CBC, &cbc, sizeof(cbc)}, CKR_OK},
        {"CBC_PAD with Rc2CbcParams", {CKM_RC2_CBC_PAD, &cbc, sizeof(cbc)}, CKR_OK},
        {"CBC with 8 bytes", {CKM_RC2_CBC, &bits, sizeof(bits)}, CKR_MECHANISM_PARAM_INVALID},
        {"other mechanism", {CKM_RC4, &bits, sizeof(bits)}, CKR_MECHANISM_INVALID},
    };
    for (Case& c : cases) {
        auto key = NewKey<CRC2KeyObj>();
        // A 300-byte value passes every mechanism row, so these results depend on the mechanism
        // and its parameter, not on the key length.
        const Bytes value(300, 0x11);
        ASSERT_EQ(key->SetAttr(CKA_VALUE, value.data(), value.size()), CKR_OK);
        EXPECT_EQ(key->UpdateInternalKey(&c.mech), c.expected) << c.name;
    }
    // Effective bits outside 1..1024 count as 1024.
    auto a = NewKey<CRC2KeyObj>();
    // b skips SetAttr and loads its value through UpdateInternalKeyValue. The matching ciphertexts
    // then show that zero bits and 1024 bits expand the same way.
    auto b = NewKey<CRC2KeyObj>();
    const Bytes value(16, 0x5C);
    ASSERT_EQ(a->SetAttr(CKA_VALUE, value.data(), 16), CKR_OK);
    Rc2Params zero = 0, max = 1024;
    CK_MECHANISM mechZero{CKM_RC2_ECB, &zero, sizeof(zero)}, mechMax{CKM_RC2_ECB, &max, sizeof(max)};
    ASSERT_EQ(a->UpdateInternalKey(&mechZero), CKR_OK);
    ASSERT_EQ(b->UpdateInternalKeyValue(&mechMax, value.data(), 16), CKR_OK);
    // Two 8-byte blocks of plaintext.
    Bytes plain(16, 7), outA(16), outB(16);
    ASSERT_EQ(a->EcbEncrypt(plain.data(), outA.data(), 16), CKR_OK);
    ASSERT_EQ(b->EcbEncrypt(plain.data(), outB.data(), 16), CKR_OK);
    EXPECT_EQ(outA, outB);
    // 12 bytes are not a whole number of 8-byte blocks, so the length is refused.
    EXPECT_EQ(a->EcbEncrypt(plain.data(), outA.data(), 12), CKR_DATA_LEN_RANGE);
    // A key whose internal key was never loaded refuses to encrypt with CKR_KEY_HANDLE_INVALID.
    auto unloaded = NewKey<CRC2KeyObj>();
    EXPECT_EQ(unloaded->EcbEncrypt(plain.data(), outA.data(), 8), CKR_KEY_HANDLE_INVALID);
}

// ---- RC4 ----

TEST(Rc4KeyObject, KeyStreamRestartsAtEveryInit) {
    auto key = NewKey<CRC4KeyObj>();
    // The value is the 3 bytes of "Key", without the terminating zero.
    ASSERT_EQ(key->SetAttr(CKA_VALUE, "Key", 3), CKR_OK);
    CK_MECHANISM mech{CKM_RC4, nullptr, 0};
    ASSERT_EQ(key->UpdateInternalKey(&mech), CKR_OK);
    const std::string plain = "Plaintext";
    const Bytes expected = {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3};
    Bytes out(plain.size());
    // The running state carries over between updates of one operation.
    ASSERT_EQ(key->Crypt(reinterpret_cast<const CK_BYTE*>(plain.data()), out.data(), 4), CKR_OK);
    ASSERT_EQ(key->Crypt(reinterpret_cast<const CK_BYTE*>(plain.data()) + 4, out.data() + 4, 5), CKR_OK);
    EXPECT_EQ(out, expected);
    // Loading the key again restarts the key stream. Encrypting all 9 bytes in one call must then
    // give the same output as the two split calls.
    ASSERT_EQ(key->UpdateInternalKey(&mech), CKR_OK);
    ASSERT_EQ(key->Crypt(reinterpret_cast<const CK_BYTE*>(plain.data()), out.data(), plain.size()), CKR_OK);
    EXPECT_EQ(out, expected);
    CK_ULONG size = 0;
    // RC4 reports a block size of 1, so any length can be processed.
    EXPECT_EQ(key->GetBlockSize(&mech, &size), CKR_OK);
    EXPECT_EQ(size, 1u);
    // A 257-byte key is refused by the direct loading path.
    const Bytes tooLong(257, 1);
    EXPECT_EQ(key->UpdateInternalKeyValue(&mech, tooLong.data(), 257), CKR_KEY_SIZE_RANGE);
}

// ---- secret-key generation ----

TEST(SecretKeyGeneration, LengthsByMechanismAndTemplate) {
    // The default length depends on the mechanism when the template has no CKA_VALUE_LEN: 16 for
    // AES, 8 for DES, 24 for triple DES, 5 for RC4 and 64 for generic keys. A refused length gives
    // CKR_DATA_LEN_RANGE, and the unknown mechanism gives CKR_MECHANISM_INVALID.
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mech;
        CK_ULONG valueLen; // 0: none in the template
        CK_RV expected;
        CK_ULONG length;
    } cases[] = {
        {"AES default", CKM_AES_KEY_GEN, 0, CKR_OK, 16},
        {"AES 32", CKM_AES_KEY_GEN, 32, CKR_OK, 32},
        {"AES 20", CKM_AES_KEY_GEN, 20, CKR_DATA_LEN_RANGE, 0},
        {"DES default", CKM_DES_KEY_GEN, 0, CKR_OK, 8},
        {"DES 16", CKM_DES_KEY_GEN, 16, CKR_DATA_LEN_RANGE, 0},
        {"DES3 default", CKM_DES3_KEY_GEN, 0, CKR_OK, 24},
        {"RC4 default", CKM_RC4_KEY_GEN, 0, CKR_OK, 5},
        {"RC4 257", CKM_RC4_KEY_GEN, 257, CKR_DATA_LEN_RANGE, 0},
        {"RC2 300", CKM_RC2_KEY_GEN, 300, CKR_OK, 300},
        {"generic default", CKM_GENERIC_SECRET_KEY_GEN, 0, CKR_OK, 64},
        {"generic 256", CKM_GENERIC_SECRET_KEY_GEN, 256, CKR_OK, 256},
        {"SSF33 generator", 0x80000021UL, 0, CKR_MECHANISM_INVALID, 0},
    };
    for (const Case& c : cases) {
        CK_MECHANISM mech{c.mech, nullptr, 0};
        std::vector<CK_ATTRIBUTE> tmpl;
        // CKA_VALUE_LEN is added only for non-zero lengths. Otherwise the template is empty and
        // its count is 0.
        if (c.valueLen != 0)
            tmpl.push_back(Attr(CKA_VALUE_LEN, &c.valueLen, sizeof(c.valueLen)));
        std::unique_ptr<CP11ObjBase> key;
        EXPECT_EQ(GenerateSecretKeyValue(&mech, tmpl.data(), tmpl.size(), 1, &key), c.expected) << c.name;
        // On any failure the output pointer must stay empty, so a caller never receives a
        // half-built key.
        if (c.expected != CKR_OK) {
            EXPECT_FALSE(key) << c.name;
            continue;
        }
        ASSERT_TRUE(key) << c.name;
        // The generated CKA_VALUE has the expected length, and the object's class is
        // CKO_SECRET_KEY.
        EXPECT_EQ(key->GetAttr(CKA_VALUE)->GetLength(), c.length) << c.name;
        EXPECT_EQ(key->GetObjectClass(), static_cast<CK_ULONG>(CKO_SECRET_KEY)) << c.name;
    }
    std::unique_ptr<CP11ObjBase> key;
    // A null mechanism is refused before the template is read.
    EXPECT_EQ(GenerateSecretKeyValue(nullptr, nullptr, 0, 1, &key), CKR_ARGUMENTS_BAD);
}

// Two AES keys generated with the same mechanism and no template must carry different 16-byte
// values.
TEST(SecretKeyGeneration, ValuesAreFreshRandomBytes) {
    CK_MECHANISM mech{CKM_AES_KEY_GEN, nullptr, 0};
    std::unique_ptr<CP11ObjBase> a, b;
    ASSERT_EQ(GenerateSecretKeyValue(&mech, nullptr, 0, 1, &a), CKR_OK);
    ASSERT_EQ(GenerateSecretKeyValue(&mech, nullptr, 0, 1, &b), CKR_OK);
    Bytes va, vb;
    ASSERT_TRUE(a->GetBytesAttr(CKA_VALUE, &va));
    ASSERT_TRUE(b->GetBytesAttr(CKA_VALUE, &vb));
    EXPECT_NE(va, vb);
    EXPECT_NE(va, Bytes(16, 0));
}

// ---- elliptic-curve keys ----

TEST(EccKeyObjects, OnlyTheP256CurveIsAcceptedAndNothingIsImported) {
    // Without CKA_EC_PARAMS the private key neither loads nor gives a block size, while the public
    // key loads at once. After the curve OID is set, loading succeeds and the block size is 64.
    auto prv = NewKey<CP11Obj_ECCPrvKey>();
    auto pub = NewKey<CP11Obj_ECCPubKey>();
    CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    CK_ULONG size = 0;
    EXPECT_EQ(prv->UpdateInternalKey(&mech), CKR_GENERAL_ERROR);
    EXPECT_EQ(prv->GetBlockSize(&mech, &size), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(pub->UpdateInternalKey(&mech), CKR_OK);
    ASSERT_EQ(prv->SetAttr(CKA_EC_PARAMS, kP256CurveOid, sizeof(kP256CurveOid)), CKR_OK);
    EXPECT_EQ(prv->UpdateInternalKey(&mech), CKR_OK);
    EXPECT_EQ(prv->GetBlockSize(&mech, &size), CKR_OK);
    EXPECT_EQ(size, 64u);
    // The private value is not stored in the object, but the curve parameters are.
    EXPECT_FALSE(prv->IsStoredAttr(CKA_VALUE));
    EXPECT_TRUE(prv->IsStoredAttr(CKA_EC_PARAMS));
    // No slot here: the import stops there.
    EXPECT_EQ(prv->ImportKeyToToken(), CKR_SLOT_ID_INVALID);
    // A different curve fails with CKR_GENERAL_ERROR rather than CKR_SLOT_ID_INVALID, so the curve
    // is checked before the slot is looked up.
    auto other = NewKey<CP11Obj_ECCPrvKey>();
    const CK_BYTE otherCurve[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    ASSERT_EQ(other->SetAttr(CKA_EC_PARAMS, otherCurve, sizeof(otherCurve)), CKR_OK);
    EXPECT_EQ(other->ImportKeyToToken(), CKR_GENERAL_ERROR);
}

// ---- Diffie-Hellman ----

class DhKeys : public ::testing::Test {
protected:
    // The prime and generator come from mbedtls constants and are copied into vectors, whose
    // storage the templates point into.
    const Bytes m_prime = MBEDTLS_DHM_RFC3526_MODP_2048_P_BIN;
    const Bytes m_base = MBEDTLS_DHM_RFC3526_MODP_2048_G_BIN;

    // Builds a public template with prime and base and a private template with the requested
    // private-value bits, then makes one key pair. The templates point at members and at
    // valueBits, which all outlive the call.
    CK_RV Generate(CK_ULONG valueBits, std::unique_ptr<CP11ObjBase>* pub, std::unique_ptr<CP11ObjBase>* prv) {
        const CK_ATTRIBUTE pubTmpl[] = {Attr(CKA_PRIME, m_prime.data(), m_prime.size()),
                                        Attr(CKA_BASE, m_base.data(), m_base.size())};
        const CK_ATTRIBUTE prvTmpl[] = {Attr(CKA_VALUE_BITS, &valueBits, sizeof(valueBits))};
        return GenerateDHKeyPair(pubTmpl, 2, prvTmpl, 1, 1, pub, prv);
    }
    // Returns CKA_VALUE, or an empty vector after recording a failure if the attribute is missing.
    static Bytes ValueOf(const CP11ObjBase& object) {
        Bytes out;
        EXPECT_TRUE(object.GetBytesAttr(CKA_VALUE, &out));
        return out;
    }
};

// Two independent pairs share the same group. Each side combines its private key with the other's
// public value, and both must reach the same secret.
TEST_F(DhKeys, TwoPartiesDeriveTheSameSecret) {
    std::unique_ptr<CP11ObjBase> pubA, prvA, pubB, prvB;
    ASSERT_EQ(Generate(256, &pubA, &prvA), CKR_OK);
    ASSERT_EQ(Generate(256, &pubB, &prvB), CKR_OK);
    EXPECT_EQ(pubA->GetClassText(), "DH Public Key Object");
    // The public value is padded to the full prime length, and the private object keeps its own
    // copy of the prime.
    EXPECT_EQ(ValueOf(*pubA).size(), m_prime.size());
    Bytes prime;
    ASSERT_TRUE(prvA->GetBytesAttr(CKA_PRIME, &prime));
    EXPECT_EQ(prime, m_prime);

    const Bytes valueA = ValueOf(*pubA), valueB = ValueOf(*pubB);
    std::vector<CK_BYTE> secretA, secretB;
    ASSERT_TRUE(DeriveDHSecret(*prvA, valueB.data(), valueB.size(), &secretA));
    ASSERT_TRUE(DeriveDHSecret(*prvB, valueA.data(), valueA.size(), &secretB));
    EXPECT_EQ(secretA, secretB);
    EXPECT_GT(secretA.size(), 200u);
}

TEST_F(DhKeys, RefusedInputs) {
    std::unique_ptr<CP11ObjBase> pub, prv;
    // 64 and 4096 private-value bits are both refused as bad parameters, and neither output is
    // filled.
    EXPECT_EQ(Generate(64, &pub, &prv), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_FALSE(pub);
    EXPECT_FALSE(prv);
    EXPECT_EQ(Generate(4096, &pub, &prv), CKR_MECHANISM_PARAM_INVALID);
    // A public template without CKA_PRIME is inconsistent and is refused.
    const CK_ATTRIBUTE noPrime[] = {Attr(CKA_BASE, m_base.data(), m_base.size())};
    CK_ULONG bits = 256;
    const CK_ATTRIBUTE prvTmpl[] = {Attr(CKA_VALUE_BITS, &bits, sizeof(bits))};
    EXPECT_EQ(GenerateDHKeyPair(noPrime, 1, prvTmpl, 1, 1, &pub, &prv), CKR_TEMPLATE_INCONSISTENT);

    ASSERT_EQ(Generate(256, &pub, &prv), CKR_OK);
    std::vector<CK_BYTE> secret;
    const CK_BYTE one = 1;
    // A peer value of 1 is refused, and the secret is left empty.
    EXPECT_FALSE(DeriveDHSecret(*prv, &one, 1, &secret));
    EXPECT_TRUE(secret.empty());
    // The prime itself, and a value one byte longer than the prime, are out of range.
    EXPECT_FALSE(DeriveDHSecret(*prv, m_prime.data(), m_prime.size(), &secret)) << "P itself is out of range";
    const Bytes tooLong(m_prime.size() + 1, 0x01);
    EXPECT_FALSE(DeriveDHSecret(*prv, tooLong.data(), tooLong.size(), &secret));
    // A private object with no attributes cannot derive anything.
    CDHPrvObject empty(1);
    EXPECT_FALSE(DeriveDHSecret(empty, &one, 1, &secret));
}

} // namespace
} // namespace keycore
