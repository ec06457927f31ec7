// C_WrapKey and C_UnwrapKey of secret keys under RSA pairs, and C_DeriveKey with Diffie-Hellman: the
// wrapped bytes and the derived secrets are judged by OpenSSL; the unwrapped key encrypts like the
// original; the rules a wrapping key's templates set are kept.
#include "object_fixture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>

namespace keycore::test {
namespace {

// A 16-byte AES value used as the key to be wrapped; every unwrapped key's CKA_VALUE is compared
// with it.
const Bytes kAesValue = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// Helpers that drive C_CreateObject, C_Encrypt, C_WrapKey and C_UnwrapKey on the fixture's
// m_session and report failures through gtest.
class KeyWrapping : public ObjectTest {
protected:
    // extra is appended after the class, type, value and CKA_ENCRYPT entries, so the tests can add
    // CKA_EXTRACTABLE or CKA_WRAP_WITH_TRUSTED. The value entry points into value, which only
    // needs to live through the C_CreateObject call. On failure the handle returned stays 0.
    CK_OBJECT_HANDLE AesKey(const Bytes& value, std::vector<CK_ATTRIBUTE> extra = {}) {
        CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
        CK_KEY_TYPE aes = CKK_AES;
        CK_BBOOL yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> attributes = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                                {CKA_KEY_TYPE, &aes, sizeof aes},
                                                {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()},
                                                {CKA_ENCRYPT, &yes, 1}};
        attributes.insert(attributes.end(), extra.begin(), extra.end());
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(C_CreateObject(m_session, attributes.data(), attributes.size(), &handle), CKR_OK);
        return handle;
    }
    // Single-part AES ECB without padding, so plain must be a whole number of 16-byte blocks; out
    // is sized like plain and then cut to the length written.
    Bytes EncryptEcb(CK_OBJECT_HANDLE key, const Bytes& plain) {
        CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
        Bytes out(plain.size());
        CK_ULONG len = out.size();
        EXPECT_EQ(C_EncryptInit(m_session, &ecb, key), CKR_OK);
        EXPECT_EQ(C_Encrypt(m_session, const_cast<unsigned char*>(plain.data()), plain.size(), out.data(), &len),
                  CKR_OK);
        out.resize(len);
        return out;
    }
    // Uses the PKCS#11 two-call pattern: a null buffer first to learn the length, then a buffer of
    // that size. The first failing call's code is returned, so on a refusal *pWrapped is left as
    // it was.
    CK_RV Wrap(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, Bytes* pWrapped) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        CK_ULONG len = 0;
        CK_RV rv = C_WrapKey(m_session, &mechanism, wrapping, key, nullptr, &len);
        if (rv != CKR_OK)
            return rv;
        pWrapped->assign(len, 0);
        rv = C_WrapKey(m_session, &mechanism, wrapping, key, pWrapped->data(), &len);
        pWrapped->resize(len);
        return rv;
    }
    // attributes is taken by value so that temporaries such as AesTemplate() can be passed; the
    // pointers inside its entries must still be valid during the call.
    CK_RV Unwrap(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE unwrapping, const Bytes& wrapped,
                 std::vector<CK_ATTRIBUTE> attributes, CK_OBJECT_HANDLE* phKey) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        return C_UnwrapKey(m_session, &mechanism, unwrapping, const_cast<unsigned char*>(wrapped.data()),
                           wrapped.size(), attributes.data(), attributes.size(), phKey);
    }
    // These fields give AesTemplate and the tests' attribute entries storage that lives as long as
    // the test.
    CK_OBJECT_CLASS m_secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE m_aes = CKK_AES;
    CK_BBOOL m_yes = CK_TRUE;
    CK_BBOOL m_no = CK_FALSE;
    // Carries no value and no length: with CKM_RSA_PKCS the key's length comes out of the padding
    // of the wrapped block.
    std::vector<CK_ATTRIBUTE> AesTemplate() {
        return {{CKA_CLASS, &m_secretClass, sizeof m_secretClass},
                {CKA_KEY_TYPE, &m_aes, sizeof m_aes},
                {CKA_ENCRYPT, &m_yes, 1}};
    }
};

// A wrapping with a token pair, undone by the pair: the new key has the old value and encrypts alike.
// Then OpenSSL wraps a key with the exported public key, and the token's private key unwraps it.
TEST_F(KeyWrapping, AnAesKeyWrappedUnderATokenPairComesBackWhole) {
    for (CK_ULONG bits : {CK_ULONG(1024), CK_ULONG(2048)}) {
        SCOPED_TRACE(bits);
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        ASSERT_EQ(GeneratePair(bits, true, &publicKey, &privateKey), CKR_OK);
        const CK_OBJECT_HANDLE original = AesKey(kAesValue);
        const Bytes plain(32, 0x5A);
        for (CK_MECHANISM_TYPE mechanism : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
            SCOPED_TRACE(mechanism);
            Bytes wrapped;
            ASSERT_EQ(Wrap(mechanism, publicKey, original, &wrapped), CKR_OK);
            // The RSA output is always as long as the modulus, 1024 / 8 = 128 or 2048 / 8 = 256
            // bytes, whatever the key length.
            EXPECT_EQ(wrapped.size(), bits / 8);
            std::vector<CK_ATTRIBUTE> attributes = AesTemplate();
            CK_ULONG valueLen = kAesValue.size();
            // Raw RSA (CKM_RSA_X_509) has no padding to carry the key's length, so the template
            // gives CKA_VALUE_LEN = 16.
            if (mechanism == CKM_RSA_X_509)
                attributes.push_back({CKA_VALUE_LEN, &valueLen, sizeof valueLen});
            CK_OBJECT_HANDLE unwrapped = 0;
            ASSERT_EQ(Unwrap(mechanism, privateKey, wrapped, attributes, &unwrapped), CKR_OK);
            EXPECT_EQ(Attribute(unwrapped, CKA_VALUE), kAesValue);
            // Identical ciphertexts from the two keys show the unwrapped key holds the same
            // material as the original.
            EXPECT_EQ(EncryptEcb(unwrapped, plain), EncryptEcb(original, plain));
        }

        // The token's public key is rebuilt in OpenSSL from its modulus and exponent. PKCS#1 v1.5
        // encryption there matches CKM_RSA_PKCS, so the token must undo a wrapping it did not
        // make.
        const EvpKey exported = PublicKey(Attribute(publicKey, CKA_MODULUS), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(exported.get(), nullptr);
        ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
        // The output of an RSA encryption is as long as the modulus, so a buffer of bits / 8 bytes
        // is enough.
        Bytes wrapped(bits / 8);
        size_t len = wrapped.size();
        ASSERT_EQ(EVP_PKEY_encrypt(ctx, wrapped.data(), &len, kAesValue.data(), kAesValue.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        CK_OBJECT_HANDLE unwrapped = 0;
        ASSERT_EQ(Unwrap(CKM_RSA_PKCS, privateKey, wrapped, AesTemplate(), &unwrapped), CKR_OK);
        EXPECT_EQ(Attribute(unwrapped, CKA_VALUE), kAesValue);
    }
}

// OpenSSL undoes a wrapping made with a key pair it knows.
TEST_F(KeyWrapping, OpenSslUnwrapsWhatTheModuleWrapped) {
    // OpenSSL makes the pair and keeps the private half for decryption. The module gets the
    // private key plus a public key object with CKA_WRAP set, built from the same n and e.
    const EvpKey pair = NewRsaKey(2048);
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_EQ(CreateRsaPrivateKey(pair.get(), false, &privateKey), CKR_OK);
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    Bytes modulus = RsaNumber(pair.get(), "n"), exponent = RsaNumber(pair.get(), "e");
    CK_ATTRIBUTE publicTemplate[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                                     {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                     {CKA_MODULUS, modulus.data(), modulus.size()},
                                     {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                                     {CKA_WRAP, &m_yes, 1}};
    CK_OBJECT_HANDLE publicKey = 0;
    ASSERT_EQ(C_CreateObject(m_session, publicTemplate, 5, &publicKey), CKR_OK);
    Bytes wrapped;
    ASSERT_EQ(Wrap(CKM_RSA_PKCS, publicKey, AesKey(kAesValue), &wrapped), CKR_OK);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    // The plaintext can only be shorter than the wrapped block, so a buffer of that size fits it;
    // it is then cut to len.
    Bytes value(wrapped.size());
    size_t len = value.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, value.data(), &len, wrapped.data(), wrapped.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    value.resize(len);
    EXPECT_EQ(value, kAesValue);
}

TEST_F(KeyWrapping, WhatMayNotBeWrappedIsRefused) {
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(1024, true, &publicKey, &privateKey), CKR_OK);
    const CK_OBJECT_HANDLE plainKey = AesKey(kAesValue);
    const CK_OBJECT_HANDLE unextractable = AesKey(kAesValue, {{CKA_EXTRACTABLE, &m_no, 1}});
    const CK_OBJECT_HANDLE trustedOnly = AesKey(kAesValue, {{CKA_WRAP_WITH_TRUSTED, &m_yes, 1}});
    const CK_OBJECT_HANDLE data = CreateData("notes", "not a key", false);
    // For each case, Wrap is expected to return the given code from its first C_WrapKey call. The
    // handle 0x7777 is one no object in the test was given.
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE wrapping;
        CK_OBJECT_HANDLE key;
        CK_RV expected;
    } cases[] = {
        {"a cipher mechanism", CKM_AES_ECB, publicKey, plainKey, CKR_MECHANISM_INVALID},
        {"OAEP", CKM_RSA_PKCS_OAEP, publicKey, plainKey, CKR_MECHANISM_INVALID},
        {"a secret key as the wrapping key", CKM_RSA_PKCS, plainKey, plainKey, CKR_KEY_NOT_WRAPPABLE},
        {"a private key as the wrapping key", CKM_RSA_PKCS, privateKey, plainKey, CKR_OBJECT_HANDLE_INVALID},
        {"an unextractable key", CKM_RSA_PKCS, publicKey, unextractable, CKR_KEY_NOT_WRAPPABLE},
        {"a data object", CKM_RSA_PKCS, publicKey, data, CKR_OBJECT_HANDLE_INVALID},
        {"an unknown key", CKM_RSA_PKCS, publicKey, 0x7777, CKR_OBJECT_HANDLE_INVALID},
        {"an unknown wrapping key", CKM_RSA_PKCS, 0x7777, plainKey, CKR_OBJECT_HANDLE_INVALID},
        {"an RSA key to wrap", CKM_RSA_PKCS, publicKey, privateKey, CKR_KEY_NOT_WRAPPABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wrapped;
        EXPECT_EQ(Wrap(c.mechanism, c.wrapping, c.key, &wrapped), c.expected);
    }
    // A key that only a trusted key may wrap: the token's public key is trusted, until it is not.
    Bytes wrapped;
    // A key marked CKA_WRAP_WITH_TRUSTED may be wrapped by the generated public key as long as
    // that key counts as trusted. Once CKA_TRUSTED is set false, the same wrapping is refused.
    EXPECT_EQ(Wrap(CKM_RSA_PKCS, publicKey, trustedOnly, &wrapped), CKR_OK);
    CK_ATTRIBUTE untrusted{CKA_TRUSTED, &m_no, 1};
    ASSERT_EQ(C_SetAttributeValue(m_session, publicKey, &untrusted, 1), CKR_OK);
    EXPECT_EQ(Wrap(CKM_RSA_PKCS, publicKey, trustedOnly, &wrapped), CKR_OBJECT_HANDLE_INVALID);

    // The length rules: a null buffer learns it, a short one is told it.
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG len = 0;
    ASSERT_EQ(C_WrapKey(m_session, &pkcs, publicKey, plainKey, nullptr, &len), CKR_OK);
    // For a 1024-bit key the length is 128 bytes. The 10-byte buffer fails with
    // CKR_BUFFER_TOO_SMALL but still gets the 128 written back.
    EXPECT_EQ(len, 128u);
    Bytes shortBuffer(10);
    len = shortBuffer.size();
    EXPECT_EQ(C_WrapKey(m_session, &pkcs, publicKey, plainKey, shortBuffer.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    // A null mechanism, a null length pointer and an unknown session handle (0x4444) are each
    // refused by argument or session checks.
    EXPECT_EQ(C_WrapKey(m_session, nullptr, publicKey, plainKey, nullptr, &len), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_WrapKey(m_session, &pkcs, publicKey, plainKey, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_WrapKey(0x4444, &pkcs, publicKey, plainKey, nullptr, &len), CKR_SESSION_HANDLE_INVALID);
}

// A wrapping does not disturb an encryption the session has running.
TEST_F(KeyWrapping, ARunningEncryptionGoesOnAcrossAWrapping) {
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(1024, true, &publicKey, &privateKey), CKR_OK);
    const CK_OBJECT_HANDLE key = AesKey(kAesValue);
    const Bytes plain(16, 0x33);
    // The expected value comes from a full earlier run with the same key and plaintext. The
    // encryption started next must give the same bytes even though a wrapping runs between its
    // init and its call.
    const Bytes expected = EncryptEcb(key, plain);
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(C_EncryptInit(m_session, &ecb, key), CKR_OK);
    Bytes wrapped;
    ASSERT_EQ(Wrap(CKM_RSA_PKCS, publicKey, key, &wrapped), CKR_OK);
    Bytes out(16);
    CK_ULONG len = out.size();
    ASSERT_EQ(C_Encrypt(m_session, const_cast<unsigned char*>(plain.data()), plain.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(out, expected);
}

TEST_F(KeyWrapping, AnUnwrappingThatFailsLeavesNoKey) {
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(1024, true, &publicKey, &privateKey), CKR_OK);
    Bytes wrapped;
    ASSERT_EQ(Wrap(CKM_RSA_PKCS, publicKey, AesKey(kAesValue), &wrapped), CKR_OK);
    const size_t keysBefore = FindClass(CKO_SECRET_KEY).size();
    Bytes changed = wrapped;
    // Flips the lowest bit of the middle byte, so the decrypted block no longer has valid PKCS#1
    // padding.
    changed[changed.size() / 2] ^= 0x01;
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    // 24 bytes asked for a 16-byte value gives the mismatched length that the last case expects to
    // be refused.
    CK_ULONG wrongLength = 24;
    std::vector<CK_ATTRIBUTE> noClass = {{CKA_KEY_TYPE, &m_aes, sizeof m_aes}};
    std::vector<CK_ATTRIBUTE> dataTemplate = {{CKA_CLASS, &dataClass, sizeof dataClass}};
    std::vector<CK_ATTRIBUTE> longer = AesTemplate();
    longer.push_back({CKA_VALUE_LEN, &wrongLength, sizeof wrongLength});
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE unwrapping;
        Bytes wrapped;
        std::vector<CK_ATTRIBUTE> attributes;
        CK_RV expected;
    } cases[] = {
        {"a cipher mechanism", CKM_AES_ECB, privateKey, wrapped, AesTemplate(), CKR_MECHANISM_INVALID},
        {"a changed wrapping", CKM_RSA_PKCS, privateKey, changed, AesTemplate(), CKR_WRAPPED_KEY_INVALID},
        {"a cut wrapping", CKM_RSA_PKCS, privateKey, Bytes(wrapped.begin(), wrapped.end() - 1), AesTemplate(),
         CKR_WRAPPED_KEY_LEN_RANGE},
        {"the public key", CKM_RSA_PKCS, publicKey, wrapped, AesTemplate(), CKR_OBJECT_HANDLE_INVALID},
        {"no class", CKM_RSA_PKCS, privateKey, wrapped, noClass, CKR_TEMPLATE_INCOMPLETE},
        {"a data class", CKM_RSA_PKCS, privateKey, wrapped, dataTemplate, CKR_TEMPLATE_INCONSISTENT},
        {"a length the value does not have", CKM_RSA_PKCS, privateKey, wrapped, longer, CKR_TEMPLATE_INCONSISTENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ(Unwrap(c.mechanism, c.unwrapping, c.wrapped, c.attributes, &made), c.expected);
        // Every failing case must leave the output handle at 0, and afterwards the count of secret
        // keys must be what it was.
        EXPECT_EQ(made, 0u);
    }
    EXPECT_EQ(FindClass(CKO_SECRET_KEY).size(), keysBefore);
}

// The templates a wrapping key carries: the key it wraps, and the key it unwraps, must match them. The
// template is kept by the key: the caller's buffers may be gone when it is used.
TEST_F(KeyWrapping, TheKeysTemplatesAreKept) {
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(1024, true, &publicKey, &privateKey), CKR_OK);
    {
        // The template and the key type live on the heap inside this block. The type is changed
        // after the set and freed at the block's end, so the key must keep its own copy.
        auto keyType = std::make_unique<CK_KEY_TYPE>(CKK_AES);
        auto wrapTemplate = std::make_unique<CK_ATTRIBUTE[]>(1);
        wrapTemplate[0] = {CKA_KEY_TYPE, keyType.get(), sizeof(CK_KEY_TYPE)};
        CK_ATTRIBUTE set{CKA_WRAP_TEMPLATE, wrapTemplate.get(), sizeof(CK_ATTRIBUTE)};
        ASSERT_EQ(C_SetAttributeValue(m_session, publicKey, &set, 1), CKR_OK);
        *keyType = CKK_DES3; // must not change what the key keeps
    }
    CK_BBOOL sensitive = CK_TRUE;
    CK_ATTRIBUTE unwrapTemplate[] = {{CKA_SENSITIVE, &sensitive, 1}};
    // The unwrap template asks for CKA_SENSITIVE true: unwrapping with AesTemplate() alone is
    // refused and leaves no key, while adding CKA_SENSITIVE true lets the key through.
    CK_ATTRIBUTE set{CKA_UNWRAP_TEMPLATE, unwrapTemplate, sizeof unwrapTemplate};
    ASSERT_EQ(C_SetAttributeValue(m_session, privateKey, &set, 1), CKR_OK);

    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE des3 = CKK_DES3;
    const Bytes desValue(24, 0x4C);
    CK_ATTRIBUTE desTemplate[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                  {CKA_KEY_TYPE, &des3, sizeof des3},
                                  {CKA_VALUE, const_cast<unsigned char*>(desValue.data()), desValue.size()}};
    CK_OBJECT_HANDLE desKey = 0;
    ASSERT_EQ(C_CreateObject(m_session, desTemplate, 3, &desKey), CKR_OK);
    Bytes wrapped;
    // The wrap template allows only AES keys, so the DES3 key is refused and the AES key is
    // wrapped.
    EXPECT_EQ(Wrap(CKM_RSA_PKCS, publicKey, desKey, &wrapped), CKR_OBJECT_HANDLE_INVALID);
    ASSERT_EQ(Wrap(CKM_RSA_PKCS, publicKey, AesKey(kAesValue), &wrapped), CKR_OK);

    const size_t keysBefore = FindClass(CKO_SECRET_KEY).size();
    CK_OBJECT_HANDLE made = 0;
    EXPECT_EQ(Unwrap(CKM_RSA_PKCS, privateKey, wrapped, AesTemplate(), &made), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(FindClass(CKO_SECRET_KEY).size(), keysBefore);
    std::vector<CK_ATTRIBUTE> sensitiveTemplate = AesTemplate();
    sensitiveTemplate.push_back({CKA_SENSITIVE, &m_yes, 1});
    ASSERT_EQ(Unwrap(CKM_RSA_PKCS, privateKey, wrapped, sensitiveTemplate, &made), CKR_OK);
    EXPECT_EQ(FindClass(CKO_SECRET_KEY).size(), keysBefore + 1);

    // A template attribute that is no whole array is refused when set.
    CK_ATTRIBUTE torn{CKA_WRAP_TEMPLATE, unwrapTemplate, sizeof unwrapTemplate - 1};
    EXPECT_EQ(C_SetAttributeValue(m_session, publicKey, &torn, 1), CKR_ATTRIBUTE_VALUE_INVALID);
}

// RFC 3526's 2048-bit group, base 2.
const char kModpPrime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

// Diffie-Hellman pairs over the 2048-bit group, derived into secret keys with CKM_DH_PKCS_DERIVE.
class KeyDerivation : public KeyWrapping {
protected:
    // Both halves are session objects (CKA_TOKEN false). The public template gives the prime and
    // base 2; the private one asks for a 256-bit private value.
    void DhPair(CK_OBJECT_HANDLE* pPublic, CK_OBJECT_HANDLE* pPrivate) {
        CK_BYTE base = 2;
        CK_ULONG valueBits = 256;
        CK_MECHANISM mechanism{CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &m_no, 1},
                                         {CKA_PRIME, m_prime.data(), m_prime.size()},
                                         {CKA_BASE, &base, 1}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &m_no, 1}, {CKA_VALUE_BITS, &valueBits, sizeof valueBits}};
        ASSERT_EQ(C_GenerateKeyPair(m_session, &mechanism, publicTemplate, 3, privateTemplate, 2, pPublic, pPrivate),
                  CKR_OK);
    }
    // The peer's public value is the mechanism parameter. peer is a copy, so its data pointer
    // stays valid for the call.
    CK_RV Derive(CK_OBJECT_HANDLE base, Bytes peer, std::vector<CK_ATTRIBUTE> attributes, CK_OBJECT_HANDLE* phKey) {
        CK_MECHANISM mechanism{CKM_DH_PKCS_DERIVE, peer.data(), peer.size()};
        return C_DeriveKey(m_session, &mechanism, base, attributes.data(), attributes.size(), phKey);
    }
    // The 512 hex digits decode to the 256-byte prime.
    Bytes m_prime = vtoken::test::FromHex(kModpPrime);
    CK_KEY_TYPE m_generic = CKK_GENERIC_SECRET;
};

TEST_F(KeyDerivation, TwoDhPairsDeriveTheSecretOpenSslComputes) {
    CK_OBJECT_HANDLE publicA = 0, privateA = 0, publicB = 0, privateB = 0;
    DhPair(&publicA, &privateA);
    DhPair(&publicB, &privateB);
    std::vector<CK_ATTRIBUTE> generic = {{CKA_CLASS, &m_secretClass, sizeof m_secretClass},
                                         {CKA_KEY_TYPE, &m_generic, sizeof m_generic},
                                         {CKA_EXTRACTABLE, &m_yes, 1}};
    CK_OBJECT_HANDLE secretA = 0, secretB = 0;
    // Each side derives from its own private key and the other side's public value, so both must
    // reach the same secret.
    ASSERT_EQ(Derive(privateA, Attribute(publicB, CKA_VALUE), generic, &secretA), CKR_OK);
    ASSERT_EQ(Derive(privateB, Attribute(publicA, CKA_VALUE), generic, &secretB), CKR_OK);
    const Bytes valueA = Attribute(secretA, CKA_VALUE);
    EXPECT_EQ(valueA, Attribute(secretB, CKA_VALUE));

    // peer^x mod p, by OpenSSL.
    const Bytes x = Attribute(privateA, CKA_VALUE), y = Attribute(publicB, CKA_VALUE);
    // Computes y^x mod p with OpenSSL from the private value of A and the public value of B;
    // BN_clear_free wipes each number before freeing it.
    BN_CTX* context = BN_CTX_new();
    BIGNUM* p = BN_bin2bn(m_prime.data(), static_cast<int>(m_prime.size()), nullptr);
    BIGNUM* exponent = BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr);
    BIGNUM* peer = BN_bin2bn(y.data(), static_cast<int>(y.size()), nullptr);
    BIGNUM* expected = BN_new();
    BN_mod_exp(expected, peer, exponent, p, context);
    Bytes expectedBytes(BN_num_bytes(expected));
    BN_bn2bin(expected, expectedBytes.data());
    for (BIGNUM* number : {p, exponent, peer, expected})
        BN_clear_free(number);
    BN_CTX_free(context);
    EXPECT_EQ(valueA, expectedBytes);

    // An AES key of 16 bytes takes the secret's first 16; both sides encrypt alike with it.
    CK_ULONG sixteen = 16;
    std::vector<CK_ATTRIBUTE> aes = AesTemplate();
    // CKA_VALUE_LEN 16 turns the secret into an AES-128 key; the test expects the first 16 bytes
    // of the shared secret.
    aes.push_back({CKA_VALUE_LEN, &sixteen, sizeof sixteen});
    CK_OBJECT_HANDLE aesA = 0, aesB = 0;
    ASSERT_EQ(Derive(privateA, Attribute(publicB, CKA_VALUE), aes, &aesA), CKR_OK);
    ASSERT_EQ(Derive(privateB, Attribute(publicA, CKA_VALUE), aes, &aesB), CKR_OK);
    EXPECT_EQ(Attribute(aesA, CKA_VALUE), Bytes(valueA.begin(), valueA.begin() + 16));
    const Bytes plain(16, 0x7E);
    EXPECT_EQ(EncryptEcb(aesA, plain), EncryptEcb(aesB, plain));
}

TEST_F(KeyDerivation, WhatCannotBeDerivedIsRefused) {
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0, rsaPublic = 0, rsaPrivate = 0;
    DhPair(&publicKey, &privateKey);
    ASSERT_EQ(GeneratePair(1024, true, &rsaPublic, &rsaPrivate), CKR_OK);
    const Bytes peer = Attribute(publicKey, CKA_VALUE);
    std::vector<CK_ATTRIBUTE> generic = {{CKA_CLASS, &m_secretClass, sizeof m_secretClass},
                                         {CKA_KEY_TYPE, &m_generic, sizeof m_generic}};
    // 1000 bytes is longer than the 256-byte secret the 2048-bit prime gives, so the derivation is
    // refused.
    CK_ULONG tooLong = 1000;
    std::vector<CK_ATTRIBUTE> longer = generic;
    longer.push_back({CKA_VALUE_LEN, &tooLong, sizeof tooLong});
    // For each case, Derive is expected to return the given code. A peer value of 1 gives
    // CKR_GENERAL_ERROR, and a public or RSA key as base gives CKR_KEY_TYPE_INCONSISTENT.
    struct Case {
        const char* name;
        CK_OBJECT_HANDLE base;
        Bytes peer;
        std::vector<CK_ATTRIBUTE> attributes;
        CK_RV expected;
    } cases[] = {
        {"a peer value of 1", privateKey, Bytes{1}, generic, CKR_GENERAL_ERROR},
        {"the public key as base", publicKey, peer, generic, CKR_KEY_TYPE_INCONSISTENT},
        {"an RSA key as base", rsaPrivate, peer, generic, CKR_KEY_TYPE_INCONSISTENT},
        {"an unknown base", 0x7777, peer, generic, CKR_OBJECT_HANDLE_INVALID},
        {"a length beyond the secret", privateKey, peer, longer, CKR_TEMPLATE_INCONSISTENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ(Derive(c.base, c.peer, c.attributes, &made), c.expected);
    }
    // A mechanism other than DH derive, a DH derive without its peer parameter, and a null
    // mechanism are each refused.
    CK_MECHANISM other{CKM_RSA_PKCS, nullptr, 0}, noParameter{CKM_DH_PKCS_DERIVE, nullptr, 0};
    CK_OBJECT_HANDLE made = 0;
    EXPECT_EQ(C_DeriveKey(m_session, &other, privateKey, generic.data(), generic.size(), &made),
              CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_DeriveKey(m_session, &noParameter, privateKey, generic.data(), generic.size(), &made),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_DeriveKey(m_session, nullptr, privateKey, generic.data(), generic.size(), &made), CKR_ARGUMENTS_BAD);
}

} // namespace
} // namespace keycore::test
