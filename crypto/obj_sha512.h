#pragma once
// SHA-384 and SHA-512 digest objects (the 64-bit word members of SHA-2).

#include "crypto/obj_digest.h"

namespace keycore {

class CSHA384Obj : public CEvpDigestObj {
public:
    CSHA384Obj();
};

class CSHA512Obj : public CEvpDigestObj {
public:
    CSHA512Obj();
};

} // namespace keycore
