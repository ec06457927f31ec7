// keydesk's two fixed names in /tmp: the lock file every start opens, and the pipe a second start
// writes "show" into. Both are meeting points of the starts of every local user, so they are 0666
// (the lock file whatever the umask, the pipe before it) and nothing wider; and a link planted at
// either name is never followed.
#include "my_listen.h"
#include "single_instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

constexpr char kCanaryText[] = "canary\n";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KeydeskSharedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/keydesk-security.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        unlink(kLockFilePath);
        unlink(kShowFifoPath);
    }
    void TearDown() override {
        unlink(kLockFilePath);
        unlink(kShowFifoPath);
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    std::string m_dir;
};

TEST_F(KeydeskSharedFiles, LockFileAndShowPipeAreReadWriteForAllAndNoWider) {
    const mode_t old = umask(0);
    ASSERT_EQ(check_single_on(), InstanceState::First);
    // The pipe is made by the second start when the first has not made it yet; the write waits for
    // a reader.
    std::atomic<bool> shown{false};
    std::thread second([&] { shown = requestShow(); });
    struct stat st {};
    for (int i = 0; i < 1000 && lstat(kShowFifoPath, &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int reader = open(kShowFifoPath, O_RDONLY | O_NONBLOCK);
    second.join();
    umask(old);
    ASSERT_GE(reader, 0);
    char got[8] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 4);
    close(reader);
    EXPECT_TRUE(shown);

    ASSERT_EQ(lstat(kShowFifoPath, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ASSERT_EQ(lstat(kLockFilePath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

struct PlantedLink {
    const char* name;
    const char* at;
    // What keydesk does at that name; true when it went on as it should with a link there.
    bool (*use)(const std::string& dir);
};

// The listener opens the pipe it made; a link put there after it was made (the name may belong to
// another user, whom the listener cannot remove) must not be opened. With the link pointing at a pipe
// the planter writes "show" into, a listener that followed it would show the window.
bool ListenerIgnoresALinkAtItsPipe(const std::string& dir) {
    const std::string decoy = dir + "/decoy";
    if (mkfifo(decoy.c_str(), 0600) != 0)
        return false;
    auto* listen = new myListen(kShowFifoPath, nullptr);
    std::atomic<int> shows{0};
    QObject::connect(listen, &myListen::notifyMyListenEvent, [&] { ++shows; });
    unlink(kShowFifoPath);
    if (symlink(decoy.c_str(), kShowFifoPath) != 0)
        return false;
    listen->start();
    // Opening the decoy for writing waits for a reader: the listener, if it followed the link.
    bool followed = false;
    for (int i = 0; i < 100 && !followed; ++i) {
        const int fd = open(decoy.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            followed = true;
            if (write(fd, "show", 4) != 4)
                ADD_FAILURE() << "the write into the decoy";
            close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool ended = listen->wait(5000);
    if (!ended) {
        listen->terminate();
        listen->wait();
    }
    delete listen;
    return !followed && ended && shows == 0;
}

const PlantedLink kLinks[] = {
    {"the lock file", kLockFilePath,
     [](const std::string&) { return check_single_on() == InstanceState::Failed; }},
    {"the show pipe of a second start", kShowFifoPath, [](const std::string&) { return !requestShow(); }},
};

TEST_F(KeydeskSharedFiles, PlantedLinksAreNeverFollowed) {
    for (const PlantedLink& link : kLinks) {
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(std::string(link.name) + (existing ? " to a file of the test" : " to nowhere"));
            const std::string target = m_dir + (existing ? "/canary" : "/nothing-here");
            if (existing) {
                std::ofstream(target) << kCanaryText;
                chmod(target.c_str(), 0644);
            }
            ASSERT_EQ(symlink(target.c_str(), link.at), 0);
            EXPECT_TRUE(link.use(m_dir)) << "fails cleanly";
            struct stat st {};
            if (existing) {
                ASSERT_EQ(stat(target.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0644u);
                EXPECT_EQ(ReadAll(target), kCanaryText);
            } else {
                EXPECT_NE(lstat(target.c_str(), &st), 0) << "nothing was made at the target";
            }
            unlink(link.at);
            unlink(target.c_str());
        }
    }
    EXPECT_TRUE(ListenerIgnoresALinkAtItsPipe(m_dir)) << "the listener never reads through a link";
}

} // namespace
