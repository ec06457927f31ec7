/*
 * Registers RC4 secret key objects with the object factory and runs RC4 in software through the
 * mbed TLS arc4 context. Both key update entry points lead to SetupState, which checks the key
 * length, sets up the stream and marks the key loaded. Crypt then advances that same stream, so
 * successive calls continue one key stream until the next setup restarts it.
 */
#include "crypto/obj_rc4.h"

#include "pkcs11/obj_factory.h"
#include "runtime/fatal_assert.h"

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_rc4;
// The registration runs while this namespace-scope constant is initialised, so the factory can
// build a CRC4KeyObj for CKO_SECRET_KEY with CKK_RC4 before any object is requested.
const bool keycore_registrar_obj_rc4 = ObjFactory::RegistObjCreator(CKO_SECRET_KEY, CKK_RC4, &MakeObjectOf<CRC4KeyObj>);

namespace {
constexpr CK_ULONG kRc4MaxKeyBytes = 256;
} // namespace

CRC4KeyObj::CRC4KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {
    SetClassText("RC4 Object");
    mbedtls_arc4_init(&m_state);
}

CRC4KeyObj::~CRC4KeyObj() {
    // Zeroes the state.
    mbedtls_arc4_free(&m_state);
}

CK_RV CRC4KeyObj::CreateDefaultAttrs() {
    return AddSecretKeyDefaults(CKK_RC4);
}

CK_RV CRC4KeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMech) {
    KEYCORE_ASSERT(NULL != pMech, "virtual CK_RV CRC4KeyObj::UpdateInternalKey(CK_MECHANISM_PTR)");
    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    if (value == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    return SetupState(value->GetValue(), value->GetLength());
}

CK_RV CRC4KeyObj::UpdateInternalKeyValue(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) {
    KEYCORE_ASSERT(NULL != pMech && NULL != pValue,
                   "virtual CK_RV CRC4KeyObj::UpdateInternalKeyValue(CK_MECHANISM_PTR, CK_BYTE_PTR, CK_ULONG)");
    return SetupState(pValue, ulLen);
}

CK_RV CRC4KeyObj::SetupState(const CK_BYTE* pValue, CK_ULONG ulLen) {
    // The length is checked before the stream is set up. A 16-byte key passes. A 0- or 257-byte
    // key gives CKR_KEY_SIZE_RANGE and leaves the previous state and m_bLoaded as they were.
    if (ulLen == 0 || ulLen > kRc4MaxKeyBytes)
        return CKR_KEY_SIZE_RANGE;
    mbedtls_arc4_setup(&m_state, pValue, static_cast<unsigned int>(ulLen));
    m_bLoaded = true;
    return CKR_OK;
}

CK_RV CRC4KeyObj::GetBlockSize(CK_MECHANISM_PTR, CK_ULONG_PTR pulSize) {
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = 1;
    return CKR_OK;
}

CK_RV CRC4KeyObj::Crypt(const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen) {
    if (!m_bLoaded)
        return CKR_KEY_HANDLE_INVALID;
    // Zero length returns before the pointer check, so null buffers are accepted for empty data
    // and the stream does not advance.
    if (ulLen == 0)
        return CKR_OK;
    if (pIn == nullptr || pOut == nullptr)
        return CKR_ARGUMENTS_BAD;
    return mbedtls_arc4_crypt(&m_state, ulLen, pIn, pOut) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

} // namespace keycore
