// The device monitor in this process: identifiers, the placeholder record, arrival and removal events
// for tokens that vtoken plugs and unplugs while the scan runs.

#include "device/unix_dev_chg_mon.h"
#include "monitor_test_support.h"
#include "device/shared_slot_table.h"
#include "vtoken_test_support.h"

#include <thread>

namespace keycore::test {
namespace {

using vtoken::test::PluggedToken;
using vtoken::test::RunTool;

constexpr char kModel[] = "Orvex5100GM-G VCR";

class MonitorTest : public vtoken::test::VtokenTest {
protected:
    // The monitor stops before the base fixture tears down, so no scan is running while the base
    // fixture cleans up.
    void TearDown() override {
        m_monitor.Stop();
        VtokenTest::TearDown();
    }

    // The recorder is the callback context. A failed ASSERT here returns only from this helper,
    // and the calling test goes on.
    void InitAndStart() {
        ASSERT_EQ(m_monitor.Init(&EventRecorder::Callback, &m_events), CKR_OK);
        ASSERT_EQ(m_monitor.Start(), CKR_OK);
    }

    // Asks the vtoken tool to remove the token by its id and requires exit code 0.
    void Unplug(const PluggedToken& token) { ASSERT_EQ(RunTool({"unplug", token.id}).exitCode, 0); }

    // No further event comes while the monitor makes many more passes.
    void ExpectNoEventBeyond(size_t count) {
        // The 300 ms pause lets the scan make further passes, so a repeated event would show up in
        // the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(m_events.Events().size(), count);
    }

    // Filled from the monitor's scan thread through the static callback, and read by the test
    // thread.
    EventRecorder m_events;
    // Declared after m_events, so it is destroyed first. The recorder the monitor calls into
    // outlives it.
    CUnixDevChgMon m_monitor;
};

TEST_F(MonitorTest, InitWithoutTokensLeavesThePlaceholderRecord) {
    // Init must give the same single placeholder whether the shared table is missing or exists
    // with no records.
    for (bool emptyTable : {false, true}) {
        SCOPED_TRACE(emptyTable ? "empty shared table" : "no shared table");
        CShareMemory table;
        if (emptyTable) {
            ASSERT_EQ(table.Create(slot_table::TableName(), slot_table::kTableSize, false, nullptr), 0);
        }
        CUnixDevChgMon monitor;
        ASSERT_EQ(monitor.Init(nullptr, nullptr), CKR_OK);
        const DeviceMap devices = monitor.GetDeviceMap();
        ASSERT_EQ(devices.size(), 1u);
        const DeviceRecord& record = devices.at(1);
        EXPECT_EQ(record.slotId, 1u);
        EXPECT_EQ(record.deviceType, 0);
        EXPECT_EQ(record.state, DeviceRecord::kAbsent);
        EXPECT_EQ(record.sharedState, DeviceRecord::kAbsent);
        EXPECT_EQ(record.devicePath, "");
        EXPECT_EQ(record.displayName, "Quorvel GM 1");
        // The table is removed so the next iteration, and later tests, start without it.
        if (emptyTable)
            table.Destroy();
    }
}

TEST_F(MonitorTest, InitTakesTheSharedTableRecordsInsteadOfThePlaceholder) {
    CShareMemory table;
    ASSERT_EQ(table.Create(slot_table::TableName(), slot_table::kTableSize, false, nullptr), 0);
    auto* data = static_cast<uint8_t*>(table.Data());
    // Record fields are given in the order: identifier, present flag, name, path, device type.
    slot_table::WriteCount(data, table.DataSize(), 3);
    ASSERT_TRUE(slot_table::WriteRecord(data, table.DataSize(), {1, false, "Orvex5100GM-G VCR 1", "", 9}));
    ASSERT_TRUE(slot_table::WriteRecord(data, table.DataSize(), {2, true, "Orvex5100GM-G VCR 2", "004:001", 8}));
    // A record of a type the monitor does not know is left out.
    ASSERT_TRUE(slot_table::WriteRecord(data, table.DataSize(), {3, true, "other", "005:001", 7}));

    ASSERT_EQ(m_monitor.Init(nullptr, nullptr), CKR_OK);
    const DeviceMap devices = m_monitor.GetDeviceMap();
    // Records 1 and 2 are kept, and the type-7 record is dropped.
    ASSERT_EQ(devices.size(), 2u);
    // Record 1 is marked not present in the table, so the monitor keeps it absent with no path.
    EXPECT_EQ(devices.at(1).sharedState, DeviceRecord::kAbsent);
    EXPECT_EQ(devices.at(1).devicePath, "");
    EXPECT_EQ(devices.at(2).state, DeviceRecord::kPresent);
    EXPECT_EQ(devices.at(2).devicePath, "004:001");
    EXPECT_EQ(devices.at(2).deviceType, 8);
    EXPECT_EQ(devices.at(2).displayName, "Orvex5100GM-G VCR 2");
    // The path the table holds keeps its identifier; a new one gets the free identifier 1.
    EXPECT_EQ(m_monitor.GetSlotIdByPath("004:001"), 2u);
    EXPECT_EQ(m_monitor.GetSlotIdByPath("009:001"), 1u);
    table.Destroy();
}

TEST_F(MonitorTest, TokenPresentAtStartIsReportedBeforeStartReturns) {
    // A token plugged with --kind hid reports device type 8 in both ulParam and ulValue.
    const PluggedToken token = Plug({"--kind", "hid"});
    InitAndStart();
    const std::vector<KV_SLOT_EVENT> events = m_events.Events();
    ASSERT_EQ(events.size(), 1u) << "Start waits for the first full pass";
    EXPECT_EQ(events[0].ulEvent, kSlotEventArrival);
    EXPECT_EQ(events[0].slotId, 1u);
    EXPECT_EQ(events[0].ulParam, 8u);
    EXPECT_EQ(events[0].ulValue, 8u);
    EXPECT_EQ(events[0].devicePath, token.path);
    EXPECT_EQ(events[0].deviceName, std::string(kModel) + " 1");
}

TEST_F(MonitorTest, PlugUnplugAndReplugGiveOneEventEachAndKeepTheIdentifier) {
    m_events.KeepSharedTable();
    InitAndStart();
    ASSERT_TRUE(m_events.Events().empty());

    const PluggedToken token = Plug();
    std::vector<KV_SLOT_EVENT> events = m_events.WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ulEvent, kSlotEventArrival);
    EXPECT_EQ(events[0].slotId, 1u);
    // A token plugged with default options reports device type 9.
    EXPECT_EQ(events[0].ulValue, 9u);
    EXPECT_EQ(events[0].devicePath, token.path);
    // A token left in place must not raise a second arrival on later passes.
    ExpectNoEventBeyond(1);

    Unplug(token);
    events = m_events.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].ulEvent, kSlotEventRemoval);
    EXPECT_EQ(events[1].slotId, 1u);
    EXPECT_EQ(events[1].ulValue, 9u);
    EXPECT_EQ(events[1].devicePath, token.path);
    EXPECT_EQ(events[1].deviceName, std::string(kModel) + " 1");
    ExpectNoEventBeyond(2);
    const DeviceMap devices = m_monitor.GetDeviceMap();
    // After removal the map keeps the record for identifier 1, with no path and marked absent.
    ASSERT_EQ(devices.count(1), 1u);
    EXPECT_EQ(devices.at(1).devicePath, "");
    EXPECT_EQ(devices.at(1).state, DeviceRecord::kAbsent);

    // The same serial is plugged again and gets a new device path, again.path.
    const PluggedToken again = Plug({"--serial", token.serial});
    events = m_events.WaitFor(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].ulEvent, kSlotEventArrival);
    EXPECT_EQ(events[2].slotId, 1u) << "the table marks identifier 1 free";
    EXPECT_EQ(events[2].devicePath, again.path);
    ExpectNoEventBeyond(3);
}

TEST_F(MonitorTest, SecondTokenGetsTheNextIdentifier) {
    m_events.KeepSharedTable();
    InitAndStart();
    const PluggedToken first = Plug();
    ASSERT_EQ(m_events.WaitFor(1).size(), 1u);
    // --kind hid gives type 8 again; --large is passed to the tool as well.
    const PluggedToken second = Plug({"--kind", "hid", "--large"});
    std::vector<KV_SLOT_EVENT> events = m_events.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].slotId, 2u);
    EXPECT_EQ(events[1].ulValue, 8u);
    EXPECT_EQ(events[1].devicePath, second.path);
    EXPECT_EQ(events[1].deviceName, std::string(kModel) + " 2");

    // Removing the first leaves the second alone.
    Unplug(first);
    events = m_events.WaitFor(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].ulEvent, kSlotEventRemoval);
    EXPECT_EQ(events[2].slotId, 1u);
    ExpectNoEventBeyond(3);
    // The second token's record still holds its path after the first token is removed.
    EXPECT_EQ(m_monitor.GetDeviceMap().at(2).devicePath, second.path);
}

TEST_F(MonitorTest, WithoutSharedTableAReturningTokenGetsANewIdentifier) {
    // Only the shared table can say that an identifier is free again.
    InitAndStart();
    const PluggedToken token = Plug();
    ASSERT_EQ(m_events.WaitFor(1).size(), 1u);
    Unplug(token);
    ASSERT_EQ(m_events.WaitFor(2).size(), 2u);
    Plug({"--serial", token.serial});
    const std::vector<KV_SLOT_EVENT> events = m_events.WaitFor(3);
    ASSERT_EQ(events.size(), 3u);
    // Without the table, identifier 1 is not reused, so the returning token gets 2.
    EXPECT_EQ(events[2].slotId, 2u);
}

TEST_F(MonitorTest, StopEndsTheScanAndReleasesTheStartMutex) {
    InitAndStart();
    CProcessMutex start;
    ASSERT_EQ(start.Open(CUnixDevChgMon::StartMutexName()), 0);
    // While the scan runs, another handle on the start mutex cannot take it.
    EXPECT_NE(start.TryLock(), 0) << "the scan thread holds it";
    EXPECT_EQ(m_monitor.Stop(), CKR_OK);
    // After Stop, this handle takes the mutex and must release it before going on.
    EXPECT_EQ(start.TryLock(), 0);
    start.Unlock();
    Plug();
    // With the scan ended, plugging a token raises no event.
    ExpectNoEventBeyond(0);
}

TEST_F(MonitorTest, DevicePresentWithoutAMatchedDeviceRaisesNothing) {
    // Init without Start: the scan thread does not run, and the calls below come from the test
    // thread.
    ASSERT_EQ(m_monitor.Init(&EventRecorder::Callback, &m_events), CKR_OK);
    EXPECT_EQ(m_monitor.GetDeviceType(), 0);
    m_monitor.OnDevicePresent("001:001", 1, 0, 0);
    m_monitor.OnDeviceRemoved("001:001");
    EXPECT_TRUE(m_events.Events().empty());
    EXPECT_EQ(m_monitor.GetDeviceMap().size(), 1u);
}

} // namespace
} // namespace keycore::test
