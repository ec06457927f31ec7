#include "pkcs11/p11_obj_attr.h"

#include "pkcs11/p11_obj_base.h"
#include "runtime/fatal_assert.h"
#include "runtime/secure_wipe.h"

#include <cstring>
#include <new>

namespace keycore {

const unsigned char CP11ObjAttr::m_empty = 0;

namespace {

// The content of the one DER object at the start of value (tag, then a short or long form length of
// up to four bytes). False when the value is not one whole object.
bool DerContent(const unsigned char* value, CK_ULONG len, const unsigned char** ppContent, CK_ULONG* pulContentLen) {
    if (len < 2)
        return false;
    CK_ULONG pos = 1;
    CK_ULONG contentLen = value[pos++];
    if (contentLen & 0x80) {
        CK_ULONG lengthBytes = contentLen & 0x7F;
        if (lengthBytes == 0 || lengthBytes > 4 || lengthBytes > len - pos)
            return false;
        contentLen = 0;
        for (CK_ULONG i = 0; i < lengthBytes; ++i)
            contentLen = (contentLen << 8) | value[pos++];
    }
    if (contentLen > len - pos)
        return false;
    *ppContent = value + pos;
    *pulContentLen = contentLen;
    return true;
}

} // namespace

CP11ObjAttr::~CP11ObjAttr() {
    SecureWipe(m_value);
    WipeArrayValues();
}

void CP11ObjAttr::WipeArrayValues() {
    for (auto& value : m_arrayValues)
        SecureWipe(value);
    m_arrayValues.clear();
}

CK_RV CP11ObjAttr::Initialize(const CK_ATTRIBUTE* pAttr) {
    KEYCORE_ASSERT(NULL != pAttr, "CK_RV CP11ObjAttr::Initialize(CK_ATTRIBUTE_PTR)");
    m_type = pAttr->type;
    return SetValue(pAttr->pValue, pAttr->ulValueLen);
}

CK_RV CP11ObjAttr::SetValue(const void* pValue, CK_ULONG ulLen) {
    if (IsTemplateType(m_type))
        return SetArray(pValue, ulLen);
    return CopyBytes(pValue, ulLen);
}

CK_RV CP11ObjAttr::SetArray(const void* pValue, CK_ULONG ulLen) {
    if (ulLen % sizeof(CK_ATTRIBUTE) != 0 || (pValue == nullptr && ulLen != 0))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const CK_ULONG count = ulLen / sizeof(CK_ATTRIBUTE);
    std::vector<CK_ATTRIBUTE> entries(count);
    if (count != 0)
        std::memcpy(entries.data(), pValue, ulLen);
    std::vector<std::vector<unsigned char>> values;
    try {
        values.reserve(count);
        for (CK_ATTRIBUTE& entry : entries) {
            if (entry.pValue == nullptr && entry.ulValueLen != 0)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            const auto* bytes = static_cast<const unsigned char*>(entry.pValue);
            values.emplace_back(bytes, bytes + (entry.pValue == nullptr ? 0 : entry.ulValueLen));
            entry.pValue = values.back().empty() ? nullptr : values.back().data();
        }
    } catch (const std::exception&) {
        for (auto& value : values)
            SecureWipe(value);
        return CKR_HOST_MEMORY;
    }
    const CK_RV rv = CopyBytes(entries.data(), ulLen);
    if (rv != CKR_OK) {
        for (auto& value : values)
            SecureWipe(value);
        return rv;
    }
    WipeArrayValues();
    m_arrayValues.swap(values);
    return CKR_OK;
}

CK_RV CP11ObjAttr::CopyBytes(const void* pValue, CK_ULONG ulLen) {
    if (ulLen == 0) {
        // The buffer stays for the next value, but nothing of the old one stays in it.
        SecureWipe(m_value);
        m_ulLength = 0;
        NotifyOwner();
        return CKR_OK;
    }
    if (pValue == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (ulLen > m_value.size()) {
        std::vector<unsigned char> bigger;
        try {
            bigger.resize(ulLen);
        } catch (const std::exception&) {
            return CKR_HOST_MEMORY;
        }
        SecureWipe(m_value);
        m_value.swap(bigger);
    } else {
        // The buffer is zeroed in full so that no tail of a longer old value stays behind.
        SecureWipe(m_value);
    }
    std::memcpy(m_value.data(), pValue, ulLen);
    m_ulLength = ulLen;
    NotifyOwner();
    return CKR_OK;
}

bool CP11ObjAttr::Match(const CK_ATTRIBUTE& attr) const {
    if (attr.type != m_type)
        return false;
    if (attr.ulValueLen != 0 && attr.pValue == nullptr)
        return false;
    const auto* wanted = static_cast<const unsigned char*>(attr.pValue);
    if (m_type == CKA_SERIAL_NUMBER) {
        if (attr.ulValueLen == m_ulLength && (m_ulLength == 0 || std::memcmp(wanted, GetValue(), m_ulLength) == 0))
            return true;
        const unsigned char* content = nullptr;
        CK_ULONG contentLen = 0;
        if (!DerContent(GetValue(), m_ulLength, &content, &contentLen))
            return false;
        return contentLen == attr.ulValueLen && (contentLen == 0 || std::memcmp(content, wanted, contentLen) == 0);
    }
    // A CK_ULONG loaded from an object block is stored as its low 4 bytes.
    if (attr.ulValueLen != m_ulLength && !(attr.ulValueLen == 8 && m_ulLength == 4))
        return false;
    if (m_ulLength == 4 && attr.ulValueLen == 8) {
        // The high half of the template value must be zero too, or 0x1_00000000 would match 0.
        static const unsigned char zeros[4] = {0, 0, 0, 0};
        if (std::memcmp(wanted + 4, zeros, 4) != 0)
            return false;
    }
    return m_ulLength == 0 || std::memcmp(wanted, GetValue(), m_ulLength) == 0;
}

void CP11ObjAttr::NotifyOwner() {
    if (m_pOwner != nullptr)
        m_pOwner->RefreshFlags();
}

} // namespace keycore
