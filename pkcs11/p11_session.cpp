/*
 * Keeps the open sessions in a map keyed by handle and guarded by m_mutex. Each session is tied to
 * a slot and to the token epoch it was opened under. Whenever the map is searched or counted, a
 * session whose slot is gone or whose epoch no longer matches is marked closed and dropped. When a
 * slot loses its last session, LeaveSlot ends the login and drops the session objects under the
 * slot lock.
 */
#include "pkcs11/p11_session.h"

#include "pkcs11/slot_mgr.h"

#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

namespace keycore {

namespace {

// XORed into every session handle (see Handle).
constexpr CK_SESSION_HANDLE kHandleMask = 0x6F81AF86;

// The salt is a number below 100 drawn from a generator seeded with the time. A generator of our own
// keeps the host program's rand() sequence out of it.
uint32_t DrawHandleSalt() {
    // Each thread has its own generator, seeded once on its first draw; the modulo keeps the salt
    // between 0 and 99.
    thread_local std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
    return static_cast<uint32_t>(generator() % 100);
}

} // namespace

CSession::CSession(CK_SLOT_ID slotId, bool readWrite, uint64_t tokenEpoch)
    : m_slotId(slotId), m_readWrite(readWrite), m_tokenEpoch(tokenEpoch), m_handleSalt(DrawHandleSalt()) {}

CSession::~CSession() = default;

CK_SESSION_HANDLE CSession::Handle() const {
    // The session's address is XORed with the mask and the salt is added: with salt 7 the handle
    // is (address XOR mask) + 7. The address does not change while the session lives, so the
    // handle stays the same until the salt is bumped.
    return (static_cast<CK_SESSION_HANDLE>(reinterpret_cast<uintptr_t>(this)) ^ kHandleMask) + m_handleSalt;
}

CP11Session::CP11Session(CSlotManager& slots, CK_SLOT_ID slotId, bool readWrite, uint64_t tokenEpoch)
    : CSession(slotId, readWrite, tokenEpoch), m_slots(slots) {}

CP11Session::~CP11Session() = default;

CK_RV CP11Session::GetSessionInfo(CK_SESSION_INFO_PTR pInfo) {
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    CSlot* slot = m_slots.GetSlot(GetSlotId());
    if (slot == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    // The info starts as a serial session; the slot then completes it using whether the session is
    // read-write.
    pInfo->slotID = GetSlotId();
    pInfo->ulDeviceError = 0;
    pInfo->flags = CKF_SERIAL_SESSION;
    slot->GetSessionState(IsReadWrite(), *pInfo);
    return CKR_OK;
}

// Null when the slot is unknown or has no token.
CTokenBase* CP11Session::GetToken() {
    CSlot* slot = m_slots.GetSlot(GetSlotId());
    return slot == nullptr ? nullptr : slot->GetToken();
}

CP11SessionManager::CP11SessionManager(CSlotManager& slots) : m_slots(slots) {}

CP11SessionManager::~CP11SessionManager() {
    DeleteAllSessions();
}

CK_RV CP11SessionManager::Initialize() {
    return CKR_OK;
}

CK_RV CP11SessionManager::CreateSession(CK_SLOT_ID slotId, CK_FLAGS flags, uint64_t tokenEpoch,
                                        CK_SESSION_HANDLE_PTR phSession) {
    if (phSession == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Built before the mutex is taken; of the flags, only CKF_RW_SESSION is kept.
    auto session = std::make_shared<CP11Session>(m_slots, slotId, (flags & CKF_RW_SESSION) != 0, tokenEpoch);
    ThreadMutexHolder holder(m_mutex);
    // Stale sessions go first, so their handles become free for the new session.
    DropSessionsOfGoneTokens();
    // The formula may land on a live session's handle (or on CK_INVALID_HANDLE); the salt moves on
    // until the handle is free, and Handle() keeps giving that value afterwards.
    while (session->Handle() == CK_INVALID_HANDLE || m_sessions.count(session->Handle()) != 0)
        session->BumpHandleSalt();
    const CK_SESSION_HANDLE handle = session->Handle();
    m_sessions.emplace(handle, std::move(session));
    *phSession = handle;
    return CKR_OK;
}

std::shared_ptr<CP11Session> CP11SessionManager::FindSession(CK_SESSION_HANDLE hSession) {
    ThreadMutexHolder holder(m_mutex);
    auto found = m_sessions.find(hSession);
    if (found == m_sessions.end())
        return nullptr;
    // A session of a removed or replaced token is closed and forgotten here, and the caller sees
    // an unknown handle.
    if (!IsOfPresentToken(*found->second)) {
        found->second->MarkClosed();
        m_sessions.erase(found);
        return nullptr;
    }
    return found->second;
}

bool CP11SessionManager::IsOfPresentToken(const CSession& session) const {
    const CSlot* slot = m_slots.GetSlot(session.GetSlotId());
    // A session matches only while the slot's token epoch equals the epoch it was opened with.
    return slot != nullptr && slot->GetTokenEpoch() == session.GetTokenEpoch();
}

void CP11SessionManager::DropSessionsOfGoneTokens() {
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (IsOfPresentToken(*it->second)) {
            ++it;
        } else {
            it->second->MarkClosed();
            // erase returns the next entry, so the walk goes on without using an invalid iterator.
            it = m_sessions.erase(it);
        }
    }
}

CK_RV CP11SessionManager::CloseSession(CK_SESSION_HANDLE hSession) {
    std::shared_ptr<CP11Session> closed;
    bool lastOfSlot = false;
    {
        ThreadMutexHolder holder(m_mutex);
        auto found = m_sessions.find(hSession);
        if (found == m_sessions.end())
            return CKR_SESSION_HANDLE_INVALID;
        if (!IsOfPresentToken(*found->second)) {
            found->second->MarkClosed();
            m_sessions.erase(found);
            return CKR_SESSION_HANDLE_INVALID;
        }
        closed = std::move(found->second);
        m_sessions.erase(found);
        closed->MarkClosed();
        // The count is taken after the erase, so the closed session is not counted.
        lastOfSlot = CountSessions(closed->GetSlotId()) == 0;
    }
    const CK_SLOT_ID slotId = closed->GetSlotId();
    // The manager's reference is dropped outside the mutex; the session lives on only while a
    // FindSession caller still holds it.
    closed.reset();
    return lastOfSlot ? LeaveSlot(slotId) : CKR_OK;
}

CK_RV CP11SessionManager::CloseAllSessions(CK_SLOT_ID slotId) {
    std::vector<std::shared_ptr<CP11Session>> closed;
    {
        ThreadMutexHolder holder(m_mutex);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (it->second->GetSlotId() == slotId) {
                it->second->MarkClosed();
                closed.push_back(std::move(it->second));
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    closed.clear();
    // LeaveSlot runs even when the slot had no sessions.
    return LeaveSlot(slotId);
}

void CP11SessionManager::DeleteAllSessions() {
    std::map<CK_SESSION_HANDLE, std::shared_ptr<CP11Session>> all;
    {
        ThreadMutexHolder holder(m_mutex);
        // The map is emptied under the mutex and the sessions are marked closed outside it; no
        // slot is left here.
        all.swap(m_sessions);
    }
    for (auto& entry : all)
        entry.second->MarkClosed();
}

CK_ULONG CP11SessionManager::CountSessions(CK_SLOT_ID slotId) {
    ThreadMutexHolder holder(m_mutex);
    // Stale sessions are dropped before counting, as in CountRWSessions and HasROSession.
    DropSessionsOfGoneTokens();
    CK_ULONG count = 0;
    for (const auto& entry : m_sessions)
        count += entry.second->GetSlotId() == slotId ? 1 : 0;
    return count;
}

CK_ULONG CP11SessionManager::CountRWSessions(CK_SLOT_ID slotId) {
    ThreadMutexHolder holder(m_mutex);
    DropSessionsOfGoneTokens();
    CK_ULONG count = 0;
    for (const auto& entry : m_sessions)
        count += entry.second->GetSlotId() == slotId && entry.second->IsReadWrite() ? 1 : 0;
    return count;
}

bool CP11SessionManager::HasROSession(CK_SLOT_ID slotId) {
    ThreadMutexHolder holder(m_mutex);
    DropSessionsOfGoneTokens();
    for (const auto& entry : m_sessions) {
        if (entry.second->GetSlotId() == slotId && !entry.second->IsReadWrite())
            return true;
    }
    return false;
}

// The slot has no session of this process left: its login ends here, and its session objects go.
CK_RV CP11SessionManager::LeaveSlot(CK_SLOT_ID slotId) {
    CSlot* slot = m_slots.GetSlot(slotId);
    if (slot == nullptr)
        return CKR_GENERAL_ERROR;
    // The log-out talks to the token, which needs the slot lock like any other device traffic.
    CSlotLockHolder lock(*slot);
    // The map is read by calls holding the slot lock: without it the objects stay (a later close or
    // the token's drop takes them).
    if (lock.Result() == CKR_OK)
        slot->DropSessionObjects();
    // The login ends whether or not the slot lock was obtained.
    slot->LeaveLogin();
    return CKR_OK;
}

} // namespace keycore
