#pragma once
// A byte queue for the cipher and signature operations of a session: input that does not yet fill a
// block waits here for the next update. It may hold plain text, so every byte it lets go is wiped.

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <vector>

namespace keycore {

class DataSlicer {
public:
    DataSlicer() = default;
    DataSlicer(const DataSlicer&) = delete;
    DataSlicer& operator=(const DataSlicer&) = delete;
    ~DataSlicer();

    // Empties the queue (Clear also gives the memory back).
    void Reset();
    void Clear();
    // Adds n bytes at the end. CKR_OK, CKR_ARGUMENTS_BAD (null data with a length) or CKR_HOST_MEMORY.
    CK_RV Append(const CK_BYTE* pData, size_t n);
    // Unread bytes.
    size_t Size() const { return m_bytes.size() - m_read; }
    // The first n unread bytes, or null when fewer than n + reserve are unread.
    const CK_BYTE* Peek(size_t n, size_t reserve = 0) const;
    // The unread bytes from the front in whole blocks of b, keeping at least `reserve` bytes back:
    // *pLen = b * floor((Size - reserve) / b). Null (and *pLen 0) when fewer than b + reserve are unread.
    const CK_BYTE* TakeBlocks(size_t b, size_t* pLen, size_t reserve = 0) const;
    // Moves the read position on by n (at most to the end).
    void Consume(size_t n);
    void Swap(DataSlicer& other);

private:
    std::vector<CK_BYTE> m_bytes;
    size_t m_read = 0;
};

} // namespace keycore
