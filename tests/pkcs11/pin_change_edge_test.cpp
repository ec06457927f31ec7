// The edges of the PIN functions: C_InitPIN after the administrator changed the administrator PIN,
// new PINs the token cannot take, and the PIN flags that every process reports after wrong PINs.
#include "p11_fixture.h"
#include "p11_peer_driver.h"

#include "pkcs11/aux_functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" CK_RV E_GetAuxFunctionList(keycore::AUX_FUNC_LIST_PTR_PTR ppAuxFunc);

namespace keycore::test {
namespace {

constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

class P11PinEdges : public P11Test, public ::testing::WithParamInterface<const char*> {
protected:
    // The plug options of the parameter: a framing, with "+large" for the large-payload HID token.
    static std::vector<std::string> TokenOptions() {
        const std::string kind = GetParam();
        if (kind == "hid+large")
            return {"--kind", "hid", "--large"};
        return {"--kind", kind};
    }
    static CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE who, std::string pin) {
        return C_Login(session, who, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }
    static CK_RV SetPin(CK_SESSION_HANDLE session, std::string oldPin, std::string newPin) {
        return C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(oldPin.data()), oldPin.size(),
                        reinterpret_cast<CK_UTF8CHAR_PTR>(newPin.data()), newPin.size());
    }
    static CK_RV InitPin(CK_SESSION_HANDLE session, std::string pin) {
        return C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }
    // True when the token was sent a command whose trace line starts with the prefix (since the last
    // clear).
    bool Sent(const std::string& prefix) {
        const auto trace = TraceLines(m_tokens[0]);
        return std::any_of(trace.begin(), trace.end(),
                           [&](const std::string& line) { return line.rfind("> " + prefix, 0) == 0; });
    }
    // The token's own retry counters.
    static AUX_PIN_INFO PinCounters(CK_SLOT_ID slot) {
        AUX_FUNC_LIST_PTR table = nullptr;
        EXPECT_EQ(E_GetAuxFunctionList(&table), CKR_OK);
        AUX_PIN_INFO info{};
        EXPECT_EQ(table->pGetPinInfo(slot, &info), CKR_OK);
        return info;
    }
};

// Each round the administrator changes the administrator PIN and then sets a new user PIN: the new
// administrator PIN is the one used, so no round costs an administrator try (three stale rounds
// used to lock the administrator PIN of a token with three tries).
TEST_P(P11PinEdges, InitPinAfterAnSoPinChangeUsesTheNewSoPin) {
    const auto slots = InitializeWithTokens({TokenOptions()});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE rw = OpenSession(slots[0], kRW);
    const AUX_PIN_INFO before = PinCounters(slots[0]);
    ASSERT_EQ(Login(rw, CKU_SO, kDefaultPin), CKR_OK);
    std::string soPin = kDefaultPin;
    for (int round = 1; round <= 4; ++round) {
        const std::string next = "so-pin-" + std::to_string(round);
        ASSERT_EQ(SetPin(rw, soPin, next), CKR_OK) << "round " << round;
        soPin = next;
        const std::string userPin = "user-pin-" + std::to_string(round);
        EXPECT_EQ(InitPin(rw, userPin), CKR_OK) << "round " << round;
        const AUX_PIN_INFO counters = PinCounters(slots[0]);
        EXPECT_EQ(counters.bSOPinCurCounter, before.bSOPinMaxRetries) << "round " << round;
    }
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(Login(rw, CKU_USER, "user-pin-4"), CKR_OK);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(Login(rw, CKU_SO, soPin), CKR_OK);
}

// New PINs the token cannot take. The change and unblock commands carry the new PIN's block in a
// one-byte length, which holds at most 236 PIN bytes; the token keeps PINs of up to 16 bytes without
// zero bytes. Such a PIN is refused with CKR_PIN_LEN_RANGE or CKR_PIN_INVALID, costs no try and
// logs nobody out.
struct RefusedPin {
    const char* name;
    std::string pin;
    CK_RV expected;
    bool sent; // whether the refusal is the token's (the library cannot know its own limit)
};

const std::vector<RefusedPin>& RefusedPins() {
    static const std::vector<RefusedPin> pins = {
        {"255 bytes", std::string(255, '7'), CKR_PIN_LEN_RANGE, false},
        {"237 bytes", std::string(237, '7'), CKR_PIN_LEN_RANGE, false},
        {"zero byte",
         std::string("1234\0"
                     "5678",
                     9),
         CKR_PIN_INVALID, false},
        {"zero byte last", std::string("12345678\0", 9), CKR_PIN_INVALID, false},
        {"236 bytes", std::string(236, '7'), CKR_PIN_INVALID, true},
        {"17 bytes", std::string(17, '7'), CKR_PIN_INVALID, true},
    };
    return pins;
}

TEST_P(P11PinEdges, SetPinRefusesANewPinTheTokenCannotTakeAndKeepsTheLogin) {
    const auto slots = InitializeWithTokens({TokenOptions()});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE rw = OpenSession(slots[0], kRW);
    ASSERT_EQ(Login(rw, CKU_USER, kDefaultPin), CKR_OK);
    const AUX_PIN_INFO before = PinCounters(slots[0]);
    for (const RefusedPin& refused : RefusedPins()) {
        TraceLines(m_tokens[0], true);
        EXPECT_EQ(SetPin(rw, kDefaultPin, refused.pin), refused.expected) << refused.name;
        EXPECT_EQ(Sent("8416"), refused.sent) << refused.name;
        EXPECT_EQ(SessionInfo(rw).state, CKS_RW_USER_FUNCTIONS) << refused.name << ": still logged in";
        EXPECT_EQ(PinCounters(slots[0]).bUserPinCurCounter, before.bUserPinCurCounter) << refused.name;
    }
    // The longest PIN the token keeps is taken.
    EXPECT_EQ(SetPin(rw, kDefaultPin, std::string(16, '7')), CKR_OK);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(Login(rw, CKU_USER, std::string(16, '7')), CKR_OK);
}

TEST_P(P11PinEdges, InitPinRefusesANewPinTheTokenCannotTakeAndKeepsTheSoLogin) {
    const auto slots = InitializeWithTokens({TokenOptions()});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE rw = OpenSession(slots[0], kRW);
    ASSERT_EQ(Login(rw, CKU_SO, kDefaultPin), CKR_OK);
    const AUX_PIN_INFO before = PinCounters(slots[0]);
    for (const RefusedPin& refused : RefusedPins()) {
        TraceLines(m_tokens[0], true);
        EXPECT_EQ(InitPin(rw, refused.pin), refused.expected) << refused.name;
        EXPECT_EQ(Sent("841A"), refused.sent) << refused.name;
        EXPECT_EQ(SessionInfo(rw).state, CKS_RW_SO_FUNCTIONS) << refused.name << ": still logged in";
        EXPECT_EQ(PinCounters(slots[0]).bSOPinCurCounter, before.bSOPinCurCounter) << refused.name;
    }
    EXPECT_EQ(InitPin(rw, "fresh-pin"), CKR_OK);
}

// After wrong user PINs typed in this process, this process and a process started afterwards (which
// knows only the token's counters) report the same user PIN flags: COUNT_LOW once a try is spent,
// FINAL_TRY as well with one try left, LOCKED alone with none.
TEST_P(P11PinEdges, EveryProcessReportsTheSamePinFlags) {
    const auto slots = InitializeWithTokens({TokenOptions()});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE rw = OpenSession(slots[0], kRW);
    constexpr CK_FLAGS kUserPinBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    const struct {
        int wrongSoFar;
        CK_FLAGS expected;
    } steps[] = {
        {1, CKF_USER_PIN_COUNT_LOW},
        {9, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {10, CKF_USER_PIN_LOCKED},
    };
    int wrong = 0;
    for (const auto& step : steps) {
        for (; wrong < step.wrongSoFar; ++wrong)
            Login(rw, CKU_USER, "87654321");
        CK_TOKEN_INFO info{};
        ASSERT_EQ(C_GetTokenInfo(slots[0], &info), CKR_OK);
        EXPECT_EQ(info.flags & kUserPinBits, step.expected) << "typist after " << wrong << " wrong PINs";
        PeerProcess late;
        ASSERT_TRUE(late.Start());
        ASSERT_EQ(late.Call("init"), std::vector<unsigned long>{CKR_OK});
        const std::vector<unsigned long> other = late.Call("flags " + std::to_string(slots[0]));
        ASSERT_EQ(other.size(), 2u);
        EXPECT_EQ(other[0], CKR_OK);
        EXPECT_EQ(other[1] & kUserPinBits, step.expected) << "other process after " << wrong << " wrong PINs";
        EXPECT_EQ(late.Stop(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, P11PinEdges, ::testing::Values("bot", "hid", "hid+large"), [](const auto& testInfo) {
    std::string name = testInfo.param;
    std::replace(name.begin(), name.end(), '+', '_');
    return name;
});

} // namespace
} // namespace keycore::test
