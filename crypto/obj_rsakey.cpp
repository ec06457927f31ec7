/*
 * Implements the shared part of RSA key objects: it finds and opens the key's token container,
 * sends raw key blocks to it and turns the token's status words into PKCS #11 results. It also
 * copies the public key exported by the container into attributes and keeps an mbed TLS software
 * key built from the attribute bytes. Token paths go from slot to token to container id through
 * OpenKeyContainer, then through ContainerRawOperation and KeyCommandResult. Software paths load N
 * and E with LoadPublicPart, and m_rsa.len doubles as the mark that GetModulusLength tests.
 * FindContainerByModulus maps a modulus back to the container holding its pair.
 */
#include "crypto/obj_rsakey.h"

#include "device/token_base.h"
#include "pkcs11/slot.h"
#include "pkcs11/p11_attr_types.h"
#include "runtime/secure_wipe.h"

#include <cstring>
#include <vector>

namespace keycore {

namespace {

// Only these five MGF1 generators are accepted; any other mask generation value makes an OAEP
// parameter invalid in CheckMechanism.
bool IsMgf1(CK_RSA_PKCS_MGF_TYPE mgf) {
    return mgf == CKG_MGF1_SHA1 || mgf == CKG_MGF1_SHA256 || mgf == CKG_MGF1_SHA384 || mgf == CKG_MGF1_SHA512 ||
           mgf == CKG_MGF1_SHA224;
}

// The container key command: P1 the key selector (1), P2 the pair; the data is application id,
// container id, the operation flag (1 public, 0 private) and the block.
constexpr uint8_t kContainerKeySelector = 1;
constexpr uint8_t kContainerKeyPublic = 1;
constexpr uint8_t kContainerKeyPrivate = 0;

// A status of a command to the reason a key operation gives.
CK_RV StatusToResult(TokenStatus status) {
    // Any status not listed here becomes CKR_DEVICE_ERROR.
    switch (status) {
    case kSwSuccess:
        return CKR_OK;
    case kSwTransportFailure:
        return CKR_DEVICE_REMOVED;
    case kSwSecurityNotSatisfied:
        return CKR_USER_NOT_LOGGED_IN;
    case CKR_BUFFER_TOO_SMALL:
        return CKR_BUFFER_TOO_SMALL;
    case CKR_ARGUMENTS_BAD:
        return CKR_ARGUMENTS_BAD;
    default:
        return CKR_DEVICE_ERROR;
    }
}

} // namespace

CP11RSAKeyObj::CP11RSAKeyObj(CK_SLOT_ID slotId) : CP11AsymKeyObj(slotId) {
    // The software key starts with PKCS #1 v1.5 padding and no hash id. ResetSoftwareKey repeats
    // this exact init, so a reset key matches a fresh one.
    mbedtls_rsa_init(&m_rsa, MBEDTLS_RSA_PKCS_V15, 0);
}

CP11RSAKeyObj::~CP11RSAKeyObj() {
    // Frees and zeroes every number of the software key.
    mbedtls_rsa_free(&m_rsa);
}

void CP11RSAKeyObj::ResetSoftwareKey() {
    // Free followed by init wipes the numbers and leaves a usable empty context whose len is 0.
    // GetModulusLength reads a len of 0 as nothing loaded.
    mbedtls_rsa_free(&m_rsa);
    mbedtls_rsa_init(&m_rsa, MBEDTLS_RSA_PKCS_V15, 0);
}

bool CP11RSAKeyObj::IsTokenKey() const {
    // An absent or unreadable CKA_TOKEN counts as a session key, because the read must succeed and
    // token starts FALSE.
    CK_BBOOL token = CK_FALSE;
    return GetBoolAttr(CKA_TOKEN, &token) && token == CK_TRUE;
}

CK_RV CP11RSAKeyObj::OpenKeyContainer(CTokenBase** ppToken, uint16_t* pAppId, uint16_t* pContainerId) {
    CSlot* slot = FindSlot();
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    CTokenBase* token = slot->GetToken();
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;
    std::string containerName;
    if (!GetContainerName(&containerName))
        return CKR_GENERAL_ERROR;
    const uint16_t appId = token->GetApplicationId();
    uint16_t containerId = 0;
    // The container is looked up by name within the token's current application. Only a transport
    // failure is told apart from the other refusals.
    const TokenStatus status = token->OpenContainer(appId, containerName.c_str(), &containerId);
    if (status != kSwSuccess)
        return status == kSwTransportFailure ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
    *ppToken = token;
    *pAppId = appId;
    *pContainerId = containerId;
    return CKR_OK;
}

CK_RV CP11RSAKeyObj::ContainerRawOperation(CTokenBase* token, uint16_t appId, uint16_t containerId,
                                           bool publicOperation, const CK_BYTE* pBlock, CK_ULONG ulBlockLen,
                                           CK_BYTE* pOut, CK_ULONG* pulOutLen) {
    const uint8_t flag = publicOperation ? kContainerKeyPublic : kContainerKeyPrivate;
    // The pair follows the key's usage: a signature key addresses the signing pair, and every
    // other key addresses the exchange pair.
    const uint8_t pair = GetUsage() == kRsaUsageSignature ? kContainerPairSigning : kContainerPairExchange;
    return KeyCommandResult(token->ContainerKeyCommandEx(kContainerKeySelector, pair, appId, containerId, flag, pBlock,
                                                         ulBlockLen, pOut, pulOutLen));
}

CK_RV CP11RSAKeyObj::KeyCommandResult(TokenStatus status) {
    // The token no longer holds the login (another program ended it): nor does this process.
    if (status == kSwSecurityNotSatisfied) {
        // Without a slot there is no login to drop, but the status is still mapped below.
        if (CSlot* slot = FindSlot())
            slot->LoginLostOnToken();
    }
    return StatusToResult(status);
}

CK_RV CP11RSAKeyObj::LoadUpdateObject(bool bPublic, const CK_BYTE* pBlock, CK_ULONG ulSize) {
    // The generic load runs first, and any failure there stops before the token is touched.
    CK_RV rv = CP11ObjBase::LoadUpdateObject(bPublic, pBlock, ulSize);
    if (rv != CKR_OK)
        return rv;
    CTokenBase* token = FindToken();
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;
    const CK_BYTE usage = GetUsage();
    std::string containerName;
    if (!GetContainerName(&containerName))
        return CKR_GENERAL_ERROR;
    uint16_t containerId = 0;
    // The container is opened only to make sure it exists. The returned id is not used, because
    // the export addresses the container by name.
    if (token->OpenContainer(token->GetApplicationId(), containerName.c_str(), &containerId) != kSwSuccess)
        return CKR_DEVICE_ERROR;

    // The lengths go in as the buffer capacities and come back as the exported sizes.
    std::vector<CK_BYTE> modulus(kRsaExportCapacity);
    std::vector<CK_BYTE> exponent(kRsaExportCapacity);
    CK_ULONG modulusLen = kRsaExportCapacity;
    CK_ULONG exponentLen = kRsaExportCapacity;
    rv = token->ExportRsaPublicKey(containerName, modulus.data(), &modulusLen, exponent.data(), &exponentLen, usage);
    if (rv != CKR_OK)
        return rv;
    // A token answer claiming more than the buffers hold is not believed.
    if (modulusLen == 0 || modulusLen > kRsaExportCapacity || exponentLen > kRsaExportCapacity)
        return CKR_DEVICE_ERROR;

    // The cached software key is dropped before the new modulus is stored, so an old N and E
    // cannot outlive the attribute change. The next GetModulusLength reloads them from these
    // attributes.
    ResetSoftwareKey();
    rv = SetAttr(CKA_MODULUS, modulus.data(), modulusLen);
    if (rv == CKR_OK && GetObjectClass() == CKO_PUBLIC_KEY) {
        // The bit count is 8 times the byte length; for example, a 256-byte modulus gives 2048.
        const CK_ULONG bits = 8 * modulusLen;
        const CK_BBOOL trusted = CK_TRUE;
        rv = SetAttr(CKA_MODULUS_BITS, &bits, sizeof(bits));
        if (rv == CKR_OK)
            rv = SetAttr(CKA_TRUSTED, &trusted, 1);
    }
    if (rv == CKR_OK)
        rv = SetAttr(CKA_PUBLIC_EXPONENT, exponent.data(), exponentLen);
    return rv;
}

CK_RV CP11RSAKeyObj::SetContainerName(const std::string& name) {
    // The stored length counts the terminating zero, so "abc" is stored as 4 bytes;
    // StoreContainerName stores the same text without it.
    return SetAttr(CKA_CONTAINER_NAME, name.c_str(), static_cast<CK_ULONG>(name.size() + 1));
}

CK_RV CP11RSAKeyObj::StoreContainerName(const std::string& name) {
    // Only an existing attribute is overwritten, so an object without CKA_CONTAINER_NAME fails
    // instead of gaining one.
    if (!HasAttr(CKA_CONTAINER_NAME))
        return CKR_GENERAL_ERROR;
    return SetAttr(CKA_CONTAINER_NAME, name.data(), static_cast<CK_ULONG>(name.size()));
}

bool CP11RSAKeyObj::IsStoredAttr(CK_ATTRIBUTE_TYPE type) const {
    // The excluded types return false before the base class decides; every other type is left to
    // CP11ObjBase.
    if (type == CKA_TRUSTED || type == CKA_FRIENDLY_NAME || (type >= CKA_MODULUS && type <= CKA_COEFFICIENT))
        return false;
    return CP11ObjBase::IsStoredAttr(type);
}

CK_BYTE CP11RSAKeyObj::GetUsage() const {
    // The key is an exchange key unless both reads succeed with the signature usage TRUE and the
    // exchange usage FALSE. For example, sign TRUE with decrypt TRUE gives the exchange key (1).
    CK_BBOOL signature = CK_FALSE;
    CK_BBOOL exchange = CK_TRUE;
    const bool signatureKey = GetBoolAttr(SignatureUsageType(), &signature) && signature == CK_TRUE &&
                              GetBoolAttr(ExchangeUsageType(), &exchange) && exchange == CK_FALSE;
    return signatureKey ? kRsaUsageSignature : kRsaUsageExchange;
}

bool CP11RSAKeyObj::GetContainerName(std::string* pName) const {
    return GetTextAttr(CKA_CONTAINER_NAME, pName);
}

CK_RV CP11RSAKeyObj::LoadNumber(CK_ATTRIBUTE_TYPE type, mbedtls_mpi* pNumber) {
    const CP11ObjAttr* attr = GetAttr(type);
    if (attr == nullptr)
        return CKR_GENERAL_ERROR;
    // The attribute bytes are read as big-endian and may have leading zeros. A read failure is
    // reported as a memory failure.
    if (mbedtls_mpi_read_binary(pNumber, attr->GetValue(), attr->GetLength()) != 0)
        return CKR_HOST_MEMORY;
    return CKR_OK;
}

CK_RV CP11RSAKeyObj::LoadPublicPart() {
    CK_RV rv = LoadNumber(CKA_MODULUS, &m_rsa.N);
    if (rv == CKR_OK)
        rv = LoadNumber(CKA_PUBLIC_EXPONENT, &m_rsa.E);
    // len is the byte size of N without leading zeros, so a 256-byte attribute starting with 0x00
    // gives 255. On failure len is 0, so GetModulusLength can try again later.
    m_rsa.len = rv == CKR_OK ? mbedtls_mpi_size(&m_rsa.N) : 0;
    return rv;
}

CK_ULONG CP11RSAKeyObj::GetModulusLength() {
    // The key is loaded lazily and only while len is 0. Once len is set, it is returned unchanged
    // until ResetSoftwareKey runs. A failed load leaves 0.
    if (m_rsa.len == 0 && HasAttr(CKA_MODULUS) && HasAttr(CKA_PUBLIC_EXPONENT))
        LoadPublicPart();
    return static_cast<CK_ULONG>(m_rsa.len);
}

CK_RV CP11RSAKeyObj::GetBlockSize(CK_MECHANISM_PTR, CK_ULONG_PTR pulSize) {
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = GetModulusLength();
    return CKR_OK;
}

CK_RV CP11RSAKeyObj::CheckMechanism(CK_MECHANISM_PTR pMech, bool bCheckOaepLength) const {
    switch (pMech->mechanism) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
        return CKR_OK;
    case CKM_RSA_PKCS_OAEP: {
        if (pMech->pParameter == nullptr)
            return CKR_MECHANISM_INVALID;
        // The fields are read in any case, so a shorter parameter is never accepted.
        const CK_ULONG size = sizeof(CK_RSA_PKCS_OAEP_PARAMS);
        // With false, a longer parameter is accepted and only its first sizeof bytes are read;
        // with true, the exact size is required.
        if (bCheckOaepLength ? pMech->ulParameterLen != size : pMech->ulParameterLen < size)
            return CKR_MECHANISM_INVALID;
        CK_RSA_PKCS_OAEP_PARAMS params;
        std::memcpy(&params, pMech->pParameter, size);
        // Clients that pass no label often leave the source at 0; with no label data that means the
        // same as an empty specified label.
        const bool noLabel = params.source == 0 && params.pSourceData == nullptr && params.ulSourceDataLen == 0;
        // The label source must be CKZ_DATA_SPECIFIED or the empty-label case above, and the MGF
        // must be one of the MGF1 values.
        return IsMgf1(params.mgf) && (params.source == CKZ_DATA_SPECIFIED || noLabel) ? CKR_OK : CKR_MECHANISM_INVALID;
    }
    default:
        return CKR_MECHANISM_INVALID;
    }
}

CK_RV FindContainerByModulus(const ObjectMap& objects, const CK_BYTE* pModulus, CK_ULONG ulModulusLen,
                             std::string* pContainerName, bool* pbSignatureKey) {
    if (pModulus == nullptr || ulModulusLen == 0 || pContainerName == nullptr)
        return CKR_GENERAL_ERROR;
    // Objects are visited in map order, so when several keys match, the first one reached wins.
    for (const auto& [handle, object] : objects) {
        (void)handle;
        const auto* key = dynamic_cast<const CP11RSAKeyObj*>(object.get());
        if (key == nullptr)
            continue;
        const CK_OBJECT_CLASS objClass = key->GetObjectClass();
        if (objClass != CKO_PUBLIC_KEY && objClass != CKO_PRIVATE_KEY)
            continue;
        const CP11ObjAttr* modulus = key->GetAttr(CKA_MODULUS);
        std::string name;
        // An empty stored modulus would match every key, a longer one cannot be a prefix, and a key
        // without a container name gives no container.
        if (modulus == nullptr || modulus->GetLength() == 0 || modulus->GetLength() > ulModulusLen ||
            !key->GetContainerName(&name) || name.empty())
            continue;
        // Only the stored length is compared. A stored modulus of 128 bytes matches any given
        // modulus whose first 128 bytes are equal.
        if (std::memcmp(modulus->GetValue(), pModulus, modulus->GetLength()) != 0)
            continue;
        *pContainerName = name;
        if (pbSignatureKey != nullptr)
            *pbSignatureKey = key->GetUsage() == kRsaUsageSignature;
        return CKR_OK;
    }
    return CKR_GENERAL_ERROR;
}

} // namespace keycore
