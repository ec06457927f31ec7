#pragma once
// MD5 digest objects.

#include "crypto/obj_digest.h"

namespace keycore {

class CMD5Obj : public CEvpDigestObj {
public:
    CMD5Obj();
};

} // namespace keycore
