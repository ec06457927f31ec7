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

    // Why the last key operation failed: CKR_OK after a success; CKR_DEVICE_REMOVED when the token is
    // gone (no token in the slot, or a command exchange that broke); CKR_DEVICE_ERROR when the token
    // refused (container not opened, the command answered with an error status); CKR_DATA_LEN_RANGE,
    // CKR_BUFFER_TOO_SMALL, CKR_ARGUMENTS_BAD or CKR_GENERAL_ERROR for what failed on the host. The
    // operations with a CK_BBOOL result answer only FALSE; this tells the caller which FALSE it was.
    CK_RV GetLastOperationError() const { return m_lastError; }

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
    // Whether the object lives on the token (CKA_TOKEN TRUE); its key material is then in a container.
    bool IsTokenKey() const;
    // The token of the object's slot and the key's container opened in the current application.
    // CKR_SLOT_ID_INVALID, CKR_DEVICE_REMOVED, CKR_GENERAL_ERROR (no container name), CKR_DEVICE_ERROR
    // (the container cannot be opened; an empty name cannot be). The caller holds the slot lock.
    CK_RV OpenKeyContainer(CTokenBase** ppToken, uint16_t* pAppId, uint16_t* pContainerId);
    // The raw RSA operation of one k-byte block with the key's pair in its container: the public one
    // (publicOperation) or the private one. *pulOutLen: capacity in, answer length out.
    // CKR_DEVICE_ERROR (refused), CKR_USER_NOT_LOGGED_IN (the token no longer holds the login),
    // CKR_DEVICE_REMOVED (exchange broken), CKR_BUFFER_TOO_SMALL.
    // The result of a key command's status word; a refusal for want of the login also ends this
    // process's login (see CSlot::LoginLostOnToken).
    CK_RV KeyCommandResult(TokenStatus status);
    CK_RV ContainerRawOperation(CTokenBase* token, uint16_t appId, uint16_t containerId, bool publicOperation,
                                const CK_BYTE* pBlock, CK_ULONG ulBlockLen, CK_BYTE* pOut, CK_ULONG* pulOutLen);
    // Records the reason of a CK_BBOOL operation's result and gives that result.
    CK_BBOOL Outcome(CK_RV rv) {
        m_lastError = rv;
        return rv == CKR_OK ? CK_TRUE : CK_FALSE;
    }

    mbedtls_rsa_context m_rsa;
    CK_RV m_lastError = CKR_OK;
};

// Finds a key object of the map (public or private key, in handle order) that has a non-empty container name
// and a stored modulus equal to the leading bytes of the given modulus over the stored length.
// CKR_OK with its container name and whether it is a signature key, or CKR_GENERAL_ERROR when none.
CK_RV FindContainerByModulus(const ObjectMap& objects, const CK_BYTE* pModulus, CK_ULONG ulModulusLen,
                             std::string* pContainerName, bool* pbSignatureKey);

} // namespace keycore
