// A process that hears of a removal only once the slot table shows a token at the same path again
// (it was stopped, or slow) opens that token afresh instead of dropping the slot. Its login and its
// sessions go on only when the token is the one it knew: another token (another serial number) at
// that path never inherits them.
#include "p11_fixture.h"
#include "p11_peer_driver.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <ostream>
#include <string>

namespace keycore::test {
namespace {

using Numbers = std::vector<unsigned long>;

// A bus of the test's own, so that it alone gives out the device numbers there.
constexpr char kBus[] = "7";

struct SwapCase {
    const char* name;
    bool sameToken;
};

void PrintTo(const SwapCase& swapCase, std::ostream* os) {
    *os << swapCase.name;
}

class P11UnheardTokenSwap : public P11Test, public ::testing::WithParamInterface<SwapCase> {
protected:
    void TearDown() override {
        if (m_peer) {
            if (m_peerStopped)
                kill(m_peer->Pid(), SIGCONT);
            EXPECT_EQ(m_peer->Stop(), 0) << "the peer did not leave cleanly";
        }
        m_peer.reset();
        P11Test::TearDown();
    }

    void PausePeer() {
        ASSERT_EQ(kill(m_peer->Pid(), SIGSTOP), 0);
        m_peerStopped = true;
    }

    void ResumePeer() {
        ASSERT_EQ(kill(m_peer->Pid(), SIGCONT), 0);
        m_peerStopped = false;
    }

    // Device numbers are given like the kernel's, after the last one and wrapping at 127: devices of
    // another maker (the monitor passes them over) take every other number, so the next token on
    // the bus gets the number that is free.
    static void UseUpDeviceNumbers() {
        for (int i = 0; i < 126; ++i) {
            const vtoken::test::ToolResult result =
                vtoken::test::RunTool({"plug", "--bus", kBus, "--vendor", "0x1234", "--product", "0x5678"});
            ASSERT_EQ(result.exitCode, 0) << result.err;
        }
    }

    std::unique_ptr<PeerProcess> m_peer;
    bool m_peerStopped = false;
};

TEST_P(P11UnheardTokenSwap, KeepsTheLoginOnlyForTheTokenItKnew) {
    // This process initialises first and scans the bus; the peer learns of devices from its messages.
    const auto slots = InitializeWithTokens({{"--kind", "hid", "--bus", kBus}});
    ASSERT_EQ(slots.size(), 1u);
    const std::string slot = std::to_string(slots[0]);
    m_peer = std::make_unique<PeerProcess>();
    ASSERT_TRUE(m_peer->Start());
    ASSERT_EQ(m_peer->Call("init"), Numbers{CKR_OK});
    const Numbers opened = m_peer->Call("open " + slot + " rw");
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(opened[0], CKR_OK);
    const std::string session = std::to_string(opened[1]);
    ASSERT_EQ(m_peer->Call("login " + session + " user " + kDefaultPin), Numbers{CKR_OK});

    // The removal and the arrival wait in the stopped peer's channel while the table already shows a
    // token at the old path again.
    PausePeer();
    ASSERT_EQ(vtoken::test::RunTool({"unplug", m_tokens[0].id}).exitCode, 0);
    ASSERT_TRUE(WaitForPresentSlots(0));
    UseUpDeviceNumbers();
    const std::string serial = GetParam().sameToken ? m_tokens[0].serial : "SWAPPED0000002";
    const vtoken::test::PluggedToken back = Plug({"--kind", "hid", "--bus", kBus, "--serial", serial});
    ASSERT_EQ(back.path, m_tokens[0].path) << "the test needs the token back at the same path";
    ASSERT_TRUE(WaitForPresentSlots(1));
    ASSERT_EQ(PresentSlots(), slots);
    ResumePeer();

    // The peer handles its messages in order: once it lists the token plugged last, it has handled
    // the removal and the arrival before it.
    m_tokens.push_back(Plug({"--kind", "hid"}));
    ASSERT_TRUE(Eventually([&] { return m_peer->Call("list 1").size() == 4; })) << "the peer never saw the next token";

    if (GetParam().sameToken) {
        EXPECT_EQ(m_peer->Call("state " + session), (Numbers{CKR_OK, CKS_RW_USER_FUNCTIONS}));
        return;
    }
    EXPECT_EQ(m_peer->Call("state " + session)[0], CKR_SESSION_HANDLE_INVALID) << "a session of the token that left";
    const Numbers fresh = m_peer->Call("open " + slot + " rw");
    ASSERT_EQ(fresh.size(), 2u);
    ASSERT_EQ(fresh[0], CKR_OK);
    EXPECT_EQ(m_peer->Call("state " + std::to_string(fresh[1])), (Numbers{CKR_OK, CKS_RW_PUBLIC_SESSION}))
        << "nobody logged in to the new token";
}

INSTANTIATE_TEST_SUITE_P(Tokens, P11UnheardTokenSwap,
                         ::testing::Values(SwapCase{"SameSerial", true}, SwapCase{"AnotherSerial", false}),
                         [](const ::testing::TestParamInfo<SwapCase>& testInfo) {
                             return std::string(testInfo.param.name);
                         });

} // namespace
} // namespace keycore::test
