// keydesk ends cleanly on a termination request (a session that ends sends SIGTERM) as when its window
// closes: status 0, and its share of the library's cross-process objects goes with it (its notification
// FIFO here; the last process's everything, which the soak checks).

#include "keydesk_fixture.h"
#include "keydesk_program.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using keydesk::test::Program;
using keydesk::test::WaitUntil;


TEST(ProgramEnd, ATerminationRequestEndsKeydeskWithZeroAndTakesItsFifoAlong) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Program keydesk;
        ASSERT_GT(keydesk.Pid(), 0);
        // Up and joined to the other processes of the library.
        ASSERT_TRUE(WaitUntil([&] { return vtoken::test::HasLibraryFifoOf(keydesk.Pid()) || keydesk.Exited(); }));
        ASSERT_FALSE(keydesk.Exited()) << keydesk.Err();
        ASSERT_EQ(kill(keydesk.Pid(), signal), 0);
        ASSERT_TRUE(WaitUntil([&] { return keydesk.Exited(); })) << "keydesk did not end";
        EXPECT_EQ(keydesk.ExitCode(), 0) << keydesk.Err();
        EXPECT_FALSE(vtoken::test::HasLibraryFifoOf(keydesk.Pid()));
    }
}

} // namespace
