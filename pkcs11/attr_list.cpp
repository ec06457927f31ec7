/*
 * Collects attribute values as byte vectors owned by the list and hands them to an object as one
 * CK_ATTRIBUTE array. Each builder appends one entry and returns the list, so calls chain. Add
 * builds the array only for the duration of the call, with pointers into the list's own vectors.
 */
#include "pkcs11/attr_list.h"

#include <cstring>

namespace keycore {

CAttrList& CAttrList::Bool(CK_ATTRIBUTE_TYPE type, bool value) {
    return Byte(type, value ? CK_TRUE : CK_FALSE);
}

CAttrList& CAttrList::ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    // The value's own bytes in host order, sizeof(CK_ULONG) of them.
    std::vector<CK_BYTE> bytes(sizeof(CK_ULONG));
    std::memcpy(bytes.data(), &value, sizeof(CK_ULONG));
    m_items.emplace_back(type, std::move(bytes));
    return *this;
}

CAttrList& CAttrList::Byte(CK_ATTRIBUTE_TYPE type, CK_BYTE value) {
    m_items.emplace_back(type, std::vector<CK_BYTE>{value});
    return *this;
}

CAttrList& CAttrList::Empty(CK_ATTRIBUTE_TYPE type) {
    m_items.emplace_back(type, std::vector<CK_BYTE>{});
    return *this;
}

CK_RV CAttrList::Add(CP11ObjBase& object, bool bExtra) const {
    std::vector<CK_ATTRIBUTE> entries;
    entries.reserve(m_items.size());
    for (const auto& [type, bytes] : m_items) {
        // An empty value, as Empty adds it, goes as a null pointer with length 0; any other value
        // points at the vector's bytes.
        CK_ATTRIBUTE entry{type, bytes.empty() ? nullptr : const_cast<CK_BYTE*>(bytes.data()),
                           static_cast<CK_ULONG>(bytes.size())};
        entries.push_back(entry);
    }
    const auto count = static_cast<CK_ULONG>(entries.size());
    return bExtra ? object.AddExtraAttributes(entries.data(), count) : object.AddAttributes(entries.data(), count);
}

} // namespace keycore
