// Login, logout and the PIN functions through the C entry points over a virtual token: who may log in
// when, PIN length limits, changing and re-initialising PINs, and token initialisation.
#include "p11_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace keycore::test {
namespace {

using P11Login = P11Test;

constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// C_Login takes a non-const CK_UTF8CHAR_PTR, so the PIN is copied into a writable string first.
// The length is the string's size with no terminator counted, so an empty PIN is passed as length
// 0 and std::string(256, '1') as 256.
CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const std::string& pin) {
    std::string copy = pin;
    return C_Login(session, who, reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()), copy.size());
}

// Both PINs are copied for the same reason as in Login. Each length comes from its own string, so
// old and new PINs of different lengths are passed as they are.
CK_RV SetPin(CK_SESSION_HANDLE session, const std::string& oldPin, const std::string& newPin) {
    std::string oldCopy = oldPin, newCopy = newPin;
    return C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(oldCopy.data()), oldCopy.size(),
                    reinterpret_cast<CK_UTF8CHAR_PTR>(newCopy.data()), newCopy.size());
}

// A failing C_GetTokenInfo is recorded as a non-fatal test failure, and the zero-initialised flags
// are then returned.
CK_FLAGS TokenFlags(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
    return info.flags;
}

TEST_F(P11Login, LoginAndLogoutFollowTheSessionState) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE session = OpenSession(slots[0], kRW);

    // In this test the checks depend on the order: a wrong PIN must leave the session public, and
    // logging in a second time as the same user or as the other user must be refused with
    // different codes.
    EXPECT_EQ(C_Logout(session), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Login(session, CKU_USER, "87654321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(SessionInfo(session).state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(Login(session, CKU_USER, kDefaultPin), CKR_OK);
    EXPECT_EQ(SessionInfo(session).state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(Login(session, CKU_USER, kDefaultPin), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(Login(session, CKU_SO, kDefaultPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_EQ(C_Logout(session), CKR_OK);
    EXPECT_EQ(SessionInfo(session).state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(C_Logout(session), CKR_USER_NOT_LOGGED_IN);

    // The SO logs in with the same kDefaultPin that the user PIN accepted, so a fresh token holds
    // that one value for both PINs.
    EXPECT_EQ(Login(session, CKU_SO, kDefaultPin), CKR_OK);
    EXPECT_EQ(SessionInfo(session).state, CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(Login(session, CKU_SO, kDefaultPin), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(Login(session, CKU_USER, kDefaultPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_EQ(C_Logout(session), CKR_OK);

    // 7 is neither CKU_SO nor CKU_USER. The XOR with 0x4000 gives a handle that these tests rely
    // on naming no open session.
    EXPECT_EQ(Login(session, 7, kDefaultPin), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Login(session ^ 0x4000, CKU_USER, kDefaultPin), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_Logout(session ^ 0x4000), CKR_SESSION_HANDLE_INVALID);
    // A null PIN with a non-zero length is an argument error, not a wrong PIN.
    EXPECT_EQ(C_Login(session, CKU_USER, nullptr, 8), CKR_ARGUMENTS_BAD);
}

TEST_F(P11Login, SoLoginRefusedWhileAReadOnlySessionIsOpen) {
    const auto slots = InitializeWithTokens({{"--kind", "hid"}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE rw = OpenSession(slots[0], kRW);
    const CK_SESSION_HANDLE ro = OpenSession(slots[0], kRO);
    // The read-write session cannot take an SO login while any read-only session is open on the
    // same token. Closing that session is enough for the same call to succeed.
    EXPECT_EQ(Login(rw, CKU_SO, kDefaultPin), CKR_SESSION_READ_ONLY_EXISTS);
    ASSERT_EQ(C_CloseSession(ro), CKR_OK);
    EXPECT_EQ(Login(rw, CKU_SO, kDefaultPin), CKR_OK);
}

// A PIN outside the token's length range (6 to 255) never reaches the token: it costs no try.
TEST_F(P11Login, PinLengthOutsideTheRangeIsIncorrectWithoutSpendingATry) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE session = OpenSession(slots[0], kRW);
    // The three lengths are 5 (one below the minimum), 0 and 256 (one above the maximum).
    for (const std::string& pin : {std::string("12345"), std::string(), std::string(256, '1')}) {
        EXPECT_EQ(Login(session, CKU_USER, pin), CKR_PIN_INCORRECT)
            << pin.size() << " bytes";
        EXPECT_EQ(Login(session, CKU_SO, pin), CKR_PIN_INCORRECT) << pin.size() << " bytes";
    }
    // Neither count-low flag is set after six refused logins, so none of them spent a try on the
    // token.
    EXPECT_EQ(TokenFlags(slots[0]) & (CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW), 0u);
    // The lengths at both ends are accepted as lengths; only the value is then wrong.
    EXPECT_EQ(Login(session, CKU_USER, "123456"), CKR_PIN_INCORRECT);
    // A 6-byte wrong PIN does reach the token, and its spent try shows as CKF_USER_PIN_COUNT_LOW.
    EXPECT_NE(TokenFlags(slots[0]) & CKF_USER_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(Login(session, CKU_USER, std::string(255, '1')), CKR_PIN_INCORRECT);
    // The correct PIN still works after two wrong tries, so the counter has not reached the lock.
    EXPECT_EQ(Login(session, CKU_USER, kDefaultPin), CKR_OK);
}

TEST_F(P11Login, SetPinChangesTheUserPinOfAReadWriteSession) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE ro = OpenSession(slots[0], kRO);
    const CK_SESSION_HANDLE rw = OpenSession(slots[0], kRW);

    // A read-only session is refused before any PIN is looked at. A 3-byte new PIN and a 4-byte
    // old PIN both fail on length, and neither reaches a PIN comparison.
    EXPECT_EQ(SetPin(ro, kDefaultPin, "abcdefgh"), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(SetPin(rw, kDefaultPin, "abc"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(SetPin(rw, "1234", "abcdefgh"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(SetPin(rw ^ 0x4000, kDefaultPin, "abcdefgh"), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(SetPin(rw, "87654321", "abcdefgh"), CKR_PIN_INCORRECT);

    // The caller's buffers are the caller's: they come back as they went in.
    char oldPin[] = "12345678";
    // Writable arrays that are checked after the call. The call must not wipe or change the
    // caller's bytes. The length 8 leaves out the terminator.
    char newPin[] = "abcdefgh";
    EXPECT_EQ(C_SetPIN(rw, reinterpret_cast<CK_UTF8CHAR_PTR>(oldPin), 8, reinterpret_cast<CK_UTF8CHAR_PTR>(newPin), 8),
              CKR_OK);
    EXPECT_STREQ(oldPin, "12345678");
    EXPECT_STREQ(newPin, "abcdefgh");

    // The old PIN now fails on the token, so C_SetPIN really stored the new one.
    EXPECT_EQ(Login(rw, CKU_USER, kDefaultPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(rw, CKU_USER, "abcdefgh"), CKR_OK);
    // Logged in as user, the user PIN changes again.
    EXPECT_EQ(SetPin(rw, "abcdefgh", "hgfedcba"), CKR_OK);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(Login(rw, CKU_USER, "hgfedcba"), CKR_OK);
    // The wrong tries at the C_SetPIN and login steps above leave no flag set, because the
    // successful logins since then reset the counter.
    EXPECT_EQ(TokenFlags(slots[0]) & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u);
}

TEST_F(P11Login, SetPinAsSoChangesTheAdministratorPin) {
    const auto slots = InitializeWithTokens({{"--kind", "hid"}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE rw = OpenSession(slots[0], kRW);
    ASSERT_EQ(Login(rw, CKU_SO, kDefaultPin), CKR_OK);
    // The SO's C_SetPIN changes only the SO PIN: the user still logs in with kDefaultPin, and the
    // SO only with the new value.
    EXPECT_EQ(SetPin(rw, kDefaultPin, "so-pin-2"), CKR_OK);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(Login(rw, CKU_USER, kDefaultPin), CKR_OK) << "the user PIN is unchanged";
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(Login(rw, CKU_SO, kDefaultPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(rw, CKU_SO, "so-pin-2"), CKR_OK);
}

TEST_F(P11Login, InitPinNeedsTheAdministratorAndUnlocksTheUserPin) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE rw = OpenSession(slots[0], kRW);
    char newPin[] = "fresh-pin";

    // C_InitPIN answers CKR_USER_NOT_LOGGED_IN both with no one logged in and with the user logged
    // in, so only an SO login allows it.
    EXPECT_EQ(C_InitPIN(rw, reinterpret_cast<CK_UTF8CHAR_PTR>(newPin), 9), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(rw, CKU_USER, kDefaultPin), CKR_OK);
    EXPECT_EQ(C_InitPIN(rw, reinterpret_cast<CK_UTF8CHAR_PTR>(newPin), 9), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(C_InitPIN(rw ^ 0x4000, reinterpret_cast<CK_UTF8CHAR_PTR>(newPin), 9), CKR_SESSION_HANDLE_INVALID);

    // Lock the user PIN, then have the administrator set a new one.
    for (int i = 0; i < 10; ++i)
        Login(rw, CKU_USER, "87654321");
    // Ten wrong tries are enough to lock this token's user PIN. The loop ignores their results
    // because the try on which the lock comes is not checked.
    ASSERT_EQ(Login(rw, CKU_USER, kDefaultPin), CKR_PIN_LOCKED);
    ASSERT_EQ(Login(rw, CKU_SO, kDefaultPin), CKR_OK);
    EXPECT_EQ(C_InitPIN(rw, reinterpret_cast<CK_UTF8CHAR_PTR>(newPin), 9), CKR_OK);
    // The new PIN (9 bytes, terminator excluded) is read from the caller's buffer and left as it
    // was.
    EXPECT_STREQ(newPin, "fresh-pin");
    // Setting the user PIN clears the lock and every try-count flag.
    EXPECT_EQ(TokenFlags(slots[0]) & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY), 0u);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(Login(rw, CKU_USER, kDefaultPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(rw, CKU_USER, "fresh-pin"), CKR_OK);
}

TEST_F(P11Login, InitTokenOnlyWithoutSessions) {
    const auto slots = InitializeWithTokens({{"--kind", "bot", "--label", "kept"}});
    ASSERT_EQ(slots.size(), 1u);
    char pin[] = "12345678";
    // 32 label bytes padded with spaces, plus room for the terminator. The compare below reads all
    // 32 bytes of info.label against this string.
    char label[33] = "new label                       ";
    auto pinPtr = reinterpret_cast<CK_UTF8CHAR_PTR>(pin);
    auto labelPtr = reinterpret_cast<CK_UTF8CHAR_PTR>(label);

    // Each argument is checked on its own: a null PIN, a zero PIN length, a null label and slot
    // 11, which is not in the slot list.
    EXPECT_EQ(C_InitToken(slots[0], nullptr, 8, labelPtr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_InitToken(slots[0], pinPtr, 0, labelPtr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_InitToken(slots[0], pinPtr, 8, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_InitToken(11, pinPtr, 8, labelPtr), CKR_SLOT_ID_INVALID);

    const CK_SESSION_HANDLE session = OpenSession(slots[0], kRO);
    // Any open session, even a read-only one, blocks token initialisation.
    EXPECT_EQ(C_InitToken(slots[0], pinPtr, 8, labelPtr), CKR_SESSION_EXISTS);
    ASSERT_EQ(C_CloseSession(session), CKR_OK);
    EXPECT_EQ(C_InitToken(slots[0], pinPtr, 8, labelPtr), CKR_OK);

    // The token takes the new label and keeps its PINs; a new session starts logged out.
    CK_TOKEN_INFO info{};
    ASSERT_EQ(C_GetTokenInfo(slots[0], &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), sizeof info.label), label);
    const CK_SESSION_HANDLE after = OpenSession(slots[0], kRW);
    EXPECT_EQ(SessionInfo(after).state, CKS_RW_PUBLIC_SESSION);
    // The user PIN still works after C_InitToken, so initialising the token kept the PINs.
    EXPECT_EQ(Login(after, CKU_USER, kDefaultPin), CKR_OK);
}

} // namespace
} // namespace keycore::test
