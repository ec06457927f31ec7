// Applications over a virtual token: listing with its size rules, creation, opening, deletion,
// closing, the handles' lifetime and the status words the token may answer.
#include "storage_fixture.h"

#include <algorithm>
#include <functional>

namespace keycore::test {
namespace {

using ApplicationTest = SkfStorageTest;

// A null buffer only asks for the size. For the 11-character default name this is 11 + its NUL +
// the final NUL = 13, which is sizeof kDefaultApp + 1.
TEST_F(ApplicationTest, EnumApplicationSizeRules) {
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumApplication(m_dev, nullptr, &size), SAR_OK);
    // "KEYCORE-APP", its NUL and the final NUL.
    ASSERT_EQ(size, sizeof kDefaultApp + 1);

    // Filling the buffer with 'x' lets an untouched first byte prove that the failed call copied
    // nothing.
    char list[64];
    std::memset(list, 'x', sizeof list);
    ULONG shortSize = size - 1;
    EXPECT_EQ(SKF_EnumApplication(m_dev, list, &shortSize), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortSize, size - 1) << "the size is left as it was";
    EXPECT_EQ(list[0], 'x') << "nothing is copied";

    // With a larger buffer, the size written back is the list's length rather than the buffer's,
    // and list[size - 1] is the terminating second NUL.
    ULONG bigSize = sizeof list;
    ASSERT_EQ(SKF_EnumApplication(m_dev, list, &bigSize), SAR_OK);
    EXPECT_EQ(bigSize, size);
    EXPECT_EQ(SplitNameList(list, bigSize), std::vector<std::string>{kDefaultApp});
    EXPECT_EQ(list[size - 1], '\0');

    // A null size pointer is refused even when a buffer is given.
    EXPECT_EQ(SKF_EnumApplication(m_dev, list, nullptr), SAR_INVALIDPARAMERR);
}

// The admin PIN has 5 retries and the user PIN "11223344" has 6. The maxRetry of 6 read back
// through the new handle shows it refers to the new application's user PIN. 32 characters is
// accepted, while 33 is refused as bad data.
TEST_F(ApplicationTest, CreateAcceptsThirtyTwoCharactersOpensTheNewOneAndRefusesDuplicates) {
    AuthenticateDevice();
    const std::string name32(32, 'A');
    HAPPLICATION created = nullptr;
    ASSERT_EQ(
        SKF_CreateApplication(m_dev, Text(name32.c_str()), Text("87654321"), 5, Text("11223344"), 6, 0xFF, &created),
        SAR_OK);
    ASSERT_NE(created, nullptr);
    // The returned handle is already open: its PIN information answers for the new application.
    ULONG maxRetry = 0, remaining = 0;
    BOOL isDefault = 0;
    ASSERT_EQ(SKF_GetPINInfo(created, kUserPinType, &maxRetry, &remaining, &isDefault), SAR_OK);
    EXPECT_EQ(maxRetry, 6u);
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(created, kUserPinType, Text("11223344"), &retry), SAR_OK);

    char list[256] = {};
    ULONG size = sizeof list;
    ASSERT_EQ(SKF_EnumApplication(m_dev, list, &size), SAR_OK);
    std::vector<std::string> names = SplitNameList(list, size);
    // Sorting makes the comparison independent of the order the token lists in.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{name32, kDefaultApp})) << "the list is in the token's order";

    HAPPLICATION again = nullptr;
    EXPECT_EQ(
        SKF_CreateApplication(m_dev, Text(name32.c_str()), Text("87654321"), 5, Text("11223344"), 6, 0xFF, &again),
        SAR_FILE_ALREADY_EXIST);
    const std::string name33(33, 'B');
    EXPECT_EQ(
        SKF_CreateApplication(m_dev, Text(name33.c_str()), Text("87654321"), 5, Text("11223344"), 6, 0xFF, &again),
        SAR_INDATAERR);

    // After deletion, both opening and a second deletion report the application as missing.
    ASSERT_EQ(SKF_DeleteApplication(m_dev, Text(name32.c_str())), SAR_OK);
    EXPECT_EQ(SKF_OpenApplication(m_dev, Text(name32.c_str()), &again), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(SKF_DeleteApplication(m_dev, Text(name32.c_str())), SAR_APPLICATION_NOT_EXISTS);
}

// Each case leaves out one argument or passes one bad value: a retry count of 256 overflows a
// byte, and a local variable's address stands as a device handle. That app is still null
// afterwards shows that no case wrote a handle.
TEST_F(ApplicationTest, MissingArgumentsAreRefusedBeforeAnyTokenWork) {
    HAPPLICATION app = nullptr;
    struct Case {
        const char* what;
        std::function<ULONG()> call;
        ULONG expected;
    } cases[] = {
        {"create, no name", [&] { return SKF_CreateApplication(m_dev, nullptr, Text("1"), 1, Text("1"), 1, 0, &app); },
         SAR_INVALIDPARAMERR},
        {"create, no admin PIN",
         [&] { return SKF_CreateApplication(m_dev, Text("X"), nullptr, 1, Text("1"), 1, 0, &app); },
         SAR_INVALIDPARAMERR},
        {"create, no user PIN",
         [&] { return SKF_CreateApplication(m_dev, Text("X"), Text("1"), 1, nullptr, 1, 0, &app); },
         SAR_INVALIDPARAMERR},
        {"create, no handle out",
         [&] { return SKF_CreateApplication(m_dev, Text("X"), Text("1"), 1, Text("1"), 1, 0, nullptr); },
         SAR_INVALIDPARAMERR},
        {"create, retry count beyond a byte",
         [&] { return SKF_CreateApplication(m_dev, Text("X"), Text("1"), 256, Text("1"), 1, 0, &app); },
         SAR_INVALIDPARAMERR},
        {"open, no name", [&] { return SKF_OpenApplication(m_dev, nullptr, &app); }, SAR_INVALIDPARAMERR},
        {"open, empty name", [&] { return SKF_OpenApplication(m_dev, Text(""), &app); }, SAR_INVALIDPARAMERR},
        {"open, no handle out", [&] { return SKF_OpenApplication(m_dev, Text(kDefaultApp), nullptr); },
         SAR_INVALIDPARAMERR},
        {"delete, no name", [&] { return SKF_DeleteApplication(m_dev, nullptr); }, SAR_INVALIDPARAMERR},
        {"open, foreign device handle", [&] { return SKF_OpenApplication(&app, Text(kDefaultApp), &app); },
         SAR_INVALIDHANDLEERR},
        {"close, null handle", [&] { return SKF_CloseApplication(nullptr); }, SAR_INVALIDHANDLEERR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(app, nullptr);
}

// With the device handle closed, device-level calls fail, but the already opened application
// handle keeps working until it is closed.
TEST_F(ApplicationTest, ApplicationHandleOutlivesItsDeviceHandle) {
    ASSERT_EQ(SKF_CloseHandle(m_dev), SAR_OK);
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumApplication(m_dev, nullptr, &size), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_EnumFiles(m_app, nullptr, &size), SAR_OK);
    EXPECT_EQ(SKF_CloseApplication(m_app), SAR_OK);
    EXPECT_EQ(SKF_CloseApplication(m_app), SAR_INVALIDHANDLEERR) << "a closed handle leaves the table";
}

// After the token is unplugged, the handle fails every operation, yet closing it still succeeds
// once and frees its table entry.
TEST_F(ApplicationTest, CloseAfterTheTokenLeftFreesTheHandle) {
    HAPPLICATION second = nullptr;
    ASSERT_EQ(SKF_OpenApplication(m_dev, Text(kDefaultApp), &second), SAR_OK);
    Unplug();
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumFiles(m_app, nullptr, &size), SAR_INVALIDHANDLEERR) << "no device: a dead handle";
    EXPECT_EQ(SKF_CloseApplication(m_app), SAR_OK);
    EXPECT_EQ(SKF_CloseApplication(m_app), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseHandle(second), SAR_OK);
}

// The forced 0x6A88 makes the close fail with an invalid-handle code while the handle stays
// registered, so the next close succeeds.
TEST_F(ApplicationTest, FailedCloseKeepsTheHandle) {
    ForceStatus(ins::kCloseApplication, 0x6A88);
    EXPECT_EQ(SKF_CloseApplication(m_app), SAR_INVALIDHANDLEERR);
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumFiles(m_app, nullptr, &size), SAR_OK) << "the handle is still in the table";
    EXPECT_EQ(SKF_CloseApplication(m_app), SAR_OK);
}

// The token's close command ends the application's security state, so a process sends it only with
// its last handle of the application: closing one of two handles leaves the other logged in, and
// the last close logs the application out.
TEST_F(ApplicationTest, ClosingOneOfTwoHandlesKeepsTheOtherLoggedIn) {
    HAPPLICATION second = nullptr;
    ASSERT_EQ(SKF_OpenApplication(m_dev, Text(kDefaultApp), &second), SAR_OK);
    // Creating a container needs the login, so the success after closing second shows m_app stayed
    // logged in.
    VerifyUserPin();
    ASSERT_EQ(SKF_CloseApplication(second), SAR_OK);
    EXPECT_EQ(SKF_CloseApplication(second), SAR_INVALIDHANDLEERR) << "the closed handle left the table";
    HCONTAINER container = nullptr;
    EXPECT_EQ(SKF_CreateContainer(m_app, Text("after-close"), &container), SAR_OK);
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);

    ASSERT_EQ(SKF_CloseApplication(m_app), SAR_OK);
    HAPPLICATION again = nullptr;
    // Reopening after the last handle closed starts without a login.
    ASSERT_EQ(SKF_OpenApplication(m_dev, Text(kDefaultApp), &again), SAR_OK);
    EXPECT_EQ(SKF_CreateContainer(again, Text("after-last"), &container), SAR_USER_NOT_LOGGED_IN)
        << "the last handle's close ends the login";
    EXPECT_EQ(SKF_CloseApplication(again), SAR_OK);
}

// The translation of every function, driven by forced status words. A status that the function's
// table does not list is a plain failure even when the common table knows it.
TEST_F(ApplicationTest, StatusWordsTranslatePerFunction) {
    // Each case forces one status word on one instruction and expects that function's own code.
    // 0x6A89 means "already exists" for create but plain failure for delete, and 0x6A8B means "not
    // exists" for delete and open but failure for close. app is reset before each case so a stray
    // handle write is caught.
    HAPPLICATION app = nullptr;
    char list[256];
    const std::function<ULONG()> create = [&] {
        return SKF_CreateApplication(m_dev, Text("NEWAPP"), Text("1"), 3, Text("2"), 3, 0xFF, &app);
    };
    const std::function<ULONG()> enumerate = [&] {
        ULONG size = sizeof list;
        return SKF_EnumApplication(m_dev, list, &size);
    };
    const std::function<ULONG()> remove = [&] { return SKF_DeleteApplication(m_dev, Text("NEWAPP")); };
    const std::function<ULONG()> open = [&] { return SKF_OpenApplication(m_dev, Text(kDefaultApp), &app); };
    struct Case {
        const char* what;
        uint8_t ins;
        uint16_t status;
        // The pointer refers to one of the four callables above, which capture list and app by
        // reference.
        const std::function<ULONG()>* call;
        ULONG expected;
    } cases[] = {
        {"create", ins::kCreateApplication, 0x6700, &create, SAR_INDATALENERR},
        {"create", ins::kCreateApplication, 0x6982, &create, SAR_USER_NOT_LOGGED_IN},
        {"create", ins::kCreateApplication, 0x6A84, &create, SAR_NO_ROOM},
        {"create", ins::kCreateApplication, 0x6A89, &create, SAR_FILE_ALREADY_EXIST},
        {"create", ins::kCreateApplication, 0x6A88, &create, SAR_FAIL},
        {"create", ins::kCreateApplication, 0x6581, &create, SAR_FAIL},
        {"enum", ins::kEnumApplication, 0x6982, &enumerate, SAR_FAIL},
        {"delete", ins::kDeleteApplication, 0x6700, &remove, SAR_INDATALENERR},
        {"delete", ins::kDeleteApplication, 0x6982, &remove, SAR_USER_NOT_LOGGED_IN},
        {"delete", ins::kDeleteApplication, 0x6A84, &remove, SAR_NO_ROOM},
        {"delete", ins::kDeleteApplication, 0x6A8B, &remove, SAR_APPLICATION_NOT_EXISTS},
        {"delete", ins::kDeleteApplication, 0x6A89, &remove, SAR_FAIL},
        {"open", ins::kOpenApplication, 0x6700, &open, SAR_INDATALENERR},
        {"open", ins::kOpenApplication, 0x6982, &open, SAR_USER_NOT_LOGGED_IN},
        {"open", ins::kOpenApplication, 0x6A84, &open, SAR_NO_ROOM},
        {"open", ins::kOpenApplication, 0x6A8B, &open, SAR_APPLICATION_NOT_EXISTS},
        {"open", ins::kOpenApplication, 0x6A88, &open, SAR_FAIL},
    };
    for (const Case& c : cases) {
        app = nullptr;
        ForceStatus(c.ins, c.status);
        EXPECT_EQ((*c.call)(), c.expected) << c.what << " answered " << std::hex << c.status;
        EXPECT_EQ(app, nullptr) << c.what << ": no handle on failure";
    }

    const struct {
        uint16_t status;
        ULONG expected;
    } closeCases[] = {
        {0x6700, SAR_INDATALENERR}, {0x6982, SAR_USER_NOT_LOGGED_IN}, {0x6A84, SAR_NO_ROOM}, {0x6A8B, SAR_FAIL}};
    // All four close calls use m_app: a failed close leaves the handle in the table, as
    // FailedCloseKeepsTheHandle shows, so it is still valid for the next case.
    for (const auto& c : closeCases) {
        ForceStatus(ins::kCloseApplication, c.status);
        EXPECT_EQ(SKF_CloseApplication(m_app), c.expected) << "close answered " << std::hex << c.status;
    }
}

// The token starts blank and no application is opened for the fixture.
class BlankTokenTest : public SkfStorageTest {
protected:
    std::vector<std::string> PlugOptions() const override { return {"--blank"}; }
    bool OpenDefaultApplication() const override { return false; }
};

TEST_F(BlankTokenTest, ATokenWithoutApplicationsListsTwoBytes) {
    char list[8];
    std::memset(list, 'x', sizeof list);
    ULONG size = sizeof list;
    ASSERT_EQ(SKF_EnumApplication(m_dev, list, &size), SAR_OK);
    // An empty list consists only of its two terminating NULs.
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(list[0], '\0');
    EXPECT_EQ(list[1], '\0');
}

} // namespace
} // namespace keycore::test
