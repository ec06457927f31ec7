#include "runtime/entry_gate.h"

#include <atomic>
#include <thread>

namespace keycore {

namespace {

// Sequentially consistent on both sides: either a new pass sees the gate closed, or the teardown
// sees the pass counted.
std::atomic<bool> g_closed{false};
std::atomic<long> g_passesOut{0};

} // namespace

EntryPass::EntryPass() noexcept {
    g_passesOut.fetch_add(1);
    m_admitted = !g_closed.load();
}

EntryPass::~EntryPass() {
    g_passesOut.fetch_sub(1);
}

void CloseEntryGate() noexcept {
    g_closed.store(true);
}

bool WaitForEntriesToLeave(std::chrono::milliseconds patience) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (g_passesOut.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool IsEntryGateClosed() noexcept {
    return g_closed.load();
}

void ReopenEntryGate() noexcept {
    g_closed.store(false);
}

void ForgetPassesAfterFork() noexcept {
    g_passesOut.store(0);
}

} // namespace keycore
