#pragma once
// RC2 secret keys (RFC 2268), run in software with the key schedule kept in the object.

#include "crypto/obj_keybase.h"

#include <cstdint>

namespace keycore {

inline constexpr CK_ULONG kRc2BlockSize = 8;

// The mechanism parameters of PKCS #11 for RC2 (the PKCS#11 header in use does not carry them): ECB
// takes the effective key bits alone, CBC the bits and the IV.
using Rc2Params = CK_ULONG;
struct Rc2CbcParams {
    CK_ULONG ulEffectiveBits;
    CK_BYTE iv[8];
};

// The 64 16-bit words of an expanded RC2 key.
struct Rc2KeySchedule {
    uint16_t k[64];
};

// Expands a key of 1 to 128 bytes with the effective key bits (1..1024). False for a null key or a
// length outside that range; the schedule is then untouched.
bool Rc2ExpandKey(Rc2KeySchedule* pSchedule, const unsigned char* pKey, size_t keyLen, unsigned effectiveBits);
// One 8-byte block; in and out may be the same buffer.
void Rc2EncryptBlock(const Rc2KeySchedule& schedule, const unsigned char in[8], unsigned char out[8]);
void Rc2DecryptBlock(const Rc2KeySchedule& schedule, const unsigned char in[8], unsigned char out[8]);

class CRC2KeyObj : public CSecretKeyObj {
public:
    explicit CRC2KeyObj(CK_SLOT_ID slotId = 0);
    ~CRC2KeyObj() override;

    CK_RV CreateDefaultAttrs() override;
    // CKA_VALUE must exist (CKR_TEMPLATE_INCOMPLETE). CKM_RC2_ECB with a parameter of at least 8 bytes,
    // CKM_RC2_CBC and CKM_RC2_CBC_PAD with exactly 16 (effective bits, then the IV): other lengths or no
    // parameter CKR_MECHANISM_PARAM_INVALID, other mechanisms CKR_MECHANISM_INVALID. The effective bits
    // are the first CK_ULONG of the parameter (below 1 or above 1024: 1024); at most 128 key bytes count.
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) override;
    // 8.
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMech, CK_ULONG_PTR pulSize) override;
    CK_RV UpdateInternalKeyValue(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) override;

    // ECB over whole blocks (ulLen a multiple of 8, else CKR_DATA_LEN_RANGE); CBC with the 8-byte IV,
    // which is updated in place to continue the chain. Without a loaded key: CKR_KEY_HANDLE_INVALID.
    CK_RV EcbEncrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen) const;
    CK_RV EcbDecrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen) const;
    CK_RV CbcEncrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const;
    CK_RV CbcDecrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const;

private:
    CK_RV LoadSchedule(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen);

    Rc2KeySchedule m_schedule{};
    bool m_bLoaded = false;
};

} // namespace keycore
