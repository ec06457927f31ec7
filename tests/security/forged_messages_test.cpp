// Forged content written by another local user into the shared objects of a process that uses the
// library: its notification FIFO, the shared slot table, the notification registry and the loose-key
// record. The process never crashes or reads out of bounds (the sanitizer build proves the latter),
// and at most does what the message would do if it were true: a forged PIN change logs its sessions
// out, a forged removal gives it a fresh token object. Afterwards it still serves the token in full.
#include "security_fixture.h"

#include "device/shared_slot_table.h"
#include "pkcs11/notify_message.h"
#include "pkcs11/slot_mgr.h"
#include "runtime/ipc_names.h"
#include "runtime/notifier_registry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace keycore::test {
namespace {

void Append(Bytes& out, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i))); // native order: both ends are on this machine
}

Bytes Repeat(uint8_t byte, size_t count) {
    return Bytes(count, byte);
}

// A notification record: code (32 bits), L, slot, event, argument, value, then `tail`. L defaults
// to what the record really holds.
Bytes Record(uint64_t slot, uint64_t event, const Bytes& tail, int64_t recordLength = -1) {
    Bytes out;
    const uint64_t length = recordLength >= 0 ? static_cast<uint64_t>(recordLength) : 32 + tail.size();
    Append(out, event, 4);
    Append(out, length, 4);
    Append(out, slot, 8);
    Append(out, event, 8);
    Append(out, 0, 8);
    Append(out, 9, 8);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// A frame as the FIFO carries it: 4-byte length, then the message.
Bytes Frame(const Bytes& message, int64_t frameLength = -1) {
    Bytes out;
    Append(out, frameLength >= 0 ? static_cast<uint64_t>(frameLength) : message.size(), 4);
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

Bytes PathAndName(const std::string& path, const std::string& name) {
    Bytes out(path.begin(), path.end());
    out.push_back(0);
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    return out;
}

Bytes RandomBytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes out(count);
    for (uint8_t& byte : out)
        byte = static_cast<uint8_t>(generator());
    return out;
}

enum class Target { kOwnFifo, kSlotTable, kRegistry, kLooseKeyRecord };

struct Forgery {
    std::string name;
    Target target;
    size_t offset; // into a segment's data
    Bytes bytes;
};

std::vector<Forgery> Forgeries(CK_SLOT_ID slot) {
    std::vector<Forgery> all = {
        {"a frame cut after two bytes", Target::kOwnFifo, 0, {0x28, 0x00}},
        {"a frame of length 0", Target::kOwnFifo, 0, Frame({})},
        {"a frame longer than any message", Target::kOwnFifo, 0, Frame(Repeat('A', 64), 0xFFFFFFFF)},
        {"a frame of 2,049 bytes", Target::kOwnFifo, 0, Frame(Repeat('A', notify_message::kMaxMessageSize + 1))},
        {"a frame announcing more than it holds", Target::kOwnFifo, 0, Frame(Repeat('A', 16), 2000)},
        {"a record length below the minimum", Target::kOwnFifo, 0, Frame(Record(slot, kSlotEventPinChanged, {}, 3))},
        {"a record length beyond the message", Target::kOwnFifo, 0,
         Frame(Record(slot, kSlotEventArrival, PathAndName("1:1", "x"), 0xFFFFFFF0))},
        {"a path and name without their zeros", Target::kOwnFifo, 0,
         Frame(Record(slot, kSlotEventArrival, Repeat('P', notify_message::kMaxMessageSize - 40)))},
        {"an arrival the slot table does not confirm", Target::kOwnFifo, 0,
         Frame(Record(slot, kSlotEventArrival, PathAndName("999:999", "forged")))},
        {"a removal of the token in use", Target::kOwnFifo, 0,
         Frame(Record(slot, kSlotEventRemoval, PathAndName("", "")))},
        {"an arrival in a slot far out of range", Target::kOwnFifo, 0,
         Frame(Record(~uint64_t{0}, kSlotEventArrival, PathAndName("999:999", "forged")))},
        {"the queues' stop marker", Target::kOwnFifo, 0, Frame(Record(0, kSlotEventStop, {}))},
        {"random messages", Target::kOwnFifo, 0, Frame(RandomBytes(300, 1))},

        {"a slot table count beyond its records", Target::kSlotTable, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"a random slot table", Target::kSlotTable, 0, RandomBytes(slot_table::kTableSize, 2)},

        {"a registry count beyond its room", Target::kRegistry, CNotifierRegistry::kCountOffset,
         {0xFF, 0xFF, 0xFF, 0xFF}},
        {"a registry of foreign and repeated pids", Target::kRegistry, CNotifierRegistry::kCountOffset, {}},

        {"a loose-key record naming another handle", Target::kLooseKeyRecord, 0, RandomBytes(8, 3)},
    };
    // Every event code the library knows and one it does not, for the token's own slot.
    for (uint64_t event : {kSlotEventObjectWritten, kSlotEventPinChanged, kSlotEventPinLocked, kSlotEventLoginFailed,
                           kSlotEventObjectWriteBegin, kSlotEventObjectWriteDone, kSlotEventObjectWriteFailed,
                           kSlotEventKeyGenBegin, kSlotEventKeyGenDone, kSlotEventKeyGenFailed, uint64_t{0x109},
                           uint64_t{0x10A}, uint64_t{0x112}, kSlotEventStop, uint64_t{0xDEAD}})
        all.push_back({"event code " + std::to_string(event) + " for the token's slot", Target::kOwnFifo, 0,
                       Frame(Record(slot, event, {}))});
    return all;
}

class ForgedMessages : public LibraryInUse {
protected:
    bool Deliver(const Forgery& forgery) {
        switch (forgery.target) {
        case Target::kOwnFifo: {
            const std::string fifo = OwnNotificationFifo();
            return !fifo.empty() && AsAnotherUser([&] {
                       const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                       const bool written = fd >= 0 && write(fd, forgery.bytes.data(), forgery.bytes.size()) ==
                                                           static_cast<ssize_t>(forgery.bytes.size());
                       return written && close(fd) == 0;
                   });
        }
        case Target::kSlotTable:
            return AsAnotherUser([&] { return WriteSegmentData(slot_table::TableName(), forgery.offset, forgery.bytes); });
        case Target::kRegistry: {
            Bytes bytes = forgery.bytes;
            if (bytes.empty()) {
                const int32_t pids[] = {-1, 0, 1, getpid(), getpid(), 0x7FFFFFF0};
                Append(bytes, std::size(pids), 4);
                for (int32_t pid : pids)
                    Append(bytes, static_cast<uint32_t>(pid), 4);
            }
            return AsAnotherUser([&] { return WriteSegmentData(NotificationChannel(), forgery.offset, bytes); });
        }
        case Target::kLooseKeyRecord:
            return AsAnotherUser([&] {
                return WriteSegmentData(std::string(kIpcNamePrefix) + "_skf_loose_key_" + m_deviceName, forgery.offset,
                                        forgery.bytes);
            });
        }
        return false;
    }
};

TEST_F(ForgedMessages, NeitherCrashNorOverrunAndAtMostTheMessagesOwnEffect) {
    for (const Forgery& forgery : Forgeries(m_slot)) {
        ASSERT_TRUE(Deliver(forgery)) << forgery.name;
        // The listener takes a message within milliseconds; the pause lets it act before the checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ExpectStillServesTheToken(forgery.name);
        if (HasFatalFailure())
            return;
    }

    // After all that garbage the listener still hears a well-formed message, and a PIN change is what
    // it says: the sessions of the slot are logged out.
    const CK_SLOT_ID slot = PresentSlots().at(0);
    const CK_SESSION_HANDLE session = OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    std::string pin = kDefaultPin;
    ASSERT_EQ(C_Login(session, CKU_USER, Pin(pin.c_str()), pin.size()), CKR_OK);
    ASSERT_TRUE(Deliver({"a PIN change", Target::kOwnFifo, 0, Frame(Record(slot, kSlotEventPinChanged, {}))}));
    EXPECT_TRUE(Eventually([&] { return SessionInfo(session).state == CKS_RW_PUBLIC_SESSION; }));
}

} // namespace
} // namespace keycore::test
