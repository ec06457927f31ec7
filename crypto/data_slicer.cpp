/*
 * Keeps plain text out of freed or abandoned memory. Append first moves unread bytes to the front,
 * wiping the vacated tail, and grows by hand, wiping the old buffer. Peek and TakeBlocks return
 * unread bytes without moving the read position; the caller processes them and then calls Consume.
 * Returned pointers are valid only until the next Append, which moves or reallocates the bytes.
 */
#include "crypto/data_slicer.h"

#include "runtime/secure_wipe.h"

#include <algorithm>
#include <new>

namespace keycore {

DataSlicer::~DataSlicer() {
    Clear();
}

void DataSlicer::Reset() {
    SecureWipe(m_bytes);
    m_bytes.clear();
    m_read = 0;
}

void DataSlicer::Clear() {
    Reset();
    // Swapping with an empty vector frees the capacity; Reset has already wiped the bytes, so the
    // freed buffer holds none.
    std::vector<CK_BYTE>().swap(m_bytes);
}

CK_RV DataSlicer::Append(const CK_BYTE* pData, size_t n) {
    if (n == 0)
        return CKR_OK;
    if (pData == nullptr)
        return CKR_ARGUMENTS_BAD;
    try {
        if (m_read != 0) {
            // The bytes already read go first; their copies at the back are wiped as they are left.
            std::copy(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_read), m_bytes.end(), m_bytes.begin());
            const size_t unread = m_bytes.size() - m_read;
            SecureWipe(m_bytes.data() + unread, m_read);
            m_bytes.resize(unread);
            m_read = 0;
        }
        if (m_bytes.capacity() < m_bytes.size() + n) {
            // Grown by hand, so that no copy of the old bytes is left behind unwiped.
            std::vector<CK_BYTE> larger;
            larger.reserve(m_bytes.size() + n);
            larger.assign(m_bytes.begin(), m_bytes.end());
            SecureWipe(m_bytes);
            m_bytes.swap(larger);
        }
        m_bytes.insert(m_bytes.end(), pData, pData + n);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

const CK_BYTE* DataSlicer::Peek(size_t n, size_t reserve) const {
    if (Size() < n + reserve)
        return nullptr;
    return m_bytes.data() + m_read;
}

const CK_BYTE* DataSlicer::TakeBlocks(size_t b, size_t* pLen, size_t reserve) const {
    *pLen = 0;
    if (b == 0 || Size() < b + reserve)
        return nullptr;
    *pLen = b * ((Size() - reserve) / b);
    return m_bytes.data() + m_read;
}

void DataSlicer::Consume(size_t n) {
    // The read position is clamped, so Consume never moves it past the end.
    m_read += std::min(n, Size());
}

void DataSlicer::Swap(DataSlicer& other) {
    m_bytes.swap(other.m_bytes);
    std::swap(m_read, other.m_read);
}

} // namespace keycore
