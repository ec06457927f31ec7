/*
 * Computes MD2 through mbed TLS behind the digest-object interface. It keeps one context for the
 * object's whole life, and a started flag enforces the same Init, Update, Final order as the EVP
 * objects.
 */
#include "crypto/obj_md2.h"

namespace keycore {

namespace {

// SEQUENCE { SEQUENCE { OID 1.2.840.113549.2.2, NULL }, OCTET STRING (16) }
constexpr CK_BYTE kMd2Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                  0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
constexpr CK_ULONG kMd2Size = 16;

} // namespace

// The context is initialised here and freed in the destructor, so Init only needs to restart it.
CMD2Obj::CMD2Obj() : CDigestObj("MD2 Object", CKM_MD2, kMd2Size, kMd2Prefix, sizeof(kMd2Prefix)) {
    mbedtls_md2_init(&m_ctx);
}

CMD2Obj::~CMD2Obj() {
    mbedtls_md2_free(&m_ctx);
}

CK_RV CMD2Obj::Init() {
    m_bStarted = mbedtls_md2_starts_ret(&m_ctx) == 0;
    return m_bStarted ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CMD2Obj::Update(const unsigned char* pData, unsigned long ulLen) {
    if (pData == nullptr || ulLen == 0)
        return CKR_ARGUMENTS_BAD;
    if (!m_bStarted)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (mbedtls_md2_update_ret(&m_ctx, pData, ulLen) != 0) {
        m_bStarted = false;
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV CMD2Obj::Final(unsigned char* pDigest) {
    if (pDigest == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (!m_bStarted)
        return CKR_OPERATION_NOT_INITIALIZED;
    // The flag is cleared before finishing, so a failed finish also needs a new Init.
    m_bStarted = false;
    return mbedtls_md2_finish_ret(&m_ctx, pDigest) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

} // namespace keycore
