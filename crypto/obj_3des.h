#pragma once
// Triple DES secret keys (two- or three-key). The cipher runs on the token.

#include "crypto/obj_des.h"

namespace keycore {

class C3DESKeyObj : public CDESKeyInterface {
public:
    explicit C3DESKeyObj(CK_SLOT_ID slotId = 0);

    CK_RV CreateDefaultAttrs() override;
    // CKA_VALUE (24 bytes) becomes the internal key. No CKA_VALUE: CKR_TEMPLATE_INCOMPLETE; a value that
    // is not 16 or 24 bytes: CKR_KEY_SIZE_RANGE.
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) override;
    // 8.
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMech, CK_ULONG_PTR pulSize) override;
    // Takes the length as given (16 or 24 bytes).
    CK_RV UpdateInternalKeyValue(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) override;
};

} // namespace keycore
