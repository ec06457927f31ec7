#pragma once
// A small fixed set of plain functions, each registered once (again changes nothing), that are run in
// turn. Constant-initialised and without a destructor, so it may be used at any point of the process's
// life, static teardown included, and an unloaded library leaves nothing allocated behind.

#include <atomic>
#include <cstddef>
#include <utility>

namespace keycore {

template <typename Callback, size_t Capacity>
class CallbackRegistry {
public:
    // False when the registry is full (the callback is then not kept).
    bool Register(Callback callback) {
        if (callback == nullptr)
            return false;
        for (std::atomic<Callback>& entry : m_entries) {
            Callback expected = nullptr;
            if (entry.compare_exchange_strong(expected, callback) || expected == callback)
                return true;
        }
        return false;
    }

    template <typename... Args>
    void RunAll(Args&&... args) const {
        for (const std::atomic<Callback>& entry : m_entries) {
            if (const Callback callback = entry.load())
                callback(std::forward<Args>(args)...);
        }
    }

private:
    std::atomic<Callback> m_entries[Capacity] = {};
};

} // namespace keycore
