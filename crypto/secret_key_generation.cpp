/*
 * Turns a key-generation mechanism into a new secret-key object whose value is random bytes, and
 * provides the strong random source that this code and the RSA padding draw from. A table maps
 * each mechanism to a key type and a default length. ObjFactory builds the object from the
 * caller's template. A CKA_VALUE_LEN of the right size replaces the default after a check against
 * the key type. CStrongRandom, a CTR-DRBG seeded from the mbedtls entropy source, produces the
 * value. Each GenerateStrongRandom call builds, seeds and frees its own generator, so calls share
 * no random state.
 */
#include "crypto/secret_key_generation.h"

#include "pkcs11/obj_factory.h"
#include "runtime/secure_wipe.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

namespace keycore {

namespace {

// Largest RC2 key value generated; the key schedule uses at most the first 128 bytes anyway.
constexpr CK_ULONG kMaxRc2GeneratedBytes = 1024;
// Mixed into the DRBG seed as its personalisation string. sizeof - 1 leaves out the terminating
// zero.
constexpr char kPersonalisation[] = "keycore secret key";

struct KeyGenRule {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    CK_ULONG defaultLength;
};

// Each mechanism appears once, so the lookup below finds at most one rule.
constexpr KeyGenRule kKeyGenRules[] = {
    {CKM_RC2_KEY_GEN, CKK_RC2, 5},
    {CKM_RC4_KEY_GEN, CKK_RC4, 5},
    {CKM_DES_KEY_GEN, CKK_DES, 8},
    {CKM_DES3_KEY_GEN, CKK_DES3, 24},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 64},
    {CKM_AES_KEY_GEN, CKK_AES, 16},
};

// Example: AES accepts 16, 24 or 32 bytes, so a CKA_VALUE_LEN of 20 for CKM_AES_KEY_GEN ends in
// CKR_DATA_LEN_RANGE.
bool LengthSuits(CK_KEY_TYPE keyType, CK_ULONG len) {
    switch (keyType) {
    case CKK_DES:
        return len == 8;
    case CKK_DES3:
        return len == 24;
    case CKK_AES:
        return len == 16 || len == 24 || len == 32;
    case CKK_RC4:
    case CKK_GENERIC_SECRET:
        return len >= 1 && len <= 256;
    case CKK_RC2:
        return len >= 1 && len <= kMaxRc2GeneratedBytes;
    default:
        return false;
    }
}

// A CTR-DRBG seeded from the entropy source, released (and zeroed) with the scope.
class CStrongRandom {
public:
    CStrongRandom() {
        mbedtls_entropy_init(&m_entropy);
        mbedtls_ctr_drbg_init(&m_drbg);
        // A seeding failure does not stop construction; it leaves m_bSeeded false, so every Fill
        // then fails.
        m_bSeeded = mbedtls_ctr_drbg_seed(&m_drbg, mbedtls_entropy_func, &m_entropy,
                                          reinterpret_cast<const unsigned char*>(kPersonalisation),
                                          sizeof(kPersonalisation) - 1) == 0;
    }
    CStrongRandom(const CStrongRandom&) = delete;
    CStrongRandom& operator=(const CStrongRandom&) = delete;
    ~CStrongRandom() {
        mbedtls_ctr_drbg_free(&m_drbg);
        mbedtls_entropy_free(&m_entropy);
    }
    // A single mbedtls_ctr_drbg_random call is limited to MBEDTLS_CTR_DRBG_MAX_REQUEST bytes, so
    // longer requests are split into chunks of that size.
    bool Fill(unsigned char* out, size_t len) {
        if (!m_bSeeded)
            return false;
        while (len > 0) {
            const size_t chunk = len < MBEDTLS_CTR_DRBG_MAX_REQUEST ? len : MBEDTLS_CTR_DRBG_MAX_REQUEST;
            if (mbedtls_ctr_drbg_random(&m_drbg, out, chunk) != 0)
                return false;
            out += chunk;
            len -= chunk;
        }
        return true;
    }

private:
    mbedtls_entropy_context m_entropy;
    mbedtls_ctr_drbg_context m_drbg;
    bool m_bSeeded = false;
};

} // namespace

CK_RV GenerateStrongRandom(CK_BYTE* pOut, size_t len) {
    // A zero length succeeds before the null check, so a null buffer with length 0 is accepted.
    if (len == 0)
        return CKR_OK;
    if (pOut == nullptr)
        return CKR_ARGUMENTS_BAD;
    CStrongRandom random;
    if (!random.Fill(pOut, len)) {
        SecureWipe(pOut, len);
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV GenerateSecretKeyValue(CK_MECHANISM_PTR pMech, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_SLOT_ID slotId,
                             std::unique_ptr<CP11ObjBase>* pKey) {
    if (pMech == nullptr || pKey == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The output is cleared first, so every failing return leaves the caller with no object.
    pKey->reset();
    const KeyGenRule* rule = nullptr;
    for (const KeyGenRule& candidate : kKeyGenRules) {
        if (candidate.mechanism == pMech->mechanism)
            rule = &candidate;
    }
    if (rule == nullptr)
        return CKR_MECHANISM_INVALID;

    std::unique_ptr<CP11ObjBase> key =
        ObjFactory::CreateObject(CKO_SECRET_KEY, rule->keyType, pTemplate, ulCount, slotId);
    if (!key)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    CK_ULONG length = rule->defaultLength;
    const CP11ObjAttr* valueLen = key->GetAttr(CKA_VALUE_LEN);
    // The template length counts only when the attribute holds exactly one CK_ULONG; otherwise the
    // rule's default stands.
    if (valueLen != nullptr && valueLen->GetLength() == sizeof(CK_ULONG)) {
        key->GetULongAttr(CKA_VALUE_LEN, &length);
        if (!LengthSuits(rule->keyType, length))
            return CKR_DATA_LEN_RANGE;
    }
    // The value is written with SetAttr, which needs the attribute to exist on the object made
    // from the template.
    if (!key->HasAttr(CKA_VALUE))
        return CKR_TEMPLATE_INCONSISTENT;
    SecureBytes value(length);
    CK_RV rv = GenerateStrongRandom(value.data(), value.size());
    if (rv == CKR_OK)
        rv = key->SetAttr(CKA_VALUE, value.data(), length);
    // Ownership passes to the caller only after the value is set. On failure the local object is
    // destroyed here.
    if (rv == CKR_OK)
        *pKey = std::move(key);
    return rv;
}

} // namespace keycore
