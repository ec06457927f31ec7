/*
 * Builds and reads the RSA encoding blocks that the raw modulus operation signs, verifies,
 * encrypts or decrypts. Each encoder fills a caller buffer of the modulus length, and each checker
 * parses a decrypted or recovered block back into a message or a verdict. MdInfo turns the PKCS#11
 * digest mechanism into an mbedtls digest, which CMdHolder wraps. MGF1 is built on that digest,
 * and OAEP and PSS are built on MGF1. Padding, seeds and salts come from GenerateStrongRandom.
 * When the random source or MGF1 fails, the encoders wipe what they had written. Only constants
 * live at file scope, so calls share no state.
 */
#include "crypto/rsa_padding.h"

#include "crypto/secret_key_generation.h"
#include "runtime/secure_wipe.h"

#include <mbedtls/md.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace keycore {

namespace {

constexpr CK_ULONG kPkcs1Overhead = 11; // 00 0x, at least 8 padding bytes, 00
constexpr CK_ULONG kType2MinPadding = 8;
constexpr CK_BYTE kPssTrailer = 0xBC;
constexpr CK_ULONG kPssZeroPrefix = 8;

// Only the five digests named in the header map to an mbedtls digest; any other mechanism gives
// nullptr, which every public function turns into a refusal.
const mbedtls_md_info_t* MdInfo(CK_MECHANISM_TYPE hashMech) {
    switch (hashMech) {
    case CKM_SHA_1:
        return mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    case CKM_SHA224:
        return mbedtls_md_info_from_type(MBEDTLS_MD_SHA224);
    case CKM_SHA256:
        return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case CKM_SHA384:
        return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case CKM_SHA512:
        return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    default:
        return nullptr;
    }
}

// A digest context released with the scope.
class CMdHolder {
public:
    // The last argument 0 sets up a plain digest without HMAC. m_bReady stays false when info is
    // null or setup fails, so Start fails and the && chains of the callers stop before touching
    // the context again.
    explicit CMdHolder(const mbedtls_md_info_t* info) {
        mbedtls_md_init(&m_ctx);
        m_bReady = info != nullptr && mbedtls_md_setup(&m_ctx, info, 0) == 0;
    }
    CMdHolder(const CMdHolder&) = delete;
    CMdHolder& operator=(const CMdHolder&) = delete;
    // mbedtls_md_free is valid after mbedtls_md_init even when setup failed, so the context is
    // freed on every path.
    ~CMdHolder() { mbedtls_md_free(&m_ctx); }
    bool Start() { return m_bReady && mbedtls_md_starts(&m_ctx) == 0; }
    // A zero-length update is skipped, so an empty label or an empty salt with a null pointer
    // never reaches mbedtls.
    bool Update(const CK_BYTE* data, size_t len) { return len == 0 || mbedtls_md_update(&m_ctx, data, len) == 0; }
    bool Finish(CK_BYTE* out) { return mbedtls_md_finish(&m_ctx, out) == 0; }

private:
    mbedtls_md_context_t m_ctx;
    bool m_bReady = false;
};

// One-shot digest. out must hold the digest size of info, at most MBEDTLS_MD_MAX_SIZE bytes.
bool Digest(const mbedtls_md_info_t* info, const CK_BYTE* data, CK_ULONG len, CK_BYTE* out) {
    CMdHolder md(info);
    return md.Start() && md.Update(data, len) && md.Finish(out);
}

void XorInto(CK_BYTE* target, const CK_BYTE* mask, CK_ULONG len) {
    for (CK_ULONG i = 0; i < len; ++i)
        target[i] ^= mask[i];
}

// Constant-time comparison: the checks that use it read secret-dependent data.
bool SameBytes(const CK_BYTE* a, const CK_BYTE* b, CK_ULONG len) {
    // The differences are ORed together with no early exit, so the time depends only on len and
    // not on where the first mismatch lies.
    CK_BYTE diff = 0;
    for (CK_ULONG i = 0; i < len; ++i)
        diff |= static_cast<CK_BYTE>(a[i] ^ b[i]);
    return diff == 0;
}

// Maps the special salt lengths. With SHA-256, -1 gives 32, -2 gives `largest`, and any other
// negative value is refused. The verifier handles kPssSaltLargest itself before calling, so its
// `largest` of 0 is never taken.
bool ResolveSaltLength(long sLen, CK_ULONG hLen, CK_ULONG largest, CK_ULONG* pSalt) {
    if (sLen == kPssSaltHashLength)
        *pSalt = hLen;
    else if (sLen == kPssSaltLargest)
        *pSalt = largest;
    else if (sLen < 0)
        return false;
    else
        *pSalt = static_cast<CK_ULONG>(sLen);
    return true;
}

// H = Hash(8 zero bytes || mHash || salt).
bool PssHash(const mbedtls_md_info_t* info, const CK_BYTE* mHash, CK_ULONG hLen, const CK_BYTE* salt, CK_ULONG saltLen,
             CK_BYTE* out) {
    const CK_BYTE zeros[kPssZeroPrefix] = {};
    CMdHolder md(info);
    return md.Start() && md.Update(zeros, sizeof zeros) && md.Update(mHash, hLen) && md.Update(salt, saltLen) &&
           md.Finish(out);
}

// The encoded length and the bits to clear in its first byte, from the modulus size: emBits is one
// less than the modulus bits, and a modulus of 8m + 1 bits leaves the first byte of emLen out entirely.
bool PssLayout(CK_ULONG modBits, CK_ULONG emLen, bool* pSkipFirst, CK_ULONG* pEmLen, unsigned* pClearBits) {
    // Example: a 2048-bit modulus gives emBits 2047, emLen 256, no skipped byte and 1 bit to
    // clear. A 2049-bit modulus with emLen 257 skips the first byte, leaving 256 bytes and 0 bits.
    // An emLen of 255 or 257 for 2048 bits fails the fit test below.
    if (modBits < 2 || emLen == 0)
        return false;
    const CK_ULONG emBits = modBits - 1;
    const bool skipFirst = emBits % 8 == 0;
    const CK_ULONG usedLen = skipFirst ? emLen - 1 : emLen;
    if (usedLen * 8 < emBits || usedLen * 8 - emBits >= 8)
        return false;
    *pSkipFirst = skipFirst;
    *pEmLen = usedLen;
    *pClearBits = static_cast<unsigned>(usedLen * 8 - emBits);
    return true;
}

} // namespace

CK_ULONG RsaHashLength(CK_MECHANISM_TYPE hashMech) {
    const mbedtls_md_info_t* info = MdInfo(hashMech);
    return info == nullptr ? 0 : mbedtls_md_get_size(info);
}

// Example: k = 128 and n = 20 give 105 bytes of FF (k - n - 3), the 00 separator at out[107] and
// the data in out[108..127].
bool rsa_padding_add_pkcs1_type1(CK_BYTE* out, CK_ULONG k, const CK_BYTE* data, CK_ULONG n) {
    if (out == nullptr || (data == nullptr && n != 0) || k < kPkcs1Overhead || n > k - kPkcs1Overhead)
        return false;
    out[0] = 0x00;
    out[1] = 0x01;
    std::memset(out + 2, 0xFF, k - n - 3);
    out[k - n - 1] = 0x00;
    if (n != 0)
        std::memcpy(out + k - n, data, n);
    return true;
}

// Since n <= k - 11, padLen = k - n - 3 is at least 8.
bool rsa_padding_add_pkcs1_type2(CK_BYTE* out, CK_ULONG k, const CK_BYTE* data, CK_ULONG n) {
    if (out == nullptr || (data == nullptr && n != 0) || k < kPkcs1Overhead || n > k - kPkcs1Overhead)
        return false;
    const CK_ULONG padLen = k - n - 3;
    CK_BYTE* pad = out + 2;
    if (GenerateStrongRandom(pad, padLen) != CKR_OK) {
        SecureWipe(out, k);
        return false;
    }
    // A zero byte would end the padding early; each is drawn again until it is not zero.
    for (CK_ULONG i = 0; i < padLen; ++i) {
        // Each zero byte is replaced by a fresh draw of one byte, so the padding keeps its length
        // and gets no zero that a reader would take as the separator.
        while (pad[i] == 0) {
            if (GenerateStrongRandom(&pad[i], 1) != CKR_OK) {
                SecureWipe(out, k);
                return false;
            }
        }
    }
    out[0] = 0x00;
    out[1] = 0x02;
    out[k - n - 1] = 0x00;
    if (n != 0)
        std::memcpy(out + k - n, data, n);
    return true;
}

// The separator is the first zero byte after the header, so every padding byte before it is
// non-zero by construction. Only the count of at least 8 padding bytes needs checking: a separator
// at block[9] leaves 7 and is refused.
long rsa_padding_check_pkcs1_type2(CK_BYTE* out, CK_ULONG outMax, const CK_BYTE* block, CK_ULONG blockLen, CK_ULONG k) {
    if (block == nullptr || blockLen != k || k < kPkcs1Overhead || block[0] != 0x00 || block[1] != 0x02)
        return -1;
    const CK_BYTE* end = block + k;
    const CK_BYTE* separator = std::find(block + 2, end, CK_BYTE{0});
    if (separator == end || static_cast<CK_ULONG>(separator - (block + 2)) < kType2MinPadding)
        return -1;
    // The message runs from after the separator to the end of the block. A separator in the last
    // byte gives an empty message (0).
    const CK_ULONG msgLen = static_cast<CK_ULONG>(end - separator - 1);
    if (msgLen > outMax || (out == nullptr && msgLen != 0))
        return -1;
    if (msgLen != 0)
        std::memcpy(out, separator + 1, msgLen);
    return static_cast<long>(msgLen);
}

// Each block of the mask is Hash(seed || counter). Example with SHA-256 and maskLen 100: counters
// 0 to 3 give 32 + 32 + 32 + 4 bytes, and the last digest is cut short. A hash failure ends the
// loop, and the digest buffer is wiped on every path.
bool rsa_mgf1(CK_MECHANISM_TYPE hashMech, CK_BYTE* mask, CK_ULONG maskLen, const CK_BYTE* seed, CK_ULONG seedLen) {
    const mbedtls_md_info_t* info = MdInfo(hashMech);
    if (info == nullptr || (mask == nullptr && maskLen != 0) || (seed == nullptr && seedLen != 0))
        return false;
    const CK_ULONG hLen = mbedtls_md_get_size(info);
    CK_BYTE digest[MBEDTLS_MD_MAX_SIZE];
    bool ok = true;
    uint32_t counter = 0;
    for (CK_ULONG done = 0; ok && done < maskLen; ++counter) {
        const CK_BYTE c[4] = {static_cast<CK_BYTE>(counter >> 24), static_cast<CK_BYTE>(counter >> 16),
                              static_cast<CK_BYTE>(counter >> 8), static_cast<CK_BYTE>(counter)};
        CMdHolder md(info);
        ok = md.Start() && md.Update(seed, seedLen) && md.Update(c, sizeof c) && md.Finish(digest);
        const CK_ULONG take = std::min(hLen, maskLen - done);
        if (ok)
            std::memcpy(mask + done, digest, take);
        done += take;
    }
    SecureWipe(digest, sizeof digest);
    return ok;
}

// Layout: 00, seed (hLen bytes), then DB of k - hLen - 1 bytes made of lHash, zeros, 01 and M.
// Example with k = 256 and SHA-256: hLen 32, mLen at most 190, dbLen 223, and the 01 at db[222 -
// mLen].
CK_RV rsa_padding_add_oaep(CK_BYTE* out, CK_ULONG k, const CK_BYTE* msg, CK_ULONG mLen, const CK_BYTE* label,
                           CK_ULONG labelLen, CK_MECHANISM_TYPE hashMech) {
    const mbedtls_md_info_t* info = MdInfo(hashMech);
    if (info == nullptr)
        return CKR_MECHANISM_INVALID;
    if (out == nullptr || (msg == nullptr && mLen != 0) || (label == nullptr && labelLen != 0))
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG hLen = mbedtls_md_get_size(info);
    if (k < 2 * hLen + 2)
        return CKR_KEY_SIZE_RANGE;
    if (mLen > k - 2 * hLen - 2)
        return CKR_DATA_LEN_RANGE;

    CK_BYTE* seed = out + 1;
    CK_BYTE* db = out + 1 + hLen;
    const CK_ULONG dbLen = k - hLen - 1;
    out[0] = 0x00;
    std::memset(db, 0, dbLen);
    // The DB starts with the digest of the label (empty label allowed). The zero bytes set just
    // before fill the gap up to the 01 marker.
    if (!Digest(info, label, labelLen, db))
        return CKR_GENERAL_ERROR;
    db[dbLen - mLen - 1] = 0x01;
    if (mLen != 0)
        std::memcpy(db + dbLen - mLen, msg, mLen);
    if (GenerateStrongRandom(seed, hLen) != CKR_OK) {
        SecureWipe(out, k);
        return CKR_GENERAL_ERROR;
    }
    SecureBytes mask(dbLen);
    if (!rsa_mgf1(hashMech, mask.data(), dbLen, seed, hLen)) {
        SecureWipe(out, k);
        return CKR_GENERAL_ERROR;
    }
    // DB is masked first from the random seed. The seed is then masked from the already masked DB;
    // the checker undoes the two steps in reverse order.
    XorInto(db, mask.data(), dbLen);
    if (!rsa_mgf1(hashMech, mask.data(), hLen, db, dbLen)) {
        SecureWipe(out, k);
        return CKR_GENERAL_ERROR;
    }
    XorInto(seed, mask.data(), hLen);
    return CKR_OK;
}

// The check works on em = k - 1 bytes, which leaves out the leading 00. A block of blockLen bytes
// is copied to the end of em, so a value whose leading zero bytes were dropped lines up. A block
// longer than k - 1 is refused.
long rsa_padding_check_oaep(CK_BYTE* out, CK_ULONG outMax, const CK_BYTE* block, CK_ULONG blockLen, CK_ULONG k,
                            const CK_BYTE* label, CK_ULONG labelLen, CK_MECHANISM_TYPE hashMech) {
    const mbedtls_md_info_t* info = MdInfo(hashMech);
    if (info == nullptr || (block == nullptr && blockLen != 0) || (label == nullptr && labelLen != 0) || k == 0)
        return -1;
    const CK_ULONG hLen = mbedtls_md_get_size(info);
    const CK_ULONG emLen = k - 1;
    // em must hold at least a seed, the label hash and the 01 marker, which is 2 hLen + 1 bytes.
    if (blockLen > emLen || emLen < 2 * hLen + 1)
        return -1;
    SecureBytes em(emLen);
    if (blockLen != 0)
        std::memcpy(em.data() + (emLen - blockLen), block, blockLen);
    CK_BYTE* seed = em.data();
    CK_BYTE* db = em.data() + hLen;
    const CK_ULONG dbLen = emLen - hLen;
    SecureBytes mask(dbLen);
    // This is the reverse of the encoding: the seed is recovered from the masked DB, then DB is
    // unmasked with the recovered seed.
    if (!rsa_mgf1(hashMech, mask.data(), hLen, db, dbLen))
        return -1;
    XorInto(seed, mask.data(), hLen);
    if (!rsa_mgf1(hashMech, mask.data(), dbLen, seed, hLen))
        return -1;
    XorInto(db, mask.data(), dbLen);

    CK_BYTE labelHash[MBEDTLS_MD_MAX_SIZE];
    if (!Digest(info, label, labelLen, labelHash))
        return -1;
    // Every check is made before the answer is given, so a failure does not tell which one it was.
    bool bad = !SameBytes(db, labelHash, hLen);
    // The zero run after the label hash may be empty. The first non-zero byte must be the 01 that
    // comes before the message.
    CK_ULONG i = hLen;
    while (i < dbLen && db[i] == 0x00)
        ++i;
    bad = bad || i == dbLen || db[i] != 0x01;
    if (bad)
        return -1;
    const CK_ULONG msgLen = dbLen - i - 1;
    if (msgLen > outMax || (out == nullptr && msgLen != 0))
        return -1;
    if (msgLen != 0)
        std::memcpy(out, db + i + 1, msgLen);
    return static_cast<long>(msgLen);
}

// Layout of the used bytes: DB (zeros, 01, salt), then H, then BC. Example with 2048 bits, SHA-256
// and a salt as long as the hash: usedLen 256, dbLen 223, 01 at db[190], salt at db[191..222], H
// at out[223..254], BC at out[255]. The largest salt in that case is 256 - 32 - 2 = 222.
bool rsa_padding_add_pss(CK_ULONG modBits, CK_BYTE* out, CK_ULONG emLen, const CK_BYTE* mHash, CK_ULONG mHashLen,
                         CK_MECHANISM_TYPE hashMech, long sLen) {
    const mbedtls_md_info_t* info = MdInfo(hashMech);
    bool skipFirst = false;
    CK_ULONG usedLen = 0;
    unsigned clearBits = 0;
    if (info == nullptr || out == nullptr || mHash == nullptr ||
        !PssLayout(modBits, emLen, &skipFirst, &usedLen, &clearBits))
        return false;
    const CK_ULONG hLen = mbedtls_md_get_size(info);
    if (mHashLen != hLen || usedLen < hLen + 2)
        return false;
    CK_ULONG saltLen = 0;
    if (!ResolveSaltLength(sLen, hLen, usedLen - hLen - 2, &saltLen) || usedLen < hLen + saltLen + 2)
        return false;

    // For a modulus of 8m + 1 bits the first output byte is 00 and out moves past it, so the rest
    // is laid out in usedLen bytes.
    if (skipFirst)
        *out++ = 0x00;
    const CK_ULONG dbLen = usedLen - hLen - 1;
    CK_BYTE* db = out;
    CK_BYTE* h = out + dbLen;
    std::memset(db, 0, dbLen);
    db[dbLen - saltLen - 1] = 0x01;
    CK_BYTE* salt = db + dbLen - saltLen;
    if (GenerateStrongRandom(salt, saltLen) != CKR_OK || !PssHash(info, mHash, hLen, salt, saltLen, h)) {
        SecureWipe(out, usedLen);
        return false;
    }
    std::vector<CK_BYTE> mask(dbLen);
    if (!rsa_mgf1(hashMech, mask.data(), dbLen, h, hLen)) {
        SecureWipe(out, usedLen);
        return false;
    }
    XorInto(db, mask.data(), dbLen);
    // The top clearBits bits of the masked DB are zeroed so that the encoded value has no more
    // than emBits bits.
    db[0] &= static_cast<CK_BYTE>(0xFF >> clearBits);
    out[usedLen - 1] = kPssTrailer;
    return true;
}

bool rsa_verify_pss(CK_ULONG modBits, const CK_BYTE* mHash, CK_ULONG mHashLen, CK_MECHANISM_TYPE hashMech,
                    const CK_BYTE* em, CK_ULONG emLen, long sLen) {
    const mbedtls_md_info_t* info = MdInfo(hashMech);
    bool skipFirst = false;
    CK_ULONG usedLen = 0;
    unsigned clearBits = 0;
    // Negative salt lengths below kPssSaltLargest are refused here; kPssSaltHashLength passes on
    // to be resolved later.
    if (info == nullptr || mHash == nullptr || em == nullptr || sLen < kPssSaltLargest ||
        !PssLayout(modBits, emLen, &skipFirst, &usedLen, &clearBits))
        return false;
    const CK_ULONG hLen = mbedtls_md_get_size(info);
    if (mHashLen != hLen || usedLen < hLen + 2)
        return false;
    if (skipFirst) {
        if (*em != 0x00)
            return false;
        ++em;
    }
    // 0xFF00 >> clearBits keeps only the top bits that the encoder cleared. With clearBits 1 it is
    // 0x7F80, which tests 0x80. With clearBits 0 it tests nothing.
    if (em[usedLen - 1] != kPssTrailer || (em[0] & static_cast<CK_BYTE>(0xFF00 >> clearBits)) != 0)
        return false;
    const CK_ULONG dbLen = usedLen - hLen - 1;
    const CK_BYTE* h = em + dbLen;
    // DB is recovered as MGF1(H) XOR maskedDB. Its top bits are cleared again because the encoder
    // cleared them only after masking.
    std::vector<CK_BYTE> db(dbLen);
    if (!rsa_mgf1(hashMech, db.data(), dbLen, h, hLen))
        return false;
    XorInto(db.data(), em, dbLen);
    db[0] &= static_cast<CK_BYTE>(0xFF >> clearBits);
    CK_ULONG i = 0;
    while (i < dbLen && db[i] == 0x00)
        ++i;
    if (i == dbLen || db[i] != 0x01)
        return false;
    // The salt is everything after the first 01. With kPssSaltLargest any length is accepted;
    // otherwise it must equal the resolved length exactly.
    const CK_ULONG saltLen = dbLen - i - 1;
    CK_ULONG expected = 0;
    if (sLen != kPssSaltLargest && (!ResolveSaltLength(sLen, hLen, 0, &expected) || expected != saltLen))
        return false;
    CK_BYTE computed[MBEDTLS_MD_MAX_SIZE];
    if (!PssHash(info, mHash, hLen, db.data() + i + 1, saltLen, computed))
        return false;
    // H is recomputed from the recovered salt and compared in constant time.
    return SameBytes(computed, h, hLen);
}

// j is the length of the header and filler before the data. Example with k = 8: n = 6 gives j = 0
// and 6A data CC. n = 3 gives j = 3, 6B BB BB BA, three data bytes, then CC at out[7].
bool rsa_padding_add_x931(CK_BYTE* out, CK_ULONG k, const CK_BYTE* data, CK_ULONG n) {
    if (out == nullptr || (data == nullptr && n != 0) || k < 2 || n > k - 2)
        return false;
    const CK_ULONG j = k - n - 2;
    if (j == 0) {
        out[0] = 0x6A;
    } else {
        out[0] = 0x6B;
        std::memset(out + 1, 0xBB, j - 1);
        out[j] = 0xBA;
    }
    if (n != 0)
        std::memcpy(out + j + 1, data, n);
    out[k - 1] = 0xCC;
    return true;
}

bool rsa_padding_check_x931(CK_BYTE* out, CK_ULONG* pulOutLen, const CK_BYTE* block, CK_ULONG k) {
    if (pulOutLen == nullptr || block == nullptr || k < 2 || block[k - 1] != 0xCC)
        return false;
    // For the short form 6A the data starts right after the header byte.
    CK_ULONG start = 1;
    if (block[0] == 0x6B) {
        // The run of 0xBB ends with 0xBA within the first k - 3 bytes after the header, so at least one
        // data byte is left before the trailer.
        if (k < 4)
            return false;
        CK_ULONG i = 1;
        while (i <= k - 3 && block[i] == 0xBB)
            ++i;
        if (i == 1 || i > k - 3 || block[i] != 0xBA)
            return false;
        start = i + 1;
    } else if (block[0] != 0x6A) {
        return false;
    }
    // The data runs up to the CC trailer. Example: 6A with k = 8 gives 6 bytes, and k = 2 gives an
    // empty data part.
    const CK_ULONG dataLen = k - 1 - start;
    if (dataLen > *pulOutLen || (out == nullptr && dataLen != 0))
        return false;
    if (dataLen != 0)
        std::memcpy(out, block + start, dataLen);
    *pulOutLen = dataLen;
    return true;
}

} // namespace keycore
