#pragma once
// PKCS#11 sessions and the per-process table that owns them.

#include "pkcs11/object_search.h"
#include "runtime/thread_mutex.h"

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

namespace keycore {

class CSlotManager;
class CTokenBase;

// Operation flags of a session: 1 is a running object search, the others are the cryptographic
// operations under way.
inline constexpr CK_ULONG kSessionOpSearch = 0x01;
inline constexpr CK_ULONG kSessionOpDigest = 0x02;
inline constexpr CK_ULONG kSessionOpEncrypt = 0x04;
inline constexpr CK_ULONG kSessionOpDecrypt = 0x08;
inline constexpr CK_ULONG kSessionOpSign = 0x10;
inline constexpr CK_ULONG kSessionOpVerify = 0x20;
inline constexpr CK_ULONG kSessionOpOther = 0x40;

// What every session records: its slot, whether it may write, the salt of its handle and the
// operations under way. Login state is the slot's, not the session's.
class CSession {
public:
    CSession(CK_SLOT_ID slotId, bool readWrite, uint64_t tokenEpoch);
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;
    virtual ~CSession();

    CK_SLOT_ID GetSlotId() const { return m_slotId; }
    bool IsReadWrite() const { return m_readWrite; }
    // The slot's token epoch when the session was opened (CSlot::GetTokenEpoch).
    uint64_t GetTokenEpoch() const { return m_tokenEpoch; }

    // The session handle: (address XOR 0x6F81AF86) + salt. The manager bumps the salt when that
    // value is taken already, so that no two live sessions ever share a handle.
    CK_SESSION_HANDLE Handle() const;
    uint32_t GetHandleSalt() const { return m_handleSalt; }
    void BumpHandleSalt() { ++m_handleSalt; }

    bool IsReauthenticated() const { return m_reauthenticated; }
    void SetReauthenticated(bool reauthenticated) { m_reauthenticated = reauthenticated; }

    // False once the session was taken out of the table; a call still holding it must stop.
    bool IsOpen() const { return m_open.load(std::memory_order_acquire); }
    void MarkClosed() { m_open.store(false, std::memory_order_release); }

    CK_ULONG GetOperationFlags() const { return m_operations; }
    void SetOperation(CK_ULONG flag) { m_operations |= flag; }
    void ClearOperation(CK_ULONG flag) { m_operations &= ~flag; }

private:
    const CK_SLOT_ID m_slotId;
    const bool m_readWrite;
    const uint64_t m_tokenEpoch;
    uint32_t m_handleSalt;
    bool m_reauthenticated = false;
    std::atomic<bool> m_open{true};
    CK_ULONG m_operations = 0;
};

// The state of a session's cryptographic operations. It belongs to the layer that runs them
// (crypto/); the session only owns it, so that it goes with the session.
class CSessionOperationState {
public:
    virtual ~CSessionOperationState() = default;
};

// A session of the PKCS#11 interface.
class CP11Session : public CSession {
public:
    CP11Session(CSlotManager& slots, CK_SLOT_ID slotId, bool readWrite, uint64_t tokenEpoch);
    ~CP11Session() override;

    // Slot, flags and state by the slot's login state. CKR_ARGUMENTS_BAD for NULL,
    // CKR_TOKEN_NOT_PRESENT when the slot is gone.
    CK_RV GetSessionInfo(CK_SESSION_INFO_PTR pInfo);
    // The token of the session's slot, or null.
    CTokenBase* GetToken();
    // The state of this session's object search.
    CObjectSearch& Search() { return m_search; }
    // The state of its cryptographic operations (null until the first one starts). Used under the
    // slot lock of the calling entry point.
    CSessionOperationState* OperationState() { return m_operationState.get(); }
    void SetOperationState(std::unique_ptr<CSessionOperationState> state) { m_operationState = std::move(state); }

private:
    CSlotManager& m_slots;
    CObjectSearch m_search;
    std::unique_ptr<CSessionOperationState> m_operationState;
};

// Owns every open session of the process, by handle. The table has a lock of its own: sessions are
// opened and closed from any thread, and the slot locks taken around most calls differ per slot.
// Sessions are shared: a call that found one keeps it alive until the call ends, also when another
// thread closes it meanwhile (entry points reach sessions through CSessionScope, which also notices
// such a close). A session whose token has left its slot is closed: the table drops it the next
// time it meets it, and neither finds nor counts it before that.
class CP11SessionManager {
public:
    explicit CP11SessionManager(CSlotManager& slots);
    CP11SessionManager(const CP11SessionManager&) = delete;
    CP11SessionManager& operator=(const CP11SessionManager&) = delete;
    virtual ~CP11SessionManager();

    // Nothing to prepare; always CKR_OK.
    CK_RV Initialize();

    // Makes a session (read/write from CKF_RW_SESSION) of the token the slot had at tokenEpoch,
    // stores it under a handle no live session has and writes that handle.
    CK_RV CreateSession(CK_SLOT_ID slotId, CK_FLAGS flags, uint64_t tokenEpoch, CK_SESSION_HANDLE_PTR phSession);
    // The open session of that handle, or null (also for a session whose token has gone).
    std::shared_ptr<CP11Session> FindSession(CK_SESSION_HANDLE hSession);

    // CKR_SESSION_HANDLE_INVALID for an unknown handle. Closing the last session of a slot drops the
    // slot's session objects and logs the process out of it; that log-out's result is returned.
    CK_RV CloseSession(CK_SESSION_HANDLE hSession);
    // Closes every session of the slot, then drops its session objects and logs out.
    CK_RV CloseAllSessions(CK_SLOT_ID slotId);
    // Deletes every session without touching the slots (teardown).
    void DeleteAllSessions();

    CK_ULONG CountSessions(CK_SLOT_ID slotId);
    CK_ULONG CountRWSessions(CK_SLOT_ID slotId);
    bool HasROSession(CK_SLOT_ID slotId);

    // True while the session's token is still the one in its slot.
    bool IsOfPresentToken(const CSession& session) const;

private:
    CK_RV LeaveSlot(CK_SLOT_ID slotId);
    // Closes the sessions whose token has gone; the caller holds m_mutex. Nobody is logged out:
    // the drop of the token ended the login already, and the slot may hold another token now.
    void DropSessionsOfGoneTokens();

    CSlotManager& m_slots;
    ThreadMutex m_mutex;
    std::map<CK_SESSION_HANDLE, std::shared_ptr<CP11Session>> m_sessions;
};

} // namespace keycore
