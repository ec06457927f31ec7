/*
 * Reads and edits the pid list in a channel's shared segment through raw pointers into the
 * caller's area; every method bounds its work by Count, which clamps the stored count to the
 * capacity fixed at construction.
 */
#include "runtime/notifier_registry.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace keycore {

CNotifierRegistry::CNotifierRegistry(void* pData, uint32_t ulDataSize)
    : m_pData(static_cast<uint8_t*>(pData)), m_capacity(0) {
    if (m_pData != nullptr && ulDataSize >= kPidsOffset) {
        // For a 4096-byte area (4096 - 2052) / 4 = 511 entries fit, cut to 500; an area of exactly
        // 2052 bytes has a count word but capacity 0.
        const size_t room = (ulDataSize - kPidsOffset) / sizeof(int32_t);
        m_capacity = static_cast<uint32_t>(std::min<size_t>(room, kMaxProcesses));
    }
    // Without room for the count word there is nothing to read or write at all.
    if (m_pData != nullptr && ulDataSize < kPidsOffset)
        m_pData = nullptr;
}

uint32_t* CNotifierRegistry::CountWord() const {
    return reinterpret_cast<uint32_t*>(m_pData + kCountOffset);
}

int32_t* CNotifierRegistry::Pids() const {
    return reinterpret_cast<int32_t*>(m_pData + kPidsOffset);
}

uint32_t CNotifierRegistry::Count() const {
    if (m_pData == nullptr)
        return 0;
    return std::min(*CountWord(), Capacity());
}

// An index at or past the count reads as 0.
int32_t CNotifierRegistry::PidAt(uint32_t index) const {
    return index < Count() ? Pids()[index] : 0;
}

bool CNotifierRegistry::Append(int32_t pid) {
    const uint32_t count = Count();
    if (count >= Capacity())
        return false;
    Pids()[count] = pid;
    *CountWord() = count + 1;
    return true;
}

bool CNotifierRegistry::RemoveFirst(int32_t pid) {
    const uint32_t count = Count();
    int32_t* pids = Pids();
    for (uint32_t i = 0; i < count; ++i) {
        if (pids[i] != pid)
            continue;
        // Keeps registration order: removing index 1 of 4 moves the 2 later entries down.
        std::memmove(pids + i, pids + i + 1, (count - i - 1) * sizeof(int32_t));
        *CountWord() = count - 1;
        return true;
    }
    return false;
}

bool CNotifierRegistry::Contains(int32_t pid) const {
    const uint32_t count = Count();
    for (uint32_t i = 0; i < count; ++i) {
        if (Pids()[i] == pid)
            return true;
    }
    return false;
}

// Compacts in place: [7, 3, 7, 9] becomes [7, 3, 9], count 3, and true is returned.
bool CNotifierRegistry::RemoveRepeats() {
    const uint32_t count = Count();
    int32_t* pids = Pids();
    std::set<int32_t> seen;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (seen.insert(pids[i]).second)
            pids[kept++] = pids[i];
    }
    // Without a data area Count was 0 but CountWord would point past a null base.
    if (m_pData != nullptr)
        *CountWord() = kept;
    return kept != count;
}

} // namespace keycore
