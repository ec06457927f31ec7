/*
 * Implements RC2 (RFC 2268): key expansion into a 64-word schedule, single-block encryption and
 * decryption, and a secret-key object. The object loads the schedule from CKA_VALUE or from a
 * given value, together with the mechanism's effective-bits parameter. UpdateInternalKey or
 * UpdateInternalKeyValue must succeed before ECB or CBC use; until then those methods answer
 * CKR_KEY_HANDLE_INVALID. The block functions only read the schedule. CBC state lives in the
 * caller's IV buffer, which each call advances.
 */
#include "crypto/obj_rc2.h"

#include "pkcs11/obj_factory.h"
#include "runtime/fatal_assert.h"
#include "runtime/secure_wipe.h"

#include <cstring>

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_rc2;
// Runs during static initialisation and registers the class with the object factory for
// CKO_SECRET_KEY and CKK_RC2.
const bool keycore_registrar_obj_rc2 = ObjFactory::RegistObjCreator(CKO_SECRET_KEY, CKK_RC2, &MakeObjectOf<CRC2KeyObj>);

namespace {

constexpr size_t kRc2MaxKeyBytes = 128;
// This equals 128 key bytes times 8 bits, the largest effective size the expansion accepts.
constexpr unsigned kRc2MaxEffectiveBits = 1024;

// The permutation of RFC 2268, derived from the digits of pi.
constexpr unsigned char kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d, 0xc6, 0x7e, 0x37,
    0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2, 0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3,
    0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32, 0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0,
    0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82, 0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14,
    0xa7, 0x8c, 0xf1, 0xdc, 0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6,
    0x26, 0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03, 0xf8, 0x11,
    0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7, 0x08, 0xe8, 0xea, 0xde, 0x80,
    0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a, 0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74,
    0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec, 0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf,
    0x50, 0xa1, 0xf4, 0x70, 0x39, 0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55,
    0x97, 0x31, 0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9, 0xd3,
    0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9, 0x0d, 0x38, 0x34, 0x1b,
    0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e, 0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c,
    0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};

// Word i is rotated left by this amount after its mix step, and the reverse mix rotates it right
// by the same amount.
constexpr unsigned kMixShift[4] = {1, 2, 3, 5};

// Shift amounts here are 1 to 5, so 16 - s stays inside the word width.
uint16_t Rotl16(uint16_t x, unsigned s) {
    return static_cast<uint16_t>((x << s) | (x >> (16 - s)));
}
uint16_t Rotr16(uint16_t x, unsigned s) {
    return static_cast<uint16_t>((x >> s) | (x << (16 - s)));
}

// Words are little-endian: bytes 0x01, 0x02 make r[0] = 0x0201.
void LoadWords(const unsigned char in[8], uint16_t r[4]) {
    for (int i = 0; i < 4; ++i)
        r[i] = static_cast<uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
}
void StoreWords(const uint16_t r[4], unsigned char out[8]) {
    for (int i = 0; i < 4; ++i) {
        out[2 * i] = static_cast<unsigned char>(r[i]);
        out[2 * i + 1] = static_cast<unsigned char>(r[i] >> 8);
    }
}

// Each call consumes four schedule words, so a block's 16 mixes read k[0] through k[63] in order.
// (a & b) + (~a & c) takes b's bits where a is set and c's bits where it is clear. The two terms
// never share a bit, so the sum equals that bitwise choice.
void MixRound(const Rc2KeySchedule& s, uint16_t r[4], unsigned& j) {
    for (unsigned i = 0; i < 4; ++i) {
        const uint16_t a = r[(i + 3) % 4], b = r[(i + 2) % 4], c = r[(i + 1) % 4];
        r[i] = static_cast<uint16_t>(r[i] + s.k[j++] + (a & b) + (~a & c));
        r[i] = Rotl16(r[i], kMixShift[i]);
    }
}
// Word 0 adds the schedule word picked by r[3]'s low six bits; each later word uses the word just
// updated.
void MashRound(const Rc2KeySchedule& s, uint16_t r[4]) {
    for (unsigned i = 0; i < 4; ++i)
        r[i] = static_cast<uint16_t>(r[i] + s.k[r[(i + 3) % 4] & 63]);
}
// Undoes MixRound by walking words 3 down to 0. Each word is rotated right first, then its
// schedule word and choice term are subtracted, reading the schedule from k[63] downwards.
void RMixRound(const Rc2KeySchedule& s, uint16_t r[4], unsigned& j) {
    for (int i = 3; i >= 0; --i) {
        const uint16_t a = r[(i + 3) % 4], b = r[(i + 2) % 4], c = r[(i + 1) % 4];
        r[i] = Rotr16(r[i], kMixShift[i]);
        r[i] = static_cast<uint16_t>(r[i] - s.k[j--] - (a & b) - (~a & c));
    }
}
void RMashRound(const Rc2KeySchedule& s, uint16_t r[4]) {
    for (int i = 3; i >= 0; --i)
        r[i] = static_cast<uint16_t>(r[i] - s.k[r[(i + 3) % 4] & 63]);
}

} // namespace

// Returns false without writing for null pointers, an empty key, a key over 128 bytes, or
// effective bits outside 1 to 1024. The key is stretched to 128 bytes through the table, then cut
// to t8 bytes, with the top kept byte masked. For example, 64 bits gives t8 = 8 and mask 0xFF,
// while 63 bits gives t8 = 8 and mask 0x7F. The earlier bytes are recomputed backwards from there,
// then packed in pairs into 64 little-endian words.
bool Rc2ExpandKey(Rc2KeySchedule* pSchedule, const unsigned char* pKey, size_t keyLen, unsigned effectiveBits) {
    if (pSchedule == nullptr || pKey == nullptr || keyLen == 0 || keyLen > kRc2MaxKeyBytes || effectiveBits == 0 ||
        effectiveBits > kRc2MaxEffectiveBits)
        return false;
    unsigned char l[128];
    std::memcpy(l, pKey, keyLen);
    for (size_t i = keyLen; i < 128; ++i)
        l[i] = kPiTable[(l[i - 1] + l[i - keyLen]) & 0xFF];
    const unsigned t8 = (effectiveBits + 7) / 8;
    const unsigned tm = 0xFFu >> (8 * t8 - effectiveBits);
    l[128 - t8] = kPiTable[l[128 - t8] & tm];
    for (int i = 127 - static_cast<int>(t8); i >= 0; --i)
        l[i] = kPiTable[l[i + 1] ^ l[i + t8]];
    for (int i = 0; i < 64; ++i)
        pSchedule->k[i] = static_cast<uint16_t>(l[2 * i] | (l[2 * i + 1] << 8));
    // The expanded bytes are key material, so they are wiped before returning.
    SecureWipe(l, sizeof(l));
    return true;
}

void Rc2EncryptBlock(const Rc2KeySchedule& schedule, const unsigned char in[8], unsigned char out[8]) {
    uint16_t r[4];
    LoadWords(in, r);
    unsigned j = 0;
    // The pattern is five mixes, a mash, six mixes, a mash, five mixes; the mashes follow rounds 4
    // and 10, counted from 0.
    for (int round = 0; round < 16; ++round) {
        MixRound(schedule, r, j);
        if (round == 4 || round == 10)
            MashRound(schedule, r);
    }
    StoreWords(r, out);
}

void Rc2DecryptBlock(const Rc2KeySchedule& schedule, const unsigned char in[8], unsigned char out[8]) {
    uint16_t r[4];
    LoadWords(in, r);
    // Starts at the last schedule word because the reverse mix walks the schedule downwards. The
    // 5-6-5 pattern is symmetric, so the reverse mashes fall after the same round numbers.
    unsigned j = 63;
    for (int round = 0; round < 16; ++round) {
        RMixRound(schedule, r, j);
        if (round == 4 || round == 10)
            RMashRound(schedule, r);
    }
    StoreWords(r, out);
}

CRC2KeyObj::CRC2KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {
    SetClassText("RC2 Object");
}

// The schedule is key material and is wiped when the object is destroyed.
CRC2KeyObj::~CRC2KeyObj() {
    SecureWipe(&m_schedule, sizeof(m_schedule));
}

CK_RV CRC2KeyObj::CreateDefaultAttrs() {
    return AddSecretKeyDefaults(CKK_RC2);
}

CK_RV CRC2KeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMech) {
    KEYCORE_ASSERT(NULL != pMech, "virtual CK_RV CRC2KeyObj::UpdateInternalKey(CK_MECHANISM_PTR)");
    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    if (value == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    // A missing CKA_VALUE gives CKR_TEMPLATE_INCOMPLETE before the mechanism is looked at.
    return LoadSchedule(pMech, value->GetValue(), value->GetLength());
}

CK_RV CRC2KeyObj::UpdateInternalKeyValue(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) {
    KEYCORE_ASSERT(NULL != pMech && NULL != pValue,
                   "virtual CK_RV CRC2KeyObj::UpdateInternalKeyValue(CK_MECHANISM_PTR, CK_BYTE_PTR, CK_ULONG)");
    return LoadSchedule(pMech, pValue, ulLen);
}

CK_RV CRC2KeyObj::LoadSchedule(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) {
    if (pMech->pParameter == nullptr)
        return CKR_MECHANISM_PARAM_INVALID;
    // ECB needs at least an Rc2Params, while both CBC forms need exactly an Rc2CbcParams.
    switch (pMech->mechanism) {
    case CKM_RC2_ECB:
        if (pMech->ulParameterLen < sizeof(Rc2Params))
            return CKR_MECHANISM_PARAM_INVALID;
        break;
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD:
        if (pMech->ulParameterLen != sizeof(Rc2CbcParams))
            return CKR_MECHANISM_PARAM_INVALID;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    if (ulLen == 0)
        return CKR_KEY_SIZE_RANGE;
    // Both parameter forms begin with the effective key bits.
    CK_ULONG effectiveBits = 0;
    std::memcpy(&effectiveBits, pMech->pParameter, sizeof(effectiveBits));
    // Out-of-range values are replaced rather than refused: 0 and 2000 both become 1024.
    if (effectiveBits < 1 || effectiveBits > kRc2MaxEffectiveBits)
        effectiveBits = kRc2MaxEffectiveBits;
    // A longer value is cut to its first 128 bytes, so a 200-byte value expands exactly like those
    // 128.
    const size_t keyLen = ulLen < kRc2MaxKeyBytes ? ulLen : kRc2MaxKeyBytes;
    if (!Rc2ExpandKey(&m_schedule, pValue, keyLen, static_cast<unsigned>(effectiveBits)))
        return CKR_KEY_SIZE_RANGE;
    // Set only on success; a failed load leaves the flag as it was.
    m_bLoaded = true;
    return CKR_OK;
}

CK_RV CRC2KeyObj::GetBlockSize(CK_MECHANISM_PTR, CK_ULONG_PTR pulSize) {
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = kRc2BlockSize;
    return CKR_OK;
}

CK_RV CRC2KeyObj::EcbEncrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen) const {
    if (!m_bLoaded)
        return CKR_KEY_HANDLE_INVALID;
    // A length of 0 with null buffers is accepted and does nothing.
    if ((pIn == nullptr || pOut == nullptr) && ulLen != 0)
        return CKR_ARGUMENTS_BAD;
    // Only whole blocks are accepted and nothing is padded here. 20 bytes give CKR_DATA_LEN_RANGE;
    // 16 bytes are processed as two blocks.
    if (ulLen % kRc2BlockSize != 0)
        return CKR_DATA_LEN_RANGE;
    for (CK_ULONG pos = 0; pos < ulLen; pos += kRc2BlockSize)
        Rc2EncryptBlock(m_schedule, pIn + pos, pOut + pos);
    return CKR_OK;
}

CK_RV CRC2KeyObj::EcbDecrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen) const {
    if (!m_bLoaded)
        return CKR_KEY_HANDLE_INVALID;
    if ((pIn == nullptr || pOut == nullptr) && ulLen != 0)
        return CKR_ARGUMENTS_BAD;
    if (ulLen % kRc2BlockSize != 0)
        return CKR_DATA_LEN_RANGE;
    for (CK_ULONG pos = 0; pos < ulLen; pos += kRc2BlockSize)
        Rc2DecryptBlock(m_schedule, pIn + pos, pOut + pos);
    return CKR_OK;
}

CK_RV CRC2KeyObj::CbcEncrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const {
    if (!m_bLoaded)
        return CKR_KEY_HANDLE_INVALID;
    if (pIv == nullptr || ((pIn == nullptr || pOut == nullptr) && ulLen != 0))
        return CKR_ARGUMENTS_BAD;
    if (ulLen % kRc2BlockSize != 0)
        return CKR_DATA_LEN_RANGE;
    unsigned char block[kRc2BlockSize];
    for (CK_ULONG pos = 0; pos < ulLen; pos += kRc2BlockSize) {
        for (CK_ULONG i = 0; i < kRc2BlockSize; ++i)
            block[i] = pIn[pos + i] ^ pIv[i];
        Rc2EncryptBlock(m_schedule, block, pOut + pos);
        // The IV buffer ends up holding the last ciphertext block, so the next call continues the
        // same chain.
        std::memcpy(pIv, pOut + pos, kRc2BlockSize);
    }
    return CKR_OK;
}

CK_RV CRC2KeyObj::CbcDecrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const {
    if (!m_bLoaded)
        return CKR_KEY_HANDLE_INVALID;
    if (pIv == nullptr || ((pIn == nullptr || pOut == nullptr) && ulLen != 0))
        return CKR_ARGUMENTS_BAD;
    if (ulLen % kRc2BlockSize != 0)
        return CKR_DATA_LEN_RANGE;
    unsigned char cipher[kRc2BlockSize];
    for (CK_ULONG pos = 0; pos < ulLen; pos += kRc2BlockSize) {
        // Kept before decrypting, so that in and out may be the same buffer.
        std::memcpy(cipher, pIn + pos, kRc2BlockSize);
        Rc2DecryptBlock(m_schedule, cipher, pOut + pos);
        for (CK_ULONG i = 0; i < kRc2BlockSize; ++i)
            pOut[pos + i] ^= pIv[i];
        // As in encryption, the IV ends up as the last ciphertext block, taken from the saved copy
        // before pOut could overwrite it.
        std::memcpy(pIv, cipher, kRc2BlockSize);
    }
    return CKR_OK;
}

} // namespace keycore
