/*
 * Parses a DER certificate with OpenSSL and copies its subject's commonName into a field of
 * kCertNameSize bytes; CertCommonNameFromDer does the parse and leaves the copy to
 * CommonNameOfX509Name.
 */
#include "cert_fields/cert_common_name.h"

#include <openssl/objects.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace keydesk {

int CommonNameOfX509Name(X509_NAME* name, char* dst) {
    if (name == nullptr || dst == nullptr)
        return 0;
    const int count = X509_NAME_entry_count(name);
    // Each commonName overwrites dst, so the last one wins; an unreadable entry returns 0 with any
    // earlier name left in dst.
    for (int i = 0; i < count; ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (entry == nullptr)
            return 0;
        ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        if (object == nullptr)
            return 0;
        if (OBJ_obj2nid(object) != NID_commonName)
            continue;
        ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        if (value == nullptr)
            return 0;
        // A name longer than the field is cut so that it stays terminated.
        const int valueLen = ASN1_STRING_length(value);
        // A 200-byte value copies 127 bytes and puts the terminator at dst[127]; a zero or
        // negative length gives an empty string.
        const size_t copy = valueLen > 0 ? std::min<size_t>(static_cast<size_t>(valueLen), kCertNameSize - 1) : 0;
        std::memcpy(dst, ASN1_STRING_get0_data(value), copy);
        dst[copy] = '\0';
    }
    return 1;
}

int CertCommonNameFromDer(const unsigned char* der, size_t len, char* dst) {
    if (der == nullptr || dst == nullptr || len == 0 || len > static_cast<size_t>(LONG_MAX))
        return -1;
    const unsigned char* cursor = der;
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &cursor, static_cast<long>(len)), X509_free);
    if (!cert)
        return -1;
    // Its result is dropped: a certificate with no commonName still gives 0, with dst untouched.
    CommonNameOfX509Name(X509_get_subject_name(cert.get()), dst);
    return 0;
}

} // namespace keydesk
