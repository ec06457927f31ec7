// The object functions driven by the PKCS#11 clients people use: OpenSC's pkcs11-tool, GnuTLS's
// p11tool and NSS's certutil, each a process of its own loading the shared library, on the token of
// the fixture. This process checks what they did through PKCS#11 and SKF.
#include "object_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace keycore::test {
namespace {

// Counts matches that do not overlap, because each search resumes after the end of the previous
// match: "aa" in "aaaa" counts 2, and in "aaa" counts 1.
int CountOf(const std::string& text, const std::string& literal) {
    int count = 0;
    for (size_t at = text.find(literal); at != std::string::npos; at = text.find(literal, at + literal.size()))
        ++count;
    return count;
}

// Lets pkcs11-tool run as a separate process on the fixture's slot, while this process inspects
// the token's objects, files and containers through the fixture's helpers.
class ObjectClients : public ObjectTest {
protected:
    // stderr is merged into the captured output, so the tool's error messages appear in failed
    // assertions and are matched by CountOf along with its normal listing.
    vtoken::test::ToolResult Pkcs11Tool(const std::string& arguments) {
        return vtoken::test::RunShell("pkcs11-tool --module '" + std::string(KEYCORE_LIBRARY_PATH) + "' --slot " +
                                      std::to_string(m_slot) + " " + arguments + " 2>&1");
    }
    // Ends with a space so that further arguments can be appended directly after it.
    static constexpr const char* kLogin = "--login --pin 12345678 ";

    // The pair pkcs11-tool generates, as this process finds it by its label.
    CK_OBJECT_HANDLE FindByLabel(CK_OBJECT_CLASS objectClass, const std::string& label) {
        // Matching uses only class and label, so a result counts only when exactly one object
        // matches; zero means none, or more than one, and the tests use zero to mean "gone".
        const auto found = Find({{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
        return found.size() == 1 ? found[0] : 0;
    }
};

// Runs an object's life through pkcs11-tool alone: generate a pair, list it, store a certificate
// and a data object, read both back, then delete until nothing is listed.
TEST_F(ObjectClients, Pkcs11ToolGeneratesListsWritesReadsAndDeletes) {
    auto result = Pkcs11Tool(std::string(kLogin) + "--keypairgen --key-type rsa:2048 --id 01 --label demo");
    ASSERT_EQ(result.exitCode, 0) << result.out;

    result = Pkcs11Tool(std::string(kLogin) + "-O");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(CountOf(result.out, "Public Key Object; RSA 2048 bits"), 1) << result.out;
    EXPECT_EQ(CountOf(result.out, "Private Key Object; RSA"), 1) << result.out;
    // Each is expected twice because the public and the private key both carry the label and
    // CKA_ID given at generation.
    EXPECT_EQ(CountOf(result.out, "label:      demo"), 2) << result.out;
    EXPECT_EQ(CountOf(result.out, "ID:         01"), 2) << result.out;
    // Without the login the private key is not listed.
    result = Pkcs11Tool("-O");
    EXPECT_EQ(CountOf(result.out, "Public Key Object; RSA 2048 bits"), 1) << result.out;
    EXPECT_EQ(CountOf(result.out, "Private Key Object"), 0) << result.out;

    // A certificate for the generated key goes into its container.
    const CK_OBJECT_HANDLE publicKey = FindByLabel(CKO_PUBLIC_KEY, "demo");
    ASSERT_NE(publicKey, 0u);
    const EvpKey subject = PublicKey(Attribute(publicKey, CKA_MODULUS), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
    const Bytes certificate = Certificate(subject.get(), "demo user");
    WriteFile(m_dir + "/demo.der", certificate);
    result = Pkcs11Tool(std::string(kLogin) + "--write-object '" + m_dir +
                        "/demo.der' --type cert --id 01 --label democert");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    // The container name comes from the public key's file: substr(9) strips the nine-character
    // "PUB_EXCH_" prefix, so "PUB_EXCH_abc" yields "abc"; if several files match, the last one
    // wins.
    std::string container;
    for (const std::string& file : ObjectFiles())
        if (file.rfind("PUB_EXCH_", 0) == 0)
            container = file.substr(9);
    ASSERT_FALSE(container.empty());
    // The certificate, written with the same ID 01 as the pair, is expected in the same container,
    // stored under the CERT_EXCH_ prefix.
    EXPECT_EQ(ObjectFiles().count("CERT_EXCH_" + container), 1u);
    result = Pkcs11Tool("--read-object --type cert --id 01 --output-file '" + m_dir + "/back.der'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(ReadFile(m_dir + "/back.der"), certificate);

    // A data object, written, read back and deleted.
    WriteFile(m_dir + "/notes.bin", Bytes{'h', 'e', 'l', 'l', 'o'});
    result = Pkcs11Tool(std::string(kLogin) + "--write-object '" + m_dir + "/notes.bin' --type data --label notes");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    result = Pkcs11Tool(std::string(kLogin) + "--read-object --type data --label notes --output-file '" + m_dir +
                        "/notes.out'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    // The extra parentheses keep the commas inside the braced list from being read as separate
    // macro arguments.
    EXPECT_EQ(ReadFile(m_dir + "/notes.out"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_NE(FindByLabel(CKO_DATA, "notes"), 0u);
    result = Pkcs11Tool(std::string(kLogin) + "--delete-object --type data --label notes");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(FindByLabel(CKO_DATA, "notes"), 0u);

    // Deleting the private key takes its container, the public key and the certificate.
    result = Pkcs11Tool(std::string(kLogin) + "--delete-object --type privkey --id 01");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    // Checked through the container list rather than through PKCS#11, so the test shows the
    // storage itself was removed, not just hidden.
    EXPECT_EQ(Containers().count(container), 0u);
    result = Pkcs11Tool(std::string(kLogin) + "-O");
    // Every object header in the listing contains "Object;", so a count of zero means no objects
    // of any class are left, even after logging in.
    EXPECT_EQ(CountOf(result.out, "Object;"), 0) << result.out;
}

// Here the key pair is made by this process and only the certificate goes through GnuTLS; it is
// converted from DER to PEM before p11tool loads it.
TEST_F(ObjectClients, P11toolListsAndWritesCertificates) {
    ASSERT_EQ(vtoken::test::RunShell("command -v p11tool").exitCode, 0)
        << "p11tool is missing: scripts/setup installs it (Debian package gnutls-bin)";
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(1024, true, &publicKey, &privateKey), CKR_OK);
    const EvpKey subject = PublicKey(Attribute(publicKey, CKA_MODULUS), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
    const Bytes certificate = Certificate(subject.get(), "gnutls user");
    WriteFile(m_dir + "/user.der", certificate);
    ASSERT_EQ(vtoken::test::RunShell("openssl x509 -inform DER -in '" + m_dir + "/user.der' -out '" + m_dir +
                                     "/user.pem'")
                  .exitCode,
              0);
    // GNUTLS_PIN in the environment gives p11tool the PIN, so --login needs no prompt.
    const std::string p11tool = "GNUTLS_PIN=12345678 p11tool --provider '" + std::string(KEYCORE_LIBRARY_PATH) + "' ";
    auto result = vtoken::test::RunShell(p11tool + "--login --write --load-certificate '" + m_dir +
                                         "/user.pem' --label gnutls-cert 'pkcs11:token=vtoken' 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    result = vtoken::test::RunShell(p11tool + "--list-all-certs 'pkcs11:token=vtoken' 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(CountOf(result.out, "Type: X.509 Certificate"), 1) << result.out;
    EXPECT_EQ(CountOf(result.out, "Label: gnutls-cert"), 1) << result.out;
    // Keys are listed with --login, which lets the private key appear next to the public one; each
    // is expected exactly once at 1024 bits.
    result = vtoken::test::RunShell(p11tool + "--login --list-all 'pkcs11:token=vtoken' 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(CountOf(result.out, "Type: Private key (RSA-1024)"), 1) << result.out;
    EXPECT_EQ(CountOf(result.out, "Type: Public key (RSA-1024)"), 1) << result.out;
}

// Unlike the tests above, the certificate is created through PKCS#11 by this process; NSS only has
// to find it and the key through a module registered in a new database.
TEST_F(ObjectClients, NssCertutilListsCertificatesAndKeys) {
    ASSERT_EQ(vtoken::test::RunShell("command -v certutil && command -v modutil").exitCode, 0)
        << "certutil/modutil are missing: scripts/setup installs them (Debian package libnss3-tools)";
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(1024, true, &publicKey, &privateKey), CKR_OK);
    const EvpKey subject = PublicKey(Attribute(publicKey, CKA_MODULUS), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
    const Bytes certificate = Certificate(subject.get(), "nss user");
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(CreateCertificate(certificate, "nss-cert", &handle), CKR_OK);

    // The "sql:" prefix selects NSS's SQLite database format; the echo sends a newline to
    // modutil's confirmation prompt, and the whole chain fails if any step fails.
    const std::string db = "sql:" + m_dir + "/nssdb";
    ASSERT_EQ(vtoken::test::RunShell("mkdir -p '" + m_dir + "/nssdb' && certutil -N -d '" + db +
                                     "' --empty-password && echo | modutil -force -dbdir '" + db +
                                     "' -add keycore -libfile '" + KEYCORE_LIBRARY_PATH + "' >/dev/null")
                  .exitCode,
              0);
    // The token requires a login, so NSS asks for the PIN even to list certificates.
    WriteFile(m_dir + "/pin.txt", Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '\n'});
    // "-h all" lists certificates from every token, and token certificates are shown as
    // token:label, hence "vtoken:nss-cert".
    auto result = vtoken::test::RunShell("certutil -L -d '" + db + "' -h all -f '" + m_dir + "/pin.txt' 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(CountOf(result.out, "vtoken:nss-cert"), 1) << result.out;
    result = vtoken::test::RunShell("certutil -K -d '" + db + "' -h vtoken -f '" + m_dir + "/pin.txt' 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    // The key listing for the vtoken slot must contain "rsa" exactly once as a substring anywhere
    // in the output.
    EXPECT_EQ(CountOf(result.out, "rsa"), 1) << result.out;
}

} // namespace
} // namespace keycore::test

namespace keycore::test {
namespace {

// A small HID token carries 232 bytes of command data: 2048-bit keys and their certificates still go
// in and come out whole.
class HidObjectClients : public P11Test {};

// Uses its own single HID token instead of the ObjectTest token; the shared command string already
// holds the slot and the login, so every call below is authenticated.
TEST_F(HidObjectClients, Pkcs11ToolGeneratesAndImports2048BitKeysOnAHidToken) {
    const auto slots = InitializeWithTokens({{"--kind", "hid"}});
    ASSERT_EQ(slots.size(), 1u);
    const std::string tool = "pkcs11-tool --module '" + std::string(KEYCORE_LIBRARY_PATH) + "' --slot " +
                             std::to_string(slots[0]) + " --login --pin 12345678 ";
    const std::string dir = m_dir;
    auto result = vtoken::test::RunShell(tool + "--keypairgen --key-type rsa:2048 --id 01 --label made 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    // Makes a key and a self-signed certificate with OpenSSL, then writes the private key and the
    // certificate under ID 02; the && chain makes the exit code report the first failing step.
    result = vtoken::test::RunShell(
        "openssl genrsa -out '" + dir + "/k.pem' 2048 2>/dev/null && openssl rsa -in '" + dir +
        "/k.pem' -outform DER -out '" + dir + "/k.der' 2>/dev/null && openssl req -x509 -key '" + dir +
        "/k.pem' -subj /CN=imported -days 1 -outform DER -out '" + dir + "/c.der' && " + tool +
        "--write-object '" + dir + "/k.der' --type privkey --id 02 --label imported 2>&1 && " + tool +
        "--write-object '" + dir + "/c.der' --type cert --id 02 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    result = vtoken::test::RunShell(tool + "-O 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(CountOf(result.out, "Public Key Object; RSA 2048 bits"), 1) << result.out;
    // Two private keys, the generated one and the imported one, but only one public key, because
    // the import writes only a private key and a certificate.
    EXPECT_EQ(CountOf(result.out, "Private Key Object; RSA"), 2) << result.out;
    EXPECT_EQ(CountOf(result.out, "Certificate Object"), 1) << result.out;
    // The certificate came back whole.
    result = vtoken::test::RunShell(tool + "--read-object --type cert --id 02 --output-file '" + dir +
                                    "/back.der' 2>&1 && cmp '" + dir + "/c.der' '" + dir + "/back.der'");
    EXPECT_EQ(result.exitCode, 0) << result.out;
}

} // namespace
} // namespace keycore::test

namespace keycore::test {
namespace {

// pkcs11-tool signs with a token key, OpenSSL verifies with the public key pkcs11-tool exported.
TEST_F(ObjectClients, Pkcs11ToolSignaturesVerifyWithOpenSsl) {
    auto result = Pkcs11Tool(std::string(kLogin) + "--keypairgen --key-type rsa:2048 --id 07 --label signer");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    const std::string dir = m_dir;
    WriteFile(dir + "/data.txt", Bytes{'s', 'i', 'g', 'n', ' ', 'm', 'e'});
    result = Pkcs11Tool("--read-object --type pubkey --id 07 --output-file '" + dir + "/pub.der'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    ASSERT_EQ(vtoken::test::RunShell("openssl pkey -pubin -inform DER -in '" + dir + "/pub.der' -out '" + dir +
                                     "/pub.pem'")
                  .exitCode,
              0);
    // Each pass overwrites data.sig, so the OpenSSL check and the tool's own check in a pass both
    // test the signature made in that same pass.
    for (const char* mechanism : {"SHA256-RSA-PKCS", "SHA256-RSA-PKCS-PSS"}) {
        SCOPED_TRACE(mechanism);
        result = Pkcs11Tool(std::string(kLogin) + "--sign --id 07 --mechanism " + mechanism + " --input-file '" + dir +
                            "/data.txt' --output-file '" + dir + "/data.sig'");
        ASSERT_EQ(result.exitCode, 0) << result.out;
        // For PSS, OpenSSL must be told the padding mode, and saltlen:auto makes it accept the
        // salt length the token chose instead of requiring a fixed one.
        const std::string pss = std::string(mechanism).find("PSS") != std::string::npos
                                    ? " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:auto"
                                    : "";
        result = vtoken::test::RunShell("openssl dgst -sha256 -verify '" + dir + "/pub.pem'" + pss + " -signature '" +
                                        dir + "/data.sig' '" + dir + "/data.txt' 2>&1");
        EXPECT_EQ(result.exitCode, 0) << result.out;
        EXPECT_EQ(CountOf(result.out, "Verified OK"), 1) << result.out;
        // The tool checks its own signature on the token as well, without logging in, so the
        // token's public key must verify both PKCS#1 v1.5 and PSS signatures.
        result = Pkcs11Tool("--verify --id 07 --mechanism " + std::string(mechanism) + " --input-file '" + dir +
                            "/data.txt' --signature-file '" + dir + "/data.sig'");
        EXPECT_EQ(result.exitCode, 0) << result.out;
    }
}

} // namespace
} // namespace keycore::test
