#pragma once
// SHA-1 digest objects.

#include "crypto/obj_digest.h"

namespace keycore {

class CSHA1Obj : public CEvpDigestObj {
public:
    CSHA1Obj();
};

} // namespace keycore
