#pragma once
// Digest objects: the session operations make one per digest or hash-then-sign operation and drop it
// after the final step. MD2 runs on mbed TLS; the others on OpenSSL's EVP, which uses the processor's
// SHA instructions and is several times faster on large data.

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <memory>

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace keycore {

// The longest DigestInfo prefix (the SHA-2 family).
inline constexpr CK_ULONG kMaxDigestInfoPrefix = 19;
inline constexpr CK_ULONG kMaxDigestSize = 64;

class CDigestObj {
public:
    CDigestObj(const char* classText, CK_MECHANISM_TYPE mechanism, CK_ULONG digestSize, const CK_BYTE* prefix,
               CK_ULONG prefixLen);
    virtual ~CDigestObj();
    CDigestObj(const CDigestObj&) = delete;
    CDigestObj& operator=(const CDigestObj&) = delete;

    // Starts a new digest, dropping whatever was hashed before. CKR_HOST_MEMORY or CKR_GENERAL_ERROR
    // when the hash could not be set up.
    virtual CK_RV Init() = 0;
    // Adds data. Null data or a length of 0: CKR_ARGUMENTS_BAD; before Init (or after Final):
    // CKR_OPERATION_NOT_INITIALIZED.
    virtual CK_RV Update(const unsigned char* pData, unsigned long ulLen) = 0;
    // Writes GetDigestSize() bytes and ends the digest (Init starts the next). Null output:
    // CKR_ARGUMENTS_BAD; not started: CKR_OPERATION_NOT_INITIALIZED.
    virtual CK_RV Final(unsigned char* pDigest) = 0;

    CK_ULONG GetDigestSize() const { return m_digestSize; }
    // The DER DigestInfo of PKCS #1: prefix plus digest.
    CK_ULONG GetDigestInfoSize() const { return m_prefixLen + m_digestSize; }
    // Writes the DigestInfo prefix (the SEQUENCE header, the algorithm identifier with NULL parameters
    // and the OCTET STRING header). *pulLen holds the room at pOutput on entry and the prefix length on
    // return; too little room: CKR_BUFFER_TOO_SMALL; null arguments: CKR_ARGUMENTS_BAD.
    CK_RV GetAlgOID(unsigned char* pOutput, unsigned long* pulLen) const;

    const char* GetClassText() const { return m_classText; }
    CK_MECHANISM_TYPE GetMechanism() const { return m_mechanism; }

private:
    const char* m_classText;
    CK_MECHANISM_TYPE m_mechanism;
    CK_ULONG m_digestSize;
    const CK_BYTE* m_prefix;
    CK_ULONG m_prefixLen;
};

// A digest computed by OpenSSL's EVP. The context is owned and freed (and so cleansed) with the object.
class CEvpDigestObj : public CDigestObj {
public:
    CEvpDigestObj(const char* classText, CK_MECHANISM_TYPE mechanism, const EVP_MD* md, const CK_BYTE* prefix,
                  CK_ULONG prefixLen);
    ~CEvpDigestObj() override;

    CK_RV Init() override;
    CK_RV Update(const unsigned char* pData, unsigned long ulLen) override;
    CK_RV Final(unsigned char* pDigest) override;

private:
    const EVP_MD* m_md;
    EVP_MD_CTX* m_ctx = nullptr;
    bool m_bStarted = false;
};

// The digest object of a digest mechanism (CKM_MD2, CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256,
// CKM_SHA384, CKM_SHA512), not yet started; null for any other mechanism.
std::unique_ptr<CDigestObj> CreateDigestObject(CK_MECHANISM_TYPE mechanism);

} // namespace keycore
