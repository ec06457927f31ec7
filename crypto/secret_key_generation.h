#pragma once
// Generation of secret-key values (C_GenerateKey) and the strong random source of the key objects.

#include "pkcs11/p11_obj_base.h"

#include <p11-kit/pkcs11.h>

#include <memory>

namespace keycore {

// Fills the buffer from a CTR-DRBG seeded from the system's entropy source, set up afresh for every
// request. CKR_OK or CKR_GENERAL_ERROR (the buffer is wiped then).
CK_RV GenerateStrongRandom(CK_BYTE* pOut, size_t len);

// Key type and default length by mechanism: RC2 (5), RC4 (5), DES (8), DES3 (24), generic secret (64),
// AES (16). Makes the key object with the factory (no object: CKR_ATTRIBUTE_TYPE_INVALID); a CKA_VALUE_LEN
// of the object sets the length when it suits the key type (DES 8, DES3 24, AES 16/24/32, RC4 and
// generic 1..256, RC2 any from 1; else CKR_DATA_LEN_RANGE); then random bytes become CKA_VALUE.
// A null mechanism: CKR_ARGUMENTS_BAD; other mechanisms: CKR_MECHANISM_INVALID. On failure no object.
CK_RV GenerateSecretKeyValue(CK_MECHANISM_PTR pMech, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_SLOT_ID slotId,
                             std::unique_ptr<CP11ObjBase>* pKey);

} // namespace keycore
