#pragma once
// The template rules of key wrapping: a wrapping key's CKA_WRAP_TEMPLATE (an unwrapping key's
// CKA_UNWRAP_TEMPLATE) names attribute values the key it wraps (the key it makes) must have.

#include "pkcs11/slot.h"

#include <p11-kit/pkcs11.h>

namespace keycore {

// Both objects must exist (else CKR_OBJECT_HANDLE_INVALID). An absent or empty template passes; a value
// that is not a whole array of CK_ATTRIBUTE is CKR_GENERAL_ERROR; an entry the other key does not have
// with equal length and bytes is CKR_OBJECT_HANDLE_INVALID. The caller holds the slot lock.
CK_RV CheckWrappingTemplate(CSlot* slot, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key);
CK_RV CheckUnwrappingTemplate(CSlot* slot, CK_OBJECT_HANDLE unwrappingKey, CK_OBJECT_HANDLE key);

} // namespace keycore
