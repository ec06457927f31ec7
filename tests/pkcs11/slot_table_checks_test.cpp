// The checks a shared slot table must pass before a process trusts it: what the library writes
// passes, damage of each kind fails.
#include "device/shared_slot_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace keycore::slot_table {
namespace {

// Builds a table as the library writes it. Slot 1's record is present with a name, path and device
// type 9. Slot 3's record is absent, with an empty path and type 8. Slot 2's place stays zero, and
// the count written is 3 although only two records are written.
std::vector<uint8_t> TableWithTwoRecords() {
    std::vector<uint8_t> table(kTableSize, 0);
    Record first;
    first.slotId = 1;
    first.present = true;
    first.deviceName = "token 1";
    first.devicePath = "001:001";
    first.deviceType = 9;
    Record third = first;
    third.slotId = 3;
    third.present = false;
    third.devicePath.clear();
    third.deviceType = 8;
    WriteRecord(table.data(), table.size(), first);
    WriteRecord(table.data(), table.size(), third);
    WriteCount(table.data(), table.size(), 3);
    return table;
}

// One defect applied to a good table; `what` labels the expectation that fails.
struct Damage {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> apply;
};

TEST(SlotTableChecks, WhatTheLibraryWritesPassesAndEachKindOfDamageFails) {
    // An all-zero table, as a new one is, must pass, and a null pointer must fail whatever size
    // comes with it.
    EXPECT_TRUE(IsWellFormed(std::vector<uint8_t>(kTableSize, 0).data(), kTableSize)) << "a new table";
    EXPECT_TRUE(IsWellFormed(TableWithTwoRecords().data(), kTableSize));
    EXPECT_FALSE(IsWellFormed(nullptr, kTableSize));

    // The first record starts right after the header (kHeaderSize), so every damage but the last
    // hits slot 1's record at a field offset. The two memsets fill the whole name or path field,
    // leaving no zero byte in it. The last damage writes into the second record place, the one
    // left all zero.
    const Damage damages[] = {
        {"count beyond the records", [](auto& t) { WriteCount(t.data(), t.size(), kMaxRecords + 1); }},
        {"identifier of another place", [](auto& t) { t[kHeaderSize] = 2; }},
        {"present flag neither 0 nor 1", [](auto& t) { t[kHeaderSize + kPresentOffset] = 7; }},
        {"unknown device type", [](auto& t) { t[kHeaderSize + kTypeOffset] = 5; }},
        {"name without its terminating zero",
         [](auto& t) { std::memset(t.data() + kHeaderSize + kNameOffset, 'n', kNameSize); }},
        {"path without its terminating zero",
         [](auto& t) { std::memset(t.data() + kHeaderSize + kPathOffset, 'p', kPathSize); }},
        {"stray bytes in an unused record", [](auto& t) { t[kHeaderSize + kRecordSize + 100] = 1; }},
    };
    // Each damage starts from a fresh good table, so each check sees exactly one defect.
    for (const Damage& damage : damages) {
        std::vector<uint8_t> table = TableWithTwoRecords();
        damage.apply(table);
        EXPECT_FALSE(IsWellFormed(table.data(), table.size())) << damage.what;
    }
}

} // namespace
} // namespace keycore::slot_table
