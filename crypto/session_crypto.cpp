/*
 * Creates each session's crypto state on first use, stored as its operation state, and applies the
 * output rule shared by steps that write a result.
 */
#include "crypto/session_crypto.h"

namespace keycore {

CSessionCrypto& SessionCrypto(CP11Session& session) {
    // State of another type fails the cast and is replaced.
    auto* state = dynamic_cast<CSessionCrypto*>(session.OperationState());
    if (state == nullptr) {
        auto fresh = std::make_unique<CSessionCrypto>();
        state = fresh.get();
        session.SetOperationState(std::move(fresh));
    }
    return *state;
}

CK_RV CheckOutputRoom(CK_BYTE_PTR pOutput, CK_ULONG_PTR pulLen, CK_ULONG length, bool* pbWrite) {
    *pbWrite = false;
    if (pOutput == nullptr) {
        *pulLen = length;
        return CKR_OK;
    }
    if (*pulLen < length) {
        *pulLen = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    *pulLen = length;
    *pbWrite = true;
    return CKR_OK;
}

} // namespace keycore
