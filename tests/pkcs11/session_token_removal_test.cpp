// Sessions end with their token: once the token of a slot is unplugged, its session handles are
// invalid, also after another token (another serial) has been plugged into the same slot, and the
// token that comes starts with no sessions of this process.
#include "p11_fixture.h"
#include "p11_peer_driver.h"

#include <gtest/gtest.h>

#include <memory>

namespace keycore::test {
namespace {

using Numbers = std::vector<unsigned long>;

constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

class P11TokenRemoval : public P11Test, public ::testing::WithParamInterface<const char*> {
protected:
    void TearDown() override {
        if (m_peer) {
            EXPECT_EQ(m_peer->Stop(), 0) << "the peer did not leave cleanly";
        }
        m_peer.reset();
        P11Test::TearDown();
    }

    void Unplug(const vtoken::test::PluggedToken& token) {
        ASSERT_EQ(vtoken::test::RunTool({"unplug", token.id}).exitCode, 0);
    }

    std::unique_ptr<PeerProcess> m_peer;
};

// Every session function on a handle of a removed token, before and after a new token arrives.
void ExpectHandleInvalid(CK_SESSION_HANDLE session, const char* when) {
    CK_SESSION_INFO info{};
    CK_BYTE random[8];
    EXPECT_EQ(C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID) << when;
    EXPECT_EQ(C_GenerateRandom(session, random, sizeof random), CKR_SESSION_HANDLE_INVALID) << when;
    EXPECT_EQ(C_Login(session, CKU_USER, Pin(kDefaultPin), 8), CKR_SESSION_HANDLE_INVALID) << when;
    EXPECT_EQ(C_Logout(session), CKR_SESSION_HANDLE_INVALID) << when;
    EXPECT_EQ(C_SetPIN(session, Pin(kDefaultPin), 8, Pin(kDefaultPin), 8), CKR_SESSION_HANDLE_INVALID) << when;
}

TEST_P(P11TokenRemoval, SessionsOfAnUnpluggedTokenAreClosedAndStayClosedForTheNextToken) {
    const auto slots = InitializeWithTokens({{"--kind", GetParam()}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE rw = OpenSession(slots[0], kRW);
    const CK_SESSION_HANDLE ro = OpenSession(slots[0], kRO);
    ASSERT_EQ(C_Login(rw, CKU_USER, Pin(kDefaultPin), 8), CKR_OK);

    Unplug(m_tokens[0]);
    ASSERT_TRUE(WaitForPresentSlots(0));
    ExpectHandleInvalid(rw, "token gone");
    ExpectHandleInvalid(ro, "token gone");
    EXPECT_EQ(C_CloseSession(ro), CKR_SESSION_HANDLE_INVALID) << "removal closed it already";

    m_tokens.push_back(Plug({"--kind", GetParam(), "--serial", "REPLACEMENT01"}));
    ASSERT_TRUE(WaitForPresentSlots(1));
    ASSERT_EQ(PresentSlots(), slots) << "the new token takes the freed slot";
    ExpectHandleInvalid(rw, "another token in the slot");
    EXPECT_EQ(C_CloseSession(rw), CKR_SESSION_HANDLE_INVALID);

    // The new token has no sessions of this process: C_InitToken does not see any, and a new session
    // starts logged out.
    char label[33] = "replacement                     ";
    EXPECT_EQ(C_InitToken(slots[0], Pin(kDefaultPin), 8, reinterpret_cast<CK_UTF8CHAR_PTR>(label)), CKR_OK);
    const CK_SESSION_HANDLE fresh = OpenSession(slots[0], kRW);
    EXPECT_EQ(SessionInfo(fresh).state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(C_Login(fresh, CKU_SO, Pin(kDefaultPin), 8), CKR_OK) << "no read-only session is left over";
}

// The same token plugged back is a new token for the sessions: the old handles stay invalid.
TEST_P(P11TokenRemoval, ReplugOfTheSameTokenStartsWithoutSessions) {
    const auto slots = InitializeWithTokens({{"--kind", GetParam()}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE session = OpenSession(slots[0], kRW);
    Unplug(m_tokens[0]);
    ASSERT_TRUE(WaitForPresentSlots(0));
    ASSERT_EQ(vtoken::test::RunTool({"plug", "--kind", GetParam(), "--serial", m_tokens[0].serial}).exitCode, 0);
    ASSERT_TRUE(WaitForPresentSlots(1));
    ExpectHandleInvalid(session, "same token back");
}

// A process whose monitor does not scan learns of the removal from the one that does: its sessions
// are closed as well.
TEST_P(P11TokenRemoval, RemovalAnnouncedByAnotherProcessClosesTheSessions) {
    const auto slots = InitializeWithTokens({{"--kind", GetParam()}});
    ASSERT_EQ(slots.size(), 1u);
    m_peer = std::make_unique<PeerProcess>();
    ASSERT_TRUE(m_peer->Start());
    ASSERT_EQ(m_peer->Call("init"), Numbers{CKR_OK});
    const Numbers opened = m_peer->Call("open " + std::to_string(slots[0]) + " rw");
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(opened[0], CKR_OK);
    const std::string session = std::to_string(opened[1]);
    ASSERT_EQ(m_peer->Call("login " + session + " user " + kDefaultPin), Numbers{CKR_OK});

    Unplug(m_tokens[0]);
    ASSERT_TRUE(WaitForPresentSlots(0));
    EXPECT_TRUE(Eventually([&] { return m_peer->Call("state " + session)[0] == CKR_SESSION_HANDLE_INVALID; }));
    m_tokens.push_back(Plug({"--kind", GetParam(), "--serial", "REPLACEMENT02"}));
    ASSERT_TRUE(WaitForPresentSlots(1));
    EXPECT_TRUE(Eventually([&] { return m_peer->Call("list 1") == Numbers{CKR_OK, 1, slots[0]}; }));
    EXPECT_EQ(m_peer->Call("state " + session)[0], CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(m_peer->Call("login " + session + " user " + kDefaultPin), Numbers{CKR_SESSION_HANDLE_INVALID});
}

INSTANTIATE_TEST_SUITE_P(Framings, P11TokenRemoval, ::testing::Values("bot", "hid"),
                         [](const auto& testInfo) { return std::string(testInfo.param); });

} // namespace
} // namespace keycore::test
