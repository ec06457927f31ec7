// The byte queue of the cipher operations: blocks are taken whole, a reserve stays behind, and what
// was appended comes out in order however the appends and takes interleave.
#include "crypto/data_slicer.h"

#include <gtest/gtest.h>

#include <string>

namespace keycore {
namespace {

std::string Taken(const CK_BYTE* bytes, size_t len) {
    return bytes == nullptr ? std::string("<none>") : std::string(reinterpret_cast<const char*>(bytes), len);
}

CK_RV Append(DataSlicer& slicer, const std::string& text) {
    return slicer.Append(reinterpret_cast<const CK_BYTE*>(text.data()), text.size());
}

struct TakeCase {
    const char* input;
    size_t block;
    size_t reserve;
    const char* taken;
};

TEST(DataSlicer, TakesWholeBlocksAndKeepsTheReserve) {
    // Worked case: 10 bytes with reserve 4 leave 6 to take, and one whole 4-byte block gives
    // "0123". With block 5 and reserve 6 only 4 are left, less than a block, so nothing is taken.
    // 16 bytes with block 8 and reserve 8 give one block.
    const TakeCase cases[] = {
        {"0123456789", 4, 0, "01234567"},  {"0123456789", 4, 4, "0123"},   {"0123456789", 5, 5, "01234"},
        {"0123456789", 5, 6, "<none>"},    {"012", 4, 0, "<none>"},        {"01234567", 8, 8, "<none>"},
        {"0123456789abcdef", 8, 8, "01234567"}, {"", 1, 0, "<none>"},
    };
    for (const TakeCase& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " block " + std::to_string(c.block) + " reserve " +
                     std::to_string(c.reserve));
        DataSlicer slicer;
        ASSERT_EQ(Append(slicer, c.input), CKR_OK);
        // len starts at 99, so the check below shows that a take of nothing really writes 0.
        size_t len = 99;
        const CK_BYTE* taken = slicer.TakeBlocks(c.block, &len, c.reserve);
        EXPECT_EQ(Taken(taken, len), c.taken);
        if (taken == nullptr) {
            EXPECT_EQ(len, 0u);
        }
    }
}

TEST(DataSlicer, BytesComeOutInOrderAcrossAppendsAndConsumes) {
    DataSlicer slicer;
    std::string out;
    const std::string pieces[] = {"abc", "defgh", "", "ijklmnopq", "r", "stuvwxyz"};
    std::string all;
    for (const std::string& piece : pieces) {
        all += piece;
        ASSERT_EQ(Append(slicer, piece), CKR_OK);
        size_t len = 0;
        const CK_BYTE* taken = slicer.TakeBlocks(4, &len, 2);
        if (taken != nullptr) {
            out += Taken(taken, len);
            slicer.Consume(len);
        }
        // After each round at least the reserve stays queued, or everything not yet taken when
        // that is less.
        EXPECT_GE(slicer.Size(), std::min<size_t>(2, all.size() - out.size()));
    }
    // Whatever the reserve held back is drained with Peek, so the whole input comes out.
    out += Taken(slicer.Peek(slicer.Size()), slicer.Size());
    slicer.Consume(slicer.Size());
    EXPECT_EQ(out, all);
    EXPECT_EQ(slicer.Size(), 0u);
}

TEST(DataSlicer, PeekSwapAndBadInput) {
    DataSlicer a, b;
    ASSERT_EQ(Append(a, "12345"), CKR_OK);
    EXPECT_EQ(Taken(a.Peek(3), 3), "123");
    EXPECT_EQ(a.Peek(3, 3), nullptr);
    a.Swap(b);
    EXPECT_EQ(a.Size(), 0u);
    EXPECT_EQ(b.Size(), 5u);
    // Consuming more than is queued empties the queue.
    b.Consume(100);
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Append(nullptr, 3), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(b.Append(nullptr, 0), CKR_OK);
    size_t len = 0;
    // A block size of 0 takes nothing.
    EXPECT_EQ(b.TakeBlocks(0, &len), nullptr);
}

} // namespace
} // namespace keycore
