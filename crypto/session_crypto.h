#pragma once
// What a session's cryptographic operations keep between calls. Each operation sets its bit in the
// session's operation flags while it runs (kSessionOpDigest, ...); its state lives here.

#include "crypto/data_slicer.h"
#include "crypto/obj_digest.h"
#include "pkcs11/p11_obj_base.h"
#include "pkcs11/p11_session.h"

#include <memory>
#include <vector>

namespace keycore {

// A running encryption or decryption: its key, a copy of its mechanism (for CBC mechanisms the IV in the
// copy moves on with every block, so that an update continues the chain), and the input not yet
// processed.
struct CCipherOperation {
    std::shared_ptr<CP11ObjBase> key;
    CK_MECHANISM_TYPE mechanism = 0;
    std::vector<CK_BYTE> parameter;
    // OAEP: the hash and the label (the parameter's pointer to it belongs to the caller).
    CK_MECHANISM_TYPE oaepHash = 0;
    std::vector<CK_BYTE> oaepLabel;
    DataSlicer buffer;

    CK_MECHANISM Mechanism() {
        return CK_MECHANISM{mechanism, parameter.empty() ? nullptr : parameter.data(),
                            static_cast<CK_ULONG>(parameter.size())};
    }
    void End() {
        key.reset();
        mechanism = 0;
        parameter.clear();
        oaepHash = 0;
        oaepLabel.clear();
        buffer.Clear();
    }
};

// A running signature or verification: its key, mechanism and parameter copy, and what the updates
// brought (fed to a digest for the hash-with-RSA mechanisms, collected otherwise).
struct CSignatureOperation {
    std::shared_ptr<CP11ObjBase> key;
    CK_MECHANISM_TYPE mechanism = 0;
    std::vector<CK_BYTE> parameter;
    std::unique_ptr<CDigestObj> digest;
    DataSlicer collected;
    bool recover = false;

    void End() {
        key.reset();
        mechanism = 0;
        parameter.clear();
        digest.reset();
        collected.Clear();
        recover = false;
    }
};

class CSessionCrypto : public CSessionOperationState {
public:
    // The running digest (C_DigestInit to C_DigestFinal).
    std::unique_ptr<CDigestObj> digest;
    CCipherOperation encryption;
    CCipherOperation decryption;
    CSignatureOperation signing;
    CSignatureOperation verification;
};

// The session's state, made on first use. The caller holds the slot lock.
CSessionCrypto& SessionCrypto(CP11Session& session);

// The output rule of every step that writes a result of `length` bytes: a null buffer learns the length
// (CKR_OK, the operation goes on), a short one too (CKR_BUFFER_TOO_SMALL, the operation goes on);
// otherwise *pulLen is set and CKR_OK lets the caller write. pulLen must not be null.
CK_RV CheckOutputRoom(CK_BYTE_PTR pOutput, CK_ULONG_PTR pulLen, CK_ULONG length, bool* pbWrite);

// One RSA message outside the session's operations, for key wrapping: CKM_RSA_PKCS or CKM_RSA_X_509, an
// encryption with an RSA public key object or a decryption with a private one (another key:
// CKR_KEY_HANDLE_INVALID).
// The length an encryption of n bytes writes; 0 when the key is not an RSA key.
CK_ULONG RsaMessageLength(CP11ObjBase& key, CK_MECHANISM_TYPE mechanism, size_t n);
CK_RV RsaMessage(CP11ObjBase& key, CK_MECHANISM_TYPE mechanism, bool encrypt, const CK_BYTE* pIn, size_t n,
                 std::vector<CK_BYTE>* pOut);

} // namespace keycore
