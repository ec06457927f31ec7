// C_SignInit to C_VerifyRecover with RSA keys: PKCS #1 v1.5 (raw data or a DigestInfo the library builds
// for the hash-with-RSA mechanisms), raw X.509, PSS and X9.31. The private-key operation runs on the token
// for token keys and in software (blinded) for session keys; verification runs in software on the public
// key. An error other than CKR_BUFFER_TOO_SMALL ends the operation; a length query changes nothing.
#include "crypto/obj_rsaprvkey.h"
#include "crypto/obj_rsapubkey.h"
#include "crypto/rsa_padding.h"
#include "crypto/session_crypto.h"
#include "pkcs11/entry_frame.h"
#include "pkcs11/p11_imp.h"
#include "pkcs11/session_scope.h"
#include "runtime/secure_wipe.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace keycore::p11 {

namespace {

// The padding family a mechanism uses; SignatureInit, SignMessage and VerifyMessage branch on it,
// and VerifyRecover tells Raw from Pkcs1 with it.
enum class Scheme { Pkcs1, Raw, Pss, X931 };

// One accepted mechanism: its code, its padding family, and the hash the library applies to the
// data before padding.
struct SignatureRow {
    CK_MECHANISM_TYPE type;
    Scheme scheme;
    CK_MECHANISM_TYPE hash; // 0: the data is signed as given
};

// The mechanisms every sign and verify entry accepts. RowOf searches it from the top and takes the
// first match, so each type should appear once; a type not listed is CKR_MECHANISM_INVALID.
constexpr SignatureRow kSignatureMechanisms[] = {
    {CKM_RSA_PKCS, Scheme::Pkcs1, 0},
    {CKM_RSA_X_509, Scheme::Raw, 0},
    {CKM_MD2_RSA_PKCS, Scheme::Pkcs1, CKM_MD2},
    {CKM_MD5_RSA_PKCS, Scheme::Pkcs1, CKM_MD5},
    {CKM_SHA1_RSA_PKCS, Scheme::Pkcs1, CKM_SHA_1},
    {CKM_SHA224_RSA_PKCS, Scheme::Pkcs1, CKM_SHA224},
    {CKM_SHA256_RSA_PKCS, Scheme::Pkcs1, CKM_SHA256},
    {CKM_SHA384_RSA_PKCS, Scheme::Pkcs1, CKM_SHA384},
    {CKM_SHA512_RSA_PKCS, Scheme::Pkcs1, CKM_SHA512},
    {CKM_RSA_PKCS_PSS, Scheme::Pss, 0},
    {CKM_SHA1_RSA_PKCS_PSS, Scheme::Pss, CKM_SHA_1},
    {CKM_SHA224_RSA_PKCS_PSS, Scheme::Pss, CKM_SHA224},
    {CKM_SHA256_RSA_PKCS_PSS, Scheme::Pss, CKM_SHA256},
    {CKM_SHA384_RSA_PKCS_PSS, Scheme::Pss, CKM_SHA384},
    {CKM_SHA512_RSA_PKCS_PSS, Scheme::Pss, CKM_SHA512},
    {CKM_RSA_X9_31, Scheme::X931, 0},
    {CKM_SHA1_RSA_X9_31, Scheme::X931, CKM_SHA_1},
};

// Returns the row for a mechanism, or null, which every caller turns into CKR_MECHANISM_INVALID.
const SignatureRow* RowOf(CK_MECHANISM_TYPE type) {
    for (const SignatureRow& row : kSignatureMechanisms)
        if (row.type == type)
            return &row;
    return nullptr;
}

// The MGF1 generator that goes with a hash.
CK_RSA_PKCS_MGF_TYPE MgfOf(CK_MECHANISM_TYPE hash) {
    // A hash without a case here, such as MD2 or MD5, gives 0, which names no generator.
    switch (hash) {
    case CKM_SHA_1:
        return CKG_MGF1_SHA1;
    case CKM_SHA224:
        return CKG_MGF1_SHA224;
    case CKM_SHA256:
        return CKG_MGF1_SHA256;
    case CKM_SHA384:
        return CKG_MGF1_SHA384;
    case CKM_SHA512:
        return CKG_MGF1_SHA512;
    default:
        return 0;
    }
}

// Reads the PSS block from the copy made at init; a copy of any other size gives null.
// SignatureInit accepts a PSS mechanism only with a block of exactly this size, so the PSS steps
// below get a non-null pointer.
const CK_RSA_PKCS_PSS_PARAMS* PssParameters(const CSignatureOperation& op) {
    return op.parameter.size() == sizeof(CK_RSA_PKCS_PSS_PARAMS)
               ? reinterpret_cast<const CK_RSA_PKCS_PSS_PARAMS*>(op.parameter.data())
               : nullptr;
}

// The salt length for the encoder: a parameter of 0 leaves the encoder the largest salt that fits.
long PssSalt(const CK_RSA_PKCS_PSS_PARAMS& params) {
    return params.sLen == 0 ? kPssSaltLargest : static_cast<long>(params.sLen);
}

// The key length in bytes of the operation's key (0 when it has no modulus).
CK_ULONG KeyLength(CSignatureOperation& op) {
    // A key object that is not an RSA key object gives 0, which Check reports as
    // CKR_KEY_SIZE_RANGE.
    auto* rsa = dynamic_cast<CP11RSAKeyObj*>(op.key.get());
    return rsa == nullptr ? 0 : rsa->GetModulusLength();
}

// What is signed: for a hash-with mechanism the digest of all data (and for PKCS #1 its DigestInfo), else
// the data itself. X9.31 with SHA-1 signs the digest followed by 0x33.
CK_RV MessageOf(CSignatureOperation& op, const SignatureRow& row, std::vector<CK_BYTE>* pMessage) {
    // Without a hash the message is the collected bytes, copied out as one contiguous block.
    if (row.hash == 0) {
        pMessage->assign(op.collected.Peek(op.collected.Size()),
                         op.collected.Peek(op.collected.Size()) + op.collected.Size());
        return CKR_OK;
    }
    if (!op.digest)
        return CKR_GENERAL_ERROR;
    std::vector<CK_BYTE> digest(op.digest->GetDigestSize());
    // The digest object is released once finalised, so a later Message call would begin a new,
    // empty digest.
    if (CK_RV rv = op.digest->Final(digest.data()); rv != CKR_OK)
        return rv;
    op.digest.reset();
    pMessage->clear();
    // PKCS #1 wraps the digest in a DigestInfo: the algorithm prefix the digest object reports,
    // then the digest bytes. PSS and X9.31 take the bare digest.
    if (row.scheme == Scheme::Pkcs1) {
        std::unique_ptr<CDigestObj> info = CreateDigestObject(row.hash);
        CK_BYTE prefix[kMaxDigestInfoPrefix];
        // In: the room in prefix; out: the prefix length the digest object wrote.
        unsigned long prefixLen = sizeof prefix;
        if (!info || info->GetAlgOID(prefix, &prefixLen) != CKR_OK)
            return CKR_GENERAL_ERROR;
        pMessage->assign(prefix, prefix + prefixLen);
    }
    pMessage->insert(pMessage->end(), digest.begin(), digest.end());
    if (row.scheme == Scheme::X931)
        pMessage->push_back(0x33);
    return CKR_OK;
}

// The signature of the message with the operation's private key into k bytes.
CK_RV SignMessage(CSignatureOperation& op, const SignatureRow& row, const std::vector<CK_BYTE>& message,
                  CK_BYTE* pSignature, CK_ULONG k) {
    // The cast relies on SignatureInit having accepted only an RSA private key object for signing.
    auto& key = static_cast<CP11Obj_RSAPrvKey&>(*op.key);
    // Goes in as the room in pSignature and comes back as the number of bytes the key wrote.
    CK_ULONG length = k;
    CK_BBOOL done = CK_FALSE;
    switch (row.scheme) {
    case Scheme::Pkcs1:
        // PKCS #1 v1.5 padding takes at least 11 bytes (00 01, eight or more FF, 00), so with k =
        // 256 the message may hold at most 245 bytes.
        if (message.size() + 11 > k)
            return CKR_DATA_LEN_RANGE;
        done = key.Sign_Pad_PKCS(message.data(), message.size(), pSignature, &length);
        break;
    case Scheme::Raw:
        // Raw signing pads nothing; the message only has to fit in the modulus length.
        if (message.size() > k)
            return CKR_DATA_LEN_RANGE;
        done = key.Sign_Pad_None(message.data(), message.size(), pSignature, &length);
        break;
    case Scheme::Pss: {
        const CK_RSA_PKCS_PSS_PARAMS* params = PssParameters(op);
        // Mechanisms with a hash in their row use it; plain CKM_RSA_PKCS_PSS takes the hash from
        // the parameter block, and the message must already be a digest of that hash's length, 32
        // bytes for SHA-256.
        const CK_MECHANISM_TYPE hash = row.hash != 0 ? row.hash : params->hashAlg;
        if (row.hash == 0 && message.size() != RsaHashLength(hash))
            return CKR_DATA_LEN_RANGE;
        std::vector<CK_BYTE> encoded(k);
        // The encoding fills all k bytes (8 * k bits) and is then signed without further padding.
        // A failure with plain PSS is reported against the caller's data, with a hash-with
        // mechanism as a general error.
        if (!rsa_padding_add_pss(8 * k, encoded.data(), k, message.data(), message.size(), hash, PssSalt(*params)))
            return row.hash == 0 ? CKR_DATA_INVALID : CKR_GENERAL_ERROR;
        done = key.Sign_Pad_None(encoded.data(), k, pSignature, &length);
        break;
    }
    case Scheme::X931: {
        // X9.31 needs a non-empty message plus two bytes of room, so with k = 128 the message may
        // hold up to 126 bytes.
        if (message.empty() || message.size() + 2 > k)
            return CKR_DATA_LEN_RANGE;
        std::vector<CK_BYTE> encoded(k);
        if (!rsa_padding_add_x931(encoded.data(), k, message.data(), message.size()))
            return CKR_DATA_INVALID;
        done = key.Sign_Pad_None(encoded.data(), k, pSignature, &length);
        break;
    }
    }
    // A failing key operation reports its own error when it has one.
    if (done != CK_TRUE) {
        const CK_RV why = key.GetLastOperationError();
        return why != CKR_OK ? why : CKR_GENERAL_ERROR;
    }
    // A signature that is not exactly k bytes long is not returned as a result.
    return length == k ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV VerifyMessage(CSignatureOperation& op, const SignatureRow& row, const std::vector<CK_BYTE>& message,
                    const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_ULONG k) {
    // Verification runs on the public key object SignatureInit required for it.
    auto& key = static_cast<CP11Obj_RSAPubKey&>(*op.key);
    // An RSA signature is exactly as long as the modulus, so any other length fails before any
    // scheme is tried.
    if (ulSignatureLen != k)
        return CKR_SIGNATURE_LEN_RANGE;
    switch (row.scheme) {
    case Scheme::Pkcs1:
        // The key's verify functions return the final result code, so a mismatch comes back as
        // whatever they report.
        return key.Verify_Pad_PKCS(pSignature, ulSignatureLen, message.data(), message.size());
    case Scheme::Raw:
        return key.Verify_Pad_None(pSignature, ulSignatureLen, message.data(), message.size());
    case Scheme::Pss: {
        const CK_RSA_PKCS_PSS_PARAMS* params = PssParameters(op);
        const CK_MECHANISM_TYPE hash = row.hash != 0 ? row.hash : params->hashAlg;
        // As in signing, plain PSS verifies a digest the caller supplies, of the parameter hash's
        // length.
        if (row.hash == 0 && message.size() != RsaHashLength(hash))
            return CKR_DATA_LEN_RANGE;
        return key.Verify_Pad_PSS(pSignature, ulSignatureLen, message.data(), message.size(), hash, params->sLen);
    }
    case Scheme::X931:
        return key.Verify_Pad_X931(pSignature, ulSignatureLen, message.data(), message.size());
    }
    // Not reached for the four schemes handled above.
    return CKR_MECHANISM_INVALID;
}

// Binds one call after the init to its session's signing or verification state: Check validates
// that state, Feed and Message move data through it, and End and Finish decide whether it survives
// the call. It holds references into the session and is used only inside WithSignatureStep while
// the scope holds the slot lock.
class SignatureStep {
public:
    // m_op's initializer uses m_session, which works because m_session is declared before m_op.
    SignatureStep(CSessionScope& scope, bool sign)
        : m_session(scope.Session()), m_slot(scope.Slot()), m_sign(sign),
          m_op(sign ? SessionCrypto(m_session).signing : SessionCrypto(m_session).verification) {}

    // A call through the other kind of entry (recover versus plain) counts as uninitialized and
    // leaves the running operation untouched.
    CK_RV Check(bool recover) {
        const CK_ULONG bit = m_sign ? kSessionOpSign : kSessionOpVerify;
        if (!m_op.key || (m_session.GetOperationFlags() & bit) == 0 || m_op.recover != recover)
            return CKR_OPERATION_NOT_INITIALIZED;
        // The row is looked up on every call because the operation keeps only the mechanism type.
        m_row = RowOf(m_op.mechanism);
        if (m_row == nullptr)
            return End(CKR_MECHANISM_INVALID);
        // Login is checked on every step, not only at init, so a logout in between ends the
        // operation at its next step.
        if (m_op.key->IsPrivate() && !m_slot.IsUserLoggedIn() && !m_session.IsReauthenticated())
            return End(CKR_USER_NOT_LOGGED_IN);
        m_k = KeyLength(m_op);
        if (m_k == 0)
            return End(CKR_KEY_SIZE_RANGE);
        return CKR_OK;
    }
    // Passes rv through, ending the operation on any error except CKR_BUFFER_TOO_SMALL, which
    // leaves it for a retry with a bigger buffer.
    CK_RV End(CK_RV rv) {
        if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
            Finish();
        return rv;
    }
    // Clears the key, data and parameter and drops the flag bit, so the next step sees
    // CKR_OPERATION_NOT_INITIALIZED.
    void Finish() {
        m_op.End();
        m_session.ClearOperation(m_sign ? kSessionOpSign : kSessionOpVerify);
    }
    // Adds data to the operation: to its digest, or to what it collects.
    CK_RV Feed(const CK_BYTE* pData, CK_ULONG ulLen) {
        // An empty part adds nothing and, in particular, creates no digest.
        if (ulLen == 0)
            return CKR_OK;
        if (m_row->hash == 0)
            return m_op.collected.Append(pData, ulLen);
        // The digest is created by the first non-empty part and then fed by every later one.
        if (!m_op.digest) {
            m_op.digest = CreateDigestObject(m_row->hash);
            if (!m_op.digest || m_op.digest->Init() != CKR_OK)
                return CKR_GENERAL_ERROR;
        }
        return m_op.digest->Update(pData, ulLen);
    }
    CK_RV Message(std::vector<CK_BYTE>* pMessage) {
        // With no data fed, no digest exists yet.
        if (m_row->hash != 0 && !m_op.digest) {
            // No data came: the digest of nothing is signed.
            m_op.digest = CreateDigestObject(m_row->hash);
            if (!m_op.digest || m_op.digest->Init() != CKR_OK)
                return CKR_GENERAL_ERROR;
        }
        return MessageOf(m_op, *m_row, pMessage);
    }

    CSignatureOperation& Op() { return m_op; }
    const SignatureRow& Row() const { return *m_row; }
    CK_ULONG K() const { return m_k; }

private:
    CP11Session& m_session;
    CSlot& m_slot;
    bool m_sign;
    CSignatureOperation& m_op;
    // Set by Check; Feed, Message and Row dereference it, so they may be called only after Check
    // succeeded.
    const SignatureRow* m_row = nullptr;
    CK_ULONG m_k = 0;
};

// The frame of every step after the init: the session and its slot lock, then the operation's checks.
template <typename Work> CK_RV WithSignatureStep(CK_SESSION_HANDLE hSession, bool sign, bool recover, Work work) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    SignatureStep step(scope, sign);
    // A failing Check has already ended the operation where its rule says so; work runs only on an
    // operation that passed.
    if (CK_RV rv = step.Check(recover); rv != CKR_OK)
        return rv;
    return work(scope, step);
}

// Shared by the four init entries: sign chooses the private or the public key and the signing or
// verification state, recover narrows the mechanisms and picks the usage attribute.
CK_RV SignatureInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey, bool sign,
                    bool recover) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    // A null parameter pointer is allowed only with a length of 0.
    if (pMechanism == nullptr || (pMechanism->pParameter == nullptr && pMechanism->ulParameterLen != 0))
        return CKR_ARGUMENTS_BAD;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    CP11Session& session = scope.Session();
    CSlot& slot = scope.Slot();
    // The object is looked up before the token check, so a bad handle reports
    // CKR_OBJECT_HANDLE_INVALID even without a token.
    const std::shared_ptr<CP11ObjBase> object = slot.GetObject(hKey);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    if (!slot.IsTokenPresent() || slot.GetToken() == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    // A signature may run beside an encryption, a verification beside a decryption.
    const CK_ULONG allowed = kSessionOpSearch | (sign ? kSessionOpEncrypt : kSessionOpDecrypt);
    // Any other running operation, such as a digest or a signature of the other direction, makes
    // the init fail with CKR_OPERATION_ACTIVE.
    if ((session.GetOperationFlags() & ~allowed) != 0)
        return CKR_OPERATION_ACTIVE;
    const SignatureRow* row = RowOf(pMechanism->mechanism);
    // Recovery is offered only for the two mechanisms without a hash, and without a parameter.
    if (row == nullptr || (recover && row->type != CKM_RSA_PKCS && row->type != CKM_RSA_X_509))
        return CKR_MECHANISM_INVALID;
    if (recover && pMechanism->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    // PSS needs a parameter block of exactly the CK_RSA_PKCS_PSS_PARAMS size whose chosen hash has
    // a known length; later steps read the block through PssParameters.
    if (row->scheme == Scheme::Pss) {
        if (pMechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
            return CKR_MECHANISM_PARAM_INVALID;
        const auto* params = static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(pMechanism->pParameter);
        const CK_MECHANISM_TYPE hash = row->hash != 0 ? row->hash : params->hashAlg;
        if (RsaHashLength(hash) == 0 || (row->hash != 0 && params->hashAlg != row->hash && params->mgf != MgfOf(hash)))
            return CKR_MECHANISM_PARAM_INVALID;
    }
    // The key type is matched on the object's class text, so only the RSA private key class signs
    // and only the RSA public key class verifies.
    if (object->GetClassText() != (sign ? "RSA Private Key Object" : "RSA Public Key Object"))
        return CKR_KEY_HANDLE_INVALID;
    CK_BBOOL use = CK_FALSE;
    const CK_ATTRIBUTE_TYPE useType =
        sign ? (recover ? CKA_SIGN_RECOVER : CKA_SIGN) : (recover ? CKA_VERIFY_RECOVER : CKA_VERIFY);
    // A missing usage attribute counts as not permitted, as does a false one.
    if (!object->GetBoolAttr(useType, &use) || use != CK_TRUE)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (object->IsPrivate() && !slot.IsUserLoggedIn() && !session.IsReauthenticated())
        return CKR_USER_NOT_LOGGED_IN;
    CSignatureOperation& op = sign ? SessionCrypto(session).signing : SessionCrypto(session).verification;
    // Clears whatever an earlier operation of this kind left before the new key is stored.
    op.End();
    op.key = object;
    op.mechanism = row->type;
    op.recover = recover;
    const auto* parameter = static_cast<const CK_BYTE*>(pMechanism->pParameter);
    // The parameter bytes are copied, so later steps read the copy and not the caller's block.
    op.parameter.assign(parameter, parameter + pMechanism->ulParameterLen);
    // The flag goes up last, so a failure above leaves no operation of this kind running.
    session.SetOperation(sign ? kSessionOpSign : kSessionOpVerify);
    return CKR_OK;
}

// The single-part and final signing: signs what the operation holds into the caller's buffer.
CK_RV SignCollected(CSessionScope& scope, SignatureStep& step, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    // A length query or a short buffer returns before the message is built, so the collected data
    // and the digest stay for the next call.
    bool write = false;
    if (CK_RV room = CheckOutputRoom(pSignature, pulSignatureLen, step.K(), &write); !write)
        return room;
    std::vector<CK_BYTE> message;
    CK_RV rv = step.Message(&message);
    if (rv == CKR_OK)
        rv = SignMessage(step.Op(), step.Row(), message, pSignature, step.K());
    // The message copy is wiped whether signing succeeded or not.
    SecureWipe(message);
    // After a success the operation ends here, and End(CKR_OK) then does nothing more.
    if (rv == CKR_OK)
        step.Finish();
    return scope.OperationResult(step.End(rv));
}

CK_RV VerifyCollected(CSessionScope& scope, SignatureStep& step, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    std::vector<CK_BYTE> message;
    CK_RV rv = step.Message(&message);
    if (rv == CKR_OK)
        rv = VerifyMessage(step.Op(), step.Row(), message, pSignature, ulSignatureLen, step.K());
    // A verification ends after its single attempt, whether the signature matched, did not, or the
    // message could not be built.
    step.Finish();
    return scope.OperationResult(rv);
}

} // namespace

CK_RV SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return SignatureInit(hSession, pMechanism, hKey, true, false);
}

CK_RV SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return SignatureInit(hSession, pMechanism, hKey, true, true);
}

CK_RV VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return SignatureInit(hSession, pMechanism, hKey, false, false);
}

CK_RV VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return SignatureInit(hSession, pMechanism, hKey, false, true);
}

namespace {

// The single-part signing of C_Sign and C_SignRecover; recover only selects which init this call
// must follow, since both sign the data the same way.
CK_RV SignOnce(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG_PTR pulSignatureLen, bool recover) {
    return WithSignatureStep(hSession, true, recover, [&](CSessionScope& scope, SignatureStep& step) -> CK_RV {
        if ((pData == nullptr && ulDataLen != 0) || pulSignatureLen == nullptr)
            return step.End(CKR_ARGUMENTS_BAD);
        // The length query reports k, the signature length of every scheme, without touching the
        // data or the operation.
        if (pSignature == nullptr) {
            *pulSignatureLen = step.K();
            return CKR_OK;
        }
        if (*pulSignatureLen < step.K()) {
            *pulSignatureLen = step.K();
            return CKR_BUFFER_TOO_SMALL;
        }
        // A single-part call starts from nothing, whatever an earlier length query saw.
        step.Op().collected.Reset();
        step.Op().digest.reset();
        // The whole input is hashed or collected in one go; a failure ends the operation.
        if (CK_RV rv = step.Feed(pData, ulDataLen); rv != CKR_OK)
            return step.End(rv);
        return SignCollected(scope, step, pSignature, pulSignatureLen);
    });
}

} // namespace

CK_RV Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
           CK_ULONG_PTR pulSignatureLen) {
    return SignOnce(hSession, pData, ulDataLen, pSignature, pulSignatureLen, false);
}

CK_RV SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen) {
    return SignOnce(hSession, pData, ulDataLen, pSignature, pulSignatureLen, true);
}

// Parts accumulate in the operation until SignFinal; any failure except CKR_BUFFER_TOO_SMALL ends
// it.
CK_RV SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return WithSignatureStep(hSession, true, false, [&](CSessionScope&, SignatureStep& step) -> CK_RV {
        if (pPart == nullptr && ulPartLen != 0)
            return step.End(CKR_ARGUMENTS_BAD);
        return step.End(step.Feed(pPart, ulPartLen));
    });
}

// Signs what the updates fed; a length query keeps the operation running for the call with the
// buffer.
CK_RV SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return WithSignatureStep(hSession, true, false, [&](CSessionScope& scope, SignatureStep& step) -> CK_RV {
        if (pulSignatureLen == nullptr)
            return step.End(CKR_ARGUMENTS_BAD);
        return SignCollected(scope, step, pSignature, pulSignatureLen);
    });
}

// Once Check passes, every path below ends the verification, since there is no output to ask the
// length of.
CK_RV Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG ulSignatureLen) {
    return WithSignatureStep(hSession, false, false, [&](CSessionScope& scope, SignatureStep& step) -> CK_RV {
        if ((pData == nullptr && ulDataLen != 0) || pSignature == nullptr)
            return step.End(CKR_ARGUMENTS_BAD);
        // Data fed by earlier VerifyUpdate calls is dropped; only this call's data is verified.
        step.Op().collected.Reset();
        step.Op().digest.reset();
        if (CK_RV rv = step.Feed(pData, ulDataLen); rv != CKR_OK)
            return step.End(rv);
        return VerifyCollected(scope, step, pSignature, ulSignatureLen);
    });
}

// Parts accumulate until VerifyFinal, as in SignUpdate.
CK_RV VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return WithSignatureStep(hSession, false, false, [&](CSessionScope&, SignatureStep& step) -> CK_RV {
        if (pPart == nullptr && ulPartLen != 0)
            return step.End(CKR_ARGUMENTS_BAD);
        return step.End(step.Feed(pPart, ulPartLen));
    });
}

// Verifies what the updates fed against the signature; the operation ends in every case.
CK_RV VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return WithSignatureStep(hSession, false, false, [&](CSessionScope& scope, SignatureStep& step) -> CK_RV {
        if (pSignature == nullptr)
            return step.End(CKR_ARGUMENTS_BAD);
        return VerifyCollected(scope, step, pSignature, ulSignatureLen);
    });
}

// Opens the signature with the public key and hands back the data inside it, unpadded for
// CKM_RSA_PKCS.
CK_RV VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                    CK_ULONG_PTR pulDataLen) {
    return WithSignatureStep(hSession, false, true, [&](CSessionScope&, SignatureStep& step) -> CK_RV {
        if (pSignature == nullptr || pulDataLen == nullptr)
            return step.End(CKR_ARGUMENTS_BAD);
        // The signature must be exactly as long as the modulus.
        if (ulSignatureLen != step.K())
            return step.End(CKR_SIGNATURE_LEN_RANGE);
        auto& key = static_cast<CP11Obj_RSAPubKey&>(*step.Op().key);
        // Room for a whole block of k bytes; the key reports in recoveredLen how much it wrote.
        std::vector<CK_BYTE> recovered(step.K());
        CK_ULONG recoveredLen = recovered.size();
        const bool raw = step.Row().scheme == Scheme::Raw;
        // Raw: the value without its leading zero bytes; PKCS #1: the whole block, unpadded below.
        const CK_RV opened =
            raw ? key.VerifyRecover_Pad_None(pSignature, ulSignatureLen, recovered.data(), &recoveredLen)
                : key.VerifyRecover_Pad_PKCS(pSignature, ulSignatureLen, recovered.data(), &recoveredLen);
        if (opened != CKR_OK)
            return step.End(CKR_SIGNATURE_INVALID);
        // A reported length above k is cut to the buffer's size.
        recovered.resize(std::min<size_t>(recoveredLen, recovered.size()));
        size_t start = 0;
        size_t length = recovered.size();
        if (!raw) {
            // 00 01 FF .. FF 00 data: the data comes back without its padding.
            size_t at = 2;
            while (at < recovered.size() && recovered[at] == 0xFF)
                ++at;
            // A block needs 00 01, at least eight FF bytes (at is then 10 or more) and a zero
            // separator. With k = 128, 00 01, 100 FF, 00 and 25 data bytes give at = 102, start =
            // 103, length = 25.
            if (recovered.size() < 11 || recovered[0] != 0x00 || recovered[1] != 0x01 || at < 10 ||
                at >= recovered.size() || recovered[at] != 0x00)
                return step.End(CKR_SIGNATURE_INVALID);
            start = at + 1;
            length = recovered.size() - start;
        }
        // A length query or a short buffer leaves the operation running, so the caller can repeat
        // with a larger buffer.
        bool write = false;
        const CK_RV room = CheckOutputRoom(pData, pulDataLen, length, &write);
        if (!write)
            return room;
        // A separator in the last byte gives empty data, and nothing is copied.
        if (length != 0)
            std::memcpy(pData, recovered.data() + start, length);
        // The operation ends only once the data is written.
        step.Finish();
        return CKR_OK;
    });
}

} // namespace keycore::p11
