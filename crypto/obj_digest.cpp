/*
 * Implements the digest objects. The shared base keeps the mechanism, the digest size and the PKCS
 * #1 DigestInfo prefix. CEvpDigestObj runs the digest through an OpenSSL EVP context, and
 * CreateDigestObject picks the class for a mechanism. A caller runs Init, any number of Update
 * calls and then one Final. A started flag rejects Update and Final outside that order, and Final
 * or a failed step clears it, so the next digest needs Init again.
 */
#include "crypto/obj_digest.h"

#include "crypto/obj_md2.h"
#include "crypto/obj_md5.h"
#include "crypto/obj_sha1.h"
#include "crypto/obj_sha256.h"
#include "crypto/obj_sha512.h"

#include <openssl/evp.h>

#include <cstring>
#include <map>

namespace keycore {

CDigestObj::CDigestObj(const char* classText, CK_MECHANISM_TYPE mechanism, CK_ULONG digestSize, const CK_BYTE* prefix,
                       CK_ULONG prefixLen)
    : m_classText(classText), m_mechanism(mechanism), m_digestSize(digestSize), m_prefix(prefix),
      m_prefixLen(prefixLen) {}

CDigestObj::~CDigestObj() = default;

// This is a two-call size query. For MD2's 18-byte prefix with *pulLen of 10, *pulLen becomes 18
// and CKR_BUFFER_TOO_SMALL returns with nothing written. A second call with enough room copies the
// prefix and sets the exact length.
CK_RV CDigestObj::GetAlgOID(unsigned char* pOutput, unsigned long* pulLen) const {
    if (pOutput == nullptr || pulLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (*pulLen < m_prefixLen) {
        *pulLen = m_prefixLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pOutput, m_prefix, m_prefixLen);
    *pulLen = m_prefixLen;
    return CKR_OK;
}

namespace {

// OpenSSL looks a built-in digest (EVP_sha256() and the like) up in its providers again at every
// EVP_DigestInit_ex, under a lock; the digests fetched once here are used as they are. A digest that
// cannot be fetched is used the built-in way.
// The table lives as long as the process: a digest object may still be in use while exit handlers
// run, after static objects have gone.
const EVP_MD* FetchedOnce(const EVP_MD* builtIn) {
    // The table is built on first use, and the language makes this one-time initialisation safe
    // across threads. Entries are keyed by the fetched digest's EVP type, so a built-in digest
    // finds its fetched twin under the same type.
    static const std::map<int, EVP_MD*>* const fetched = [] {
        auto* table = new std::map<int, EVP_MD*>;
        for (const char* name : {"MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}) {
            EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
            if (md != nullptr)
                table->emplace(EVP_MD_get_type(md), md);
        }
        return table;
    }();
    const auto it = fetched->find(EVP_MD_get_type(builtIn));
    return it != fetched->end() ? it->second : builtIn;
}

} // namespace

// The digest size comes from the built-in digest passed in. m_md may then be swapped for the
// fetched digest of the same type.
CEvpDigestObj::CEvpDigestObj(const char* classText, CK_MECHANISM_TYPE mechanism, const EVP_MD* md,
                             const CK_BYTE* prefix, CK_ULONG prefixLen)
    : CDigestObj(classText, mechanism, static_cast<CK_ULONG>(EVP_MD_get_size(md)), prefix, prefixLen),
      m_md(FetchedOnce(md)) {}

CEvpDigestObj::~CEvpDigestObj() {
    EVP_MD_CTX_free(m_ctx);
}

// The context is created on the first Init and reused after that. EVP_DigestInit_ex resets it, so
// a second Init drops any half-done digest. The flag is cleared first, so a failed Init leaves
// Update and Final refusing.
CK_RV CEvpDigestObj::Init() {
    m_bStarted = false;
    if (m_ctx == nullptr) {
        m_ctx = EVP_MD_CTX_new();
        if (m_ctx == nullptr)
            return CKR_HOST_MEMORY;
    }
    if (EVP_DigestInit_ex(m_ctx, m_md, nullptr) != 1)
        return CKR_GENERAL_ERROR;
    m_bStarted = true;
    return CKR_OK;
}

CK_RV CEvpDigestObj::Update(const unsigned char* pData, unsigned long ulLen) {
    if (pData == nullptr || ulLen == 0)
        return CKR_ARGUMENTS_BAD;
    if (!m_bStarted)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (EVP_DigestUpdate(m_ctx, pData, ulLen) != 1) {
        m_bStarted = false;
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV CEvpDigestObj::Final(unsigned char* pDigest) {
    if (pDigest == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (!m_bStarted)
        return CKR_OPERATION_NOT_INITIALIZED;
    // The flag is cleared before finishing, so even a failed Final ends the digest. A written
    // length that differs from GetDigestSize() is also reported as an error.
    m_bStarted = false;
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(m_ctx, pDigest, &written) != 1 || written != GetDigestSize())
        return CKR_GENERAL_ERROR;
    return CKR_OK;
}

// The object comes back unstarted, so Init must run before Update.
std::unique_ptr<CDigestObj> CreateDigestObject(CK_MECHANISM_TYPE mechanism) {
    switch (mechanism) {
    case CKM_MD2:
        return std::make_unique<CMD2Obj>();
    case CKM_MD5:
        return std::make_unique<CMD5Obj>();
    case CKM_SHA_1:
        return std::make_unique<CSHA1Obj>();
    case CKM_SHA224:
        return std::make_unique<CSHA224Obj>();
    case CKM_SHA256:
        return std::make_unique<CSHA256Obj>();
    case CKM_SHA384:
        return std::make_unique<CSHA384Obj>();
    case CKM_SHA512:
        return std::make_unique<CSHA512Obj>();
    default:
        return nullptr;
    }
}

} // namespace keycore
