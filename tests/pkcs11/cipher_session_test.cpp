// C_EncryptInit to C_DecryptFinal with secret keys, judged by OpenSSL: AES, 3DES and DES on the token
// (ECB, CBC, CBC_PAD), RC4 in software; in one part and in pieces of 1, 15, 16, 17 and 2,500 bytes, so that
// buffered blocks, the token's 1024-byte chunks and the carried CBC chain are all used. Then the padding
// and buffering rules and the states.
#include "object_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace keycore::test {
namespace {

// One row of the comparison table: the key object to create, the PKCS#11 mechanism, the OpenSSL
// cipher name that must give the same bytes, the IV length (0 means no mechanism parameter), and
// whether PKCS padding applies.
struct CipherCase {
    const char* name;
    CK_KEY_TYPE keyType;
    size_t keyLength;
    CK_MECHANISM_TYPE mechanism;
    const char* openssl;
    size_t ivLength;
    bool pad;
};

// Computes the reference result in one pass. pad switches OpenSSL's PKCS padding on or off so that
// CBC_PAD rows compare against padded output and the other rows against raw blocks.
Bytes OpenSslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    // The 64 spare bytes cover the extra padding block on encryption: at most 16 bytes for AES, 8
    // for DES.
    Bytes out(in.size() + 64);
    int len = 0, last = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + len, &last);
    out.resize(len + last);
    EVP_CIPHER_free(cipher);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

class SessionCipher : public ObjectTest {
protected:
    // Creates a session secret key holding the raw value, allowed to both encrypt and decrypt. A
    // failed create fails the expectation and returns handle 0.
    CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE keyType, const Bytes& value) {
        CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE;
        // CKA_VALUE points into the caller's buffer, so value must outlive the C_CreateObject
        // call. The const_cast is needed only because the template takes a non-const pointer.
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                     {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                     {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()},
                                     {CKA_ENCRYPT, &yes, 1},
                                     {CKA_DECRYPT, &yes, 1}};
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(C_CreateObject(m_session, attributes, 5, &handle), CKR_OK);
        return handle;
    }
    // Through the module, in pieces of `piece` bytes (0: one part).
    Bytes Run(CK_OBJECT_HANDLE key, CK_MECHANISM mechanism, const Bytes& in, size_t piece, bool encrypt) {
        // The four entry points are chosen by direction, so encryption and decryption run through
        // the same loop.
        auto init = encrypt ? C_EncryptInit : C_DecryptInit;
        auto single = encrypt ? C_Encrypt : C_Decrypt;
        auto update = encrypt ? C_EncryptUpdate : C_DecryptUpdate;
        auto final = encrypt ? C_EncryptFinal : C_DecryptFinal;
        EXPECT_EQ(init(m_session, &mechanism, key), CKR_OK);
        Bytes out(in.size() + 64);
        CK_ULONG len = out.size();
        if (piece == 0) {
            EXPECT_EQ(single(m_session, const_cast<CK_BYTE*>(in.data()), in.size(), out.data(), &len), CKR_OK);
            out.resize(len);
            return out;
        }
        size_t written = 0;
        // Each update gets the remaining space in len and reports in it how much it wrote. That
        // can differ from n while a block is buffered: with AES and pieces of 15, the first update
        // gives 0 bytes and the second gives 16.
        for (size_t at = 0; at < in.size(); at += piece) {
            const size_t n = std::min(piece, in.size() - at);
            len = out.size() - written;
            EXPECT_EQ(update(m_session, const_cast<CK_BYTE*>(in.data() + at), n, out.data() + written, &len), CKR_OK);
            written += len;
        }
        // The final step writes whatever is left after all updates, such as the padding block or a
        // held-back last block.
        len = out.size() - written;
        EXPECT_EQ(final(m_session, out.data() + written, &len), CKR_OK);
        out.resize(written + len);
        return out;
    }
};

TEST_F(SessionCipher, EveryModeEqualsOpenSslInOnePartAndInPieces) {
    // RC4 lives in OpenSSL's legacy provider.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Once any provider is loaded explicitly, OpenSSL no longer loads the default one by itself,
    // so AES and DES need it loaded as well.
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    const CipherCase cases[] = {
        {"AES-128 ECB", CKK_AES, 16, CKM_AES_ECB, "AES-128-ECB", 0, false},
        {"AES-192 CBC", CKK_AES, 24, CKM_AES_CBC, "AES-192-CBC", 16, false},
        {"AES-256 CBC_PAD", CKK_AES, 32, CKM_AES_CBC_PAD, "AES-256-CBC", 16, true},
        {"3DES ECB", CKK_DES3, 24, CKM_DES3_ECB, "DES-EDE3-ECB", 0, false},
        {"3DES CBC_PAD", CKK_DES3, 24, CKM_DES3_CBC_PAD, "DES-EDE3-CBC", 8, true},
        {"RC4", CKK_RC4, 16, CKM_RC4, "RC4", 0, false},
    };
    for (const CipherCase& c : cases) {
        // The key bytes run 0x31, 0x36, 0x3B and so on, and the IV bytes 0xA0, 0xA1 and so on.
        // Each Init restarts from this same IV, so every run is comparable with the single OpenSSL
        // result.
        Bytes value(c.keyLength), iv(c.ivLength);
        for (size_t i = 0; i < value.size(); ++i)
            value[i] = static_cast<unsigned char>(0x31 + i * 5);
        for (size_t i = 0; i < iv.size(); ++i)
            iv[i] = static_cast<unsigned char>(0xA0 + i);
        const CK_OBJECT_HANDLE key = SecretKey(c.keyType, value);
        CK_MECHANISM mechanism{c.mechanism, iv.empty() ? nullptr : iv.data(), iv.size()};
        for (size_t total : {size_t(16), size_t(48), size_t(2500)}) {
            // Without padding the data must be whole blocks.
            const size_t length = c.pad || c.mechanism == CKM_RC4 ? total - 3 : total / 16 * 16;
            Bytes plain(length);
            for (size_t i = 0; i < plain.size(); ++i)
                plain[i] = static_cast<unsigned char>(i * 13 + 1);
            const Bytes expected = OpenSslCipher(c.openssl, value, iv, plain, c.pad, true);
            // Piece 0 is the single-call path. A piece of 2500 exceeds every length, so the data
            // goes in one update followed by the final step.
            for (size_t piece : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(2500)}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(length) + " bytes in pieces of " +
                             std::to_string(piece));
                const Bytes encrypted = Run(key, mechanism, plain, piece, true);
                EXPECT_EQ(encrypted, expected);
                // Decrypting in the same pieces must give back the plain text.
                EXPECT_EQ(Run(key, mechanism, encrypted, piece, false), plain);
            }
        }
    }
    if (legacy != nullptr)
        OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(standard);
}

TEST_F(SessionCipher, BufferingPaddingAndStates) {
    const Bytes value(16, 0x42), iv(16, 0x07);
    const CK_OBJECT_HANDLE key = SecretKey(CKK_AES, value);
    CK_MECHANISM cbc{CKM_AES_CBC, const_cast<unsigned char*>(iv.data()), 16};
    CK_MECHANISM cbcPad{CKM_AES_CBC_PAD, const_cast<unsigned char*>(iv.data()), 16};
    Bytes data(32, 0x11), out(64);
    CK_ULONG len = out.size();

    // 20 bytes give one block and keep 4; the final step refuses them.
    ASSERT_EQ(C_EncryptInit(m_session, &cbc, key), CKR_OK);
    // Encrypting 20 bytes with CBC gives 16 bytes out and keeps 4 buffered. The final step rejects
    // the 4 leftover bytes and ends the operation, so a second final finds nothing running.
    len = out.size();
    EXPECT_EQ(C_EncryptUpdate(m_session, data.data(), 20, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 16u);
    len = out.size();
    EXPECT_EQ(C_EncryptFinal(m_session, out.data(), &len), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(C_EncryptFinal(m_session, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

    // CBC_PAD after 32 bytes: the final block is all padding.
    ASSERT_EQ(C_EncryptInit(m_session, &cbcPad, key), CKR_OK);
    len = out.size();
    ASSERT_EQ(C_EncryptUpdate(m_session, data.data(), 32, out.data(), &len), CKR_OK);
    Bytes last(16);
    CK_ULONG lastLen = 0;
    // A null buffer only asks for the length. Because 32 bytes are whole blocks, the final block
    // is 16 bytes of padding.
    EXPECT_EQ(C_EncryptFinal(m_session, nullptr, &lastLen), CKR_OK);
    EXPECT_EQ(lastLen, 16u);
    lastLen = 8;
    // The too-small buffer leaves the operation running, so the retry with 16 bytes succeeds.
    EXPECT_EQ(C_EncryptFinal(m_session, last.data(), &lastLen), CKR_BUFFER_TOO_SMALL);
    lastLen = 16;
    ASSERT_EQ(C_EncryptFinal(m_session, last.data(), &lastLen), CKR_OK);
    Bytes full(48);
    std::copy_n(out.data(), 32, full.data());
    std::copy_n(last.data(), 16, full.data() + 32);
    // Decrypting all 48 bytes without padding shows a last byte of 16, which marks a full padding
    // block.
    EXPECT_EQ(OpenSslCipher("AES-128-CBC", value, iv, full, false, false).back(), 16);

    // Decrypting with padding keeps the last block back until the final step.
    ASSERT_EQ(C_DecryptInit(m_session, &cbcPad, key), CKR_OK);
    len = out.size();
    // The first block is held back because it might be the last one, which carries the padding.
    EXPECT_EQ(C_DecryptUpdate(m_session, full.data(), 16, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 0u);
    len = out.size();
    // Adding 32 more bytes releases the two earlier blocks and holds back the newest one.
    EXPECT_EQ(C_DecryptUpdate(m_session, full.data() + 16, 32, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 32u);
    len = out.size();
    // The held-back block is all padding, so the final step returns 0 bytes.
    EXPECT_EQ(C_DecryptFinal(m_session, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 0u);

    // A wrong padding byte anywhere is refused, not returned as plain text.
    Bytes tampered = OpenSslCipher("AES-128-CBC", value, iv, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 4, 9, 4},
                                   false, true);
    ASSERT_EQ(C_DecryptInit(m_session, &cbcPad, key), CKR_OK);
    len = out.size();
    EXPECT_EQ(C_Decrypt(m_session, tampered.data(), tampered.size(), out.data(), &len), CKR_ENCRYPTED_DATA_INVALID);
    // In pieces, the final step that takes the padding off says the same.
    ASSERT_EQ(C_DecryptInit(m_session, &cbcPad, key), CKR_OK);
    len = out.size();
    // The only block is held back, so the padding check happens in the final step.
    EXPECT_EQ(C_DecryptUpdate(m_session, tampered.data(), tampered.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 0u);
    len = out.size();
    // The failed final step ends the operation, so the second final finds nothing running.
    EXPECT_EQ(C_DecryptFinal(m_session, out.data(), &len), CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_EQ(C_DecryptFinal(m_session, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    // A null output learns the length and leaves the operation running.
    ASSERT_EQ(C_DecryptInit(m_session, &cbc, key), CKR_OK);
    len = 0;
    // Plain CBC has no padding check, so the same block decrypts. Asking with a null output
    // reports 16 bytes and keeps the operation active, which is why the next Init is refused.
    EXPECT_EQ(C_Decrypt(m_session, tampered.data(), tampered.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(C_DecryptInit(m_session, &cbc, key), CKR_OPERATION_ACTIVE);
    len = out.size();
    // 15 bytes is not a whole block.
    EXPECT_EQ(C_Decrypt(m_session, tampered.data(), 15, out.data(), &len), CKR_ENCRYPTED_DATA_LEN_RANGE);

    // Inits refuse what does not fit.
    CK_MECHANISM des{CKM_DES_ECB, nullptr, 0};
    // A DES mechanism does not fit an AES key.
    EXPECT_EQ(C_EncryptInit(m_session, &des, key), CKR_KEY_TYPE_INCONSISTENT);
    CK_MECHANISM noIv{CKM_AES_CBC, nullptr, 0};
    EXPECT_NE(C_EncryptInit(m_session, &noIv, key), CKR_OK);
    CK_MECHANISM ofb{CKM_DES_OFB64, nullptr, 0};
    EXPECT_NE(C_EncryptInit(m_session, &ofb, key), CKR_OK);
    // 0x7777 is a handle no object was given.
    EXPECT_EQ(C_EncryptInit(m_session, &cbc, 0x7777), CKR_OBJECT_HANDLE_INVALID);
    // None of the failed inits left an encryption running.
    EXPECT_EQ(C_EncryptUpdate(m_session, data.data(), 16, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    // A digest may run beside an encryption.
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(C_EncryptInit(m_session, &cbc, key), CKR_OK);
    // A digest is accepted while an encryption is active in the same session.
    EXPECT_EQ(C_DigestInit(m_session, &sha), CKR_OK);
}

} // namespace
} // namespace keycore::test
