// A real PKCS#11 client, OpenSC's pkcs11-tool, loads the shared library the way applications do and
// talks to two virtual tokens started by scripts/with-vtoken.
#include "vtoken_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One run of pkcs11-tool: the arguments after --module, the exit status wanted, and the texts
// counted in its merged output. forks marks a run whose forked child the sanitizer build cannot
// take.
struct ClientCase {
    const char* name;
    const char* arguments;
    int exitCode;
    // Each text must occur in stdout and stderr together exactly `times` times.
    std::vector<std::pair<const char*, int>> texts;
    bool forks = false;
};

// Lets googletest name a case by its name alone in messages and parameter listings, instead of
// dumping the struct's bytes.
void PrintTo(const ClientCase& c, std::ostream* os) {
    *os << c.name;
}

// The environment variable takes precedence over the path compiled in through
// KEYCORE_SOURCE_DIR_FALLBACK.
std::string SourceDir() {
    const char* dir = std::getenv("KEYCORE_SOURCE_DIR");
    return dir != nullptr ? dir : KEYCORE_SOURCE_DIR_FALLBACK;
}

// Counts non-overlapping matches: the search resumes after the end of each match, so "aa" occurs
// twice in "aaaa", not three times.
int CountOccurrences(const std::string& text, const std::string& literal) {
    int count = 0;
    for (size_t at = text.find(literal); at != std::string::npos; at = text.find(literal, at + literal.size()))
        ++count;
    return count;
}

#if defined(__SANITIZE_ADDRESS__)
// True when the compiler defines __SANITIZE_ADDRESS__, as it does with AddressSanitizer enabled;
// cases with forks set are skipped then.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

class P11ToolClient : public ::testing::TestWithParam<ClientCase> {};

TEST_P(P11ToolClient, AnswersAsExpected) {
    const ClientCase& c = GetParam();
    // command -v fails when pkcs11-tool is not on PATH. The test then stops with a hint instead of
    // running a command that cannot start.
    ASSERT_EQ(vtoken::test::RunShell("command -v pkcs11-tool").exitCode, 0)
        << "pkcs11-tool is missing: scripts/setup installs it (Debian package opensc)";
    if (c.forks && kAddressSanitizer)
        GTEST_SKIP() << "pkcs11-tool is built without the sanitizer, whose runtime is preloaded into it; in its "
                        "forked child that runtime reports the stacks of the parent's threads (the library's own "
                        "forked-child path is tested under the sanitizer by P11ForkedChild)";
    // The single quotes keep paths with spaces whole. with-vtoken starts a bot and a hid token for
    // this one command, and 2>&1 merges stderr into the captured text, so each count covers both
    // streams.
    const std::string command = "'" + SourceDir() + "/scripts/with-vtoken' --tokens bot,hid -- pkcs11-tool --module '" +
                                KEYCORE_LIBRARY_PATH + "' " + c.arguments + " 2>&1";
    const auto result = vtoken::test::RunShell(command);
    // The whole output goes into the message, so a wrong exit status shows what the tool printed.
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out;
    for (const auto& [text, times] : c.texts)
        EXPECT_EQ(CountOccurrences(result.out, text), times) << "text: " << text << "\n" << result.out;
}

// Two tokens sit in slots 0x1 and 0x2, so per-token texts are counted twice and per-slot texts
// once. In ThreadSets each T0 or T1 prints one serial line: the four threads ask 2 + 2 + 2 + 1 = 7
// times, and -L adds 2, giving 9. In ForkedChild, the absence of "rv = " means no call printed a
// return value.
INSTANTIATE_TEST_SUITE_P(
    Cases, P11ToolClient,
    ::testing::Values(
        ClientCase{"ListSlots",
                   "-L",
                   0,
                   {{"Slot 0 (0x1): ", 1},
                    {"Slot 1 (0x2): ", 1},
                    {"token label        : vtoken\n", 2},
                    {"token manufacturer : Quorvel Technologies Co., Ltd.\n", 2},
                    {"token model        : Orvex5100GMG\n", 2},
                    {"serial num         : VT", 2},
                    {"token flags        : login required, rng, token initialized, PIN initialized", 2}}},
        ClientCase{
            "ListTokens", "-T", 0, {{"token label        : vtoken\n", 2}, {"Slot 0 (0x1)", 1}, {"Slot 1 (0x2)", 1}}},
        ClientCase{"ListMechanisms",
                   "-M",
                   0,
                   {{"Supported mechanisms:\n", 1}, {"\n  RSA-PKCS, keySize={512,2048}, hw, encrypt, decrypt", 1}}},
        ClientCase{"ShowInfo",
                   "-I",
                   0,
                   {{"Cryptoki version 2.40\n", 1},
                    {"Manufacturer     Quorvel Technologies Co., Ltd.\n", 1},
                    {"Library          Quorvel PKCS#11 Library. (ver 1.20)\n", 1}}},
        ClientCase{"LoginRightPin",
                   "--login --pin 12345678 --generate-random 16 --output-file /dev/null",
                   0,
                   {{"Using slot 0 with a present token (0x1)", 1}, {"failed", 0}}},
        ClientCase{"LoginWrongPin",
                   "--login --pin 87654321 --generate-random 16",
                   1,
                   {{"C_Login failed: rv = CKR_PIN_INCORRECT", 1}}},
        // Four threads at once, each starting with C_Initialize (with or without OS locking, one
        // twice), then its own mix of C_GetInfo, C_GetSlotList and C_GetTokenInfo of either slot; then
        // the main thread's listing.
        ClientCase{"ThreadSets",
                   "--test-threads INSLT0GIT1 --test-threads ILP1SLT0T1 --test-threads INGISLT0T1SL "
                   "--test-threads INILGISLT1 -L",
                   0,
                   {{"serial num         : VT", 9},
                    {"returning rv = 0\n", 4},
                    {"some errors", 0},
                    {"CKR_GENERAL_ERROR", 0},
                    {"CKR_DEVICE_ERROR", 0},
                    {"CKR_CANT_LOCK", 0}}},
        // A child forked after the library was initialised calls C_Initialize and lists the slots.
        ClientCase{"ForkedChild",
                   "--test-fork -L",
                   0,
                   {{"*** Calling C_Initialize in forked child process ***", 1},
                    {"serial num         : VT", 2},
                    {"rv = ", 0}},
                   true}),
    [](const ::testing::TestParamInfo<ClientCase>& param) { return std::string(param.param.name); });

} // namespace
