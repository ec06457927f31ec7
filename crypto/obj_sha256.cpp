/*
 * Builds the SHA-224 and SHA-256 digest objects. Each constructor passes CEvpDigestObj its display
 * text, its mechanism, the OpenSSL EVP digest and its DigestInfo prefix table, whose byte count
 * sizeof gives because the elements are single bytes.
 */
#include "crypto/obj_sha256.h"

#include <openssl/evp.h>

namespace keycore {

namespace {

// SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.2.x, NULL }, OCTET STRING (digest) }
constexpr CK_BYTE kSha224Prefix[] = {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1C};
constexpr CK_BYTE kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

} // namespace

CSHA224Obj::CSHA224Obj()
    : CEvpDigestObj("SHA-224 Object", CKM_SHA224, EVP_sha224(), kSha224Prefix, sizeof(kSha224Prefix)) {}

CSHA256Obj::CSHA256Obj()
    : CEvpDigestObj("SHA-256 Object", CKM_SHA256, EVP_sha256(), kSha256Prefix, sizeof(kSha256Prefix)) {}

} // namespace keycore
