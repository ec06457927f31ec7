/*
 * Implements the P-256 elliptic-curve public and private key objects. Both share the curve check
 * on CKA_EC_PARAMS, the block size and the token import path. They differ in their default
 * templates, in the attribute that holds the key, and in the token call that imports it.
 * ImportKeyToToken runs UpdateInternalKey first, then finds the slot and token, then checks the
 * attribute named by KeyValueType, and ends in TokenImport.
 */
#include "crypto/obj_ecc.h"

#include "device/token_base.h"
#include "pkcs11/attr_list.h"
#include "pkcs11/obj_factory.h"
#include "pkcs11/p11_attr_types.h"
#include "pkcs11/slot.h"

#include <cstring>

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_ecc;
// Runs during static initialisation and registers both classes with the object factory for CKK_EC.
// The flag is true only if both registrations succeed.
const bool keycore_registrar_obj_ecc =
    ObjFactory::RegistObjCreator(CKO_PUBLIC_KEY, CKK_EC, &MakeObjectOf<CP11Obj_ECCPubKey>) &&
    ObjFactory::RegistObjCreator(CKO_PRIVATE_KEY, CKK_EC, &MakeObjectOf<CP11Obj_ECCPrvKey>);

namespace {

constexpr CK_ULONG kP256BlockSize = 64;

} // namespace

bool CP11ECCKeyObj::HasP256Params() const {
    const CP11ObjAttr* params = GetAttr(CKA_EC_PARAMS);
    // The encoding must match byte for byte, length included. A missing attribute, or any other
    // curve or encoding, gives false.
    return params != nullptr && params->GetLength() == sizeof(kP256CurveOid) &&
           std::memcmp(params->GetValue(), kP256CurveOid, sizeof(kP256CurveOid)) == 0;
}

CK_RV CP11ECCKeyObj::GetBlockSize(CK_MECHANISM_PTR, CK_ULONG_PTR pulSize) {
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (!HasP256Params())
        return CKR_TEMPLATE_INCONSISTENT;
    *pulSize = kP256BlockSize;
    return CKR_OK;
}

bool CP11ECCKeyObj::IsStoredAttr(CK_ATTRIBUTE_TYPE type) const {
    // Every other attribute follows the base rule.
    return type != CKA_VALUE && CP11ObjBase::IsStoredAttr(type);
}

CK_RV CP11ECCKeyObj::ImportKeyToToken() {
    // This mechanism carries no parameter and is passed only so UpdateInternalKey can run its
    // checks; neither subclass reads it.
    CK_MECHANISM none{CKM_ECDSA, nullptr, 0};
    CK_RV rv = UpdateInternalKey(&none);
    if (rv != CKR_OK)
        return rv;
    CSlot* slot = FindSlot();
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    CTokenBase* token = slot->GetToken();
    if (token == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    const CP11ObjAttr* value = GetAttr(KeyValueType());
    // An attribute that exists but is empty counts as missing.
    if (value == nullptr || value->GetLength() == 0)
        return CKR_TEMPLATE_INCONSISTENT;
    return TokenImport(*token);
}

CP11Obj_ECCPubKey::CP11Obj_ECCPubKey(CK_SLOT_ID slotId) : CP11ECCKeyObj(slotId) {
    SetClassText("ECC Public Key Object");
}

CK_RV CP11Obj_ECCPubKey::CreateDefaultAttrs() {
    // The public key can verify only. CKA_EC_PARAMS and CKA_EC_POINT start empty, and
    // ImportKeyToToken refuses an empty CKA_EC_POINT.
    return AsymmetricKeyDefaults(CKO_PUBLIC_KEY, false, CKK_EC)
        .Bool(CKA_ENCRYPT, false)
        .Bool(CKA_VERIFY, true)
        .Bool(CKA_VERIFY_RECOVER, false)
        .Bool(CKA_WRAP, false)
        .Empty(CKA_EC_PARAMS)
        .Empty(CKA_EC_POINT)
        .Byte(CKA_REAL_KEY_INDEX, 0xFF)
        .Bool(CKA_DESTROYABLE, true)
        .Bool(CKA_COPYABLE, true)
        .AddTo(*this);
}

CK_RV CP11Obj_ECCPubKey::UpdateInternalKey(CK_MECHANISM_PTR) {
    return CKR_OK;
}

CK_RV CP11Obj_ECCPubKey::TokenImport(CTokenBase& token) {
    return token.Unsupported4();
}

CP11Obj_ECCPrvKey::CP11Obj_ECCPrvKey(CK_SLOT_ID slotId) : CP11ECCKeyObj(slotId) {
    SetClassText("ECC Private Key Object");
}

CK_RV CP11Obj_ECCPrvKey::CreateDefaultAttrs() {
    // The private key can sign only, and starts sensitive and never extractable.
    return AsymmetricKeyDefaults(CKO_PRIVATE_KEY, true, CKK_EC)
        .Bool(CKA_SENSITIVE, true)
        .Bool(CKA_DECRYPT, false)
        .Bool(CKA_SIGN, true)
        .Bool(CKA_SIGN_RECOVER, false)
        .Bool(CKA_UNWRAP, false)
        .Bool(CKA_EXTRACTABLE, false)
        .Bool(CKA_ALWAYS_SENSITIVE, true)
        .Bool(CKA_NEVER_EXTRACTABLE, true)
        .Empty(CKA_EC_PARAMS)
        .Empty(CKA_VALUE)
        .Byte(CKA_REAL_KEY_INDEX, 0xFF)
        .Bool(CKA_DESTROYABLE, true)
        .Bool(CKA_COPYABLE, true)
        .AddTo(*this);
}

CK_RV CP11Obj_ECCPrvKey::UpdateInternalKey(CK_MECHANISM_PTR) {
    // Only the curve is checked; no key material is loaded.
    return HasP256Params() ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CP11Obj_ECCPrvKey::TokenImport(CTokenBase& token) {
    return token.Unsupported3();
}

} // namespace keycore
