// One application process of the soak (scripts/soak): THREADS threads use every token present through
// both interfaces of the shared library, the way a busy application would, until SECONDS have passed
// or SIGTERM arrives; one more thread waits for device events all along. Every cryptographic result
// is judged by OpenSSL, every file and data object read back.
//
//   keycore-soak-worker SECONDS THREADS [JOURNAL_DIR]
//   keycore-soak-worker --verify JOURNAL...
//
// Once a second and at the end it prints one line (soak_counts.h):
//   progress ops=N wrong=N codes=CALL=CODE:COUNT,... calls=CALL:COUNT:SLOWEST_US,...
// "wrong" counts results that differ from what they must be (a mismatching cipher text or file); the
// codes are the non-success results seen, which the orchestrator checks against the documented ones.
// A thread that finishes no round for kStallSeconds is reported on stderr ("stalled") and counts as
// wrong. A process that runs to its end writes JOURNAL_DIR/PID: what it keeps on the tokens, which
// --verify reads back once every process has ended. KEYCORE_SOAK_ROUNDS (default "data,sign,cipher") names
// the PKCS#11 rounds. Exit status 0 when nothing was wrong, 1 otherwise.
#include "keycore/skf.h"
#include "soak_counts.h"
#include "soak_journal.h"
#include "soak_rounds.h"

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace keycore::soak;

namespace {

std::atomic<bool> g_stop{false};

// No legitimate call takes this long; a thread that finishes no round within it is stuck.
constexpr int kStallSeconds = 30;

std::vector<std::string> Devices() {
    char list[1024] = {};
    ULONG size = sizeof list;
    std::vector<std::string> names;
    if (Timed("SKF_EnumDev", [&] { return SKF_EnumDev(1, list, &size); }) != SAR_OK)
        return names;
    for (size_t at = 0; at < size && at < sizeof list && list[at] != '\0'; at += std::strlen(list + at) + 1)
        names.emplace_back(list + at);
    return names;
}

// Even threads work through SKF, odd ones through PKCS#11.
void Work(CK_FUNCTION_LIST_PTR p11, int thread, std::chrono::steady_clock::time_point end,
          std::atomic<unsigned long>* rounds, Journal* journal, const std::string& p11Rounds) {
    std::mt19937 random(static_cast<unsigned>(getpid() * 131 + thread));
    for (; !g_stop && std::chrono::steady_clock::now() < end; ++*rounds) {
        if (thread % 2 == 0) {
            const std::vector<std::string> devices = Devices();
            if (devices.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            SkfRound(devices[random() % devices.size()], random, thread, *journal);
        } else {
            CK_SLOT_ID slots[16];
            CK_ULONG count = 16;
            const CK_RV rv = Timed("C_GetSlotList", [&] { return p11->C_GetSlotList(CK_TRUE, slots, &count); });
            if (rv != CKR_OK || count == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            P11Round(p11, slots[random() % count], random, thread, *journal, p11Rounds);
        }
    }
}

// Device arrivals and removals, as a manager application waits for them, until the process ends.
void WaitForEvents() {
    while (!g_stop) {
        char name[256] = {};
        ULONG nameLen = sizeof name, event = 0;
        const ULONG rv = SKF_WaitForDevEvent(name, &nameLen, &event);
        if (g_stop)
            break;
        Note("SKF_WaitForDevEvent", rv);
        if (rv != SAR_OK)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--verify") == 0)
        return VerifyJournals(std::vector<std::string>(argv + 2, argv + argc));
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: keycore-soak-worker SECONDS THREADS [JOURNAL_DIR] | --verify JOURNAL...\n");
        return 2;
    }
    const int seconds = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    const char* asked = std::getenv("KEYCORE_SOAK_ROUNDS");
    const std::string p11Rounds = asked != nullptr ? asked : "data,sign,cipher";
    std::signal(SIGTERM, [](int) { g_stop = true; });
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (C_GetFunctionList(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK)
        return 2;
    Journal journal;
    if (argc == 4)
        SetJournalDirectory(argv[3]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    std::unique_ptr<std::atomic<unsigned long>[]> rounds(new std::atomic<unsigned long>[threads]());
    std::vector<unsigned long> lastRounds(threads, 0);
    std::vector<int> idleSeconds(threads, 0);
    for (int i = 0; i < threads; ++i)
        workers.emplace_back(Work, p11, i, end, &rounds[i], &journal, p11Rounds);
    std::thread events(WaitForEvents);
    while (!g_stop && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        PrintProgress();
        for (int i = 0; i < threads; ++i) {
            const unsigned long now = rounds[i].load();
            idleSeconds[i] = now == lastRounds[i] ? idleSeconds[i] + 1 : 0;
            lastRounds[i] = now;
            if (idleSeconds[i] == kStallSeconds) {
                Wrong("thread " + std::to_string(i) + " stalled (no round for " + std::to_string(kStallSeconds) +
                      " s)");
            }
        }
    }
    g_stop = true;
    for (std::thread& t : workers)
        t.join();
    SKF_CancelWaitForDevEvent();
    events.join();
    p11->C_Finalize(nullptr);
    PrintProgress();
    if (argc == 4 && !journal.Save(OwnJournalPath()))
        Wrong("the journal cannot be written");
    return WrongCount() == 0 ? 0 : 1;
}
