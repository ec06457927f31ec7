// C_DigestInit / C_Digest / C_DigestUpdate / C_DigestFinal through the module, judged by OpenSSL: every
// digest mechanism in one part and in pieces, the length query and short buffer rules, and the states.
#include "p11_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace keycore::test {
namespace {

using Bytes = std::vector<unsigned char>;

// Pairs a PKCS#11 digest mechanism with the OpenSSL digest name that computes the expected result
// for it.
struct DigestCase {
    CK_MECHANISM_TYPE mechanism;
    const char* openssl; // null: MD2, judged by RFC 1319's vector
};

// Computes the reference digest in one call, with the algorithm looked up by name. The buffer
// starts at EVP_MAX_MD_SIZE and is shrunk to the length OpenSSL reports, for example 32 bytes for
// "SHA256".
Bytes OpenSslDigest(const char* name, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(name), nullptr);
    out.resize(len);
    return out;
}

// Each test gets one serial session on the single "bot" token, opened in SetUp.
class SessionDigest : public P11Test {
protected:
    void SetUp() override {
        P11Test::SetUp();
        const auto slots = InitializeWithTokens({{"--kind", "bot"}});
        // The tests need exactly one slot, and ASSERT ends SetUp before a session is opened on a
        // missing slot.
        ASSERT_EQ(slots.size(), 1u);
        m_session = OpenSession(slots[0], CKF_SERIAL_SESSION);
    }
    // Multi-part digest in chunks of piece bytes, where the last chunk takes the remainder. For
    // example, 2500 bytes with piece 17 gives 147 chunks of 17 and one of 1. Empty data makes no
    // C_DigestUpdate call at all.
    Bytes DigestInPieces(CK_MECHANISM_TYPE type, const Bytes& data, size_t piece) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        EXPECT_EQ(C_DigestInit(m_session, &mechanism), CKR_OK);
        for (size_t at = 0; at < data.size(); at += piece) {
            const size_t n = std::min(piece, data.size() - at);
            EXPECT_EQ(C_DigestUpdate(m_session, const_cast<CK_BYTE*>(data.data() + at), n), CKR_OK);
        }
        // The first C_DigestFinal passes a null buffer, so it only reports the length. It must
        // leave the operation running, or the second call, which produces the digest and ends it,
        // would fail.
        CK_ULONG len = 0;
        EXPECT_EQ(C_DigestFinal(m_session, nullptr, &len), CKR_OK);
        Bytes out(len);
        EXPECT_EQ(C_DigestFinal(m_session, out.data(), &len), CKR_OK);
        out.resize(len);
        return out;
    }
    // One-part digest into a 64-byte buffer, which is enough for SHA-512, the largest case. Empty
    // input passes a null pointer with length 0 instead of an empty vector's data pointer.
    Bytes DigestAtOnce(CK_MECHANISM_TYPE type, Bytes data) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        EXPECT_EQ(C_DigestInit(m_session, &mechanism), CKR_OK);
        Bytes out(64);
        CK_ULONG len = out.size();
        EXPECT_EQ(C_Digest(m_session, data.empty() ? nullptr : data.data(), data.size(), out.data(), &len), CKR_OK);
        out.resize(len);
        return out;
    }
    // Session opened in SetUp; 0 until then.
    CK_SESSION_HANDLE m_session = 0;
};

TEST_F(SessionDigest, EveryMechanismEqualsOpenSslInOnePartAndInPieces) {
    const DigestCase cases[] = {{CKM_MD5, "MD5"},       {CKM_SHA_1, "SHA1"},     {CKM_SHA224, "SHA224"},
                                {CKM_SHA256, "SHA256"}, {CKM_SHA384, "SHA384"}, {CKM_SHA512, "SHA512"}};
    // Bytes follow i*7+3 truncated to 8 bits, so the input is not uniform and spans many hash
    // blocks.
    Bytes data(2500);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(c.openssl);
        const Bytes expected = OpenSslDigest(c.openssl, data);
        EXPECT_EQ(DigestAtOnce(c.mechanism, data), expected);
        // Neither 1000 nor 17 is a multiple of the 64- or 128-byte hash block, so piece boundaries
        // fall inside blocks.
        EXPECT_EQ(DigestInPieces(c.mechanism, data, 1000), expected);
        EXPECT_EQ(DigestInPieces(c.mechanism, data, 17), expected);
        // The empty input goes through the null-pointer path of DigestAtOnce.
        EXPECT_EQ(DigestAtOnce(c.mechanism, Bytes{}), OpenSslDigest(c.openssl, Bytes{}));
    }
    // MD2 ("abc", RFC 1319).
    EXPECT_EQ(DigestAtOnce(CKM_MD2, Bytes{'a', 'b', 'c'}),
              vtoken::test::FromHex("da853b0d3f88d99b30283a69e6ded6bb"));
}

TEST_F(SessionDigest, LengthQueriesAndShortBuffersKeepTheDigestRunning) {
    CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
    Bytes data{'x', 'y', 'z'};
    ASSERT_EQ(C_DigestInit(m_session, &mechanism), CKR_OK);
    CK_ULONG len = 0;
    // A null output buffer is a length query: it answers CKR_OK with 32 for SHA-256 and keeps the
    // digest running.
    EXPECT_EQ(C_Digest(m_session, data.data(), data.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 32u);
    Bytes out(31);
    len = out.size();
    // A buffer one byte short is refused, and the call reports the needed 32. The operation stays
    // active, so the next call with the same data still succeeds and ends it.
    EXPECT_EQ(C_Digest(m_session, data.data(), data.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    out.resize(32);
    EXPECT_EQ(C_Digest(m_session, data.data(), data.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(out, OpenSslDigest("SHA256", data));
    // Done: the digest ended.
    EXPECT_EQ(C_DigestUpdate(m_session, data.data(), data.size()), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SessionDigest, StatesAndBadArgumentsGetTheirCodes) {
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    CK_ULONG len = 20;
    Bytes out(20);
    // C_DigestFinal before any C_DigestInit has no operation to finish.
    EXPECT_EQ(C_DigestFinal(m_session, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_DigestInit(m_session, &ecdsa), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_DigestInit(m_session, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_DigestInit(0xDEAD, &sha1), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(C_DigestInit(m_session, &sha1), CKR_OK);
    // A second init while one digest is active is refused, and the first one stays active.
    EXPECT_EQ(C_DigestInit(m_session, &sha1), CKR_OPERATION_ACTIVE);
    // A bad argument ends the digest.
    EXPECT_EQ(C_DigestUpdate(m_session, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_DigestFinal(m_session, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(C_DigestInit(m_session, &sha1), CKR_OK);
    // A null length pointer is refused and also ends the operation, which is why the next init
    // succeeds.
    EXPECT_EQ(C_DigestFinal(m_session, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_DigestInit(m_session, &sha1), CKR_OK);
    // Final with no update gives the digest of empty input; len 20 fits SHA-1.
    EXPECT_EQ(C_DigestFinal(m_session, out.data(), &len), CKR_OK);
    EXPECT_EQ(out, OpenSslDigest("SHA1", Bytes{}));
}

} // namespace
} // namespace keycore::test
