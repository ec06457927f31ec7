#pragma once
// Base classes of the key objects. A key object is a PKCS#11 object (attributes, object block) that
// also keeps an internal key for the cipher operations, loaded from its attributes by
// UpdateInternalKey when an operation starts.

#include "pkcs11/attr_list.h"
#include "pkcs11/p11_obj_base.h"

#include <p11-kit/pkcs11.h>

namespace keycore {

// The head every asymmetric key's default template starts with: class, token FALSE, private, modifiable,
// empty label, key type, empty identifier and dates, derive and local FALSE, empty subject.
CAttrList AsymmetricKeyDefaults(CK_OBJECT_CLASS objectClass, bool bPrivate, CK_KEY_TYPE keyType);

class CKeyObject : public CP11ObjBase {
public:
    explicit CKeyObject(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {}

    // Checks the mechanism against the key and loads the internal key from the attributes.
    virtual CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) = 0;
    // The cipher block size of the key for that mechanism.
    virtual CK_RV GetBlockSize(CK_MECHANISM_PTR pMech, CK_ULONG_PTR pulSize) = 0;
};

class CSecretKeyObj : public CKeyObject {
public:
    explicit CSecretKeyObj(CK_SLOT_ID slotId) : CKeyObject(slotId) {}

    // As UpdateInternalKey with the given value in place of CKA_VALUE.
    virtual CK_RV UpdateInternalKeyValue(CK_MECHANISM_PTR pMech, const CK_BYTE* pValue, CK_ULONG ulLen) = 0;

protected:
    // The default template shared by the secret-key classes (the generic key differs: see
    // CGenericSKObj), followed by the extra attributes of every secret key.
    CK_RV AddSecretKeyDefaults(CK_KEY_TYPE keyType);
    CK_RV AddSecretKeyExtras();
};

class CP11AsymKeyObj : public CKeyObject {
public:
    explicit CP11AsymKeyObj(CK_SLOT_ID slotId) : CKeyObject(slotId) {}

    // Puts a new token key into the token (object creation of a token key calls it before it writes
    // the object file). The caller holds the slot lock.
    CK_RV ImportKeyToToken() override = 0;
};

} // namespace keycore
