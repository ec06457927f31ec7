/*
 * Builds the default attribute templates for key objects. Secret keys get a full template followed
 * by extras. Asymmetric keys get a shared head that each subclass extends.
 */
#include "crypto/obj_keybase.h"

#include "pkcs11/attr_list.h"
#include "pkcs11/p11_attr_types.h"

namespace keycore {

CK_RV CSecretKeyObj::AddSecretKeyDefaults(CK_KEY_TYPE keyType) {
    // The generic key is for derivation only; the cipher keys encrypt and decrypt.
    const bool generic = keyType == CKK_GENERIC_SECRET;
    CAttrList list;
    // CKA_SENSITIVE starts FALSE and CKA_EXTRACTABLE TRUE, and CKA_ALWAYS_SENSITIVE and
    // CKA_NEVER_EXTRACTABLE start FALSE to agree with them.
    list.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_MODIFIABLE, true)
        .Empty(CKA_LABEL)
        .ULong(CKA_KEY_TYPE, keyType)
        .Empty(CKA_ID)
        .Empty(CKA_START_DATE)
        .Empty(CKA_END_DATE)
        .Bool(CKA_DERIVE, generic)
        .Bool(CKA_LOCAL, false)
        .Bool(CKA_SENSITIVE, false)
        .Bool(CKA_ENCRYPT, !generic)
        .Bool(CKA_DECRYPT, !generic)
        .Bool(CKA_SIGN, false)
        .Bool(CKA_VERIFY, false)
        .Bool(CKA_WRAP, false)
        .Bool(CKA_UNWRAP, false)
        .Bool(CKA_EXTRACTABLE, true)
        .Bool(CKA_ALWAYS_SENSITIVE, false)
        .Bool(CKA_NEVER_EXTRACTABLE, false);
    // Each of these two attributes belongs to one kind only: CKA_ALLOWED_MECHANISMS to generic
    // keys and CKA_KV_FILE_NAME to cipher keys.
    if (generic)
        list.Empty(CKA_ALLOWED_MECHANISMS);
    list.Empty(CKA_VALUE).Empty(CKA_VALUE_LEN).Bool(CKA_DESTROYABLE, true).Bool(CKA_COPYABLE, true);
    if (!generic)
        list.Empty(CKA_KV_FILE_NAME);
    // The extras go in through AddExtraTo, and only after the main template was added. The first
    // failure code is the one returned.
    CK_RV rv = list.AddTo(*this);
    return rv == CKR_OK ? AddSecretKeyExtras() : rv;
}

CK_RV CSecretKeyObj::AddSecretKeyExtras() {
    return CAttrList()
        .Bool(CKA_WRAP_WITH_TRUSTED, false)
        .Empty(CKA_UNWRAP_TEMPLATE)
        .Empty(CKA_WRAP_TEMPLATE)
        .Empty(CKA_CHECK_VALUE)
        .AddExtraTo(*this);
}

// Returned by value and not yet applied, so callers chain their own attributes and call AddTo
// themselves, as the elliptic-curve keys do.
CAttrList AsymmetricKeyDefaults(CK_OBJECT_CLASS objectClass, bool bPrivate, CK_KEY_TYPE keyType) {
    CAttrList list;
    list.ULong(CKA_CLASS, objectClass)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, bPrivate)
        .Bool(CKA_MODIFIABLE, true)
        .Empty(CKA_LABEL)
        .ULong(CKA_KEY_TYPE, keyType)
        .Empty(CKA_ID)
        .Empty(CKA_START_DATE)
        .Empty(CKA_END_DATE)
        .Bool(CKA_DERIVE, false)
        .Bool(CKA_LOCAL, false)
        .Empty(CKA_SUBJECT);
    return list;
}

} // namespace keycore
