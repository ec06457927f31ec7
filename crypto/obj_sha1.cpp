#include "crypto/obj_sha1.h"

#include <openssl/evp.h>

namespace keycore {

namespace {

// SEQUENCE { SEQUENCE { OID 1.3.14.3.2.26, NULL }, OCTET STRING (20) }
constexpr CK_BYTE kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

} // namespace

CSHA1Obj::CSHA1Obj() : CEvpDigestObj("SHA-1 Object", CKM_SHA_1, EVP_sha1(), kSha1Prefix, sizeof(kSha1Prefix)) {}

} // namespace keycore
