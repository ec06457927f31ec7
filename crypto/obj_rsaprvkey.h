#pragma once
// RSA private key objects. The private key of a token key lives in its container only: after the
// import the object keeps none of the private components.

#include "crypto/obj_rsakey.h"

namespace keycore {

class CP11Obj_RSAPrvKey : public CP11RSAKeyObj {
public:
    explicit CP11Obj_RSAPrvKey(CK_SLOT_ID slotId = 0);

    CK_RV CreateDefaultAttrs() override;
    // A null mechanism: CKR_ARGUMENTS_BAD; the mechanism check; slot (CKR_SLOT_ID_INVALID) and token
    // (CKR_DEVICE_REMOVED). A token with hardware CKM_RSA_PKCS: CKR_OK with nothing loaded; otherwise all
    // eight components are loaded (CKR_GENERAL_ERROR when one is absent).
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) override;
    // Checks the components (CKR_TEMPLATE_INCONSISTENT), normalises D for a consistent key, sends the key
    // to the token into the container of a key with the same modulus or a new one, then stores the
    // container name and empties the six private components. The caller holds the slot lock.
    CK_RV ImportKeyToToken() override;
    // CKA_DECRYPT: TRUE 2, FALSE 5, absent or not one byte 0.
    CK_ULONG GetKeyUsageCode() const override;

protected:
    CK_ATTRIBUTE_TYPE SignatureUsageType() const override { return CKA_SIGN; }
    CK_ATTRIBUTE_TYPE ExchangeUsageType() const override { return CKA_DECRYPT; }

private:
    CK_RV CheckAndLoadComponents(CK_ULONG* pulModulusLen);
    CK_RV NormalisePrivateExponent();
};

} // namespace keycore
