#pragma once
// The fields of an X.509 certificate that PKCS#11 certificate objects show beside the certificate
// itself: subject and issuer (DER names), serial number (DER INTEGER) and a label for people.

#include <cstddef>
#include <string>
#include <vector>

namespace keycore {

struct CertificateFields {
    std::vector<unsigned char> subject;
    std::vector<unsigned char> issuer;
    std::vector<unsigned char> serialNumber;
    // The subject's common name; empty when it has none.
    std::string commonName;
};

// Parses the DER certificate. False (and *pFields untouched) for anything that is not one.
bool ReadCertificateFields(const unsigned char* certificate, size_t length, CertificateFields* pFields);

} // namespace keycore
