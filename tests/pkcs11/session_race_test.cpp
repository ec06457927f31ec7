// Sessions closed by one thread while others still call with their handles: a call that found its
// session keeps it for the whole call, and a call that lost the race answers
// CKR_SESSION_HANDLE_INVALID. The sanitizer build is the judge of the memory side.
#include "p11_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace keycore::test {
namespace {

using P11SessionRace = P11Test;

constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// What a call on a session that another thread may close at any moment may answer.
bool IsRaceResult(CK_RV rv) {
    static const std::set<CK_RV> kAllowed = {CKR_OK,
                                             CKR_SESSION_HANDLE_INVALID,
                                             CKR_USER_NOT_LOGGED_IN,
                                             CKR_USER_ALREADY_LOGGED_IN,
                                             CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
                                             CKR_SESSION_READ_ONLY};
    return kAllowed.count(rv) != 0;
}

// Each worker keeps one session of its own open (reopening it once it was closed under it) and runs
// the session functions on it; the closer ends every session of the slot over and over.
TEST_F(P11SessionRace, CallsRacingCloseAllSessionsNeverUseAFreedSession) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SLOT_ID slot = slots[0];
    std::atomic<bool> stop{false};
    std::atomic<int> closedUnderCall{0};
    std::atomic<int> unexpected{0};
    std::atomic<CK_RV> firstUnexpected{CKR_OK};

    auto note = [&](CK_RV rv) {
        if (rv == CKR_SESSION_HANDLE_INVALID)
            ++closedUnderCall;
        if (!IsRaceResult(rv) && unexpected++ == 0)
            firstUnexpected = rv;
    };
    auto worker = [&](int which) {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        char pin[] = "12345678";
        auto pinPtr = reinterpret_cast<CK_UTF8CHAR_PTR>(pin);
        while (!stop) {
            if (session == CK_INVALID_HANDLE && C_OpenSession(slot, kRW, nullptr, nullptr, &session) != CKR_OK) {
                session = CK_INVALID_HANDLE;
                continue;
            }
            CK_SESSION_INFO info;
            CK_BYTE random[16];
            const CK_RV results[] = {
                C_Login(session, CKU_USER, pinPtr, 8),
                C_GetSessionInfo(session, &info),
                which == 0 ? C_GenerateRandom(session, random, sizeof random) : C_Logout(session),
                C_Logout(session),
                which == 0 ? C_SetPIN(session, pinPtr, 8, pinPtr, 8) : C_GetSessionInfo(session, &info),
            };
            for (CK_RV rv : results) {
                note(rv);
                if (rv == CKR_SESSION_HANDLE_INVALID)
                    session = CK_INVALID_HANDLE;
            }
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(worker, 0);
    threads.emplace_back(worker, 1);
    threads.emplace_back([&] {
        while (!stop) {
            const CK_RV rv = C_CloseAllSessions(slot);
            if (rv != CKR_OK && unexpected++ == 0)
                firstUnexpected = rv;
            std::this_thread::yield();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(unexpected.load(), 0) << "first unexpected result 0x" << std::hex << firstUnexpected.load();
    EXPECT_GT(closedUnderCall.load(), 0) << "the closer never caught a call: the race was not run";
}

// C_CloseSession takes no slot lock; a thread asking for the session's information meanwhile gets
// either the information or CKR_SESSION_HANDLE_INVALID.
TEST_F(P11SessionRace, SessionInfoRacingCloseSessionAnswersInvalidHandle) {
    const auto slots = InitializeWithTokens({{"--kind", "hid"}});
    ASSERT_EQ(slots.size(), 1u);
    std::atomic<CK_SESSION_HANDLE> current{CK_INVALID_HANDLE};
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!stop) {
            CK_SESSION_INFO info{};
            const CK_RV rv = C_GetSessionInfo(current.load(), &info);
            if (rv == CKR_OK ? info.slotID != slots[0] || info.state != CKS_RW_PUBLIC_SESSION
                             : rv != CKR_SESSION_HANDLE_INVALID)
                ++wrong;
        }
    });
    for (int i = 0; i < 3000; ++i) {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        ASSERT_EQ(C_OpenSession(slots[0], kRW, nullptr, nullptr, &session), CKR_OK);
        current = session;
        ASSERT_EQ(C_CloseSession(session), CKR_OK);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace keycore::test
