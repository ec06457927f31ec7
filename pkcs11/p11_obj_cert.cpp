/*
 * Builds X.509 certificate objects for the factory and fills their CKA_VALUE from the token rather
 * than from the object block. The registrar below hooks the class into ObjFactory during static
 * initialization. CreateDefaultAttrs supplies the attributes that LoadUpdateObject later requires
 * and sets. LoadUpdateObject reads the block first, then opens the container named in
 * CKA_CONTAINER_NAME and exports the certificate from it.
 */
#include "pkcs11/p11_obj_cert.h"

#include "device/token_base.h"
#include "pkcs11/attr_list.h"
#include "pkcs11/obj_factory.h"
#include "pkcs11/p11_attr_types.h"

#include <vector>

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_cert;
// The bool holds the result of registering the creator for CKO_CERTIFICATE with CKC_X_509; the
// extern "C" name lets the link keep it.
const bool keycore_registrar_obj_cert =
    ObjFactory::RegistObjCreator(CKO_CERTIFICATE, CKC_X_509, &MakeObjectOf<CP11Obj_Cert>);

CP11Obj_Cert::CP11Obj_Cert(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {
    SetClassText("Certificate Object");
}

// CKA_TRUSTED, CKA_ENCRYPT and CKA_VALUE must exist for LoadUpdateObject, because SetAttr only
// changes attributes that are already present.
CK_RV CP11Obj_Cert::CreateDefaultAttrs() {
    return CAttrList()
        .ULong(CKA_CLASS, CKO_CERTIFICATE)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, false)
        .Bool(CKA_MODIFIABLE, true)
        .Empty(CKA_LABEL)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Empty(CKA_SUBJECT)
        .Empty(CKA_ID)
        .Empty(CKA_ISSUER)
        .Empty(CKA_SERIAL_NUMBER)
        .Empty(CKA_VALUE)
        .Empty(CKA_CONTAINER_NAME)
        .Bool(CKA_TRUSTED, true)
        .Empty(CKA_FRIENDLY_NAME)
        .Bool(CKA_DESTROYABLE, true)
        .Bool(CKA_COPYABLE, true)
        .Empty(CKA_KV_CTN_ID)
        .Bool(CKA_ENCRYPT, true)
        .Empty(CKA_KV_FILE_NAME)
        .AddTo(*this);
}

CK_RV CP11Obj_Cert::SetContainerName(const std::string& name) {
    // Adding one to the length stores the terminating zero, so "ab" becomes 3 bytes and
    // GetTextAttr stops at the zero.
    return SetAttr(CKA_CONTAINER_NAME, name.c_str(), static_cast<CK_ULONG>(name.size() + 1));
}

bool CP11Obj_Cert::IsStoredAttr(CK_ATTRIBUTE_TYPE type) const {
    // These types are left out of the block because LoadUpdateObject sets CKA_TRUSTED and
    // CKA_VALUE again after every load.
    return type != CKA_VALUE && type != CKA_TRUSTED && type != CKA_FRIENDLY_NAME && CP11ObjBase::IsStoredAttr(type);
}

CK_RV CP11Obj_Cert::LoadUpdateObject(bool bPublic, const CK_BYTE* pBlock, CK_ULONG ulSize) {
    CK_RV rv = CP11ObjBase::LoadUpdateObject(bPublic, pBlock, ulSize);
    if (rv != CKR_OK)
        return rv;
    CTokenBase* token = FindToken();
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;
    if (!HasAttr(CKA_TRUSTED) || !HasAttr(CKA_ENCRYPT) || !HasAttr(CKA_VALUE))
        return CKR_TEMPLATE_INCOMPLETE;
    // Whatever the block held, a loaded certificate is trusted.
    const CK_BBOOL trusted = CK_TRUE;
    rv = SetAttr(CKA_TRUSTED, &trusted, 1);
    if (rv != CKR_OK)
        return rv;
    std::string containerName;
    if (!GetTextAttr(CKA_CONTAINER_NAME, &containerName))
        return CKR_GENERAL_ERROR;

    uint16_t containerId = 0;
    if (token->OpenContainer(token->GetApplicationId(), containerName.c_str(), &containerId) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    CK_BBOOL exchange = CK_FALSE;
    // Only a one-byte CKA_ENCRYPT equal to CK_TRUE selects the exchange certificate; a FALSE or
    // malformed value selects the signature one.
    const bool signing = !(GetBoolAttr(CKA_ENCRYPT, &exchange) && exchange == CK_TRUE);
    std::vector<CK_BYTE> certificate(kCertificateExportCapacity);
    CK_ULONG certLen = kCertificateExportCapacity;
    // certLen goes in as the buffer capacity and comes back as the certificate length; a reported
    // length above the capacity is refused.
    if (token->ExportCertificate(token->GetApplicationId(), containerId, signing, certificate.data(), &certLen) !=
            kSwSuccess ||
        certLen > kCertificateExportCapacity)
        return CKR_GENERAL_ERROR;
    return SetAttr(CKA_VALUE, certificate.data(), certLen);
}

} // namespace keycore
