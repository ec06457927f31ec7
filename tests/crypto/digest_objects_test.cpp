// Digest objects: digests against OpenSSL (MD2 against RFC 1319), the DigestInfo prefixes and sizes, the
// factory, and calls that break the rules of use.
#include "crypto/obj_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace keycore {
namespace {

using Bytes = std::vector<unsigned char>;

// prefixLen is the length of the DER DigestInfo header, and infoSize is prefixLen plus digestSize;
// for SHA-256 that is 19 + 32 = 51.
struct DigestRow {
    CK_MECHANISM_TYPE mech;
    const char* classText;
    const EVP_MD* (*reference)(); // null: MD2, judged by its RFC vectors
    int nid;
    CK_ULONG digestSize;
    CK_ULONG prefixLen;
    CK_ULONG infoSize;
};

const DigestRow kDigests[] = {
    {CKM_MD2, "MD2 Object", nullptr, NID_md2, 16, 18, 34},
    {CKM_MD5, "MD5 Object", &EVP_md5, NID_md5, 16, 18, 34},
    {CKM_SHA_1, "SHA-1 Object", &EVP_sha1, NID_sha1, 20, 15, 35},
    {CKM_SHA224, "SHA-224 Object", &EVP_sha224, NID_sha224, 28, 19, 47},
    {CKM_SHA256, "SHA-256 Object", &EVP_sha256, NID_sha256, 32, 19, 51},
    {CKM_SHA384, "SHA-384 Object", &EVP_sha384, NID_sha384, 48, 19, 67},
    {CKM_SHA512, "SHA-512 Object", &EVP_sha512, NID_sha512, 64, 19, 83},
};

Bytes Pattern(size_t n) {
    // Deterministic, non-repeating-looking bytes: byte i is (i*131 + 7) mod 256, so 7, 138, 13 for
    // i = 0, 1, 2.
    Bytes data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>(i * 131 + 7);
    return data;
}

// Feeds the data in uneven pieces, so that block boundaries fall inside updates.
Bytes DigestInPieces(CDigestObj& obj, const Bytes& data) {
    // Init must come first; the rule test below shows that Update and Final fail without it.
    EXPECT_EQ(obj.Init(), CKR_OK);
    // The sizes cycle 1, 63, 64, 65, 200, 3: the first two end exactly on a 64-byte block, the 65
    // crosses one, and the 200 crosses 128-byte blocks mid-update.
    const size_t pieces[] = {1, 63, 64, 65, 200, 3};
    size_t pos = 0, i = 0;
    while (pos < data.size()) {
        // The last piece is cut to what is left of the data.
        size_t n = std::min(pieces[i++ % 6], data.size() - pos);
        EXPECT_EQ(obj.Update(data.data() + pos, n), CKR_OK);
        pos += n;
    }
    Bytes out(obj.GetDigestSize());
    EXPECT_EQ(obj.Final(out.data()), CKR_OK);
    return out;
}

TEST(DigestObjects, FactoryAndSizesTable) {
    for (const DigestRow& row : kDigests) {
        // Each mechanism in the table gets an object whose class text, mechanism, sizes and prefix
        // length match its row.
        std::unique_ptr<CDigestObj> obj = CreateDigestObject(row.mech);
        ASSERT_NE(obj, nullptr) << row.classText;
        EXPECT_STREQ(obj->GetClassText(), row.classText);
        EXPECT_EQ(obj->GetMechanism(), row.mech);
        EXPECT_EQ(obj->GetDigestSize(), row.digestSize) << row.classText;
        EXPECT_EQ(obj->GetDigestInfoSize(), row.infoSize) << row.classText;
        // The buffer is bigger than any prefix, so len reports the real length rather than the
        // room given.
        unsigned char prefix[kMaxDigestInfoPrefix + 4];
        unsigned long len = sizeof(prefix);
        ASSERT_EQ(obj->GetAlgOID(prefix, &len), CKR_OK);
        EXPECT_EQ(len, row.prefixLen) << row.classText;
    }
    // Combined signing mechanisms, HMAC and SHA-512/224 are no plain digest of this factory and
    // give null.
    for (CK_MECHANISM_TYPE other : {CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS, CKM_SHA512_224, CKM_SHA256_HMAC})
        EXPECT_EQ(CreateDigestObject(other), nullptr) << std::hex << other;
}

TEST(DigestObjects, Sha256PrefixIsTheDerDigestInfoHeader) {
    const Bytes expected = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    auto obj = CreateDigestObject(CKM_SHA256);
    // The buffer is filled with 0xEE and is longer than the 19-byte header, so len must shrink to
    // 19 for the compare to pass.
    Bytes prefix(32, 0xEE);
    unsigned long len = prefix.size();
    ASSERT_EQ(obj->GetAlgOID(prefix.data(), &len), CKR_OK);
    ASSERT_EQ(len, 19u);
    prefix.resize(len);
    EXPECT_EQ(prefix, expected);
}

TEST(DigestObjects, EachAgreesWithOpenSslAcrossUpdates) {
    // 55 and 56 bytes sit at the padding edge of 64-byte blocks, and 111 and 128 at the edge of
    // 128-byte blocks, so each size changes how many final blocks the padding needs.
    for (size_t size : {0UL, 1UL, 55UL, 56UL, 64UL, 111UL, 128UL, 1000UL, 8192UL}) {
        const Bytes data = Pattern(size);
        for (const DigestRow& row : kDigests) {
            if (row.reference == nullptr)
                continue;
            Bytes expected(EVP_MAX_MD_SIZE);
            unsigned int len = 0;
            // The reference digest is taken in one call over the whole data.
            ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected.data(), &len, row.reference(), nullptr), 1);
            expected.resize(len);
            auto obj = CreateDigestObject(row.mech);
            EXPECT_EQ(DigestInPieces(*obj, data), expected) << row.classText << " over " << size << " bytes";
            // The same object starts afresh at the next Init.
            EXPECT_EQ(DigestInPieces(*obj, data), expected) << row.classText << " again";
        }
    }
}

// MD2 has no reference in the table, so it is judged by fixed vectors compared as lower-case hex.
TEST(DigestObjects, Md2MatchesRfc1319Vectors) {
    struct Vector {
        std::string message;
        const char* hex;
    } vectors[] = {
        {"", "8350e5a3e24c153df2275c9f80692773"},
        {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
        {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
        {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "da33def2a42df13975352846c30338cd"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "d5976f79d83d3a0dc9806c3c66f3efd8"},
    };
    // One object serves every vector, so each Init must start it afresh.
    auto obj = CreateDigestObject(CKM_MD2);
    for (const Vector& v : vectors) {
        const Bytes data(v.message.begin(), v.message.end());
        Bytes got = DigestInPieces(*obj, data);
        std::string hex;
        char two[3];
        for (unsigned char b : got) {
            snprintf(two, sizeof(two), "%02x", b);
            hex += two;
        }
        EXPECT_EQ(hex, v.hex) << "\"" << v.message << "\"";
    }
}

// The prefix followed by the digest must be a DigestInfo that OpenSSL parses, naming the right algorithm.
TEST(DigestObjects, PrefixPlusDigestParsesAsDigestInfo) {
    const Bytes data = Pattern(300);
    for (const DigestRow& row : kDigests) {
        auto obj = CreateDigestObject(row.mech);
        Bytes info(obj->GetDigestInfoSize());
        unsigned long len = info.size();
        ASSERT_EQ(obj->GetAlgOID(info.data(), &len), CKR_OK);
        const Bytes digest = DigestInPieces(*obj, data);
        // The digest fills the buffer right after the prefix, so prefix and digest together are
        // exactly infoSize bytes.
        std::copy(digest.begin(), digest.end(), info.begin() + static_cast<long>(len));

        const unsigned char* p = info.data();
        X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(info.size()));
        ASSERT_NE(sig, nullptr) << row.classText;
        // The parser must stop exactly at the end; stopping earlier would mean infoSize counts
        // bytes the DigestInfo does not use.
        EXPECT_EQ(p, info.data() + info.size()) << row.classText << ": trailing bytes";
        const X509_ALGOR* alg = nullptr;
        const ASN1_OCTET_STRING* octets = nullptr;
        X509_SIG_get0(sig, &alg, &octets);
        const ASN1_OBJECT* oid = nullptr;
        int paramType = 0;
        X509_ALGOR_get0(&oid, &paramType, nullptr, alg);
        EXPECT_EQ(OBJ_obj2nid(oid), row.nid) << row.classText;
        // The algorithm's parameter must be an explicit NULL, not absent.
        EXPECT_EQ(paramType, V_ASN1_NULL) << row.classText;
        EXPECT_EQ(Bytes(octets->data, octets->data + octets->length), digest) << row.classText;
        X509_SIG_free(sig);
    }
}

TEST(DigestObjects, RuleBreakingCallsReturnErrors) {
    for (const DigestRow& row : kDigests) {
        auto obj = CreateDigestObject(row.mech);
        unsigned char byte = 1;
        Bytes out(kMaxDigestSize);
        // Update and Final are refused until Init.
        EXPECT_EQ(obj->Update(&byte, 1), CKR_OPERATION_NOT_INITIALIZED) << row.classText;
        EXPECT_EQ(obj->Final(out.data()), CKR_OPERATION_NOT_INITIALIZED) << row.classText;
        ASSERT_EQ(obj->Init(), CKR_OK);
        EXPECT_EQ(obj->Update(nullptr, 5), CKR_ARGUMENTS_BAD) << row.classText;
        // After Init, a null buffer with length 5 and a zero-length update are both refused.
        // Final(nullptr) is refused without ending the digest, since Final with a buffer still
        // succeeds next.
        EXPECT_EQ(obj->Update(&byte, 0), CKR_ARGUMENTS_BAD) << row.classText;
        EXPECT_EQ(obj->Final(nullptr), CKR_ARGUMENTS_BAD) << row.classText;
        EXPECT_EQ(obj->Final(out.data()), CKR_OK) << row.classText;
        // A finished digest takes no more data until the next Init.
        EXPECT_EQ(obj->Update(&byte, 1), CKR_OPERATION_NOT_INITIALIZED) << row.classText;

        // Room one byte short: the call reports CKR_BUFFER_TOO_SMALL, sets len to the length
        // needed and leaves the last byte unwritten.
        unsigned long len = row.prefixLen - 1;
        Bytes prefix(row.prefixLen, 0xEE);
        EXPECT_EQ(obj->GetAlgOID(prefix.data(), &len), CKR_BUFFER_TOO_SMALL) << row.classText;
        EXPECT_EQ(len, row.prefixLen);
        EXPECT_EQ(prefix.back(), 0xEE) << row.classText << ": wrote past the room given";
        EXPECT_EQ(obj->GetAlgOID(nullptr, &len), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(obj->GetAlgOID(prefix.data(), nullptr), CKR_ARGUMENTS_BAD);
    }
}

} // namespace
} // namespace keycore
