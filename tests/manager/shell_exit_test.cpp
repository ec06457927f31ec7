// keydesk ends cleanly on a termination request (a session that ends sends SIGTERM) as when its window
// closes: status 0, and its share of the library's cross-process objects goes with it (its notification
// FIFO here; the last process's everything, which the soak checks).

#include "keydesk_fixture.h"
#include "keydesk_program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <string>

namespace {

using keydesk::test::Program;
using keydesk::test::WaitUntil;

// The /tmp entries that end with the FIFO suffix of that process id.
bool HasFifoOf(pid_t pid) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%08lx", static_cast<unsigned long>(static_cast<uint32_t>(pid)));
    const std::string wanted(suffix);
    DIR* dir = opendir("/tmp");
    bool found = false;
    while (dir != nullptr && !found) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        const std::string name(entry->d_name);
        found = name.size() > wanted.size() && name.compare(name.size() - wanted.size(), wanted.size(), wanted) == 0;
    }
    if (dir != nullptr)
        closedir(dir);
    return found;
}

TEST(ProgramEnd, ATerminationRequestEndsKeydeskWithZeroAndTakesItsFifoAlong) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Program keydesk;
        ASSERT_GT(keydesk.Pid(), 0);
        // Up and joined to the other processes of the library.
        ASSERT_TRUE(WaitUntil([&] { return HasFifoOf(keydesk.Pid()) || keydesk.Exited(); }));
        ASSERT_FALSE(keydesk.Exited()) << keydesk.Err();
        ASSERT_EQ(kill(keydesk.Pid(), signal), 0);
        ASSERT_TRUE(WaitUntil([&] { return keydesk.Exited(); })) << "keydesk did not end";
        EXPECT_EQ(keydesk.ExitCode(), 0) << keydesk.Err();
        EXPECT_FALSE(HasFifoOf(keydesk.Pid()));
    }
}

} // namespace
