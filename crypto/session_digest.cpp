// C_DigestInit, C_Digest, C_DigestUpdate and C_DigestFinal: digests in software on the digest objects.
// A digest may run beside an encryption or decryption of the same session, not beside a signature or
// verification. An error other than CKR_BUFFER_TOO_SMALL ends the digest.
#include "crypto/session_crypto.h"
#include "pkcs11/entry_frame.h"
#include "pkcs11/p11_imp.h"
#include "pkcs11/session_scope.h"

namespace keycore::p11 {

namespace {

void EndDigest(CP11Session& session) {
    SessionCrypto(session).digest.reset();
    session.ClearOperation(kSessionOpDigest);
}

// The running digest of the session, or null when none runs.
CDigestObj* RunningDigest(CP11Session& session) {
    if ((session.GetOperationFlags() & kSessionOpDigest) == 0)
        return nullptr;
    return SessionCrypto(session).digest.get();
}

// Ends the digest unless the result leaves it running.
CK_RV Ending(CP11Session& session, CK_RV rv) {
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
        EndDigest(session);
    return rv;
}

// Hashes the data (nothing for none) and writes the digest under the output rule; the digest ends
// once the result is written.
CK_RV Finish(CP11Session& session, CDigestObj& digest, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    bool write = false;
    const CK_RV room = CheckOutputRoom(pDigest, pulDigestLen, digest.GetDigestSize(), &write);
    if (!write)
        return room;
    const CK_RV rv = digest.Final(pDigest);
    EndDigest(session);
    return rv;
}

// The frame of every step after the init: the session and its slot lock, then the running digest.
template <typename Work> CK_RV WithRunningDigest(CK_SESSION_HANDLE hSession, Work work) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    CP11Session& session = scope.Session();
    CDigestObj* digest = RunningDigest(session);
    if (digest == nullptr)
        return CKR_OPERATION_NOT_INITIALIZED;
    return work(session, digest);
}

} // namespace

CK_RV DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    CP11Session& session = scope.Session();
    if ((session.GetOperationFlags() & ~(kSessionOpEncrypt | kSessionOpDecrypt | kSessionOpSearch)) != 0)
        return CKR_OPERATION_ACTIVE;
    std::unique_ptr<CDigestObj> digest = CreateDigestObject(pMechanism->mechanism);
    if (!digest)
        return CKR_MECHANISM_INVALID;
    if (CK_RV rv = digest->Init(); rv != CKR_OK)
        return rv;
    SessionCrypto(session).digest = std::move(digest);
    session.SetOperation(kSessionOpDigest);
    return CKR_OK;
}

CK_RV Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
             CK_ULONG_PTR pulDigestLen) {
    return WithRunningDigest(hSession, [&](CP11Session& session, CDigestObj* digest) -> CK_RV {
        if ((pData == nullptr && ulDataLen != 0) || pulDigestLen == nullptr)
            return Ending(session, CKR_ARGUMENTS_BAD);
        // A length query leaves the data for the call that brings the buffer.
        bool write = false;
        if (CK_RV room = CheckOutputRoom(pDigest, pulDigestLen, digest->GetDigestSize(), &write); !write)
            return room;
        if (ulDataLen != 0) {
            if (CK_RV rv = digest->Update(pData, ulDataLen); rv != CKR_OK)
                return Ending(session, rv);
        }
        return Ending(session, Finish(session, *digest, pDigest, pulDigestLen));
    });
}

CK_RV DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return WithRunningDigest(hSession, [&](CP11Session& session, CDigestObj* digest) -> CK_RV {
        if (pPart == nullptr && ulPartLen != 0)
            return Ending(session, CKR_ARGUMENTS_BAD);
        if (ulPartLen == 0)
            return CKR_OK;
        return Ending(session, digest->Update(pPart, ulPartLen));
    });
}

CK_RV DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return WithRunningDigest(hSession, [&](CP11Session& session, CDigestObj* digest) -> CK_RV {
        if (pulDigestLen == nullptr)
            return Ending(session, CKR_ARGUMENTS_BAD);
        return Ending(session, Finish(session, *digest, pDigest, pulDigestLen));
    });
}

} // namespace keycore::p11
