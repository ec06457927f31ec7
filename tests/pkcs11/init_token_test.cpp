// C_InitToken as a person runs it before handing a token on (pkcs11-tool --init-token): the SO PIN is
// checked first, then the application is emptied and the label set, while the user PIN stays. The
// token is filled through the SKF interface of this process; pkcs11-tool is a second process.
#include "keycore/skf.h"
#include "p11_fixture.h"
#include "pkcs11/p11_env.h"
#include "pkcs11/slot_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace keycore::test {
namespace {

constexpr char kApplication[] = "KEYCORE-APP";
constexpr char kObjectFile[] = "DATA_0123456789ABCDEF";

// SKF calls take names and PINs as non-const LPSTR; this only removes the const from a literal, so
// the callee gets the literal's own storage.
LPSTR Text(const char* text) {
    return const_cast<LPSTR>(text);
}

// Turns a list of NUL-terminated names, ended by an empty name, into a set. For "a\0bc\0\0", at 0
// it adds "a", moves to 2 and adds "bc", moves to 5, finds '\0' and stops. The loop also stops at
// the end of the vector, and every caller passes a zero-filled buffer so that the last name still
// has a terminator.
std::set<std::string> SplitNames(const std::vector<char>& list) {
    std::set<std::string> names;
    for (size_t at = 0; at < list.size() && list[at] != '\0'; at += std::strlen(list.data() + at) + 1)
        names.insert(list.data() + at);
    return names;
}

// Each test gets one bot token in m_slot, seen two ways: through PKCS#11 by slot id, and through
// SKF by a device handle and an application handle that are opened in SetUp and closed in
// TearDown.
class P11InitToken : public P11Test {
protected:
    void SetUp() override {
        P11Test::SetUp();
        const auto slots = InitializeWithTokens({{"--kind", "bot"}});
        ASSERT_EQ(slots.size(), 1u);
        m_slot = slots[0];
        // The zeroed buffer keeps the name list terminated. Because the list starts at names,
        // passing the buffer to SKF_ConnectDev names its first device.
        char names[256] = {};
        ULONG size = sizeof names;
        ASSERT_EQ(SKF_EnumDev(1, names, &size), SAR_OK);
        ASSERT_EQ(SKF_ConnectDev(names, &m_dev), SAR_OK);
        ASSERT_EQ(SKF_OpenApplication(m_dev, Text(kApplication), &m_app), SAR_OK);
    }

    // The handles are checked against null because a failed ASSERT in SetUp can stop before they
    // are set. The application is closed before the device it was opened on.
    void TearDown() override {
        if (m_app != nullptr)
            SKF_CloseApplication(m_app);
        if (m_dev != nullptr)
            SKF_DisConnectDev(m_dev);
        P11Test::TearDown();
    }

    // Two containers, one with an SM2 key pair, and one object file of the PKCS#11 store.
    void FillToken() {
        // The user PIN is verified here and the state is cleared again at the end, so each test
        // starts with no PIN verified.
        ULONG retry = 0;
        ASSERT_EQ(SKF_VerifyPIN(m_app, USER_TYPE, Text(kDefaultPin), &retry), SAR_OK);
        // Only kept-1 gets an SM2 key pair, so emptying the token has to remove a container with
        // keys as well as an empty one.
        for (const char* name : {"kept-1", "kept-2"}) {
            HCONTAINER container = nullptr;
            ASSERT_EQ(SKF_CreateContainer(m_app, Text(name), &container), SAR_OK);
            if (std::strcmp(name, "kept-1") == 0) {
                ECCPUBLICKEYBLOB publicKey{};
                ASSERT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &publicKey), SAR_OK);
            }
            SKF_CloseContainer(container);
        }
        // The object file is made through the library's own slot and token objects. The slot's
        // lock is held until FillToken returns, so no other call of the library uses the token in
        // between.
        CSlot* slot = KVCSP11Env::Instance()->SlotManager().GetSlot(m_slot);
        ASSERT_NE(slot, nullptr);
        CSlotLockHolder lock(*slot);
        CTokenBase* token = slot->GetToken();
        ASSERT_NE(token, nullptr);
        ASSERT_EQ(token->EnsureApplication(), CKR_OK);
        // The return value is the card status word, and 0x9000 is the word for success.
        ASSERT_EQ(token->CreateFileEx(token->GetApplicationId(), kObjectFile, 64, 0xFF, 0xFF), 0x9000u);
        ASSERT_EQ(SKF_ClearSecureState(m_app), SAR_OK);
    }

    // SKF_EnumContainer fills the zeroed 1024-byte buffer with a NUL-separated list, which
    // SplitNames turns into a set.
    std::set<std::string> Containers() {
        std::vector<char> list(1024, '\0');
        ULONG size = static_cast<ULONG>(list.size());
        EXPECT_EQ(SKF_EnumContainer(m_app, list.data(), &size), SAR_OK);
        return SplitNames(list);
    }

    // Lists the files of the token's application the same way FillToken makes them: through the
    // token object, under the slot lock, with the card status word 0x9000 meaning success.
    std::set<std::string> ObjectFiles() {
        CSlot* slot = KVCSP11Env::Instance()->SlotManager().GetSlot(m_slot);
        CSlotLockHolder lock(*slot);
        CTokenBase* token = slot->GetToken();
        std::vector<char> list(8192, '\0');
        CK_ULONG size = list.size();
        EXPECT_EQ(token->EnsureApplication(), CKR_OK);
        EXPECT_EQ(token->EnumFilesEx(token->GetApplicationId(), list.data(), &size), 0x9000u);
        return SplitNames(list);
    }

    // Only the count of SO PIN tries left is returned; the maximum and the default flag are not
    // used.
    ULONG AdminTriesLeft() {
        ULONG max = 0;
        ULONG left = 0;
        BOOL isDefault = 0;
        EXPECT_EQ(SKF_GetPINInfo(m_app, ADMIN_TYPE, &max, &left, &isDefault), SAR_OK);
        return left;
    }

    // CK_TOKEN_INFO.label is 32 bytes padded with blanks and has no NUL, so the string keeps all
    // 32 bytes, trailing blanks included.
    std::string Label() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(C_GetTokenInfo(m_slot, &info), CKR_OK);
        return std::string(reinterpret_cast<const char*>(info.label), sizeof info.label);
    }

    // pkcs11-tool runs in a shell as a separate process that loads the library by its path. stderr
    // is merged into out so a failure's return-value name, such as CKR_PIN_INCORRECT, can be
    // searched for. soPin is pasted into the command without quotes.
    vtoken::test::ToolResult InitWithPkcs11Tool(const std::string& soPin) {
        return vtoken::test::RunShell("pkcs11-tool --module '" + std::string(KEYCORE_LIBRARY_PATH) + "' --slot " +
                                      std::to_string(m_slot) + " --init-token --label 'handed on' --so-pin " + soPin +
                                      " 2>&1");
    }

    CK_SLOT_ID m_slot = 0;
    DEVHANDLE m_dev = nullptr;
    HAPPLICATION m_app = nullptr;
};

TEST_F(P11InitToken, TheRightSoPinEmptiesTheTokenAndSetsTheLabelAndKeepsTheUserPin) {
    FillToken();
    ASSERT_EQ(Containers(), (std::set<std::string>{"kept-1", "kept-2"}));
    ASSERT_EQ(ObjectFiles(), (std::set<std::string>{kObjectFile}));

    const auto result = InitWithPkcs11Tool(kDefaultPin);
    ASSERT_EQ(result.exitCode, 0) << result.out;

    EXPECT_TRUE(Containers().empty());
    EXPECT_TRUE(ObjectFiles().empty());
    // "handed on" is 9 characters, so 32 - 9 = 23 blanks fill out the 32-byte label.
    EXPECT_EQ(Label(), "handed on" + std::string(32 - 9, ' '));
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(m_app, USER_TYPE, Text(kDefaultPin), &retry), SAR_OK) << "the user PIN stays";
    EXPECT_EQ(AdminTriesLeft(), 10u);
}

TEST_F(P11InitToken, AWrongSoPinChangesNothingAndCostsOneTry) {
    FillToken();
    const std::string labelBefore = Label();
    const ULONG triesBefore = AdminTriesLeft();

    // An eight-character PIN other than kDefaultPin, so the token counts it as a failed SO PIN
    // try.
    const auto result = InitWithPkcs11Tool("87654321");
    EXPECT_NE(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("CKR_PIN_INCORRECT"), std::string::npos) << result.out;

    EXPECT_EQ(Containers(), (std::set<std::string>{"kept-1", "kept-2"}));
    EXPECT_EQ(ObjectFiles(), (std::set<std::string>{kObjectFile}));
    EXPECT_EQ(Label(), labelBefore);
    // A wrong SO PIN lowers the counter by exactly one and leaves containers, files and label
    // unchanged.
    EXPECT_EQ(AdminTriesLeft(), triesBefore - 1);
}

// Straight through the function list of this process: the argument and session checks come before
// anything reaches the token, and a PIN the token cannot hold costs no try.
TEST_F(P11InitToken, RefusalsBeforeTheTokenIsAsked) {
    // C_InitToken takes a fixed 32-byte label; blanks give it a valid value so each call below
    // fails on the argument under test only.
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    const ULONG triesBefore = AdminTriesLeft();
    EXPECT_EQ(C_InitToken(m_slot, nullptr, 8, label), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_InitToken(m_slot, Pin(kDefaultPin), 8, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_InitToken(99, Pin(kDefaultPin), 8, label), CKR_SLOT_ID_INVALID);
    // A 3-character PIN is refused before the token is asked, which is why triesBefore is still
    // intact at the end.
    EXPECT_EQ(C_InitToken(m_slot, Pin("123"), 3, label), CKR_PIN_INCORRECT);
    const CK_SESSION_HANDLE session = OpenSession(m_slot, CKF_SERIAL_SESSION);
    // Any open session on the slot makes C_InitToken refuse, even with the right SO PIN.
    EXPECT_EQ(C_InitToken(m_slot, Pin(kDefaultPin), 8, label), CKR_SESSION_EXISTS);
    EXPECT_EQ(C_CloseSession(session), CKR_OK);
    EXPECT_EQ(AdminTriesLeft(), triesBefore);
}

} // namespace
} // namespace keycore::test
