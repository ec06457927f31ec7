/*
 * Sets up the ObjectTest fixture and its helpers. SetUp brings up one virtual token, opens a
 * read/write session on it and logs the user in. It then connects to the same token through SKF
 * and opens the test application, and TearDown closes the SKF handles again. The PKCS#11 helpers
 * work through m_session unless they are given another session, where 0 means m_session. The file
 * helpers skip the library API: they take the slot from the environment singleton, lock it and
 * call the token's file methods. The SKF helpers use m_app, and the static OpenSSL helpers make
 * the keys and DER certificates that are fed into those objects.
 */
#include "object_fixture.h"

#include "pkcs11/p11_env.h"
#include "pkcs11/slot_mgr.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace keycore::test {

// Opens the file in binary mode so the bytes are written unchanged; an existing file at that path
// is truncated first.
void WriteFile(const std::string& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// Reads the whole file through istreambuf_iterator. A path that cannot be opened yields an empty
// vector, because the iterator starts at end of stream.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// The SKF calls take a non-const LPSTR, so const is cast away to let string literals and c_str()
// results be passed.
LPSTR SkfText(const char* text) {
    return const_cast<LPSTR>(text);
}

// Parses a list of names, each ended by a NUL, with the list ended by an empty name or by length.
// For "A\0BC\0\0" with length 7: at=0 takes "A", at=2 takes "BC", and at=5 stops on the NUL.
// strlen depends on a NUL inside the buffer, which is why callers zero-fill their buffers.
// Repeated names collapse in the set.
std::set<std::string> SplitNames(const std::vector<char>& list, size_t length) {
    std::set<std::string> names;
    for (size_t at = 0; at < length && list[at] != '\0'; at += std::strlen(list.data() + at) + 1)
        names.insert(list.data() + at);
    return names;
}

} // namespace

// An ASSERT failure here returns from SetUp early, so gtest skips the test body. m_dev and m_app
// stay nullptr in that case, which TearDown checks for.
void ObjectTest::SetUp() {
    P11Test::SetUp();
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    m_slot = slots[0];
    m_session = OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // The PIN length is passed as a fixed 8, so kDefaultPin must be exactly 8 characters long.
    ASSERT_EQ(C_Login(m_session, CKU_USER, Pin(kDefaultPin), 8), CKR_OK);
    char names[256] = {};
    ULONG size = sizeof names;
    // The device list is written into a zero-filled buffer. Passing the buffer itself to
    // SKF_ConnectDev connects to the first name in the list.
    ASSERT_EQ(SKF_EnumDev(1, names, &size), SAR_OK);
    ASSERT_EQ(SKF_ConnectDev(names, &m_dev), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(m_dev, SkfText(kTestApplication), &m_app), SAR_OK);
}

// Each SKF handle is closed only if SetUp got far enough to open it. The application is closed
// before the device, and the base TearDown runs last.
void ObjectTest::TearDown() {
    if (m_app != nullptr)
        SKF_CloseApplication(m_app);
    if (m_dev != nullptr)
        SKF_DisConnectDev(m_dev);
    P11Test::TearDown();
}

// The template is taken by value, so its pointer stays valid for C_FindObjectsInit. Handles are
// collected in batches of 16 until a batch comes back short, so 32 objects take three calls (16,
// 16, 0). EXPECT is used rather than ASSERT so C_FindObjectsFinal still runs after a failure. An
// empty template is passed as nullptr with a count of 0, which matches every visible object.
std::vector<CK_OBJECT_HANDLE> ObjectTest::Find(std::vector<CK_ATTRIBUTE> search, CK_SESSION_HANDLE session) {
    session = session != 0 ? session : m_session;
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(C_FindObjectsInit(session, search.empty() ? nullptr : search.data(), search.size()), CKR_OK);
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG count = 0;
    do {
        EXPECT_EQ(C_FindObjects(session, batch, 16, &count), CKR_OK);
        found.insert(found.end(), batch, batch + count);
    } while (count == 16);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    return found;
}

// The template points at the by-value parameter objectClass, which stays alive until Find returns.
std::vector<CK_OBJECT_HANDLE> ObjectTest::FindClass(CK_OBJECT_CLASS objectClass, CK_SESSION_HANDLE session) {
    return Find({{CKA_CLASS, &objectClass, sizeof objectClass}}, session);
}

// Uses the two-call pattern: the first call has a null pValue and only learns the length, and the
// second fills a buffer of that size. The result is resized to the second call's length in case it
// came back smaller. A failing call, CK_UNAVAILABLE_INFORMATION and a zero-length value all give
// an empty result, so callers cannot tell these apart.
Bytes ObjectTest::Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_SESSION_HANDLE session) {
    session = session != 0 ? session : m_session;
    CK_ATTRIBUTE query{type, nullptr, 0};
    if (C_GetAttributeValue(session, object, &query, 1) != CKR_OK || query.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    Bytes value(query.ulValueLen);
    query.pValue = value.data();
    if (C_GetAttributeValue(session, object, &query, 1) != CKR_OK)
        return {};
    value.resize(query.ulValueLen);
    return value;
}

// Copies the attribute bytes as they are, without looking for a terminator; a failed read gives
// "".
std::string ObjectTest::Text(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    const Bytes value = Attribute(object, type);
    return std::string(value.begin(), value.end());
}

// CKA_PRIVATE is FALSE, so the object stays visible after C_Logout. CKA_LABEL and CKA_VALUE point
// into the caller's strings, which outlive the call.
CK_OBJECT_HANDLE ObjectTest::CreateData(const std::string& label, const std::string& value, bool onToken) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL token = onToken ? CK_TRUE : CK_FALSE;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &token, 1},
        {CKA_PRIVATE, &no, 1},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
        {CKA_VALUE, const_cast<char*>(value.data()), value.size()},
    };
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(C_CreateObject(m_session, attributes, 5, &handle), CKR_OK);
    return handle;
}

// The exponent bytes are 65537 in big-endian order. Sign and verify are always enabled. exchange
// switches CKA_ENCRYPT on the public side and CKA_DECRYPT on the private side, and bits is passed
// through the address of the parameter.
CK_RV ObjectTest::GeneratePair(CK_ULONG bits, bool exchange, CK_OBJECT_HANDLE* pPublic, CK_OBJECT_HANDLE* pPrivate) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &yes, 1},
        {CKA_MODULUS_BITS, &bits, sizeof bits},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
        {CKA_ENCRYPT, exchange ? &yes : &no, 1},
        {CKA_VERIFY, &yes, 1},
    };
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_SIGN, &yes, 1},
        {CKA_DECRYPT, exchange ? &yes : &no, 1},
    };
    return C_GenerateKeyPair(m_session, &mechanism, publicTemplate, 5, privateTemplate, 4, pPublic, pPrivate);
}

// Holds the slot lock for the whole scope because the token is driven directly. EnsureApplication
// runs before the enumeration so GetApplicationId refers to an opened application. size is both
// the buffer's capacity and the length returned. A status of 0x9000 counts as success, and any
// other status yields an empty set.
std::set<std::string> ObjectTest::ObjectFiles() {
    CSlot* slot = KVCSP11Env::Instance()->SlotManager().GetSlot(m_slot);
    CSlotLockHolder lock(*slot);
    CTokenBase* token = slot->GetToken();
    std::vector<char> list(8192, '\0');
    CK_ULONG size = list.size();
    EXPECT_EQ(token->EnsureApplication(), CKR_OK);
    const TokenStatus status = token->EnumFilesEx(token->GetApplicationId(), list.data(), &size);
    EXPECT_EQ(status, 0x9000u);
    return status == 0x9000u ? SplitNames(list, size) : std::set<std::string>{};
}

// The first four bytes of the file info are read as a big-endian size: bytes 00 00 01 2C give 300.
// The content is then read from offset 0 and trimmed to the number of bytes actually read. A
// failure in either call gives an empty result.
Bytes ObjectTest::ReadObjectFile(const std::string& name) {
    CSlot* slot = KVCSP11Env::Instance()->SlotManager().GetSlot(m_slot);
    CSlotLockHolder lock(*slot);
    CTokenBase* token = slot->GetToken();
    unsigned char info[16] = {};
    CK_ULONG infoLen = sizeof info;
    if (token->GetFileInfoEx(token->GetApplicationId(), name.c_str(), info, &infoLen) != 0x9000u)
        return {};
    const size_t size = static_cast<size_t>(info[0]) << 24 | info[1] << 16 | info[2] << 8 | info[3];
    Bytes content(size);
    CK_ULONG read = size;
    if (token->ReadFileEx(token->GetApplicationId(), name.c_str(), 0, size, content.data(), &read) != 0x9000u)
        return {};
    content.resize(read);
    return content;
}

// Creates a file of exactly content.size() and writes it from offset 0. The ASSERTs return from
// this void method early, so nothing is written if the create fails.
void ObjectTest::WriteObjectFile(const std::string& name, const Bytes& content) {
    CSlot* slot = KVCSP11Env::Instance()->SlotManager().GetSlot(m_slot);
    CSlotLockHolder lock(*slot);
    CTokenBase* token = slot->GetToken();
    const uint16_t app = token->GetApplicationId();
    ASSERT_EQ(token->CreateFileEx(app, name.c_str(), content.size(), 0xFF, 0xFF), 0x9000u);
    ASSERT_EQ(token->WriteFileEx(app, name.c_str(), 0, content.data(), content.size()), 0x9000u);
}

// SKF_EnumContainer writes into a zero-filled 2048-byte buffer, which SplitNames needs for its
// terminators; size comes back as the length used.
std::set<std::string> ObjectTest::Containers() {
    std::vector<char> list(2048, '\0');
    ULONG size = static_cast<ULONG>(list.size());
    EXPECT_EQ(SKF_EnumContainer(m_app, list.data(), &size), SAR_OK);
    return SplitNames(list, size);
}

// The container is closed before the export result is checked, so the handle is released on every
// path. The modulus sits right-aligned in the blob's Modulus field: with BitLen 1024 and a
// 256-byte field, the result is bytes 128 to 255. A zero BitLen, or one larger than the field,
// gives an empty result.
Bytes ObjectTest::SkfModulus(const std::string& container, bool signing) {
    HCONTAINER handle = nullptr;
    if (SKF_OpenContainer(m_app, SkfText(container.c_str()), &handle) != SAR_OK)
        return {};
    RSAPUBLICKEYBLOB blob{};
    ULONG size = sizeof blob;
    const ULONG rv = SKF_ExportPublicKey(handle, signing ? TRUE : FALSE, reinterpret_cast<BYTE*>(&blob), &size);
    SKF_CloseContainer(handle);
    if (rv != SAR_OK || blob.BitLen == 0 || blob.BitLen / 8 > sizeof blob.Modulus)
        return {};
    return Bytes(blob.Modulus + sizeof blob.Modulus - blob.BitLen / 8, blob.Modulus + sizeof blob.Modulus);
}

// EVP_RSA_gen returns nullptr on failure, and the EvpKey is then empty.
EvpKey ObjectTest::NewRsaKey(int bits) {
    return EvpKey(EVP_RSA_gen(static_cast<unsigned>(bits)));
}

// BN_bn2bin writes the number big-endian with no leading zeros, so the size equals BN_num_bytes.
// BN_clear_free wipes the copy before freeing it. A parameter the key lacks, such as D on a public
// key, gives an empty result.
Bytes ObjectTest::RsaNumber(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        return {};
    Bytes bytes(BN_num_bytes(number));
    BN_bn2bin(number, bytes.data());
    BN_clear_free(number);
    return bytes;
}

// Builds the key from N and E through an OSSL_PARAM list. Leading zero bytes in the inputs have no
// effect on the numbers. Every intermediate is freed on both paths, and a failed fromdata returns
// an empty EvpKey.
EvpKey ObjectTest::PublicKey(const Bytes& modulus, const Bytes& exponent) {
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(context) != 1 || EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return EvpKey(key);
}

// A fresh CA key is made and dropped at the end of each call, so only the issuer name "test CA"
// links certificates from separate calls. Version value 2 means X.509 v3, and the certificate is
// valid from now for 3600 seconds. DER encoding takes two passes: the first gets the length and
// the second writes it. out is a copy of the pointer because i2d_X509 advances the pointer it is
// given.
Bytes ObjectTest::Certificate(EVP_PKEY* subjectKey, const std::string& commonName) {
    EvpKey ca = NewRsaKey(1024);
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 0x1234);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_NAME* issuer = X509_get_issuer_name(certificate);
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test CA"), -1, -1,
                               0);
    X509_set_pubkey(certificate, subjectKey);
    X509_sign(certificate, ca.get(), EVP_sha256());
    const int length = i2d_X509(certificate, nullptr);
    Bytes der(length > 0 ? length : 0);
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    X509_free(certificate);
    return der;
}

// d2i_X509 advances the input pointer, so a local copy is used. The subject is encoded again on
// its own. A certificate that does not parse gives an empty result.
Bytes ObjectTest::SubjectOf(const Bytes& certificate) {
    const unsigned char* in = certificate.data();
    X509* parsed = d2i_X509(nullptr, &in, static_cast<long>(certificate.size()));
    if (parsed == nullptr)
        return {};
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(parsed), &der);
    Bytes subject(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    X509_free(parsed);
    return subject;
}

// CKA_SUBJECT is taken from the certificate, so the two attributes agree. A certificate that does
// not parse still gets through here with an empty subject, which leaves the verdict to
// C_CreateObject.
CK_RV ObjectTest::CreateCertificate(const Bytes& certificate, const std::string& label, CK_OBJECT_HANDLE* phObject) {
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    Bytes subject = SubjectOf(certificate);
    std::vector<CK_ATTRIBUTE> attributes = {
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
        {CKA_TOKEN, &yes, 1},
        {CKA_SUBJECT, subject.data(), subject.size()},
        {CKA_VALUE, const_cast<unsigned char*>(certificate.data()), certificate.size()},
    };
    if (!label.empty())
        attributes.push_back({CKA_LABEL, const_cast<char*>(label.data()), label.size()});
    return C_CreateObject(m_session, attributes.data(), attributes.size(), phObject);
}

// types and names are parallel by index, so entry i of each must describe the same component. The
// attributes point into the buffers in values, which are not changed after the loop and so stay
// valid until C_CreateObject returns. A component the key lacks becomes a zero-length attribute.
CK_RV ObjectTest::CreateRsaPrivateKey(EVP_PKEY* key, bool onToken, CK_OBJECT_HANDLE* phObject) {
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                       CKA_PRIME_2,  CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::vector<Bytes> values;
    for (const char* name : names)
        values.push_back(RsaNumber(key, name));
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL token = onToken ? CK_TRUE : CK_FALSE;
    std::vector<CK_ATTRIBUTE> attributes = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                            {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                            {CKA_TOKEN, &token, 1}};
    for (size_t i = 0; i < values.size(); ++i)
        attributes.push_back({types[i], values[i].data(), values[i].size()});
    return C_CreateObject(m_session, attributes.data(), attributes.size(), phObject);
}

} // namespace keycore::test
