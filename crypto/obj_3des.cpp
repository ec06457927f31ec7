/*
 * Registers the triple DES key creator with the object factory and loads the key bytes into the
 * internal key kept by the DES base class, which also supplies block-mode ciphers. CKA_VALUE is
 * range-checked here; a value handed in directly is only bounded by the base class's 24-byte
 * buffer.
 */
#include "crypto/obj_3des.h"

#include "pkcs11/obj_factory.h"
#include "runtime/fatal_assert.h"

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_3des;
// Evaluated when the library's static objects are initialized; the factory then builds a
// C3DESKeyObj for CKO_SECRET_KEY with CKK_DES3.
const bool keycore_registrar_obj_3des =
    ObjFactory::RegistObjCreator(CKO_SECRET_KEY, CKK_DES3, &MakeObjectOf<C3DESKeyObj>);

C3DESKeyObj::C3DESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId) {
    SetClassText("3DES Object");
}

CK_RV C3DESKeyObj::CreateDefaultAttrs() {
    return AddSecretKeyDefaults(CKK_DES3);
}

CK_RV C3DESKeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMech) {
    KEYCORE_ASSERT(NULL != pMech, "virtual CK_RV C3DESKeyObj::UpdateInternalKey(CK_MECHANISM_PTR)");
    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    if (value == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    // 16 bytes is the two-key form and 24 the three-key form; Run maps them to algorithm bytes
    // 0x11 and 0x12.
    if (value->GetLength() != 16 && value->GetLength() != 24)
        return CKR_KEY_SIZE_RANGE;
    return SetInternalKey(value->GetValue(), value->GetLength());
}

CK_RV C3DESKeyObj::UpdateInternalKeyValue(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) {
    KEYCORE_ASSERT(NULL != pMech && NULL != pValue,
                   "virtual CK_RV C3DESKeyObj::UpdateInternalKeyValue(CK_MECHANISM_PTR, CK_BYTE_PTR, CK_ULONG)");
    // No length check here: SetInternalKey only refuses lengths above 24 bytes.
    return SetInternalKey(pValue, ulLen);
}

CK_RV C3DESKeyObj::GetBlockSize(CK_MECHANISM_PTR, CK_ULONG_PTR pulSize) {
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = 8;
    return CKR_OK;
}

} // namespace keycore
