// The certificate name keydesk shows for a container: the certificate comes from the token as it was
// stored, so any bytes. The name written is always terminated within the field, and a name is written
// only for bytes that read as a certificate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cert_fields/cert_common_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so that any over-read lands outside the allocation.
    const std::vector<unsigned char> der(data, data + size);
    // One byte more than the field, to see a write past it.
    char name[keydesk::kCertNameSize + 1];
    std::memset(name, 0x7F, sizeof name);
    const int rc = keydesk::CertCommonNameFromDer(der.data(), der.size(), name);
    if (rc != 0 && rc != -1)
        std::abort();
    if (name[keydesk::kCertNameSize] != 0x7F)
        std::abort();
    const bool untouched = name[0] == 0x7F && std::memchr(name, '\0', keydesk::kCertNameSize) == nullptr;
    if (rc == -1 && !untouched)
        std::abort();
    if (!untouched && std::memchr(name, '\0', keydesk::kCertNameSize) == nullptr)
        std::abort();
    return 0;
}
