#pragma once
// The certificate field keydesk shows for a container's certificate: the subject's common name. The
// certificate comes from the token as it was stored, so these readers take any bytes. Plain C++ and
// OpenSSL, no Qt: the fuzzing build reaches them without the program.

#include <openssl/x509.h>

#include <cstddef>

namespace keydesk {

// dst of the readers below holds this many bytes, terminator included.
inline constexpr size_t kCertNameSize = 128;

// Copies the last commonName of the name into dst, cut to kCertNameSize - 1 bytes and always
// terminated; dst is left as it is when the name has none. 1, or 0 when an entry cannot be read.
int CommonNameOfX509Name(X509_NAME* name, char* dst);

// Reads der[0, len) as one DER certificate and copies its subject's common name into dst as above.
// 0, or -1 when the bytes are no certificate.
int CertCommonNameFromDer(const unsigned char* der, size_t len, char* dst);

} // namespace keydesk
