/*
 * Keeps a PKCS#11 object's attributes in two maps, a main one and one of extra attributes, and
 * every lookup tries the main map first. Attributes come in from application templates
 * (SetAttributes, AddAttributes, ModifyObject) or from the token's object block, a run of records
 * each made of a 4-byte little-endian type, a 4-byte little-endian length and the value;
 * GetObjBlock writes that format, while LoadUpdateObject and TlvToAttr read it. Attributes made
 * here carry this object as owner, so each change of a value calls RefreshFlags, which keeps the
 * cached private and on-token flags in step with CKA_PRIVATE and CKA_TOKEN. GetAttributeValue
 * hands values back under the PKCS#11 rules for unknown, sensitive and too-small entries.
 */
#include "pkcs11/p11_obj_base.h"

#include "pkcs11/obj_template.h"
#include "pkcs11/p11_attr_types.h"
#include "pkcs11/p11_env.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"
#include "runtime/secure_wipe.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace keycore {

namespace {

// The size GetAttributeValue returns for the types in IsReturnedAsULong, and the length
// ModifyObject requires of CKA_CLASS and CKA_CERTIFICATE_TYPE.
constexpr CK_ULONG kULongSize = sizeof(CK_ULONG);

// The block's fields are read and written byte by byte, so their little-endian order does not
// depend on the host's byte order.
uint32_t ReadLe32(const CK_BYTE* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void AppendLe32(std::vector<CK_BYTE>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<CK_BYTE>(value >> (8 * i)));
}

// The attribute types returned as 8 bytes whatever their stored length.
bool IsReturnedAsULong(CK_ATTRIBUTE_TYPE type) {
    // These three are widened to a full CK_ULONG even when a block stored them in 4 bytes; other
    // numeric types such as CKA_VALUE_LEN are returned at their stored length.
    return type == CKA_CLASS || type == CKA_CERTIFICATE_TYPE || type == CKA_KEY_TYPE;
}

bool IsRsaPrivateComponent(CK_ATTRIBUTE_TYPE type) {
    // The standard numbering puts the private exponent, both primes, both exponents and the
    // coefficient in this range; the public exponent lies just below it and is not included.
    return type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT;
}

// Little-endian number of up to 8 value bytes (a CK_ULONG given by an application, or 4 bytes from a
// block); longer values keep their first 8 bytes.
CK_ULONG ValueAsULong(const CP11ObjAttr& attr) {
    CK_ULONG value = 0;
    // The value bytes are read as little-endian: a block value 2A 00 00 00 gives 42 and a 2-byte
    // value 01 02 gives 0x0201; an 8-byte value from an application keeps its number only on a
    // little-endian host.
    const CK_ULONG len = attr.GetLength() < kULongSize ? attr.GetLength() : kULongSize;
    for (CK_ULONG i = 0; i < len; ++i)
        value |= static_cast<CK_ULONG>(attr.GetValue()[i]) << (8 * i);
    return value;
}

// Allowed CKA_VALUE lengths of secret keys by key type; key types not listed are not checked.
bool SecretValueLengthSuits(CK_KEY_TYPE keyType, CK_ULONG len) {
    // RC5 accepts any length below 256, 0 included, and RC2 and RC4 accept a range, while the
    // others need exact sizes.
    switch (keyType) {
    case CKK_RC2:
        return len >= 1 && len <= 128;
    case CKK_RC4:
        return len >= 1 && len <= 256;
    case CKK_DES:
        return len == 8;
    case CKK_DES2:
        return len == 16;
    case CKK_DES3:
        return len == 24;
    case CKK_RC5:
        return len < 256;
    case CKK_AES:
        return len == 16 || len == 24 || len == 32;
    case CKK_VENDOR_SSF33:
    case CKK_VENDOR_SCB2:
        return len == 16;
    default:
        return true;
    }
}

} // namespace

// These numeric types are written to the block as exactly 4 bytes, cut to the low 32 bits, and a
// short record of them is widened to 4 bytes when read.
bool IsBlockULongType(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_ATTR_TYPES:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_PRIME_BITS:
    case CKA_SUB_PRIME_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_MECHANISM_TYPE:
        return true;
    default:
        return false;
    }
}

CP11ObjBase::CP11ObjBase(CK_SLOT_ID slotId) : m_slotId(slotId) {}

CP11ObjBase::~CP11ObjBase() {
    // The block may hold secret values (secret keys keep CKA_VALUE in it).
    SecureWipe(m_block);
}

CK_RV CP11ObjBase::CreateDefaultAttrs() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CP11ObjBase::SetAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    // Every main attribute is replaced, and the destroyed attributes wipe their values; extra
    // attributes stay as they were.
    m_attrs.clear();
    return AddAttributes(pTemplate, ulCount);
}

CK_RV CP11ObjBase::AddAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    return AddToMap(m_attrs, pTemplate, ulCount);
}

CK_RV CP11ObjBase::AddExtraAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    return AddToMap(m_extraAttrs, pTemplate, ulCount);
}

CK_RV CP11ObjBase::AddToMap(AttrMap& map, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    // A type already in the map, or added earlier from the same template, stops the loop with
    // CKR_GENERAL_ERROR, and a failed Initialize stops it as well; what was added before stays,
    // and the flags are refreshed either way.
    if (pTemplate == nullptr || ulCount == 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount && rv == CKR_OK; ++i) {
        if (map.count(pTemplate[i].type) != 0) {
            rv = CKR_GENERAL_ERROR;
            break;
        }
        auto attr = std::make_unique<CP11ObjAttr>(this);
        rv = attr->Initialize(&pTemplate[i]);
        if (rv == CKR_OK)
            map.emplace(pTemplate[i].type, std::move(attr));
    }
    RefreshFlags();
    return rv;
}

CP11ObjAttr* CP11ObjBase::GetAttr(CK_ATTRIBUTE_TYPE type) const {
    // When a type is in both maps, the main map's attribute is the one found.
    auto it = m_attrs.find(type);
    if (it != m_attrs.end())
        return it->second.get();
    it = m_extraAttrs.find(type);
    return it != m_extraAttrs.end() ? it->second.get() : nullptr;
}

CK_RV CP11ObjBase::SetAttr(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLen) {
    // Only an attribute the object already has is changed; an unknown type gives
    // CKR_TEMPLATE_INCOMPLETE and nothing is added.
    CP11ObjAttr* attr = GetAttr(type);
    if (attr == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    return attr->SetValue(pValue, ulLen);
}

void CP11ObjBase::RefreshFlags() {
    // A flag is true only for a value whose first byte is exactly 1; an empty value makes it
    // false, and a missing attribute leaves the cached flag as it was.
    if (const CP11ObjAttr* attr = GetAttr(CKA_PRIVATE))
        m_bPrivate = attr->GetLength() > 0 && attr->GetValue()[0] == 1;
    if (const CP11ObjAttr* attr = GetAttr(CKA_TOKEN))
        m_bOnToken = attr->GetLength() > 0 && attr->GetValue()[0] == 1;
}

CK_RV CP11ObjBase::GetAttributeValue(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const {
    if (pTemplate == nullptr && ulCount != 0)
        return CKR_ARGUMENTS_BAD;
    // Without a one-byte CKA_SENSITIVE the object counts as not sensitive, and without a one-byte
    // CKA_EXTRACTABLE it counts as extractable.
    CK_BBOOL value = CK_FALSE;
    const bool sensitive = GetBoolAttr(CKA_SENSITIVE, &value) && value == CK_TRUE;
    const bool extractable = !GetBoolAttr(CKA_EXTRACTABLE, &value) || value == CK_TRUE;

    bool typeInvalid = false;
    bool valueSensitive = false;
    bool bufferTooSmall = false;
    // Every entry is handled even after one fails, and the result follows a fixed order: type
    // invalid first, then sensitive, then buffer too small.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& entry = pTemplate[i];
        const CP11ObjAttr* attr = GetAttr(entry.type);
        if (attr == nullptr) {
            // Not 0: a caller would read that as an empty value the object has.
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            typeInvalid = true;
            continue;
        }
        // RSA private components are always withheld; CKA_VALUE is withheld only when the object
        // is sensitive or not extractable.
        const bool secret =
            IsRsaPrivateComponent(entry.type) || (entry.type == CKA_VALUE && (sensitive || !extractable));
        const bool asULong = IsReturnedAsULong(entry.type);
        const CK_ULONG needed = asULong ? kULongSize : attr->GetLength();
        if (entry.pValue == nullptr) {
            if (secret) {
                entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                valueSensitive = true;
            } else {
                entry.ulValueLen = needed;
            }
            continue;
        }
        // This runs before the secret test, so a sensitive 16-byte CKA_VALUE asked for into an
        // 8-byte buffer reports 16 and CKR_BUFFER_TOO_SMALL for that entry instead of
        // CKR_ATTRIBUTE_SENSITIVE.
        if (entry.ulValueLen < needed) {
            entry.ulValueLen = needed;
            bufferTooSmall = true;
            continue;
        }
        if (secret) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            valueSensitive = true;
            continue;
        }
        // A class stored as 4 bytes from a block comes back as a full native CK_ULONG of the same
        // number.
        if (asULong) {
            const CK_ULONG number = ValueAsULong(*attr);
            std::memcpy(entry.pValue, &number, kULongSize);
            entry.ulValueLen = kULongSize;
        } else {
            if (attr->GetLength() != 0)
                std::memcpy(entry.pValue, attr->GetValue(), attr->GetLength());
            entry.ulValueLen = attr->GetLength();
        }
    }
    if (typeInvalid)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (valueSensitive)
        return CKR_ATTRIBUTE_SENSITIVE;
    if (bufferTooSmall)
        return CKR_BUFFER_TOO_SMALL;
    return CKR_OK;
}

CK_RV CP11ObjBase::SetAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    if (pTemplate == nullptr || ulCount == 0)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        // Entries earlier in the template have already been applied when this refusal, or any
        // later failure, returns.
        if (pTemplate[i].type == CKA_CERTIFICATE_CATEGORY)
            return CKR_ATTRIBUTE_READ_ONLY;
        CK_RV rv = SetAttr(pTemplate[i].type, pTemplate[i].pValue, pTemplate[i].ulValueLen);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV CP11ObjBase::ModifyObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    if (m_attrs.empty())
        return CKR_TEMPLATE_INCOMPLETE;
    if (pTemplate == nullptr && ulCount != 0)
        return CKR_ARGUMENTS_BAD;

    // This first pass only checks lengths, so a bad size for the class, the certificate type or
    // one of these booleans leaves the object unchanged.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& entry = pTemplate[i];
        if (entry.pValue == nullptr && entry.ulValueLen != 0)
            return CKR_ARGUMENTS_BAD;
        switch (entry.type) {
        case CKA_CLASS:
        case CKA_CERTIFICATE_TYPE:
            if (entry.ulValueLen != kULongSize)
                return CKR_ARGUMENTS_BAD;
            break;
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_TRUSTED:
        case CKA_MODIFIABLE:
            if (entry.ulValueLen != sizeof(CK_BBOOL))
                return CKR_ARGUMENTS_BAD;
            break;
        default:
            break;
        }
    }
    CK_ATTRIBUTE valueEntry{};
    CK_OBJECT_CLASS objClass = 0;
    CK_KEY_TYPE keyType = 0;
    // The class and key type are taken from the template, not from the object: a template naming a
    // secret AES key with a 20-byte CKA_VALUE is refused.
    if (ulCount != 0 && obj_GetAttr(pTemplate, ulCount, CKA_VALUE, &valueEntry) &&
        obj_GetAttrValue(pTemplate, ulCount, CKA_CLASS, &objClass) && objClass == CKO_SECRET_KEY &&
        obj_GetAttrValue(pTemplate, ulCount, CKA_KEY_TYPE, &keyType) &&
        !SecretValueLengthSuits(keyType, valueEntry.ulValueLen))
        return CKR_ARGUMENTS_BAD;

    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& entry = pTemplate[i];
        // An attribute already in the main map is overwritten in place; if a later entry fails,
        // the earlier ones stay applied.
        auto it = m_attrs.find(entry.type);
        if (it != m_attrs.end()) {
            CK_RV rv = it->second->Initialize(&entry);
            if (rv != CKR_OK)
                return rv;
            continue;
        }
        // A type the main map lacks is added to it only when it is in the vendor range (above
        // 0x7FFFFFFF) or is already an extra attribute, and the new main entry then hides the
        // extra one in lookups; a standard type the object lacks gives CKR_TEMPLATE_INCONSISTENT.
        if (entry.type <= 0x7FFFFFFFUL && m_extraAttrs.count(entry.type) == 0)
            return CKR_TEMPLATE_INCONSISTENT;
        auto attr = std::make_unique<CP11ObjAttr>(this);
        CK_RV rv = attr->Initialize(&entry);
        if (rv != CKR_OK)
            return rv;
        if (!m_attrs.emplace(entry.type, std::move(attr)).second)
            return CKR_GENERAL_ERROR;
    }
    RefreshFlags();
    return CKR_OK;
}

// A template attribute points into this process's memory: it is never written to the token.
bool CP11ObjBase::IsStoredAttr(CK_ATTRIBUTE_TYPE type) const {
    return type != CKA_TOKEN && !CP11ObjAttr::IsTemplateType(type);
}

CK_RV CP11ObjBase::SetContainerName(const std::string&) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CP11ObjBase::ImportKeyToToken() {
    return CKR_OK;
}

bool CP11ObjBase::GetObjBlock(CK_BYTE** ppBlock, CK_ULONG* pulSize, CK_ULONG) {
    if (ppBlock == nullptr || pulSize == nullptr)
        return false;
    // Only an on-token object with an id from 1 to 0xFFFE and fewer than kMaxObjBlockAttrs
    // attributes gets a block.
    if (!m_bOnToken || m_ulObjId == 0 || m_ulObjId >= 0xFFFF || m_attrs.size() >= kMaxObjBlockAttrs)
        return false;
    // The estimate counts a header plus the stored length for every stored attribute, empty ones
    // too, and is used both for the size limit and to reserve the buffer.
    CK_ULONG estimate = 0;
    for (const auto& [type, attr] : m_attrs) {
        if (!IsStoredAttr(type))
            continue;
        estimate += kObjBlockRecordHeader + attr->GetLength();
        if (estimate > kMaxObjBlockSize)
            return false;
    }
    // The old block may hold secret values, so it is wiped before reuse; the pointer handed out
    // refers to m_block and points into the buffer rebuilt here.
    SecureWipe(m_block);
    m_block.clear();
    m_block.reserve(estimate);
    for (const auto& [type, attr] : m_attrs) {
        if (!IsStoredAttr(type) || attr->GetLength() == 0)
            continue;
        AppendLe32(m_block, static_cast<uint32_t>(type));
        // A CKA_CLASS stored as 8 bytes with value 4 is written as its type, the length 4 and then
        // 04 00 00 00.
        if (IsBlockULongType(type)) {
            AppendLe32(m_block, 4);
            AppendLe32(m_block, static_cast<uint32_t>(ValueAsULong(*attr)));
        } else {
            AppendLe32(m_block, static_cast<uint32_t>(attr->GetLength()));
            m_block.insert(m_block.end(), attr->GetValue(), attr->GetValue() + attr->GetLength());
        }
    }
    *ppBlock = m_block.data();
    *pulSize = static_cast<CK_ULONG>(m_block.size());
    return true;
}

CK_RV CP11ObjBase::StoreBlockValue(CK_ATTRIBUTE_TYPE type, const CK_BYTE* pValue, CK_ULONG ulLen) {
    CK_BYTE number[4] = {0, 0, 0, 0};
    if (IsBlockULongType(type)) {
        // A short record is taken as the low bytes of the number, never read past.
        std::memcpy(number, pValue, ulLen < 4 ? ulLen : 4);
        pValue = number;
        ulLen = 4;
    }
    // An attribute in either map is updated; otherwise a new main attribute is made.
    if (CP11ObjAttr* attr = GetAttr(type))
        return attr->SetValue(pValue, ulLen);
    auto attr = std::make_unique<CP11ObjAttr>(this);
    CK_ATTRIBUTE entry{type, const_cast<CK_BYTE*>(pValue), ulLen};
    CK_RV rv = attr->Initialize(&entry);
    if (rv != CKR_OK)
        return rv;
    return m_attrs.emplace(type, std::move(attr)).second ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CP11ObjBase::LoadUpdateObject(bool bPublic, const CK_BYTE* pBlock, CK_ULONG ulSize) {
    if (pBlock == nullptr || ulSize == 0)
        return CKR_ARGUMENTS_BAD;
    // CKA_PRIVATE is set from bPublic before the block is read, so a CKA_PRIVATE record in the
    // block overrides it.
    if (GetAttr(CKA_TOKEN) == nullptr || GetAttr(CKA_PRIVATE) == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    const CK_BBOOL onToken = CK_TRUE;
    const CK_BBOOL isPrivate = bPublic ? CK_FALSE : CK_TRUE;
    CK_RV rv = SetAttr(CKA_TOKEN, &onToken, 1);
    if (rv == CKR_OK)
        rv = SetAttr(CKA_PRIVATE, &isPrivate, 1);
    if (rv != CKR_OK)
        return rv;

    CK_ULONG pos = 0;
    // Reading stops without an error at a truncated record or at trailing bytes too short for a
    // header; the records already read stay applied and the call returns CKR_OK.
    while (ulSize - pos >= kObjBlockRecordHeader) {
        const CK_ATTRIBUTE_TYPE type = ReadLe32(pBlock + pos);
        const CK_ULONG len = ReadLe32(pBlock + pos + 4);
        const CK_ULONG valueStart = pos + kObjBlockRecordHeader;
        if (valueStart >= ulSize || len > ulSize - valueStart)
            break;
        // An object read from the token is on the token whatever its block says; a template record
        // would hold another process's pointers.
        if (type != CKA_TOKEN && !CP11ObjAttr::IsTemplateType(type)) {
            rv = StoreBlockValue(type, pBlock + valueStart, len);
            if (rv != CKR_OK)
                return rv;
        }
        pos = valueStart + len;
    }
    RefreshFlags();
    return CKR_OK;
}

CK_RV CP11ObjBase::TlvToAttr(const CK_BYTE* pBlock, CK_ULONG ulSize) {
    if (pBlock == nullptr || ulSize == 0)
        return CKR_ARGUMENTS_BAD;
    if (GetAttr(CKA_TOKEN) == nullptr || GetAttr(CKA_PRIVATE) == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    // The whole block is checked first, so that a damaged block changes nothing.
    for (CK_ULONG pos = 0; pos < ulSize;) {
        if (ulSize - pos < kObjBlockRecordHeader)
            return CKR_DATA_INVALID;
        const CK_ULONG len = ReadLe32(pBlock + pos + 4);
        if (len > ulSize - pos - kObjBlockRecordHeader)
            return CKR_DATA_INVALID;
        pos += kObjBlockRecordHeader + len;
    }
    const CK_BBOOL onToken = CK_TRUE;
    // Unlike LoadUpdateObject, CKA_PRIVATE is left to whatever the block holds, and numeric types
    // are stored at their record length, not widened to 4 bytes.
    CK_RV rv = SetAttr(CKA_TOKEN, &onToken, 1);
    // The first failure stops the loop with the records before it already applied, and the flags
    // are still refreshed before rv is returned.
    for (CK_ULONG pos = 0; pos < ulSize && rv == CKR_OK;) {
        const CK_ATTRIBUTE_TYPE type = ReadLe32(pBlock + pos);
        const CK_ULONG len = ReadLe32(pBlock + pos + 4);
        const CK_BYTE* value = pBlock + pos + kObjBlockRecordHeader;
        pos += kObjBlockRecordHeader + len;
        if (type == CKA_TOKEN || CP11ObjAttr::IsTemplateType(type))
            continue;
        if (CP11ObjAttr* attr = GetAttr(type)) {
            rv = attr->SetValue(value, len);
            continue;
        }
        auto attr = std::make_unique<CP11ObjAttr>(this);
        CK_ATTRIBUTE entry{type, const_cast<CK_BYTE*>(value), len};
        rv = attr->Initialize(&entry);
        if (rv == CKR_OK && !m_attrs.emplace(type, std::move(attr)).second)
            rv = CKR_GENERAL_ERROR;
    }
    RefreshFlags();
    return rv;
}

// An empty template matches every object; each entry must name an attribute the object has and
// match it under CP11ObjAttr's rules.
bool CP11ObjBase::MatchesTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const {
    if (pTemplate == nullptr && ulCount != 0)
        return false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CP11ObjAttr* attr = GetAttr(pTemplate[i].type);
        if (attr == nullptr || !attr->Match(pTemplate[i]))
            return false;
    }
    return true;
}

bool CP11ObjBase::GetULongAttr(CK_ATTRIBUTE_TYPE type, CK_ULONG* pValue) const {
    const CP11ObjAttr* attr = GetAttr(type);
    if (attr == nullptr || pValue == nullptr)
        return false;
    // An 8-byte native value or a 4-byte little-endian block value is accepted; any other length
    // counts as absent.
    if (attr->GetLength() == kULongSize) {
        std::memcpy(pValue, attr->GetValue(), kULongSize);
        return true;
    }
    if (attr->GetLength() == 4) {
        *pValue = ReadLe32(attr->GetValue());
        return true;
    }
    return false;
}

bool CP11ObjBase::GetBoolAttr(CK_ATTRIBUTE_TYPE type, CK_BBOOL* pValue) const {
    const CP11ObjAttr* attr = GetAttr(type);
    // Only a value of exactly one byte counts as a boolean.
    if (attr == nullptr || pValue == nullptr || attr->GetLength() != 1)
        return false;
    *pValue = attr->GetValue()[0];
    return true;
}

bool CP11ObjBase::GetTextAttr(CK_ATTRIBUTE_TYPE type, std::string* pText) const {
    const CP11ObjAttr* attr = GetAttr(type);
    if (attr == nullptr || pText == nullptr)
        return false;
    // The text ends at the first zero byte, so the bytes 61 62 00 63 give "ab".
    const auto* begin = reinterpret_cast<const char*>(attr->GetValue());
    const void* zero = std::memchr(begin, 0, attr->GetLength());
    const size_t len =
        zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - begin) : attr->GetLength();
    pText->assign(begin, len);
    return true;
}

bool CP11ObjBase::GetBytesAttr(CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>* pBytes) const {
    const CP11ObjAttr* attr = GetAttr(type);
    if (attr == nullptr || pBytes == nullptr)
        return false;
    pBytes->assign(attr->GetValue(), attr->GetValue() + attr->GetLength());
    return true;
}

CK_OBJECT_CLASS CP11ObjBase::GetObjectClass() const {
    CK_ULONG value = 0;
    // A missing class, or one of a length GetULongAttr refuses, gives CK_UNAVAILABLE_INFORMATION.
    return GetULongAttr(CKA_CLASS, &value) ? value : CK_UNAVAILABLE_INFORMATION;
}

CSlot* CP11ObjBase::FindSlot() const {
    // Objects live only inside a ready environment; asking before would start one.
    if (!KVCSP11Env::IsReady())
        return nullptr;
    return KVCSP11Env::Instance()->SlotManager().GetSlot(m_slotId);
}

CTokenBase* CP11ObjBase::FindToken() const {
    CSlot* slot = FindSlot();
    return slot != nullptr ? slot->GetToken() : nullptr;
}

} // namespace keycore
