#pragma once
// One attribute of a PKCS#11 object: its type and an owned value buffer. The buffer may hold key
// material, so every replaced or released buffer is wiped first.
//
// A template attribute (CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE, CKA_DERIVE_TEMPLATE: an array of
// CK_ATTRIBUTE) owns the values its entries point to as well: the caller's template may be gone by
// the time the attribute is read, so the entries of the stored array point into copies it holds.

#include <p11-kit/pkcs11.h>

#include <vector>

namespace keycore {

class CP11ObjBase;

class CP11ObjAttr {
public:
    // pOwner (may be null) is told after every change of the value, so that it refreshes its flags.
    explicit CP11ObjAttr(CP11ObjBase* pOwner = nullptr) : m_pOwner(pOwner) {}
    CP11ObjAttr(const CP11ObjAttr&) = delete;
    CP11ObjAttr& operator=(const CP11ObjAttr&) = delete;
    virtual ~CP11ObjAttr();

    // Copies type and value of *pAttr (a null pAttr is a programming error). CKR_OK, CKR_ARGUMENTS_BAD
    // (null value with a non-zero length) or CKR_HOST_MEMORY.
    CK_RV Initialize(const CK_ATTRIBUTE* pAttr);
    // Length 0 empties the value and keeps the buffer. A null pValue with a length: CKR_ARGUMENTS_BAD.
    // A buffer too small is replaced (the old one wiped; CKR_HOST_MEMORY when no memory). A template
    // attribute takes a whole number of CK_ATTRIBUTE entries, each with a value for its length, else
    // CKR_ATTRIBUTE_VALUE_INVALID.
    CK_RV SetValue(const void* pValue, CK_ULONG ulLen);
    // Search rule: types equal; CKA_SERIAL_NUMBER compares either the whole value or the content of
    // the stored DER object; every other type compares the stored bytes, where a template length of 8
    // also matches a stored length of 4 (CK_ULONG types loaded from an object block).
    bool Match(const CK_ATTRIBUTE& attr) const;

    CK_ATTRIBUTE_TYPE GetType() const { return m_type; }
    CK_ULONG GetLength() const { return m_ulLength; }
    // The value bytes; valid until the next change. Never null.
    const unsigned char* GetValue() const { return m_value.empty() ? &m_empty : m_value.data(); }
    CK_ULONG GetCapacity() const { return static_cast<CK_ULONG>(m_value.size()); }
    void SetOwner(CP11ObjBase* pOwner) { m_pOwner = pOwner; }

    // The attributes whose value is an array of CK_ATTRIBUTE.
    static bool IsTemplateType(CK_ATTRIBUTE_TYPE type) {
        return type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE || type == CKA_DERIVE_TEMPLATE;
    }

private:
    void NotifyOwner();
    CK_RV CopyBytes(const void* pValue, CK_ULONG ulLen);
    CK_RV SetArray(const void* pValue, CK_ULONG ulLen);
    void WipeArrayValues();

    CK_ATTRIBUTE_TYPE m_type = ~static_cast<CK_ATTRIBUTE_TYPE>(0);
    CK_ULONG m_ulLength = 0;
    std::vector<unsigned char> m_value;
    // The values the entries of an array attribute point to.
    std::vector<std::vector<unsigned char>> m_arrayValues;
    CP11ObjBase* m_pOwner;
    static const unsigned char m_empty;
};

} // namespace keycore
