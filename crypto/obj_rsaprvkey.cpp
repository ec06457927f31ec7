/*
 * Implements RSA private key objects: registers them with the object factory, supplies their
 * default template, imports a key's components into a token container, and performs the private
 * RSA operation for signing and raw decryption. Sign_Pad_PKCS, Sign_Pad_None and Decrypt_Pad_None
 * build or check a k-byte block and pass it to PrivateOperation. For a token key, PrivateOperation
 * sends the block to the key's container. For a session key, it runs mbed TLS over components
 * reloaded from the attributes. Each public entry records its reason through Outcome. Import
 * validates and loads the components, may recompute d, hands everything to the token, then erases
 * the private numbers from the object and the software key.
 */
#include "crypto/obj_rsaprvkey.h"

#include "crypto/rsa_padding.h"
#include "crypto/secret_key_generation.h"
#include "device/token_base.h"
#include "pkcs11/attr_list.h"
#include "pkcs11/obj_factory.h"
#include "pkcs11/p11_attr_types.h"
#include "runtime/secure_wipe.h"

#include <cstring>
#include <vector>

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_rsa_private;
const bool keycore_registrar_obj_rsa_private =
    ObjFactory::RegistObjCreator(CKO_PRIVATE_KEY, CKK_RSA, &MakeObjectOf<CP11Obj_RSAPrvKey>);

namespace {

// These attributes are emptied after a successful import; the modulus and the public exponent
// stay.
constexpr CK_ATTRIBUTE_TYPE kPrivateComponents[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                                    CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};

// Wipes a number and releases it when the scope ends.
class CMpiHolder {
public:
    CMpiHolder() { mbedtls_mpi_init(&m_mpi); }
    CMpiHolder(const CMpiHolder&) = delete;
    CMpiHolder& operator=(const CMpiHolder&) = delete;
    // mbedtls_mpi_free zeroes the limbs before releasing them, so intermediates such as p-1, q-1
    // and phi do not linger in memory.
    ~CMpiHolder() { mbedtls_mpi_free(&m_mpi); }
    mbedtls_mpi* get() { return &m_mpi; }

private:
    mbedtls_mpi m_mpi;
};

// The random source of the blinding: a CTR-DRBG per request.
int BlindingRandom(void*, unsigned char* out, size_t len) {
    // mbed TLS expects 0 for success and a nonzero value for failure, so any failure of the random
    // source fails the blinded operation.
    return GenerateStrongRandom(out, len) == CKR_OK ? 0 : -1;
}

// The selector of the token's signature command that takes a whole k-byte block as it is and runs it
// through the signature pair.
constexpr uint8_t kSignWholeBlock = 2;

} // namespace

CP11Obj_RSAPrvKey::CP11Obj_RSAPrvKey(CK_SLOT_ID slotId) : CP11RSAKeyObj(slotId) {
    SetClassText("RSA Private Key Object");
}

CK_RV CP11Obj_RSAPrvKey::CreateDefaultAttrs() {
    // The defaults mark the key sensitive and never extractable, and allow every private use. All
    // component attributes start empty.
    CK_RV rv = AsymmetricKeyDefaults(CKO_PRIVATE_KEY, true, CKK_RSA)
                   .Bool(CKA_SENSITIVE, true)
                   .Bool(CKA_DECRYPT, true)
                   .Bool(CKA_SIGN, true)
                   .Bool(CKA_SIGN_RECOVER, true)
                   .Bool(CKA_UNWRAP, true)
                   .Bool(CKA_EXTRACTABLE, false)
                   .Bool(CKA_ALWAYS_SENSITIVE, true)
                   .Bool(CKA_NEVER_EXTRACTABLE, true)
                   .Empty(CKA_MODULUS)
                   .Empty(CKA_PUBLIC_EXPONENT)
                   .Empty(CKA_PRIVATE_EXPONENT)
                   .Empty(CKA_PRIME_1)
                   .Empty(CKA_PRIME_2)
                   .Empty(CKA_EXPONENT_1)
                   .Empty(CKA_EXPONENT_2)
                   .Empty(CKA_COEFFICIENT)
                   .Empty(CKA_CONTAINER_NAME)
                   .Byte(CKA_REAL_KEY_INDEX, 0xFF)
                   .Bool(CKA_DESTROYABLE, true)
                   .Bool(CKA_COPYABLE, true)
                   .Empty(CKA_KV_CTN_ID)
                   .Empty(CKA_KV_FILE_NAME)
                   .AddTo(*this);
    if (rv != CKR_OK)
        return rv;
    // These three are added through AddExtraTo, separately from the main list, and only if the
    // first list was added.
    return CAttrList()
        .Bool(CKA_ALWAYS_AUTHENTICATE, false)
        .Bool(CKA_WRAP_WITH_TRUSTED, false)
        .Empty(CKA_UNWRAP_TEMPLATE)
        .AddExtraTo(*this);
}

CK_ULONG CP11Obj_RSAPrvKey::GetKeyUsageCode() const {
    CK_BBOOL decrypt = CK_FALSE;
    // A missing CKA_DECRYPT gives 0. Otherwise TRUE gives 2 and FALSE gives 5, the private codes
    // of the scheme declared for GetKeyUsageCode.
    if (!GetBoolAttr(CKA_DECRYPT, &decrypt))
        return 0;
    return decrypt == CK_TRUE ? 2 : 5;
}

CK_RV CP11Obj_RSAPrvKey::UpdateInternalKey(CK_MECHANISM_PTR pMech) {
    if (pMech == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckMechanism(pMech, false);
    if (rv != CKR_OK)
        return rv;
    CSlot* slot = FindSlot();
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    CTokenBase* token = slot->GetToken();
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;
    CK_MECHANISM_INFO info{};
    // When the token reports CKM_RSA_PKCS in hardware, no software components are loaded. A failed
    // query falls through to the software load.
    if (token->GetMechanismInfo(CKM_RSA_PKCS, &info) == CKR_OK && (info.flags & CKF_HW) != 0)
        return CKR_OK;
    // Each step runs only if the previous one succeeded. The first missing attribute's result is
    // returned, and the numbers loaded before it stay in m_rsa.
    rv = LoadPublicPart();
    if (rv == CKR_OK)
        rv = LoadNumber(CKA_PRIVATE_EXPONENT, &m_rsa.D);
    if (rv == CKR_OK)
        rv = LoadNumber(CKA_PRIME_1, &m_rsa.P);
    if (rv == CKR_OK)
        rv = LoadNumber(CKA_PRIME_2, &m_rsa.Q);
    if (rv == CKR_OK)
        rv = LoadNumber(CKA_EXPONENT_1, &m_rsa.DP);
    if (rv == CKR_OK)
        rv = LoadNumber(CKA_EXPONENT_2, &m_rsa.DQ);
    if (rv == CKR_OK)
        rv = LoadNumber(CKA_COEFFICIENT, &m_rsa.QP);
    return rv;
}

CK_RV CP11Obj_RSAPrvKey::CheckAndLoadComponents(CK_ULONG* pulModulusLen) {
    const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
    // A missing or empty component is reported as CKR_TEMPLATE_INCONSISTENT, not as an incomplete
    // template.
    if (modulus == nullptr || modulus->GetLength() == 0)
        return CKR_TEMPLATE_INCONSISTENT;
    const CK_ULONG modulusLen = modulus->GetLength();
    *pulModulusLen = modulusLen;
    if (LoadNumber(CKA_MODULUS, &m_rsa.N) != CKR_OK)
        return CKR_TEMPLATE_INCONSISTENT;
    const CP11ObjAttr* exponent = GetAttr(CKA_PUBLIC_EXPONENT);
    if (exponent == nullptr || exponent->GetLength() == 0 || LoadNumber(CKA_PUBLIC_EXPONENT, &m_rsa.E) != CKR_OK)
        return CKR_TEMPLATE_INCONSISTENT;
    m_rsa.len = mbedtls_mpi_size(&m_rsa.N);
    const CP11ObjAttr* d = GetAttr(CKA_PRIVATE_EXPONENT);
    // d must be k or k-1 bytes long. For a 256-byte modulus, 256 or 255 bytes pass and 254 bytes
    // fail.
    if (d == nullptr || (d->GetLength() != modulusLen && d->GetLength() + 1 != modulusLen) || d->GetLength() == 0 ||
        LoadNumber(CKA_PRIVATE_EXPONENT, &m_rsa.D) != CKR_OK)
        return CKR_TEMPLATE_INCONSISTENT;

    struct Component {
        CK_ATTRIBUTE_TYPE type;
        mbedtls_mpi* number;
        bool padToHalf;
    };
    const Component components[] = {{CKA_PRIME_1, &m_rsa.P, false},
                                    {CKA_PRIME_2, &m_rsa.Q, false},
                                    {CKA_EXPONENT_1, &m_rsa.DP, false},
                                    {CKA_EXPONENT_2, &m_rsa.DQ, true},
                                    {CKA_COEFFICIENT, &m_rsa.QP, true}};
    // For a 256-byte modulus, half is 128. A 127-byte dq is rewritten as 128 bytes with one
    // leading zero byte before it is loaded. Only dq and qInv are padded; p, q and dp keep their
    // lengths.
    const CK_ULONG half = modulusLen / 2;
    for (const Component& component : components) {
        const CP11ObjAttr* attr = GetAttr(component.type);
        if (attr == nullptr || attr->GetLength() == 0)
            return CKR_TEMPLATE_INCONSISTENT;
        if (component.padToHalf && attr->GetLength() < half) {
            SecureBytes padded(half);
            std::copy(attr->GetValue(), attr->GetValue() + attr->GetLength(),
                      padded.data() + (half - attr->GetLength()));
            // The padded value replaces the attribute, so the token import later receives the
            // fixed width.
            CK_RV rv = SetAttr(component.type, padded.data(), static_cast<CK_ULONG>(padded.size()));
            if (rv != CKR_OK)
                return rv;
        }
        if (LoadNumber(component.type, component.number) != CKR_OK)
            return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

CK_RV CP11Obj_RSAPrvKey::NormalisePrivateExponent() {
    // A key whose parts do not fit together goes to the token as given.
    if (mbedtls_rsa_check_privkey(&m_rsa) != 0)
        return CKR_OK;
    // phi = (p-1)(q-1), and d becomes the inverse of e modulo phi. For example, p=5, q=11, e=3
    // gives phi=40 and d=27, since 3*27=81=2*40+1. The key is then checked again. Any failure
    // here, such as an e with no inverse, rejects the template.
    CMpiHolder p1, q1, phi;
    if (mbedtls_mpi_sub_int(p1.get(), &m_rsa.P, 1) != 0 || mbedtls_mpi_sub_int(q1.get(), &m_rsa.Q, 1) != 0 ||
        mbedtls_mpi_mul_mpi(phi.get(), p1.get(), q1.get()) != 0 ||
        mbedtls_mpi_inv_mod(&m_rsa.D, &m_rsa.E, phi.get()) != 0 || mbedtls_rsa_check_privkey(&m_rsa) != 0)
        return CKR_TEMPLATE_INCONSISTENT;
    const CP11ObjAttr* d = GetAttr(CKA_PRIVATE_EXPONENT);
    CK_ULONG length = d->GetLength();
    // The new d keeps the old attribute's width when it fits and is written big-endian with
    // leading zeros. For example, a 255-byte d stored in a 256-byte attribute gets one leading
    // zero. The width grows only when the new value needs more bytes.
    if (mbedtls_mpi_size(&m_rsa.D) > length)
        length = static_cast<CK_ULONG>(mbedtls_mpi_size(&m_rsa.D));
    SecureBytes bytes(length);
    if (mbedtls_mpi_write_binary(&m_rsa.D, bytes.data(), bytes.size()) != 0)
        return CKR_HOST_MEMORY;
    return SetAttr(CKA_PRIVATE_EXPONENT, bytes.data(), static_cast<CK_ULONG>(bytes.size()));
}

CK_RV CP11Obj_RSAPrvKey::ImportKeyToToken() {
    CK_ULONG modulusLen = 0;
    CK_RV rv = CheckAndLoadComponents(&modulusLen);
    if (rv == CKR_OK)
        rv = NormalisePrivateExponent();
    if (rv != CKR_OK) {
        // On failure the partly loaded software key is discarded, so no private numbers remain in
        // m_rsa.
        ResetSoftwareKey();
        return rv;
    }
    if (!HasAttr(CKA_SIGN) || !HasAttr(CKA_DECRYPT))
        return CKR_GENERAL_ERROR;
    const CK_BYTE usage = GetUsage();
    CSlot* slot = FindSlot();
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    CTokenBase* token = slot->GetToken();
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;

    const CP11ObjAttr* n = GetAttr(CKA_MODULUS);
    std::string containerName;
    // An existing key whose stored modulus matches gives the container name. Otherwise an empty
    // name is passed to the import.
    if (FindContainerByModulus(slot->Objects(), n->GetValue(), n->GetLength(), &containerName, nullptr) != CKR_OK)
        containerName.clear();
    const CP11ObjAttr* e = GetAttr(CKA_PUBLIC_EXPONENT);
    const CP11ObjAttr* d = GetAttr(CKA_PRIVATE_EXPONENT);
    const CP11ObjAttr* p = GetAttr(CKA_PRIME_1);
    const CP11ObjAttr* q = GetAttr(CKA_PRIME_2);
    const CP11ObjAttr* dp = GetAttr(CKA_EXPONENT_1);
    const CP11ObjAttr* dq = GetAttr(CKA_EXPONENT_2);
    const CP11ObjAttr* qp = GetAttr(CKA_COEFFICIENT);
    uint16_t containerId = 0;
    // Every pointer here is non-null, because CheckAndLoadComponents has already required each
    // attribute to exist.
    rv = token->ImportRsaKeyObject(n->GetValue(), n->GetLength(), e->GetValue(), e->GetLength(), d->GetValue(),
                                   d->GetLength(), p->GetValue(), p->GetLength(), q->GetValue(), q->GetLength(),
                                   dp->GetValue(), dp->GetLength(), dq->GetValue(), dq->GetLength(), qp->GetValue(),
                                   qp->GetLength(), containerName, &containerId, usage);
    // The library keeps no private material of a token key, whatever the token answered.
    ResetSoftwareKey();
    if (rv != CKR_OK)
        return rv;
    rv = StoreContainerName(containerName);
    if (rv != CKR_OK)
        return rv;
    // Once the token holds the key, each private component is set to zero length. The object keeps
    // only the public part and the container name.
    for (CK_ATTRIBUTE_TYPE type : kPrivateComponents) {
        rv = SetAttr(type, nullptr, 0);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV CP11Obj_RSAPrvKey::LoadPrivateKey() {
    // The load starts from an empty key each time, so numbers from an earlier key or a partial
    // load cannot mix with the current attributes.
    ResetSoftwareKey();
    CK_RV rv = LoadPublicPart();
    const std::pair<CK_ATTRIBUTE_TYPE, mbedtls_mpi*> components[] = {
        {CKA_PRIVATE_EXPONENT, &m_rsa.D}, {CKA_PRIME_1, &m_rsa.P},     {CKA_PRIME_2, &m_rsa.Q},
        {CKA_EXPONENT_1, &m_rsa.DP},      {CKA_EXPONENT_2, &m_rsa.DQ}, {CKA_COEFFICIENT, &m_rsa.QP}};
    for (const auto& [type, number] : components) {
        if (rv == CKR_OK)
            rv = LoadNumber(type, number);
    }
    // Even when every attribute loads, the set must have a nonzero length and pass
    // mbedtls_rsa_check_privkey. Either failure gives CKR_GENERAL_ERROR.
    if (rv == CKR_OK && (m_rsa.len == 0 || mbedtls_rsa_check_privkey(&m_rsa) != 0))
        rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK)
        ResetSoftwareKey();
    return rv;
}

CK_RV CP11Obj_RSAPrvKey::SoftwarePrivateOperation(const CK_BYTE* pBlock, CK_ULONG ulBlockLen, CK_BYTE* pOut) {
    // The components are read afresh each time, so a session key always signs with what its attributes
    // say now.
    CK_RV rv = LoadPrivateKey();
    if (rv != CKR_OK)
        return rv;
    // The block must equal the significant byte length of N, for example 256 for a 2048-bit
    // modulus. The output is written with that same length.
    if (ulBlockLen != m_rsa.len)
        return CKR_DATA_LEN_RANGE;
    // mbedtls_rsa_private blinds the operation with BlindingRandom as its random source; no
    // context is passed to BlindingRandom.
    return mbedtls_rsa_private(&m_rsa, BlindingRandom, nullptr, pBlock, pOut) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CP11Obj_RSAPrvKey::TokenPrivateOperation(const CK_BYTE* pBlock, CK_ULONG ulBlockLen, CK_BYTE* pOut,
                                               CK_ULONG* pulOutLen) {
    // Both usage attributes must exist, because GetUsage chooses the container pair from them.
    if (!HasAttr(CKA_SIGN) || !HasAttr(CKA_DECRYPT))
        return CKR_GENERAL_ERROR;
    CTokenBase* token = nullptr;
    uint16_t appId = 0, containerId = 0;
    CK_RV rv = OpenKeyContainer(&token, &appId, &containerId);
    if (rv != CKR_OK)
        return rv;
    // The capacity is checked after the container opens. A short buffer learns the needed size,
    // for example 256 for a 2048-bit key.
    if (*pulOutLen < ulBlockLen) {
        *pulOutLen = ulBlockLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG outLen = *pulOutLen;
    if (GetUsage() == kRsaUsageSignature) {
        // The signature command with a whole block is what RsaPrivateOperation sends; called directly
        // it keeps the status word, so a token that went away is told from one that refused.
        rv = KeyCommandResult(token->RsaSignData(appId, containerId, kSignWholeBlock, pBlock, ulBlockLen, pOut, &outLen));
    } else {
        // The signature command with a whole block always takes the signature pair; the exchange pair is
        // reached through the container key command.
        rv = ContainerRawOperation(token, appId, containerId, false, pBlock, ulBlockLen, pOut, &outLen);
    }
    if (rv != CKR_OK)
        return rv;
    // A reply of any length other than the block's is refused, so callers always get exactly k
    // bytes.
    if (outLen != ulBlockLen)
        return CKR_DEVICE_ERROR;
    *pulOutLen = outLen;
    return CKR_OK;
}

CK_RV CP11Obj_RSAPrvKey::PrivateOperation(const CK_BYTE* pBlock, CK_ULONG ulBlockLen, CK_BYTE* pOut,
                                          CK_ULONG* pulOutLen) {
    // The choice rests on CKA_TOKEN alone; a session key never contacts the token.
    if (IsTokenKey())
        return TokenPrivateOperation(pBlock, ulBlockLen, pOut, pulOutLen);
    // A short buffer reports the needed k bytes and fails before any private numbers are loaded.
    if (*pulOutLen < ulBlockLen) {
        *pulOutLen = ulBlockLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV rv = SoftwarePrivateOperation(pBlock, ulBlockLen, pOut);
    if (rv == CKR_OK)
        *pulOutLen = ulBlockLen;
    return rv;
}

CK_BBOOL CP11Obj_RSAPrvKey::Sign_Pad_PKCS(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                                          CK_ULONG* pulSignatureLen) {
    if (pulSignatureLen == nullptr || pSignature == nullptr || (pData == nullptr && ulDataLen != 0))
        return Outcome(CKR_ARGUMENTS_BAD);
    // k comes from the loaded or lazily loaded N. A value of 0 means no public part is available.
    const CK_ULONG k = GetModulusLength();
    if (k == 0)
        return Outcome(CKR_GENERAL_ERROR);
    SecureBytes block(k);
    // The padding fills the whole k-byte block. A false return means the data does not fit and is
    // reported as CKR_DATA_LEN_RANGE.
    if (!rsa_padding_add_pkcs1_type1(block.data(), k, pData, ulDataLen))
        return Outcome(CKR_DATA_LEN_RANGE);
    return Outcome(PrivateOperation(block.data(), k, pSignature, pulSignatureLen));
}

CK_BBOOL CP11Obj_RSAPrvKey::Sign_Pad_None(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                                          CK_ULONG* pulSignatureLen) {
    if (pulSignatureLen == nullptr || pSignature == nullptr || (pData == nullptr && ulDataLen != 0))
        return Outcome(CKR_ARGUMENTS_BAD);
    const CK_ULONG k = GetModulusLength();
    if (k == 0)
        return Outcome(CKR_GENERAL_ERROR);
    if (ulDataLen > k)
        return Outcome(CKR_DATA_LEN_RANGE);
    SecureBytes block(k);
    // The data is right-aligned after zero bytes. For example, 3 bytes in a 256-byte block fill
    // positions 253 to 255.
    if (ulDataLen != 0)
        std::memcpy(block.data() + (k - ulDataLen), pData, ulDataLen);
    return Outcome(PrivateOperation(block.data(), k, pSignature, pulSignatureLen));
}

CK_BBOOL CP11Obj_RSAPrvKey::Decrypt_Pad_None(const CK_BYTE* pBlock, CK_ULONG ulBlockLen, CK_BYTE* pOut,
                                             CK_ULONG* pulOutLen) {
    if (pulOutLen == nullptr || pOut == nullptr || pBlock == nullptr)
        return Outcome(CKR_ARGUMENTS_BAD);
    const CK_ULONG k = GetModulusLength();
    if (k == 0)
        return Outcome(CKR_GENERAL_ERROR);
    // The ciphertext must be exactly k bytes; a shorter block is not left-padded here.
    if (ulBlockLen != k)
        return Outcome(CKR_DATA_LEN_RANGE);
    return Outcome(PrivateOperation(pBlock, ulBlockLen, pOut, pulOutLen));
}

} // namespace keycore
