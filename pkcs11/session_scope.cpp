#include "pkcs11/session_scope.h"

#include "pkcs11/p11_env.h"
#include "pkcs11/slot_mgr.h"

namespace keycore {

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
    return CKR_OK;
}

} // namespace keycore
