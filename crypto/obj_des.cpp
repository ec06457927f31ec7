/*
 * Provides the shared DES and triple DES base, which holds up to 24 key bytes and routes four ECB
 * and CBC entry points through one Run that picks the token's algorithm byte from the key length.
 * It also registers and implements single DES keys, which require exactly 8 key bytes and report a
 * block size that depends on the mechanism.
 */
#include "crypto/obj_des.h"

#include "crypto/obj_token_cipher.h"
#include "pkcs11/obj_factory.h"
#include "runtime/fatal_assert.h"
#include "runtime/secure_wipe.h"

#include <cstring>

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_des;
const bool keycore_registrar_obj_des = ObjFactory::RegistObjCreator(CKO_SECRET_KEY, CKK_DES, &MakeObjectOf<CDESKeyObj>);

namespace {
constexpr CK_ULONG kDesKeyLength = 8;
constexpr CK_ULONG kDesBlockSize = 8;
} // namespace

CDESKeyInterface::~CDESKeyInterface() {
    SecureWipe(m_key.data(), m_key.size());
}

// Shared by DES and triple DES; the caller chooses the allowed lengths, and this method only
// enforces the buffer size.
CK_RV CDESKeyInterface::SetInternalKey(const CK_BYTE* pValue, CK_ULONG ulLen) {
    if (ulLen > m_key.size())
        return CKR_KEY_SIZE_RANGE;
    // The whole buffer is wiped before copying, so a 16-byte key written over a 24-byte one keeps
    // no old tail.
    SecureWipe(m_key.data(), m_key.size());
    // A length of 0 clears the key without reading pValue, so a null pointer with length 0 is not
    // passed to memcpy.
    if (ulLen != 0)
        std::memcpy(m_key.data(), pValue, ulLen);
    m_ulKeyLen = ulLen;
    return CKR_OK;
}

// The token's algorithm byte follows the key length: DES 0x10; triple DES 0x11 with two keys (16
// bytes), 0x12 with three (24).
CK_RV CDESKeyInterface::Run(TokenCipherMode mode, const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen,
                            CK_BYTE* pIv) const {
    // Any other length, including 0 before a key is loaded, sends a null key pointer instead of
    // stale bytes.
    const bool known = m_ulKeyLen == 8 || m_ulKeyLen == 16 || m_ulKeyLen == 24;
    // The mapping is 8 to 0x10, 16 to 0x11 and 24 to 0x12; an unknown length also yields 0x12, but
    // with a null key.
    const uint8_t algorithm = m_ulKeyLen == 8 ? 0x10 : m_ulKeyLen == 16 ? 0x11 : 0x12;
    // Unlike AES, a missing slot reports CKR_GENERAL_ERROR and a missing token reports
    // CKR_TOKEN_NOT_PRESENT.
    const TokenCipherRequest request{algorithm,
                                     mode,
                                     known ? m_key.data() : nullptr,
                                     m_ulKeyLen,
                                     kDesBlockSize,
                                     CKR_GENERAL_ERROR,
                                     CKR_TOKEN_NOT_PRESENT};
    return RunTokenCipher(FindSlot(), request, pIn, pOut, ulLen, pIv);
}

CK_RV CDESKeyInterface::ecb_Encrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen) const {
    // ECB has no chaining, so the IV is null.
    return Run(TokenCipherMode::EcbEncrypt, pIn, pOut, ulLen, nullptr);
}

CK_RV CDESKeyInterface::ecb_Decrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen) const {
    return Run(TokenCipherMode::EcbDecrypt, pIn, pOut, ulLen, nullptr);
}

CK_RV CDESKeyInterface::cbc_Encrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const {
    return Run(TokenCipherMode::CbcEncrypt, pIn, pOut, ulLen, pIv);
}

CK_RV CDESKeyInterface::cbc_Decrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const {
    return Run(TokenCipherMode::CbcDecrypt, pIn, pOut, ulLen, pIv);
}

CDESKeyObj::CDESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId) {
    SetClassText("DES Object");
}

CK_RV CDESKeyObj::CreateDefaultAttrs() {
    return AddSecretKeyDefaults(CKK_DES);
}

CK_RV CDESKeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMech) {
    KEYCORE_ASSERT(NULL != pMech, "virtual CK_RV CDESKeyObj::UpdateInternalKey(CK_MECHANISM_PTR)");
    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    if (value == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    // Creation checks the length; a value loaded from a damaged object file is refused here.
    if (value->GetLength() != kDesKeyLength)
        return CKR_KEY_SIZE_RANGE;
    return SetInternalKey(value->GetValue(), value->GetLength());
}

CK_RV CDESKeyObj::UpdateInternalKeyValue(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) {
    // The 8-byte length is asserted, not returned as an error.
    KEYCORE_ASSERT(NULL != pMech && NULL != pValue && 8 == ulLen,
                   "virtual CK_RV CDESKeyObj::UpdateInternalKeyValue(CK_MECHANISM_PTR, CK_BYTE_PTR, CK_ULONG)");
    return SetInternalKey(pValue, ulLen);
}

CK_RV CDESKeyObj::GetBlockSize(CK_MECHANISM_PTR pMech, CK_ULONG_PTR pulSize) {
    // Unlike AES and triple DES, the mechanism is read here, so it must not be null.
    if (pMech == nullptr || pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    // ECB and CBC work on 8-byte blocks, while the OFB and CFB variants count in single bytes.
    switch (pMech->mechanism) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
        *pulSize = 8;
        return CKR_OK;
    case CKM_DES_OFB64:
    case CKM_DES_OFB8:
    case CKM_DES_CFB64:
    case CKM_DES_CFB8:
        *pulSize = 1;
        return CKR_OK;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

} // namespace keycore
