#pragma once
// AES secret keys. The cipher runs on the token, which receives the internal key with every command.

#include "crypto/obj_keybase.h"

#include <array>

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

private:
    std::array<CK_BYTE, 32> m_key{};
    CK_ULONG m_ulKeyLen = 0;
};

} // namespace keycore
