// The token object store seen through PKCS#11: how objects become files and container contents on the
// token, how containers filled through SKF show as objects, and how the changes of other processes
// reach this one's searches.
#include "object_fixture.h"
#include "pkcs11/p11_env.h"
#include "pkcs11/p11_obj_base.h"
#include "pkcs11/slot_mgr.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <cstring>

namespace keycore::test {
namespace {

// Tests the token object store through PKCS#11, checking what each object operation leaves in the
// token's object files and containers, as listed by the fixture's ObjectFiles and Containers. Most
// tests create objects through PKCS#11 or through SKF calls on m_app, then compare the files, the
// containers, the attributes read back and the results of searches. Some tests log out to see
// which objects a search still shows. Faults armed on m_tokens[0] through Fault make commands fail
// or the token go away. The last test restarts the library for each command at which a search can
// be cut short. The constant is the attribute type read back from an imported RSA key to get the
// name of its container.
constexpr CK_ATTRIBUTE_TYPE kContainerNameType = 0x805A4B53;

// SKF functions take a non-const LPSTR, and the cast only lets literals and c_str() through, so
// the callee must not write through it.
LPSTR SkfText(const char* text) {
    return const_cast<LPSTR>(text);
}

// rfind(prefix, 0) tries position 0 only, so this is a starts-with test. std::set iterates in
// sorted order, so with several matches the last in sort order wins, and no match gives an empty
// string. Tests that expect exactly one such file use the result as that file.
std::string Only(const std::set<std::string>& names, const std::string& prefix) {
    std::string found;
    for (const std::string& name : names)
        if (name.rfind(prefix, 0) == 0)
            found = name;
    return found;
}

// Adds to ObjectTest a way to fill a container through SKF only, so that the PKCS#11 side meets
// objects it did not create itself.
class ObjectStore : public ObjectTest {
protected:
    // A container filled through SKF alone: a 1024-bit signature pair and its certificate, whose
    // common name is "skf user". Gives the certificate and the modulus.
    void FillContainerThroughSkf(const char* name, Bytes* pCertificate, Bytes* pModulus) {
        // Writing a container on the SKF side needs the user PIN. retry only receives the retry
        // count and is not read.
        ULONG retry = 0;
        ASSERT_EQ(SKF_VerifyPIN(m_app, USER_TYPE, SkfText(kDefaultPin), &retry), SAR_OK);
        HCONTAINER container = nullptr;
        ASSERT_EQ(SKF_CreateContainer(m_app, SkfText(name), &container), SAR_OK);
        RSAPUBLICKEYBLOB blob{};
        ASSERT_EQ(SKF_GenRSAKeyPair(container, 1024, &blob), SAR_OK);
        *pModulus = Bytes(blob.Modulus + sizeof blob.Modulus - 128, blob.Modulus + sizeof blob.Modulus);
        // The exponent 65537 is supplied here, because the blob's exponent field is not read.
        const EvpKey subject = PublicKey(*pModulus, Bytes{0x01, 0x00, 0x01});
        *pCertificate = Certificate(subject.get(), "skf user");
        // TRUE imports the certificate as the signature certificate, which goes with the signature
        // pair just generated. The const_cast is there because the call takes a non-const pointer.
        ASSERT_EQ(SKF_ImportCertificate(container, TRUE, const_cast<BYTE*>(pCertificate->data()),
                                        pCertificate->size()),
                  SAR_OK);
        // Only the handle is closed; the container and its contents stay for the PKCS#11 searches
        // that follow.
        SKF_CloseContainer(container);
    }
};

// Creates a token data object and checks its file name, the start of the file's bytes and the
// values read back.
TEST_F(ObjectStore, ATokenDataObjectIsAFileThatStartsWithItsClass) {
    const CK_OBJECT_HANDLE data = CreateData("notes", "payload");
    ASSERT_NE(data, 0u);
    const std::string file = Only(ObjectFiles(), "DATA_");
    // The name must be 5 characters of "DATA_" followed by 16 upper-case hex digits.
    ASSERT_EQ(file.size(), 5u + 16u);
    EXPECT_EQ(file.find_first_not_of("0123456789ABCDEF", 5), std::string::npos);
    const Bytes content = ReadObjectFile(file);
    ASSERT_GE(content.size(), 12u);
    // The first four bytes hold 0, which is the value of CKO_DATA, so the file starts with its
    // class. The other eight bytes are compared exactly as they stand.
    EXPECT_EQ(Bytes(content.begin(), content.begin() + 12), (Bytes{0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Text(data, CKA_LABEL), "notes");
    EXPECT_EQ(Text(data, CKA_VALUE), "payload");
}

TEST_F(ObjectStore, ASessionDataObjectStaysOffTheTokenAndGoesWithTheLastSession) {
    const CK_OBJECT_HANDLE data = CreateData("scratch", "x", false);
    ASSERT_NE(data, 0u);
    // The session object must not get a file on the token.
    EXPECT_EQ(Only(ObjectFiles(), "DATA_"), "");
    // This second session is opened before the first one closes, so that it can keep the session
    // object alive.
    const CK_SESSION_HANDLE second = OpenSession(m_slot, CKF_SERIAL_SESSION);
    EXPECT_EQ(Text(data, CKA_LABEL), "scratch");
    ASSERT_EQ(C_CloseSession(m_session), CKR_OK);
    // Another session of the slot is still open: the object stays.
    EXPECT_EQ(Attribute(data, CKA_LABEL, second), Bytes({'s', 'c', 'r', 'a', 't', 'c', 'h'}));
    ASSERT_EQ(C_CloseSession(second), CKR_OK);
    // Every session of the slot has now closed, so the object went with the last one. Its old
    // handle must be refused in the new session.
    m_session = OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(m_session, data, &label, 1), CKR_OBJECT_HANDLE_INVALID);
}

// One row of the generated-pair test: the key size, whether the pair is the exchange or the
// signature pair, and the file-name prefixes its two halves must carry.
struct PairCase {
    CK_ULONG bits;
    bool exchange;
    const char* publicPrefix;
    const char* privatePrefix;
};

// Runs as the ObjectTest fixture, once for each PairCase row.
class GeneratedPair : public ObjectTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(GeneratedPair, LivesInOneContainerWithFilesNamedByItsUse) {
    const PairCase& c = GetParam();
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(c.bits, c.exchange, &publicKey, &privateKey), CKR_OK);
    const std::set<std::string> files = ObjectFiles();
    const std::string publicFile = Only(files, c.publicPrefix);
    const std::string privateFile = Only(files, c.privatePrefix);
    ASSERT_FALSE(publicFile.empty());
    ASSERT_FALSE(privateFile.empty());
    // The container name is whatever follows the prefix in the public file's name. The private
    // file must carry the same name, and that name must be an existing container.
    const std::string container = publicFile.substr(std::strlen(c.publicPrefix));
    EXPECT_EQ(privateFile.substr(std::strlen(c.privatePrefix)), container);
    EXPECT_EQ(Containers().count(container), 1u);

    const Bytes modulus = Attribute(publicKey, CKA_MODULUS);
    EXPECT_EQ(modulus.size(), c.bits / 8);
    // Passes true for a signature pair and false for an exchange pair. The modulus held on the
    // token must equal the one PKCS#11 reports.
    EXPECT_EQ(modulus, SkfModulus(container, !c.exchange));
    EXPECT_EQ(Attribute(privateKey, CKA_MODULUS), modulus);
    CK_ULONG bits = 0;
    const Bytes bitsValue = Attribute(publicKey, CKA_MODULUS_BITS);
    // CKA_MODULUS_BITS is a CK_ULONG, so its value must be exactly that many bytes before it is
    // copied. memcpy avoids reading through a misaligned pointer into the byte buffer.
    ASSERT_EQ(bitsValue.size(), sizeof bits);
    std::memcpy(&bits, bitsValue.data(), sizeof bits);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(Attribute(publicKey, CKA_LOCAL), Bytes{CK_TRUE});
    // Asked for without an identifier, the pair gets its container's, as SKF-made pairs show.
    EXPECT_EQ(Text(publicKey, CKA_ID), container + (c.exchange ? "2" : "1"));
    EXPECT_EQ(Text(privateKey, CKA_ID), container + (c.exchange ? "2" : "1"));
    // The key is the token's: nothing of its private half is in the library or the file.
    CK_ATTRIBUTE exponent{CKA_PRIVATE_EXPONENT, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(m_session, privateKey, &exponent, 1), CKR_ATTRIBUTE_SENSITIVE);
    const Bytes file = ReadObjectFile(privateFile);
    // Looks in the private key's file for the first 16 bytes of the modulus and expects no match.
    // A window of 16 bytes catches a stored copy while making a chance match unlikely.
    EXPECT_EQ(std::search(file.begin(), file.end(), modulus.begin(), modulus.begin() + 16), file.end());
    // OpenSSL takes the modulus and exponent for an RSA key of that size.
    const EvpKey key = PublicKey(modulus, Attribute(publicKey, CKA_PUBLIC_EXPONENT));
    ASSERT_TRUE(key);
    // The rebuilt key must report the requested size, which shows the modulus keeps its full bit
    // length.
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), static_cast<int>(c.bits));
}

// Two rows cover both sizes and both uses: a 1024-bit exchange pair and a 2048-bit signature pair.
INSTANTIATE_TEST_SUITE_P(Sizes, GeneratedPair,
                         ::testing::Values(PairCase{1024, true, "PUB_EXCH_", "PRI_EXCH_"},
                                           PairCase{2048, false, "PUB_SIGN_", "PRI_SIGN_"}));

TEST_F(ObjectStore, AContainerFilledThroughSkfShowsAsCertificateAndKeys) {
    Bytes certificate, modulus;
    ASSERT_NO_FATAL_FAILURE(FillContainerThroughSkf("skfbox", &certificate, &modulus));

    // The container made through SKF is the only content of the token, so exactly one object of
    // each class is expected.
    const auto certificates = FindClass(CKO_CERTIFICATE);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(Attribute(certificates[0], CKA_VALUE), certificate);
    // The certificate follows the container-plus-use rule: a signature certificate in "skfbox"
    // gets "skfbox1".
    EXPECT_EQ(Text(certificates[0], CKA_ID), "skfbox1");
    // The label is taken from the certificate's common name, which the helper set to "skf user".
    EXPECT_EQ(Text(certificates[0], CKA_LABEL), "skf user");
    EXPECT_EQ(Attribute(certificates[0], CKA_SUBJECT), SubjectOf(certificate));

    const auto publicKeys = FindClass(CKO_PUBLIC_KEY);
    ASSERT_EQ(publicKeys.size(), 1u);
    EXPECT_EQ(Attribute(publicKeys[0], CKA_MODULUS), modulus);
    EXPECT_EQ(Text(publicKeys[0], CKA_ID), "skfbox1");
    const auto privateKeys = FindClass(CKO_PRIVATE_KEY);
    ASSERT_EQ(privateKeys.size(), 1u);
    EXPECT_EQ(Text(privateKeys[0], CKA_ID), "skfbox1");
    // The signature key is shown as able to sign but not to decrypt.
    EXPECT_EQ(Attribute(privateKeys[0], CKA_SIGN), Bytes{CK_TRUE});
    EXPECT_EQ(Attribute(privateKeys[0], CKA_DECRYPT), Bytes{CK_FALSE});
    // A search without a class finds the same three (and nothing twice).
    EXPECT_EQ(Find({}).size(), 3u);
    // The container's objects have no files of their own.
    EXPECT_TRUE(ObjectFiles().empty());

    // Without the user's login the private key is not shown.
    ASSERT_EQ(C_Logout(m_session), CKR_OK);
    // Once logged out, only the certificate and the public key remain visible: 3 objects minus the
    // private key gives 2.
    EXPECT_TRUE(FindClass(CKO_PRIVATE_KEY).empty());
    EXPECT_EQ(Find({}).size(), 2u);
}

TEST_F(ObjectStore, TheFilesOfAContainerDeletedElsewhereGoAtTheNextSearch) {
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(1024, true, &publicKey, &privateKey), CKR_OK);
    // substr(9) strips "PUB_EXCH_", which is nine characters long.
    const std::string container = Only(ObjectFiles(), "PUB_EXCH_").substr(9);
    ASSERT_FALSE(container.empty());
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(m_app, USER_TYPE, SkfText(kDefaultPin), &retry), SAR_OK);
    // The delete goes through SKF and past the library's own calls, so the next search is what
    // must notice it.
    ASSERT_EQ(SKF_DeleteContainer(m_app, SkfText(container.c_str())), SAR_OK);

    // That search drops both halves of the pair and removes their leftover files. The old handle
    // then becomes invalid.
    EXPECT_TRUE(Find({}).empty());
    EXPECT_TRUE(ObjectFiles().empty());
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(m_session, publicKey, &label, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectStore, ACertificateJoinsTheContainerOfItsKeyAndDestroyingTheKeyTakesThemAll) {
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(1024, true, &publicKey, &privateKey), CKR_OK);
    // The certificate is issued for the generated public key, so the store can match it to that
    // key's container.
    const EvpKey subject = PublicKey(Attribute(publicKey, CKA_MODULUS), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
    const Bytes certificate = Certificate(subject.get(), "token user");
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(CreateCertificate(certificate, "", &handle), CKR_OK);

    const std::string container = Only(ObjectFiles(), "PUB_EXCH_").substr(9);
    // The certificate's file carries the same container name after "CERT_EXCH_", because it joined
    // the exchange pair's container.
    EXPECT_EQ(Only(ObjectFiles(), "CERT_EXCH_"), "CERT_EXCH_" + container);
    HCONTAINER skfContainer = nullptr;
    ASSERT_EQ(SKF_OpenContainer(m_app, SkfText(container.c_str()), &skfContainer), SAR_OK);
    Bytes exported(4096);
    ULONG exportedLen = exported.size();
    // FALSE asks for the exchange certificate. The 4096-byte buffer is cut down to the length SKF
    // returns.
    ASSERT_EQ(SKF_ExportCertificate(skfContainer, FALSE, exported.data(), &exportedLen), SAR_OK);
    exported.resize(exportedLen);
    SKF_CloseContainer(skfContainer);
    EXPECT_EQ(exported, certificate);

    // The certificate alone cannot go without the keys of its container.
    EXPECT_EQ(C_DestroyObject(m_session, handle), CKR_ACTION_PROHIBITED);
    // Destroying the private key removes the whole container: both keys, the certificate and all
    // their files. After that the certificate's handle is invalid too.
    ASSERT_EQ(C_DestroyObject(m_session, privateKey), CKR_OK);
    EXPECT_EQ(Containers().count(container), 0u);
    EXPECT_TRUE(ObjectFiles().empty());
    EXPECT_TRUE(Find({}).empty());
    EXPECT_EQ(C_DestroyObject(m_session, handle), CKR_OBJECT_HANDLE_INVALID);
}

// Writing a certificate into a container needs the user: without the login C_CreateObject says so
// (clients such as NSS's certutil then log in and try again) and leaves the token as it was, whether
// the certificate's key is on the token or not.
TEST_F(ObjectStore, ATokenCertificateNeedsTheUserAndTheTokenStaysAsItWasWithout) {
    // This pair gives the first case below a key on the token for its certificate to join.
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(1024, true, &publicKey, &privateKey), CKR_OK);
    const EvpKey tokenKey = PublicKey(Attribute(publicKey, CKA_MODULUS), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
    const EvpKey otherKey = NewRsaKey(1024);
    // One case issues a certificate for the token's key. The other issues one for a key that
    // exists only in OpenSSL.
    const struct {
        const char* name;
        EVP_PKEY* subject;
    } cases[] = {{"key on the token", tokenKey.get()}, {"no key on the token", otherKey.get()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes certificate = Certificate(c.subject, "not yet");
        // The snapshots are taken while logged in, so they can be compared after the refused
        // create.
        const std::set<std::string> filesBefore = ObjectFiles();
        const std::set<std::string> containersBefore = Containers();
        ASSERT_EQ(C_Logout(m_session), CKR_OK);
        CK_OBJECT_HANDLE handle = 0;
        // While logged out, the create must fail with CKR_USER_NOT_LOGGED_IN and change no file
        // and no container.
        EXPECT_EQ(CreateCertificate(certificate, "cert", &handle), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(ObjectFiles(), filesBefore);
        EXPECT_EQ(Containers(), containersBefore);
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        EXPECT_TRUE(Find({{CKA_CLASS, &certificateClass, sizeof certificateClass}}).empty());

        ASSERT_EQ(C_Login(m_session, CKU_USER, Pin(kDefaultPin), 8), CKR_OK);
        ASSERT_EQ(CreateCertificate(certificate, "cert", &handle), CKR_OK);
        EXPECT_EQ(Attribute(handle, CKA_VALUE), certificate);
        ASSERT_EQ(C_Logout(m_session), CKR_OK);
        // Once written, the certificate is public: it shows without the login.
        EXPECT_EQ(Find({{CKA_CLASS, &certificateClass, sizeof certificateClass}}).size(), 1u);
        ASSERT_EQ(C_Login(m_session, CKU_USER, Pin(kDefaultPin), 8), CKR_OK);
        // The clean-up differs per case. With the key on the token, destroying the private key
        // takes the certificate with it, since the certificate alone is refused. Without a key,
        // the certificate is destroyed directly. Either way, the next case starts with no
        // certificate, and the first case's pair is gone by then.
        if (c.subject == tokenKey.get()) {
            ASSERT_EQ(C_DestroyObject(m_session, privateKey), CKR_OK);
        } else {
            ASSERT_EQ(C_DestroyObject(m_session, handle), CKR_OK);
        }
        EXPECT_TRUE(Find({{CKA_CLASS, &certificateClass, sizeof certificateClass}}).empty());
    }
}

// A token RSA public key takes a container of its own just the same.
TEST_F(ObjectStore, ATokenPublicKeyNeedsTheUserAndTheTokenStaysAsItWasWithout) {
    const EvpKey key = NewRsaKey(1024);
    Bytes n = RsaNumber(key.get(), OSSL_PKEY_PARAM_RSA_N);
    Bytes e = RsaNumber(key.get(), OSSL_PKEY_PARAM_RSA_E);
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    // n and e are the big-endian bytes OpenSSL gives for the key, set as the modulus and public
    // exponent of a token public key that can verify.
    std::vector<CK_ATTRIBUTE> publicKey = {{CKA_CLASS, &publicClass, sizeof publicClass},
                                           {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                           {CKA_TOKEN, &yes, 1},
                                           {CKA_VERIFY, &yes, 1},
                                           {CKA_MODULUS, n.data(), n.size()},
                                           {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
    ASSERT_EQ(C_Logout(m_session), CKR_OK);
    CK_OBJECT_HANDLE handle = 0;
    // Refused while logged out, and it leaves no file, no container and no visible object.
    EXPECT_EQ(C_CreateObject(m_session, publicKey.data(), publicKey.size(), &handle), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(ObjectFiles().empty());
    EXPECT_TRUE(Containers().empty());
    EXPECT_TRUE(Find({}).empty());

    ASSERT_EQ(C_Login(m_session, CKU_USER, Pin(kDefaultPin), 8), CKR_OK);
    ASSERT_EQ(C_CreateObject(m_session, publicKey.data(), publicKey.size(), &handle), CKR_OK);
    EXPECT_EQ(Attribute(handle, CKA_MODULUS), n);
    ASSERT_EQ(C_Logout(m_session), CKR_OK);
    // Once written, the public key is found without the login.
    EXPECT_EQ(Find({{CKA_CLASS, &publicClass, sizeof publicClass}}).size(), 1u);
}

TEST_F(ObjectStore, AnImportedRsaKeyGoesToAContainerAndLeavesNoPrivatePartsBehind) {
    const EvpKey key = NewRsaKey(1024);
    const Bytes n = RsaNumber(key.get(), OSSL_PKEY_PARAM_RSA_N);
    CK_OBJECT_HANDLE handle = 0;
    // The files and the SkfModulus lookup checked next are the exchange ones, matching the true
    // passed to CreateRsaPrivateKey.
    ASSERT_EQ(CreateRsaPrivateKey(key.get(), true, &handle), CKR_OK);
    // The container-name attribute returns the name of the key's container directly.
    const std::string container = Text(handle, kContainerNameType);
    ASSERT_FALSE(container.empty());
    EXPECT_EQ(Containers().count(container), 1u);
    EXPECT_EQ(SkfModulus(container, false), n);
    EXPECT_EQ(Only(ObjectFiles(), "PRI_EXCH_"), "PRI_EXCH_" + container);

    // Reaches into the library's slot object under the slot lock, which is held for the rest of
    // the test, to inspect stored attributes that PKCS#11 would not return.
    CSlot* slot = KVCSP11Env::Instance()->SlotManager().GetSlot(m_slot);
    CSlotLockHolder lock(*slot);
    const std::shared_ptr<CP11ObjBase> object = slot->GetObject(handle);
    ASSERT_TRUE(object);
    for (CK_ATTRIBUTE_TYPE type :
         {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
        const CP11ObjAttr* attribute = object->GetAttr(type);
        ASSERT_NE(attribute, nullptr) << type;
        // Each private component attribute must still exist but be empty. The values went to the
        // token and no copy stays in the library.
        EXPECT_EQ(attribute->GetLength(), 0u) << type;
    }
}

TEST_F(ObjectStore, ATokenGenericSecretIsAcceptedButNotWritten) {
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_BBOOL yes = CK_TRUE;
    Bytes value(32, 0x5A);
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &secretClass, sizeof secretClass},
        {CKA_KEY_TYPE, &generic, sizeof generic},
        {CKA_TOKEN, &yes, 1},
        {CKA_VALUE, value.data(), value.size()},
    };
    CK_OBJECT_HANDLE handle = 0;
    // The token secret is accepted, yet the next check expects no file to be written for it.
    ASSERT_EQ(C_CreateObject(m_session, attributes, 4, &handle), CKR_OK);
    EXPECT_TRUE(ObjectFiles().empty());
}

TEST_F(ObjectStore, AChangedDataObjectLeavesNoOldFileBehind) {
    const CK_OBJECT_HANDLE data = CreateData("before", "v");
    const std::string first = Only(ObjectFiles(), "DATA_");
    char label[] = "after";
    // 5 is the length of "after" without its terminating NUL.
    CK_ATTRIBUTE change{CKA_LABEL, label, 5};
    ASSERT_EQ(C_SetAttributeValue(m_session, data, &change, 1), CKR_OK);
    const std::set<std::string> files = ObjectFiles();
    ASSERT_EQ(files.size(), 1u);
    // Exactly one file must remain after the change, and its name must differ from the first one,
    // so the old file was not left behind.
    EXPECT_NE(*files.begin(), first);
    EXPECT_EQ(Text(data, CKA_LABEL), "after");
    // The store reads back what was written.
    const auto found = Find({{CKA_LABEL, label, 5}});
    EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{data});
}

TEST_F(ObjectStore, ABrokenObjectFileIsSkippedAndTheOthersLoad) {
    CreateData("good", "v");
    // A record that runs past the end, and bytes that are no block at all.
    WriteObjectFile("DATA_00000000000000AA", Bytes{0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0x40, 0, 0, 0, 'x'});
    WriteObjectFile("DATA_00000000000000BB", Bytes{0xFF});
    WriteObjectFile("PUB_EXCH_nosuchbox", Bytes(40, 0xEE));
    // Only the good object is required to load; the broken files must not stop the search.
    const auto found = FindClass(CKO_DATA);
    std::vector<std::string> labels;
    for (CK_OBJECT_HANDLE handle : found)
        labels.push_back(Text(handle, CKA_LABEL));
    EXPECT_NE(std::find(labels.begin(), labels.end(), "good"), labels.end());
    // A key file of a container that does not exist is a leftover and goes.
    EXPECT_EQ(ObjectFiles().count("PUB_EXCH_nosuchbox"), 0u);
}

} // namespace
} // namespace keycore::test

namespace keycore::test {
namespace {

// One row of the secret-key generation table: the mechanism, the CKA_VALUE_LEN to pass, whether
// the key goes on the token, the expected result, and on success the value length and the file
// prefix.
struct SecretGeneration {
    const char* what;
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG length; // 0: none given
    bool onToken;
    CK_RV expected;
    size_t valueLength;
    const char* filePrefix; // the file a token key gets, or nullptr
};

TEST_F(ObjectStore, GeneratedSecretKeysHaveTheirLengthsAndTokenOnesTheirFiles) {
    // AES without a length gets 16 bytes, and 20 bytes is no AES key size. DES3 always has 24
    // bytes. 257 bytes is more than RC4 takes. A mechanism number in the vendor range is refused.
    const SecretGeneration cases[] = {
        {"AES by default", CKM_AES_KEY_GEN, 0, false, CKR_OK, 16, nullptr},
        {"AES-256 on the token", CKM_AES_KEY_GEN, 32, true, CKR_OK, 32, "AES_"},
        {"AES of 20 bytes", CKM_AES_KEY_GEN, 20, false, CKR_DATA_LEN_RANGE, 0, nullptr},
        {"DES3 on the token", CKM_DES3_KEY_GEN, 0, true, CKR_OK, 24, "DES3_"},
        {"RC4 of 257 bytes", CKM_RC4_KEY_GEN, 257, false, CKR_DATA_LEN_RANGE, 0, nullptr},
        {"generic secret", CKM_GENERIC_SECRET_KEY_GEN, 48, false, CKR_OK, 48, nullptr},
        {"a vendor generator", 0x80000029, 16, false, CKR_MECHANISM_INVALID, 0, nullptr},
    };
    for (const SecretGeneration& c : cases) {
        SCOPED_TRACE(c.what);
        CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
        CK_BBOOL token = c.onToken ? CK_TRUE : CK_FALSE;
        CK_BBOOL no = CK_FALSE;
        CK_ULONG length = c.length;
        // CKA_SENSITIVE is false so that CKA_VALUE can be read back to check its length.
        std::vector<CK_ATTRIBUTE> attributes = {{CKA_TOKEN, &token, 1}, {CKA_SENSITIVE, &no, 1}};
        // A zero length leaves CKA_VALUE_LEN out, which tests the mechanism's default.
        if (length != 0)
            attributes.push_back({CKA_VALUE_LEN, &length, sizeof length});
        const std::set<std::string> before = ObjectFiles();
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(C_GenerateKey(m_session, &mechanism, attributes.data(), attributes.size(), &key), c.expected);
        // A row that is meant to fail ends at the result code.
        if (c.expected != CKR_OK)
            continue;
        EXPECT_EQ(Attribute(key, CKA_VALUE).size(), c.valueLength);
        // CKA_CLASS must come back as a CK_ULONG.
        EXPECT_EQ(Attribute(key, CKA_CLASS).size(), sizeof(CK_ULONG));
        // The files this generation added are the difference from the snapshot. A session key must
        // add none, and a token key exactly one starting with the row's prefix.
        std::set<std::string> added;
        for (const std::string& name : ObjectFiles())
            if (before.count(name) == 0)
                added.insert(name);
        if (c.filePrefix == nullptr) {
            EXPECT_TRUE(added.empty());
        } else {
            ASSERT_EQ(added.size(), 1u);
            EXPECT_EQ(added.begin()->rfind(c.filePrefix, 0), 0u);
        }
    }
}

TEST_F(ObjectStore, ADiffieHellmanPairAgreesWithOpenSsl) {
    // RFC 3526's 2048-bit group, base 2.
    const Bytes prime = vtoken::test::FromHex(
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
        "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
        "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
        "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
        "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
        "15728E5A8AACAA68FFFFFFFFFFFFFFFF");
    CK_BYTE base = 2;
    // Asks for a 256-bit private value x.
    CK_ULONG valueBits = 256;
    CK_BBOOL no = CK_FALSE;
    CK_MECHANISM mechanism{CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &no, 1},
                                     {CKA_PRIME, const_cast<unsigned char*>(prime.data()), prime.size()},
                                     {CKA_BASE, &base, 1}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &no, 1}, {CKA_VALUE_BITS, &valueBits, sizeof valueBits}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(C_GenerateKeyPair(m_session, &mechanism, publicTemplate, 3, privateTemplate, 2, &publicKey, &privateKey),
              CKR_OK);
    // The public value is base^x mod p for the private x: OpenSSL computes it again.
    const Bytes y = Attribute(publicKey, CKA_VALUE);
    const Bytes x = Attribute(privateKey, CKA_VALUE);
    ASSERT_FALSE(x.empty());
    // Computes 2^x mod p with BIGNUM from the big-endian bytes of p and x, then compares the
    // result with the token's y.
    BN_CTX* context = BN_CTX_new();
    BIGNUM* p = BN_bin2bn(prime.data(), static_cast<int>(prime.size()), nullptr);
    BIGNUM* g = BN_new();
    BN_set_word(g, 2);
    BIGNUM* secret = BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr);
    BIGNUM* expected = BN_new();
    BN_mod_exp(expected, g, secret, p, context);
    BIGNUM* given = BN_bin2bn(y.data(), static_cast<int>(y.size()), nullptr);
    EXPECT_EQ(BN_cmp(expected, given), 0);
    // BN_clear_free wipes each number, including the secret x, before freeing it.
    for (BIGNUM* number : {p, g, secret, expected, given})
        BN_clear_free(number);
    BN_CTX_free(context);
    // A session Diffie-Hellman pair must not take up a container.
    EXPECT_TRUE(Containers().empty());
}

} // namespace
} // namespace keycore::test

namespace keycore::test {
namespace {

// A generation the token refuses or loses on the way: a result code that says so (never a status word
// or a general error), and nothing of the generation left on the token.
TEST_F(ObjectStore, AFailedPairGenerationSaysWhyAndLeavesNothing) {
    struct Case {
        const char* fault;
        bool exchange;
        CK_RV expected;
    } cases[] = {
        {"sw:INS=0x40,SW=0x6A84", true, CKR_DEVICE_ERROR},   // the container refused
        {"sw:INS=0x54,SW=0x6A80", false, CKR_DEVICE_ERROR},  // the signature pair refused
        {"sw:INS=0x55,SW=0x6A80", true, CKR_DEVICE_ERROR},   // the exchange pair refused
        {"unplug-mid", true, CKR_DEVICE_REMOVED},            // the token pulled at the first command
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::set<std::string> containersBefore = Containers();
        // Arms the case's fault on the token before the generation runs.
        Fault(m_tokens[0], {c.fault});
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        EXPECT_EQ(GeneratePair(1024, c.exchange, &publicKey, &privateKey), c.expected);
        // The removal case is last in the table, so breaking here skips no other row, and no clear
        // is sent to a token that is gone.
        if (c.expected == CKR_DEVICE_REMOVED)
            break; // the token is gone; the other cases ran before
        // The fault is cleared before the checks so that they run on a working token.
        Fault(m_tokens[0], {"clear"});
        EXPECT_EQ(Containers(), containersBefore);
        EXPECT_TRUE(ObjectFiles().empty());
    }
}

} // namespace
} // namespace keycore::test

namespace keycore::test {
namespace {

// A token pulled out at any command of a search (object files, containers of files, a container filled
// through SKF alone): the search says the device was removed, never a general error, and a search that
// answers CKR_OK found everything.
TEST_F(ObjectStore, ATokenPulledAtAnyCommandOfASearchIsDeviceRemoved) {
    ASSERT_NE(CreateData("notes", "payload"), 0u);
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(1024, true, &publicKey, &privateKey), CKR_OK);
    Bytes certificate, modulus;
    ASSERT_NO_FATAL_FAILURE(FillContainerThroughSkf("skfbox", &certificate, &modulus));
    // The test's own SKF handles are closed before the library is restarted and the token pulled,
    // and they are set to null.
    SKF_CloseApplication(m_app);
    m_app = nullptr;
    SKF_DisConnectDev(m_dev);
    m_dev = nullptr;
    // Without the login: the data object, the generated public key, the SKF certificate and public key.
    ASSERT_EQ(C_Logout(m_session), CKR_OK);
    const size_t everything = Find({}).size();
    ASSERT_EQ(everything, 4u);

    const std::string serial = m_tokens[0].serial;
    bool completed = false;
    // Each pass restarts the library, arms an unplug after skip commands and runs a search. The
    // loop stops at the first skip count whose search completes, trying at most 200. For example,
    // skip 0 pulls the token at the search's first command.
    for (unsigned skip = 0; skip < 200 && !completed; ++skip) {
        SCOPED_TRACE("pulled after " + std::to_string(skip) + " commands of the search");
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_TRUE(WaitForPresentSlots(1));
        // The slot is looked up again after each restart rather than reused.
        m_slot = PresentSlots()[0];
        m_session = OpenSession(m_slot, CKF_SERIAL_SESSION);
        Fault(m_tokens[0], {"unplug-mid:" + std::to_string(skip)});
        const CK_RV rv = C_FindObjectsInit(m_session, nullptr, 0);
        if (rv == CKR_OK) {
            // Room for one object more than expected, so an extra object would show in count.
            std::vector<CK_OBJECT_HANDLE> found(everything + 1);
            CK_ULONG count = 0;
            EXPECT_EQ(C_FindObjects(m_session, found.data(), found.size(), &count), CKR_OK);
            EXPECT_EQ(count, everything) << "a search that succeeded left objects out";
            EXPECT_EQ(C_FindObjectsFinal(m_session), CKR_OK);
            Fault(m_tokens[0], {"clear"});
            completed = true;
            continue;
        }
        // A search cut short must report the removal. The test then waits for the slot to empty
        // and plugs in a token with the same serial for the next pass.
        EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
        ASSERT_TRUE(WaitForPresentSlots(0));
        m_tokens[0] = Plug({"--kind", "bot", "--serial", serial});
    }
    // Fails if 200 cuts were not enough for any search to finish.
    EXPECT_TRUE(completed);
}

} // namespace
} // namespace keycore::test
