// Several processes using the library at once over virtual tokens: this test process and p11_peer
// processes it drives. They share the slot table and reach each other through the notification
// channel, so a token plugged anywhere, a dead process and a wrong PIN are seen by all.
#include "p11_fixture.h"
#include "p11_peer_driver.h"

#include "device/shared_slot_table.h"
#include "device/token_base.h"
#include "pkcs11/notify_message.h"
#include "pkcs11/p11_env.h"
#include "pkcs11/slot_mgr.h"
#include "runtime/notifier_fifo.h"
#include "runtime/notifier_registry.h"
#include "runtime/process_flag.h"
#include "runtime/process_mutex.h"
#include "runtime/process_notifier.h"
#include "runtime/share_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace keycore::test {
namespace {

using Numbers = std::vector<unsigned long>;

class P11MultiProcess : public P11Test {
protected:
    void TearDown() override {
        for (auto& peer : m_peers) {
            if (peer->Pid() > 0) {
                EXPECT_EQ(peer->Stop(), 0) << "a peer did not leave cleanly";
            }
        }
        m_peers.clear();
        P11Test::TearDown();
    }

    // Starts a peer and initialises the library in it.
    PeerProcess& StartPeer() {
        m_peers.push_back(std::make_unique<PeerProcess>());
        PeerProcess& peer = *m_peers.back();
        EXPECT_TRUE(peer.Start());
        EXPECT_EQ(peer.Call("init"), Numbers{CKR_OK});
        return peer;
    }

    // The next slot event of this process, without blocking forever.
    static CK_SLOT_ID NextOwnEvent() {
        CK_SLOT_ID slot = 0;
        Eventually([&slot] { return C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK; });
        return slot;
    }

    static std::string FifoOf(unsigned long pid) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "_%08lx", pid);
        return "/tmp/" + CSlotManager::NotifyChannelName() + suffix;
    }

    static bool Exists(const std::string& path) {
        struct stat info;
        return stat(path.c_str(), &info) == 0;
    }

    std::vector<std::unique_ptr<PeerProcess>> m_peers;
};

// Three processes wait for slot events while tokens come and go: whichever process's monitor sees the
// device, every process lists it under the same identifier and every wait returns that identifier.
TEST_F(P11MultiProcess, TokensPluggedWhileAllRunAreSeenByEachUnderOneId) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID none = 0;
    ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &none, nullptr), CKR_NO_EVENT);
    PeerProcess& first = StartPeer();
    PeerProcess& second = StartPeer();
    for (PeerProcess* peer : {&first, &second})
        ASSERT_EQ(peer->Call("poll"), (Numbers{CKR_NO_EVENT, 0}));

    const std::vector<std::string> kinds = {"bot", "hid"};
    std::vector<CK_SLOT_ID> present;
    for (const std::string& kind : kinds) {
        for (PeerProcess* peer : {&first, &second})
            ASSERT_TRUE(peer->Send("wait"));
        m_tokens.push_back(Plug({"--kind", kind}));
        const CK_SLOT_ID slot = NextOwnEvent();
        ASSERT_NE(slot, 0u) << "no event in the test process for the " << kind << " token";
        for (PeerProcess* peer : {&first, &second})
            EXPECT_EQ(PeerProcess::Numbers(peer->Read()), (Numbers{CKR_OK, slot})) << kind;
        present.push_back(slot);
        ASSERT_TRUE(WaitForPresentSlots(present.size()));
        EXPECT_EQ(PresentSlots(), present);
        Numbers listed{CKR_OK, present.size()};
        listed.insert(listed.end(), present.begin(), present.end());
        for (PeerProcess* peer : {&first, &second})
            EXPECT_TRUE(Eventually([&] { return peer->Call("list 1") == listed; })) << kind;
    }
    EXPECT_EQ(present, (std::vector<CK_SLOT_ID>{1, 2}));

    // The first token leaves: its slot is reported once more, stays in the full list and leaves the
    // list of present tokens, in every process.
    for (PeerProcess* peer : {&first, &second})
        ASSERT_TRUE(peer->Send("wait"));
    ASSERT_EQ(vtoken::test::RunTool({"unplug", m_tokens[0].id}).exitCode, 0);
    EXPECT_EQ(NextOwnEvent(), present[0]);
    for (PeerProcess* peer : {&first, &second}) {
        EXPECT_EQ(PeerProcess::Numbers(peer->Read()), (Numbers{CKR_OK, present[0]}));
        EXPECT_TRUE(Eventually([&] { return peer->Call("list 1") == Numbers{CKR_OK, 1, present[1]}; }));
        EXPECT_EQ(peer->Call("list 0"), (Numbers{CKR_OK, 2, present[0], present[1]}));
    }
}

// A process that starts while two tokens are plugged builds both slots from the shared table at
// initialisation: they are listed at once, without any event.
TEST_F(P11MultiProcess, LateProcessBuildsSlotsFromTheSharedTable) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}, {"--kind", "hid"}});
    ASSERT_EQ(slots, (std::vector<CK_SLOT_ID>{1, 2}));
    PeerProcess& late = StartPeer();
    EXPECT_EQ(late.Call("list 1"), (Numbers{CKR_OK, 2, 1, 2}));
    EXPECT_EQ(late.Call("list 0"), (Numbers{CKR_OK, 2, 1, 2}));
    EXPECT_EQ(late.Call("poll"), (Numbers{CKR_NO_EVENT, 0}));
    // Its slots carry working tokens, not just identifiers.
    const Numbers opened = late.Call("open 2 rw");
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(opened[0], CKR_OK);
    EXPECT_EQ(late.Call("login " + std::to_string(opened[1]) + " user " + kDefaultPin), Numbers{CKR_OK});
}

// A process started after a token left finds the empty slot in the table: listed, without token, and
// filled when the token comes back.
TEST_F(P11MultiProcess, LateProcessKeepsTheSlotOfAGoneToken) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}, {"--kind", "hid"}});
    ASSERT_EQ(slots, (std::vector<CK_SLOT_ID>{1, 2}));
    ASSERT_EQ(vtoken::test::RunTool({"unplug", m_tokens[1].id}).exitCode, 0);
    ASSERT_TRUE(WaitForPresentSlots(1));
    const CK_SLOT_ID kept = PresentSlots()[0];
    const CK_SLOT_ID gone = kept == 1 ? 2 : 1;

    PeerProcess& late = StartPeer();
    EXPECT_EQ(late.Call("list 1"), (Numbers{CKR_OK, 1, kept}));
    EXPECT_EQ(late.Call("list 0"), (Numbers{CKR_OK, 2, 1, 2}));
    EXPECT_EQ(late.Call("open " + std::to_string(gone) + " ro")[0], CKR_TOKEN_NOT_PRESENT);

    ASSERT_EQ(late.Call("poll"), (Numbers{CKR_NO_EVENT, 0}));
    ASSERT_EQ(vtoken::test::RunTool({"plug", "--kind", "hid", "--serial", m_tokens[1].serial}).exitCode, 0);
    ASSERT_TRUE(WaitForPresentSlots(2));
    EXPECT_TRUE(Eventually([&] { return late.Call("list 1") == Numbers{CKR_OK, 2, 1, 2}; }));
    EXPECT_EQ(late.Call("poll"), (Numbers{CKR_OK, gone}));
    const Numbers opened = late.Call("open " + std::to_string(gone) + " rw");
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(opened[0], CKR_OK);
    EXPECT_EQ(late.Call("login " + std::to_string(opened[1]) + " user " + kDefaultPin), Numbers{CKR_OK});
}

// A peer killed with SIGKILL leaves its registry entry and FIFO behind; the next broadcast of any
// process removes both and still reaches the live peers.
TEST_F(P11MultiProcess, KilledPeerIsPrunedByTheNextBroadcast) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    PeerProcess& victim = StartPeer();
    PeerProcess& survivor = StartPeer();
    const Numbers victimPid = victim.Call("pid");
    ASSERT_EQ(victimPid.size(), 2u);
    const std::string victimFifo = FifoOf(victimPid[1]);
    const Numbers opened = survivor.Call("open 1 rw");
    ASSERT_EQ(opened.size(), 2u);
    const std::string session = std::to_string(opened[1]);
    ASSERT_EQ(survivor.Call("login " + session + " user " + kDefaultPin), Numbers{CKR_OK});

    ProcessNotifier registry;
    ASSERT_EQ(registry.Open(CSlotManager::NotifyChannelName().c_str()), 0);
    EXPECT_EQ(registry.RegisteredCount(), 3);
    EXPECT_TRUE(Exists(victimFifo));
    victim.Kill();
    EXPECT_EQ(registry.RegisteredCount(), 3) << "nobody has noticed the death yet";
    EXPECT_TRUE(Exists(victimFifo));

    // A wrong PIN here is broadcast to every other process.
    const CK_SESSION_HANDLE own = OpenSession(slots[0], CKF_SERIAL_SESSION);
    EXPECT_EQ(C_Login(own, CKU_USER, Pin("87654321"), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(registry.RegisteredCount(), 2);
    EXPECT_FALSE(Exists(victimFifo));
    EXPECT_TRUE(Eventually([&] { return survivor.Call("state " + session) == Numbers{CKR_OK, CKS_RW_PUBLIC_SESSION}; }))
        << "the live peer was logged out by the broadcast";
}

// What one process does to the token's PINs logs out every other process holding the token: the
// typist runs `action` on its own RW session (not logged in), and afterwards `pinAfter` is the user
// PIN that works again everywhere.
struct PinAction {
    const char* name;
    std::string action;   // the peer command, followed by the session handle's place "%s"
    CK_RV expected;
    std::string pinAfter;
};

void PrintTo(const PinAction& action, std::ostream* os) {
    *os << action.name;
}

class P11PinBroadcast : public P11MultiProcess, public ::testing::WithParamInterface<PinAction> {};

TEST_P(P11PinBroadcast, LogsOutTheOtherProcesses) {
    const PinAction& param = GetParam();
    const auto slots = InitializeWithTokens({{"--kind", "hid"}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE own = OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_EQ(C_Login(own, CKU_USER, Pin(kDefaultPin), 8), CKR_OK);

    PeerProcess& typist = StartPeer();
    PeerProcess& other = StartPeer();
    std::vector<std::string> sessions;
    for (PeerProcess* peer : {&typist, &other}) {
        const Numbers opened = peer->Call("open 1 rw");
        ASSERT_EQ(opened.size(), 2u);
        ASSERT_EQ(opened[0], CKR_OK);
        sessions.push_back(std::to_string(opened[1]));
    }
    ASSERT_EQ(other.Call("login " + sessions[1] + " user " + kDefaultPin), Numbers{CKR_OK});
    ASSERT_EQ(other.Call("state " + sessions[1]), (Numbers{CKR_OK, CKS_RW_USER_FUNCTIONS}));

    std::string command = param.action;
    command.replace(command.find("%s"), 2, sessions[0]);
    EXPECT_EQ(typist.Call(command), Numbers{param.expected});
    EXPECT_TRUE(Eventually([&] { return SessionInfo(own).state == CKS_RW_PUBLIC_SESSION; }));
    EXPECT_TRUE(Eventually([&] { return other.Call("state " + sessions[1]) == Numbers{CKR_OK, CKS_RW_PUBLIC_SESSION}; }));
    EXPECT_EQ(typist.Call("state " + sessions[0]), (Numbers{CKR_OK, CKS_RW_PUBLIC_SESSION}));
    // Logged out, not locked out.
    EXPECT_EQ(C_Login(own, CKU_USER, Pin(param.pinAfter.c_str()), param.pinAfter.size()), CKR_OK);
    EXPECT_EQ(other.Call("login " + sessions[1] + " user " + param.pinAfter), Numbers{CKR_OK});
}

INSTANTIATE_TEST_SUITE_P(Actions, P11PinBroadcast,
                         ::testing::Values(PinAction{"WrongPin", "login %s user 87654321", CKR_PIN_INCORRECT, kDefaultPin},
                                           PinAction{"PinChange", "setpin %s 12345678 changed-1", CKR_OK, "changed-1"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// C_InitToken in one process (without sessions there) logs out the others, which then drop and
// re-attach their token object: it keeps working in them.
TEST_F(P11MultiProcess, InitTokenElsewhereLogsOutAndReattaches) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE own = OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_EQ(C_Login(own, CKU_USER, Pin(kDefaultPin), 8), CKR_OK);
    PeerProcess& initializer = StartPeer();
    EXPECT_EQ(initializer.Call(std::string("inittoken 1 ") + kDefaultPin), Numbers{CKR_OK});
    EXPECT_TRUE(Eventually([&] { return SessionInfo(own).state == CKS_RW_PUBLIC_SESSION; }));
    // The re-attach may still be running; the token is usable once it is done.
    EXPECT_TRUE(Eventually([&] { return C_Login(own, CKU_USER, Pin(kDefaultPin), 8) == CKR_OK; }));
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(slots[0], &info), CKR_OK);
    EXPECT_EQ(PresentSlots(), slots);
}

// The process whose monitor scans the buses leaves; another process's monitor takes over, and the
// tokens it then finds reach the remaining peers through the channel.
TEST_F(P11MultiProcess, AnotherProcessTakesOverWhenTheScannerLeaves) {
    PeerProcess& scanner = StartPeer();
    ASSERT_EQ(scanner.Call("poll"), (Numbers{CKR_NO_EVENT, 0}));
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    PeerProcess& watcher = StartPeer();
    m_tokens.push_back(Plug({"--kind", "bot"}));
    ASSERT_TRUE(WaitForPresentSlots(1));
    EXPECT_TRUE(Eventually([&] { return watcher.Call("list 1") == Numbers{CKR_OK, 1, 1}; }));

    EXPECT_EQ(scanner.Stop(), 0);
    ASSERT_EQ(watcher.Call("poll"), (Numbers{CKR_NO_EVENT, 0}));
    m_tokens.push_back(Plug({"--kind", "hid"}));
    ASSERT_TRUE(WaitForPresentSlots(2));
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1, 2}));
    EXPECT_TRUE(Eventually([&] { return watcher.Call("list 1") == Numbers{CKR_OK, 2, 1, 2}; }));
    EXPECT_EQ(watcher.Call("poll"), (Numbers{CKR_OK, 2}));
}

// A thread blocked in C_WaitForSlotEvent is released by C_Finalize on another thread, while a peer
// keeps the channel busy; after that every wait answers at once.
TEST_F(P11MultiProcess, FinalizeReleasesABlockedWaitWithTokensPresent) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    StartPeer();
    CK_SLOT_ID drained = 0;
    while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &drained, nullptr) == CKR_OK) {
    }
    std::atomic<bool> returned{false};
    CK_RV waited = CKR_OK;
    std::thread waiter([&] {
        CK_SLOT_ID slot = 0;
        waited = C_WaitForSlotEvent(0, &slot, nullptr);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "the wait must block while nothing happens";
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    waiter.join();
    EXPECT_EQ(waited, CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Whether a leaving process is the last one is the kernel's count of attachments, not the registry
// (which any local user may overwrite) nor the FIFOs (which a /tmp cleaner may delete): a peer that
// leaves after both were damaged takes nothing away from this process.
TEST_F(P11MultiProcess, ALeavingPeerKeepsTheSharedObjectsWhenRegistryAndFifosWereDamaged) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    PeerProcess& peer = StartPeer();
    ASSERT_EQ(peer.Call("list 1"), (Numbers{CKR_OK, 1, slots[0]}));
    {
        CShareMemory registry;
        ASSERT_EQ(registry.Open(CSlotManager::NotifyChannelName(), false), 0);
        CShareMemoryHolder hold(registry);
        std::memset(registry.Data(), 0, registry.DataSize());
    }
    EXPECT_GT(DeleteChannelFifos(CSlotManager::NotifyChannelName()), 0);

    EXPECT_EQ(peer.Stop(), 0);
    CShareMemory table;
    EXPECT_EQ(table.Open(slot_table::TableName(), false), 0) << "the slot table is still there";
    EXPECT_EQ(PresentSlots(), slots);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(slots[0], &info), CKR_OK);
    EXPECT_NE(OpenSession(slots[0], CKF_SERIAL_SESSION), CK_INVALID_HANDLE);
}

// The lock every process takes around an exchange with a device carries the library's prefix and
// goes with the device, so unplugs leave nothing behind in the system.
TEST_F(P11MultiProcess, TheDeviceLockLeavesWithItsDevice) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    const std::string path = m_tokens[0].path;
    CProcessMutex probe;
    ASSERT_EQ(probe.Open(CTokenBase::DeviceLockName(path)), 0) << "made when the device was opened";
    probe.Forget();
    EXPECT_EQ(CProcessMutex().Open(path), kIpcMissing) << "no object named by the bare device path";

    ASSERT_EQ(vtoken::test::RunTool({"unplug", m_tokens[0].id}).exitCode, 0);
    ASSERT_TRUE(WaitForPresentSlots(0));
    EXPECT_TRUE(Eventually([&] { return CProcessMutex().Open(CTokenBase::DeviceLockName(path)) == kIpcMissing; }));
    EXPECT_EQ(CProcessFlag::Remove(CTokenBase::ExchangeFlagName(path)), kIpcMissing) << "nor its exchange flag";
}

// A scanning process killed between a token's removal and its return leaves the others without the
// removal: the next arrival in that slot names another device path while they still hold the old
// token. The arrival must replace that token, not be ignored (which left the slot dead in every
// process until the token was replugged again).
TEST_F(P11MultiProcess, AnArrivalAtANewPathReplacesATokenWhoseRemovalWasNeverSeen) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}, {"--kind", "hid"}});
    ASSERT_EQ(slots.size(), 2u);
    auto serialOf = [](CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
        return std::string(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    };
    const std::string secondSerial = serialOf(slots[1]);
    ASSERT_NE(serialOf(slots[0]), secondSerial);

    // What the new scanner writes and announces: slot 1 now holds the device at the second path.
    KV_SLOT_EVENT arrival;
    arrival.slotId = slots[0];
    arrival.ulEvent = kSlotEventArrival;
    CSlot* second = KVCSP11Env::Instance()->SlotManager().GetSlot(slots[1]);
    ASSERT_NE(second, nullptr);
    arrival.ulParam = arrival.ulValue = second->GetDeviceType();
    arrival.devicePath = second->GetDevicePath();
    arrival.deviceName = "moved";
    {
        CShareMemory table;
        ASSERT_EQ(table.Open(slot_table::TableName(), false), 0);
        CShareMemoryHolder lock(table);
        slot_table::Record record;
        record.slotId = arrival.slotId;
        record.present = true;
        record.devicePath = arrival.devicePath;
        record.deviceName = arrival.deviceName;
        record.deviceType = arrival.ulValue;
        slot_table::WriteRecord(static_cast<uint8_t*>(table.Data()), table.DataSize(), record);
    }
    const std::vector<uint8_t> message = notify_message::Serialize(arrival);
    CSlotManager::_NotifyCallback(&KVCSP11Env::Instance()->SlotManager(), message.data(),
                                  static_cast<uint32_t>(message.size()));
    EXPECT_EQ(serialOf(slots[0]), secondSerial) << "slot 1 now reaches the device that arrived";
}

// A registry filled up with one live process's pid (any local user can write it) does not keep a new
// process off the channel: the repeats go, the newcomer registers and sees the tokens.
TEST_F(P11MultiProcess, ARegistryFullOfOneLivePidStillTakesANewProcess) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    PeerProcess& first = StartPeer();
    const Numbers firstPid = first.Call("pid");
    ASSERT_EQ(firstPid.size(), 2u);
    {
        CShareMemory segment;
        ASSERT_EQ(segment.Open(CSlotManager::NotifyChannelName(), false), 0);
        CShareMemoryHolder hold(segment);
        CNotifierRegistry registry(segment.Data(), segment.DataSize());
        while (registry.Append(static_cast<int32_t>(firstPid[1]))) {
        }
    }
    PeerProcess& late = StartPeer();
    EXPECT_EQ(late.Call("list 1"), (Numbers{CKR_OK, 1, slots[0]}));
    ProcessNotifier channel;
    ASSERT_EQ(channel.Open(CSlotManager::NotifyChannelName().c_str()), 0);
    EXPECT_EQ(channel.RegisteredCount(), 3) << "this process, the first peer once, the late peer";
}

// Garbage written into the shared slot table (any local user may) is found by the scanning process,
// which rebuilds the table from the bus: a process started afterwards sees the token, and the
// processes already running keep it. The scanner looks at the table when its change counter moves,
// and now and then although it stood still: a writer that leaves the counter alone is found too.
class P11GarbageSlotTable : public P11MultiProcess, public ::testing::WithParamInterface<bool> {};

TEST_P(P11GarbageSlotTable, IsRebuiltFromTheBus) {
    const bool bumpCounter = GetParam();
    const auto slots = InitializeWithTokens({{"--kind", "hid"}});
    ASSERT_EQ(slots.size(), 1u);
    {
        CShareMemory table;
        ASSERT_EQ(table.Open(slot_table::TableName(), false), 0);
        CShareMemoryHolder lock(table);
        uint8_t* data = static_cast<uint8_t*>(table.Data());
        for (uint32_t i = 0; i < table.DataSize(); ++i)
            data[i] = static_cast<uint8_t>(i * 37 + 11);
        if (bumpCounter)
            table.BumpCounter();
    }
    EXPECT_TRUE(Eventually([] {
        CShareMemory table;
        if (table.Open(slot_table::TableName(), false) != 0)
            return false;
        CShareMemoryHolder lock(table);
        const auto* data = static_cast<const uint8_t*>(table.Data());
        const auto records = slot_table::ReadRecords(data, table.DataSize());
        return slot_table::IsWellFormed(data, table.DataSize()) && records.size() == 1 && records[0].present;
    })) << "the scanner rebuilt the table";
    PeerProcess& late = StartPeer();
    EXPECT_EQ(late.Call("list 1"), (Numbers{CKR_OK, 1, slots[0]}));
    EXPECT_EQ(PresentSlots(), slots);
}

INSTANTIATE_TEST_SUITE_P(CounterMovedOrNot, P11GarbageSlotTable, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& testInfo) {
                             return testInfo.param ? "WithCounterChange" : "WithoutCounterChange";
                         });

} // namespace
} // namespace keycore::test

namespace keycore::test {
namespace {

// The token has one security state for every program. Another process that only tidies up (its last
// session closed, an SKF application handle closed) leaves this process's login working; an explicit
// log-out still ends it; and a holder that dies is no longer counted, so the last one to leave clears
// the token's state.
class P11SharedLogin : public P11MultiProcess {
protected:
    // A signature by a token key pair of this process (made at the first call): the token signs only
    // while it holds the user's login.
    CK_RV Sign(CK_SESSION_HANDLE session) {
        if (m_privateKey == 0) {
            CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_ULONG bits = 1024;
            CK_BBOOL yes = CK_TRUE;
            CK_BYTE exponent[] = {0x01, 0x00, 0x01};
            CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                             {CKA_MODULUS_BITS, &bits, sizeof bits},
                                             {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
            CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
            CK_OBJECT_HANDLE publicKey = 0;
            const CK_RV made = C_GenerateKeyPair(session, &generation, publicTemplate, 3, privateTemplate, 3,
                                                 &publicKey, &m_privateKey);
            if (made != CKR_OK)
                return made;
        }
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (CK_RV rv = C_SignInit(session, &mechanism, m_privateKey); rv != CKR_OK)
            return rv;
        CK_BYTE data[] = {'p', 'r', 'o', 'b', 'e'};
        CK_BYTE signature[256];
        CK_ULONG signatureLen = sizeof signature;
        return C_Sign(session, data, sizeof data, signature, &signatureLen);
    }

private:
    CK_OBJECT_HANDLE m_privateKey = 0;
};

TEST_F(P11SharedLogin, AnotherProcessTidyingUpLeavesTheLoginButAnExplicitLogoutEndsIt) {
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE own = OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_EQ(C_Login(own, CKU_USER, Pin(kDefaultPin), 8), CKR_OK);
    ASSERT_EQ(Sign(own), CKR_OK);

    PeerProcess& peer = StartPeer();
    const std::string slot = std::to_string(slots[0]);
    // The peer logs in and closes its only session; then opens and closes an SKF application handle.
    Numbers opened = peer.Call("open " + slot + " rw");
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(peer.Call("login " + std::to_string(opened[1]) + " user " + kDefaultPin), Numbers{CKR_OK});
    ASSERT_EQ(peer.Call("close " + std::to_string(opened[1])), Numbers{CKR_OK});
    EXPECT_EQ(Sign(own), CKR_OK) << "the peer's last session took this process's login along";
    ASSERT_EQ(peer.Call("skfcycle"), Numbers{0}) << "SAR_OK";
    EXPECT_EQ(Sign(own), CKR_OK) << "the peer's closed application took the login along";

    // An explicit log-out of the peer is meant for the token: it ends the login everywhere, which
    // this process learns from the token's refusal and mends by logging in again.
    opened = peer.Call("open " + slot + " rw");
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(peer.Call("login " + std::to_string(opened[1]) + " user " + kDefaultPin), Numbers{CKR_OK});
    ASSERT_EQ(peer.Call("logout " + std::to_string(opened[1])), Numbers{CKR_OK});
    EXPECT_EQ(Sign(own), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SessionInfo(own).state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
    ASSERT_EQ(C_Login(own, CKU_USER, Pin(kDefaultPin), 8), CKR_OK);
    EXPECT_EQ(Sign(own), CKR_OK);
}

TEST_F(P11SharedLogin, AHolderThatDiedIsNotCountedAndTheLastToLeaveClearsTheToken) {
    const auto slots = InitializeWithTokens({{"--kind", "hid"}});
    ASSERT_EQ(slots.size(), 1u);
    PeerProcess& peer = StartPeer();
    const Numbers opened = peer.Call("open " + std::to_string(slots[0]) + " rw");
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(peer.Call("login " + std::to_string(opened[1]) + " user " + kDefaultPin), Numbers{CKR_OK});

    const CK_SESSION_HANDLE own = OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_EQ(C_Login(own, CKU_USER, Pin(kDefaultPin), 8), CKR_OK);
    // While the peer holds the login, closing this process's last session leaves the token's state.
    vtoken::test::RunTool({"trace", "--clear", m_tokens[0].id});
    ASSERT_EQ(C_CloseSession(own), CKR_OK);
    EXPECT_EQ(vtoken::test::RunTool({"trace", m_tokens[0].id}).out.find("> 801C"), std::string::npos);

    // The peer dies holding it; this process logs in and out again, and now clears the token.
    peer.Kill();
    const CK_SESSION_HANDLE again = OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_EQ(C_Login(again, CKU_USER, Pin(kDefaultPin), 8), CKR_OK);
    vtoken::test::RunTool({"trace", "--clear", m_tokens[0].id});
    ASSERT_EQ(C_CloseSession(again), CKR_OK);
    EXPECT_NE(vtoken::test::RunTool({"trace", m_tokens[0].id}).out.find("> 801C"), std::string::npos);
}

} // namespace
} // namespace keycore::test
