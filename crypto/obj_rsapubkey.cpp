/*
 * Implements RSA public key objects: their default attributes, loading N and E into m_rsa, tying a
 * token key to a key container, and the public-key operations. Raw encryption runs on the token
 * through OpenKeyContainer and ContainerRawOperation for a token key, and in software through
 * PublicOperation for a session key. Each verification and verify-recover calls PublicOperation on
 * m_rsa, then checks or copies the recovered k-byte block by its padding scheme. These software
 * operations run on m_rsa, which UpdateInternalKey and ImportKeyToToken fill through
 * LoadPublicPart.
 */
#include "crypto/obj_rsapubkey.h"

#include "crypto/rsa_padding.h"
#include "device/token_base.h"
#include "pkcs11/attr_list.h"
#include "pkcs11/obj_factory.h"
#include "pkcs11/p11_attr_types.h"

#include <mbedtls/sha1.h>

#include <algorithm>
#include <cstring>

namespace keycore {

namespace {

// Trailer byte that Verify_SHA1_X931 puts after the 20-byte SHA-1 digest, so the X9.31 block it
// checks must carry exactly those 21 bytes.
constexpr CK_BYTE kX931Sha1Trailer = 0x33;
constexpr CK_ULONG kSha1Length = 20;

// The bytes after the leading zero bytes.
std::pair<const CK_BYTE*, CK_ULONG> WithoutLeadingZeros(const CK_BYTE* data, CK_ULONG len) {
    // Skips the zero bytes at the front; e.g. {00 00 05 07} gives a pointer to 05 and length 2,
    // while an all-zero or empty input gives length 0 at data + len.
    CK_ULONG skip = 0;
    while (skip < len && data[skip] == 0)
        ++skip;
    return {data + skip, len - skip};
}

// Follows the PKCS#11 output convention: a null pOut only reports len; a capacity below len
// reports len with CKR_BUFFER_TOO_SMALL, e.g. 128 given for a 256-byte result sets *pulOutLen to
// 256; otherwise the bytes are copied and *pulOutLen is set to len.
CK_RV CopyOut(const CK_BYTE* data, CK_ULONG len, CK_BYTE* pOut, CK_ULONG* pulOutLen) {
    if (pulOutLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pOut == nullptr) {
        *pulOutLen = len;
        return CKR_OK;
    }
    if (*pulOutLen < len) {
        *pulOutLen = len;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (len != 0)
        std::memcpy(pOut, data, len);
    *pulOutLen = len;
    return CKR_OK;
}

} // namespace

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_rsa_public;
// Evaluated during static initialisation, which registers the creator of CP11Obj_RSAPubKey in the
// object factory for class CKO_PUBLIC_KEY with key type CKK_RSA.
const bool keycore_registrar_obj_rsa_public =
    ObjFactory::RegistObjCreator(CKO_PUBLIC_KEY, CKK_RSA, &MakeObjectOf<CP11Obj_RSAPubKey>);

CP11Obj_RSAPubKey::CP11Obj_RSAPubKey(CK_SLOT_ID slotId) : CP11RSAKeyObj(slotId) {
    SetClassText("RSA Public Key Object");
}

CK_RV CP11Obj_RSAPubKey::CreateDefaultAttrs() {
    CK_RV rv = AsymmetricKeyDefaults(CKO_PUBLIC_KEY, false, CKK_RSA)
                   .Bool(CKA_ENCRYPT, true)
                   .Bool(CKA_VERIFY, true)
                   .Bool(CKA_VERIFY_RECOVER, true)
                   .Bool(CKA_WRAP, true)
                   .Empty(CKA_MODULUS)
                   .Empty(CKA_MODULUS_BITS)
                   .Empty(CKA_PUBLIC_EXPONENT)
                   .Bool(CKA_TRUSTED, true)
                   .Empty(CKA_CONTAINER_NAME)
                   .Byte(CKA_REAL_KEY_INDEX, 0xFF)
                   .Bool(CKA_DESTROYABLE, true)
                   .Bool(CKA_COPYABLE, true)
                   .Empty(CKA_KV_CTN_ID)
                   .Empty(CKA_KV_FILE_NAME)
                   .AddTo(*this);
    // The wrap template is added through a second list with AddExtraTo, and only after the main
    // defaults went in; the first failure is returned as it is.
    if (rv != CKR_OK)
        return rv;
    return CAttrList().Empty(CKA_WRAP_TEMPLATE).AddExtraTo(*this);
}

CK_RV CP11Obj_RSAPubKey::UpdateInternalKey(CK_MECHANISM_PTR pMech) {
    if (pMech == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckMechanism(pMech, true);
    if (rv != CKR_OK)
        return rv;
    // Both must be present before LoadPublicPart reads them; the mechanism check runs first, so a
    // rejected mechanism reports its own code even for a key without them.
    if (!HasAttr(CKA_MODULUS) || !HasAttr(CKA_PUBLIC_EXPONENT))
        return CKR_GENERAL_ERROR;
    return LoadPublicPart();
}

CK_ULONG CP11Obj_RSAPubKey::GetKeyUsageCode() const {
    CK_BBOOL encrypt = CK_FALSE;
    if (!GetBoolAttr(CKA_ENCRYPT, &encrypt))
        return 0;
    return encrypt == CK_TRUE ? 1 : 4;
}

CK_RV CP11Obj_RSAPubKey::ImportKeyToToken() {
    const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
    if (modulus == nullptr || modulus->GetLength() == 0)
        return CKR_TEMPLATE_INCONSISTENT;
    CK_RV rv = LoadNumber(CKA_MODULUS, &m_rsa.N);
    if (rv != CKR_OK)
        return rv;
    // Eight bits per stored byte of the modulus, e.g. a 256-byte value gives 2048.
    const CK_ULONG bits = 8 * modulus->GetLength();
    rv = SetAttr(CKA_MODULUS_BITS, &bits, sizeof(bits));
    if (rv != CKR_OK)
        return rv;
    // The exponent is checked after N has been loaded and CKA_MODULUS_BITS set, so those changes
    // stay when this check fails.
    const CP11ObjAttr* exponent = GetAttr(CKA_PUBLIC_EXPONENT);
    if (exponent == nullptr || exponent->GetLength() == 0)
        return CKR_TEMPLATE_INCONSISTENT;
    rv = LoadPublicPart();
    if (rv != CKR_OK)
        return rv;

    CSlot* slot = FindSlot();
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    std::string containerName;
    // A key object in the slot with the same modulus supplies its container, so both halves of a
    // pair share one; only when none is found does the token create a container.
    if (FindContainerByModulus(slot->Objects(), modulus->GetValue(), modulus->GetLength(), &containerName, nullptr) !=
        CKR_OK) {
        CTokenBase* token = slot->GetToken();
        if (token == nullptr)
            return CKR_TOKEN_NOT_PRESENT;
        // Starts empty, so the test after the call passes only when the token filled in a name.
        containerName.clear();
        uint16_t containerId = 0;
        if (token->CreateContainerNamed(containerName, &containerId) != CKR_OK || containerName.empty())
            return CKR_GENERAL_ERROR;
    }
    return StoreContainerName(containerName);
}

CK_RV CP11Obj_RSAPubKey::Encrypt_Pad_None(const CK_BYTE* pBlock, CK_ULONG ulBlockLen, CK_BYTE* pOut,
                                          CK_ULONG* pulOutLen) {
    if (pulOutLen == nullptr || pOut == nullptr || pBlock == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (!HasAttr(CKA_CONTAINER_NAME) || !HasAttr(CKA_VERIFY) || !HasAttr(CKA_ENCRYPT))
        return CKR_GENERAL_ERROR;
    const CK_ULONG k = GetModulusLength();
    if (k == 0 || ulBlockLen != k)
        return CKR_DATA_LEN_RANGE;
    // A session key (one given to C_CreateObject, someone else's key) is in no container: it encrypts
    // here, the operation needs nothing secret.
    if (!IsOnToken()) {
        // The capacity is checked before the computation, so a buffer that is too small costs no
        // operation and receives k.
        if (*pulOutLen < k) {
            *pulOutLen = k;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::vector<CK_BYTE> result;
        // PublicOperation refuses a block that is not a number below the modulus.
        if (PublicOperation(pBlock, k, &result) != CKR_OK)
            return CKR_DATA_INVALID;
        std::memcpy(pOut, result.data(), k);
        *pulOutLen = k;
        return CKR_OK;
    }
    // For a token key the container is opened before the buffer is checked, so a missing slot or
    // device reports its error even when the buffer is too small.
    CTokenBase* token = nullptr;
    uint16_t appId = 0, containerId = 0;
    CK_RV rv = OpenKeyContainer(&token, &appId, &containerId);
    if (rv != CKR_OK)
        return rv;
    if (*pulOutLen < k) {
        *pulOutLen = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    // A local copy, so *pulOutLen changes only when the token's answer is accepted.
    CK_ULONG outLen = *pulOutLen;
    rv = ContainerRawOperation(token, appId, containerId, true, pBlock, ulBlockLen, pOut, &outLen);
    if (rv != CKR_OK)
        return rv;
    // The result of a public operation is a number below the modulus, k bytes; anything else is a
    // broken answer and not handed on.
    if (outLen != k)
        return CKR_DEVICE_ERROR;
    *pulOutLen = outLen;
    return CKR_OK;
}

// Shared by every verification and by software encryption; a block of exactly k bytes is the only
// input accepted.
CK_RV CP11Obj_RSAPubKey::PublicOperation(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen,
                                         std::vector<CK_BYTE>* pRecovered) {
    const CK_ULONG k = GetModulusLength();
    if (k == 0 || pSignature == nullptr || ulSignatureLen != k)
        return CKR_GENERAL_ERROR;
    // The output is sized to k before the call, which writes the result into it.
    pRecovered->assign(k, 0);
    if (mbedtls_rsa_public(&m_rsa, pSignature, pRecovered->data()) != 0)
        return CKR_GENERAL_ERROR;
    return CKR_OK;
}

// Reads *pValue as a big-endian number, takes N minus it and writes it back left-padded at the old
// size; e.g. N = 13 and {04} give {09}. A value of N or more fails the positive test, and the mpi
// is freed on every path because the chain ends before the free.
bool CP11Obj_RSAPubKey::ComplementToModulus(std::vector<CK_BYTE>* pValue) const {
    mbedtls_mpi value;
    mbedtls_mpi_init(&value);
    const bool ok = mbedtls_mpi_read_binary(&value, pValue->data(), pValue->size()) == 0 &&
                    mbedtls_mpi_sub_mpi(&value, &m_rsa.N, &value) == 0 && mbedtls_mpi_cmp_int(&value, 0) > 0 &&
                    mbedtls_mpi_write_binary(&value, pValue->data(), pValue->size()) == 0;
    mbedtls_mpi_free(&value);
    return ok;
}

CK_RV CP11Obj_RSAPubKey::Verify_Pad_PKCS(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, const CK_BYTE* pData,
                                         CK_ULONG ulDataLen) {
    const CK_ULONG k = GetModulusLength();
    // k < n + 3 leaves no room for 00 01 ... 00; with no key loaded k is 0, so every call fails
    // here.
    if ((pData == nullptr && ulDataLen != 0) || k < ulDataLen + 3)
        return CKR_GENERAL_ERROR;
    std::vector<CK_BYTE> recovered;
    if (PublicOperation(pSignature, ulSignatureLen, &recovered) != CKR_OK)
        return CKR_GENERAL_ERROR;
    // The expected block is 00 01, FF bytes, 00, then the data; e.g. k = 8 and 3 data bytes give
    // 00 01 FF FF 00 d0 d1 d2, and k = n + 3 gives no FF at all. The whole recovered block must
    // equal it.
    std::vector<CK_BYTE> expected(k, 0xFF);
    expected[0] = 0x00;
    expected[1] = 0x01;
    expected[k - ulDataLen - 1] = 0x00;
    if (ulDataLen != 0)
        std::memcpy(expected.data() + k - ulDataLen, pData, ulDataLen);
    return recovered == expected ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV CP11Obj_RSAPubKey::Verify_Pad_None(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, const CK_BYTE* pData,
                                         CK_ULONG ulDataLen) {
    if (pData == nullptr && ulDataLen != 0)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_BYTE> recovered;
    // Here a failed public operation counts as a bad signature, while Verify_Pad_PKCS returns
    // CKR_GENERAL_ERROR for it.
    if (PublicOperation(pSignature, ulSignatureLen, &recovered) != CKR_OK)
        return CKR_SIGNATURE_INVALID;
    const auto value = WithoutLeadingZeros(recovered.data(), static_cast<CK_ULONG>(recovered.size()));
    const auto data = WithoutLeadingZeros(pData, ulDataLen);
    // Leading zeros on either side are ignored: a recovered 00 .. 00 AB CD matches data 00 AB CD,
    // since both are 2 bytes after stripping.
    if (value.second != data.second)
        return CKR_DATA_LEN_RANGE;
    return std::equal(value.first, value.first + value.second, data.first) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV CP11Obj_RSAPubKey::VerifyRecover_Pad_PKCS(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_BYTE* pOut,
                                                CK_ULONG* pulOutLen) {
    std::vector<CK_BYTE> recovered;
    if (PublicOperation(pSignature, ulSignatureLen, &recovered) != CKR_OK)
        return CKR_SIGNATURE_INVALID;
    // The type-1 structure is not checked; the caller gets the k bytes exactly as recovered.
    return CopyOut(recovered.data(), static_cast<CK_ULONG>(recovered.size()), pOut, pulOutLen);
}

CK_RV CP11Obj_RSAPubKey::VerifyRecover_Pad_None(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_BYTE* pOut,
                                                CK_ULONG* pulOutLen) {
    std::vector<CK_BYTE> recovered;
    if (PublicOperation(pSignature, ulSignatureLen, &recovered) != CKR_OK)
        return CKR_SIGNATURE_INVALID;
    // The public operation runs even for a length query, because the reported length is that of
    // the value without its zero bytes and so depends on the signature.
    const auto value = WithoutLeadingZeros(recovered.data(), static_cast<CK_ULONG>(recovered.size()));
    return CopyOut(value.first, value.second, pOut, pulOutLen);
}

CK_RV CP11Obj_RSAPubKey::Verify_Pad_PSS(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, const CK_BYTE* pHash,
                                        CK_ULONG ulHashLen, CK_MECHANISM_TYPE hashMech, CK_ULONG ulSaltLen) {
    std::vector<CK_BYTE> recovered;
    if (PublicOperation(pSignature, ulSignatureLen, &recovered) != CKR_OK)
        return CKR_SIGNATURE_INVALID;
    // A salt length beyond any encoding is refused rather than wrapped into a negative one.
    if (ulSaltLen > recovered.size())
        return CKR_SIGNATURE_INVALID;
    // 0 selects kPssSaltLargest; any other length is already bounded by k above, so it fits a
    // long.
    const long saltLen = ulSaltLen == 0 ? kPssSaltLargest : static_cast<long>(ulSaltLen);
    const CK_ULONG k = static_cast<CK_ULONG>(recovered.size());
    // The bit length passed is 8 × k, e.g. 2048 for a 256-byte modulus.
    return rsa_verify_pss(8 * k, pHash, ulHashLen, hashMech, recovered.data(), k, saltLen) ? CKR_OK
                                                                                           : CKR_SIGNATURE_INVALID;
}

CK_RV CP11Obj_RSAPubKey::Verify_Pad_X931(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, const CK_BYTE* pData,
                                         CK_ULONG ulDataLen) {
    std::vector<CK_BYTE> recovered;
    if (PublicOperation(pSignature, ulSignatureLen, &recovered) != CKR_OK)
        return CKR_SIGNATURE_INVALID;
    // An X9.31 signer may hand out n - s in place of s (the smaller of the two); the value recovered from
    // it is then n minus the block, which the trailer's low nibble (always C) tells apart.
    if ((recovered.back() & 0x0F) != 0x0C && !ComplementToModulus(&recovered))
        return CKR_GENERAL_ERROR;
    // carriedLen goes in as the capacity of k bytes and comes back as the length of the payload
    // found in the block.
    std::vector<CK_BYTE> carried(recovered.size());
    CK_ULONG carriedLen = static_cast<CK_ULONG>(carried.size());
    if (!rsa_padding_check_x931(carried.data(), &carriedLen, recovered.data(), static_cast<CK_ULONG>(recovered.size())))
        return CKR_GENERAL_ERROR;
    // Length and bytes must match exactly; empty data matches only a block with an empty payload.
    if (carriedLen != ulDataLen ||
        (ulDataLen != 0 && (pData == nullptr || std::memcmp(carried.data(), pData, ulDataLen) != 0)))
        return CKR_SIGNATURE_INVALID;
    return CKR_OK;
}

CK_RV CP11Obj_RSAPubKey::Verify_SHA1_X931(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, const CK_BYTE* pData,
                                          CK_ULONG ulDataLen) {
    if (pData == nullptr && ulDataLen != 0)
        return CKR_ARGUMENTS_BAD;
    // Room for the 20-byte digest plus the trailer byte; all 21 bytes are passed on as the data
    // the block must carry.
    CK_BYTE expected[kSha1Length + 1];
    if (mbedtls_sha1_ret(pData, ulDataLen, expected) != 0)
        return CKR_GENERAL_ERROR;
    expected[kSha1Length] = kX931Sha1Trailer;
    return Verify_Pad_X931(pSignature, ulSignatureLen, expected, sizeof expected);
}

} // namespace keycore
