#include "pkcs11/session_scope.h"

#include "pkcs11/p11_env.h"
#include "pkcs11/slot_mgr.h"

#include <chrono>
#include <thread>

namespace keycore {

namespace {

// The monitor scans the buses every 5 ms; twenty steps cover a few of its passes and the message
// of a peer that scans for this process.
constexpr int kRemovalNoticeScans = 20;
constexpr auto kRemovalNoticeStep = std::chrono::milliseconds(5);

} // namespace

CSessionScope::CSessionScope(CK_SESSION_HANDLE hSession) {
    KVCSP11Env* environment = KVCSP11Env::Instance();
    m_session = environment->SessionManager().FindSession(hSession);
    if (!m_session)
        return;
    m_slot = environment->SlotManager().GetSlot(m_session->GetSlotId());
    if (m_slot == nullptr) {
        m_session.reset();
        return;
    }
    m_result = CKR_OK;
}

CSessionScope::~CSessionScope() = default;

CK_RV CSessionScope::Lock() {
    if (m_result != CKR_OK)
        return m_result;
    if (m_lock)
        return CKR_OK;
    auto lock = std::make_unique<CSlotLockHolder>(*m_slot);
    if (lock->Result() != CKR_OK)
        return lock->Result();
    m_lock = std::move(lock);
    if (!m_session->IsOpen())
        return CKR_SESSION_HANDLE_INVALID;
    if (m_slot->GetTokenEpoch() != m_session->GetTokenEpoch())
        return m_started ? CKR_DEVICE_REMOVED : CKR_SESSION_HANDLE_INVALID;
    m_started = true;
    return CKR_OK;
}

void CSessionScope::Unlock() {
    m_lock.reset();
}

CK_RV CSessionScope::FailureResult(TokenStatus status, CK_RV statusResult) const {
    if (status != kSwTransportFailure)
        return TokenLeft() ? CKR_DEVICE_REMOVED : statusResult;
    for (int scan = 0; scan < kRemovalNoticeScans && !TokenLeft(); ++scan)
        std::this_thread::sleep_for(kRemovalNoticeStep);
    return TokenLeft() ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
}

// The removal clears token present before it moves the epoch, so a failure seen in between is
// told too.
bool CSessionScope::TokenLeft() const {
    return !m_slot->IsTokenPresent() || m_slot->GetTokenEpoch() != m_session->GetTokenEpoch();
}

} // namespace keycore
