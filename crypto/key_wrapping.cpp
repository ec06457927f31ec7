// C_WrapKey and C_UnwrapKey (a secret key under an RSA pair, CKM_RSA_PKCS or CKM_RSA_X_509) and
// C_DeriveKey (a secret key from a DH private key and the other side's public value). Wrapping runs
// its RSA operation on its own: an encryption or decryption the session has running goes on untouched.
#include "crypto/key_wrapping.h"

#include "crypto/obj_dh.h"
#include "crypto/session_crypto.h"
#include "pkcs11/entry_frame.h"
#include "pkcs11/obj_template.h"
#include "pkcs11/p11_imp.h"
#include "pkcs11/session_scope.h"
#include "runtime/fatal_assert.h"
#include "runtime/secure_wipe.h"

#include <cstring>
#include <vector>

namespace keycore {

namespace {

// The holder's template attribute is an array of CK_ATTRIBUTE. A missing or empty template allows
// any key; otherwise every entry must be present on the other object and match it.
CK_RV CheckTemplateAttribute(CSlot* slot, CK_OBJECT_HANDLE holder, CK_ATTRIBUTE_TYPE templateType,
                             CK_OBJECT_HANDLE other) {
    KEYCORE_ASSERT(slot != nullptr, "slot");
    const std::shared_ptr<CP11ObjBase> holderObject = slot->GetObject(holder);
    const std::shared_ptr<CP11ObjBase> otherObject = slot->GetObject(other);
    if (!holderObject || !otherObject)
        return CKR_OBJECT_HANDLE_INVALID;
    const CP11ObjAttr* stored = holderObject->GetAttr(templateType);
    if (stored == nullptr || stored->GetLength() == 0)
        return CKR_OK;
    // A length that does not divide into whole CK_ATTRIBUTE entries cannot be read as an array, so
    // it is refused.
    if (stored->GetLength() % sizeof(CK_ATTRIBUTE) != 0)
        return CKR_GENERAL_ERROR;
    // The stored entries point into copies the attribute owns.
    const auto* entries = reinterpret_cast<const CK_ATTRIBUTE*>(stored->GetValue());
    for (CK_ULONG i = 0; i < stored->GetLength() / sizeof(CK_ATTRIBUTE); ++i) {
        const CP11ObjAttr* attr = otherObject->GetAttr(entries[i].type);
        if (attr == nullptr || !attr->Match(entries[i]))
            return CKR_OBJECT_HANDLE_INVALID;
    }
    return CKR_OK;
}

// How the value for a new secret key is cut from the bytes an operation gave.
enum class ValueCut {
    Whole,        // the bytes are the value (a PKCS #1 unwrapping)
    RightAligned, // the value ends the bytes, zeros before it (a raw RSA unwrapping)
    Leading,      // the value is the first bytes (a derived secret)
};

// The DES types have fixed value lengths; 0 means the type fixes none.
CK_ULONG FixedSecretLength(CK_KEY_TYPE keyType) {
    switch (keyType) {
    case CKK_DES:
        return 8;
    case CKK_DES2:
        return 16;
    case CKK_DES3:
        return 24;
    default:
        return 0;
    }
}

// The creation template of a secret key made from the caller's template and a value: the caller's
// entries without CKA_VALUE_LEN (a length is not given at creation), CKA_CLASS and CKA_KEY_TYPE added
// when absent (a secret key; a generic secret), and CKA_VALUE. The value is as long as CKA_VALUE_LEN
// says, else as the key type's fixed length, else as long as the bytes.
class SecretKeyTemplate {
public:
    CK_RV Make(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, const std::vector<CK_BYTE>& bytes, ValueCut cut) {
        CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
        CK_ATTRIBUTE entry{};
        // A CKA_CLASS the caller gives must read as CKO_SECRET_KEY; a value that cannot be read
        // counts as inconsistent as well.
        if (ulCount != 0 && obj_GetAttr(pTemplate, ulCount, CKA_CLASS, &entry) &&
            (!obj_GetAttrValue(pTemplate, ulCount, CKA_CLASS, &objectClass) || objectClass != CKO_SECRET_KEY))
            return CKR_TEMPLATE_INCONSISTENT;
        // The value comes only from the operation's bytes, so the caller may not supply CKA_VALUE.
        if (ulCount != 0 && obj_GetAttr(pTemplate, ulCount, CKA_VALUE, &entry))
            return CKR_TEMPLATE_INCONSISTENT;
        m_keyType = CKK_GENERIC_SECRET;
        if (ulCount != 0 && obj_GetAttr(pTemplate, ulCount, CKA_KEY_TYPE, &entry) &&
            !obj_GetAttrValue(pTemplate, ulCount, CKA_KEY_TYPE, &m_keyType))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        CK_ULONG length = FixedSecretLength(m_keyType);
        if (ulCount != 0 && obj_GetAttr(pTemplate, ulCount, CKA_VALUE_LEN, &entry)) {
            CK_ULONG given = 0;
            // A given length must be nonzero and, for DES types, equal the fixed length; e.g.
            // CKK_DES3 with 16 is refused.
            if (!obj_GetAttrValue(pTemplate, ulCount, CKA_VALUE_LEN, &given) || given == 0 ||
                (length != 0 && given != length))
                return CKR_ATTRIBUTE_VALUE_INVALID;
            length = given;
        }
        if (length == 0)
            length = static_cast<CK_ULONG>(bytes.size());
        // Examples: a generic secret with no CKA_VALUE_LEN and 32 bytes gets length 32; Whole
        // requires the length to equal the byte count; Leading with CKA_VALUE_LEN 16 over a
        // 128-byte DH secret takes the first 16 bytes.
        if (length > bytes.size() || (cut == ValueCut::Whole && length != bytes.size()))
            return CKR_TEMPLATE_INCONSISTENT;
        size_t from = 0;
        if (cut == ValueCut::RightAligned) {
            // Right-aligned example: a 256-byte raw RSA result with length 16 gives from = 240,
            // and bytes 0 to 239 must all be zero.
            from = bytes.size() - length;
            for (size_t i = 0; i < from; ++i)
                if (bytes[i] != 0)
                    return CKR_WRAPPED_KEY_INVALID;
        }
        m_value.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(from + length));

        // The copied entries still point into the caller's template memory, so Entries() is usable
        // only while that template lives.
        for (CK_ULONG i = 0; i < ulCount; ++i)
            if (pTemplate[i].type != CKA_VALUE_LEN)
                m_entries.push_back(pTemplate[i]);
        // The added CKA_CLASS and CKA_KEY_TYPE entries point at members, so this object must
        // outlive any use of Entries().
        if (m_entries.empty() ||
            !obj_GetAttr(m_entries.data(), static_cast<CK_ULONG>(m_entries.size()), CKA_CLASS, &entry))
            m_entries.push_back({CKA_CLASS, &m_class, sizeof m_class});
        if (!obj_GetAttr(m_entries.data(), static_cast<CK_ULONG>(m_entries.size()), CKA_KEY_TYPE, &entry))
            m_entries.push_back({CKA_KEY_TYPE, &m_keyType, sizeof m_keyType});
        // CKA_VALUE goes last and points into m_value, which the destructor wipes.
        m_entries.push_back({CKA_VALUE, m_value.data(), static_cast<CK_ULONG>(m_value.size())});
        return CKR_OK;
    }
    ~SecretKeyTemplate() { SecureWipe(m_value); }

    CK_ATTRIBUTE* Entries() { return m_entries.data(); }
    CK_ULONG Count() const { return static_cast<CK_ULONG>(m_entries.size()); }

private:
    CK_OBJECT_CLASS m_class = CKO_SECRET_KEY;
    CK_KEY_TYPE m_keyType = CKK_GENERIC_SECRET;
    std::vector<CK_BYTE> m_value;
    std::vector<CK_ATTRIBUTE> m_entries;
};

// A boolean a key must have: absent is CKR_OBJECT_HANDLE_INVALID, FALSE is `refused`.
CK_RV RequireTrue(const CP11ObjBase& key, CK_ATTRIBUTE_TYPE type, CK_RV refused) {
    CK_BBOOL value = CK_FALSE;
    // A missing boolean is reported as a bad handle rather than as the refusal code.
    if (!key.GetBoolAttr(type, &value))
        return CKR_OBJECT_HANDLE_INVALID;
    return value == CK_TRUE ? CKR_OK : refused;
}

bool IsKeyWrappingMechanism(const CK_MECHANISM* pMechanism) {
    return pMechanism->mechanism == CKM_RSA_PKCS || pMechanism->mechanism == CKM_RSA_X_509;
}

// A private object is used only by a session of the logged-in user.
bool MayUse(const CSessionScope& scope, const CP11ObjBase& object) {
    return !object.IsPrivate() || scope.Slot().IsUserLoggedIn() || scope.Session().IsReauthenticated();
}

} // namespace

CK_RV CheckWrappingTemplate(CSlot* slot, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key) {
    return CheckTemplateAttribute(slot, wrappingKey, CKA_WRAP_TEMPLATE, key);
}

CK_RV CheckUnwrappingTemplate(CSlot* slot, CK_OBJECT_HANDLE unwrappingKey, CK_OBJECT_HANDLE key) {
    return CheckTemplateAttribute(slot, unwrappingKey, CKA_UNWRAP_TEMPLATE, key);
}

namespace p11 {

CK_RV WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
              CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    // pWrappedKey is not checked here; CheckOutputRoom decides from it and *pulWrappedKeyLen
    // whether to write.
    if (pMechanism == nullptr || pulWrappedKeyLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    if (!IsKeyWrappingMechanism(pMechanism))
        return CKR_MECHANISM_INVALID;
    CSlot& slot = scope.Slot();
    const std::shared_ptr<CP11ObjBase> wrapping = slot.GetObject(hWrappingKey);
    const std::shared_ptr<CP11ObjBase> key = slot.GetObject(hKey);
    if (!wrapping || !key)
        return CKR_OBJECT_HANDLE_INVALID;
    if (!MayUse(scope, *wrapping) || !MayUse(scope, *key))
        return CKR_USER_NOT_LOGGED_IN;
    if (CK_RV rv = RequireTrue(*wrapping, CKA_WRAP, CKR_KEY_NOT_WRAPPABLE); rv != CKR_OK)
        return rv;
    if (CK_RV rv = RequireTrue(*key, CKA_EXTRACTABLE, CKR_KEY_NOT_WRAPPABLE); rv != CKR_OK)
        return rv;
    CK_BBOOL withTrusted = CK_FALSE, trusted = CK_FALSE;
    if (!key->GetBoolAttr(CKA_WRAP_WITH_TRUSTED, &withTrusted))
        return CKR_OBJECT_HANDLE_INVALID;
    // When the key demands a trusted wrapper, a wrapping key with CKA_TRUSTED absent or FALSE is
    // refused.
    if (withTrusted == CK_TRUE && !(wrapping->GetBoolAttr(CKA_TRUSTED, &trusted) && trusted == CK_TRUE))
        return CKR_OBJECT_HANDLE_INVALID;
    if (CK_RV rv = CheckWrappingTemplate(&slot, hWrappingKey, hKey); rv != CKR_OK)
        return rv;
    // Only secret keys are wrapped; their CKA_VALUE is the message that RSA encrypts.
    if (key->GetObjectClass() != CKO_SECRET_KEY)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_BYTE> value;
    if (!key->GetBytesAttr(CKA_VALUE, &value))
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // This code stays when RsaMessageLength gives 0 for the wrapping key and mechanism.
    CK_RV rv = CKR_KEY_HANDLE_INVALID;
    const CK_ULONG length = RsaMessageLength(*wrapping, pMechanism->mechanism, value.size());
    bool write = false;
    // The RSA operation runs only when CheckOutputRoom sets write; otherwise rv carries its
    // result.
    if (length != 0)
        rv = CheckOutputRoom(pWrappedKey, pulWrappedKeyLen, length, &write);
    if (write) {
        std::vector<CK_BYTE> wrapped;
        rv = RsaMessage(*wrapping, pMechanism->mechanism, true, value.data(), value.size(), &wrapped);
        if (rv == CKR_OK) {
            std::memcpy(pWrappedKey, wrapped.data(), wrapped.size());
            *pulWrappedKeyLen = static_cast<CK_ULONG>(wrapped.size());
        }
    }
    // The key value is wiped on every path once it has been read.
    SecureWipe(value);
    return scope.OperationResult(rv);
}

CK_RV UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                CK_OBJECT_HANDLE_PTR phKey) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    // Null wrapped data with length 0 is let through; RsaMessage then judges the empty input.
    if (pMechanism == nullptr || phKey == nullptr || (pWrappedKey == nullptr && ulWrappedKeyLen != 0) ||
        !IsTemplateReadable(pTemplate, ulAttributeCount))
        return CKR_ARGUMENTS_BAD;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    if (!IsKeyWrappingMechanism(pMechanism))
        return CKR_MECHANISM_INVALID;
    CSlot& slot = scope.Slot();
    const std::shared_ptr<CP11ObjBase> unwrapping = slot.GetObject(hUnwrappingKey);
    if (!unwrapping)
        return CKR_OBJECT_HANDLE_INVALID;
    if (!MayUse(scope, *unwrapping))
        return CKR_USER_NOT_LOGGED_IN;
    if (CK_RV rv = RequireTrue(*unwrapping, CKA_UNWRAP, CKR_KEY_FUNCTION_NOT_PERMITTED); rv != CKR_OK)
        return rv;
    std::vector<CK_BYTE> plain;
    // Decryption with the unwrapping key. Its data errors are renamed to the wrapped-key codes the
    // caller of C_UnwrapKey expects.
    CK_RV rv = RsaMessage(*unwrapping, pMechanism->mechanism, false, pWrappedKey, ulWrappedKeyLen, &plain);
    if (rv == CKR_ENCRYPTED_DATA_LEN_RANGE)
        rv = CKR_WRAPPED_KEY_LEN_RANGE;
    else if (rv == CKR_ENCRYPTED_DATA_INVALID)
        rv = CKR_WRAPPED_KEY_INVALID;
    CK_ATTRIBUTE classEntry{};
    // The caller's template must name CKA_CLASS explicitly, although Make would otherwise add it.
    if (rv == CKR_OK && (ulAttributeCount == 0 || !obj_GetAttr(pTemplate, ulAttributeCount, CKA_CLASS, &classEntry)))
        rv = CKR_TEMPLATE_INCOMPLETE;
    SecretKeyTemplate made;
    if (rv == CKR_OK)
        rv = made.Make(pTemplate, ulAttributeCount, plain,
                       pMechanism->mechanism == CKM_RSA_X_509 ? ValueCut::RightAligned : ValueCut::Whole);
    // The decrypted bytes are wiped here; `made` keeps its own copy, which its destructor wipes.
    SecureWipe(plain);
    if (rv != CKR_OK)
        return scope.OperationResult(rv);
    CK_OBJECT_HANDLE handle = 0;
    rv = slot.CreateObject(made.Entries(), made.Count(), &handle, &scope.Session());
    if (rv != CKR_OK)
        return scope.OperationResult(rv);
    // The unwrap template can only be checked against a created object, so a failing object is
    // destroyed again and never handed out.
    rv = CheckUnwrappingTemplate(&slot, hUnwrappingKey, handle);
    if (rv != CKR_OK) {
        slot.DestroyObject(handle, &scope.Session());
        return rv;
    }
    *phKey = handle;
    return CKR_OK;
}

CK_RV DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    if (CK_RV rv = CheckInitialized(); rv != CKR_OK)
        return rv;
    if (pMechanism == nullptr || phKey == nullptr || !IsTemplateReadable(pTemplate, ulAttributeCount))
        return CKR_ARGUMENTS_BAD;
    CSessionScope scope(hSession);
    if (CK_RV rv = scope.Lock(); rv != CKR_OK)
        return rv;
    if (pMechanism->mechanism != CKM_DH_PKCS_DERIVE)
        return CKR_MECHANISM_INVALID;
    // The parameter holds the other side's public value as bytes.
    if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen == 0)
        return CKR_ARGUMENTS_BAD;
    CSlot& slot = scope.Slot();
    const std::shared_ptr<CP11ObjBase> base = slot.GetObject(hBaseKey);
    if (!base)
        return CKR_OBJECT_HANDLE_INVALID;
    if (!MayUse(scope, *base))
        return CKR_USER_NOT_LOGGED_IN;
    CK_KEY_TYPE keyType = 0;
    // The base key must be a DH private key; any other class or type is refused.
    if (base->GetObjectClass() != CKO_PRIVATE_KEY || !base->GetULongAttr(CKA_KEY_TYPE, &keyType) || keyType != CKK_DH)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (CK_RV rv = RequireTrue(*base, CKA_DERIVE, CKR_KEY_FUNCTION_NOT_PERMITTED); rv != CKR_OK)
        return rv;
    std::vector<CK_BYTE> secret;
    if (!DeriveDHSecret(*base, static_cast<const CK_BYTE*>(pMechanism->pParameter), pMechanism->ulParameterLen,
                        &secret))
        return CKR_GENERAL_ERROR;
    SecretKeyTemplate made;
    // Leading takes the value from the start of the secret; with no length given and no fixed
    // length, the whole secret is used.
    CK_RV rv = made.Make(pTemplate, ulAttributeCount, secret, ValueCut::Leading);
    SecureWipe(secret);
    if (rv == CKR_OK)
        rv = slot.CreateObject(made.Entries(), made.Count(), phKey, &scope.Session());
    return scope.OperationResult(rv);
}

} // namespace p11

} // namespace keycore
