#pragma once
// Vendor-defined attribute types of the object model (above CKA_VENDOR_DEFINED) and the vendor key
// types whose value length object creation checks.

#include <p11-kit/pkcs11.h>

namespace keycore {

// Name of the container that the object belongs to (zero-terminated text for certificates).
inline constexpr CK_ATTRIBUTE_TYPE CKA_CONTAINER_NAME = 0x805A4B53UL;
// Index of the key inside its container; one byte, 0xFF when unknown.
inline constexpr CK_ATTRIBUTE_TYPE CKA_REAL_KEY_INDEX = 0x805A4B54UL;
// Friendly name of a certificate; never written into an object block of certificates or RSA keys.
inline constexpr CK_ATTRIBUTE_TYPE CKA_FRIENDLY_NAME = 0x805A4B55UL;
// Container identifier of a key (empty by default).
inline constexpr CK_ATTRIBUTE_TYPE CKA_KV_CTN_ID = 0x805A4B56UL;
// Name of the token file that holds the object, text without terminator.
inline constexpr CK_ATTRIBUTE_TYPE CKA_KV_FILE_NAME = 0x805A4B57UL;

// Vendor secret-key types with a fixed 16-byte value.
inline constexpr CK_KEY_TYPE CKK_VENDOR_SSF33 = 0x80000021UL;
inline constexpr CK_KEY_TYPE CKK_VENDOR_SCB2 = 0x80000028UL;

} // namespace keycore
