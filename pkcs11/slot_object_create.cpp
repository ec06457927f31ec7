// Objects made from templates (C_CreateObject), generated secret keys (C_GenerateKey) and the
// destruction of objects (C_DestroyObject). Session objects live in the slot's map only; token
// objects are also written to the token (slot_object_store.cpp).
#include "pkcs11/key_generators.h"
#include "pkcs11/obj_factory.h"
#include "pkcs11/obj_template.h"
#include "pkcs11/p11_attr_types.h"
#include "pkcs11/p11_session.h"
#include "pkcs11/slot.h"
#include "pkcs11/template_rules.h"
#include "runtime/certificate_fields.h"
#include "runtime/secure_wipe.h"

#include <vector>

namespace keycore {

namespace {

// The value of a CK_ULONG entry of the template: false when absent, *pMalformed when its length is
// not that of a CK_ULONG or its value is missing.
bool TemplateULong(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_ULONG* pValue,
                   bool* pMalformed) {
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        if (pTemplate[i].type != type)
            continue;
        if (pTemplate[i].pValue == nullptr || pTemplate[i].ulValueLen != sizeof(CK_ULONG)) {
            *pMalformed = true;
            return false;
        }
        *pValue = *static_cast<const CK_ULONG*>(pTemplate[i].pValue);
        return true;
    }
    return false;
}

// A private exponent shorter than the modulus is given the modulus's length (leading zeros), as the
// token and the object file expect numbers of the key's length.
CK_RV PadPrivateExponent(CP11ObjBase& key) {
    std::vector<CK_BYTE> modulus, exponent;
    CK_RV rv = CKR_OK;
    if (key.GetBytesAttr(CKA_MODULUS, &modulus) && key.GetBytesAttr(CKA_PRIVATE_EXPONENT, &exponent) &&
        !exponent.empty() && exponent.size() < modulus.size()) {
        std::vector<CK_BYTE> padded;
        padded.reserve(modulus.size());
        padded.assign(modulus.size() - exponent.size(), 0);
        padded.insert(padded.end(), exponent.begin(), exponent.end());
        rv = key.SetAttr(CKA_PRIVATE_EXPONENT, padded.data(), padded.size());
        SecureWipe(padded);
    }
    // The copy is wiped on every path, the usual one (an exponent as long as the modulus) included.
    SecureWipe(exponent);
    return rv;
}

// A certificate given as its value alone gets the issuer and serial number clients search by, taken
// from the value.
void CompleteCertificateFields(CP11ObjBase& certificate) {
    std::vector<CK_BYTE> value;
    CertificateFields fields;
    if (!certificate.GetBytesAttr(CKA_VALUE, &value) || !ReadCertificateFields(value.data(), value.size(), &fields))
        return;
    std::vector<CK_BYTE> present;
    if (!certificate.GetBytesAttr(CKA_ISSUER, &present) || present.empty())
        certificate.SetAttr(CKA_ISSUER, fields.issuer.data(), fields.issuer.size());
    if (!certificate.GetBytesAttr(CKA_SERIAL_NUMBER, &present) || present.empty())
        certificate.SetAttr(CKA_SERIAL_NUMBER, fields.serialNumber.data(), fields.serialNumber.size());
}

} // namespace

CK_RV CSlot::AddNewObject(std::shared_ptr<CP11ObjBase> object, CP11Session* pSession, CK_OBJECT_HANDLE_PTR phObject) {
    CK_OBJECT_HANDLE handle = 0;
    if (object->IsOnToken()) {
        if (AllocateTokenHandle(object->IsPrivate(), &handle) != CKR_OK)
            return CKR_GENERAL_ERROR;
    } else {
        handle = AllocateSessionHandle();
        if (pSession != nullptr)
            object->SetCreatorSession(pSession->Handle());
    }
    object->SetHandle(handle);
    if (!m_objects.emplace(handle, object).second)
        return CKR_GENERAL_ERROR;
    if (object->IsOnToken()) {
        if (CK_RV rv = WriteObject(*object); rv != CKR_OK) {
            m_objects.erase(handle);
            return rv;
        }
    }
    *phObject = handle;
    return CKR_OK;
}

CK_RV CSlot::CreateObject(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject,
                          CP11Session* pSession) {
    if (GetToken() == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    bool malformed = false;
    CK_OBJECT_CLASS objectClass = 0;
    if (!TemplateULong(pTemplate, ulCount, CKA_CLASS, &objectClass, &malformed))
        return malformed ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_TEMPLATE_INCONSISTENT;
    CK_KEY_TYPE keyType = 0;
    const bool isKey = objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
    if (isKey && !TemplateULong(pTemplate, ulCount, CKA_KEY_TYPE, &keyType, &malformed))
        return malformed ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_TEMPLATE_INCONSISTENT;
    if (!CheckTemplate(pTemplate, ulCount, objectClass, keyType, TemplateUse::Creation))
        return CKR_TEMPLATE_INCOMPLETE;
    const bool onToken = TemplateSetsTrue(pTemplate, ulCount, CKA_TOKEN);
    if (onToken && pSession != nullptr && !pSession->IsReadWrite())
        return CKR_SESSION_READ_ONLY;
    // A token certificate or public key goes into a container, and the token lets only its user write
    // containers (it answers "security status not satisfied" otherwise). Clients log in and try again
    // when told so, before anything is sent.
    if (onToken && (objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY) && !IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;

    std::shared_ptr<CP11ObjBase> object;
    switch (objectClass) {
    case CKO_DATA:
    case CKO_CERTIFICATE:
    case CKO_SECRET_KEY:
    case CKO_MECHANISM:
        object = ObjFactory::CreateObject(pTemplate, ulCount, m_slotId);
        if (!object)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        object = ObjFactory::CreateObject(pTemplate, ulCount, m_slotId);
        if (!object)
            return CKR_ATTRIBUTE_TYPE_INVALID;
        break;
    default:
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (objectClass == CKO_CERTIFICATE)
        CompleteCertificateFields(*object);
    // Private objects (by the template or by the class's default) need the user.
    if (object->IsPrivate() && !IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    if (objectClass == CKO_PRIVATE_KEY && keyType == CKK_RSA) {
        if (CK_RV rv = PadPrivateExponent(*object); rv != CKR_OK)
            return rv;
    }
    if (object->IsOnToken() && (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY)) {
        if (CK_RV rv = object->ImportKeyToToken(); rv != CKR_OK)
            return rv;
    }
    return AddNewObject(std::move(object), pSession, phObject);
}

CK_RV CSlot::GenerateKey(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                         CK_OBJECT_HANDLE_PTR phKey, CP11Session* pSession) {
    if (pMechanism == nullptr || phKey == nullptr || (pTemplate == nullptr && ulCount != 0))
        return CKR_ARGUMENTS_BAD;
    if (GetToken() == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    if (pMechanism->mechanism == kMechanismScb2KeyGen || pMechanism->mechanism == kMechanismSsf33KeyGen)
        return CKR_MECHANISM_INVALID;
    bool malformed = false;
    CK_KEY_TYPE keyType = 0;
    TemplateULong(pTemplate, ulCount, CKA_KEY_TYPE, &keyType, &malformed);
    if (malformed)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!CheckTemplate(pTemplate, ulCount, CKO_SECRET_KEY, keyType, TemplateUse::Generation))
        return CKR_TEMPLATE_INCOMPLETE;
    const KeyGenerators& generators = RegisteredKeyGenerators();
    if (generators.secretKey == nullptr)
        return CKR_MECHANISM_INVALID;
    std::unique_ptr<CP11ObjBase> made;
    if (CK_RV rv = generators.secretKey(pMechanism, pTemplate, ulCount, m_slotId, &made); rv != CKR_OK)
        return rv;
    std::shared_ptr<CP11ObjBase> key(std::move(made));
    if (key->IsPrivate() && !IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    if (key->IsOnToken() && pSession != nullptr && !pSession->IsReadWrite())
        return CKR_SESSION_READ_ONLY;
    return AddNewObject(std::move(key), pSession, phKey);
}

CK_RV CSlot::DestroyObject(CK_OBJECT_HANDLE hObject, CP11Session* pSession) {
    if (GetToken() == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    const auto found = m_objects.find(hObject);
    if (found == m_objects.end() || !found->second)
        return CKR_OBJECT_HANDLE_INVALID;
    const std::shared_ptr<CP11ObjBase> object = found->second;
    if (object->IsOnToken() && pSession != nullptr && !pSession->IsReadWrite())
        return CKR_SESSION_READ_ONLY;
    if (object->IsPrivate() && !IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    CK_BBOOL destroyable = CK_TRUE;
    if (object->GetBoolAttr(CKA_DESTROYABLE, &destroyable) && destroyable == CK_FALSE)
        return CKR_ACTION_PROHIBITED;
    if (!object->IsOnToken()) {
        m_objects.erase(found);
        return CKR_OK;
    }
    const CK_OBJECT_CLASS objectClass = object->GetObjectClass();
    if (objectClass == CK_UNAVAILABLE_INFORMATION)
        return CKR_GENERAL_ERROR;
    if (objectClass == CKO_DATA || objectClass == CKO_SECRET_KEY) {
        std::string fileName;
        object->GetTextAttr(CKA_KV_FILE_NAME, &fileName);
        m_objects.erase(found);
        DeleteObjectFile(fileName);
        return CKR_OK;
    }
    std::string container;
    if (!object->GetTextAttr(CKA_CONTAINER_NAME, &container) || container.empty())
        return CKR_GENERAL_ERROR;
    if (objectClass == CKO_CERTIFICATE && ContainerHoldsKeys(container))
        return CKR_ACTION_PROHIBITED;
    return DeleteContainerAndObjects(container);
}

} // namespace keycore
