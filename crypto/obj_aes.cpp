/*
 * Implements AES secret key objects that check the mechanism and key length, copy the key into a
 * fixed 32-byte buffer, and pass every cipher call to RunTokenCipher. The token's algorithm byte
 * is derived from the key length. The buffer is wiped before each reload and on destruction.
 */
#include "crypto/obj_aes.h"

#include "crypto/obj_token_cipher.h"
#include "pkcs11/obj_factory.h"
#include "runtime/fatal_assert.h"
#include "runtime/secure_wipe.h"

#include <cstring>

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_aes;
const bool keycore_registrar_obj_aes = ObjFactory::RegistObjCreator(CKO_SECRET_KEY, CKK_AES, &MakeObjectOf<CAESKeyObj>);

namespace {

constexpr CK_ULONG kAesBlockSize = 16;

// ECB needs no parameter and its parameter is not inspected; both CBC mechanisms need an IV of
// exactly one block.
CK_RV CheckAesMechanism(const CK_MECHANISM* pMech) {
    switch (pMech->mechanism) {
    case CKM_AES_ECB:
        return CKR_OK;
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
        // For example, an 8-byte IV with CKM_AES_CBC gives CKR_MECHANISM_INVALID.
        return pMech->pParameter != nullptr && pMech->ulParameterLen == kAesBlockSize ? CKR_OK : CKR_MECHANISM_INVALID;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

bool IsAesKeyLength(CK_ULONG len) {
    return len == 16 || len == 24 || len == 32;
}

} // namespace

CAESKeyObj::CAESKeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {
    SetClassText("AES Object");
}

CAESKeyObj::~CAESKeyObj() {
    SecureWipe(m_key.data(), m_key.size());
}

CK_RV CAESKeyObj::CreateDefaultAttrs() {
    return AddSecretKeyDefaults(CKK_AES);
}

CK_RV CAESKeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMech) {
    KEYCORE_ASSERT(NULL != pMech, "virtual CK_RV CAESKeyObj::UpdateInternalKey(CK_MECHANISM_PTR)");
    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    // The mechanism is checked before CKA_VALUE, so a bad mechanism is reported even when the
    // value is missing.
    CK_RV rv = CheckAesMechanism(pMech);
    if (rv != CKR_OK)
        return rv;
    if (value == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    // Delegates so that the length check and the copy follow one path; the mechanism is checked a
    // second time there.
    return UpdateInternalKeyValue(pMech, value->GetValue(), value->GetLength());
}

CK_RV CAESKeyObj::UpdateInternalKeyValue(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) {
    KEYCORE_ASSERT(NULL != pMech && NULL != pValue,
                   "virtual CK_RV CAESKeyObj::UpdateInternalKeyValue(CK_MECHANISM_PTR, CK_BYTE_PTR, CK_ULONG)");
    CK_RV rv = CheckAesMechanism(pMech);
    if (rv != CKR_OK)
        return rv;
    // Bounding to 16, 24 or 32 keeps the memcpy inside the 32-byte m_key.
    if (!IsAesKeyLength(ulLen))
        return CKR_ARGUMENTS_BAD;
    // Wipes the whole buffer first, so a 16-byte key loaded after a 32-byte one leaves no stale
    // tail bytes.
    SecureWipe(m_key.data(), m_key.size());
    std::memcpy(m_key.data(), pValue, ulLen);
    m_ulKeyLen = ulLen;
    return CKR_OK;
}

CK_RV CAESKeyObj::GetBlockSize(CK_MECHANISM_PTR, CK_ULONG_PTR pulSize) {
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = kAesBlockSize;
    return CKR_OK;
}

// The token's algorithm byte follows the key length: 0x20, 0x21, 0x22 for 16, 24, 32 bytes.
CK_RV CAESKeyObj::Run(TokenCipherMode mode, const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const {
    // Before any key is loaded, m_ulKeyLen is 0 and falls through to 0x22, but the key pointer
    // below is then null.
    const uint8_t algorithm = m_ulKeyLen == 16 ? 0x20 : m_ulKeyLen == 24 ? 0x21 : 0x22;
    // The two trailing codes report a missing slot and a missing token; the DES keys use different
    // codes.
    const TokenCipherRequest request{algorithm,
                                     mode,
                                     IsAesKeyLength(m_ulKeyLen) ? m_key.data() : nullptr,
                                     m_ulKeyLen,
                                     kAesBlockSize,
                                     CKR_SESSION_HANDLE_INVALID,
                                     CKR_SESSION_HANDLE_INVALID};
    // FindSlot gives this key's own slot; the shared helper does the block and length checks.
    return RunTokenCipher(FindSlot(), request, pIn, pOut, ulLen, pIv);
}

CK_RV CAESKeyObj::aes_ecb_Encrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen) const {
    // ECB carries no chaining value, so no IV is passed.
    return Run(TokenCipherMode::EcbEncrypt, pIn, pOut, ulLen, nullptr);
}

CK_RV CAESKeyObj::aes_ecb_Decrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen) const {
    return Run(TokenCipherMode::EcbDecrypt, pIn, pOut, ulLen, nullptr);
}

CK_RV CAESKeyObj::aes_cbc_Encrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const {
    return Run(TokenCipherMode::CbcEncrypt, pIn, pOut, ulLen, pIv);
}

CK_RV CAESKeyObj::aes_cbc_Decrypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen, CK_BYTE* pIv) const {
    return Run(TokenCipherMode::CbcDecrypt, pIn, pOut, ulLen, pIv);
}

} // namespace keycore
