#pragma once
// Builds a list of attributes (default templates of the object classes) and adds it to an object.

#include "pkcs11/p11_obj_base.h"

#include <p11-kit/pkcs11.h>

#include <utility>
#include <vector>

namespace keycore {

class CAttrList {
public:
    CAttrList& Bool(CK_ATTRIBUTE_TYPE type, bool value);
    // A CK_ULONG as 8 bytes, as applications give it.
    CAttrList& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    CAttrList& Byte(CK_ATTRIBUTE_TYPE type, CK_BYTE value);
    CAttrList& Empty(CK_ATTRIBUTE_TYPE type);

    // Adds the list to the object's main or extra map (see CP11ObjBase::AddAttributes).
    CK_RV AddTo(CP11ObjBase& object) const { return Add(object, false); }
    CK_RV AddExtraTo(CP11ObjBase& object) const { return Add(object, true); }

private:
    CK_RV Add(CP11ObjBase& object, bool bExtra) const;

    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<CK_BYTE>>> m_items;
};

} // namespace keycore
