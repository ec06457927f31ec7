/*
 * Builds the SHA-384 and SHA-512 digest objects. Each constructor passes CEvpDigestObj its display
 * text, its mechanism, the OpenSSL EVP digest and its DigestInfo prefix table, whose byte count
 * sizeof gives because the elements are single bytes.
 */
#include "crypto/obj_sha512.h"

#include <openssl/evp.h>

namespace keycore {

namespace {

// SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.2.x, NULL }, OCTET STRING (digest) }
constexpr CK_BYTE kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr CK_BYTE kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

} // namespace

CSHA384Obj::CSHA384Obj()
    : CEvpDigestObj("SHA-384 Object", CKM_SHA384, EVP_sha384(), kSha384Prefix, sizeof(kSha384Prefix)) {}

CSHA512Obj::CSHA512Obj()
    : CEvpDigestObj("SHA-512 Object", CKM_SHA512, EVP_sha512(), kSha512Prefix, sizeof(kSha512Prefix)) {}

} // namespace keycore
