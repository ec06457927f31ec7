// `vtoken check`: a saved image that a token's own commands made is consistent; one whose content no
// command could make (changed behind the token's back, or by a fault of the token) is reported, and one
// whose bytes are damaged is refused.

#include <openssl/evp.h>

#include <functional>
#include <sys/stat.h>

#include "vtoken/applet/image_check.h"
#include "vtoken/applet/image_store.h"
#include "vtoken/applet/token_defaults.h"
#include "vtoken_test_support.h"

namespace vtoken::test {
namespace {

using ImageCheck = VtokenTest;

// Serial CHECK-1 is the serial the tool test plugs as well, so an image saved from here lands in
// that token's directory under the state.
TokenImage FreshImage() {
    TokenProfile profile;
    profile.serial = "CHECK-1";
    return NewTokenImage(profile);
}

// DER private-key bytes of a freshly generated SM2 key; when encoding yields a length of zero or
// less the vector comes back empty.
std::vector<uint8_t> Sm2KeyDer() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    unsigned char* der = nullptr;
    const int len = i2d_PrivateKey(key, &der);
    std::vector<uint8_t> bytes(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return bytes;
}

// The image must hold at least one application, or begin() is end(); with several, the first in
// map order is the one changed.
ApplicationRecord& App(TokenImage& image) {
    return image.applications.begin()->second;
}

TEST(ImageProblems, ReportsWhatNoCommandCouldMake) {
    // A new image has no problems, so the single problem each case expects comes from its change
    // alone.
    ASSERT_TRUE(ImageProblems(FreshImage()).empty());
    struct Case {
        const char* what;
        std::function<void(TokenImage&)> change;
        const char* reported;
    } cases[] = {
        {"a file shorter than declared", [](TokenImage& i) { App(i).files["f"] = TokenFile{8, 0xFF, 0xFF, {1, 2}}; },
         "file f: content of 2 bytes, declared 8"},
        {"two containers with one id",
         [](TokenImage& i) {
             // Two containers sharing id 3 are expected to trip the id rule once, not once per
             // container.
             App(i).containers["a"].id = 3;
             App(i).containers["b"].id = 3;
         },
         "is zero or taken twice"},
        {"a key that does not parse",
         [](TokenImage& i) {
             ContainerRecord& c = App(i).containers["a"];
             // A non-zero id that no other container uses keeps the id rule quiet, so the key or
             // certificate below is the only problem; the next two cases do the same.
             c.id = 1;
             c.signingKey = KeyPairRecord{KeyKind::Rsa, 1024, {0x30, 0x03, 0x02, 0x01, 0x00}};
         },
         "signature pair: the private key does not parse"},
        {"an SM2 key filed as RSA",
         [](TokenImage& i) {
             ContainerRecord& c = App(i).containers["a"];
             c.id = 1;
             // The key itself parses, but it is an SM2 key, so only the declared kind and size are
             // reported against it.
             c.exchangeKey = KeyPairRecord{KeyKind::Rsa, 2048, Sm2KeyDer()};
         },
         "exchange pair: not an RSA key of 2048 bits"},
        {"a certificate that does not parse",
         [](TokenImage& i) {
             ContainerRecord& c = App(i).containers["a"];
             c.id = 1;
             c.signingCertificate = {0x30, 0x82, 0x01};
         },
         "signature certificate: the certificate does not parse"},
        {"more tries left than allowed", [](TokenImage& i) { App(i).userPin.triesLeft = 11; },
         "user PIN: more tries left than allowed"},
        {"more space used than there is", [](TokenImage& i) { i.totalSpace = 10; },
         "more space used than the token has"},
    };
    // Each case gets a fresh image, and SCOPED_TRACE names the case in any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TokenImage image = FreshImage();
        c.change(image);
        const std::vector<std::string> problems = ImageProblems(image);
        ASSERT_EQ(problems.size(), 1u);
        // Matched as a substring, so the message may carry more text around the expected words.
        EXPECT_NE(problems[0].find(c.reported), std::string::npos) << problems[0];
    }
}

// Runs the tool against a state that first holds a daemon-made image, then a hand-saved
// inconsistent one, then damaged bytes, and finally against a missing state and no state option at
// all.
TEST_F(ImageCheck, TheToolPassesARealImageAndReportsAChangedOrDamagedOne) {
    // A real token image: made by a command that changes the token (the label).
    const PluggedToken token = Plug({"--serial", "CHECK-1"});
    usb_dev_handle* h = Open(token);
    ASSERT_NE(h, nullptr);
    // Only the status 9000 is checked; what matters is that the token's own command produced the
    // image the tool then reads.
    ASSERT_EQ(Hex(BotTransmit(h, FromHex("80020000000002 4142")).answer), "9000");
    usb_close(h);
    ToolResult checked = RunTool({"check", "--state", m_state});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("CHECK-1: 1 applications, 0 files, 0 containers, consistent"), std::string::npos)
        << checked.out;

    const std::string dir = m_state + "/tokens/CHECK-1";
    TokenImage image = FreshImage();
    App(image).containers["a"].id = 3;
    App(image).containers["b"].id = 3;
    std::string error;
    // Replaces that token's saved image with one whose containers share an id, which check reports
    // with exit code 1.
    ASSERT_TRUE(SaveImage(dir, image, &error)) << error;
    checked = RunTool({"check", "--state", m_state});
    EXPECT_EQ(checked.exitCode, 1);
    EXPECT_NE(checked.out.find("INCONSISTENT"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("taken twice"), std::string::npos) << checked.out;

    std::vector<uint8_t> bytes = SerializeImage(FreshImage());
    // Flipping the low bit of the middle byte damages an otherwise valid serialized image; check
    // must refuse it rather than list problems in it.
    bytes[bytes.size() / 2] ^= 0x01;
    // Written straight to the image file, since SaveImage would only ever write a well-formed
    // image.
    FILE* file = std::fopen((dir + "/" + kImageFileName).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
    checked = RunTool({"check", "--state", m_state});
    EXPECT_EQ(checked.exitCode, 1);
    EXPECT_NE(checked.out.find("CHECK-1: refused"), std::string::npos) << checked.out;

    // A state path that does not exist gives exit code 1; leaving out --state gives 2.
    EXPECT_EQ(RunTool({"check", "--state", m_state + "/nowhere"}).exitCode, 1);
    EXPECT_EQ(RunTool({"check"}).exitCode, 2);
}

} // namespace
} // namespace vtoken::test
