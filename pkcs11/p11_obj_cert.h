#pragma once
// X.509 certificate objects. The certificate itself lives in its container on the token, not in the
// object block: loading the block fetches it from the container.

#include "pkcs11/p11_obj_base.h"

#include <string>

namespace keycore {

// Capacity for a certificate exported from a container.
inline constexpr CK_ULONG kCertificateExportCapacity = 4096;

class CP11Obj_Cert : public CP11ObjBase {
public:
    explicit CP11Obj_Cert(CK_SLOT_ID slotId = 0);
    CK_RV CreateDefaultAttrs() override;
    // The block as for every object, then CKA_TRUSTED TRUE and CKA_VALUE from the container named by
    // CKA_CONTAINER_NAME (the exchange certificate when CKA_ENCRYPT is TRUE, else the signature one).
    // CKR_DEVICE_REMOVED (no slot or token), CKR_TEMPLATE_INCOMPLETE, CKR_GENERAL_ERROR (no container
    // name, no certificate), CKR_DEVICE_ERROR (container not opened). The caller holds the slot lock.
    CK_RV LoadUpdateObject(bool bPublic, const CK_BYTE* pBlock, CK_ULONG ulSize) override;
    // Stores the name with its terminating zero in CKA_CONTAINER_NAME.
    CK_RV SetContainerName(const std::string& name) override;
    // Not CKA_VALUE, CKA_TRUSTED, CKA_FRIENDLY_NAME (nor CKA_TOKEN).
    bool IsStoredAttr(CK_ATTRIBUTE_TYPE type) const override;
};

} // namespace keycore
