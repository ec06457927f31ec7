// C_SignInit to C_VerifyRecover with RSA keys on the token, judged by OpenSSL: each signature mechanism
// with 1024- and 2048-bit keys of both usages, in one part and in pieces; OpenSSL's signatures checked
// by C_Verify and a changed one refused; verify-recover; and the states.
#include "object_fixture.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace keycore::test {
namespace {

// One row of the signing table: the mechanism, and how OpenSslVerifies must check its output. With
// pss set, OpenSSL expects PSS padding and finds the salt length by itself; otherwise it expects
// PKCS #1 v1.5 type-1 padding.
struct SignatureCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const char* digest; // OpenSSL's name; null: the data is a ready SHA-256 digest
    bool pss;
};

// Helpers for sign and verify on m_session, plus an independent OpenSSL check, so each test
// compares the module against OpenSSL.
class SessionSignature : public ObjectTest {
protected:
    // A piece of 0 means a one-part C_Sign; any other value feeds the data to C_SignUpdate in
    // slices of that size, then calls C_SignFinal. Failures are only recorded, so the caller still
    // gets a buffer sized by whatever len holds.
    Bytes Sign(CK_OBJECT_HANDLE key, CK_MECHANISM mechanism, const Bytes& data, size_t piece) {
        EXPECT_EQ(C_SignInit(m_session, &mechanism, key), CKR_OK);
        CK_ULONG len = 0;
        // Both paths ask twice: first with a null buffer, so the module writes the needed length
        // into len, then with a buffer of that size.
        if (piece == 0) {
            EXPECT_EQ(C_Sign(m_session, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &len), CKR_OK);
            Bytes signature(len);
            EXPECT_EQ(C_Sign(m_session, const_cast<CK_BYTE*>(data.data()), data.size(), signature.data(), &len),
                      CKR_OK);
            signature.resize(len);
            return signature;
        }
        // Example: the 300-byte message with a piece of 7 makes 42 full slices and a last one of
        // std::min(7, 300 - 294) = 6 bytes.
        for (size_t at = 0; at < data.size(); at += piece)
            EXPECT_EQ(C_SignUpdate(m_session, const_cast<CK_BYTE*>(data.data() + at),
                                   std::min(piece, data.size() - at)),
                      CKR_OK);
        EXPECT_EQ(C_SignFinal(m_session, nullptr, &len), CKR_OK);
        Bytes signature(len);
        EXPECT_EQ(C_SignFinal(m_session, signature.data(), &len), CKR_OK);
        signature.resize(len);
        return signature;
    }
    // The signature is taken by value because C_Verify wants a non-const pointer. The result is
    // returned, not asserted, so callers can expect CKR_SIGNATURE_INVALID or CKR_OK.
    CK_RV Verify(CK_OBJECT_HANDLE key, CK_MECHANISM mechanism, const Bytes& data, Bytes signature) {
        EXPECT_EQ(C_VerifyInit(m_session, &mechanism, key), CKR_OK);
        return C_Verify(m_session, const_cast<CK_BYTE*>(data.data()), data.size(), signature.data(), signature.size());
    }
    // OpenSSL's verdict on the signature with the public key.
    static bool OpenSslVerifies(EVP_PKEY* key, const SignatureCase& c, const Bytes& data, const Bytes& signature) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_verify_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, c.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
        // SHA-256 is still named when c.digest is null: the ready digest is SHA-256, and OpenSSL
        // needs the digest type to check the DigestInfo or PSS encoding.
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(c.digest != nullptr ? c.digest : "SHA256"));
        if (c.pss)
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_AUTO);
        // For a hashing mechanism the data is hashed here first, into a buffer of EVP_MAX_MD_SIZE
        // that is cut down to the real length (20 for SHA1, 32 for SHA256, 64 for SHA512). For the
        // digest case the data is used as it is.
        Bytes digest = data;
        if (c.digest != nullptr) {
            digest.resize(EVP_MAX_MD_SIZE);
            unsigned int len = 0;
            EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_get_digestbyname(c.digest), nullptr);
            digest.resize(len);
        }
        // Only a return of 1 means valid; 0 (mismatch) and negative values (error) both give
        // false.
        const int ok = EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size());
        EVP_PKEY_CTX_free(ctx);
        return ok == 1;
    }
};

// Two modulus sizes times two key usages times five cases: twenty signatures, each checked by
// OpenSSL, by C_Verify, and as a changed copy.
TEST_F(SessionSignature, TokenKeysSignWhatOpenSslVerifies) {
    Bytes message(300);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<unsigned char>(i * 3);
    // The digest of the message is the input for the case whose mechanism signs a ready digest, so
    // both inputs describe the same message.
    Bytes sha256(32);
    unsigned int digestLen = 0;
    EVP_Digest(message.data(), message.size(), sha256.data(), &digestLen, EVP_sha256(), nullptr);
    // PSS with SHA-256, MGF1-SHA-256 and a 32-byte salt. OpenSSL's automatic salt length accepts
    // this without being told the 32.
    CK_RSA_PKCS_PSS_PARAMS pss256{CKM_SHA256, CKG_MGF1_SHA256, 32};
    const SignatureCase cases[] = {
        {"SHA1-RSA-PKCS", CKM_SHA1_RSA_PKCS, "SHA1", false},
        {"SHA256-RSA-PKCS", CKM_SHA256_RSA_PKCS, "SHA256", false},
        {"SHA512-RSA-PKCS", CKM_SHA512_RSA_PKCS, "SHA512", false},
        {"SHA256-RSA-PKCS-PSS", CKM_SHA256_RSA_PKCS_PSS, "SHA256", true},
        {"RSA-PKCS-PSS of a digest", CKM_RSA_PKCS_PSS, nullptr, true},
    };
    for (CK_ULONG bits : {CK_ULONG(1024), CK_ULONG(2048)}) {
        // GeneratePair is called with both values of this flag, so every case runs with keys of
        // both kinds.
        for (bool exchange : {false, true}) {
            CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
            ASSERT_EQ(GeneratePair(bits, exchange, &publicKey, &privateKey), CKR_OK);
            const EvpKey key = PublicKey(Attribute(publicKey, CKA_MODULUS), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
            for (const SignatureCase& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bits) + (exchange ? " exchange" : " signature"));
                // Only the PSS mechanisms take a parameter block; the PKCS #1 ones get a null
                // pointer and length 0.
                CK_MECHANISM mechanism{c.mechanism, c.pss ? &pss256 : nullptr, c.pss ? sizeof pss256 : 0};
                const Bytes& data = c.digest != nullptr ? message : sha256;
                const Bytes signature = Sign(privateKey, mechanism, data, 0);
                // An RSA signature is as long as the modulus: 1024 / 8 = 128 bytes, 2048 / 8 = 256
                // bytes.
                EXPECT_EQ(signature.size(), bits / 8);
                EXPECT_TRUE(OpenSslVerifies(key.get(), c, data, signature));
                EXPECT_EQ(Verify(publicKey, mechanism, data, signature), CKR_OK);
                // Multi-part signing is tried only where the mechanism does the hashing. The
                // ready-digest case is signed in one part only.
                if (c.digest != nullptr) {
                    const Bytes inPieces = Sign(privateKey, mechanism, data, 7);
                    EXPECT_TRUE(OpenSslVerifies(key.get(), c, data, inPieces));
                }
                // One bit of the middle byte is flipped, e.g. byte 64 of a 128-byte signature, so
                // the signature keeps its length and fails only on its content.
                Bytes changed = signature;
                changed[changed.size() / 2] ^= 0x01;
                EXPECT_EQ(Verify(publicKey, mechanism, data, changed), CKR_SIGNATURE_INVALID);
            }
        }
    }
}

// CKM_RSA_PKCS signs the bytes as given, with no hashing, so verify-recover must give back exactly
// these ten bytes.
TEST_F(SessionSignature, RawPkcs1AndRecovery) {
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(1024, false, &publicKey, &privateKey), CKR_OK);
    const Bytes data{'r', 'e', 'c', 'o', 'v', 'e', 'r', ' ', 'm', 'e'};
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    const Bytes signature = Sign(privateKey, pkcs, data, 0);
    ASSERT_EQ(signature.size(), 128u);
    EXPECT_EQ(Verify(publicKey, pkcs, data, signature), CKR_OK);
    // Verify-recover undoes the signature with the public key and returns the padded content. 128
    // bytes, the modulus length, is enough room for any content.
    ASSERT_EQ(C_VerifyRecoverInit(m_session, &pkcs, publicKey), CKR_OK);
    Bytes recovered(128);
    CK_ULONG len = recovered.size();
    ASSERT_EQ(C_VerifyRecover(m_session, const_cast<CK_BYTE*>(signature.data()), signature.size(), recovered.data(),
                              &len),
              CKR_OK);
    recovered.resize(len);
    EXPECT_EQ(recovered, data);
    // Too much data for a type-1 block, a signature of the wrong length, states.
    Bytes tooLong(118, 1);
    // PKCS #1 v1.5 needs at least 11 bytes of padding, so a 1024-bit key takes at most 128 - 11 =
    // 117 bytes of data; 118 is one too many.
    ASSERT_EQ(C_SignInit(m_session, &pkcs, privateKey), CKR_OK);
    Bytes out(128);
    len = out.size();
    EXPECT_EQ(C_Sign(m_session, tooLong.data(), tooLong.size(), out.data(), &len), CKR_DATA_LEN_RANGE);
    // The failed C_Sign has ended the operation, so no C_SignFinal can follow it.
    EXPECT_EQ(C_SignFinal(m_session, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(C_VerifyInit(m_session, &pkcs, publicKey), CKR_OK);
    // 100 bytes is not the 128-byte modulus length, so the length is refused before any check of
    // the content.
    EXPECT_EQ(C_Verify(m_session, const_cast<CK_BYTE*>(data.data()), data.size(),
                       const_cast<CK_BYTE*>(signature.data()), 100),
              CKR_SIGNATURE_LEN_RANGE);
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    // An ECDSA mechanism on an RSA key is refused as a mechanism. The next line passes the public
    // key to C_SignInit, which the module refuses as a key handle.
    EXPECT_EQ(C_SignInit(m_session, &ecdsa, privateKey), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_SignInit(m_session, &pkcs, publicKey), CKR_KEY_HANDLE_INVALID);
    // The parameters name SHA-1 and a 20-byte salt while the mechanism hashes with SHA-256; the
    // mismatch is refused at init.
    CK_RSA_PKCS_PSS_PARAMS wrong{CKM_SHA_1, CKG_MGF1_SHA1, 20};
    CK_MECHANISM pss256{CKM_SHA256_RSA_PKCS_PSS, &wrong, sizeof wrong};
    EXPECT_EQ(C_VerifyInit(m_session, &pss256, publicKey), CKR_MECHANISM_PARAM_INVALID);
    // A digest may not run beside a signature; a verification not beside it either.
    ASSERT_EQ(C_SignInit(m_session, &pkcs, privateKey), CKR_OK);
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    // While the signature started above is active, neither a digest nor a verification may start
    // in the same session.
    EXPECT_EQ(C_DigestInit(m_session, &sha), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(C_VerifyInit(m_session, &pkcs, publicKey), CKR_OPERATION_ACTIVE);
}

} // namespace
} // namespace keycore::test

namespace keycore::test {
namespace {

// hash is null for PKCS #1 v1.5. For OAEP the same name sets both the OAEP digest and the MGF1
// digest.
struct RsaCipherCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    int padding;      // OpenSSL's
    const char* hash; // OAEP
};

// Encrypts with the token's public half through OpenSSL, asking for the output length first. No
// OAEP label is set, which matches the empty source data in the PKCS #11 parameters.
Bytes OpenSslEncrypt(EVP_PKEY* key, const RsaCipherCase& c, const Bytes& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, c.padding);
    if (c.hash != nullptr) {
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_get_digestbyname(c.hash));
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_get_digestbyname(c.hash));
    }
    size_t len = 0;
    EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size());
    Bytes out(len);
    EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size());
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

TEST_F(SessionSignature, RsaEncryptionRoundTripsAndDecryptsWhatOpenSslEncrypted) {
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(2048, true, &publicKey, &privateKey), CKR_OK);
    const EvpKey key = PublicKey(Attribute(publicKey, CKA_MODULUS), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
    // The source type is CKZ_DATA_SPECIFIED with a null pointer and length 0, i.e. an empty label,
    // the same as OpenSSL's default.
    CK_RSA_PKCS_OAEP_PARAMS sha1{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_RSA_PKCS_OAEP_PARAMS sha256{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    const RsaCipherCase cases[] = {{"PKCS #1 v1.5", CKM_RSA_PKCS, RSA_PKCS1_PADDING, nullptr},
                                   {"OAEP SHA-1", CKM_RSA_PKCS_OAEP, RSA_PKCS1_OAEP_PADDING, "SHA1"},
                                   {"OAEP SHA-256", CKM_RSA_PKCS_OAEP, RSA_PKCS1_OAEP_PADDING, "SHA256"}};
    const Bytes plain{'a', ' ', 's', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};
    for (const RsaCipherCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The parameter block is chosen from the case's hash name: none for v1.5, sha1 for "SHA1",
        // and sha256 for anything else.
        CK_RSA_PKCS_OAEP_PARAMS* params = c.hash == nullptr ? nullptr : std::string(c.hash) == "SHA1" ? &sha1 : &sha256;
        CK_MECHANISM mechanism{c.mechanism, params, params != nullptr ? sizeof *params : 0};
        // OpenSSL encrypts, the token decrypts.
        Bytes cipher = OpenSslEncrypt(key.get(), c, plain);
        ASSERT_EQ(C_DecryptInit(m_session, &mechanism, privateKey), CKR_OK);
        // A 2048-bit key decrypts to at most 256 bytes, so this buffer always fits the plain text.
        Bytes out(256);
        CK_ULONG len = out.size();
        ASSERT_EQ(C_Decrypt(m_session, cipher.data(), cipher.size(), out.data(), &len), CKR_OK);
        out.resize(len);
        EXPECT_EQ(out, plain);
        // The module encrypts with the container's key and decrypts it back.
        ASSERT_EQ(C_EncryptInit(m_session, &mechanism, publicKey), CKR_OK);
        Bytes encrypted(256);
        len = encrypted.size();
        ASSERT_EQ(C_Encrypt(m_session, const_cast<CK_BYTE*>(plain.data()), plain.size(), encrypted.data(), &len),
                  CKR_OK);
        // RSA cipher text is always the modulus length, 256 bytes here, whatever the length of the
        // plain text.
        ASSERT_EQ(len, 256u);
        // A new C_DecryptInit is needed because the earlier one-part C_Decrypt finished its
        // operation.
        ASSERT_EQ(C_DecryptInit(m_session, &mechanism, privateKey), CKR_OK);
        out.assign(256, 0);
        len = out.size();
        ASSERT_EQ(C_Decrypt(m_session, encrypted.data(), encrypted.size(), out.data(), &len), CKR_OK);
        out.resize(len);
        EXPECT_EQ(out, plain);
        // A changed cipher text is refused, never returned as plain text.
        cipher[cipher.size() / 3] ^= 0x40;
        // The corrupted byte is 256 / 3 = byte 85. Its padding check must fail with an error, and
        // nothing may be returned as plain text.
        ASSERT_EQ(C_DecryptInit(m_session, &mechanism, privateKey), CKR_OK);
        len = 256;
        out.assign(256, 0);
        EXPECT_EQ(C_Decrypt(m_session, cipher.data(), cipher.size(), out.data(), &len), CKR_ENCRYPTED_DATA_INVALID);
    }
    // Multi-part RSA is refused at the update.
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    // The init is accepted; the refusal of multi-part RSA encryption only comes at the update.
    ASSERT_EQ(C_EncryptInit(m_session, &pkcs, publicKey), CKR_OK);
    Bytes out(256);
    CK_ULONG len = out.size();
    EXPECT_EQ(C_EncryptUpdate(m_session, const_cast<CK_BYTE*>(plain.data()), plain.size(), out.data(), &len),
              CKR_MECHANISM_INVALID);
}

} // namespace
} // namespace keycore::test

namespace keycore::test {
namespace {

// A session RSA private key (created with all its components, kept by the library only) signs in
// software; OpenSSL verifies with the key's public half.
TEST_F(SessionSignature, ASessionPrivateKeySignsInSoftware) {
    // The key pair is made in OpenSSL, so OpenSSL already holds the public half for checking, with
    // no export from the module.
    const EvpKey key = NewRsaKey(2048);
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_EQ(CreateRsaPrivateKey(key.get(), false, &privateKey), CKR_OK);
    const Bytes data{'s', 'o', 'f', 't', 'w', 'a', 'r', 'e'};
    // The case row is built here only so OpenSslVerifies knows the padding and the digest.
    const SignatureCase c{"SHA256-RSA-PKCS", CKM_SHA256_RSA_PKCS, "SHA256", false};
    CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
    const Bytes signature = Sign(privateKey, mechanism, data, 0);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_TRUE(OpenSslVerifies(key.get(), c, data, signature));
    // Nothing of it reached the token.
    EXPECT_TRUE(ObjectFiles().empty());
    EXPECT_TRUE(Containers().empty());
}

// The token has one security state for every program: another program that closes the application
// or logs out takes this process's login with it, and the token refuses the key (0x6982). The
// signature then says the user is not logged in (not a device error), the session shows it, and a new
// login signs again.
TEST_F(SessionSignature, ALoginTheTokenNoLongerHoldsIsGoneHereTooAndCanBeMadeAgain) {
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(1024, false, &publicKey, &privateKey), CKR_OK);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    const Bytes data{'s', 'h', 'a', 'r', 'e', 'd'};
    const Bytes before = Sign(privateKey, mechanism, data, 0);
    EXPECT_EQ(Verify(publicKey, mechanism, data, before), CKR_OK);

    // From here on, token commands with INS 0x58 are answered with status 0x6982, which stands for
    // another program having dropped the token's login.
    Fault(m_tokens[0], {"sw:INS=0x58,SW=0x6982"});
    // The init still succeeds; the refusal first shows at C_Sign.
    ASSERT_EQ(C_SignInit(m_session, &mechanism, privateKey), CKR_OK);
    CK_BYTE signature[256];
    CK_ULONG signatureLen = sizeof signature;
    EXPECT_EQ(C_Sign(m_session, const_cast<CK_BYTE*>(data.data()), data.size(), signature, &signatureLen),
              CKR_USER_NOT_LOGGED_IN);
    // The module has dropped its own login state as well: the session now reports the public
    // read/write state.
    EXPECT_EQ(SessionInfo(m_session).state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
    // A new signature is refused at init while no one is logged in.
    EXPECT_EQ(C_SignInit(m_session, &mechanism, privateKey), CKR_USER_NOT_LOGGED_IN);

    // Logging in again brings the login back, and the signature that follows verifies.
    ASSERT_EQ(C_Login(m_session, CKU_USER, Pin(kDefaultPin), 8), CKR_OK);
    const Bytes after = Sign(privateKey, mechanism, data, 0);
    EXPECT_EQ(Verify(publicKey, mechanism, data, after), CKR_OK);
}

} // namespace
} // namespace keycore::test
