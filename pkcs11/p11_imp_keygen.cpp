// C_GenerateKey and C_GenerateKeyPair.
#include "pkcs11/entry_frame.h"
#include "pkcs11/obj_template.h"
#include "pkcs11/p11_imp.h"
#include "pkcs11/p11_session.h"
#include "pkcs11/session_scope.h"
#include "pkcs11/slot.h"

namespace keycore::p11 {

CK_RV GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    // A null template with a zero count is passed through to IsTemplateReadable rather than
    // refused here.
    if (pMechanism == nullptr || phKey == nullptr || !IsTemplateReadable(pTemplate, ulCount))
        return CKR_ARGUMENTS_BAD;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    // The slot does the whole generation under the slot lock, including checks of the mechanism,
    // the template and login.
    return scope.OperationResult(scope.Slot().GenerateKey(pMechanism, pTemplate, ulCount, phKey, &scope.Session()));
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                      CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                      CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                      CK_OBJECT_HANDLE_PTR phPrivateKey) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ||
        !IsTemplateReadable(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
        !IsTemplateReadable(pPrivateKeyTemplate, ulPrivateKeyAttributeCount))
        return CKR_ARGUMENTS_BAD;
    CSessionScope scope(hSession);
    // Only the session lookup is checked at this point. The read-only and login checks below run
    // before the slot lock is taken, so they use the session and login state as they stand when
    // the call starts.
    if (scope.Result() != CKR_OK)
        return scope.Result();
    // The pair goes on the token if either template sets CKA_TOKEN to true. For example, a private
    // template with CKA_TOKEN true and a public one without it still needs a read-write session.
    const bool onToken = TemplateSetsTrue(pPublicKeyTemplate, ulPublicKeyAttributeCount, CKA_TOKEN) ||
                         TemplateSetsTrue(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, CKA_TOKEN);
    if (onToken && !scope.Session().IsReadWrite())
        return CKR_SESSION_READ_ONLY;
    // A user login is required for session pairs too, not only for token pairs.
    if (!scope.Slot().IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    CSlot& slot = scope.Slot();
    const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
    // Only a token RSA pair needs a container: it is generated inside it.
    const bool rsa = mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN || mechanism == CKM_RSA_X9_31_KEY_PAIR_GEN;
    std::string container;
    uint16_t containerId = 0;
    if (rsa && onToken) {
        // NewContainerName also fills containerId; that id is passed with the name to
        // GenerateKeyPair.
        container = slot.NewContainerName(&containerId);
        // A token that refused the container, or one that went away meanwhile.
        if (container.empty())
            return scope.OperationResult(CKR_DEVICE_ERROR);
    }
    // For session pairs and non-RSA mechanisms, the container name is empty and the id is 0.
    const CK_RV rv = slot.GenerateKeyPair(container, containerId, mechanism, pPublicKeyTemplate,
                                          ulPublicKeyAttributeCount, pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
                                          phPublicKey, phPrivateKey, &scope.Session());
    // The container is deleted only when one was created at the start of this call.
    if (rv != CKR_OK && !container.empty())
        slot.DeleteContainerAndObjects(container); // nothing of a failed generation stays on the token
    return scope.OperationResult(rv);
}

} // namespace keycore::p11
