#pragma once
// DES secret keys and the common base of DES and triple DES. The ciphers run on the token, which
// receives the internal key with every command.

#include "crypto/obj_keybase.h"

#include <array>

namespace keycore {

class CDESKeyInterface : public CSecretKeyObj {
public:
    explicit CDESKeyInterface(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {}
    ~CDESKeyInterface() override;

    const CK_BYTE* GetInternalKey() const { return m_key.data(); }
    CK_ULONG GetInternalKeyLength() const { return m_ulKeyLen; }

protected:
    // Loads the internal key (at most 24 bytes; longer: CKR_KEY_SIZE_RANGE).
    CK_RV SetInternalKey(const CK_BYTE* pValue, CK_ULONG ulLen);

    std::array<CK_BYTE, 24> m_key{};
    CK_ULONG m_ulKeyLen = 0;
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
