// One keydesk per machine: the lock file, a second start handing over to the running window, a lock
// left by a crashed instance or by another user, and a link planted at the lock file's name.
// Every test has its own /tmp, so the fixed names are safe to use here.

#include "keydesk_fixture.h"
#include "keydesk_program.h"
#include "main_window.h"
#include "single_instance.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using keydesk::test::KeydeskTest;
using keydesk::test::Program;
using keydesk::test::WaitUntil;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr char kAlreadyRunning[] = "keydesk: message \"warning\": The program is already running.";

TEST(SingleInstance, FirstStartWritesItsProcessIdWithModeSetDespiteTheUmask) {
    const mode_t old = umask(077);
    ASSERT_EQ(check_single_on(), InstanceState::First);
    umask(old);
    struct stat st {};
    ASSERT_EQ(lstat(kLockFilePath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    // The descriptor stays open (holding the lock) and is not passed on to programs started later.
    bool found = false;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (const dirent* entry = readdir(fds)) {
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string(target) != kLockFilePath)
            continue;
        found = true;
        const int fd = std::atoi(entry->d_name);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // Another process would be refused: ask as if we were one.
        const pid_t child = fork();
        if (child == 0) {
            const int other = open(kLockFilePath, O_WRONLY);
            _exit(other >= 0 && fcntl(other, F_SETLK, &lock) < 0 && (errno == EAGAIN || errno == EACCES) ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock is held";
    }
    closedir(fds);
    EXPECT_TRUE(found);
    // Read last: closing any descriptor of the file in this process would drop the lock.
    EXPECT_EQ(ReadFile(kLockFilePath), std::to_string(getpid()) + "\n");
}

TEST(SingleInstance, ALaterProcessFindsTheLockTakenAndTheFileUnchanged) {
    ASSERT_EQ(check_single_on(), InstanceState::First);
    const pid_t child = fork();
    if (child == 0)
        _exit(check_single_on() == InstanceState::Running ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(kLockFilePath), std::to_string(getpid()) + "\n") << "the running instance's id stays";
}

TEST(SingleInstance, AfterACrashTheLockIsFreeAndTheFileGetsTheNewProcessId) {
    const pid_t child = fork();
    if (child == 0) {
        if (check_single_on() != InstanceState::First)
            _exit(1);
        // A longer leftover than any process id, so that a missing truncation shows.
        const int fd = open(kLockFilePath, O_WRONLY | O_APPEND);
        (void)!write(fd, "leftover-of-the-crashed-instance\n", 33);
        abort();
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the first instance crashed";
    ASSERT_NE(ReadFile(kLockFilePath).find("leftover"), std::string::npos);

    EXPECT_EQ(check_single_on(), InstanceState::First);
    EXPECT_EQ(ReadFile(kLockFilePath), std::to_string(getpid()) + "\n");
}

TEST(SingleInstance, ALockFileLeftByAnotherUserCanBeTakenOver) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    // Root makes the file under a narrow umask and ends; then an ordinary user starts.
    pid_t child = fork();
    if (child == 0) {
        umask(077);
        _exit(check_single_on() == InstanceState::First ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(check_single_on() == InstanceState::First ? 0 : 1);
    }
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user opens and locks it";
    EXPECT_EQ(ReadFile(kLockFilePath), std::to_string(child) + "\n");
}

TEST(SingleInstance, ALinkAtTheLockFileNameIsRefused) {
    const std::string target = "/tmp/keydesk-link-target";
    ASSERT_EQ(symlink(target.c_str(), kLockFilePath), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(check_single_on(), InstanceState::Failed);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("open in check_single_on()"), std::string::npos);

    Program program;
    ASSERT_TRUE(WaitUntil([&] { return program.Exited(); }));
    EXPECT_EQ(program.ExitCode(), 1);
    EXPECT_NE(program.Err().find("open in check_single_on()"), std::string::npos) << program.Err();

    struct stat st {};
    EXPECT_NE(lstat(target.c_str(), &st), 0) << "nothing was created through the link";
    // Also when the link points at an existing file of ours: it stays untouched.
    { std::ofstream(target) << "precious"; }
    Program again;
    ASSERT_TRUE(WaitUntil([&] { return again.Exited(); }));
    EXPECT_EQ(again.ExitCode(), 1);
    EXPECT_EQ(ReadFile(target), "precious");
}

class SingleInstanceWindow : public KeydeskTest {};

TEST_F(SingleInstanceWindow, ASecondStartShowsTheRunningWindowAndEndsWithZero) {
    // This process is the running instance: it holds the lock and its window listens on the pipe.
    ASSERT_EQ(check_single_on(), InstanceState::First);
    MainWindow& window = StartWindow();
    window.hide();
    ASSERT_FALSE(window.isVisible());

    Program second;
    EXPECT_TRUE(WaitUntil([&] { return window.isVisible(); })) << "the running window was shown: " << second.Err();
    ASSERT_TRUE(WaitUntil([&] { return second.Exited(); })) << second.Err();
    EXPECT_EQ(second.ExitCode(), 0);
    EXPECT_NE(second.Err().find(kAlreadyRunning), std::string::npos) << second.Err();

    // And again: each start is a new writer on the pipe.
    window.hide();
    Program third;
    EXPECT_TRUE(WaitUntil([&] { return window.isVisible(); }));
    ASSERT_TRUE(WaitUntil([&] { return third.Exited(); }));
    EXPECT_EQ(third.ExitCode(), 0);
    // Read last: closing any descriptor of the file in this process would drop the lock.
    EXPECT_EQ(ReadFile(kLockFilePath), std::to_string(getpid()) + "\n");
}

TEST_F(SingleInstanceWindow, TwoProgramsTheSecondHandsOverAndTheFirstKeepsRunning) {
    Program first;
    // The first is up once its pipe exists (made by its window) and the lock file names it.
    ASSERT_TRUE(WaitUntil([&] {
        struct stat st {};
        return stat(kShowFifoPath, &st) == 0 && S_ISFIFO(st.st_mode) && !ReadFile(kLockFilePath).empty();
    }));
    ASSERT_FALSE(first.Exited()) << first.Err();
    Program second;
    ASSERT_TRUE(WaitUntil([&] { return second.Exited(); }));
    EXPECT_EQ(second.ExitCode(), 0);
    EXPECT_NE(second.Err().find(kAlreadyRunning), std::string::npos) << second.Err();
    EXPECT_FALSE(first.Exited()) << first.Err();
}

TEST(SingleInstance, TheShowRequestWritesOnlyIntoAPipe) {
    // A regular file at the pipe's name receives nothing.
    { std::ofstream(kShowFifoPath) << "unchanged"; }
    EXPECT_FALSE(requestShow());
    EXPECT_EQ(ReadFile(kShowFifoPath), "unchanged");
    // Nor does the file behind a link there.
    ASSERT_EQ(unlink(kShowFifoPath), 0);
    const std::string target = "/tmp/keydesk-fifo-target";
    { std::ofstream(target) << "unchanged"; }
    ASSERT_EQ(symlink(target.c_str(), kShowFifoPath), 0);
    EXPECT_FALSE(requestShow());
    EXPECT_EQ(ReadFile(target), "unchanged");
}

} // namespace
