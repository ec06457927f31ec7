/*
 * Parses a DER certificate with mbed TLS and copies out the raw subject and issuer names, the
 * serial number rewrapped as a DER INTEGER, and the subject's common name. The parsed structure is
 * freed when ReadCertificateFields returns, so every field is copied into owned storage first.
 */
#include "runtime/certificate_fields.h"

#include "runtime/parsed_certificate.h"

#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>

#include <cstring>

namespace keycore {

namespace {

// mbed TLS keeps only the serial's content bytes, so the tag and a DER length go back in front: 20
// bytes gives 0x02 0x14, while 300 bytes gives long form 0x02 0x82 0x01 0x2C.
std::vector<unsigned char> DerInteger(const unsigned char* content, size_t length) {
    std::vector<unsigned char> der{MBEDTLS_ASN1_INTEGER};
    if (length < 0x80) {
        der.push_back(static_cast<unsigned char>(length));
    } else {
        unsigned char lengthBytes[sizeof(size_t)];
        size_t count = 0;
        for (size_t rest = length; rest != 0; rest >>= 8)
            lengthBytes[count++] = static_cast<unsigned char>(rest);
        der.push_back(static_cast<unsigned char>(0x80 | count));
        while (count > 0)
            der.push_back(lengthBytes[--count]);
    }
    der.insert(der.end(), content, content + length);
    return der;
}

// The first CN attribute in the chain wins, its bytes taken as they are.
std::string CommonName(const mbedtls_x509_name* name) {
    for (; name != nullptr; name = name->next) {
        if (MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &name->oid) == 0)
            return std::string(reinterpret_cast<const char*>(name->val.p), name->val.len);
    }
    return {};
}

} // namespace

bool ReadCertificateFields(const unsigned char* certificate, size_t length, CertificateFields* pFields) {
    if (certificate == nullptr || length == 0 || pFields == nullptr)
        return false;
    ParsedCertificate parsed;
    if (mbedtls_x509_crt_parse_der(parsed.get(), certificate, length) != 0)
        return false;
    const mbedtls_x509_crt& crt = *parsed.get();
    // Filled in a local and moved only after a successful parse, so a failure leaves *pFields as
    // it was.
    CertificateFields fields;
    fields.subject.assign(crt.subject_raw.p, crt.subject_raw.p + crt.subject_raw.len);
    fields.issuer.assign(crt.issuer_raw.p, crt.issuer_raw.p + crt.issuer_raw.len);
    fields.serialNumber = DerInteger(crt.serial.p, crt.serial.len);
    fields.commonName = CommonName(&crt.subject);
    *pFields = std::move(fields);
    return true;
}

} // namespace keycore
