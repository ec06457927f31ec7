/*
 * Implements the generic secret key, registered for CKK_GENERIC_SECRET. It takes the shared
 * secret-key defaults and turns down every cipher-related call.
 */
#include "crypto/obj_generalKey.h"

#include "pkcs11/obj_factory.h"

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_generic_secret;
const bool keycore_registrar_obj_generic_secret =
    ObjFactory::RegistObjCreator(CKO_SECRET_KEY, CKK_GENERIC_SECRET, &MakeObjectOf<CGenericSKObj>);

CGenericSKObj::CGenericSKObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {
    SetClassText("General Secret Object");
}

CK_RV CGenericSKObj::CreateDefaultAttrs() {
    return AddSecretKeyDefaults(CKK_GENERIC_SECRET);
}

CK_RV CGenericSKObj::UpdateInternalKey(CK_MECHANISM_PTR pMech) {
    if (pMech != nullptr)
        return CKR_ARGUMENTS_BAD;
    // Only presence is checked, so an empty CKA_VALUE passes.
    return HasAttr(CKA_VALUE) ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

CK_RV CGenericSKObj::GetBlockSize(CK_MECHANISM_PTR, CK_ULONG_PTR) {
    // Always fails whatever the mechanism, and leaves the output untouched.
    return CKR_GENERAL_ERROR;
}

CK_RV CGenericSKObj::UpdateInternalKeyValue(CK_MECHANISM_PTR, const CK_BYTE*, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

} // namespace keycore
