#include "crypto/obj_md5.h"

#include <openssl/evp.h>

namespace keycore {

namespace {

// SEQUENCE { SEQUENCE { OID 1.2.840.113549.2.5, NULL }, OCTET STRING (16) }
constexpr CK_BYTE kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                  0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

} // namespace

CMD5Obj::CMD5Obj() : CEvpDigestObj("MD5 Object", CKM_MD5, EVP_md5(), kMd5Prefix, sizeof(kMd5Prefix)) {}

} // namespace keycore
