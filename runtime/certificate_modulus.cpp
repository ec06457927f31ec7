/*
 * Extracts the RSA modulus of a DER certificate as unsigned big-endian bytes, in the PKCS#11
 * two-call manner: a null output only reports the size, and a buffer too small gets
 * CKR_BUFFER_TOO_SMALL with *outputLength unchanged.
 */
#include "runtime/certificate_modulus.h"

#include "runtime/parsed_certificate.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

namespace keycore {

CK_RV CertificateModulus(const unsigned char* certificate, size_t certificateLength, unsigned char* output,
                         size_t* outputLength) {
    if (certificate == nullptr || certificateLength == 0 || outputLength == nullptr)
        return CKR_ARGUMENTS_BAD;

    ParsedCertificate crt;
    // A certificate that does not parse, or whose key is not RSA, is reported as
    // CKR_TEMPLATE_INCONSISTENT rather than as a bad argument.
    if (mbedtls_x509_crt_parse_der(crt.get(), certificate, certificateLength) != 0)
        return CKR_TEMPLATE_INCONSISTENT;
    if (mbedtls_pk_get_type(&crt.get()->pk) != MBEDTLS_PK_RSA)
        return CKR_TEMPLATE_INCONSISTENT;

    mbedtls_mpi modulus;
    mbedtls_mpi_init(&modulus);
    // rv starts as a failure so that a failed export or write falls through to it; the mpi is
    // freed on every path.
    CK_RV rv = CKR_TEMPLATE_INCONSISTENT;
    if (mbedtls_rsa_export(mbedtls_pk_rsa(crt.get()->pk), &modulus, nullptr, nullptr, nullptr, nullptr) == 0) {
        const size_t modulusLength = mbedtls_mpi_size(&modulus);
        if (output == nullptr) {
            *outputLength = modulusLength;
            rv = CKR_OK;
        } else if (*outputLength < modulusLength) {
            rv = CKR_BUFFER_TOO_SMALL;
        } else if (mbedtls_mpi_write_binary(&modulus, output, modulusLength) == 0) {
            *outputLength = modulusLength;
            rv = CKR_OK;
        }
    }
    mbedtls_mpi_free(&modulus);
    return rv;
}

} // namespace keycore
