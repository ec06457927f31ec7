/*
 * Keeps the tallies of one soak worker process, shared by all its threads. The totals of calls and
 * of wrong results are atomics. The per-call count and slowest time, and the count of each
 * non-zero code per call, sit in two maps behind one mutex. Note feeds the counts, Wrong adds to
 * the wrong total, and PrintProgress builds its text under the lock but prints after releasing it.
 */
#include "soak_counts.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace keycore::soak {

namespace {

struct CallFigures {
    unsigned long count = 0;
    std::chrono::steady_clock::duration slowest{};
};

std::atomic<unsigned long> g_ops{0};
std::atomic<unsigned long> g_wrong{0};
std::mutex g_mutex;
std::map<std::string, unsigned long> g_codes;
std::map<std::string, CallFigures> g_calls;

} // namespace

void Note(const char* call, unsigned long code, std::chrono::steady_clock::duration elapsed) {
    // Counted before the lock is taken, so a progress line may show an op whose per-call figures
    // are not yet in the maps.
    ++g_ops;
    std::lock_guard<std::mutex> lock(g_mutex);
    CallFigures& figures = g_calls[call];
    ++figures.count;
    if (elapsed > figures.slowest)
        figures.slowest = elapsed;
    if (code == 0)
        return;
    // The key joins the call and its code in hex, so C_Sign ending with 0x30 is counted under
    // "C_Sign=30".
    char key[96];
    std::snprintf(key, sizeof key, "%s=%lx", call, code);
    ++g_codes[key];
}

void Wrong(const std::string& what) {
    ++g_wrong;
    std::fprintf(stderr, "soak worker %d: wrong result: %s\n", static_cast<int>(getpid()), what.c_str());
}

unsigned long WrongCount() {
    return g_wrong.load();
}

void PrintProgress() {
    std::string codes, calls;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto& [code, count] : g_codes)
            codes += (codes.empty() ? "" : ",") + code + ":" + std::to_string(count);
        for (const auto& [call, figures] : g_calls) {
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(figures.slowest).count();
            calls += (calls.empty() ? "" : ",") + call + ":" + std::to_string(figures.count) + ":" +
                     std::to_string(micros);
        }
    }
    std::printf("progress ops=%lu wrong=%lu codes=%s calls=%s\n", g_ops.load(), g_wrong.load(), codes.c_str(),
                calls.c_str());
    std::fflush(stdout);
}

} // namespace keycore::soak
