#pragma once
// SHA-224 and SHA-256 digest objects (the 32-bit word members of SHA-2).

#include "crypto/obj_digest.h"

namespace keycore {

class CSHA224Obj : public CEvpDigestObj {
public:
    CSHA224Obj();
};

class CSHA256Obj : public CEvpDigestObj {
public:
    CSHA256Obj();
};

} // namespace keycore
