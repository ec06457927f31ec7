// The edges of the PIN functions: C_InitPIN after the administrator changed the administrator PIN,
// new PINs the token cannot take, and the PIN flags that every process reports after wrong PINs.
#include "p11_fixture.h"

#include "pkcs11/aux_functions.h"

#include <gtest/gtest.h>

#include <string>

extern "C" CK_RV E_GetAuxFunctionList(keycore::AUX_FUNC_LIST_PTR_PTR ppAuxFunc);

namespace keycore::test {
namespace {

constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

class P11PinEdges : public P11Test, public ::testing::WithParamInterface<const char*> {
protected:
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
    const auto slots = InitializeWithTokens({{"--kind", GetParam()}});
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

INSTANTIATE_TEST_SUITE_P(Framings, P11PinEdges, ::testing::Values("bot", "hid"),
                         [](const auto& testInfo) { return std::string(testInfo.param); });

} // namespace
} // namespace keycore::test
