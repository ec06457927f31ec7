/*
 * Exercises the named cross-process mutex, which sits on a System V semaphore: its result codes,
 * how one thread's recursion maps onto the semaphore value, ownership by thread, and hand-over
 * between real processes. Every test uses the one fixed name kName, and both fixtures remove its
 * semaphore around each case so that no earlier run changes the outcome. The tests read the
 * kernel's own view through semctl: a value of 1 means held and 0 means free, and GETZCNT counts
 * processes blocked waiting for the value to reach zero. The "contend", "lock" and "hold" commands
 * run in a helper child whose printed lines the tests read back.
 */
#include "runtime/process_mutex.h"

#include "runtime/ipc_key.h"
#include "tests/runtime/child_process.h"

#include "tests/runtime/case_name.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace keycore {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// One name shared by the tests and every child process they start, so all of them address the same
// semaphore.
const std::string kName = "77d27154-7d0d-4d0e-926a-86fcd88dc536_test_mtx";

// Asks the kernel directly with GETVAL rather than going through the class, so the tests check the
// real value (1 held, 0 free) and not the class's bookkeeping.
int SemValue(const CProcessMutex& mutex) {
    return semctl(mutex.SemaphoreId(), 0, GETVAL);
}

// A semget with no flags only looks up an existing set, so -1 means no semaphore is reachable
// under the key derived from this name.
bool SemaphoreExists(const std::string& name) {
    return semget(IpcKeyFromName(name), 0, 0) != -1;
}

// ---- Result codes ------------------------------------------------------------------------------

struct ResultCase {
    // Printed by PrintTo and turned into the test name by CaseName, so a failing case is reported
    // by its label.
    const char* label;
    // Each lambda builds its own objects, so every case starts from the state the fixture's SetUp
    // leaves.
    std::function<int()> run;
    int expected;
};

// Shows the label instead of the bytes of the case in test names and failures.
void PrintTo(const ResultCase& c, std::ostream* os) {
    *os << c.label;
}

// Leaves no semaphore behind, so the tests also run outside a private IPC namespace.
class ProcessMutexTest : public ::testing::Test {
protected:
    // Clears any semaphore left by a crashed run; otherwise "create new" would get 1 instead of 0.
    // The result is ignored because a missing semaphore is the normal case.
    void SetUp() override { CProcessMutex::Remove(kName); }
    void TearDown() override { CProcessMutex::Remove(kName); }
};

class ProcessMutexResultTest : public ::testing::TestWithParam<ResultCase> {
protected:
    void SetUp() override { CProcessMutex::Remove(kName); }
    void TearDown() override { CProcessMutex::Remove(kName); }
};

// The codes, as the cases below fix them: 0 success, 1 already exists, 2 missing, 3 empty name, 4
// not open.
TEST_P(ProcessMutexResultTest, GivesItsCode) {
    EXPECT_EQ(GetParam().run(), GetParam().expected) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ProcessMutexResultTest,
    ::testing::Values(ResultCase{"create new", [] { return CProcessMutex().Create(kName); }, 0},
                      ResultCase{"create twice",
                                 [] {
                                     CProcessMutex first, second;
                                     first.Create(kName);
                                     return second.Create(kName);
                                 },
                                 1},
                      ResultCase{"create empty name", [] { return CProcessMutex().Create(""); }, 3},
                      ResultCase{"open empty name", [] { return CProcessMutex().Open(""); }, 3},
                      ResultCase{"remove empty name", [] { return CProcessMutex::Remove(""); }, 3},
                      ResultCase{"open missing", [] { return CProcessMutex().Open(kName); }, 2},
                      ResultCase{"remove missing", [] { return CProcessMutex::Remove(kName); }, 2},
                      ResultCase{"open existing",
                                 [] {
                                     CProcessMutex creator, opener;
                                     creator.Create(kName);
                                     return opener.Open(kName);
                                 },
                                 0},
                      ResultCase{"open when already open, even another name",
                                 [] {
                                     // Expected 0 although nothing was created under "never
                                     // created": an object that is already open answers Open with
                                     // success.
                                     CProcessMutex mutex;
                                     mutex.Create(kName);
                                     return mutex.Open("never created");
                                 },
                                 0},
                      ResultCase{"open-or-create missing", [] { return CProcessMutex().OpenOrCreate(kName); }, 0},
                      ResultCase{"lock not open", [] { return CProcessMutex().Lock(); }, 4},
                      ResultCase{"try-lock not open", [] { return CProcessMutex().TryLock(); }, 4},
                      ResultCase{"unlock not open", [] { return CProcessMutex().Unlock(); }, 4},
                      ResultCase{"destroy not open", [] { return CProcessMutex().Destroy(); }, 0},
                      // Its last user removed it: the lock is made anew by name and taken.
                      ResultCase{"lock after the semaphore was removed",
                                 [] {
                                     CProcessMutex mutex;
                                     mutex.Create(kName);
                                     // The semaphore is deleted behind the still-open object.
                                     CProcessMutex::Remove(kName);
                                     const int locked = mutex.Lock();
                                     // The second Remove can only return 0 if Lock made the
                                     // semaphore again, so both facts are checked at once; 5 is
                                     // just this lambda's marker for failure.
                                     return locked == 0 && CProcessMutex::Remove(kName) == 0 ? 0 : 5;
                                 },
                                 0},
                      ResultCase{"forgotten mutex is not open",
                                 [] {
                                     CProcessMutex mutex;
                                     mutex.Create(kName);
                                     // After Forget the object no longer counts as open, so Lock
                                     // gets 4 although the semaphore still exists.
                                     mutex.Forget();
                                     return mutex.Lock();
                                 },
                                 4}),
    [](const ::testing::TestParamInfo<ResultCase>& param) { return testing::CaseName(param.param.label); });

// ---- Semaphore use ----------------------------------------------------------------------------

TEST_F(ProcessMutexTest, CreateMakesAFreeSemaphoreAndOnlyTheOutermostUnlockReleasesIt) {
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(kName), 0);
    EXPECT_TRUE(mutex.IsCreated());
    EXPECT_EQ(SemValue(mutex), 0);

    // Three nested Locks move the depth 1, 2, 3 while the semaphore stays at 1.
    for (int depth = 1; depth <= 3; ++depth) {
        ASSERT_EQ(mutex.Lock(), 0);
        EXPECT_EQ(mutex.DepthForCaller(), depth);
        EXPECT_EQ(SemValue(mutex), 1) << "recursion must never raise the semaphore above 1";
    }
    // This TryLock takes the depth to 4, and the Unlock after it brings it back to 3.
    EXPECT_EQ(mutex.TryLock(), 0) << "the owner may always take it again";
    EXPECT_EQ(mutex.Unlock(), 0);
    // The two Unlocks leave depth 2 and then 1; the value stays 1 because neither is the
    // outermost.
    for (int depth = 2; depth >= 1; --depth) {
        ASSERT_EQ(mutex.Unlock(), 0);
        EXPECT_EQ(SemValue(mutex), 1);
    }
    // The fourth Unlock matches the first Lock and is the only one that drops the value to 0.
    ASSERT_EQ(mutex.Unlock(), 0);
    EXPECT_EQ(SemValue(mutex), 0);
    EXPECT_EQ(mutex.DepthForCaller(), 0);
    EXPECT_EQ(mutex.Unlock(), 0) << "an extra Unlock is harmless";
    EXPECT_EQ(SemValue(mutex), 0);
}

TEST_F(ProcessMutexTest, DestructorForgetsAndDestroyRemoves) {
    {
        CProcessMutex mutex;
        ASSERT_EQ(mutex.Create(kName), 0);
    }
    // The destructor closed the handle but left the kernel semaphore in place for other processes.
    EXPECT_TRUE(SemaphoreExists(kName));

    CProcessMutex mutex;
    ASSERT_EQ(mutex.Open(kName), 0);
    // Destroy works for an opener as well, not only for the creator.
    EXPECT_FALSE(mutex.IsCreated());
    EXPECT_EQ(mutex.Destroy(), 0);
    EXPECT_FALSE(mutex.IsOpen());
    EXPECT_FALSE(SemaphoreExists(kName));
}

TEST_F(ProcessMutexTest, RemoveDeletesTheNamedSemaphore) {
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(kName), 0);
    EXPECT_EQ(CProcessMutex::Remove(kName), 0);
    EXPECT_EQ(CProcessMutex().Open(kName), 2);
}

TEST_F(ProcessMutexTest, ProbeOpensOrCreatesLocksAndUnlocks) {
    // The first Probe has to create the semaphore, because SetUp removed it; the second one finds
    // and opens the existing one.
    EXPECT_TRUE(CProcessMutex::Probe(kName));
    EXPECT_TRUE(SemaphoreExists(kName));
    EXPECT_TRUE(CProcessMutex::Probe(kName));
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Open(kName), 0);
    EXPECT_EQ(SemValue(mutex), 0) << "a probe leaves the lock free";
    EXPECT_FALSE(CProcessMutex::Probe(""));
}

TEST_F(ProcessMutexTest, OpenWaitsAboutOneHundredPollsForACreatorThatNeverUsedIt) {
    CProcessMutex creator;
    ASSERT_EQ(creator.Create(kName), 0);
    // With a limit of 100 polls and 20 microsecond pauses, a semaphore that was never locked uses
    // up all 100 polls.
    EXPECT_EQ(WaitForSemaphoreUse(creator.SemaphoreId(), 100, 20), 100);

    const auto start = std::chrono::steady_clock::now();
    CProcessMutex opener;
    // Open goes through the same wait, so it takes at least 100 × 20 µs = 2 ms before it returns
    // 0.
    EXPECT_EQ(opener.Open(kName), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // 100 pauses of at least 20 microseconds each; the upper bound only catches a hang.
    EXPECT_GE(elapsed, 2ms);
    EXPECT_LT(elapsed, 10s);

    ASSERT_EQ(creator.Lock(), 0);
    ASSERT_EQ(creator.Unlock(), 0);
    // One Lock and Unlock by the creator marks the semaphore as used, so the first poll already
    // succeeds.
    EXPECT_EQ(WaitForSemaphoreUse(creator.SemaphoreId(), 100, 20), 1) << "a used semaphore needs one poll";
}

TEST_F(ProcessMutexTest, WaitForSemaphoreUseReportsARemovedSemaphore) {
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(kName), 0);
    const int id = mutex.SemaphoreId();
    ASSERT_EQ(mutex.Destroy(), 0);
    // The id stays valid as a number after Destroy, and the helper reports the vanished set as -1
    // instead of polling it.
    EXPECT_EQ(WaitForSemaphoreUse(id, 100, 20), -1);
}

// ---- Threads of one process -------------------------------------------------------------------

TEST_F(ProcessMutexTest, ASecondThreadBlocksUntilTheOwnersOutermostUnlock) {
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(kName), 0);
    ASSERT_EQ(mutex.Lock(), 0);
    ASSERT_EQ(mutex.Lock(), 0);

    std::atomic<bool> acquired{false};
    std::atomic<int> result{-1};
    // This thread blocks inside Lock until the main thread's depth falls from 2 to 0; once it has
    // the lock its own depth starts at 1.
    std::thread other([&] {
        result = mutex.Lock();
        acquired = true;
        EXPECT_EQ(mutex.DepthForCaller(), 1);
        mutex.Unlock();
    });
    std::this_thread::sleep_for(50ms);
    // After 50 ms the other thread is still blocked, so it cannot have got in early.
    EXPECT_FALSE(acquired);
    ASSERT_EQ(mutex.Unlock(), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(acquired) << "the inner Unlock released the lock";
    ASSERT_EQ(mutex.Unlock(), 0);
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(SemValue(mutex), 0);
}

TEST_F(ProcessMutexTest, UnlockByANonOwnerChangesNothingAndTryLockReportsBusy) {
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(kName), 0);
    ASSERT_EQ(mutex.Lock(), 0);

    std::thread other([&] {
        // Unlock from a thread that does not own the lock returns 0 and leaves the value and the
        // owner's depth alone, as the checks after join show.
        EXPECT_EQ(mutex.Unlock(), 0);
        // 5 is the busy code of TryLock, even from the same process, because ownership is kept per
        // thread.
        EXPECT_EQ(mutex.TryLock(), 5);
        EXPECT_EQ(mutex.DepthForCaller(), 0);
    });
    other.join();
    EXPECT_EQ(SemValue(mutex), 1);
    EXPECT_EQ(mutex.DepthForCaller(), 1);
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_EQ(SemValue(mutex), 0);
}

TEST_F(ProcessMutexTest, HolderReleasesOnScopeExitAndReportsAFailedLock) {
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(kName), 0);
    {
        CProcessMutexHolder outer(mutex);
        ASSERT_TRUE(outer.IsLocked());
        {
            // A second holder on the same thread only nests, so the depth is 2; leaving its scope
            // leaves the lock held by the outer holder.
            CProcessMutexHolder inner(mutex);
            EXPECT_EQ(mutex.DepthForCaller(), 2);
        }
        EXPECT_EQ(SemValue(mutex), 1);
    }
    EXPECT_EQ(SemValue(mutex), 0);

    {
        CProcessMutexHolder early(mutex);
        // After an early Release the holder's own destructor must not unlock a second time; the
        // value stays 0.
        EXPECT_EQ(early.Release(), 0);
        EXPECT_EQ(SemValue(mutex), 0);
        EXPECT_FALSE(early.IsLocked());
    }
    EXPECT_EQ(SemValue(mutex), 0);

    CProcessMutex closed;
    // The holder keeps Lock's code 4 in Result instead of claiming the lock.
    CProcessMutexHolder failed(closed);
    EXPECT_FALSE(failed.IsLocked());
    EXPECT_EQ(failed.Result(), 4);
}

// ---- Real processes ---------------------------------------------------------------------------

TEST_F(ProcessMutexTest, TwoProcessesNeverLoseAnUpdateUnderTheLock) {
    const std::string counterFile = "/tmp/keycore_contend_counter";
    // The counter starts from a missing file on each run.
    std::remove(counterFile.c_str());
    constexpr int kIterations = 150;
    // Both children increment the same counter 150 times each, taking the lock for every step; any
    // lost update would leave the total below 300.
    ChildProcess first({"contend", kName, counterFile, std::to_string(kIterations)});
    ChildProcess second({"contend", kName, counterFile, std::to_string(kIterations)});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);

    FILE* in = std::fopen(counterFile.c_str(), "r");
    ASSERT_NE(in, nullptr);
    long value = 0;
    EXPECT_EQ(std::fscanf(in, "%ld", &value), 1);
    std::fclose(in);
    EXPECT_EQ(value, 2 * kIterations);
}

TEST_F(ProcessMutexTest, AnotherProcessWaitsForTheLockAndGetsItOnUnlock) {
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(kName), 0);
    ASSERT_EQ(mutex.Lock(), 0);
    ChildProcess child({"lock", kName});
    ASSERT_TRUE(child.Started());
    // No output for 200 ms shows the child is blocked in Lock while this process holds it.
    EXPECT_TRUE(child.SilentFor(200));
    ASSERT_EQ(mutex.Unlock(), 0);
    EXPECT_EQ(child.ReadLine(), "locked");
    EXPECT_EQ(child.Wait(), 0);
}

// A release must not let the releaser take the lock straight back while another process waits for
// it (a tight unlock/lock loop would starve everyone else): the lock passes to the waiter within the
// release itself.
TEST_F(ProcessMutexTest, AReleaseHandsTheLockToAWaitingProcessBeforeTheReleaserCanRetakeIt) {
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(kName), 0);
    ASSERT_EQ(mutex.Lock(), 0);
    ChildProcess waiter({"hold", kName});
    ASSERT_TRUE(waiter.Started());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Poll until the kernel shows one process blocked on the semaphore, so that the Unlock below
    // happens while a waiter really is queued; the 10 s deadline only guards against a hang.
    while (semctl(mutex.SemaphoreId(), 0, GETZCNT) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(semctl(mutex.SemaphoreId(), 0, GETZCNT), 1) << "the second process never waited";

    ASSERT_EQ(mutex.Unlock(), 0);
    // Right after the release the semaphore already belongs to the waiter, so the releaser's
    // TryLock gets busy (5).
    EXPECT_EQ(mutex.TryLock(), 5) << "the releaser took the lock back from under the waiter";
    EXPECT_EQ(waiter.ReadLine(), "locked");
}

TEST_F(ProcessMutexTest, AHolderKilledWithSigkillLeavesTheLockFree) {
    ChildProcess holder({"hold", kName});
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.ReadLine(), "locked");

    CProcessMutex mutex;
    ASSERT_EQ(mutex.Open(kName), 0);
    // 5 means the living holder has it.
    EXPECT_EQ(mutex.TryLock(), 5) << "the holder still runs";

    holder.Kill(SIGKILL);
    EXPECT_EQ(mutex.TryLock(), 0) << "the kernel undoes a dead holder's lock";
    // The value is 1 again because this process now holds the lock it took over.
    EXPECT_EQ(SemValue(mutex), 1);
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_EQ(SemValue(mutex), 0);
}

} // namespace
} // namespace keycore
