// Processes killed with SIGKILL in the middle of an exchange with a token: the device is left half
// way through that exchange, and every other process must find it usable (and its answers its own)
// all the same. Over both framings, with vtoken's frame trace on so that a failure can be read.
#include "p11_fixture.h"
#include "p11_peer_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace keycore::test {
namespace {

using Numbers = std::vector<unsigned long>;

class P11KilledPeer : public P11Test, public ::testing::WithParamInterface<const char*> {
protected:
    std::vector<CK_SLOT_ID> Start() {
        const auto slots = InitializeWithTokens({{"--kind", GetParam()}});
        EXPECT_EQ(vtoken::test::RunTool({"trace", "--clear", "--frames", "on", m_tokens[0].id}).exitCode, 0);
        return slots;
    }

    std::string TraceTail() {
        const std::vector<std::string> trace = TraceLines(m_tokens[0]);
        std::string tail;
        for (size_t i = trace.size() > 30 ? trace.size() - 30 : 0; i < trace.size(); ++i)
            tail += trace[i] + "\n";
        return tail;
    }

    // This process's round on the token after a kill: every call must do what it does on a healthy
    // token. The first result that differs, or CKR_OK.
    static CK_RV Round(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
        CK_TOKEN_INFO info{};
        if (CK_RV rv = C_GetTokenInfo(slot, &info); rv != CKR_OK)
            return rv;
        // A wrong PIN must stay wrong: an answer meant for another process must not pass for this one.
        if (CK_RV rv = C_Login(session, CKU_USER, Pin("87654321"), 8); rv != CKR_PIN_INCORRECT)
            return rv == CKR_OK ? CKR_GENERAL_ERROR : rv;
        if (CK_RV rv = C_Login(session, CKU_USER, Pin(kDefaultPin), 8); rv != CKR_OK)
            return rv;
        CK_BYTE random[40];
        if (CK_RV rv = C_GenerateRandom(session, random, sizeof random); rv != CKR_OK)
            return rv;
        return C_Logout(session);
    }
};

// Peers spin on one-exchange calls and are killed at random moments, most of them inside an
// exchange, some between the command wrapper and the command (the Bulk-Only device then takes the
// next wrapper for command bytes), some between a HID command and its answer (which then waits in
// front of the next process's answer).
TEST_P(P11KilledPeer, TheTokenStaysUsableAfterPeersDieInTheMiddleOfExchanges) {
    const auto slots = Start();
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE session = OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION);
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::mt19937 draw(seed);
    std::uniform_int_distribution<int> delayMicros(0, 20000);
    for (int kill = 1; kill <= 25; ++kill) {
        PeerProcess peer;
        ASSERT_TRUE(peer.Start());
        ASSERT_EQ(peer.Call("init"), Numbers{CKR_OK});
        ASSERT_EQ(peer.Call("spin " + std::to_string(slots[0])), Numbers{CKR_OK});
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(draw)));
        peer.Kill();
        // The slot table learns of the dead peer at the next broadcast; the token must not wait.
        ASSERT_EQ(Round(slots[0], session), CKR_OK)
            << "after kill " << kill << " (seed " << seed << "), the frames last seen:\n"
            << TraceTail();
    }
}

// Deterministic for HID: the peer's answer is held back by busy replies while it is killed, so the
// answer is certainly left on the token.
using P11KilledHidPeer = P11KilledPeer;

TEST_F(P11KilledHidPeer, AnAnswerLeftByAKilledPeerIsNeverTakenForAnotherProcesssAnswer) {
    const auto slots = InitializeWithTokens({{"--kind", "hid"}});
    ASSERT_EQ(slots.size(), 1u);
    ASSERT_EQ(vtoken::test::RunTool({"trace", "--clear", "--frames", "on", m_tokens[0].id}).exitCode, 0);
    const CK_SESSION_HANDLE session = OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION);
    for (int kill = 1; kill <= 3; ++kill) {
        PeerProcess peer;
        ASSERT_TRUE(peer.Start());
        ASSERT_EQ(peer.Call("init"), Numbers{CKR_OK});
        Fault(m_tokens[0], {"busy:40"});
        ASSERT_TRUE(peer.Send("flags " + std::to_string(slots[0])));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer.Kill();
        EXPECT_EQ(Round(slots[0], session), CKR_OK) << "after kill " << kill << ", the frames last seen:\n"
                                                    << TraceTail();
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, P11KilledPeer, ::testing::Values("bot", "hid"),
                         [](const auto& testInfo) { return std::string(testInfo.param); });

} // namespace
} // namespace keycore::test
