#include "pkcs11/p11_obj_mech.h"

#include "pkcs11/attr_list.h"
#include "pkcs11/obj_factory.h"

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_mech;
const bool keycore_registrar_obj_mech = ObjFactory::RegistObjCreator(CKO_MECHANISM, 0, &MakeObjectOf<CP11Obj_Mech>);

CP11Obj_Mech::CP11Obj_Mech(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {
    SetClassText("Mech Object");
}

CK_RV CP11Obj_Mech::CreateDefaultAttrs() {
    // CKA_CLASS is there so that a creation template, which always names the class, fits the object.
    return CAttrList().ULong(CKA_CLASS, CKO_MECHANISM).Empty(CKA_MECHANISM_TYPE).AddTo(*this);
}

} // namespace keycore
