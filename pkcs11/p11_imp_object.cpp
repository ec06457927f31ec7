// C_CreateObject, C_DestroyObject, C_GetAttributeValue and C_SetAttributeValue.
#include "pkcs11/entry_frame.h"
#include "pkcs11/obj_template.h"
#include "pkcs11/p11_imp.h"
#include "pkcs11/p11_obj_base.h"
#include "pkcs11/p11_session.h"
#include "pkcs11/session_scope.h"
#include "pkcs11/slot.h"
#include "runtime/secure_wipe.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

namespace keycore::p11 {

namespace {

// Attributes C_SetAttributeValue never changes, per object class.
const std::initializer_list<CK_ATTRIBUTE_TYPE> kReadOnlyOfEveryClass = {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE};
// Certificate contents and identity fields cannot be changed once the object exists.
const std::initializer_list<CK_ATTRIBUTE_TYPE> kReadOnlyOfCertificates = {
    CKA_VALUE, CKA_CERTIFICATE_TYPE, CKA_AC_ISSUER, CKA_OWNER, CKA_SUBJECT};
const std::initializer_list<CK_ATTRIBUTE_TYPE> kReadOnlyOfPublicKeys = {
    CKA_KEY_TYPE, CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_LOCAL};
const std::initializer_list<CK_ATTRIBUTE_TYPE> kReadOnlyOfPrivateKeys = {
    CKA_KEY_TYPE,    CKA_MODULUS,          CKA_PUBLIC_EXPONENT,   CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,     CKA_PRIME_2,          CKA_EXPONENT_1,        CKA_EXPONENT_2,
    CKA_COEFFICIENT, CKA_LOCAL,            CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE,
    CKA_ALWAYS_AUTHENTICATE};
const std::initializer_list<CK_ATTRIBUTE_TYPE> kReadOnlyOfSecretKeys = {
    CKA_VALUE, CKA_KEY_TYPE, CKA_VALUE_LEN, CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE};

bool Contains(std::initializer_list<CK_ATTRIBUTE_TYPE> list, CK_ATTRIBUTE_TYPE type) {
    return std::find(list.begin(), list.end(), type) != list.end();
}

// The attributes shared by every class are checked first. For a class outside the four listed,
// only those shared ones are read-only. For example, CKA_LABEL is writable on a private key, while
// CKA_MODULUS is read-only on a public key.
bool IsReadOnly(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type) {
    if (Contains(kReadOnlyOfEveryClass, type))
        return true;
    switch (objectClass) {
    case CKO_CERTIFICATE:
        return Contains(kReadOnlyOfCertificates, type);
    case CKO_PUBLIC_KEY:
        return Contains(kReadOnlyOfPublicKeys, type);
    case CKO_PRIVATE_KEY:
        return Contains(kReadOnlyOfPrivateKeys, type);
    case CKO_SECRET_KEY:
        return Contains(kReadOnlyOfSecretKeys, type);
    default:
        return false;
    }
}

// Only an entry of exactly one byte with a non-null pointer counts. Any other entry returns false,
// so the sensitivity or extractability rule is skipped and only IsReadOnly decides.
bool BoolOf(const CK_ATTRIBUTE& entry, CK_BBOOL* pValue) {
    if (entry.pValue == nullptr || entry.ulValueLen != 1)
        return false;
    *pValue = *static_cast<const CK_BBOOL*>(entry.pValue);
    return true;
}

// The checks of each template entry against the object (sensitivity only goes up, extractability
// only down, and the read-only attributes of the class).
CK_RV CheckChanges(const CP11ObjBase& object, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    const CK_OBJECT_CLASS objectClass = object.GetObjectClass();
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& entry = pTemplate[i];
        CK_BBOOL wanted = CK_FALSE, current = CK_FALSE;
        // This check applies only when the object currently reports CKA_SENSITIVE as true. Setting
        // true to true, or false to true, passes, because CKA_SENSITIVE is in none of the
        // read-only lists.
        if (entry.type == CKA_SENSITIVE && BoolOf(entry, &wanted) && wanted == CK_FALSE &&
            object.GetBoolAttr(CKA_SENSITIVE, &current) && current == CK_TRUE)
            return CKR_ATTRIBUTE_READ_ONLY;
        if (entry.type == CKA_EXTRACTABLE && BoolOf(entry, &wanted) && wanted == CK_TRUE &&
            object.GetBoolAttr(CKA_EXTRACTABLE, &current) && current == CK_FALSE)
            return CKR_ATTRIBUTE_READ_ONLY;
        // The first entry that fails ends the check. Nothing has been applied yet, because
        // CheckChanges runs before any value is set.
        if (IsReadOnly(objectClass, entry.type))
            return CKR_ATTRIBUTE_READ_ONLY;
    }
    return CKR_OK;
}

} // namespace

CK_RV CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE_PTR phObject) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    // The template must be non-empty here, unlike GenerateKey, which accepts a zero count.
    if (pTemplate == nullptr || ulCount == 0 || phObject == nullptr || !IsTemplateReadable(pTemplate, ulCount))
        return CKR_ARGUMENTS_BAD;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    return scope.OperationResult(scope.Slot().CreateObject(pTemplate, ulCount, phObject, &scope.Session()));
}

CK_RV DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    return scope.OperationResult(scope.Slot().DestroyObject(hObject, &scope.Session()));
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    if (pTemplate == nullptr || ulCount == 0)
        return CKR_ARGUMENTS_BAD;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    CSlot& slot = scope.Slot();
    const std::shared_ptr<CP11ObjBase> object = slot.GetObject(hObject);
    // For a private object with no user logged in, the answer is CKR_GENERAL_ERROR, and this is
    // tested before the handle check.
    if (object && object->IsPrivate() && !slot.IsUserLoggedIn())
        return CKR_GENERAL_ERROR;
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    return object->GetAttributeValue(pTemplate, ulCount);
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    if (pTemplate == nullptr || ulCount == 0 || !IsTemplateReadable(pTemplate, ulCount))
        return CKR_ARGUMENTS_BAD;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    CSlot& slot = scope.Slot();
    CP11Session& session = scope.Session();
    const std::shared_ptr<CP11ObjBase> object = slot.GetObject(hObject);
    CK_BBOOL modifiable = CK_TRUE;
    // An object without CKA_MODIFIABLE counts as modifiable, because the default stays CK_TRUE.
    if (object && object->GetBoolAttr(CKA_MODIFIABLE, &modifiable) && modifiable == CK_FALSE)
        return CKR_ACTION_PROHIBITED;
    if (object && object->IsOnToken() && !session.IsReadWrite())
        return CKR_SESSION_READ_ONLY;
    // When the SO is logged in on a read-write session, a private object answers
    // CKR_SESSION_HANDLE_INVALID instead of CKR_USER_NOT_LOGGED_IN.
    if (object && object->IsPrivate() && !slot.IsUserLoggedIn())
        return slot.IsSOLoggedIn() && session.IsReadWrite() ? CKR_SESSION_HANDLE_INVALID : CKR_USER_NOT_LOGGED_IN;
    if (!object || object->GetObjectClass() == CK_UNAVAILABLE_INFORMATION)
        return CKR_OBJECT_HANDLE_INVALID;
    if (CK_RV rv = CheckChanges(*object, pTemplate, ulCount); rv != CKR_OK)
        return rv;
    // The token is checked only after every template check has passed, so a bad template is
    // reported even when no token is present.
    if (!slot.IsTokenPresent() || slot.GetToken() == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    // A token object whose new file cannot be written keeps the values the token has.
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<CK_BYTE>>> previous;
    // Only attributes the object already holds as bytes are saved. A type named twice in the
    // template is saved twice, each time with the same old value.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        std::vector<CK_BYTE> value;
        if (object->GetBytesAttr(pTemplate[i].type, &value))
            previous.emplace_back(pTemplate[i].type, std::move(value));
    }
    // Session objects change only in memory. Token objects are also written through the slot, and
    // a failed write turns the result into an error.
    CK_RV rv = object->SetAttributeValue(pTemplate, ulCount);
    if (rv == CKR_OK && object->IsOnToken())
        rv = scope.OperationResult(slot.WriteObject(*object));
    if (rv != CKR_OK) {
        // The restore runs newest-first, over the values saved before any change.
        for (auto it = previous.rbegin(); it != previous.rend(); ++it)
            object->SetAttr(it->first, it->second.data(), it->second.size());
    }
    // The saved old values are wiped on every path, on success as well as after a restore.
    for (auto& entry : previous)
        SecureWipe(entry.second);
    return rv;
}

} // namespace keycore::p11
