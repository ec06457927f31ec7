// Calls into the library after its teardown at process exit, and calls racing with that teardown:
// an application's exit handler registered before it loaded the module (OpenSSL's PKCS#11 engine
// does exactly that) and threads still calling while main returns. Each must answer, never crash.
#include "device/unix_dev_chg_mon.h"
#include "pkcs11/slot_mgr.h"
#include "runtime/ipc_key.h"
#include "vtoken_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string SourceDir() {
    const char* dir = std::getenv("KEYCORE_SOURCE_DIR");
    return dir != nullptr ? dir : KEYCORE_SOURCE_DIR_FALLBACK;
}

// COMMAND run against one virtual token in a private namespace, stdout and stderr together.
vtoken::test::ToolResult WithToken(const std::string& command, const std::string& tokens = "bot") {
    return vtoken::test::RunShell("'" + SourceDir() + "/scripts/with-vtoken' --tokens " + tokens + " -- " + command +
                                  " 2>&1");
}

TEST(LibraryTeardown, AnExitHandlerThatFinalisesAfterTheTeardownGetsAnswers) {
    const auto result =
        WithToken(std::string("'") + EXIT_HANDLER_CLIENT_PATH + "' '" + KEYCORE_LIBRARY_PATH + "' exit");
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("after teardown: every call answered"), std::string::npos) << result.out;
}

TEST(LibraryTeardown, ThreadsStillCallingWhileMainReturnsDoNotCrashTheExit) {
    // The race falls differently each time; a few rounds make a missed gate show.
    for (int round = 0; round < 5; ++round) {
        const auto result =
            WithToken(std::string("'") + EXIT_HANDLER_CLIENT_PATH + "' '" + KEYCORE_LIBRARY_PATH + "' race");
        ASSERT_EQ(result.exitCode, 0) << "round " << round << "\n" << result.out;
        EXPECT_NE(result.out.find("after teardown: every call answered"), std::string::npos) << result.out;
    }
}

// The System V keys of the semaphores and the segments an `ipcs -s; echo segments; ipcs -m` listed.
void LeftInSystem(const std::string& listing, std::set<std::string>* pSemaphores, std::set<std::string>* pSegments) {
    std::istringstream lines(listing);
    bool inSegments = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "segments")
            inSegments = true;
        if (line.rfind("0x", 0) == 0)
            (inSegments ? pSegments : pSemaphores)->insert(line.substr(0, line.find(' ')));
    }
}

// The three fixed meeting points every process opens first (the process-wide lock and the two locks of
// the scanner hand-over).
std::set<std::string> FixedLocks() {
    auto key = [](const std::string& name) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(keycore::IpcKeyFromName(name)));
        return std::string(text);
    };
    return {key(keycore::CSlotManager::GlobalMutexName()), key(keycore::CUnixDevChgMon::StartMutexName()),
            key(keycore::CUnixDevChgMon::RunCompleteMutexName())};
}

// Once every process using the library has gone, what stays in the system is the three fixed meeting
// points; nothing made per device, per slot or per token set-up is left behind, however many tokens
// came and went.
TEST(LibraryTeardown, NothingButTheFixedLocksIsLeftOnceEveryProcessHasGone) {
    const std::string bin = vtoken::test::BuildDir() + "/bin/";
    const std::string script = "'" + bin + "skf-tour' >/dev/null 2>&1 || echo tour failed; "
                               "set -- $VTOKEN_IDS; '" + bin + "vtoken' unplug $1 >/dev/null; '" + bin +
                               "vtoken' plug --kind bot >/dev/null; "
                               "pkcs11-tool --module '" KEYCORE_LIBRARY_PATH "' --login --pin 12345678 "
                               "--generate-random 16 -o /dev/null >/dev/null 2>&1 || echo client failed; "
                               "ipcs -s; echo segments; ipcs -m";
    const auto result = WithToken("sh -c \"" + script + "\"", "bot,hid");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.out.find("failed"), std::string::npos) << result.out;
    std::set<std::string> semaphores, segments;
    LeftInSystem(result.out, &semaphores, &segments);
    EXPECT_EQ(semaphores, FixedLocks()) << result.out;
    EXPECT_TRUE(segments.empty()) << result.out;
}

// A process killed while it holds a loose SKF key leaves the device's loose-key record (a segment and
// its lock); the last process to end removes it, also when that process never used a loose key.
TEST(LibraryTeardown, TheLastProcessRemovesTheLooseKeyRecordOfAKilledOne) {
    const std::string holder =
        "import ctypes, sys, time\n"
        "lib = ctypes.CDLL(sys.argv[1])\n"
        "names = ctypes.create_string_buffer(256); size = ctypes.c_uint32(256)\n"
        "assert lib.SKF_EnumDev(1, names, ctypes.byref(size)) == 0\n"
        "dev = ctypes.c_void_p()\n"
        "assert lib.SKF_ConnectDev(names, ctypes.byref(dev)) == 0\n"
        "key = (ctypes.c_ubyte * 16)(); handle = ctypes.c_void_p()\n"
        "assert lib.SKF_SetSymmKey(dev, key, 0x401, ctypes.byref(handle)) == 0\n"
        "print('holding', flush=True)\n"
        "time.sleep(60)\n";
    const std::string dir = vtoken::test::BuildDir() + "/loose-key-teardown";
    ASSERT_EQ(vtoken::test::RunShell("mkdir -p '" + dir + "'").exitCode, 0);
    std::ofstream(dir + "/holder.py") << holder;
    std::ofstream(dir + "/run.sh")
        << "cd '" << dir << "' || exit 1\n"
        << "python3 holder.py '" KEYCORE_LIBRARY_PATH "' > holder.out 2>&1 & pid=$!\n"
        << "for i in $(seq 1 100); do grep -q holding holder.out && break; sleep 0.1; done\n"
        << "grep -q holding holder.out || { cat holder.out; echo holder failed; }\n"
        << "echo before; ipcs -m; kill -9 $pid; wait $pid 2>/dev/null\n"
        << "pkcs11-tool --module '" KEYCORE_LIBRARY_PATH "' -L >/dev/null 2>&1 || echo client failed\n"
        << "ipcs -s; echo segments; ipcs -m\n";
    const auto result = WithToken("sh '" + dir + "/run.sh'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.out.find("failed"), std::string::npos) << result.out;
    // The holder did leave a segment behind it (else this test shows nothing).
    const std::string before = result.out.substr(result.out.find("before"));
    EXPECT_NE(before.substr(0, before.find("------ Semaphore")).find("0x"), std::string::npos) << result.out;
    std::set<std::string> semaphores, segments;
    LeftInSystem(result.out.substr(result.out.rfind("------ Semaphore")), &semaphores, &segments);
    EXPECT_EQ(semaphores, FixedLocks()) << result.out;
    EXPECT_TRUE(segments.empty()) << result.out;
}

struct EngineCase {
    const char* name;
    const char* command;
    int exitCode;
};

void PrintTo(const EngineCase& c, std::ostream* os) {
    *os << c.name;
}

// The openssl command with the PKCS#11 engine of libengine-pkcs11-openssl loading our module: it calls
// C_CloseAllSessions and C_Finalize from OpenSSL's exit handler. The token holds no key named "x", so
// each command fails with its own status; what matters is that it is a status, not a signal.
class OpenSslEngine : public ::testing::TestWithParam<EngineCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(vtoken::test::RunShell("test -f /usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so").exitCode, 0)
            << "the PKCS#11 engine is missing: scripts/setup installs it (libengine-pkcs11-openssl)";
        // Beside the build, not under /tmp: the client runs with a private /tmp. A unique name, not the
        // pid: tests run in PID namespaces of their own, where two of them may share a pid, and a file
        // removed under the other's openssl sent it to the system's default module list.
        std::string pattern = vtoken::test::BuildDir() + "/openssl-engine-XXXXXX.cnf";
        const int fd = mkstemps(&pattern[0], 4);
        ASSERT_GE(fd, 0);
        close(fd);
        m_config = pattern;
        std::ofstream config(m_config);
        config << "openssl_conf = openssl_init\n"
                  "[openssl_init]\nengines = engine_section\n"
                  "[engine_section]\npkcs11 = pkcs11_section\n"
                  "[pkcs11_section]\nengine_id = pkcs11\n"
                  "dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so\n"
                  "MODULE_PATH = "
               << KEYCORE_LIBRARY_PATH << "\n";
    }
    void TearDown() override { std::remove(m_config.c_str()); }

    std::string m_config;
};

TEST_P(OpenSslEngine, EndsWithItsOwnExitStatus) {
    const EngineCase& c = GetParam();
    const auto result = WithToken("env OPENSSL_CONF='" + m_config + "' " + c.command);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out;
    EXPECT_EQ(result.out.find("Segmentation"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OpenSslEngine,
    ::testing::Values(
        EngineCase{"PrivateKeyWithoutLogin",
                   "openssl pkey -engine pkcs11 -inform ENGINE -in 'pkcs11:token=vtoken;object=x;type=private' -pubout",
                   1},
        EngineCase{"PrivateKeyWithLogin",
                   "openssl pkey -engine pkcs11 -inform ENGINE "
                   "-in 'pkcs11:token=vtoken;object=x;type=private;pin-value=12345678' -pubout",
                   1},
        EngineCase{"PublicKey",
                   "openssl pkey -engine pkcs11 -inform ENGINE -pubin -in 'pkcs11:token=vtoken;object=x;type=public'",
                   1},
        EngineCase{"SignWithTokenKey",
                   "sh -c 'echo data | openssl dgst -sha256 -engine pkcs11 -keyform engine "
                   "-sign \"pkcs11:token=vtoken;object=x;type=private;pin-value=12345678\"'",
                   1}),
    [](const ::testing::TestParamInfo<EngineCase>& param) { return std::string(param.param.name); });

} // namespace
