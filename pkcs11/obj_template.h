#pragma once
// Readers of caller templates (arrays of CK_ATTRIBUTE).

#include <p11-kit/pkcs11.h>

namespace keycore {

// Copies the first entry of that type (type, pointer and length; the value is not copied) into *pOut.
// False when the template has none. A null template, a count of 0 or a null pOut are programming errors.
bool obj_GetAttr(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* pOut);

// Reads the value of the first entry of that type as a CK_ULONG (8 bytes, or 4 bytes little-endian as
// loaded from an object block) or a CK_BBOOL (1 byte). False when the template has no such entry or its
// value has another length or no buffer. A null pRet is a programming error; a null template or a count
// of 0 gives false.
bool obj_GetAttrValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_ULONG* pRet);
bool obj_GetAttrValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_BBOOL* pRet);

// True when the template can be read as the caller says: not null when it has entries, and every entry
// with a length has a value.
bool IsTemplateReadable(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);

// True when the template sets that boolean to TRUE.
bool TemplateSetsTrue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type);

} // namespace keycore
