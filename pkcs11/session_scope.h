#pragma once
// How an entry point that takes a session handle reaches its session and slot.
//
// The session is shared with the table for the whole call, so a C_CloseSession or
// C_CloseAllSessions in another thread cannot free it under the caller. Once the slot lock is held
// the session is checked again: a close that won the race, or a removal of the session's token,
// makes the call answer CKR_SESSION_HANDLE_INVALID instead of working on a session that is gone.
// A token that leaves while the call is under way makes it answer CKR_DEVICE_REMOVED.

#include "pkcs11/p11_session.h"
#include "pkcs11/slot.h"

#include <p11-kit/pkcs11.h>

#include <memory>

namespace keycore {

class CSessionScope {
public:
    // Finds the session and its slot: Result() is CKR_OK or CKR_SESSION_HANDLE_INVALID.
    explicit CSessionScope(CK_SESSION_HANDLE hSession);
    CSessionScope(const CSessionScope&) = delete;
    CSessionScope& operator=(const CSessionScope&) = delete;
    ~CSessionScope();

    CK_RV Result() const { return m_result; }
    // Only after a CKR_OK result.
    CP11Session& Session() const { return *m_session; }
    CSlot& Slot() const { return *m_slot; }

    // Takes the slot lock for the rest of the call (or until Unlock) and checks that the session is
    // still open and its token still in the slot. CKR_OK, CKR_CANT_LOCK, CKR_SESSION_HANDLE_INVALID,
    // or CKR_DEVICE_REMOVED when the token left after an earlier Lock of this call. Taking it while
    // it is held does nothing.
    CK_RV Lock();
    // Lets the calls of other threads and processes in, for a call that works in several steps.
    void Unlock();

    // The result of a failed command: CKR_DEVICE_REMOVED when the session's token left while the call
    // ran, CKR_DEVICE_ERROR for any other exchange that failed (status kSwTransportFailure), else
    // statusResult. An unplugged device fails the exchange before the monitor has seen it go, so a
    // failed exchange waits a few scans of the monitor (some 100 ms) for its verdict.
    CK_RV FailureResult(TokenStatus status, CK_RV statusResult) const;
    // The same for a CK_RV of a token operation: CKR_DEVICE_ERROR (a failed exchange) is checked
    // against the token leaving; any other result is returned as it is.
    CK_RV OperationResult(CK_RV rv) const {
        return rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_REMOVED ? FailureResult(kSwTransportFailure, rv) : rv;
    }

private:
    bool TokenLeft() const;

    std::shared_ptr<CP11Session> m_session;
    CSlot* m_slot = nullptr;
    std::unique_ptr<CSlotLockHolder> m_lock;
    bool m_started = false;
    CK_RV m_result = CKR_SESSION_HANDLE_INVALID;
};

} // namespace keycore
