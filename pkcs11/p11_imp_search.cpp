// C_FindObjectsInit, C_FindObjects and C_FindObjectsFinal. Every search first brings the slot's
// cache up to date with the token, so that objects other processes wrote or deleted show (or go) at
// the next search here.
#include "pkcs11/entry_frame.h"
#include "pkcs11/p11_imp.h"
#include "pkcs11/p11_obj_base.h"
#include "pkcs11/p11_session.h"
#include "pkcs11/session_scope.h"
#include "pkcs11/slot.h"

namespace keycore::p11 {

namespace {

// Classes a search template may name: those the store holds, and mechanism objects.
bool IsSearchableClass(CK_OBJECT_CLASS objectClass) {
    return objectClass <= CKO_SECRET_KEY || objectClass == CKO_MECHANISM || objectClass >= CKO_VENDOR_DEFINED;
}

// Loads what the token holds of that class (kAllObjectClasses: everything). Only a failed exchange
// fails the search; an object that cannot be read or made is skipped.
CK_RV RefreshCache(CSlot& slot, CK_OBJECT_CLASS objectClass) {
    if (CK_RV rv = slot.ScanObjectFiles(); rv != CKR_OK)
        return rv;
    if (objectClass > CKO_SECRET_KEY && objectClass != kAllObjectClasses)
        return CKR_OK; // nothing of it lives on the token
    if (CK_RV rv = slot.LoadObjects(objectClass); rv != CKR_OK)
        return rv;
    return slot.LoadContainerObjects(objectClass);
}

} // namespace

CK_RV FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    CP11Session& session = scope.Session();
    CSlot& slot = scope.Slot();
    std::lock_guard<std::mutex> searching(session.Search().Mutex());
    const CK_ULONG operations = session.GetOperationFlags();
    if (operations != 0 && (operations & kSessionOpOther) == 0)
        return CKR_OPERATION_ACTIVE;
    CObjectSearch& search = session.Search();
    if (CK_RV rv = search.SetTemplate(pTemplate, ulCount); rv != CKR_OK)
        return rv;
    CK_OBJECT_CLASS objectClass = kAllObjectClasses;
    if (search.NamesClass() && (!search.TemplateClass(&objectClass) || !IsSearchableClass(objectClass))) {
        search.Finish();
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (!slot.IsTokenPresent() || slot.GetToken() == nullptr) {
        search.Finish();
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (CK_RV rv = RefreshCache(slot, objectClass); rv != CKR_OK) {
        search.Finish();
        return scope.OperationResult(rv);
    }
    std::vector<CK_OBJECT_HANDLE> handles;
    handles.reserve(slot.Objects().size());
    for (const auto& entry : slot.Objects())
        handles.push_back(entry.first);
    search.Start(std::move(handles));
    session.SetOperation(kSessionOpSearch);
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                  CK_ULONG_PTR pulObjectCount) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    if (phObject == nullptr || pulObjectCount == nullptr)
        return ulMaxObjectCount != 0 ? CKR_ARGUMENTS_BAD : CKR_OK;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    CP11Session& session = scope.Session();
    CSlot& slot = scope.Slot();
    CObjectSearch& search = session.Search();
    std::lock_guard<std::mutex> searching(search.Mutex());
    if (!search.IsActive())
        return CKR_OPERATION_NOT_INITIALIZED;
    *pulObjectCount = 0;
    if (ulMaxObjectCount == 0)
        return CKR_OK;
    if (!slot.IsTokenPresent() || slot.GetToken() == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    const bool namesClass = search.NamesClass();
    const bool user = slot.IsUserLoggedIn();
    CK_OBJECT_HANDLE handle = 0;
    while (*pulObjectCount < ulMaxObjectCount && search.Next(&handle)) {
        const std::shared_ptr<CP11ObjBase> object = slot.GetObject(handle);
        if (!object || (object->IsPrivate() && !user))
            continue;
        if (object->GetObjectClass() == CKO_MECHANISM && !namesClass)
            continue;
        if (!search.Matches(*object))
            continue;
        phObject[(*pulObjectCount)++] = handle;
    }
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    CSessionScope scope(hSession);
    if (scope.Result() != CKR_OK)
        return scope.Result();
    CP11Session& session = scope.Session();
    std::lock_guard<std::mutex> searching(session.Search().Mutex());
    session.Search().Finish();
    session.ClearOperation(kSessionOpSearch);
    return CKR_OK;
}

} // namespace keycore::p11
