#pragma once
// DES secret keys and the common base of DES and triple DES. The ciphers run on the token, which
// receives the internal key with every command.

#include "crypto/obj_keybase.h"
#include "crypto/obj_token_cipher.h"

#include <array>
#include <cstdint>

namespace keycore {

class CDESKeyInterface : public CSecretKeyObj {
public:
    explicit CDESKeyInterface(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {}
    ~CDESKeyInterface() override;

    const CK_BYTE* GetInternalKey() const { return m_key.data(); }
    CK_ULONG GetInternalKeyLength() const { return m_ulKeyLen; }

    // The cipher on the key's token, with the internal key (8 bytes DES, 16 or 24 triple DES), over
    // whole 8-byte blocks, sent in commands of at most 1024 bytes. CBC continues the chain from the
    // 8-byte IV and writes the last cipher block back into it. The caller holds the slot lock.
    // Slot unknown: CKR_GENERAL_ERROR; no token: CKR_TOKEN_NOT_PRESENT; null buffers or length 0:
    // CKR_ARGUMENTS_BAD; not whole blocks: CKR_DATA_LEN_RANGE; no internal key: CKR_KEY_HANDLE_INVALID;
    // a failed command: CKR_GENERAL_ERROR (CKR_DEVICE_REMOVED when the token left), the output then
    // zeroed and the IV unchanged. ECB reports like CBC: a failed command must never let the caller take
    // the untouched or stale output for the cipher text.
    CK_RV ecb_Encrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen) const;
    CK_RV ecb_Decrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen) const;
    CK_RV cbc_Encrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const;
    CK_RV cbc_Decrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const;

protected:
    // Loads the internal key (at most 24 bytes; longer: CKR_KEY_SIZE_RANGE).
    CK_RV SetInternalKey(const CK_BYTE* pValue, CK_ULONG ulLen);

    std::array<CK_BYTE, 24> m_key{};
    CK_ULONG m_ulKeyLen = 0;

private:
    CK_RV Run(TokenCipherMode mode, const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const;
};

class CDESKeyObj : public CDESKeyInterface {
public:
    explicit CDESKeyObj(CK_SLOT_ID slotId = 0);

    CK_RV CreateDefaultAttrs() override;
    // CKA_VALUE (8 bytes) becomes the internal key; the mechanism is not checked here. No CKA_VALUE:
    // CKR_TEMPLATE_INCOMPLETE; another length: CKR_KEY_SIZE_RANGE.
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) override;
    // 8 for the ECB and CBC mechanisms, 1 for the OFB and CFB ones, else CKR_MECHANISM_INVALID.
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMech, CK_ULONG_PTR pulSize) override;
    // The value must be 8 bytes (a programming error otherwise).
    CK_RV UpdateInternalKeyValue(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) override;
};

} // namespace keycore
