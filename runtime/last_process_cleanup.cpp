#include "runtime/last_process_cleanup.h"

#include <atomic>
#include <cstddef>

namespace keycore {

namespace {

// Constant-initialised and without a destructor: the last process runs the cleanups from the static
// teardown of the library, whatever has been destroyed by then, and an unloaded library leaves
// nothing allocated behind.
constexpr size_t kMaxCleanups = 8;
std::atomic<LastProcessCleanup> g_cleanups[kMaxCleanups];

} // namespace

void RegisterLastProcessCleanup(LastProcessCleanup cleanup) {
    if (cleanup == nullptr)
        return;
    for (std::atomic<LastProcessCleanup>& entry : g_cleanups) {
        LastProcessCleanup expected = nullptr;
        if (entry.compare_exchange_strong(expected, cleanup) || expected == cleanup)
            return;
    }
}

void RunLastProcessCleanups(const std::vector<std::string>& deviceNames) {
    for (std::atomic<LastProcessCleanup>& entry : g_cleanups) {
        if (const LastProcessCleanup cleanup = entry.load())
            cleanup(deviceNames);
    }
}

} // namespace keycore
