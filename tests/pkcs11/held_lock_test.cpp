// A process-wide lock of the library held for good by someone else (a stopped process, or any local
// user: the semaphores are open to all) costs a new process a bounded wait and a clear error instead
// of a hang; once the lock is free again the library comes up by itself.
#include "keycore/skf.h"
#include "p11_fixture.h"
#include "pkcs11/slot_mgr.h"
#include "runtime/process_mutex.h"

#include <gtest/gtest.h>

#include <sys/sem.h>

#include <chrono>

namespace keycore::test {
namespace {

class P11HeldLock : public P11Test {
protected:
    void SetUp() override {
        P11Test::SetUp();
        CProcessMutex::SetWaitLimit(std::chrono::milliseconds(300));
    }
    void TearDown() override {
        CProcessMutex::SetWaitLimit(std::chrono::minutes(2));
        P11Test::TearDown();
    }

    // Sets the semaphore behind a lock as a foreign holder would: taken, with nobody to give it back.
    static void SetHeld(const std::string& name, bool held) {
        CProcessMutex lock;
        ASSERT_EQ(lock.OpenOrCreate(name), 0);
        ASSERT_EQ(semctl(lock.SemaphoreId(), 0, SETVAL, held ? 1 : 0), 0);
        lock.Forget();
    }
};

TEST_F(P11HeldLock, AGlobalLockHeldElsewhereGivesErrorsThenTheLibraryComesUpWhenItIsFree) {
    m_tokens.push_back(Plug({"--kind", "bot"}));
    SetHeld(CSlotManager::GlobalMutexName(), true);

    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CANT_LOCK);
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_FAIL)) << "no empty list that looks fine";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "the waits are bounded";

    SetHeld(CSlotManager::GlobalMutexName(), false);
    EXPECT_TRUE(WaitForPresentSlots(1));
    EXPECT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_OK));
    EXPECT_GT(size, 1u);
}

// A slot lock held elsewhere: the call that needs it answers CKR_CANT_LOCK (SKF: SAR_MEMORYERR) after
// the wait, and the next call after the holder lets go works.
TEST_F(P11HeldLock, ASlotLockHeldElsewhereGivesCantLockAndTheSlotWorksAfterwards) {
    const auto slots = InitializeWithTokens({{"--kind", "hid"}});
    ASSERT_EQ(slots.size(), 1u);
    SetHeld(CSlot::SlotMutexName(slots[0]), true);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(slots[0], &info), CKR_CANT_LOCK);
    SetHeld(CSlot::SlotMutexName(slots[0]), false);
    EXPECT_EQ(C_GetTokenInfo(slots[0], &info), CKR_OK);
}

} // namespace
} // namespace keycore::test
