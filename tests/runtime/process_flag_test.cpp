// The machine-wide flag: it is what a process that dies half way through some work leaves behind,
// which is the difference from the process lock that the kernel releases for a dead holder.
#include "runtime/process_flag.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace keycore {
namespace {

class ProcessFlagTest : public ::testing::Test {
protected:
    void TearDown() override { CProcessFlag::Remove(m_name); }

    // Fixed before any fork, so that a child names the same flag.
    const std::string m_name = "keycore_process_flag_test_" + std::to_string(getpid());
};

TEST_F(ProcessFlagTest, StartsClearAndTellsWhetherItWasSet) {
    CProcessFlag flag;
    EXPECT_FALSE(flag.TestAndSet()) << "not open";
    EXPECT_EQ(flag.Clear(), kIpcNotOpen);
    ASSERT_EQ(flag.OpenOrCreate(m_name), kIpcOk);
    EXPECT_FALSE(flag.TestAndSet());
    EXPECT_TRUE(flag.TestAndSet());
    EXPECT_EQ(flag.Clear(), kIpcOk);
    EXPECT_FALSE(flag.TestAndSet());
    EXPECT_EQ(CProcessFlag().OpenOrCreate(""), kIpcNoKey);
}

TEST_F(ProcessFlagTest, AProcessKilledWhileTheFlagIsSetLeavesItSet) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CProcessFlag flag;
        if (flag.OpenOrCreate(m_name) != kIpcOk || flag.TestAndSet())
            _exit(1);
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed before it was killed";
    CProcessFlag flag;
    ASSERT_EQ(flag.OpenOrCreate(m_name), kIpcOk);
    EXPECT_TRUE(flag.TestAndSet()) << "the dead process's mark is still there";
    EXPECT_EQ(CProcessFlag::Remove(m_name), kIpcOk);
    EXPECT_EQ(CProcessFlag::Remove(m_name), kIpcMissing);
}

} // namespace
} // namespace keycore
