#pragma once
// Data objects (CKO_DATA): application data kept as CKA_VALUE, stored whole in the object block.

#include "pkcs11/p11_obj_base.h"

namespace keycore {

class CP11Obj_Data : public CP11ObjBase {
public:
    explicit CP11Obj_Data(CK_SLOT_ID slotId = 0);
    CK_RV CreateDefaultAttrs() override;
};

} // namespace keycore
