#pragma once
// RSA public key objects.

#include "crypto/obj_rsakey.h"

namespace keycore {

class CP11Obj_RSAPubKey : public CP11RSAKeyObj {
public:
    explicit CP11Obj_RSAPubKey(CK_SLOT_ID slotId = 0);

    CK_RV CreateDefaultAttrs() override;
    // A null mechanism: CKR_ARGUMENTS_BAD; the mechanism check (OAEP parameter of 40 bytes); then N and
    // E from CKA_MODULUS and CKA_PUBLIC_EXPONENT (CKR_GENERAL_ERROR when absent).
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) override;
    // Gives a new token public key a container: the one of a key object with the same modulus, else a
    // new one with a random name. Sets CKA_MODULUS_BITS and CKA_CONTAINER_NAME (without terminator).
    // CKR_TEMPLATE_INCONSISTENT (no modulus or exponent), CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT,
    // CKR_GENERAL_ERROR. The caller holds the slot lock.
    CK_RV ImportKeyToToken() override;
    // CKA_ENCRYPT: TRUE 1, FALSE 4, absent or not one byte 0.
    CK_ULONG GetKeyUsageCode() const override;

protected:
    CK_ATTRIBUTE_TYPE SignatureUsageType() const override { return CKA_VERIFY; }
    CK_ATTRIBUTE_TYPE ExchangeUsageType() const override { return CKA_ENCRYPT; }
};

} // namespace keycore
