// The RSA encodings: fixed layouts and limits as tables, and every encoding judged by OpenSSL in both
// directions — our block put through OpenSSL's raw RSA must be accepted by OpenSSL's own padding
// check, and OpenSSL's padded blocks must pass our checks.
#include "crypto/rsa_padding.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace keycore {
namespace {

using Bytes = std::vector<CK_BYTE>;

// Deleters that let unique_ptr free OpenSSL keys and contexts, so each early return in the helpers
// frees them.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Produces a deterministic pattern: byte i is first + 7*i, wrapping at 256. For example, Fill(3,
// 1) gives 01 08 0F.
Bytes Fill(size_t len, CK_BYTE first = 1) {
    Bytes out(len);
    for (size_t i = 0; i < len; ++i)
        out[i] = static_cast<CK_BYTE>(first + i * 7);
    return out;
}

// Reads two hex digits per byte and ignores a trailing odd digit. std::stoi throws on a non-hex
// pair.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<CK_BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Maps a hash mechanism to OpenSSL's digest. Any other value, including the 0 default of Decrypt
// and Encrypt, falls through to SHA-512.
const EVP_MD* OpenSslMd(CK_MECHANISM_TYPE mech) {
    switch (mech) {
    case CKM_SHA_1:
        return EVP_sha1();
    case CKM_SHA224:
        return EVP_sha224();
    case CKM_SHA256:
        return EVP_sha256();
    case CKM_SHA384:
        return EVP_sha384();
    default:
        return EVP_sha512();
    }
}

// The five hashes that the loops below run through.
const CK_MECHANISM_TYPE kHashes[] = {CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512};

// Computes OpenSSL's digest of the data, resized to the digest's real length.
Bytes Digest(CK_MECHANISM_TYPE mech, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, OpenSslMd(mech), nullptr);
    out.resize(len);
    return out;
}

// OpenSSL's keys and operations, the judge of every round trip.
class RsaPaddingWithOpenSsl : public ::testing::Test {
protected:
    // Keys are generated once per suite because RSA generation is slow. The 1024-bit key gives k =
    // 128 and the 2048-bit key gives k = 256.
    static void SetUpTestSuite() {
        s_key1024.reset(EVP_RSA_gen(1024));
        s_key2048.reset(EVP_RSA_gen(2048));
    }
    static void TearDownTestSuite() {
        s_key1024.reset();
        s_key2048.reset();
    }

    // 128 selects the 1024-bit key, and every other k gets the 2048-bit key.
    static EVP_PKEY* Key(size_t k) { return k == 128 ? s_key1024.get() : s_key2048.get(); }

    // The raw RSA operations (no padding): the public one and the private one.
    static Bytes RawPublic(EVP_PKEY* key, const Bytes& in) {
        // With no padding the input must be exactly the modulus length and below n. Any failure
        // returns an empty vector, so the comparison that follows fails instead of crashing.
        PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
        Bytes out(in.size());
        size_t len = out.size();
        if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
            EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()) != 1)
            return {};
        out.resize(len);
        return out;
    }
    // The same raw operation with the private key. It turns an encoded block into a signature, or
    // a ciphertext back into its padded block.
    static Bytes RawPrivate(EVP_PKEY* key, const Bytes& in) {
        PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
        Bytes out(in.size());
        size_t len = out.size();
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
            EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()) != 1)
            return {};
        out.resize(len);
        return out;
    }

    // OpenSSL's decryption with a padding; empty when OpenSSL refuses the block.
    static Bytes Decrypt(EVP_PKEY* key, const Bytes& cipher, int padding, CK_MECHANISM_TYPE hash = 0,
                         const Bytes& label = {}) {
        // For OAEP, one hash serves both the OAEP digest and MGF1, matching the single hash taken
        // by rsa_padding_add_oaep. set0 takes ownership of the label, so a heap copy is handed
        // over. An empty label keeps OpenSSL's default empty label.
        PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
        Bytes out(cipher.size());
        size_t len = out.size();
        bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1;
        if (ok && padding == RSA_PKCS1_OAEP_PADDING) {
            ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), OpenSslMd(hash)) == 1 &&
                 EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), OpenSslMd(hash)) == 1;
            if (ok && !label.empty()) {
                void* copy = OPENSSL_memdup(label.data(), label.size());
                ok = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())) == 1;
            }
        }
        if (!ok || EVP_PKEY_decrypt(ctx.get(), out.data(), &len, cipher.data(), cipher.size()) != 1)
            return {};
        out.resize(len);
        return out;
    }
    static Bytes Encrypt(EVP_PKEY* key, const Bytes& msg, int padding, CK_MECHANISM_TYPE hash = 0,
                         const Bytes& label = {}) {
        PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
        // The output is sized to the key's size, k bytes for an RSA key.
        Bytes out(EVP_PKEY_get_size(key));
        size_t len = out.size();
        bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1;
        if (ok && padding == RSA_PKCS1_OAEP_PADDING) {
            ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), OpenSslMd(hash)) == 1 &&
                 EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), OpenSslMd(hash)) == 1;
            if (ok && !label.empty()) {
                void* copy = OPENSSL_memdup(label.data(), label.size());
                ok = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())) == 1;
            }
        }
        if (!ok || EVP_PKEY_encrypt(ctx.get(), out.data(), &len, msg.data(), msg.size()) != 1)
            return {};
        out.resize(len);
        return out;
    }

    // A signature over a digest with OpenSSL's PSS or X9.31 padding, and PSS verification.
    static Bytes SignDigest(EVP_PKEY* key, const Bytes& digest, CK_MECHANISM_TYPE hash, int padding, int saltLen = 0) {
        PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
        Bytes out(EVP_PKEY_get_size(key));
        size_t len = out.size();
        // The digest goes first: OpenSSL checks it against the padding (X9.31 takes only some).
        bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), OpenSslMd(hash)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1;
        // The salt length is set only for PSS, since X9.31 has no salt.
        if (ok && padding == RSA_PKCS1_PSS_PADDING)
            ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLen) == 1;
        if (!ok || EVP_PKEY_sign(ctx.get(), out.data(), &len, digest.data(), digest.size()) != 1)
            return {};
        out.resize(len);
        return out;
    }
    static bool VerifyPss(EVP_PKEY* key, const Bytes& signature, const Bytes& digest, CK_MECHANISM_TYPE hash,
                          int saltLen) {
        // Succeeds only if every setup call succeeds and OpenSSL accepts the signature with
        // exactly this salt length.
        PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
        return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
               EVP_PKEY_CTX_set_signature_md(ctx.get(), OpenSslMd(hash)) == 1 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLen) == 1 &&
               EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    }

    // n - value, at the length of the value.
    static Bytes ModulusMinus(EVP_PKEY* key, const Bytes& value) {
        // Reads n and computes n - value into v, written back at the value's length. Any failure
        // gives an empty vector, and both numbers are freed on every path.
        BIGNUM* n = nullptr;
        Bytes out(value.size());
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1)
            return {};
        BIGNUM* v = BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr);
        const bool ok = v != nullptr && BN_sub(v, n, v) == 1 &&
                        BN_bn2binpad(v, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
        BN_free(v);
        BN_free(n);
        return ok ? out : Bytes();
    }

    static Pkey s_key1024;
    static Pkey s_key2048;
};

Pkey RsaPaddingWithOpenSsl::s_key1024;
Pkey RsaPaddingWithOpenSsl::s_key2048;

// A PKCS#1 block holds at most k - 11 bytes of data: 117 for k = 128 and 245 for k = 256. k = 11
// fits an empty message, and k = 10 fits nothing. The four 0x5A guard bytes after k catch any
// write past the block, for both block types.
TEST(RsaPadding, PkcsBlocksHoldAtMostKMinus11Bytes) {
    struct Case {
        CK_ULONG k, n;
        bool fits;
    };
    const Case cases[] = {{128, 117, true},  {128, 118, false}, {128, 0, true}, {256, 245, true},
                          {256, 246, false}, {11, 0, true},     {10, 0, false}};
    for (const Case& c : cases) {
        const Bytes data = Fill(c.n);
        Bytes block(c.k + 4, 0x5A);
        EXPECT_EQ(rsa_padding_add_pkcs1_type1(block.data(), c.k, data.data(), c.n), c.fits) << c.k << "/" << c.n;
        EXPECT_EQ(rsa_padding_add_pkcs1_type2(block.data(), c.k, data.data(), c.n), c.fits) << c.k << "/" << c.n;
        EXPECT_EQ(Bytes(block.end() - 4, block.end()), Bytes(4, 0x5A)) << "written past k";
    }
}

// Type 1 is 00 01, then k - n - 3 bytes of FF, then 00 and the data. For k = 128 and n = 20, that
// is 105 FF bytes.
TEST(RsaPadding, TypeOneAndTypeTwoLayouts) {
    const Bytes data = Fill(20);
    Bytes block(128);
    ASSERT_TRUE(rsa_padding_add_pkcs1_type1(block.data(), 128, data.data(), 20));
    Bytes expected{0x00, 0x01};
    expected.insert(expected.end(), 128 - 20 - 3, 0xFF);
    expected.push_back(0x00);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(block, expected);

    // Many draws: the padding never holds a zero, so the separator is where it belongs, and two blocks
    // of the same message differ.
    Bytes previous;
    for (int round = 0; round < 50; ++round) {
        // For k = 128 and 20 data bytes, the random padding fills indexes 2 to 106, the separator
        // sits at 107, and the data takes the last 20 bytes.
        ASSERT_TRUE(rsa_padding_add_pkcs1_type2(block.data(), 128, data.data(), 20));
        EXPECT_EQ(block[0], 0x00);
        EXPECT_EQ(block[1], 0x02);
        for (size_t i = 2; i < 128 - 21; ++i)
            ASSERT_NE(block[i], 0x00) << "padding byte " << i;
        EXPECT_EQ(block[128 - 21], 0x00);
        EXPECT_EQ(Bytes(block.end() - 20, block.end()), data);
        // previous is empty in the first round, so the comparison only has force from the second
        // draw on.
        EXPECT_NE(block, previous);
        previous = block;
    }
}

TEST(RsaPadding, TypeTwoCheck) {
    // 00 02, `pad` non-zero bytes, 00, the message, in k = 32 bytes.
    auto blockWith = [](size_t pad) {
        Bytes block{0x00, 0x02};
        block.insert(block.end(), pad, 0x77);
        block.push_back(0x00);
        while (block.size() < 32)
            block.push_back(static_cast<CK_BYTE>(block.size()));
        return block;
    };
    Bytes out(32);
    struct Case {
        const char* what;
        Bytes block;
        CK_ULONG k;
        CK_ULONG outMax;
        long expected;
    };
    Bytes wrongType = blockWith(8);
    wrongType[1] = 0x01;
    Bytes leading = blockWith(8);
    leading[0] = 0x01;
    Bytes noSeparator{0x00, 0x02};
    noSeparator.insert(noSeparator.end(), 30, 0x11);
    // At least 8 padding bytes are required (7 is refused). 29 padding bytes leave an empty
    // message. The block length must equal k. The output must hold the whole message: outMax 20 is
    // refused and outMax 21 is enough.
    const Case cases[] = {
        {"8 padding bytes", blockWith(8), 32, 32, 32 - 11},
        {"7 padding bytes", blockWith(7), 32, 32, -1},
        {"no padding", blockWith(0), 32, 32, -1},
        {"empty message", blockWith(29), 32, 32, 0},
        {"block type 1", wrongType, 32, 32, -1},
        {"non-zero first byte", leading, 32, 32, -1},
        {"no separator", noSeparator, 32, 32, -1},
        {"length other than k", blockWith(8), 33, 32, -1},
        {"message longer than the output", blockWith(8), 32, 20, -1},
        {"message as long as the output", blockWith(8), 32, 21, 21},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rsa_padding_check_pkcs1_type2(out.data(), c.outMax, c.block.data(),
                                                static_cast<CK_ULONG>(c.block.size()), c.k),
                  c.expected)
            << c.what;
    }
    // The recovered 21 bytes are the block from index 11 to the end. A null block is refused with
    // -1.
    const Bytes good = blockWith(8);
    ASSERT_EQ(rsa_padding_check_pkcs1_type2(out.data(), 32, good.data(), 32, 32), 21);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 21), Bytes(good.begin() + 11, good.end()));
    EXPECT_EQ(rsa_padding_check_pkcs1_type2(out.data(), 32, nullptr, 32, 32), -1);
}

TEST(RsaPadding, Mgf1KnownValues) {
    struct Case {
        CK_MECHANISM_TYPE hash;
        std::string seed;
        CK_ULONG len;
        const char* mask;
    };
    // The 3-byte mask for "foo" is the start of the 5-byte one, since MGF1 output for one seed is
    // a single stream cut to length.
    const Case cases[] = {
        {CKM_SHA_1, "foo", 3, "1ac907"}, {CKM_SHA_1, "foo", 5, "1ac9075cd4"}, {CKM_SHA_1, "bar", 5, "bc0c655e01"}};
    for (const Case& c : cases) {
        Bytes mask(c.len);
        ASSERT_TRUE(rsa_mgf1(c.hash, mask.data(), c.len, reinterpret_cast<const CK_BYTE*>(c.seed.data()),
                             static_cast<CK_ULONG>(c.seed.size())));
        EXPECT_EQ(mask, Hex(c.mask)) << c.seed << "/" << c.len;
    }
    // Across several counter values: each hLen-byte piece is Hash(seed || counter).
    for (CK_MECHANISM_TYPE hash : kHashes) {
        const Bytes seed = Fill(13);
        Bytes mask(150);
        ASSERT_TRUE(rsa_mgf1(hash, mask.data(), 150, seed.data(), 13));
        const size_t hLen = RsaHashLength(hash);
        // The counter is appended as four big-endian bytes, of which only the low byte is non-zero
        // here. For SHA-1, 150 bytes take counters 0 to 7, and the last piece uses 10 bytes of its
        // digest.
        for (size_t counter = 0; counter * hLen < mask.size(); ++counter) {
            Bytes input = seed;
            input.insert(input.end(), {0, 0, 0, static_cast<CK_BYTE>(counter)});
            const Bytes piece = Digest(hash, input);
            const size_t take = std::min(hLen, mask.size() - counter * hLen);
            EXPECT_EQ(Bytes(mask.begin() + counter * hLen, mask.begin() + counter * hLen + take),
                      Bytes(piece.begin(), piece.begin() + take))
                << hash << " counter " << counter;
        }
    }
    Bytes mask(8);
    // MGF1 refuses MD5.
    EXPECT_FALSE(rsa_mgf1(CKM_MD5, mask.data(), 8, mask.data(), 8));
}

// OAEP fits at most k - 2*hLen - 2 message bytes: 86 for SHA-1 and 62 for SHA-256 at k = 128, and
// 126 for SHA-512 at k = 256. When 2*hLen + 2 exceeds k, as 130 does for SHA-512 with k = 128 or
// 129, the key is too small even for an empty message. MD5 and the HMAC mechanism are refused.
TEST(RsaPadding, OaepLimits) {
    struct Case {
        CK_ULONG k, mLen;
        CK_MECHANISM_TYPE hash;
        CK_RV expected;
    };
    const Case cases[] = {{128, 86, CKM_SHA_1, CKR_OK},
                          {128, 87, CKM_SHA_1, CKR_DATA_LEN_RANGE},
                          {128, 62, CKM_SHA256, CKR_OK},
                          {128, 63, CKM_SHA256, CKR_DATA_LEN_RANGE},
                          {256, 126, CKM_SHA512, CKR_OK},
                          {128, 0, CKM_SHA512, CKR_KEY_SIZE_RANGE},
                          {129, 0, CKM_SHA512, CKR_KEY_SIZE_RANGE},
                          {130, 0, CKM_SHA512, CKR_OK},
                          {130, 1, CKM_SHA512, CKR_DATA_LEN_RANGE},
                          {128, 10, CKM_MD5, CKR_MECHANISM_INVALID},
                          {128, 10, CKM_SHA256_HMAC, CKR_MECHANISM_INVALID}};
    for (const Case& c : cases) {
        const Bytes msg = Fill(c.mLen);
        Bytes block(c.k + 4, 0x5A);
        EXPECT_EQ(rsa_padding_add_oaep(block.data(), c.k, msg.data(), c.mLen, nullptr, 0, c.hash), c.expected)
            << c.k << "/" << c.mLen << "/" << c.hash;
        EXPECT_EQ(Bytes(block.end() - 4, block.end()), Bytes(4, 0x5A)) << "written past k";
    }
}

TEST(RsaPadding, PssSaltLengths) {
    const Bytes hash = Fill(32);
    Bytes em(256);
    // The largest salt for SHA-256 and k = 256 is 256 - 32 - 2 = 222: the encoding verifies with exactly
    // that length and not with one less.
    ASSERT_TRUE(rsa_padding_add_pss(2048, em.data(), 256, hash.data(), 32, CKM_SHA256, kPssSaltLargest));
    // kPssSaltLargest is also accepted when verifying, but the hash-length salt, 32, is not,
    // because this encoding used 222.
    EXPECT_TRUE(rsa_verify_pss(2048, hash.data(), 32, CKM_SHA256, em.data(), 256, 222));
    EXPECT_FALSE(rsa_verify_pss(2048, hash.data(), 32, CKM_SHA256, em.data(), 256, 221));
    EXPECT_TRUE(rsa_verify_pss(2048, hash.data(), 32, CKM_SHA256, em.data(), 256, kPssSaltLargest));
    EXPECT_FALSE(rsa_verify_pss(2048, hash.data(), 32, CKM_SHA256, em.data(), 256, kPssSaltHashLength));
    // For modBits 2048, emBits is 2047, so the top bit of the first byte must be clear. The last
    // byte is the 0xBC trailer.
    EXPECT_EQ(em[0] & 0x80, 0) << "the bit above emBits";
    EXPECT_EQ(em[255], 0xBC);

    // An encoding with a 32-byte salt fails under a different hash or with one flipped bit in the
    // hash.
    ASSERT_TRUE(rsa_padding_add_pss(2048, em.data(), 256, hash.data(), 32, CKM_SHA256, kPssSaltHashLength));
    EXPECT_TRUE(rsa_verify_pss(2048, hash.data(), 32, CKM_SHA256, em.data(), 256, 32));
    EXPECT_FALSE(rsa_verify_pss(2048, hash.data(), 32, CKM_SHA384, em.data(), 256, kPssSaltLargest));
    Bytes otherHash = hash;
    otherHash[5] ^= 1;
    EXPECT_FALSE(rsa_verify_pss(2048, otherHash.data(), 32, CKM_SHA256, em.data(), 256, kPssSaltLargest));

    struct Refused {
        const char* what;
        long sLen;
        CK_ULONG hashLen;
        CK_MECHANISM_TYPE mech;
    };
    // Refused are a salt longer than 222, a salt length below the special negative values, a hash
    // whose length does not match its mechanism, and MD5.
    const Refused refused[] = {{"salt one past the largest", 223, 32, CKM_SHA256},
                               {"salt length below -2", -3, 32, CKM_SHA256},
                               {"hash of another length", 32, 20, CKM_SHA256},
                               {"unknown hash", 16, 16, CKM_MD5}};
    for (const Refused& r : refused)
        EXPECT_FALSE(rsa_padding_add_pss(2048, em.data(), 256, hash.data(), r.hashLen, r.mech, r.sLen)) << r.what;
    EXPECT_FALSE(rsa_verify_pss(2048, hash.data(), 32, CKM_SHA256, em.data(), 256, -3));
}

TEST(RsaPadding, PssOnAModulusOfEightMPlusOneBits) {
    // emBits is a multiple of 8: the first byte is zero and the encoding is one byte shorter.
    const Bytes hash = Fill(20);
    Bytes em(129, 0x5A);
    // For 1025 bits, emBits is 1024, so the encoded message takes 128 bytes behind a zero byte in
    // the 129-byte buffer. A non-zero first byte is then refused on verification.
    ASSERT_TRUE(rsa_padding_add_pss(1025, em.data(), 129, hash.data(), 20, CKM_SHA_1, 20));
    EXPECT_EQ(em[0], 0x00);
    EXPECT_EQ(em[128], 0xBC);
    EXPECT_TRUE(rsa_verify_pss(1025, hash.data(), 20, CKM_SHA_1, em.data(), 129, 20));
    em[0] = 0x01;
    EXPECT_FALSE(rsa_verify_pss(1025, hash.data(), 20, CKM_SHA_1, em.data(), 129, 20));
}

TEST(RsaPadding, X931AddLayouts) {
    const CK_ULONG k = 16;
    struct Case {
        CK_ULONG n;
        const char* expected; // with the data bytes written as DD
    };
    // For k = 16: with no padding the header is 6A, followed by the data and the CC trailer.
    // Otherwise the header is 6B, then k - n - 3 bytes of BB, then BA, the data and CC. For n = 10
    // that is three BB bytes.
    const Case cases[] = {{k - 2, "6A"
                                  "DDDDDDDDDDDDDDDDDDDDDDDDDDDD"
                                  "CC"},
                          {k - 4, "6B"
                                  "BB"
                                  "BA"
                                  "DDDDDDDDDDDDDDDDDDDDDDDD"
                                  "CC"},
                          {k - 6, "6B"
                                  "BBBBBB"
                                  "BA"
                                  "DDDDDDDDDDDDDDDDDDDD"
                                  "CC"}};
    for (const Case& c : cases) {
        const Bytes data(c.n, 0xDD);
        Bytes block(k);
        ASSERT_TRUE(rsa_padding_add_x931(block.data(), k, data.data(), c.n)) << c.n;
        EXPECT_EQ(block, Hex(c.expected)) << c.n;
    }
    Bytes block(k);
    const Bytes data(k - 1, 0xDD);
    // 15 data bytes leave no room for both the header and the trailer.
    EXPECT_FALSE(rsa_padding_add_x931(block.data(), k, data.data(), k - 1));
}

TEST(RsaPadding, X931Check) {
    struct Case {
        const char* what;
        const char* block;
        const char* data; // nullptr: refused
    };
    // The long form needs at least one BB before the BA and nothing else in the padding. At least
    // one data byte must sit between BA and the CC trailer, and both the header and the trailer
    // must match.
    const Case cases[] = {
        {"short form", "6A112233CC", "112233"},
        {"long form", "6BBBBBBA1122CC", "1122"},
        {"one BB", "6BBBBA112233CC", "112233"},
        {"BA straight after 6B", "6BBA11223344CC", nullptr},
        {"other byte in the padding", "6BBBBCBA1122CC", nullptr},
        {"no BA", "6BBBBBBBBBBBCC", nullptr},
        {"no CC trailer", "6A11223344", nullptr},
        {"wrong header", "6C11223344CC", nullptr},
        {"BA as the last byte before CC", "6BBBBBBBBBBACC", nullptr},
    };
    for (const Case& c : cases) {
        const Bytes block = Hex(c.block);
        Bytes out(block.size());
        // outLen goes in as the output's capacity and comes back as the data length.
        CK_ULONG outLen = static_cast<CK_ULONG>(out.size());
        const bool ok = rsa_padding_check_x931(out.data(), &outLen, block.data(), static_cast<CK_ULONG>(block.size()));
        EXPECT_EQ(ok, c.data != nullptr) << c.what;
        if (ok && c.data != nullptr) {
            out.resize(outLen);
            EXPECT_EQ(out, Hex(c.data)) << c.what;
        }
    }
    const Bytes block = Hex("6A112233CC");
    Bytes out(2);
    CK_ULONG outLen = 2;
    // An output smaller than the data is refused, and so is a null length pointer.
    EXPECT_FALSE(rsa_padding_check_x931(out.data(), &outLen, block.data(), 5)) << "data longer than the output";
    EXPECT_FALSE(rsa_padding_check_x931(out.data(), nullptr, block.data(), 5));
}

TEST_F(RsaPaddingWithOpenSsl, OurTypeTwoAndOaepBlocksDecryptWithOpenSslPadding) {
    // Our encodings are encrypted raw with the public key, and OpenSSL must remove the padding and
    // return the message.
    for (size_t k : {128u, 256u}) {
        EVP_PKEY* key = Key(k);
        const Bytes msg = Fill(40, static_cast<CK_BYTE>(k));
        Bytes block(k);
        ASSERT_TRUE(rsa_padding_add_pkcs1_type2(block.data(), k, msg.data(), 40));
        EXPECT_EQ(Decrypt(key, RawPublic(key, block), RSA_PKCS1_PADDING), msg) << k;

        const Bytes label = Fill(9, 0x40);
        for (CK_MECHANISM_TYPE hash : kHashes) {
            // A hash is skipped when 40 message bytes do not fit in k - 2*hLen - 2. For k = 128,
            // SHA-384 needs 138 bytes and SHA-512 needs 170.
            if (k < 2 * RsaHashLength(hash) + 2 + 40)
                continue;
            for (const Bytes& l : {Bytes(), label}) {
                ASSERT_EQ(rsa_padding_add_oaep(block.data(), k, msg.data(), 40, l.data(), l.size(), hash), CKR_OK);
                EXPECT_EQ(Decrypt(key, RawPublic(key, block), RSA_PKCS1_OAEP_PADDING, hash, l), msg)
                    << k << " hash " << hash << " label " << l.size();
            }
        }
    }
}

TEST_F(RsaPaddingWithOpenSsl, OpenSslBlocksPassOurChecks) {
    for (size_t k : {128u, 256u}) {
        EVP_PKEY* key = Key(k);
        const Bytes msg = Fill(33, 3);
        Bytes out(k);
        // OpenSSL pads and encrypts, and the raw private operation recovers the full k-byte padded
        // block for our check.
        const Bytes pkcs = RawPrivate(key, Encrypt(key, msg, RSA_PKCS1_PADDING));
        ASSERT_EQ(pkcs.size(), k);
        ASSERT_EQ(rsa_padding_check_pkcs1_type2(out.data(), k, pkcs.data(), k, k), 33);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 33), msg);

        const Bytes label = Fill(5, 0x90);
        for (CK_MECHANISM_TYPE hash : kHashes) {
            // The same fit rule as before, here for a 33-byte message.
            if (k < 2 * RsaHashLength(hash) + 2 + 33)
                continue;
            Bytes block = RawPrivate(key, Encrypt(key, msg, RSA_PKCS1_OAEP_PADDING, hash, label));
            ASSERT_EQ(block.size(), k);
            // The caller hands the block over without its leading zero bytes.
            size_t zeros = 0;
            while (zeros < block.size() && block[zeros] == 0)
                ++zeros;
            const Bytes stripped(block.begin() + zeros, block.end());
            const CK_ULONG strippedLen = static_cast<CK_ULONG>(stripped.size());
            ASSERT_EQ(rsa_padding_check_oaep(out.data(), k, stripped.data(), strippedLen, k, label.data(), label.size(),
                                             hash),
                      33)
                << k << " hash " << hash;
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 33), msg);
            // The check must fail with no label, with an output of 32 bytes for 33 message bytes,
            // or with one flipped byte.
            EXPECT_EQ(rsa_padding_check_oaep(out.data(), k, stripped.data(), strippedLen, k, nullptr, 0, hash), -1)
                << "another label";
            EXPECT_EQ(rsa_padding_check_oaep(out.data(), 32, stripped.data(), strippedLen, k, label.data(),
                                             label.size(), hash),
                      -1)
                << "output too small";
            Bytes changed = stripped;
            changed[changed.size() / 2] ^= 0x04;
            EXPECT_EQ(
                rsa_padding_check_oaep(out.data(), k, changed.data(), strippedLen, k, label.data(), label.size(), hash),
                -1)
                << "a changed byte";
            // The unstripped k-byte block, whose first byte is always zero for OAEP, is refused.
            // The check wants the shortened form.
            EXPECT_EQ(rsa_padding_check_oaep(out.data(), k, block.data(), k, k, label.data(), label.size(), hash), -1)
                << "a block of k bytes";
        }
    }
}

TEST_F(RsaPaddingWithOpenSsl, PssBothWays) {
    for (size_t k : {128u, 256u}) {
        EVP_PKEY* key = Key(k);
        // modBits = 8k gives emBits = 8k - 1, so the encoded message fills all k bytes with its
        // top bit clear.
        const CK_ULONG modBits = 8 * k;
        for (CK_MECHANISM_TYPE hash : kHashes) {
            const size_t hLen = RsaHashLength(hash);
            // PSS needs k ≥ 2*hLen + 2. For k = 128, SHA-512 is skipped.
            if (k < 2 * hLen + 2)
                continue;
            const Bytes digest = Digest(hash, Fill(100, static_cast<CK_BYTE>(hash)));
            // Our encoding, signed raw by OpenSSL, verifies with OpenSSL's PSS.
            struct Salt {
                long ours;
                int openssl;
            };
            // Pairs our salt settings with OpenSSL's explicit lengths. The largest salt is k -
            // hLen - 2, for example 222 for k = 256 with SHA-256.
            const Salt salts[] = {{kPssSaltHashLength, static_cast<int>(hLen)},
                                  {kPssSaltLargest, static_cast<int>(k - hLen - 2)},
                                  {0, 0},
                                  {7, 7}};
            for (const Salt& salt : salts) {
                Bytes em(k);
                ASSERT_TRUE(rsa_padding_add_pss(modBits, em.data(), k, digest.data(), hLen, hash, salt.ours));
                EXPECT_TRUE(VerifyPss(key, RawPrivate(key, em), digest, hash, salt.openssl))
                    << k << " hash " << hash << " salt " << salt.ours;
            }
            // OpenSSL's signature, opened raw, passes our check with its salt length and with "any".
            const Bytes signature = SignDigest(key, digest, hash, RSA_PKCS1_PSS_PADDING, 11);
            const Bytes em = RawPublic(key, signature);
            ASSERT_EQ(em.size(), k);
            EXPECT_TRUE(rsa_verify_pss(modBits, digest.data(), hLen, hash, em.data(), k, 11)) << k << " " << hash;
            EXPECT_TRUE(rsa_verify_pss(modBits, digest.data(), hLen, hash, em.data(), k, kPssSaltLargest));
            EXPECT_FALSE(rsa_verify_pss(modBits, digest.data(), hLen, hash, em.data(), k, 12));
            Bytes changed = em;
            changed[3] ^= 0x10;
            EXPECT_FALSE(rsa_verify_pss(modBits, digest.data(), hLen, hash, changed.data(), k, kPssSaltLargest));
        }
    }
}

TEST_F(RsaPaddingWithOpenSsl, X931BothWays) {
    // OpenSSL's X9.31 signature carries the digest and a hash identifier byte (0x34 for SHA-256).
    for (size_t k : {128u, 256u}) {
        EVP_PKEY* key = Key(k);
        const Bytes digest = Digest(CKM_SHA256, Fill(50));
        // A raw public operation on OpenSSL's X9.31 signature gives back the k-byte value that our
        // check reads.
        Bytes block = RawPublic(key, SignDigest(key, digest, CKM_SHA256, RSA_X931_PADDING));
        ASSERT_EQ(block.size(), k);
        // OpenSSL hands out the smaller of s and n - s; the block is the value whose low nibble is C.
        if ((block.back() & 0x0F) != 0x0C)
            block = ModulusMinus(key, block);
        Bytes out(k);
        CK_ULONG outLen = k;
        ASSERT_TRUE(rsa_padding_check_x931(out.data(), &outLen, block.data(), k));
        // The recovered data is the 32-byte digest followed by the identifier byte, 33 bytes in
        // all.
        Bytes expected = digest;
        expected.push_back(0x34);
        out.resize(outLen);
        EXPECT_EQ(out, expected);

        // Our block of the same value, signed raw, is OpenSSL's X9.31 signature.
        Bytes ours(k);
        // Adding X9.31 padding to those 33 bytes must rebuild exactly the block OpenSSL produced.
        ASSERT_TRUE(rsa_padding_add_x931(ours.data(), k, expected.data(), expected.size()));
        EXPECT_EQ(ours, block);
    }
}

} // namespace
} // namespace keycore
