// A key pair generated and a certificate written through PKCS#11 (OpenSC's pkcs11-tool, a process of
// its own, on the same virtual token) show in keydesk's container tree like any SKF container.
#include "pages_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace keydesk::test {
namespace {

using CertsFromPkcs11Test = PagesTest;

TEST_F(CertsFromPkcs11Test, APkcs11ToolKeyPairAndCertificateShowInTheContainerTree) {
    // Plug() attaches a fresh virtual token; its device name is what the application list is later
    // clicked by.
    const std::string name = DeviceNameOf(Plug());
    // Every pkcs11-tool call opens its own session and logs in with the user PIN, because creating
    // and writing private objects needs a login.
    const std::string tool = "pkcs11-tool --module '" + vtoken::test::BuildDir() + "/bin/libkeycore.so' --login --pin 12345678 ";
    const std::string dir = m_dir;
    // The steps are joined with &&, so the first failure stops the chain and its status is the one
    // checked. The key pair and the certificate share id 01, and the certificate is issued for the
    // token's own public key through -force_pubkey, signed by a throwaway CA.
    const auto made = vtoken::test::RunShell(
        tool + "--keypairgen --key-type rsa:1024 --id 01 --label viapkcs11 >/dev/null 2>&1 && " + tool +
        "--read-object --type pubkey --id 01 --output-file '" + dir + "/pub.der' >/dev/null 2>&1 && " +
        "openssl req -x509 -newkey rsa:1024 -nodes -keyout '" + dir + "/ca.key' -subj /CN=ca -out '" + dir +
        "/ca.pem' -days 1 2>/dev/null && openssl pkey -pubin -inform DER -in '" + dir + "/pub.der' -out '" + dir +
        "/pub.pem' && openssl x509 -new -force_pubkey '" + dir + "/pub.pem' -subj '/CN=Tool Holder' -CA '" + dir +
        "/ca.pem' -CAkey '" + dir + "/ca.key' -days 1 -outform DER -out '" + dir + "/user.der' && " + tool +
        "--write-object '" + dir + "/user.der' --type cert --id 01 >/dev/null 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;

    StartWindow();
    // Wait until the device tree shows exactly one token.
    ASSERT_TRUE(WaitUntil([&] { return TopTexts(Form()->treeView_Dev).size() == 1; }));
    ClickApplication(name);
    ASSERT_EQ(Form()->tabWidget->currentIndex(), 2);
    const std::vector<std::string> lines = TreeLines(Form()->treeView);
    // The expected five lines are the container, its key pair, the certificate subject, and the
    // public and private key.
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    // The container name is not spelled out here, so only its length is checked: 20 characters
    // followed by the "(container)" suffix.
    EXPECT_EQ(lines[0].size(), 20u + std::string("(container)").size()) << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"  Encrypt&Decrypt(RSA1024)", "    Tool Holder", "    Public key",
                                        "    Private key"}));
}

} // namespace
} // namespace keydesk::test
