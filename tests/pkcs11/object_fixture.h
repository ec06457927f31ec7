#pragma once
// A logged-in read/write session on one virtual token, the SKF view of the same token, and the calls
// the object tests repeat: searches, attribute reads, key pairs and certificates made with OpenSSL.

#include "keycore/skf.h"
#include "p11_fixture.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace keycore::test {

using Bytes = std::vector<unsigned char>;

struct EvpKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// Files the tests hand to outside programs, and what those programs wrote.
void WriteFile(const std::string& path, const Bytes& content);
Bytes ReadFile(const std::string& path);

// The default application of a new virtual token.
inline constexpr char kTestApplication[] = "KEYCORE-APP";

class ObjectTest : public P11Test {
public:
    // OpenSSL helpers, also for tests on other fixtures.
    // A certificate for the public key, signed by a throw-away CA key; subject CN = commonName.
    static Bytes Certificate(EVP_PKEY* subjectKey, const std::string& commonName);
    // The RSA public key of (modulus, exponent).
    static EvpKey PublicKey(const Bytes& modulus, const Bytes& exponent);
    static EvpKey NewRsaKey(int bits);
    // A big-endian number of the key (OSSL_PKEY_PARAM_RSA_N, ...).
    static Bytes RsaNumber(EVP_PKEY* key, const char* name);

protected:
    void SetUp() override;
    void TearDown() override;

    // Handles of the objects the template finds, in the order C_FindObjects gives them.
    std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> search, CK_SESSION_HANDLE session = 0);
    std::vector<CK_OBJECT_HANDLE> FindClass(CK_OBJECT_CLASS objectClass, CK_SESSION_HANDLE session = 0);
    // One attribute's value; empty when the call fails.
    Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_SESSION_HANDLE session = 0);
    std::string Text(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

    // A token data object with that label and value.
    CK_OBJECT_HANDLE CreateData(const std::string& label, const std::string& value, bool onToken = true);
    // An RSA pair generated on the token; exchange: CKA_DECRYPT TRUE (else a signature pair).
    CK_RV GeneratePair(CK_ULONG bits, bool exchange, CK_OBJECT_HANDLE* pPublic, CK_OBJECT_HANDLE* pPrivate);

    // The object files of the token's object store, and the containers of the application (SKF).
    std::set<std::string> ObjectFiles();
    Bytes ReadObjectFile(const std::string& name);
    void WriteObjectFile(const std::string& name, const Bytes& content);
    std::set<std::string> Containers();
    // The public key of a container's pair as SKF exports it (big-endian modulus).
    Bytes SkfModulus(const std::string& container, bool signing);

    // The DER subject name of a DER certificate.
    static Bytes SubjectOf(const Bytes& certificate);
    // An RSA private key object of the OpenSSL key, with all its components, on the token or not.
    CK_RV CreateRsaPrivateKey(EVP_PKEY* key, bool onToken, CK_OBJECT_HANDLE* phObject);
    // A token certificate object of that value (and label, when not empty) made with C_CreateObject.
    CK_RV CreateCertificate(const Bytes& certificate, const std::string& label, CK_OBJECT_HANDLE* phObject);
    CK_SLOT_ID m_slot = 0;
    CK_SESSION_HANDLE m_session = 0;
    DEVHANDLE m_dev = nullptr;
    HAPPLICATION m_app = nullptr;
};

} // namespace keycore::test
