// Event waits across C_Finalize and a new C_Initialize: applications that unload and load the module
// again in one process (a proxy, a browser reloading it) must see tokens again afterwards.
#include "keycore/skf.h"
#include "p11_fixture.h"
#include "pkcs11/p11_env.h"
#include "pkcs11/slot_mgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace keycore::test {
namespace {

// Polls every millisecond until the slot manager reports at least count blocked waiters, so the
// plug or C_Finalize that follows reaches waits that are really blocking. It has no timeout of its
// own.
void AwaitBlockedWaiters(size_t count) {
    while (KVCSP11Env::Instance()->SlotManager().CountBlockedWaiters() < count)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Holds one SKF wait's outcome. result starts at SAR_FAIL, so a wait that never wrote it counts as
// failed.
struct SkfEvent {
    ULONG result = SAR_FAIL;
    ULONG event = 0;
    std::string name;
};

class P11EventRearm : public P11Test {};

TEST_F(P11EventRearm, BothWaitsReportATokenAfterFinalizeAndInitializeAgain) {
    InitializeWithTokens({{"--kind", "bot"}});
    // Non-blocking waits drain every pending event until one is not CKR_OK. After that, a blocking
    // wait can report only the token plugged later.
    CK_SLOT_ID drained = 0;
    while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &drained, nullptr) == CKR_OK) {
    }
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    // After finalisation the wait answers at once instead of blocking.
    EXPECT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED) << "finalised";
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);

    std::future<CK_RV> p11Wait =
        std::async(std::launch::async, [&slot] { return C_WaitForSlotEvent(0, &slot, nullptr); });
    std::future<SkfEvent> skfWait = std::async(std::launch::async, [] {
        SkfEvent e;
        char name[256] = {};
        ULONG length = sizeof name;
        e.result = SKF_WaitForDevEvent(name, &length, &e.event);
        e.name = name;
        return e;
    });
    // Both waits (PKCS#11 and SKF) must be blocked before the new token is plugged, so each sees
    // it as a fresh event.
    AwaitBlockedWaiters(2);
    m_tokens.push_back(Plug({"--kind", "hid"}));

    const bool p11Ready = p11Wait.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const bool skfReady = skfWait.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // On timeout, cancelling the SKF wait and finalising release any blocked thread, so the
    // futures can be destroyed and the asserts report instead of hanging.
    if (!p11Ready || !skfReady) {
        // Release whatever still blocks, so the test fails instead of hanging.
        SKF_CancelWaitForDevEvent();
        C_Finalize(nullptr);
    }
    ASSERT_TRUE(p11Ready) << "C_WaitForSlotEvent never reported the new token";
    ASSERT_TRUE(skfReady) << "SKF_WaitForDevEvent never reported the new token";
    EXPECT_EQ(p11Wait.get(), CKR_OK);
    EXPECT_NE(slot, 0u);
    const SkfEvent arrival = skfWait.get();
    EXPECT_EQ(arrival.result, SAR_OK);
    EXPECT_EQ(arrival.event, 1u);
    EXPECT_FALSE(arrival.name.empty());
}

// A waiter blocked across C_Finalize is still released, and answers "not initialised".
TEST_F(P11EventRearm, AWaiterBlockedAcrossFinalizeIsReleased) {
    InitializeWithTokens({{"--kind", "bot"}});
    CK_SLOT_ID drained = 0;
    // Pending events are drained so that only C_Finalize can end the blocking waits.
    while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &drained, nullptr) == CKR_OK) {
    }
    std::future<CK_RV> p11Wait = std::async(std::launch::async, [] {
        CK_SLOT_ID slot = 0;
        return C_WaitForSlotEvent(0, &slot, nullptr);
    });
    std::future<ULONG> skfWait = std::async(std::launch::async, [] {
        char name[256];
        ULONG length = sizeof name;
        ULONG event = 0;
        return SKF_WaitForDevEvent(name, &length, &event);
    });
    AwaitBlockedWaiters(2);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11Wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(skfWait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(p11Wait.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The SKF wait ended by finalisation answers with an SKF code, not with
    // CKR_CRYPTOKI_NOT_INITIALIZED.
    EXPECT_EQ(skfWait.get(), static_cast<ULONG>(SAR_NOT_EVENTERR)) << "no PKCS#11 code leaves an SKF function";
}

} // namespace
} // namespace keycore::test
