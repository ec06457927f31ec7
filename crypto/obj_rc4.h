#pragma once
// RC4 secret keys, run in software; the running key stream state is kept in the object.

#include "crypto/obj_keybase.h"

#include <mbedtls/arc4.h>

namespace keycore {

class CRC4KeyObj : public CSecretKeyObj {
public:
    explicit CRC4KeyObj(CK_SLOT_ID slotId = 0);
    ~CRC4KeyObj() override;

    CK_RV CreateDefaultAttrs() override;
    // Sets the state up from CKA_VALUE (CKR_TEMPLATE_INCOMPLETE without one; an empty value or one longer
    // than 256 bytes: CKR_KEY_SIZE_RANGE), so every init starts the key stream afresh.
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) override;
    // 1.
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMech, CK_ULONG_PTR pulSize) override;
    CK_RV UpdateInternalKeyValue(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) override;

    // Runs the key stream over the data (in and out may be the same). Without a loaded key:
    // CKR_KEY_HANDLE_INVALID.
    CK_RV Crypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen);

private:
    CK_RV SetupState(const CK_BYTE* pValue, CK_ULONG ulLen);

    mbedtls_arc4_context m_state;
    bool m_bLoaded = false;
};

} // namespace keycore
