/*
 * Implements Diffie-Hellman key objects that hold attributes only: their token and internal-key
 * hooks do nothing, and all arithmetic runs in software through mbed TLS. GenerateDHKeyPair builds
 * both objects through the factory, reads P and G from the public object and the bit count from
 * the private one, computes X and G^X mod P in a local DHM context, and writes the results back as
 * attributes. DeriveDHSecret loads P, G and X from a key's attributes into a fresh context and
 * computes the shared secret with a peer value. Randomness comes from GenerateStrongRandom in both
 * paths.
 */
#include "crypto/obj_dh.h"

#include "crypto/secret_key_generation.h"
#include "pkcs11/attr_list.h"
#include "pkcs11/obj_factory.h"
#include "runtime/secure_wipe.h"

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_dh;
// Because of &&, the private-key creator is registered only if the public one returns true.
const bool keycore_registrar_obj_dh =
    ObjFactory::RegistObjCreator(CKO_PUBLIC_KEY, CKK_DH, &MakeObjectOf<CDHPubObject>) &&
    ObjFactory::RegistObjCreator(CKO_PRIVATE_KEY, CKK_DH, &MakeObjectOf<CDHPrvObject>);

namespace {

// Adapts GenerateStrongRandom to the mbed TLS RNG callback, which expects 0 on success and nonzero
// on failure; the context argument is unused.
int StrongRandom(void*, unsigned char* out, size_t len) {
    return GenerateStrongRandom(out, len) == CKR_OK ? 0 : -1;
}

// A DHM context released (numbers zeroed) with the scope.
class CDhmHolder {
public:
    // Copying is deleted so that one context is never freed twice; each exit path frees it through
    // the destructor.
    CDhmHolder() { mbedtls_dhm_init(&m_ctx); }
    CDhmHolder(const CDhmHolder&) = delete;
    CDhmHolder& operator=(const CDhmHolder&) = delete;
    ~CDhmHolder() { mbedtls_dhm_free(&m_ctx); }
    mbedtls_dhm_context* get() { return &m_ctx; }

private:
    mbedtls_dhm_context m_ctx;
};

// Reads P and G into the context; false when either is empty or unreadable.
bool SetGroup(mbedtls_dhm_context* ctx, const std::vector<CK_BYTE>& prime, const std::vector<CK_BYTE>& base) {
    if (prime.empty() || base.empty())
        return false;
    mbedtls_mpi p, g;
    mbedtls_mpi_init(&p);
    mbedtls_mpi_init(&g);
    // Short-circuit evaluation stops at the first failure, and P must be positive. The temporaries
    // p and g are freed on both success and failure.
    const bool ok = mbedtls_mpi_read_binary(&p, prime.data(), prime.size()) == 0 &&
                    mbedtls_mpi_read_binary(&g, base.data(), base.size()) == 0 && mbedtls_mpi_cmp_int(&p, 0) > 0 &&
                    mbedtls_dhm_set_group(ctx, &p, &g) == 0;
    mbedtls_mpi_free(&p);
    mbedtls_mpi_free(&g);
    return ok;
}

} // namespace

CDHObject::CDHObject(CK_SLOT_ID slotId) : CP11AsymKeyObj(slotId) {
    mbedtls_dhm_init(&m_dhm);
}

CDHObject::~CDHObject() {
    mbedtls_dhm_free(&m_dhm);
}

// No internal key is prepared; these no-ops only satisfy the base interface.
CK_RV CDHObject::UpdateInternalKey(CK_MECHANISM_PTR) {
    return CKR_OK;
}

CK_RV CDHObject::GetBlockSize(CK_MECHANISM_PTR, CK_ULONG_PTR) {
    return CKR_OK;
}

CK_RV CDHObject::ImportKeyToToken() {
    return CKR_OK;
}

CK_RV CDHObject::AddDhDefaults(CK_OBJECT_CLASS objClass) {
    // Builds the default attribute set shared by the public and private objects; only CKA_CLASS
    // differs between them.
    return CAttrList()
        .ULong(CKA_CLASS, objClass)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_MODIFIABLE, true)
        .Empty(CKA_LABEL)
        .ULong(CKA_KEY_TYPE, CKK_DH)
        .Bool(CKA_DERIVE, true)
        .Empty(CKA_ID)
        .Empty(CKA_START_DATE)
        .Empty(CKA_END_DATE)
        .Bool(CKA_LOCAL, false)
        .Empty(CKA_SUBJECT)
        .Bool(CKA_SENSITIVE, false)
        .Bool(CKA_DECRYPT, true)
        .Bool(CKA_SIGN, true)
        .Bool(CKA_SIGN_RECOVER, true)
        .Bool(CKA_UNWRAP, false)
        .Bool(CKA_EXTRACTABLE, true)
        .Bool(CKA_ALWAYS_SENSITIVE, true)
        .Bool(CKA_NEVER_EXTRACTABLE, true)
        .Empty(CKA_PRIME)
        .Empty(CKA_BASE)
        .Empty(CKA_VALUE)
        .Empty(CKA_VALUE_BITS)
        .Bool(CKA_DESTROYABLE, true)
        .Bool(CKA_COPYABLE, true)
        .AddTo(*this);
}

CDHPubObject::CDHPubObject(CK_SLOT_ID slotId) : CDHObject(slotId) {
    SetClassText("DH Public Key Object");
}

CK_RV CDHPubObject::CreateDefaultAttrs() {
    return AddDhDefaults(CKO_PUBLIC_KEY);
}

CDHPrvObject::CDHPrvObject(CK_SLOT_ID slotId) : CDHObject(slotId) {
    SetClassText("DH Private Key Object");
}

CK_RV CDHPrvObject::CreateDefaultAttrs() {
    return AddDhDefaults(CKO_PRIVATE_KEY);
}

CK_RV GenerateDHKeyPair(const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                        const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount, CK_SLOT_ID slotId,
                        std::unique_ptr<CP11ObjBase>* pPublicKey, std::unique_ptr<CP11ObjBase>* pPrivateKey) {
    if (pPublicKey == nullptr || pPrivateKey == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The outputs are cleared first, so every early return leaves the caller holding null
    // pointers.
    pPublicKey->reset();
    pPrivateKey->reset();
    std::unique_ptr<CP11ObjBase> publicKey, privateKey;
    // The private object is created only if the public one succeeded.
    CK_RV rv = ObjFactory::CreateObjectEx(CKO_PUBLIC_KEY, CKK_DH, pPublicTemplate, ulPublicCount, slotId, &publicKey);
    if (rv == CKR_OK)
        rv = ObjFactory::CreateObjectEx(CKO_PRIVATE_KEY, CKK_DH, pPrivateTemplate, ulPrivateCount, slotId, &privateKey);
    if (rv != CKR_OK)
        return rv;

    std::vector<CK_BYTE> prime, base;
    CK_ULONG valueBits = 0;
    // P and G come only from the public template, and CKA_VALUE_BITS comes only from the private
    // one.
    if (!publicKey->GetBytesAttr(CKA_PRIME, &prime) || prime.empty() || !publicKey->GetBytesAttr(CKA_BASE, &base) ||
        base.empty() || !privateKey->GetULongAttr(CKA_VALUE_BITS, &valueBits))
        return CKR_TEMPLATE_INCONSISTENT;
    // For example, 64 bits gives CKR_MECHANISM_PARAM_INVALID, while 128 and 2048 are accepted.
    if (valueBits < kDhMinValueBits || valueBits > kDhMaxValueBits)
        return CKR_MECHANISM_PARAM_INVALID;

    CDhmHolder dhm;
    if (!SetGroup(dhm.get(), prime, base))
        return CKR_GENERAL_ERROR;
    // The buffer is as long as P in bytes, so G^X mod P is written big-endian and left-padded to
    // that length.
    std::vector<CK_BYTE> publicValue(prime.size());
    // Asks for a 256-byte random private value and writes the public value.
    if (mbedtls_dhm_make_public(dhm.get(), static_cast<int>(kDhPrivateValueSize), publicValue.data(),
                                publicValue.size(), StrongRandom, nullptr) != 0)
        return CKR_GENERAL_ERROR;
    // X is read back from the context after make_public has set it, sized to its own byte length.
    SecureBytes privateValue(mbedtls_mpi_size(&dhm.get()->X));
    if (mbedtls_mpi_write_binary(&dhm.get()->X, privateValue.data(), privateValue.size()) != 0)
        return CKR_GENERAL_ERROR;

    const auto primeLen = static_cast<CK_ULONG>(prime.size());
    const auto baseLen = static_cast<CK_ULONG>(base.size());
    // Both objects receive identical P and G, so either one can later serve as a base key.
    for (CP11ObjBase* key : {publicKey.get(), privateKey.get()}) {
        rv = key->SetAttr(CKA_PRIME, prime.data(), primeLen);
        if (rv == CKR_OK)
            rv = key->SetAttr(CKA_BASE, base.data(), baseLen);
        if (rv != CKR_OK)
            return rv;
    }
    rv = publicKey->SetAttr(CKA_VALUE, publicValue.data(), static_cast<CK_ULONG>(publicValue.size()));
    if (rv == CKR_OK)
        rv = privateKey->SetAttr(CKA_VALUE, privateValue.data(), static_cast<CK_ULONG>(privateValue.size()));
    if (rv != CKR_OK)
        return rv;
    *pPublicKey = std::move(publicKey);
    *pPrivateKey = std::move(privateKey);
    return CKR_OK;
}

bool DeriveDHSecret(const CP11ObjBase& baseKey, const CK_BYTE* pPeerValue, CK_ULONG ulPeerLen,
                    std::vector<CK_BYTE>* pSecret) {
    if (pSecret == nullptr)
        return false;
    // Cleared first, so every false return leaves the output empty.
    pSecret->clear();
    if (pPeerValue == nullptr || ulPeerLen == 0)
        return false;
    std::vector<CK_BYTE> prime, base, value;
    if (!baseKey.GetBytesAttr(CKA_PRIME, &prime) || !baseKey.GetBytesAttr(CKA_BASE, &base) ||
        !baseKey.GetBytesAttr(CKA_VALUE, &value) || value.empty())
        return false;
    CDhmHolder dhm;
    const bool loaded =
        SetGroup(dhm.get(), prime, base) && mbedtls_mpi_read_binary(&dhm.get()->X, value.data(), value.size()) == 0;
    // The plaintext copy of X is wiped whether or not loading succeeded.
    SecureWipe(value);
    // mbed TLS range-checks the peer value here and rejects values such as 1.
    if (!loaded || mbedtls_dhm_read_public(dhm.get(), pPeerValue, ulPeerLen) != 0)
        return false;
    // The capacity of 1024 bytes covers primes up to 8192 bits; calc_secret fails if the buffer is
    // shorter than P.
    SecureBytes secret(kDhSecretCapacity);
    size_t secretLen = 0;
    // The RNG callback is passed to mbed TLS along with the other arguments.
    if (mbedtls_dhm_calc_secret(dhm.get(), secret.data(), secret.size(), &secretLen, StrongRandom, nullptr) != 0)
        return false;
    // secretLen is the secret's minimal byte length, so leading zero bytes are dropped; with a
    // 2048-bit P, a secret whose top byte is zero comes out as 255 bytes.
    pSecret->assign(secret.data(), secret.data() + secretLen);
    return true;
}

} // namespace keycore
