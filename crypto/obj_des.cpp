#include "crypto/obj_des.h"

#include "pkcs11/obj_factory.h"
#include "runtime/fatal_assert.h"
#include "runtime/secure_wipe.h"

#include <cstring>

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_des;
const bool keycore_registrar_obj_des = ObjFactory::RegistObjCreator(CKO_SECRET_KEY, CKK_DES, &MakeObjectOf<CDESKeyObj>);

namespace {
constexpr CK_ULONG kDesKeyLength = 8;
} // namespace

CDESKeyInterface::~CDESKeyInterface() {
    SecureWipe(m_key.data(), m_key.size());
}

CK_RV CDESKeyInterface::SetInternalKey(const CK_BYTE* pValue, CK_ULONG ulLen) {
    if (ulLen > m_key.size())
        return CKR_KEY_SIZE_RANGE;
    SecureWipe(m_key.data(), m_key.size());
    if (ulLen != 0)
        std::memcpy(m_key.data(), pValue, ulLen);
    m_ulKeyLen = ulLen;
    return CKR_OK;
}

CDESKeyObj::CDESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId) {
    SetClassText("DES Object");
}

CK_RV CDESKeyObj::CreateDefaultAttrs() {
    return AddSecretKeyDefaults(CKK_DES);
}

CK_RV CDESKeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMech) {
    KEYCORE_ASSERT(NULL != pMech, "virtual CK_RV CDESKeyObj::UpdateInternalKey(CK_MECHANISM_PTR)");
    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    if (value == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    // Creation checks the length; a value loaded from a damaged object file is refused here.
    if (value->GetLength() != kDesKeyLength)
        return CKR_KEY_SIZE_RANGE;
    return SetInternalKey(value->GetValue(), value->GetLength());
}

CK_RV CDESKeyObj::UpdateInternalKeyValue(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) {
    KEYCORE_ASSERT(NULL != pMech && NULL != pValue && 8 == ulLen,
                   "virtual CK_RV CDESKeyObj::UpdateInternalKeyValue(CK_MECHANISM_PTR, CK_BYTE_PTR, CK_ULONG)");
    return SetInternalKey(pValue, ulLen);
}

CK_RV CDESKeyObj::GetBlockSize(CK_MECHANISM_PTR pMech, CK_ULONG_PTR pulSize) {
    if (pMech == nullptr || pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    switch (pMech->mechanism) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
        *pulSize = 8;
        return CKR_OK;
    case CKM_DES_OFB64:
    case CKM_DES_OFB8:
    case CKM_DES_CFB64:
    case CKM_DES_CFB8:
        *pulSize = 1;
        return CKR_OK;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

} // namespace keycore
