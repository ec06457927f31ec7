// A token that refuses or garbles its answer in the middle of a session operation: the step fails with
// an error code, the caller gets no output as if it had worked, the operation is over (its next step
// answers CKR_OPERATION_NOT_INITIALIZED), and a new operation works once the token is well again.
#include "object_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>

namespace keycore::test {
namespace {

class SessionTokenFaults : public ObjectTest {
protected:
    CK_OBJECT_HANDLE AesKey() {
        CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
        CK_KEY_TYPE aes = CKK_AES;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                     {CKA_KEY_TYPE, &aes, sizeof aes},
                                     {CKA_VALUE, m_aesValue.data(), m_aesValue.size()},
                                     {CKA_ENCRYPT, &yes, 1},
                                     {CKA_DECRYPT, &yes, 1}};
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(C_CreateObject(m_session, attributes, 5, &handle), CKR_OK);
        return handle;
    }
    Bytes OpenSslAesCbc(const Bytes& plain) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Bytes out(plain.size() + 16);
        int len = 0, last = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, m_aesValue.data(), m_iv.data());
        EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &last);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(len + last);
        return out;
    }
    Bytes m_aesValue = Bytes(16, 0x2B);
    Bytes m_iv = Bytes(16, 0x0C);
};

TEST_F(SessionTokenFaults, AFailedTokenCommandEndsTheOperationWithAnError) {
    const CK_OBJECT_HANDLE aes = AesKey();
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(1024, true, &publicKey, &privateKey), CKR_OK);
    const EvpKey verifier = PublicKey(Attribute(publicKey, CKA_MODULUS), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
    Bytes plain(2500);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i * 7 + 3);
    const Bytes expected = OpenSslAesCbc(plain);

    // Each operation: init, then the step that reaches the token; the step's output and result.
    struct Operation {
        const char* name;
        std::function<CK_RV()> init;
        std::function<CK_RV(Bytes*)> step;
        std::function<void(const Bytes&)> judge; // the output of a step that worked
        const Bytes* result;                      // that output, where it is one fixed value
    };
    CK_MECHANISM cbcPad{CKM_AES_CBC_PAD, m_iv.data(), m_iv.size()};
    CK_MECHANISM sha256Rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM rsaPkcs{CKM_RSA_PKCS, nullptr, 0};
    Bytes rsaCiphertext;
    const Bytes rsaPlain(plain.begin(), plain.begin() + 32);
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(verifier.get(), nullptr);
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        rsaCiphertext.resize(128);
        size_t len = rsaCiphertext.size();
        ASSERT_EQ(EVP_PKEY_encrypt(ctx, rsaCiphertext.data(), &len, plain.data(), 32), 1);
        EVP_PKEY_CTX_free(ctx);
    }
    const Operation operations[] = {
        {"C_Encrypt",
         [&] { return C_EncryptInit(m_session, &cbcPad, aes); },
         [&](Bytes* out) {
             out->assign(plain.size() + 16, 0);
             CK_ULONG len = out->size();
             const CK_RV rv = C_Encrypt(m_session, plain.data(), plain.size(), out->data(), &len);
             out->resize(rv == CKR_OK ? len : out->size());
             return rv;
         },
         [&](const Bytes& out) { EXPECT_EQ(out, expected); },
         &expected},
        {"C_EncryptUpdate",
         [&] { return C_EncryptInit(m_session, &cbcPad, aes); },
         [&](Bytes* out) {
             out->assign(plain.size() + 16, 0);
             CK_ULONG len = out->size();
             const CK_RV rv = C_EncryptUpdate(m_session, plain.data(), plain.size(), out->data(), &len);
             if (rv != CKR_OK)
                 return rv;
             CK_ULONG last = out->size() - len;
             const CK_RV final = C_EncryptFinal(m_session, out->data() + len, &last);
             out->resize(len + last);
             return final;
         },
         [&](const Bytes& out) { EXPECT_EQ(out, expected); },
         &expected},
        {"C_Decrypt",
         [&] { return C_DecryptInit(m_session, &cbcPad, aes); },
         [&](Bytes* out) {
             out->assign(expected.size(), 0);
             CK_ULONG len = out->size();
             const CK_RV rv =
                 C_Decrypt(m_session, const_cast<unsigned char*>(expected.data()), expected.size(), out->data(), &len);
             out->resize(rv == CKR_OK ? len : out->size());
             return rv;
         },
         [&](const Bytes& out) { EXPECT_EQ(out, plain); },
         &plain},
        {"C_Sign",
         [&] { return C_SignInit(m_session, &sha256Rsa, privateKey); },
         [&](Bytes* out) {
             out->assign(128, 0);
             CK_ULONG len = out->size();
             return C_Sign(m_session, plain.data(), plain.size(), out->data(), &len);
         },
         [&](const Bytes& out) {
             EVP_MD_CTX* ctx = EVP_MD_CTX_new();
             EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, verifier.get());
             EXPECT_EQ(EVP_DigestVerify(ctx, out.data(), out.size(), plain.data(), plain.size()), 1);
             EVP_MD_CTX_free(ctx);
         },
         nullptr},
        {"C_Decrypt RSA",
         [&] { return C_DecryptInit(m_session, &rsaPkcs, privateKey); },
         [&](Bytes* out) {
             out->assign(128, 0);
             CK_ULONG len = out->size();
             const CK_RV rv = C_Decrypt(m_session, rsaCiphertext.data(), rsaCiphertext.size(), out->data(), &len);
             out->resize(rv == CKR_OK ? len : out->size());
             return rv;
         },
         [&](const Bytes& out) { EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + 32)); },
         &rsaPlain},
    };
    // The cipher commands (INS A1) and the private-key commands (INS 05) refused; any answer cut short.
    const char* const faults[] = {"sw:INS=0xA1,SW=0x6A80", "sw:INS=0x05,SW=0x6A80", "truncate:3", "truncate:1"};
    for (const Operation& operation : operations) {
        for (const char* fault : faults) {
            SCOPED_TRACE(std::string(operation.name) + " with " + fault);
            ASSERT_EQ(operation.init(), CKR_OK);
            Fault(m_tokens[0], {fault});
            Bytes out;
            const CK_RV rv = operation.step(&out);
            Fault(m_tokens[0], {"clear"});
            if (rv == CKR_OK) {
                // The rule was for a command this operation does not send: its result must be right.
                operation.judge(out);
                continue;
            }
            // A refusal or a broken answer of a token that is still there.
            EXPECT_TRUE(rv == CKR_GENERAL_ERROR || rv == CKR_DEVICE_ERROR) << rv;
            // Whatever the step wrote is not the result a working step gives.
            if (operation.result != nullptr) {
                EXPECT_NE(Bytes(out.begin(), out.begin() + std::min(out.size(), operation.result->size())),
                          *operation.result)
                    << "a result handed out with a failure";
            }
            EXPECT_EQ(operation.step(&out), static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
            // The token is well again: a new operation works.
            ASSERT_EQ(operation.init(), CKR_OK);
            ASSERT_EQ(operation.step(&out), CKR_OK);
            operation.judge(out);
        }
    }
}

} // namespace
} // namespace keycore::test
