// C_EncryptInit to C_DecryptFinal for the secret-key mechanisms: DES, 3DES and AES on the token (the
// key goes with every command), RC2 and RC4 in software. Input that does not fill a block waits in the
// operation's buffer; the _PAD mechanisms add PKCS #5 padding and check all of it on the way back. An
// error other than CKR_BUFFER_TOO_SMALL ends the operation; a length query (null output) changes nothing.
#include "crypto/obj_3des.h"
#include "crypto/obj_aes.h"
#include "crypto/obj_des.h"
#include "crypto/obj_keybase.h"
#include "crypto/obj_rc2.h"
#include "crypto/obj_rc4.h"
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

// Family picks the key class and the block routine. BufferedOnly rows have a class of neither and
// no routine.
enum class Family { None, Rsa, Rc2, Rc4, Des, Des3, Aes, BufferedOnly };

// cbc means the mechanism parameter carries an IV that chains across calls; pad means PKCS #5
// padding is added when encrypting and removed when decrypting.
struct MechanismRow {
    CK_MECHANISM_TYPE type;
    Family family;
    bool cbc;
    bool pad;
};

// The secret-key mechanisms of the cipher operations. The buffered-only ones pass the buffering steps
// and are refused at the first block they would have to process: the token has no command for them.
constexpr MechanismRow kMechanisms[] = {
    {CKM_RSA_PKCS, Family::Rsa, false, false},
    {CKM_RSA_X_509, Family::Rsa, false, false},
    {CKM_RSA_PKCS_OAEP, Family::Rsa, false, false},
    {CKM_RC2_ECB, Family::Rc2, false, false},
    {CKM_RC2_CBC, Family::Rc2, true, false},
    {CKM_RC2_CBC_PAD, Family::Rc2, true, true},
    {CKM_RC4, Family::Rc4, false, false},
    {CKM_DES_ECB, Family::Des, false, false},
    {CKM_DES_CBC, Family::Des, true, false},
    {CKM_DES_CBC_PAD, Family::Des, true, true},
    {CKM_DES3_ECB, Family::Des3, false, false},
    {CKM_DES3_CBC, Family::Des3, true, false},
    {CKM_DES3_CBC_PAD, Family::Des3, true, true},
    {CKM_AES_ECB, Family::Aes, false, false},
    {CKM_AES_CBC, Family::Aes, true, false},
    {CKM_AES_CBC_PAD, Family::Aes, true, true},
    {CKM_DES_OFB64, Family::BufferedOnly, false, false},
    {CKM_DES_OFB8, Family::BufferedOnly, false, false},
    {CKM_DES_CFB64, Family::BufferedOnly, false, false},
    {CKM_DES_CFB8, Family::BufferedOnly, false, false},
    {0x80000023, Family::BufferedOnly, false, false},
    {0x80000024, Family::BufferedOnly, false, false},
    {0x80000025, Family::BufferedOnly, false, true},
    {0x8000002A, Family::BufferedOnly, false, false},
    {0x8000002B, Family::BufferedOnly, false, false},
    {0x8000002C, Family::BufferedOnly, false, true},
};

// Linear search of the table. Null for a mechanism not listed, which the callers turn into
// CKR_MECHANISM_INVALID.
const MechanismRow* RowOf(CK_MECHANISM_TYPE type) {
    for (const MechanismRow& row : kMechanisms)
        if (row.type == type)
            return &row;
    return nullptr;
}

// The class of key object a family works with.
const char* KeyClassOf(Family family, bool encrypt) {
    // RSA encrypts with the public key and decrypts with the private one. BufferedOnly gets
    // nullptr, so the init skips the class check and CipherBlocks refuses the first real block.
    switch (family) {
    case Family::Rsa:
        return encrypt ? "RSA Public Key Object" : "RSA Private Key Object";
    case Family::Rc2:
        return "RC2 Object";
    case Family::Rc4:
        return "RC4 Object";
    case Family::Des:
        return "DES Object";
    case Family::Des3:
        return "3DES Object";
    case Family::Aes:
        return "AES Object";
    default:
        return nullptr;
    }
}

// Where the IV sits in the mechanism parameter of a CBC mechanism.
CK_BYTE* IvOf(Family family, std::vector<CK_BYTE>& parameter) {
    // The IV pointer points into the operation's own copy of the parameter, so CBC routines that
    // write the last cipher block there continue the chain on the next call. For RC2 the IV is the
    // iv field of the parameter struct; for the others the parameter is the IV itself.
    if (family == Family::Rc2)
        return parameter.size() >= sizeof(Rc2CbcParams) ? parameter.data() + offsetof(Rc2CbcParams, iv) : nullptr;
    return parameter.empty() ? nullptr : parameter.data();
}

size_t IvLengthOf(Family family) {
    // AES has 16-byte blocks and IVs; DES, 3DES and RC2 have 8-byte ones. The init checks the
    // parameter length against this.
    return family == Family::Aes ? 16 : 8;
}

// What a key operation on the token passes on as it is: the token gone or failing, the login gone.
bool IsTokenFailure(CK_RV rv) {
    // These three codes reach the caller unchanged; any other failure of an RSA block becomes
    // CKR_GENERAL_ERROR.
    return rv == CKR_DEVICE_REMOVED || rv == CKR_DEVICE_ERROR || rv == CKR_USER_NOT_LOGGED_IN;
}

// RSA, one key-length block at a time: the public operation on the token with the container's key, the
// private one on the token or (session keys) in software.
CK_RV RsaBlocks(CP11ObjBase& key, const CK_BYTE* in, CK_BYTE* out, CK_ULONG len, bool encrypt) {
    auto& rsa = static_cast<CP11RSAKeyObj&>(key);
    const CK_ULONG k = rsa.GetModulusLength();
    // Input must be a whole number of modulus blocks. Example: with k = 256, 512 bytes give two
    // token calls and 300 bytes give CKR_DATA_LEN_RANGE.
    if (k == 0 || len % k != 0)
        return CKR_DATA_LEN_RANGE;
    for (CK_ULONG at = 0; at < len; at += k) {
        CK_ULONG outLen = k;
        if (encrypt) {
            const CK_RV rv = static_cast<CP11Obj_RSAPubKey&>(key).Encrypt_Pad_None(in + at, k, out + at, &outLen);
            if (rv != CKR_OK)
                return IsTokenFailure(rv) ? rv : CKR_GENERAL_ERROR;
        } else if (static_cast<CP11Obj_RSAPrvKey&>(key).Decrypt_Pad_None(in + at, k, out + at, &outLen) != CK_TRUE) {
            const CK_RV why = rsa.GetLastOperationError();
            return IsTokenFailure(why) ? why : CKR_GENERAL_ERROR;
        }
        // A block that comes back shorter than the modulus counts as a failure, so the output
        // never holds a partial block.
        if (outLen != k)
            return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

// Applies the operation's mechanism to whole blocks; the IV in `parameter` moves on.
CK_RV CipherBlocks(CP11ObjBase& key, const MechanismRow& row, std::vector<CK_BYTE>& parameter, const CK_BYTE* in,
                   CK_BYTE* out, CK_ULONG len, bool encrypt) {
    // Empty input succeeds before any key check, so a step with nothing to cipher never touches
    // the key.
    if (len == 0)
        return CKR_OK;
    const char* wanted = KeyClassOf(row.family, encrypt);
    if (wanted == nullptr)
        return CKR_MECHANISM_INVALID;
    // The class text must match the direction; for example, a public key given to a decryption
    // fails here.
    if (key.GetClassText() != wanted)
        return CKR_KEY_HANDLE_INVALID;
    if (row.family == Family::Rsa)
        return RsaBlocks(key, in, out, len, encrypt);
    CK_BYTE* iv = row.cbc ? IvOf(row.family, parameter) : nullptr;
    if (row.cbc && iv == nullptr)
        return CKR_MECHANISM_PARAM_INVALID;
    switch (row.family) {
    case Family::Rc2: {
        auto& rc2 = static_cast<CRC2KeyObj&>(key);
        if (row.cbc)
            return encrypt ? rc2.CbcEncrypt(in, out, len, iv) : rc2.CbcDecrypt(in, out, len, iv);
        return encrypt ? rc2.EcbEncrypt(in, out, len) : rc2.EcbDecrypt(in, out, len);
    }
    case Family::Rc4:
        return static_cast<CRC4KeyObj&>(key).Crypt(in, out, len);
    case Family::Des:
    case Family::Des3: {
        // DES and 3DES objects share one block interface, reached through dynamic_cast.
        auto& des = dynamic_cast<CDESKeyInterface&>(key);
        if (row.cbc)
            return encrypt ? des.cbc_Encrypt(in, out, len, iv) : des.cbc_Decrypt(in, out, len, iv);
        return encrypt ? des.ecb_Encrypt(in, out, len) : des.ecb_Decrypt(in, out, len);
    }
    case Family::Aes: {
        auto& aes = static_cast<CAESKeyObj&>(key);
        if (row.cbc)
            return encrypt ? aes.aes_cbc_Encrypt(in, out, len, iv) : aes.aes_cbc_Decrypt(in, out, len, iv);
        return encrypt ? aes.aes_ecb_Encrypt(in, out, len) : aes.aes_ecb_Decrypt(in, out, len);
    }
    default:
        return CKR_MECHANISM_INVALID;
    }
}

// PKCS #5 padding: the value p, p times, where p makes the length a multiple of b (a whole block when
// it is one already).
void AddPadding(std::vector<CK_BYTE>& data, size_t b) {
    // Example with b = 8: 5 bytes get 03 03 03, and 16 bytes get a whole extra block of eight 08
    // bytes.
    const size_t p = b - data.size() % b;
    data.insert(data.end(), p, static_cast<CK_BYTE>(p));
}

// The length without the padding; false unless every padding byte is right.
bool PaddedLength(const CK_BYTE* data, size_t len, size_t b, size_t* pLength) {
    if (len == 0 || len % b != 0)
        return false;
    // The last byte gives the padding length. 0 or more than a block cannot be valid.
    const size_t p = data[len - 1];
    if (p == 0 || p > b)
        return false;
    unsigned char diff = 0;
    // All p bytes are compared without an early exit, and the value counts only if every one
    // equals p.
    for (size_t i = len - p; i < len; ++i)
        diff |= static_cast<unsigned char>(data[i] ^ p);
    if (diff != 0)
        return false;
    *pLength = len - p;
    return true;
}

// The length an RSA encryption of n bytes writes: PKCS #1 v1.5 cuts the data into pieces of k - 11
// bytes, one block each (empty data is one empty piece); raw and OAEP take one block.
size_t RsaOutputLength(CK_MECHANISM_TYPE mechanism, size_t n, size_t k) {
    if (mechanism != CKM_RSA_PKCS)
        return k;
    // Example with k = 128: pieces are 117 bytes, so 200 bytes need 2 blocks (256 output bytes)
    // and 0 bytes need 1 block.
    const size_t piece = k - 11;
    return (n == 0 ? 1 : (n + piece - 1) / piece) * k;
}

// The blocks an RSA encryption sends to the key: padded pieces (PKCS #1 v1.5), the OAEP encoding, or the
// raw value right-aligned.
CK_RV RsaEncodeForEncryption(const CCipherOperation& op, const CK_BYTE* pData, size_t n, size_t k,
                             std::vector<CK_BYTE>* pBlocks) {
    // The buffer is sized and zeroed before the switch. Raw encryption relies on those zeros: 3
    // bytes with k = 128 give 125 zero bytes, then the data.
    pBlocks->assign(RsaOutputLength(op.mechanism, n, k), 0);
    switch (op.mechanism) {
    case CKM_RSA_PKCS:
        if (k <= 11)
            return CKR_KEY_SIZE_RANGE;
        // Example with n = 200 and k = 128: the first block pads bytes 0..116 and the second pads
        // the remaining 83.
        for (size_t at = 0, block = 0; block < pBlocks->size(); at += k - 11, block += k) {
            const size_t piece = std::min(k - 11, n - std::min(at, n));
            if (!rsa_padding_add_pkcs1_type2(pBlocks->data() + block, k, pData + at, piece))
                return CKR_GENERAL_ERROR;
        }
        return CKR_OK;
    case CKM_RSA_X_509:
        if (n > k)
            return CKR_DATA_LEN_RANGE;
        if (n != 0)
            std::memcpy(pBlocks->data() + k - n, pData, n);
        return CKR_OK;
    default:
        // OAEP uses the label and hash stored at init and reports its own range errors.
        return rsa_padding_add_oaep(pBlocks->data(), k, pData, n, op.oaepLabel.data(), op.oaepLabel.size(),
                                    op.oaepHash);
    }
}

// The message of decrypted RSA blocks, without their padding. False for a block that is not one.
bool RsaDecodeDecrypted(const CCipherOperation& op, const std::vector<CK_BYTE>& blocks, size_t k,
                        std::vector<CK_BYTE>* pMessage) {
    pMessage->clear();
    // Raw decryption returns every block whole, leading zeros included.
    if (op.mechanism == CKM_RSA_X_509) {
        *pMessage = blocks;
        return true;
    }
    std::vector<CK_BYTE> piece(k);
    for (size_t block = 0; block < blocks.size(); block += k) {
        long length = -1;
        if (op.mechanism == CKM_RSA_PKCS) {
            length = rsa_padding_check_pkcs1_type2(piece.data(), piece.size(), blocks.data() + block, k, k);
        } else {
            // Leading zeros are dropped because the OAEP check takes the block without them. A
            // block whose first byte is not zero stays k bytes long, more than the k - 1 that
            // check accepts, and fails.
            size_t zeros = 0;
            while (zeros < k && blocks[block + zeros] == 0)
                ++zeros;
            length = rsa_padding_check_oaep(piece.data(), piece.size(), blocks.data() + block + zeros, k - zeros, k,
                                            op.oaepLabel.data(), op.oaepLabel.size(), op.oaepHash);
        }
        // The piece may hold part of a message, so it is wiped before the failure is reported.
        if (length < 0) {
            SecureWipe(piece);
            return false;
        }
        pMessage->insert(pMessage->end(), piece.begin(), piece.begin() + length);
    }
    SecureWipe(piece);
    return true;
}

// The session's operation of that direction, with its checks of every step after the init.
class CipherStep {
public:
    // m_op is a reference to the session's stored operation of this direction, so the buffer and
    // IV updated by a step persist to the next step.
    CipherStep(CSessionScope& scope, bool encrypt)
        : m_session(scope.Session()), m_slot(scope.Slot()), m_encrypt(encrypt),
          m_op(encrypt ? SessionCrypto(m_session).encryption : SessionCrypto(m_session).decryption) {}

    // A missing operation only reports CKR_OPERATION_NOT_INITIALIZED, since there is nothing to
    // end. Every later failure ends the operation.
    CK_RV Check() {
        const CK_ULONG bit = m_encrypt ? kSessionOpEncrypt : kSessionOpDecrypt;
        if (!m_op.key || (m_session.GetOperationFlags() & bit) == 0)
            return CKR_OPERATION_NOT_INITIALIZED;
        m_row = RowOf(m_op.mechanism);
        if (m_row == nullptr)
            return End(CKR_MECHANISM_INVALID);
        if (m_op.key->IsPrivate() && !m_slot.IsUserLoggedIn() && !m_session.IsReauthenticated())
            return End(CKR_USER_NOT_LOGGED_IN);
        CK_MECHANISM mechanism = m_op.Mechanism();
        auto* key = dynamic_cast<CKeyObject*>(m_op.key.get());
        CK_ULONG b = 0;
        // The block size comes from the key for the stored mechanism. Zero is refused because
        // later steps divide by it.
        if (key == nullptr || key->GetBlockSize(&mechanism, &b) != CKR_OK || b == 0)
            return End(CKR_KEY_HANDLE_INVALID);
        m_block = b;
        return CKR_OK;
    }
    // CKR_OK and CKR_BUFFER_TOO_SMALL keep the operation so the caller can retry with a larger
    // buffer; any other code ends it.
    CK_RV End(CK_RV rv) {
        if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
            Finish();
        return rv;
    }
    // Both the stored operation and the session's flag for this direction are cleared, so the next
    // init of the direction is accepted.
    void Finish() {
        m_op.End();
        m_session.ClearOperation(m_encrypt ? kSessionOpEncrypt : kSessionOpDecrypt);
    }
    CK_RV Blocks(const CK_BYTE* in, CK_BYTE* out, CK_ULONG len, std::vector<CK_BYTE>& parameter) {
        return CipherBlocks(*m_op.key, *m_row, parameter, in, out, len, m_encrypt);
    }

    CCipherOperation& Op() { return m_op; }
    const MechanismRow& Row() const { return *m_row; }
    size_t Block() const { return m_block; }

private:
    CP11Session& m_session;
    CSlot& m_slot;
    bool m_encrypt;
    CCipherOperation& m_op;
    const MechanismRow* m_row = nullptr;
    size_t m_block = 0;
};

// The frame of every step after the init: the session and its slot lock, then the operation's checks.
template <typename Work> CK_RV WithCipherStep(CK_SESSION_HANDLE hSession, bool encrypt, Work work) {
    // The scope holds the session and its slot lock until work returns, so the whole step runs
    // under the lock.
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    CipherStep step(scope, encrypt);
    if (CK_RV rv = step.Check(); rv != CKR_OK)
        return rv;
    return work(scope, step);
}

CK_RV CipherInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey, bool encrypt) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    // A null parameter is accepted only with length 0.
    if (pMechanism == nullptr || (pMechanism->pParameter == nullptr && pMechanism->ulParameterLen != 0))
        return CKR_ARGUMENTS_BAD;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    CP11Session& session = scope.Session();
    CSlot& slot = scope.Slot();
    // An encryption may run beside a digest or a signature, a decryption beside a digest or a verification.
    const CK_ULONG allowed = kSessionOpSearch | kSessionOpDigest | (encrypt ? kSessionOpSign : kSessionOpVerify);
    // The direction's own bit is not in `allowed`, so an init while the same direction is still
    // active gives CKR_OPERATION_ACTIVE. So does an encryption init while a decryption or a
    // verification runs.
    if ((session.GetOperationFlags() & ~allowed) != 0)
        return CKR_OPERATION_ACTIVE;
    const std::shared_ptr<CP11ObjBase> object = slot.GetObject(hKey);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    if (object->IsPrivate() && !slot.IsUserLoggedIn() && !session.IsReauthenticated())
        return CKR_USER_NOT_LOGGED_IN;
    CK_BBOOL use = CK_FALSE, wrapUse = CK_FALSE;
    // Either the cipher use attribute (encrypt or decrypt) or the matching wrap use attribute
    // (wrap or unwrap) allows the key.
    const bool allowedUse = (object->GetBoolAttr(encrypt ? CKA_ENCRYPT : CKA_DECRYPT, &use) && use == CK_TRUE) ||
                            (object->GetBoolAttr(encrypt ? CKA_WRAP : CKA_UNWRAP, &wrapUse) && wrapUse == CK_TRUE);
    if (!allowedUse)
        return CKR_KEY_HANDLE_INVALID;
    auto* key = dynamic_cast<CKeyObject*>(object.get());
    if (key == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    const MechanismRow* row = RowOf(pMechanism->mechanism);
    if (row == nullptr)
        return CKR_MECHANISM_INVALID;
    const char* wanted = KeyClassOf(row->family, encrypt);
    // A key of the wrong class counts as a bad handle for RSA and as a type mismatch for the
    // secret-key families.
    if (wanted != nullptr && key->GetClassText() != wanted)
        return row->family == Family::Rsa ? CKR_KEY_HANDLE_INVALID : CKR_KEY_TYPE_INCONSISTENT;
    // CBC needs the whole RC2 parameter struct, or an IV of 8 or 16 bytes for the other families.
    if (row->cbc &&
        pMechanism->ulParameterLen < (row->family == Family::Rc2 ? sizeof(Rc2CbcParams) : IvLengthOf(row->family)))
        return CKR_MECHANISM_PARAM_INVALID;
    // The key is prepared before any operation state is touched, so a failure here leaves the
    // stored operation as it was.
    if (CK_RV rv = key->UpdateInternalKey(pMechanism); rv != CKR_OK)
        return rv;
    CCipherOperation& op = encrypt ? SessionCrypto(session).encryption : SessionCrypto(session).decryption;
    // Clears anything left from an earlier ended operation (buffer, parameter, label) before the
    // new one is filled in.
    op.End();
    op.key = object;
    op.mechanism = pMechanism->mechanism;
    const auto* parameter = static_cast<const CK_BYTE*>(pMechanism->pParameter);
    // The parameter is copied, so the IV chain lives in the operation and no longer depends on the
    // caller's buffer.
    op.parameter.assign(parameter, parameter + pMechanism->ulParameterLen);
    if (row->type == CKM_RSA_PKCS_OAEP) {
        // An OAEP parameter of the wrong size or with an unknown hash ends the half-built
        // operation and leaves the flag unset.
        if (pMechanism->ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS)) {
            op.End();
            return CKR_MECHANISM_PARAM_INVALID;
        }
        const auto* oaep = static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(pMechanism->pParameter);
        if (RsaHashLength(oaep->hashAlg) == 0 || (oaep->pSourceData == nullptr && oaep->ulSourceDataLen != 0)) {
            op.End();
            return CKR_MECHANISM_PARAM_INVALID;
        }
        op.oaepHash = oaep->hashAlg;
        const auto* label = static_cast<const CK_BYTE*>(oaep->pSourceData);
        op.oaepLabel.assign(label, label + oaep->ulSourceDataLen);
    }
    // The flag is set last, so every failed init above leaves this direction inactive.
    session.SetOperation(encrypt ? kSessionOpEncrypt : kSessionOpDecrypt);
    return CKR_OK;
}

} // namespace

CK_RV EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return CipherInit(hSession, pMechanism, hKey, true);
}

CK_RV DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return CipherInit(hSession, pMechanism, hKey, false);
}

CK_RV Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
              CK_ULONG_PTR pulEncryptedDataLen) {
    return WithCipherStep(hSession, true, [&](CSessionScope& scope, CipherStep& step) -> CK_RV {
        if ((pData == nullptr && ulDataLen != 0) || pulEncryptedDataLen == nullptr)
            return step.End(CKR_ARGUMENTS_BAD);
        std::vector<CK_BYTE> data;
        if (step.Row().family == Family::Rsa) {
            // Encoded only once the output has room: the padding is random.
            bool write = false;
            // The room check uses the length the encoding will have, so a length query or a
            // too-small buffer returns before any random padding is drawn.
            const CK_RV room = CheckOutputRoom(pEncryptedData, pulEncryptedDataLen,
                                               RsaOutputLength(step.Op().mechanism, ulDataLen, step.Block()), &write);
            if (!write)
                return step.End(room);
            if (CK_RV rv = RsaEncodeForEncryption(step.Op(), pData, ulDataLen, step.Block(), &data); rv != CKR_OK) {
                SecureWipe(data);
                return step.End(rv);
            }
        } else {
            // Secret-key data is copied so padding can be added without touching the caller's
            // buffer.
            data.assign(pData, pData + ulDataLen);
            if (step.Row().pad)
                AddPadding(data, step.Block());
        }
        // Without padding, input that is not whole blocks ends the operation with
        // CKR_DATA_LEN_RANGE.
        if (data.size() % step.Block() != 0) {
            SecureWipe(data);
            return step.End(CKR_DATA_LEN_RANGE);
        }
        bool write = false;
        CK_RV rv = CheckOutputRoom(pEncryptedData, pulEncryptedDataLen, data.size(), &write);
        if (write) {
            // The chain of a single-part call starts from the init's IV, whatever happens to it.
            std::vector<CK_BYTE> parameter = step.Op().parameter;
            rv = step.Blocks(data.data(), pEncryptedData, data.size(), parameter);
            // Only success finishes the operation; a too-small buffer keeps it for a retry that
            // starts again from the init's IV.
            if (rv == CKR_OK)
                step.Finish();
        }
        SecureWipe(data);
        return scope.OperationResult(step.End(rv));
    });
}

CK_RV EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                    CK_ULONG_PTR pulEncryptedPartLen) {
    return WithCipherStep(hSession, true, [&](CSessionScope& scope, CipherStep& step) -> CK_RV {
        // RSA works on whole messages only (C_Encrypt, C_Decrypt).
        if (step.Row().family == Family::Rsa)
            return step.End(CKR_MECHANISM_INVALID);
        if ((pPart == nullptr && ulPartLen != 0) || pulEncryptedPartLen == nullptr)
            return step.End(CKR_ARGUMENTS_BAD);
        DataSlicer& buffer = step.Op().buffer;
        const size_t b = step.Block();
        // The output length is computed before anything is appended, so a length query leaves the
        // buffer unchanged. Example with b = 16: 5 buffered bytes plus 30 new ones give 32 ready
        // bytes and keep 3.
        const size_t ready = b * ((buffer.Size() + ulPartLen) / b);
        bool write = false;
        if (CK_RV rv = CheckOutputRoom(pEncryptedPart, pulEncryptedPartLen, ready, &write); !write)
            return step.End(rv);
        if (CK_RV rv = buffer.Append(pPart, ulPartLen); rv != CKR_OK)
            return step.End(rv);
        size_t len = 0;
        const CK_BYTE* blocks = buffer.TakeBlocks(b, &len);
        // Less than a block in total: the data stays buffered and nothing is ciphered.
        if (blocks == nullptr)
            return CKR_OK;
        // The operation's own parameter is passed, so the CBC chain carries over from one update
        // to the next.
        const CK_RV rv = step.Blocks(blocks, pEncryptedPart, len, step.Op().parameter);
        buffer.Consume(len);
        return scope.OperationResult(step.End(rv));
    });
}

CK_RV EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen) {
    return WithCipherStep(hSession, true, [&](CSessionScope& scope, CipherStep& step) -> CK_RV {
        // RSA works on whole messages only (C_Encrypt, C_Decrypt).
        if (step.Row().family == Family::Rsa)
            return step.End(CKR_MECHANISM_INVALID);
        if (pulLastEncryptedPartLen == nullptr)
            return step.End(CKR_ARGUMENTS_BAD);
        DataSlicer& buffer = step.Op().buffer;
        // Without padding, any leftover bytes are an error. Otherwise the final step writes
        // nothing and finishes once the room check allows writing.
        if (!step.Row().pad) {
            if (buffer.Size() != 0)
                return step.End(CKR_DATA_LEN_RANGE);
            bool write = false;
            const CK_RV rv = CheckOutputRoom(pLastEncryptedPart, pulLastEncryptedPartLen, 0, &write);
            if (write)
                step.Finish();
            return rv;
        }
        std::vector<CK_BYTE> last(buffer.Size());
        if (!last.empty())
            std::memcpy(last.data(), buffer.Peek(last.size()), last.size());
        // The leftover bytes are padded to a block. An empty buffer gives one full block of
        // padding; 10 bytes with b = 16 get six 06 bytes.
        AddPadding(last, step.Block());
        bool write = false;
        CK_RV rv = CheckOutputRoom(pLastEncryptedPart, pulLastEncryptedPartLen, last.size(), &write);
        if (write) {
            rv = step.Blocks(last.data(), pLastEncryptedPart, last.size(), step.Op().parameter);
            if (rv == CKR_OK)
                step.Finish();
        }
        SecureWipe(last);
        return scope.OperationResult(step.End(rv));
    });
}

CK_RV Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
              CK_ULONG_PTR pulDataLen) {
    return WithCipherStep(hSession, false, [&](CSessionScope& scope, CipherStep& step) -> CK_RV {
        if ((pEncryptedData == nullptr && ulEncryptedDataLen != 0) || pulDataLen == nullptr)
            return step.End(CKR_ARGUMENTS_BAD);
        // A length query answers with the cipher text length. This is the most the plain text can
        // take, because padding and RSA decoding only shorten it.
        if (pData == nullptr) {
            *pulDataLen = ulEncryptedDataLen;
            return CKR_OK;
        }
        const size_t b = step.Block();
        // A padded mechanism needs at least one block to carry its padding.
        if (ulEncryptedDataLen % b != 0 || (step.Row().pad && ulEncryptedDataLen == 0))
            return step.End(CKR_ENCRYPTED_DATA_LEN_RANGE);
        std::vector<CK_BYTE> plain(ulEncryptedDataLen);
        // The single-part call decrypts with a copy, so the stored IV stays as the init left it
        // for a retry.
        std::vector<CK_BYTE> parameter = step.Op().parameter;
        CK_RV rv = step.Blocks(pEncryptedData, plain.data(), ulEncryptedDataLen, parameter);
        size_t length = plain.size();
        if (rv == CKR_OK && step.Row().pad && !PaddedLength(plain.data(), plain.size(), b, &length))
            rv = CKR_ENCRYPTED_DATA_INVALID;
        // For RSA the block size serves as the modulus length k. The decoded message replaces the
        // raw blocks, which are wiped first.
        if (rv == CKR_OK && step.Row().family == Family::Rsa) {
            std::vector<CK_BYTE> message;
            if (!RsaDecodeDecrypted(step.Op(), plain, b, &message))
                rv = CKR_ENCRYPTED_DATA_INVALID;
            SecureWipe(plain);
            plain.swap(message);
            length = plain.size();
        }
        if (rv == CKR_OK) {
            bool write = false;
            rv = CheckOutputRoom(pData, pulDataLen, length, &write);
            if (write) {
                if (length != 0)
                    std::memcpy(pData, plain.data(), length);
                step.Finish();
            }
        }
        SecureWipe(plain);
        return scope.OperationResult(step.End(rv));
    });
}

CK_RV DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                    CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    return WithCipherStep(hSession, false, [&](CSessionScope& scope, CipherStep& step) -> CK_RV {
        // RSA works on whole messages only (C_Encrypt, C_Decrypt).
        if (step.Row().family == Family::Rsa)
            return step.End(CKR_MECHANISM_INVALID);
        if ((pEncryptedPart == nullptr && ulEncryptedPartLen != 0) || pulPartLen == nullptr)
            return step.End(CKR_ARGUMENTS_BAD);
        DataSlicer& buffer = step.Op().buffer;
        const size_t b = step.Block();
        // With padding the last block waits for the final step, which takes the padding off.
        const size_t reserve = step.Row().pad ? b : 0;
        const size_t total = buffer.Size() + ulEncryptedPartLen;
        // With padding one block is always held back. Example with b = 8: 16 bytes in total
        // release 8 and keep 8, while 8 bytes release nothing.
        const size_t ready = total < b + reserve ? 0 : b * ((total - reserve) / b);
        bool write = false;
        if (CK_RV rv = CheckOutputRoom(pPart, pulPartLen, ready, &write); !write)
            return step.End(rv);
        if (CK_RV rv = buffer.Append(pEncryptedPart, ulEncryptedPartLen); rv != CKR_OK)
            return step.End(rv);
        size_t len = 0;
        // TakeBlocks is given the same reserve, so the held-back block stays in the buffer for the
        // final step.
        const CK_BYTE* blocks = buffer.TakeBlocks(b, &len, reserve);
        if (blocks == nullptr)
            return CKR_OK;
        const CK_RV rv = step.Blocks(blocks, pPart, len, step.Op().parameter);
        buffer.Consume(len);
        return scope.OperationResult(step.End(rv));
    });
}

CK_RV DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
    return WithCipherStep(hSession, false, [&](CSessionScope& scope, CipherStep& step) -> CK_RV {
        // RSA works on whole messages only (C_Encrypt, C_Decrypt).
        if (step.Row().family == Family::Rsa)
            return step.End(CKR_MECHANISM_INVALID);
        if (pulLastPartLen == nullptr)
            return step.End(CKR_ARGUMENTS_BAD);
        DataSlicer& buffer = step.Op().buffer;
        const size_t b = step.Block();
        if (!step.Row().pad) {
            if (buffer.Size() != 0)
                return step.End(CKR_ENCRYPTED_DATA_LEN_RANGE);
            bool write = false;
            const CK_RV rv = CheckOutputRoom(pLastPart, pulLastPartLen, 0, &write);
            if (write)
                step.Finish();
            return rv;
        }
        // With padding, the buffer must hold whole blocks, at least one.
        if (buffer.Size() == 0 || buffer.Size() % b != 0)
            return step.End(CKR_ENCRYPTED_DATA_LEN_RANGE);
        if (pLastPart == nullptr) {
            *pulLastPartLen = b;
            return CKR_OK;
        }
        std::vector<CK_BYTE> plain(buffer.Size());
        std::vector<CK_BYTE> parameter = step.Op().parameter;
        // The held blocks are decrypted with a copy of the IV; the operation either finishes here
        // or stays for a retry.
        CK_RV rv = step.Blocks(buffer.Peek(plain.size()), plain.data(), plain.size(), parameter);
        size_t length = 0;
        if (rv == CKR_OK && !PaddedLength(plain.data(), plain.size(), b, &length))
            rv = CKR_ENCRYPTED_DATA_INVALID;
        if (rv == CKR_OK) {
            bool write = false;
            rv = CheckOutputRoom(pLastPart, pulLastPartLen, length, &write);
            if (write) {
                if (length != 0)
                    std::memcpy(pLastPart, plain.data(), length);
                step.Finish();
            }
        }
        SecureWipe(plain);
        return scope.OperationResult(step.End(rv));
    });
}

} // namespace keycore::p11

namespace keycore {

// Returns 0 for a key that is not RSA or for a modulus of 11 bytes or less. Example: k = 128,
// CKM_RSA_PKCS and 200 bytes give 256.
CK_ULONG RsaMessageLength(CP11ObjBase& key, CK_MECHANISM_TYPE mechanism, size_t n) {
    auto* rsa = dynamic_cast<CP11RSAKeyObj*>(&key);
    const CK_ULONG k = rsa == nullptr ? 0 : rsa->GetModulusLength();
    return k <= 11 ? 0 : static_cast<CK_ULONG>(p11::RsaOutputLength(mechanism, n, k));
}

// A one-shot RSA cipher outside any session operation. The local operation carries only the
// mechanism and no OAEP label or hash, so only PKCS #1 v1.5 and raw are accepted.
CK_RV RsaMessage(CP11ObjBase& key, CK_MECHANISM_TYPE mechanism, bool encrypt, const CK_BYTE* pIn, size_t n,
                 std::vector<CK_BYTE>* pOut) {
    pOut->clear();
    const p11::MechanismRow* row = p11::RowOf(mechanism);
    if (row == nullptr || (mechanism != CKM_RSA_PKCS && mechanism != CKM_RSA_X_509))
        return CKR_MECHANISM_INVALID;
    if (key.GetClassText() != p11::KeyClassOf(row->family, encrypt))
        return CKR_KEY_HANDLE_INVALID;
    const CK_ULONG k = static_cast<CP11RSAKeyObj&>(key).GetModulusLength();
    if (k <= 11)
        return CKR_KEY_HANDLE_INVALID;
    CCipherOperation op;
    op.mechanism = mechanism;
    std::vector<CK_BYTE> in;
    std::vector<CK_BYTE> parameter;
    CK_RV rv = CKR_OK;
    if (encrypt) {
        rv = p11::RsaEncodeForEncryption(op, pIn, n, k, &in);
    } else if (n == 0 || n % k != 0) {
        rv = CKR_ENCRYPTED_DATA_LEN_RANGE;
    } else {
        in.assign(pIn, pIn + n);
    }
    std::vector<CK_BYTE> out(in.size());
    // The parameter stays empty because RSA blocks take no IV.
    if (rv == CKR_OK)
        rv = p11::CipherBlocks(key, *row, parameter, in.data(), out.data(), static_cast<CK_ULONG>(in.size()), encrypt);
    if (rv == CKR_OK && !encrypt && !p11::RsaDecodeDecrypted(op, out, k, pOut))
        rv = CKR_ENCRYPTED_DATA_INVALID;
    if (rv == CKR_OK && encrypt)
        pOut->swap(out);
    SecureWipe(in);
    SecureWipe(out);
    // On any failure the output is wiped, so no decoded or partial data reaches the caller.
    if (rv != CKR_OK)
        SecureWipe(*pOut);
    return rv;
}

} // namespace keycore
