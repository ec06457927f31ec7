// Long C_GenerateRandom requests: they are served in steps, so other calls on the token (from this
// process or another) get in between, C_Finalize ends them, and an unplug ends them with
// CKR_DEVICE_REMOVED.
#include "p11_fixture.h"
#include "p11_peer_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace keycore::test {
namespace {

// Far more than a test waits for: served in one piece, it would hold the token for many seconds.
constexpr CK_ULONG kLongRequest = 96u << 20;

class P11LongRandom : public P11Test, public ::testing::WithParamInterface<const char*> {
protected:
    // Starts the long request on a thread of its own and returns once it is under way.
    void StartLongRequest(CK_SESSION_HANDLE session) {
        m_buffer.assign(kLongRequest, 0);
        m_request = std::thread([this, session] {
            m_result = C_GenerateRandom(session, m_buffer.data(), m_buffer.size());
            m_done = true;
        });
        // The request reaches the token within microseconds; this leaves it well under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // Waits for the request to end; false when it does not within the bound (a broken build).
    bool WaitForRequest() {
        for (int i = 0; i < 3000 && !m_done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!m_done)
            return false;
        m_request.join();
        return true;
    }

    void TearDown() override {
        C_Finalize(nullptr);
        if (m_request.joinable())
            m_request.join();
        P11Test::TearDown();
    }

    std::vector<CK_BYTE> m_buffer;
    std::thread m_request;
    std::atomic<bool> m_done{false};
    std::atomic<CK_RV> m_result{CKR_OK};
};

TEST_P(P11LongRandom, OtherCallsGetInBetweenAndFinalizeEndsTheRequest) {
    const auto slots = InitializeWithTokens({{"--kind", GetParam()}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE session = OpenSession(slots[0], CKF_SERIAL_SESSION);
    PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    ASSERT_EQ(peer.Call("init"), std::vector<unsigned long>{CKR_OK});

    StartLongRequest(session);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(slots[0], &info), CKR_OK);
    EXPECT_FALSE(m_done) << "C_GetTokenInfo waited for the whole request";
    CK_BYTE few[16];
    EXPECT_EQ(C_GenerateRandom(OpenSession(slots[0], CKF_SERIAL_SESSION), few, sizeof few), CKR_OK);
    const std::vector<unsigned long> other = peer.Call("flags " + std::to_string(slots[0]));
    ASSERT_EQ(other.size(), 2u) << "the other process got no answer in time";
    EXPECT_EQ(other[0], CKR_OK);
    EXPECT_FALSE(m_done) << "the other process waited for the whole request";

    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_TRUE(WaitForRequest()) << "C_Finalize did not end the request";
    EXPECT_EQ(m_result.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(peer.Stop(), 0);
}

TEST_P(P11LongRandom, UnplugDuringTheRequestAnswersDeviceRemoved) {
    const auto slots = InitializeWithTokens({{"--kind", GetParam()}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE session = OpenSession(slots[0], CKF_SERIAL_SESSION);
    StartLongRequest(session);
    ASSERT_EQ(vtoken::test::RunTool({"unplug", m_tokens[0].id}).exitCode, 0);
    ASSERT_TRUE(WaitForRequest()) << "the unplug did not end the request";
    EXPECT_EQ(m_result.load(), CKR_DEVICE_REMOVED);
    ASSERT_TRUE(WaitForPresentSlots(0));
    CK_BYTE few[16];
    EXPECT_EQ(C_GenerateRandom(session, few, sizeof few), CKR_SESSION_HANDLE_INVALID);
}

// A request over several steps is filled to its last byte.
TEST_P(P11LongRandom, EveryStepOfARequestIsFilled) {
    const auto slots = InitializeWithTokens({{"--kind", GetParam()}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE session = OpenSession(slots[0], CKF_SERIAL_SESSION);
    std::vector<CK_BYTE> bytes(200 * 1024 + 7, 0);
    ASSERT_EQ(C_GenerateRandom(session, bytes.data(), bytes.size()), CKR_OK);
    constexpr size_t kBlock = 64;
    for (size_t at = 0; at < bytes.size(); at += kBlock) {
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + kBlock, bytes.size()));
        ASSERT_TRUE(std::any_of(begin, end, [](CK_BYTE b) { return b != 0; })) << "no bytes at offset " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, P11LongRandom, ::testing::Values("bot", "hid"),
                         [](const auto& testInfo) { return std::string(testInfo.param); });

} // namespace
} // namespace keycore::test
