// The slot manager of one process driven through its two callbacks: the device monitor's events
// and the messages of other processes. Slots whose device cannot be opened stand in for tokens, so
// no USB is needed; each test runs in its own IPC namespace.
#include "device/shared_slot_table.h"
#include "pkcs11/notify_message.h"
#include "pkcs11/slot_mgr.h"
#include "runtime/share_memory.h"

#include <gtest/gtest.h>

#include <thread>

namespace keycore {
namespace {

// One manager per test, fed by hand through its two static callbacks. The ASSERT in SetUp ends the
// test if Initialize fails.
class SlotManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_manager.Initialize(), CKR_OK); }

    // Passes the event to the monitor callback with the manager as context and returns that
    // callback's result. The default path "250:250" is one no device answers to, so an arrival
    // leaves a slot without a token.
    CK_RV Device(CK_SLOT_ID slotId, CK_ULONG code, const std::string& path = "250:250") {
        KV_SLOT_EVENT event;
        event.slotId = slotId;
        event.ulEvent = code;
        event.ulParam = event.ulValue = 9;
        event.devicePath = path;
        event.deviceName = "dev " + std::to_string(slotId);
        return CSlotManager::_SlotEventTokenChangeCallback(&m_manager, event);
    }

    // Serializes the event with notify_message and hands the bytes to the notify callback, as if
    // they came from another process. Its result is not returned, so tests check the effect
    // through waits, GetSlot and the table.
    void Peer(CK_SLOT_ID slotId, CK_ULONG code, const std::string& path = std::string()) {
        KV_SLOT_EVENT event;
        event.slotId = slotId;
        event.ulEvent = code;
        event.devicePath = path;
        const std::vector<uint8_t> bytes = notify_message::Serialize(event);
        CSlotManager::_NotifyCallback(&m_manager, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

    // What the scanning process writes into the slot table before it announces a removal.
    void RecordRemoval(CK_SLOT_ID slotId) {
        // Opens the existing table and holds its lock for this scope. It writes a default record
        // for the slot and bumps the table's counter. Without this, the peer removal that follows
        // would not be borne out by the table and would be ignored, as
        // ForgedArrivalsAndRemovalsChangeNothing shows.
        CShareMemory table;
        ASSERT_EQ(table.Open(slot_table::TableName(), false), 0);
        CShareMemoryHolder lock(table);
        slot_table::Record record;
        record.slotId = slotId;
        slot_table::WriteRecord(static_cast<uint8_t*>(table.Data()), table.DataSize(), record);
        table.BumpCounter();
    }

    // Copies the whole table while holding its lock, so byte comparisons before and after see one
    // consistent snapshot.
    std::vector<uint8_t> TableBytes() {
        CShareMemory table;
        EXPECT_EQ(table.Open(slot_table::TableName(), false), 0);
        CShareMemoryHolder lock(table);
        const uint8_t* data = static_cast<const uint8_t*>(table.Data());
        return std::vector<uint8_t>(data, data + table.DataSize());
    }

    CSlotManager m_manager;
};

// After the arrival the slot exists with no token, the table count is 1, and its one record is
// present with the event's path. The removal keeps the same slot object. It also rewrites the
// record as absent with an empty path while keeping slot identifier 1.
TEST_F(SlotManagerTest, ArrivalWithAFailedAttachKeepsTheSlotAndRecordsIt) {
    ASSERT_EQ(Device(1, kSlotEventArrival), CKR_OK);
    CSlot* slot = m_manager.GetSlot(1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->GetToken(), nullptr);

    const std::vector<uint8_t> table = TableBytes();
    EXPECT_EQ(slot_table::ReadCount(table.data(), table.size()), 1u);
    const auto records = slot_table::ReadRecords(table.data(), table.size());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].devicePath, "250:250");
    EXPECT_TRUE(records[0].present);

    ASSERT_EQ(Device(1, kSlotEventRemoval), CKR_OK);
    EXPECT_EQ(m_manager.GetSlot(1), slot) << "a slot is never deleted";
    const std::vector<uint8_t> after = TableBytes();
    const auto removed = slot_table::ReadRecords(after.data(), after.size());
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_FALSE(removed[0].present);
    EXPECT_TRUE(removed[0].devicePath.empty());
    EXPECT_EQ(removed[0].slotId, 1u);
}

// With a null list, GetSlotList only reports the size, but a null count is CKR_ARGUMENTS_BAD.
// Slots arrive as 2 then 1 yet are listed as 1, 2. A count of 1 against 2 slots gives
// CKR_BUFFER_TOO_SMALL, sets count to 2 and leaves the buffer untouched. Asking only for slots
// with a token gives 0 here.
TEST_F(SlotManagerTest, SlotListCountsAndBufferTooSmall) {
    CK_ULONG count = 99;
    EXPECT_EQ(m_manager.GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(m_manager.GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);

    ASSERT_EQ(Device(2, kSlotEventArrival), CKR_OK);
    ASSERT_EQ(Device(1, kSlotEventArrival), CKR_OK);
    EXPECT_EQ(m_manager.GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    CK_SLOT_ID ids[2] = {0, 0};
    count = 1;
    EXPECT_EQ(m_manager.GetSlotList(CK_FALSE, ids, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ids[0], 0u) << "nothing written into a short buffer";
    EXPECT_EQ(m_manager.GetSlotList(CK_FALSE, ids, &count), CKR_OK);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 2u);
    EXPECT_EQ(m_manager.GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u) << "slots whose device could not be opened have no token";
}

// Identifier 0 is refused and gets no slot. Identifier 11 gets a slot, but the table has no record
// for it. The final byte comparison shows that neither the arrival nor the removal of 11 touched
// the table.
TEST_F(SlotManagerTest, IdentifiersWithoutATableRecordNeverWriteOutsideIt) {
    const std::vector<uint8_t> before = TableBytes();
    EXPECT_EQ(Device(0, kSlotEventArrival), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(m_manager.GetSlot(0), nullptr);
    EXPECT_EQ(Device(11, kSlotEventArrival), CKR_OK);
    EXPECT_NE(m_manager.GetSlot(11), nullptr) << "served without a table record";
    EXPECT_EQ(Device(11, kSlotEventRemoval), CKR_OK);
    EXPECT_EQ(TableBytes(), before);
}

// The first wait finds nothing. The four events that follow are then reported per slot: slot 1 saw
// three events and is reported once, then slot 3. The blocking call (flag 0) returns at once
// because an event is pending, and a third wait finds nothing left.
TEST_F(SlotManagerTest, NonBlockingWaitReportsEachSlotOnce) {
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(m_manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    ASSERT_EQ(Device(1, kSlotEventArrival), CKR_OK);
    ASSERT_EQ(Device(1, kSlotEventRemoval), CKR_OK);
    ASSERT_EQ(Device(1, kSlotEventArrival), CKR_OK);
    ASSERT_EQ(Device(3, kSlotEventArrival), CKR_OK);
    EXPECT_EQ(m_manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(m_manager.WaitForSlotEvent(0, &slot), CKR_OK);
    EXPECT_EQ(slot, 3u);
    EXPECT_EQ(m_manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
}

// The non-blocking wait after the arrival finds nothing, as in the other tests where an arrival
// comes before any wait. The blocked waiter is woken only by the peer removal, which the table now
// shows. Peer arrivals for slots the manager does not know build no slot and queue nothing.
TEST_F(SlotManagerTest, PeerArrivalAndRemovalWakeTheWaiter) {
    ASSERT_EQ(Device(1, kSlotEventArrival), CKR_OK);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(m_manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    std::thread waiter([&] { EXPECT_EQ(m_manager.WaitForSlotEvent(0, &slot), CKR_OK); });
    RecordRemoval(1);
    Peer(1, kSlotEventRemoval);
    waiter.join();
    EXPECT_EQ(slot, 1u);
    Peer(7, kSlotEventArrival); // unknown slot, empty path: nothing to build
    EXPECT_EQ(m_manager.GetSlot(7), nullptr);
    Peer(8, kSlotEventArrival, "251:251"); // unknown slot whose device cannot be opened: discarded
    EXPECT_EQ(m_manager.GetSlot(8), nullptr);
    EXPECT_EQ(m_manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
}

// Anyone may write into a process's FIFO: an arrival or removal the slot table does not show is
// forged, and changes nothing.
TEST_F(SlotManagerTest, ForgedArrivalsAndRemovalsChangeNothing) {
    // Each forged message below contradicts the table. Afterwards no wait reports anything, no
    // slot 2 exists, slot 1 keeps its path and the table bytes are unchanged.
    ASSERT_EQ(Device(1, kSlotEventArrival), CKR_OK);
    CK_SLOT_ID slot = 0;
    CK_ULONG code = 0;
    EXPECT_EQ(m_manager.WaitForDevEvent(CKF_DONT_BLOCK, &slot, &code, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(m_manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    const std::vector<uint8_t> tableBefore = TableBytes();

    Peer(1, kSlotEventRemoval);                // the table still shows the token in slot 1
    Peer(2, kSlotEventArrival, "250:251");     // the table has no token in slot 2
    Peer(1, kSlotEventArrival, "250:252");     // nor another device in slot 1
    EXPECT_EQ(m_manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    EXPECT_EQ(m_manager.WaitForDevEvent(CKF_DONT_BLOCK, &slot, &code, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(m_manager.GetSlot(2), nullptr);
    EXPECT_EQ(m_manager.GetSlot(1)->GetDevicePath(), "250:250");
    EXPECT_EQ(TableBytes(), tableBefore);
}

// With 500 peer events queued, one is taken, leaving 499. Two more make 501. Past 500, the whole
// device queue is dropped, so the next wait finds nothing.
TEST_F(SlotManagerTest, UncollectedPeerEventsEmptyTheDeviceQueueAfter500) {
    ASSERT_EQ(Device(1, kSlotEventArrival), CKR_OK);
    CK_SLOT_ID slot = 0;
    CK_ULONG code = 0;
    CK_ULONG arg = 0;
    EXPECT_EQ(m_manager.WaitForDevEvent(CKF_DONT_BLOCK, &slot, &code, &arg), CKR_NO_EVENT);

    for (int i = 0; i < 500; ++i)
        Peer(1, kSlotEventObjectWritten);
    EXPECT_EQ(m_manager.WaitForDevEvent(CKF_DONT_BLOCK, &slot, &code, &arg), CKR_OK);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(code, kSlotEventObjectWritten);

    for (int i = 0; i < 2; ++i)
        Peer(1, kSlotEventObjectWritten); // 501 waiting: emptied
    EXPECT_EQ(m_manager.WaitForDevEvent(CKF_DONT_BLOCK, &slot, &code, &arg), CKR_NO_EVENT);
}

// The stop event's result is not checked. From then on every blocking wait, device or slot,
// returns CKR_GENERAL_ERROR at once, and the stop stays in place for later waits.
TEST_F(SlotManagerTest, StopEventEndsDeviceWaits) {
    CK_SLOT_ID slot = 0;
    CK_ULONG code = 0;
    CK_ULONG arg = 0;
    EXPECT_EQ(m_manager.WaitForDevEvent(CKF_DONT_BLOCK, &slot, &code, &arg), CKR_NO_EVENT);
    EXPECT_EQ(m_manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    Device(0, kSlotEventStop);
    EXPECT_EQ(m_manager.WaitForDevEvent(0, &slot, &code, &arg), CKR_GENERAL_ERROR);
    EXPECT_EQ(m_manager.WaitForDevEvent(0, &slot, &code, &arg), CKR_GENERAL_ERROR) << "the stop record stays";
    EXPECT_EQ(m_manager.WaitForSlotEvent(0, &slot), CKR_GENERAL_ERROR);
}

// A release (C_Finalize, SKF_CancelWaitForDevEvent) ends the waits blocked at that moment; the next
// wait blocks again and gets the next event, also one that arrived in between.
TEST_F(SlotManagerTest, ReleaseEndsTheBlockedWaitsAndTheNextWaitGetsTheNextEvent) {
    // Three slot waiters and one device waiter each write only their own entry of results, which
    // is sized for four.
    CK_SLOT_ID slot = 0;
    CK_ULONG code = 0;
    EXPECT_EQ(m_manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    EXPECT_EQ(m_manager.WaitForDevEvent(CKF_DONT_BLOCK, &slot, &code, nullptr), CKR_NO_EVENT);
    std::vector<std::thread> waiters;
    std::vector<CK_RV> results(4, CKR_OK);
    for (size_t i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] {
            CK_SLOT_ID ignored = 0;
            results[i] = m_manager.WaitForSlotEvent(0, &ignored);
        });
    waiters.emplace_back([&] {
        CK_SLOT_ID ignored = 0;
        CK_ULONG ignoredCode = 0;
        results[3] = m_manager.WaitForDevEvent(0, &ignored, &ignoredCode, nullptr);
    });
    // Spins until all four waiters are blocked. A thread that blocked after the release would not
    // be ended by it and would never be joined.
    while (m_manager.CountBlockedWaiters() != 4)
        std::this_thread::yield();
    m_manager.ReleaseWaiters();
    for (std::thread& t : waiters)
        t.join();
    for (CK_RV rv : results)
        EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);

    // After the release a wait behaves normally again: nothing is pending, and the next arrival
    // reaches both kinds of wait.
    EXPECT_EQ(m_manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT) << "the release does not stick";
    ASSERT_EQ(Device(2, kSlotEventArrival), CKR_OK);
    EXPECT_EQ(m_manager.WaitForSlotEvent(0, &slot), CKR_OK);
    EXPECT_EQ(slot, 2u);
    EXPECT_EQ(m_manager.WaitForDevEvent(0, &slot, &code, nullptr), CKR_OK);
    EXPECT_EQ(code, kSlotEventArrival);
}

// A 12-byte message, a null buffer with a nonzero size, and a peer removal for the invalid slot 0
// must each leave the queue empty.
TEST_F(SlotManagerTest, DamagedPeerMessagesAreIgnored) {
    ASSERT_EQ(Device(1, kSlotEventArrival), CKR_OK);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(m_manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    const uint8_t shortMessage[12] = {2, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0};
    CSlotManager::_NotifyCallback(&m_manager, shortMessage, sizeof shortMessage);
    CSlotManager::_NotifyCallback(&m_manager, nullptr, 100);
    Peer(0, kSlotEventRemoval);
    EXPECT_EQ(m_manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
}

} // namespace
} // namespace keycore
