// An application that forks after using the library: the child has none of the parent's threads and
// must call C_Initialize, which gives it a library of its own; the parent goes on untouched.
#include "p11_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace keycore::test {
namespace {

class P11ForkedChild : public P11Test {};


// What the child checks, as its exit status: 0 when all went well, else the number of the step.
int ChildSteps() {
    if (C_Initialize(nullptr) != CKR_OK)
        return 1;
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    if (C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count != 1)
        return 2;
    CK_SESSION_HANDLE session = 0;
    if (C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return 3;
    if (C_Login(session, CKU_USER, Pin(kDefaultPin), 8) != CKR_OK)
        return 4;
    CK_BYTE random[32];
    if (C_GenerateRandom(session, random, sizeof random) != CKR_OK)
        return 5;
    if (C_Finalize(nullptr) != CKR_OK)
        return 6;
    return 0;
}

TEST_F(P11ForkedChild, TheChildInitialisesALibraryOfItsOwnAndTheParentGoesOn) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE session = OpenSession(slots[0], CKF_SERIAL_SESSION);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child ends through the library's exit-time teardown (registered at its first call,
            // so it runs before this handler), then leaves without the rest: its memory is mostly the
            // parent's, reachable only from threads the child does not have, which a leak checker
            // would report.
            static int code = 0;
            std::atexit([] { _exit(code); });
            code = ChildSteps();
            std::exit(code);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed at step " << WEXITSTATUS(status);
        // The child took its own notification FIFO along; the parent's stays.
        EXPECT_FALSE(vtoken::test::HasLibraryFifoOf(child));
        EXPECT_TRUE(vtoken::test::HasLibraryFifoOf(getpid()));
        // The parent's session, slot and token are as they were.
        CK_BYTE random[32];
        EXPECT_EQ(C_GenerateRandom(session, random, sizeof random), CKR_OK);
        EXPECT_EQ(SessionInfo(session).state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION));
        EXPECT_TRUE(WaitForPresentSlots(1));
    }
}

} // namespace
} // namespace keycore::test
