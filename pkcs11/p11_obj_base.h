#pragma once
// The PKCS#11 object: a set of attributes with the rules for reading and changing them, and its
// byte form on the token (the object block: type-length-value records, see GetObjBlock).
//
// Objects have no lock of their own: every operation runs under the slot lock of the calling entry
// point. A plain CP11ObjBase (no default template) is also the attribute holder of a search template.

#include "pkcs11/p11_obj_attr.h"

#include <p11-kit/pkcs11.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace keycore {

class CSlot;
class CTokenBase;

using AttrMap = std::map<CK_ATTRIBUTE_TYPE, std::unique_ptr<CP11ObjAttr>>;

// Largest object block and attribute count that GetObjBlock writes.
inline constexpr CK_ULONG kMaxObjBlockSize = 0xFFFF;
inline constexpr size_t kMaxObjBlockAttrs = 255;
// Size of a record header in the object block: 4-byte type, 4-byte length, both little-endian.
inline constexpr CK_ULONG kObjBlockRecordHeader = 8;

// The CK_ULONG attribute types that the object block holds as 4-byte numbers.
bool IsBlockULongType(CK_ATTRIBUTE_TYPE type);

class CP11ObjBase {
public:
    explicit CP11ObjBase(CK_SLOT_ID slotId = 0);
    CP11ObjBase(const CP11ObjBase&) = delete;
    CP11ObjBase& operator=(const CP11ObjBase&) = delete;
    virtual ~CP11ObjBase();

    // Adds the class's default template. The base class has none: CKR_FUNCTION_NOT_SUPPORTED.
    virtual CK_RV CreateDefaultAttrs();
    // Replaces the whole main map by the template (CKR_ARGUMENTS_BAD for null or empty;
    // CKR_GENERAL_ERROR for a type given twice).
    virtual CK_RV SetAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    // Applies a creation template over the defaults: validates it (CKR_ARGUMENTS_BAD: wrong lengths of
    // CKA_CLASS, CKA_CERTIFICATE_TYPE and the booleans, a secret-key value length that does not suit its
    // key type), then sets known attributes, adds vendor types and types of the extra map, and refuses
    // other standard types (CKR_TEMPLATE_INCONSISTENT). An object without attributes:
    // CKR_TEMPLATE_INCOMPLETE.
    virtual CK_RV ModifyObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    // Writes the object block into the object's own buffer: *ppBlock points at it (valid until the next
    // call), *pulSize is its length. False when the object is not on the token, its handle is 0 or not
    // below 0xFFFF, it has 255 attributes or more, the block would exceed 0xFFFF bytes, or an out
    // pointer is null. ulReserved is not used.
    virtual bool GetObjBlock(CK_BYTE** ppBlock, CK_ULONG* pulSize, CK_ULONG ulReserved = 0);
    // Loads an object block over the defaults: CKA_TOKEN becomes TRUE and CKA_PRIVATE !bPublic, then
    // every complete record sets or adds its attribute (a record running past the end ends the walk).
    virtual CK_RV LoadUpdateObject(bool bPublic, const CK_BYTE* pBlock, CK_ULONG ulSize);
    // Sets the attributes of an object block as raw values (CKA_TOKEN becomes TRUE; CKA_TOKEN and
    // CKA_PRIVATE must exist, else CKR_TEMPLATE_INCOMPLETE). A type the object does not have yet is
    // added, so no record is lost. The block is checked whole before anything changes: a record running
    // past the end, or trailing bytes too short for a record, fail with CKR_DATA_INVALID.
    virtual CK_RV TlvToAttr(const CK_BYTE* pBlock, CK_ULONG ulSize);
    // Certificates and keys keep their container's name; the base class: CKR_FUNCTION_NOT_SUPPORTED.
    virtual CK_RV SetContainerName(const std::string& name);
    // Whether the attribute is written into the object block (every type but CKA_TOKEN here).
    virtual bool IsStoredAttr(CK_ATTRIBUTE_TYPE type) const;
    // Puts a new token key into the token before its object file is written (asymmetric keys do; the
    // base class has nothing to put: CKR_OK). The caller holds the slot lock.
    virtual CK_RV ImportKeyToToken();

    // The attribute of that type from the main map, else from the extra map; null when neither has it.
    CP11ObjAttr* GetAttr(CK_ATTRIBUTE_TYPE type) const;
    // Sets the value of an existing attribute: CKR_TEMPLATE_INCOMPLETE when the object has none.
    CK_RV SetAttr(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLen);
    // C_GetAttributeValue over this object. Every entry is processed; the result is, by precedence,
    // CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_SENSITIVE, CKR_BUFFER_TOO_SMALL, CKR_OK. CKA_CLASS,
    // CKA_CERTIFICATE_TYPE and CKA_KEY_TYPE are returned as 8 bytes even when stored as 4.
    CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const;
    // Sets existing attributes in order; the first error stops (earlier entries stay changed).
    // CKA_CERTIFICATE_CATEGORY is read-only.
    CK_RV SetAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    // Adds new attributes to the main (or extra) map; a type already present fails with
    // CKR_GENERAL_ERROR (entries before it stay added). Null or empty: CKR_ARGUMENTS_BAD.
    CK_RV AddAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV AddExtraAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);

    // Object search: true when every entry of the template has an attribute of this object that
    // matches it (CP11ObjAttr::Match). An empty template matches every object.
    bool MatchesTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const;

    // Readers for the store and the search. They return false when the attribute is absent or its
    // value does not have the form asked for.
    // A CK_ULONG held as 8 bytes (from a template) or 4 bytes little-endian (from an object block).
    bool GetULongAttr(CK_ATTRIBUTE_TYPE type, CK_ULONG* pValue) const;
    // A CK_BBOOL: exactly one byte.
    bool GetBoolAttr(CK_ATTRIBUTE_TYPE type, CK_BBOOL* pValue) const;
    // Text up to the first zero byte or the end of the value.
    bool GetTextAttr(CK_ATTRIBUTE_TYPE type, std::string* pText) const;
    // The raw value bytes.
    bool GetBytesAttr(CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>* pBytes) const;
    bool HasAttr(CK_ATTRIBUTE_TYPE type) const { return GetAttr(type) != nullptr; }
    // The object class, CK_UNAVAILABLE_INFORMATION when it has none.
    CK_OBJECT_CLASS GetObjectClass() const;

    // Recomputes the private and on-token flags from CKA_PRIVATE and CKA_TOKEN (an absent attribute
    // leaves its flag). Attributes call this after every change.
    void RefreshFlags();
    bool IsPrivate() const { return m_bPrivate; }
    bool IsOnToken() const { return m_bOnToken; }

    CK_OBJECT_HANDLE GetHandle() const { return m_ulObjId; }
    void SetHandle(CK_OBJECT_HANDLE hObject) { m_ulObjId = hObject; }
    CK_SLOT_ID GetSlotId() const { return m_slotId; }
    void SetSlotId(CK_SLOT_ID slotId) { m_slotId = slotId; }
    // The session that created a session object (0 for token objects and unknown).
    CK_SESSION_HANDLE GetCreatorSession() const { return m_hCreatorSession; }
    void SetCreatorSession(CK_SESSION_HANDLE hSession) { m_hCreatorSession = hSession; }
    // "Obj_base", or the text of the subclass ("Data Object", "RSA Public Key Object", ...).
    const std::string& GetClassText() const { return m_classText; }

    const AttrMap& Attributes() const { return m_attrs; }
    const AttrMap& ExtraAttributes() const { return m_extraAttrs; }

protected:
    void SetClassText(const char* pszText) { m_classText = pszText; }
    // The slot of the object (null when the environment is not ready or the slot unknown) and its
    // token (null when the slot has none). The caller holds the slot lock.
    CSlot* FindSlot() const;
    CTokenBase* FindToken() const;
    // Sets an attribute from an object-block record value (4-byte types as their 32-bit number), adding
    // it when the object does not have it.
    CK_RV StoreBlockValue(CK_ATTRIBUTE_TYPE type, const CK_BYTE* pValue, CK_ULONG ulLen);
    // Adds entries to one of the two maps (see AddAttributes).
    CK_RV AddToMap(AttrMap& map, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);

    CK_OBJECT_HANDLE m_ulObjId = 0;
    bool m_bPrivate = true;
    bool m_bOnToken = false;
    std::vector<CK_BYTE> m_block;
    AttrMap m_attrs;
    CK_SLOT_ID m_slotId;
    std::string m_classText = "Obj_base";
    AttrMap m_extraAttrs;
    CK_SESSION_HANDLE m_hCreatorSession = 0;
};

} // namespace keycore
