// Slots, tokens, PINs, login and slot events: C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
// C_InitToken, C_InitPIN, C_SetPIN, C_Login, C_Logout and C_WaitForSlotEvent.
#include "device/pin_block.h"
#include "pkcs11/entry_frame.h"
#include "pkcs11/p11_env.h"
#include "pkcs11/p11_imp.h"
#include "pkcs11/p11_session.h"
#include "pkcs11/session_scope.h"
#include "pkcs11/slot_mgr.h"
#include "runtime/secure_wipe.h"

#include <cstring>

namespace keycore::p11 {

namespace {

// A private copy of a caller's PIN, wiped on every way out.
SecureBytes CopyPin(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    // A null pointer or a zero length gives an empty copy, which PinData turns back into a null
    // pointer, so the token layer sees the same "no PIN" the caller gave.
    if (pPin == nullptr || ulPinLen == 0)
        return SecureBytes();
    return SecureBytes(pPin, ulPinLen);
}

// An empty copy is passed on as null, paired with the caller's own length, so a null PIN given
// with a non-zero length still reaches the callee as null with that length.
CK_UTF8CHAR_PTR PinData(SecureBytes& pin) {
    return pin.size() == 0 ? nullptr : pin.data();
}

// A new PIN the token cannot keep is refused before anything is sent: one longer than the change
// and unblock commands carry (CKR_PIN_LEN_RANGE), or one with a zero byte, which the token's PIN
// records cannot hold (CKR_PIN_INVALID).
CK_RV CheckNewPin(const SecureBytes& pin, CK_ULONG ulPinLen) {
    // The caller's ulPinLen is checked, not the copy's size, so a null PIN given with a non-zero
    // length is still held to the carried limit.
    if (ulPinLen > LargestCarriedNewPin())
        return CKR_PIN_LEN_RANGE;
    // The whole copy is searched, so the four bytes 31 32 00 34 are refused with CKR_PIN_INVALID
    // even though their length is 4.
    if (pin.size() != 0 && std::memchr(pin.data(), 0, pin.size()) != nullptr)
        return CKR_PIN_INVALID;
    return CKR_OK;
}

// The slot's login status and whether this session is read-write give the PKCS#11 state; of the
// filled info only the state field is kept.
CK_STATE SessionState(const CSessionScope& scope) {
    CK_SESSION_INFO info{};
    scope.Slot().GetSessionState(scope.Session().IsReadWrite(), info);
    return info.state;
}

// Lets Login tell "this user is already logged in" apart from "another user is logged in".
bool IsUserState(CK_STATE state) {
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}

// The device keeps its label and serial number zero-filled; PKCS#11 callers compare and print these
// fields as blank-padded texts, so everything from the first zero byte on becomes a blank.
void BlankPadDeviceText(CK_UTF8CHAR* pField, size_t ulFieldSize) {
    // Once the first zero byte is seen, every later byte becomes a blank, non-zero ones too: a
    // 6-byte field A B 00 C x y becomes A B and four blanks.
    bool ended = false;
    for (size_t i = 0; i < ulFieldSize; ++i) {
        ended = ended || pField[i] == 0;
        if (ended)
            pField[i] = ' ';
    }
}

// Sends a slot event with no extra data (zeros and empty strings) through the slot manager.
void Broadcast(CSlot& slot, CK_ULONG ulEvent) {
    KVCSP11Env::Instance()->SlotManager().BroadcastSlotEvent(slot.GetSlotId(), ulEvent, 0, std::string(),
                                                             std::string(), 0);
}

} // namespace

// Every argument check, the size query with a null list included, is left to the slot manager.
CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    return KVCSP11Env::Instance()->SlotManager().GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    CSlot* slot = KVCSP11Env::Instance()->SlotManager().GetSlot(slotID);
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    // The holder keeps the slot locked until the function returns; a failure to lock is returned
    // as the call's result.
    CSlotLockHolder lock(*slot);
    if (lock.Result() != CKR_OK)
        return lock.Result();
    return slot->GetInfo(pInfo);
}

CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    CSlot* slot = KVCSP11Env::Instance()->SlotManager().GetSlot(slotID);
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    CSlotLockHolder lock(*slot);
    if (lock.Result() != CKR_OK)
        return lock.Result();
    // The token is looked up only after locking, and both a missing token and an absent one answer
    // CKR_TOKEN_NOT_PRESENT.
    CTokenBase* token = slot->GetToken();
    if (token == nullptr || !slot->IsTokenPresent())
        return CKR_TOKEN_NOT_PRESENT;
    // The application name is loaded and the application made ready before the info is read, the
    // same order OpenSession and Login keep.
    if (CK_RV rv = token->LoadApplicationName(); rv != CKR_OK)
        return rv;
    if (CK_RV rv = token->EnsureApplication(); rv != CKR_OK)
        return rv;
    const CK_RV rv = token->GetTokenInfo(pInfo);
    if (rv == CKR_OK) {
        // Padding runs only after a successful read, so a failed call leaves the label and serial
        // number as the token layer left them.
        BlankPadDeviceText(pInfo->label, sizeof pInfo->label);
        BlankPadDeviceText(pInfo->serialNumber, sizeof pInfo->serialNumber);
    }
    return rv;
}

CK_RV InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
    if (pPin == nullptr || ulPinLen == 0 || pLabel == nullptr)
        return CKR_ARGUMENTS_BAD;
    KVCSP11Env* environment = KVCSP11Env::Instance();
    CSlotManager& slots = environment->SlotManager();
    CSlot* slot = slots.GetSlot(slotID);
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    // The PIN is copied before the lock is taken, and the copy is wiped on whichever return
    // follows.
    SecureBytes pin = CopyPin(pPin, ulPinLen);
    CSlotLockHolder lock(*slot);
    if (lock.Result() != CKR_OK)
        return lock.Result();
    // rv is declared before the notifier, which is given its address along with a done and a
    // failed event, and it starts as an error value so it never reads as success before the token
    // has answered.
    CK_RV rv = CKR_GENERAL_ERROR;
    CSlotEventNotifier notifier(slots, slotID, kSlotEventInitTokenBegin, 0, &rv, kSlotEventInitTokenDone, 0,
                                kSlotEventInitTokenFailed, 0);
    // The slot is given the number of sessions open on this slot, together with the PIN and label.
    rv = slot->InitToken(environment->SessionManager().CountSessions(slotID), PinData(pin), ulPinLen, pLabel);
    // The administrator PIN was tried as at a login, and other processes hear of a failure the same way.
    if (rv == CKR_PIN_LOCKED)
        Broadcast(*slot, kSlotEventPinLocked);
    // A locked PIN gives two events, pin-locked first and then login-failed; an incorrect PIN
    // gives only login-failed.
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED)
        Broadcast(*slot, kSlotEventLoginFailed);
    return rv;
}

CK_RV InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    CSessionScope scope(hSession);
    if (scope.Result() != CKR_OK)
        return scope.Result();
    CSlot* slot = &scope.Slot();
    // These checks run before locking; after the lock the token is looked up again.
    if (!slot->IsTokenPresent())
        return CKR_TOKEN_NOT_PRESENT;
    if (slot->GetToken() == nullptr)
        return CKR_TOKEN_NOT_RECOGNIZED;
    SecureBytes pin = CopyPin(pPin, ulPinLen);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    // Only an SO logged in to a read-write session may set the user PIN; any other state, a user
    // login included, answers CKR_USER_NOT_LOGGED_IN.
    if (SessionState(scope) != CKS_RW_SO_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    CTokenBase* token = slot->GetToken();
    if (token == nullptr)
        return CKR_TOKEN_NOT_RECOGNIZED;
    // Here only the carried-length and zero-byte checks apply to the new user PIN.
    if (CK_RV rv = CheckNewPin(pin, ulPinLen); rv != CKR_OK)
        return rv;
    const CK_RV rv = token->InitPin(PinData(pin), ulPinLen);
    if (rv != CKR_OK)
        return rv;
    // The cached token flags lose the user PIN's count-low, final-try and locked flags and gain
    // CKF_USER_PIN_TO_BE_CHANGED.
    CK_FLAGS flags = token->GetTokenFlags();
    flags &= ~static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    flags |= CKF_USER_PIN_TO_BE_CHANGED;
    token->SetTokenFlags(flags);
    Broadcast(*slot, kSlotEventPinChanged);
    return CKR_OK;
}

CK_RV SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
             CK_ULONG ulNewLen) {
    CSessionScope scope(hSession);
    if (scope.Result() != CKR_OK)
        return scope.Result();
    CSlot* slot = &scope.Slot();
    SecureBytes oldPin = CopyPin(pOldPin, ulOldLen);
    SecureBytes newPin = CopyPin(pNewPin, ulNewLen);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    CTokenBase* token = slot->GetToken();
    if (token == nullptr || !slot->IsTokenPresent())
        return CKR_TOKEN_NOT_PRESENT;
    CK_TOKEN_INFO info{};
    // Fresh token info gives both the allowed PIN length range and the flags that are written back
    // at the end.
    if (CK_RV rv = token->GetTokenInfo(&info); rv != CKR_OK)
        return rv;
    // Both PINs are held to the token's range: with ulMinPinLen 4 and ulMaxPinLen 8, an old PIN of
    // 6 and a new one of 9 give CKR_PIN_LEN_RANGE before anything is sent.
    if (ulOldLen < info.ulMinPinLen || ulOldLen > info.ulMaxPinLen || ulNewLen < info.ulMinPinLen ||
        ulNewLen > info.ulMaxPinLen)
        return CKR_PIN_LEN_RANGE;
    if (CK_RV rv = CheckNewPin(newPin, ulNewLen); rv != CKR_OK)
        return rv;

    CK_USER_TYPE userType;
    CK_FLAGS clear;
    CK_FLAGS set;
    // The session state picks which PIN changes: an SO session changes the SO PIN, a read-write
    // public or user session changes the user PIN, and both read-only states are refused.
    switch (SessionState(scope)) {
    case CKS_RW_SO_FUNCTIONS:
        userType = CKU_SO;
        clear = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED;
        set = CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
        break;
    case CKS_RW_PUBLIC_SESSION:
    case CKS_RW_USER_FUNCTIONS:
        userType = CKU_USER;
        clear = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED;
        set = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
        break;
    default:
        return CKR_SESSION_READ_ONLY;
    }
    const CK_RV rv = token->SetPin(userType, PinData(oldPin), ulOldLen, PinData(newPin), ulNewLen);
    // flags starts from the info read before the change; on success the chosen bits are cleared
    // and the set bits added, while on failure the token's current flags are OR-ed in, so any flag
    // it now reports is kept as well.
    CK_FLAGS flags = info.flags;
    if (rv == CKR_OK) {
        Broadcast(*slot, kSlotEventPinChanged);
        flags = (flags & ~clear) | set;
    } else {
        flags |= token->GetTokenFlags();
        // A new PIN the token refused says nothing against the old one, which the token accepted.
        if (rv != CKR_PIN_INVALID)
            slot->Logout();
    }
    token->SetTokenFlags(flags);
    return rv;
}

CK_RV Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    CSessionScope scope(hSession);
    if (scope.Result() != CKR_OK)
        return scope.Result();
    CSlot& slot = scope.Slot();
    if (slot.GetToken() == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    const CK_STATE state = SessionState(scope);
    switch (userType) {
    case CKU_SO:
        // An SO login is refused while any read-only session is open on the slot, and this is
        // checked before who is logged in.
        if (KVCSP11Env::Instance()->SessionManager().HasROSession(slot.GetSlotId()))
            return CKR_SESSION_READ_ONLY_EXISTS;
        if (state == CKS_RW_SO_FUNCTIONS)
            return CKR_USER_ALREADY_LOGGED_IN;
        if (IsUserState(state))
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        break;
    case CKU_USER:
        if (state == CKS_RW_SO_FUNCTIONS)
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (IsUserState(state))
            return CKR_USER_ALREADY_LOGGED_IN;
        break;
    case CKU_CONTEXT_SPECIFIC:
        // The private-key operations are the ones that ask for the PIN again; their keys are
        // private until the operations themselves say otherwise.
        if ((scope.Session().GetOperationFlags() & (kSessionOpSign | kSessionOpDecrypt)) == 0)
            return CKR_OPERATION_NOT_INITIALIZED;
        break;
    default:
        return CKR_ARGUMENTS_BAD;
    }

    // The lock, the application name and the application come only after the state checks, so a
    // login refused by state never reaches these token calls.
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    CTokenBase* token = slot.GetToken();
    if (token == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    if (CK_RV rv = token->LoadApplicationName(); rv != CKR_OK)
        return rv;
    if (CK_RV rv = token->EnsureApplication(); rv != CKR_OK)
        return rv;

    // The PIN is copied only now, after every check that can refuse without it.
    SecureBytes pin = CopyPin(pPin, ulPinLen);
    CK_RV rv = slot.Login(userType, PinData(pin), ulPinLen);
    // The token's "data invalid" answers to a PIN verification are faults of the device or of the
    // exchange, and C_Login has no CKR_DATA_INVALID to give.
    if (rv == CKR_DATA_INVALID)
        rv = CKR_DEVICE_ERROR;
    if (rv == CKR_OK) {
        // Only a context-specific login marks this session as reauthenticated.
        if (userType == CKU_CONTEXT_SPECIFIC)
            scope.Session().SetReauthenticated(true);
        return CKR_OK;
    }
    if (rv == CKR_PIN_LOCKED)
        Broadcast(slot, kSlotEventPinLocked);
    // No login-failed event is sent for an unrecognized token, a PIN length out of range or bad
    // arguments, since none of them is a PIN that was tried and refused.
    if (rv != CKR_TOKEN_NOT_RECOGNIZED && rv != CKR_PIN_LEN_RANGE && rv != CKR_ARGUMENTS_BAD)
        Broadcast(slot, kSlotEventLoginFailed);
    // A PIN of a length the token cannot take reaches the caller as simply incorrect.
    return rv == CKR_PIN_LEN_RANGE ? CKR_PIN_INCORRECT : rv;
}

CK_RV Logout(CK_SESSION_HANDLE hSession) {
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    const CK_STATE state = SessionState(scope);
    // Either public state means no one is logged in; in every other state the logout is done on
    // the slot, not on this session alone.
    if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION)
        return CKR_USER_NOT_LOGGED_IN;
    scope.Slot().Logout();
    return CKR_OK;
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    // Only 0 (block) and CKF_DONT_BLOCK are accepted; any other flag value, a non-null reserved
    // pointer or a null output gives CKR_ARGUMENTS_BAD.
    if (pReserved != nullptr || pSlot == nullptr || (flags != 0 && flags != CKF_DONT_BLOCK))
        return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    // The slot manager gets a callback that reads the environment's initialized state anew on each
    // call.
    return KVCSP11Env::Instance()->SlotManager().WaitForSlotEvent(
        flags, pSlot, [] { return KVCSP11Env::Instance()->Env().IsInitialized(); });
}

} // namespace keycore::p11
