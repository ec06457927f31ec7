#pragma once
// An mbed TLS certificate structure that frees itself.

#include <mbedtls/x509_crt.h>

namespace keycore {

class ParsedCertificate {
public:
    ParsedCertificate() { mbedtls_x509_crt_init(&m_crt); }
    ParsedCertificate(const ParsedCertificate&) = delete;
    ParsedCertificate& operator=(const ParsedCertificate&) = delete;
    ~ParsedCertificate() { mbedtls_x509_crt_free(&m_crt); }
    mbedtls_x509_crt* get() { return &m_crt; }

private:
    mbedtls_x509_crt m_crt;
};

} // namespace keycore
