#pragma once
// Generic secret keys (CKK_GENERIC_SECRET): values for derivation, never used by a cipher.

#include "crypto/obj_keybase.h"

namespace keycore {

class CGenericSKObj : public CSecretKeyObj {
public:
    explicit CGenericSKObj(CK_SLOT_ID slotId = 0);

    CK_RV CreateDefaultAttrs() override;
    // Takes no mechanism: a non-null one gives CKR_ARGUMENTS_BAD; CKA_VALUE must exist
    // (CKR_TEMPLATE_INCOMPLETE). Nothing is loaded.
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) override;
    // No block size: CKR_GENERAL_ERROR.
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMech, CK_ULONG_PTR pulSize) override;
    // CKR_FUNCTION_NOT_SUPPORTED.
    CK_RV UpdateInternalKeyValue(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) override;
};

} // namespace keycore
