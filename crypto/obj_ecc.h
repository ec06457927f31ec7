#pragma once
// Elliptic-curve key objects. They can be created and read, but the token offers no operation for
// them: importing a token key fails with CKR_FUNCTION_NOT_SUPPORTED.

#include "crypto/obj_keybase.h"

namespace keycore {

// DER object identifier of the P-256 curve (prime256v1), the only curve the classes accept.
inline constexpr CK_BYTE kP256CurveOid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

class CP11ECCKeyObj : public CP11AsymKeyObj {
public:
    explicit CP11ECCKeyObj(CK_SLOT_ID slotId) : CP11AsymKeyObj(slotId) {}

    // 64 when CKA_EC_PARAMS names P-256, else CKR_TEMPLATE_INCONSISTENT.
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMech, CK_ULONG_PTR pulSize) override;
    // UpdateInternalKey, then slot (CKR_SLOT_ID_INVALID) and token (CKR_TOKEN_NOT_PRESENT), then the
    // key's value (CKR_TEMPLATE_INCONSISTENT), then the token's elliptic-curve import, which answers
    // CKR_FUNCTION_NOT_SUPPORTED.
    CK_RV ImportKeyToToken() override;
    // CKA_VALUE never goes into the object block.
    bool IsStoredAttr(CK_ATTRIBUTE_TYPE type) const override;

protected:
    bool HasP256Params() const;
    // The attribute that must hold the key (CKA_VALUE or CKA_EC_POINT) and the token's import command.
    virtual CK_ATTRIBUTE_TYPE KeyValueType() const = 0;
    virtual CK_RV TokenImport(CTokenBase& token) = 0;
};

class CP11Obj_ECCPubKey : public CP11ECCKeyObj {
public:
    explicit CP11Obj_ECCPubKey(CK_SLOT_ID slotId = 0);
    CK_RV CreateDefaultAttrs() override;
    // CKR_OK.
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) override;

protected:
    CK_ATTRIBUTE_TYPE KeyValueType() const override { return CKA_EC_POINT; }
    CK_RV TokenImport(CTokenBase& token) override;
};

class CP11Obj_ECCPrvKey : public CP11ECCKeyObj {
public:
    explicit CP11Obj_ECCPrvKey(CK_SLOT_ID slotId = 0);
    CK_RV CreateDefaultAttrs() override;
    // CKA_EC_PARAMS must name P-256, else CKR_GENERAL_ERROR.
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) override;

protected:
    CK_ATTRIBUTE_TYPE KeyValueType() const override { return CKA_VALUE; }
    CK_RV TokenImport(CTokenBase& token) override;
};

} // namespace keycore
