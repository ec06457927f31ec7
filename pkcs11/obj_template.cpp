/*
 * Finds attributes in caller templates by type, always taking the first entry of that type, and
 * reads their values only when the length fits the expected type.
 */
#include "pkcs11/obj_template.h"

#include "runtime/fatal_assert.h"

#include <cstdint>
#include <cstring>

namespace keycore {

namespace {

// A linear scan. A null template gives no entry whatever the count is.
const CK_ATTRIBUTE* FindEntry(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type) {
    if (pTemplate == nullptr)
        return nullptr;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        if (pTemplate[i].type == type)
            return &pTemplate[i];
    }
    return nullptr;
}

} // namespace

bool obj_GetAttr(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* pOut) {
    KEYCORE_ASSERT(NULL != pTemplate && 0 != ulCount && NULL != pOut,
                   "bool obj_GetAttr(CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_TYPE, CK_ATTRIBUTE_PTR)");
    const CK_ATTRIBUTE* entry = FindEntry(pTemplate, ulCount, type);
    if (entry == nullptr)
        return false;
    *pOut = *entry;
    return true;
}

bool obj_GetAttrValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_ULONG* pRet) {
    KEYCORE_ASSERT(NULL != pRet, "bool obj_GetAttrValue(CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_TYPE, CK_ULONG_PTR)");
    const CK_ATTRIBUTE* entry = FindEntry(pTemplate, ulCount, type);
    if (entry == nullptr || entry->pValue == nullptr)
        return false;
    // An 8-byte value is copied as is, in native byte order.
    if (entry->ulValueLen == sizeof(CK_ULONG)) {
        std::memcpy(pRet, entry->pValue, sizeof(CK_ULONG));
        return true;
    }
    // A 4-byte value is assembled low byte first. The bytes 01 02 00 00, for example, give 0x0201,
    // which is 513.
    if (entry->ulValueLen == 4) {
        const auto* p = static_cast<const unsigned char*>(entry->pValue);
        *pRet = static_cast<CK_ULONG>(p[0]) | (static_cast<CK_ULONG>(p[1]) << 8) | (static_cast<CK_ULONG>(p[2]) << 16) |
                (static_cast<CK_ULONG>(p[3]) << 24);
        return true;
    }
    // Every other length, such as 2 bytes, is rejected instead of being widened.
    return false;
}

bool obj_GetAttrValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_BBOOL* pRet) {
    KEYCORE_ASSERT(NULL != pRet, "bool obj_GetAttrValue(CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_TYPE, CK_BBOOL*)");
    const CK_ATTRIBUTE* entry = FindEntry(pTemplate, ulCount, type);
    if (entry == nullptr || entry->pValue == nullptr || entry->ulValueLen != sizeof(CK_BBOOL))
        return false;
    *pRet = *static_cast<const CK_BBOOL*>(entry->pValue);
    return true;
}

bool IsTemplateReadable(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    // A null template counts as readable only when it claims no entries.
    if (pTemplate == nullptr)
        return ulCount == 0;
    for (CK_ULONG i = 0; i < ulCount; ++i)
        if (pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen != 0)
            return false;
    return true;
}

bool TemplateSetsTrue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type) {
    // A missing entry, a value that is not one byte long and an explicit CK_FALSE all give false.
    CK_BBOOL value = CK_FALSE;
    return obj_GetAttrValue(pTemplate, ulCount, type, &value) && value == CK_TRUE;
}

} // namespace keycore
