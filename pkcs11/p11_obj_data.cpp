/*
 * Creates CKO_DATA objects through the factory, which registers them under certificate type 0, and
 * gives them their defaults: a non-token, public, modifiable object with an empty value, label,
 * application and object ID.
 */
#include "pkcs11/p11_obj_data.h"

#include "pkcs11/attr_list.h"
#include "pkcs11/obj_factory.h"
#include "pkcs11/p11_attr_types.h"

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_data;
const bool keycore_registrar_obj_data = ObjFactory::RegistObjCreator(CKO_DATA, 0, &MakeObjectOf<CP11Obj_Data>);

CP11Obj_Data::CP11Obj_Data(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {
    SetClassText("Data Object");
}

// Every default is added with AddTo; the result is the CK_RV that AddTo returns.
CK_RV CP11Obj_Data::CreateDefaultAttrs() {
    return CAttrList()
        .ULong(CKA_CLASS, CKO_DATA)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, false)
        .Empty(CKA_LABEL)
        .Bool(CKA_MODIFIABLE, true)
        .Empty(CKA_APPLICATION)
        .Empty(CKA_VALUE)
        .Empty(CKA_OBJECT_ID)
        .Bool(CKA_DESTROYABLE, true)
        .Bool(CKA_COPYABLE, true)
        .Empty(CKA_KV_FILE_NAME)
        .AddTo(*this);
}

} // namespace keycore
