#pragma once
// Mechanism objects (CKO_MECHANISM): their class and one CKA_MECHANISM_TYPE.

#include "pkcs11/p11_obj_base.h"

namespace keycore {

class CP11Obj_Mech : public CP11ObjBase {
public:
    explicit CP11Obj_Mech(CK_SLOT_ID slotId = 0);
    CK_RV CreateDefaultAttrs() override;
};

} // namespace keycore
