#pragma once
// Diffie-Hellman key objects (PKCS #3), computed in software with an mbed TLS DHM context; key-pair
// generation and derivation of the shared secret.

#include "crypto/obj_keybase.h"

#include <mbedtls/dhm.h>

#include <memory>
#include <vector>

namespace keycore {

// Range of CKA_VALUE_BITS accepted by the key-pair generation.
inline constexpr CK_ULONG kDhMinValueBits = 128;
inline constexpr CK_ULONG kDhMaxValueBits = 2048;
// Size of the random private value (reduced below the prime) and capacity of a derived secret.
inline constexpr size_t kDhPrivateValueSize = 256;
inline constexpr size_t kDhSecretCapacity = 1024;

class CDHObject : public CP11AsymKeyObj {
public:
    explicit CDHObject(CK_SLOT_ID slotId);
    ~CDHObject() override;

    // CKR_OK: these keys are used in software only.
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) override;
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMech, CK_ULONG_PTR pulSize) override;
    CK_RV ImportKeyToToken() override;

    mbedtls_dhm_context* GetDhmContext() { return &m_dhm; }

protected:
    CK_RV AddDhDefaults(CK_OBJECT_CLASS objClass);

private:
    mbedtls_dhm_context m_dhm;
};

class CDHPubObject : public CDHObject {
public:
    explicit CDHPubObject(CK_SLOT_ID slotId = 0);
    CK_RV CreateDefaultAttrs() override;
};

class CDHPrvObject : public CDHObject {
public:
    explicit CDHPrvObject(CK_SLOT_ID slotId = 0);
    CK_RV CreateDefaultAttrs() override;
};

// CKM_DH_PKCS_KEY_PAIR_GEN: makes both objects with the factory (CKK_DH), checks CKA_PRIME and CKA_BASE
// of the public and CKA_VALUE_BITS of the private object (CKR_TEMPLATE_INCONSISTENT when missing;
// outside 128..2048: CKR_MECHANISM_PARAM_INVALID), then draws the private value and computes the
// public one (CKR_GENERAL_ERROR on failure). Both objects get CKA_PRIME and CKA_BASE, the public
// CKA_VALUE = G^X mod P, the private CKA_VALUE = X. On failure neither object is returned.
CK_RV GenerateDHKeyPair(const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                        const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount, CK_SLOT_ID slotId,
                        std::unique_ptr<CP11ObjBase>* pPublicKey, std::unique_ptr<CP11ObjBase>* pPrivateKey);

// CKM_DH_PKCS_DERIVE: the shared secret peer^X mod P from the base key's CKA_PRIME, CKA_BASE and
// CKA_VALUE (X). The caller has checked that the session may read the base key. False when an
// attribute is missing or the computation fails (a peer value out of range, such as 1, included);
// *pSecret then stays empty. The secret is as long as its value in bytes.
bool DeriveDHSecret(const CP11ObjBase& baseKey, const CK_BYTE* pPeerValue, CK_ULONG ulPeerLen,
                    std::vector<CK_BYTE>* pSecret);

} // namespace keycore
