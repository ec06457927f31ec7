// Links planted in /tmp at the names the library opens there, before it gets to them: a link to a
// file of the test (the canary) and a link to where no file is yet. The library never writes through
// either (the canary keeps its bytes and its mode, nothing appears at the dangling target), and the
// process still works: a process that cannot have its FIFO goes without peer notices.
#include "security_fixture.h"

#include "pkcs11/slot_mgr.h"
#include "runtime/notifier_fifo.h"
#include "runtime/notifier_registry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace keycore::test {
namespace {

constexpr char kCanaryText[] = "canary\n";

struct LinkTarget {
    const char* name;
    bool existing; // the canary file, or a path where nothing is
};

const LinkTarget kTargets[] = {{"a file of the test", true}, {"a path where nothing is yet", false}};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The link's target under the test's directory; the canary is made with mode 0644.
std::string PrepareTarget(const std::string& dir, const LinkTarget& target) {
    const std::string path = dir + "/" + (target.existing ? "canary" : "nothing-here");
    unlink(path.c_str());
    if (target.existing) {
        std::ofstream(path) << kCanaryText;
        chmod(path.c_str(), 0644);
    }
    return path;
}

void ExpectUntouched(const std::string& path, const LinkTarget& target) {
    struct stat st {};
    if (target.existing) {
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(ReadAll(path), kCanaryText);
    } else {
        EXPECT_NE(lstat(path.c_str(), &st), 0) << "nothing was made at the link's target";
    }
}

using PlantedLinks = vtoken::test::VtokenTest;

// The process's own FIFO name is known once its pid is: the link goes in between fork and the
// library's start.
TEST_F(PlantedLinks, TheOwnNotificationFifoIsNotOpenedThroughALink) {
    Plug({"--kind", "bot"});
    for (const LinkTarget& target : kTargets) {
        SCOPED_TRACE(target.name);
        const std::string targetPath = PrepareTarget(m_dir, target);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(go[1]);
            char byte = 0;
            if (read(go[0], &byte, 1) != 1)
                _exit(3);
            if (C_Initialize(nullptr) != CKR_OK)
                _exit(4);
            CK_ULONG count = 0;
            for (int i = 0; i < 1000 && count == 0; ++i) {
                C_GetSlotList(CK_TRUE, nullptr, &count);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            CK_SLOT_ID slot = 0;
            CK_ULONG one = 1;
            CK_SESSION_HANDLE session = 0;
            if (count != 1 || C_GetSlotList(CK_TRUE, &slot, &one) != CKR_OK ||
                C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
                _exit(5);
            // A little time for the listener's check of its FIFO, which makes one anew where none is.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            _exit(C_Finalize(nullptr) == CKR_OK ? 0 : 6);
        }
        close(go[0]);
        const std::string link = NotifierFifoPath(CSlotManager::NotifyChannelName(), child);
        ASSERT_EQ(symlink(targetPath.c_str(), link.c_str()), 0);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        ExpectUntouched(targetPath, target);
        unlink(link.c_str());
    }
}

// vtoken saves a token's image (PINs and keys in it) through a temporary file beside it; its state
// directory may be one that others can write into.
TEST_F(PlantedLinks, TheTokenImageIsNeverSavedThroughALink) {
    const vtoken::test::PluggedToken token = Plug();
    const std::string temporary = m_state + "/tokens/" + token.serial + "/token.img.tmp";
    for (const LinkTarget& target : kTargets) {
        SCOPED_TRACE(target.name);
        const std::string targetPath = PrepareTarget(m_dir, target);
        ASSERT_EQ(symlink(targetPath.c_str(), temporary.c_str()), 0);
        usb_dev_handle* handle = Open(token);
        ASSERT_NE(handle, nullptr);
        // A new label is saved at once.
        const std::string label = std::string("saved past ") + (target.existing ? "a canary" : "nowhere");
        vtoken::test::Bytes setLabel = vtoken::test::FromHex("80020000000000");
        setLabel[6] = static_cast<uint8_t>(label.size());
        setLabel.insert(setLabel.end(), label.begin(), label.end());
        EXPECT_EQ(vtoken::test::Hex(vtoken::test::BotTransmit(handle, setLabel).answer), "9000");
        usb_close(handle);
        ExpectUntouched(targetPath, target);
        unlink(temporary.c_str());
    }
}

using PlantedPeerLinks = LibraryInUse;

// A peer's FIFO name listed in the registry: the broadcast never writes through a link there.
TEST_F(PlantedPeerLinks, ABroadcastDoesNotWriteThroughALinkAtAPeersFifoName) {
    const int32_t fakePeer = 0x7FFFFFF0;
    const std::string link = NotifierFifoPath(NotificationChannel(), fakePeer);
    for (const LinkTarget& target : kTargets) {
        SCOPED_TRACE(target.name);
        const std::string targetPath = PrepareTarget(m_dir, target);
        ASSERT_EQ(symlink(targetPath.c_str(), link.c_str()), 0);
        Bytes registry;
        for (uint32_t word : {2u, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(fakePeer)})
            for (int i = 0; i < 4; ++i)
                registry.push_back(static_cast<uint8_t>(word >> (8 * i)));
        ASSERT_TRUE(WriteSegmentData(NotificationChannel(), CNotifierRegistry::kCountOffset, registry));
        // A wrong PIN is told to every peer.
        ExpectStillServesTheToken(std::string("a link at a peer's FIFO name to ") + target.name);
        ExpectUntouched(targetPath, target);
        unlink(link.c_str());
    }
}

} // namespace
} // namespace keycore::test
