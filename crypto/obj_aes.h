#pragma once
// AES secret keys. The cipher runs on the token, which receives the internal key with every command.

#include "crypto/obj_keybase.h"
#include "crypto/obj_token_cipher.h"

#include <array>
#include <cstdint>

namespace keycore {

class CAESKeyObj : public CSecretKeyObj {
public:
    explicit CAESKeyObj(CK_SLOT_ID slotId = 0);
    ~CAESKeyObj() override;

    CK_RV CreateDefaultAttrs() override;
    // CKM_AES_ECB (no parameter), CKM_AES_CBC and CKM_AES_CBC_PAD (a 16-byte IV), else
    // CKR_MECHANISM_INVALID; CKA_VALUE must exist (CKR_TEMPLATE_INCOMPLETE) and be 16, 24 or 32 bytes
    // long (CKR_ARGUMENTS_BAD). A null mechanism is a programming error.
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) override;
    // 16.
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMech, CK_ULONG_PTR pulSize) override;
    CK_RV UpdateInternalKeyValue(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) override;

    const CK_BYTE* GetInternalKey() const { return m_key.data(); }
    CK_ULONG GetInternalKeyLength() const { return m_ulKeyLen; }

    // The cipher on the key's token, with the internal key, over whole 16-byte blocks, sent in commands of
    // at most 1024 bytes. CBC continues the chain from the 16-byte IV and writes the last cipher block
    // back into it, so the next call goes on where this one ended. The caller holds the slot lock.
    // Slot or token missing: CKR_SESSION_HANDLE_INVALID; null buffers or length 0: CKR_ARGUMENTS_BAD;
    // not whole blocks: CKR_DATA_LEN_RANGE; no internal key: CKR_KEY_HANDLE_INVALID; a failed command:
    // CKR_GENERAL_ERROR (CKR_DEVICE_REMOVED when the token left), the output then zeroed and the IV
    // unchanged.
    CK_RV aes_ecb_Encrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen) const;
    CK_RV aes_ecb_Decrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen) const;
    CK_RV aes_cbc_Encrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const;
    CK_RV aes_cbc_Decrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const;

private:
    CK_RV Run(TokenCipherMode mode, const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const;

    std::array<CK_BYTE, 32> m_key{};
    CK_ULONG m_ulKeyLen = 0;
};

} // namespace keycore
