#pragma once
// RSA key objects: the common part of public and private keys. A token RSA key is a description of
// one key pair in a container of the token: it finds the pair by its container name and its usage
// (signature or exchange key). Each object also keeps a software key (mbed TLS) for the operations
// done in software; it is wiped and freed with the object.

#include "crypto/obj_keybase.h"
#include "pkcs11/slot.h"

#include <mbedtls/rsa.h>

#include <string>

namespace keycore {

// Capacity of the modulus and exponent buffers of a container's exported public key.
inline constexpr CK_ULONG kRsaExportCapacity = 256;

// Key selector of the token operations: which of the container's two key pairs.
inline constexpr CK_BYTE kRsaUsageSignature = 0;
inline constexpr CK_BYTE kRsaUsageExchange = 1;

class CP11RSAKeyObj : public CP11AsymKeyObj {
public:
    explicit CP11RSAKeyObj(CK_SLOT_ID slotId);
    ~CP11RSAKeyObj() override;

    // The generic load, then CKA_MODULUS and CKA_PUBLIC_EXPONENT (for a public key also CKA_MODULUS_BITS
    // and CKA_TRUSTED) from the container's public key. CKR_DEVICE_REMOVED (no slot or token),
    // CKR_GENERAL_ERROR (no container name), CKR_DEVICE_ERROR (container not opened), the export's
    // error, CKR_TEMPLATE_INCOMPLETE (an attribute missing). The caller holds the slot lock.
    CK_RV LoadUpdateObject(bool bPublic, const CK_BYTE* pBlock, CK_ULONG ulSize) override;
    // CKA_CONTAINER_NAME := the name with its terminating zero.
    CK_RV SetContainerName(const std::string& name) override;
    // Neither CKA_TRUSTED, nor the modulus and key components (0x120..0x128), nor CKA_FRIENDLY_NAME.
    bool IsStoredAttr(CK_ATTRIBUTE_TYPE type) const override;
    // k, the modulus length in bytes.
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMech, CK_ULONG_PTR pulSize) override;
    // 0 when the usage attribute is absent or malformed, else per class (public 1/4, private 2/5).
    virtual CK_ULONG GetKeyUsageCode() const = 0;

    // 0 (signature key) or 1 (exchange key) from CKA_VERIFY/CKA_ENCRYPT or CKA_SIGN/CKA_DECRYPT.
    CK_BYTE GetUsage() const;
    // The container name: CKA_CONTAINER_NAME up to its first zero byte; false when absent.
    bool GetContainerName(std::string* pName) const;
    // Byte length of the software key's modulus, loading N and E from the attributes when the software
    // key has none yet (0 when either attribute is absent).
    CK_ULONG GetModulusLength();
    mbedtls_rsa_context* GetRsaPtr() { return &m_rsa; }

protected:
    // The two usage attributes: (CKA_VERIFY, CKA_ENCRYPT) or (CKA_SIGN, CKA_DECRYPT).
    virtual CK_ATTRIBUTE_TYPE SignatureUsageType() const = 0;
    virtual CK_ATTRIBUTE_TYPE ExchangeUsageType() const = 0;
    // Checks the mechanism (CKM_RSA_PKCS, CKM_RSA_X_509, CKM_RSA_PKCS_OAEP with a valid parameter).
    CK_RV CheckMechanism(CK_MECHANISM_PTR pMech, bool bCheckOaepLength) const;
    // Loads one big-endian attribute into a number of the software key. CKR_GENERAL_ERROR when absent.
    CK_RV LoadNumber(CK_ATTRIBUTE_TYPE type, mbedtls_mpi* pNumber);
    // Loads N and E and fixes the software key's length.
    CK_RV LoadPublicPart();
    // Stores the container name without terminator (CKR_GENERAL_ERROR when the attribute is missing).
    CK_RV StoreContainerName(const std::string& name);
    // Resets the software key to an empty one.
    void ResetSoftwareKey();

    mbedtls_rsa_context m_rsa;
};

// Finds a key object of the map (public or private key, in handle order) that has a non-empty container name
// and a stored modulus equal to the leading bytes of the given modulus over the stored length.
// CKR_OK with its container name and whether it is a signature key, or CKR_GENERAL_ERROR when none.
CK_RV FindContainerByModulus(const ObjectMap& objects, const CK_BYTE* pModulus, CK_ULONG ulModulusLen,
                             std::string* pContainerName, bool* pbSignatureKey);

} // namespace keycore
