#pragma once
// MD2 (RFC 1319). OpenSSL 3 no longer offers it, so it runs on mbed TLS.

#include "crypto/obj_digest.h"

#include <mbedtls/md2.h>

namespace keycore {

class CMD2Obj : public CDigestObj {
public:
    CMD2Obj();
    ~CMD2Obj() override;

    CK_RV Init() override;
    CK_RV Update(const unsigned char* pData, unsigned long ulLen) override;
    CK_RV Final(unsigned char* pDigest) override;

private:
    mbedtls_md2_context m_ctx;
    bool m_bStarted = false;
};

} // namespace keycore
