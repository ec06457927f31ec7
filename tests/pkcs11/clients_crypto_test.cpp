// The cryptographic functions driven by the clients people use: OpenSC's pkcs11-tool (its self test,
// AES encryption and decryption of files) and OpenSSL 3 through the PKCS#11 engine (a self-signed
// certificate and a signature made with a token key). Each client is a process of its own loading the
// shared library; OpenSSL judges the results. Every client run is bounded by `timeout`.
#include "object_fixture.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace keycore::test {
namespace {

std::string Hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// The lines of the text that contain the literal.
std::vector<std::string> LinesWith(const std::string& text, const std::string& literal) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(literal) != std::string::npos)
            lines.push_back(line);
    return lines;
}

// Any command line of a client, stopped after two minutes should it hang.
vtoken::test::ToolResult Client(const std::string& command) {
    return vtoken::test::RunShell("timeout 120 " + command + " 2>&1");
}

class CryptoClients : public ObjectTest {
protected:
    vtoken::test::ToolResult Pkcs11Tool(const std::string& arguments) {
        return Client("pkcs11-tool --module '" + std::string(KEYCORE_LIBRARY_PATH) + "' --slot " +
                      std::to_string(m_slot) + " " + arguments);
    }
    static constexpr const char* kLogin = "--login --pin 12345678 ";

    // A token AES key of that value, found by clients through its CKA_ID and label.
    CK_OBJECT_HANDLE TokenAesKey(const Bytes& value, const Bytes& id, const std::string& label) {
        CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
        CK_KEY_TYPE aes = CKK_AES;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                     {CKA_KEY_TYPE, &aes, sizeof aes},
                                     {CKA_TOKEN, &yes, 1},
                                     {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()},
                                     {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                     {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()},
                                     {CKA_ENCRYPT, &yes, 1},
                                     {CKA_DECRYPT, &yes, 1}};
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(C_CreateObject(m_session, attributes, 8, &handle), CKR_OK);
        return handle;
    }
    // The public key object with that label, as an OpenSSL key.
    EvpKey TokenPublicKey(const std::string& label) {
        CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
        const auto found = Find({{CKA_CLASS, &publicClass, sizeof publicClass},
                                 {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
        if (found.size() != 1)
            return nullptr;
        return PublicKey(Attribute(found[0], CKA_MODULUS), Attribute(found[0], CKA_PUBLIC_EXPONENT));
    }
};

// The tool's self test with a 2048-bit pair and an AES-256 key on the token: random numbers, digests,
// signatures of every mechanism it tries, verification and RSA decryption. (This version of the tool
// tests no secret-key cipher; the AES key only has to be there and not disturb it.)
TEST_F(CryptoClients, Pkcs11ToolSelfTestPasses) {
    auto result = Pkcs11Tool(std::string(kLogin) + "--keypairgen --key-type rsa:2048 --id 01 --label selftest");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    result = Pkcs11Tool(std::string(kLogin) + "--keygen --key-type AES:32 --id 02 --label selftest-aes");
    ASSERT_EQ(result.exitCode, 0) << result.out;

    result = Pkcs11Tool(std::string(kLogin) + "--test");
    // The tool ends with 0 whatever it counted; its verdict is the count it prints last.
    EXPECT_EQ(result.exitCode, 0) << result.out;
    // Its one complaint: a random request of length 0, which the module refuses with CKR_ARGUMENTS_BAD.
    const auto errors = LinesWith(result.out, "ERR");
    ASSERT_EQ(errors.size(), 1u) << result.out;
    EXPECT_NE(errors[0].find("C_GenerateRandom(buf1,0) failed: CKR_ARGUMENTS_BAD"), std::string::npos) << result.out;
    EXPECT_EQ(LinesWith(result.out, "1 errors").size(), 1u) << result.out;
    EXPECT_TRUE(LinesWith(result.out, "failed").size() == 1 && LinesWith(result.out, "mismatch").empty() &&
                LinesWith(result.out, "invalid").empty())
        << result.out;

    EXPECT_EQ(LinesWith(result.out, "all 4 digest functions seem to work").size(), 1u) << result.out;
    for (const char* digest : {"MD5: OK", "SHA-1: OK", "SHA256: OK"})
        EXPECT_EQ(LinesWith(result.out, digest).size(), 1u) << digest << "\n" << result.out;
    // The key was found and used by the signature, verification and decryption parts.
    EXPECT_EQ(LinesWith(result.out, "testing key 0 (selftest)").size(), 3u) << result.out;
    EXPECT_EQ(LinesWith(result.out, "all 4 signature functions seem to work").size(), 1u) << result.out;
    // Each mechanism signed and verified; RSA-X-509 and RSA-PKCS also decrypted.
    const struct {
        const char* line;
        size_t times;
    } passed[] = {{"    RSA-X-509: OK", 3},
                  {"    RSA-PKCS: OK", 3},
                  {"    SHA1-RSA-PKCS: OK", 2},
                  {"    MD5-RSA-PKCS: OK", 2},
                  {"    SHA256-RSA-PKCS: OK", 1}};
    for (const auto& p : passed)
        EXPECT_EQ(LinesWith(result.out, p.line).size(), p.times) << p.line << "\n" << result.out;
    // OAEP decrypts with a label and without one (the tool prints each verdict on a line of its own;
    // without a label it passes `source` 0, which the module reads as an empty label).
    std::istringstream lines(result.out);
    size_t oaepOk = 0;
    for (std::string line; std::getline(lines, line);)
        oaepOk += line == "OK" ? 1 : 0;
    EXPECT_EQ(oaepOk, 2u) << result.out;
    EXPECT_EQ(LinesWith(result.out, "Mechanism not supported").size(), 0u) << result.out;
}

// pkcs11-tool encrypts and decrypts files with a token AES-256 key of a known value, CBC with padding;
// OpenSSL's `enc` makes the same cipher text and reads the tool's.
TEST_F(CryptoClients, Pkcs11ToolAesCbcPadAgreesWithOpenSslEnc) {
    Bytes value(32), iv(16);
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<unsigned char>(0x90 + i * 3);
    for (size_t i = 0; i < iv.size(); ++i)
        iv[i] = static_cast<unsigned char>(0x0F * i + 1);
    ASSERT_NE(TokenAesKey(value, Bytes{0x0A, 0x0B}, "file-key"), 0u);
    const std::string dir = m_dir;
    const std::string tool = std::string(kLogin) + "--id 0a0b --mechanism AES-CBC-PAD --iv " + Hex(iv) + " ";
    const std::string openssl = "openssl enc -aes-256-cbc -K " + Hex(value) + " -iv " + Hex(iv) + " ";

    // Below, at and above one block, and over the tool's and the token's 1024-byte pieces.
    for (const size_t length : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(1024), size_t(2500)}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        Bytes plain(length);
        for (size_t i = 0; i < length; ++i)
            plain[i] = static_cast<unsigned char>(i * 11 + 5);
        WriteFile(dir + "/plain", plain);
        std::remove((dir + "/tool.enc").c_str());
        std::remove((dir + "/tool.dec").c_str());

        auto result = Client(openssl + "-in '" + dir + "/plain' -out '" + dir + "/openssl.enc'");
        ASSERT_EQ(result.exitCode, 0) << result.out;
        const Bytes expected = ReadFile(dir + "/openssl.enc");
        ASSERT_EQ(expected.size(), (length / 16 + 1) * 16);

        result = Pkcs11Tool(tool + "--encrypt --input-file '" + dir + "/plain' --output-file '" + dir + "/tool.enc'");
        ASSERT_EQ(result.exitCode, 0) << result.out;
        EXPECT_EQ(Hex(ReadFile(dir + "/tool.enc")), Hex(expected));
        result = Client(openssl + "-d -in '" + dir + "/tool.enc' -out '" + dir + "/openssl.dec'");
        EXPECT_EQ(result.exitCode, 0) << result.out;
        EXPECT_EQ(ReadFile(dir + "/openssl.dec"), plain);

        result =
            Pkcs11Tool(tool + "--decrypt --input-file '" + dir + "/openssl.enc' --output-file '" + dir + "/tool.dec'");
        ASSERT_EQ(result.exitCode, 0) << result.out;
        EXPECT_EQ(ReadFile(dir + "/tool.dec"), plain);
    }

    // A cipher text whose padding does not check out is refused at the final step (the tool has
    // already written the parts before it, and ends with an error).
    Bytes tampered = ReadFile(dir + "/openssl.enc");
    ASSERT_GE(tampered.size(), 32u);
    tampered[tampered.size() - 17] ^= 0x01; // the last padding byte, through the CBC chain
    WriteFile(dir + "/tampered.enc", tampered);
    const auto result =
        Pkcs11Tool(tool + "--decrypt --input-file '" + dir + "/tampered.enc' --output-file '" + dir + "/tool.dec'");
    EXPECT_NE(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("C_DecryptFinal failed: rv = CKR_ENCRYPTED_DATA_INVALID"), std::string::npos)
        << result.out;
}

// OpenSSL 3 with the PKCS#11 engine and this module: a self-signed certificate made with a token key
// (`openssl req -x509`), and a SHA-256 signature (`openssl dgst -sign`), both checked by OpenSSL with
// the token's public key.
TEST_F(CryptoClients, OpenSslEngineSignsCertificatesAndDataWithATokenKey) {
    const char* engine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
    ASSERT_EQ(vtoken::test::RunShell(std::string("test -f ") + engine).exitCode, 0)
        << "OpenSSL's PKCS#11 engine is missing: scripts/setup installs it (Debian package libengine-pkcs11-openssl)";
    auto result = Pkcs11Tool(std::string(kLogin) + "--keypairgen --key-type rsa:2048 --id 0e --label engine-key");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    const EvpKey tokenKey = TokenPublicKey("engine-key");
    ASSERT_NE(tokenKey, nullptr);

    const std::string dir = m_dir;
    std::ofstream(dir + "/openssl.cnf") << "openssl_conf = openssl_init\n"
                                           "[openssl_init]\nengines = engine_section\n"
                                           "[engine_section]\npkcs11 = pkcs11_section\n"
                                           "[pkcs11_section]\nengine_id = pkcs11\n"
                                        << "dynamic_path = " << engine << "\n"
                                        << "MODULE_PATH = " << KEYCORE_LIBRARY_PATH << "\ninit = 0\n";
    const std::string openssl = "env OPENSSL_CONF='" + dir + "/openssl.cnf' openssl ";
    const std::string uri = "'pkcs11:token=vtoken;object=engine-key;type=private?pin-value=12345678'";

    result = Client(openssl + "req -x509 -new -engine pkcs11 -keyform engine -key " + uri +
                    " -sha256 -days 2 -subj /CN=engine-test -out '" + dir + "/cert.pem'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    result = Client("openssl verify -CAfile '" + dir + "/cert.pem' '" + dir + "/cert.pem'");
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("cert.pem: OK"), std::string::npos) << result.out;
    // The certificate carries the token's public key.
    FILE* file = std::fopen((dir + "/cert.pem").c_str(), "r");
    ASSERT_NE(file, nullptr);
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(certificate), tokenKey.get()), 1);
    X509_free(certificate);

    // A signature of a file, verified with the public key pkcs11-tool exports.
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 29 + 7);
    WriteFile(dir + "/data.bin", data);
    result = Pkcs11Tool("--read-object --type pubkey --id 0e --output-file '" + dir + "/pub.der'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    result = Client("openssl pkey -pubin -inform DER -in '" + dir + "/pub.der' -out '" + dir + "/pub.pem'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    result = Client(openssl + "dgst -sha256 -engine pkcs11 -keyform engine -sign " + uri + " -out '" + dir +
                    "/data.sig' '" + dir + "/data.bin'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(ReadFile(dir + "/data.sig").size(), 256u);
    result = Client("openssl dgst -sha256 -verify '" + dir + "/pub.pem' -signature '" + dir + "/data.sig' '" + dir +
                    "/data.bin'");
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("Verified OK"), std::string::npos) << result.out;
    // The same signature does not hold for other data.
    data[0] ^= 0x80;
    WriteFile(dir + "/other.bin", data);
    result = Client("openssl dgst -sha256 -verify '" + dir + "/pub.pem' -signature '" + dir + "/data.sig' '" + dir +
                    "/other.bin'");
    EXPECT_NE(result.exitCode, 0) << result.out;
}

} // namespace
} // namespace keycore::test
