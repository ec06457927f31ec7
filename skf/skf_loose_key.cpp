#include "skf/skf_loose_key.h"

#include "device/shared_slot_table.h"
#include "runtime/last_process_cleanup.h"
#include "runtime/share_memory.h"
#include "skf/skf_cipher.h"
#include "skf/skf_storage.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace keycore {

namespace {

constexpr uint32_t kRecordSize = sizeof(uint64_t);
constexpr uint64_t kNobody = 0;

// The shared records of the devices this process has used, attached once and kept until the library
// is unloaded (after the environment, so that no call of it finds them gone).
class LooseKeyRecords {
public:
    // The record of a device; null when it cannot be attached, and every caller then assumes that the
    // token's last key may be anybody's.
    CShareMemory* For(const std::string& deviceName) {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::unique_ptr<CShareMemory>& record = m_records[deviceName];
        if (!record) {
            auto attached = std::make_unique<CShareMemory>();
            if (attached->Create(RecordName(deviceName), kRecordSize, false, nullptr) != 0 ||
                attached->DataSize() < kRecordSize) {
                m_records.erase(deviceName);
                return nullptr;
            }
            record = std::move(attached);
        }
        return record.get();
    }

    // The last process using the library removes the records of every device it knew, attached here
    // or left by processes that have gone.
    void Remove(const std::vector<std::string>& deviceNames) {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const std::string& deviceName : deviceNames) {
            std::unique_ptr<CShareMemory>& record = m_records[deviceName];
            if (!record) {
                record = std::make_unique<CShareMemory>();
                if (record->Open(RecordName(deviceName), false) != 0) {
                    m_records.erase(deviceName);
                    continue;
                }
            }
            record->Destroy();
            m_records.erase(deviceName);
        }
    }

    static std::string RecordName(const std::string& deviceName) {
        return std::string(kIpcNamePrefix) + "_skf_loose_key_" + deviceName;
    }

    static void RemoveRecords(const std::vector<std::string>& deviceNames);

private:

    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<CShareMemory>> m_records;
};

// Made on first use and destroyed when the library is unloaded, after the environment (whose last
// process removes the records through it): this owner is built while the library loads, before any
// entry point can make the environment.
struct RecordsOwner {
    RecordsOwner() = default;
    RecordsOwner(const RecordsOwner&) = delete;
    RecordsOwner& operator=(const RecordsOwner&) = delete;
    ~RecordsOwner() { delete records.load(); }
    std::atomic<LooseKeyRecords*> records{nullptr};
    std::mutex mutex;
};
RecordsOwner g_recordsOwner;

LooseKeyRecords& Records() {
    if (LooseKeyRecords* records = g_recordsOwner.records.load(std::memory_order_acquire))
        return *records;
    std::lock_guard<std::mutex> guard(g_recordsOwner.mutex);
    if (g_recordsOwner.records.load() == nullptr)
        g_recordsOwner.records.store(new LooseKeyRecords, std::memory_order_release);
    return *g_recordsOwner.records.load();
}

void LooseKeyRecords::RemoveRecords(const std::vector<std::string>& deviceNames) {
    Records().Remove(deviceNames);
}

// Registered by every process that loads the library, not only by those that used a loose key: the
// last process to end may never have used one, while a process killed before it left a record.
[[maybe_unused]] const bool g_removeRecordsRegistered = [] {
    RegisterLastProcessCleanup(&LooseKeyRecords::RemoveRecords);
    return true;
}();

uint64_t ReadMark(const std::string& deviceName) {
    const CShareMemory* record = Records().For(deviceName);
    uint64_t mark = kNobody;
    if (record != nullptr)
        std::memcpy(&mark, record->Data(), sizeof mark);
    return mark;
}

void WriteMark(const std::string& deviceName, uint64_t mark) {
    CShareMemory* record = Records().For(deviceName);
    if (record != nullptr)
        std::memcpy(record->Data(), &mark, sizeof mark);
}

ULONG SarFromSetStatus(TokenStatus status) {
    return status == 0x6A84 ? SAR_NO_ROOM : SarFromCipherStatus(status);
}

} // namespace

uint64_t NewLooseKeyMark() {
    // A random base makes the marks of two processes differ, also when a process id comes again.
    static const uint64_t base = [] {
        std::random_device source;
        return (static_cast<uint64_t>(source()) << 32) ^ source();
    }();
    static std::atomic<uint64_t> counter{0};
    uint64_t mark = base + ++counter;
    if (mark == kNobody)
        mark = base + ++counter;
    return mark;
}

void NoteLooseKeySet(const CSessionKeyHandle& key) {
    WriteMark(key.m_devName, key.m_looseMark);
}

ULONG MakeLooseKeyCurrent(SkfSlotUse& use, CSessionKeyHandle& key) {
    if (key.m_looseKey.empty() || ReadMark(key.m_devName) == key.m_looseMark)
        return SAR_OK;
    return SetLooseKeyAgain(use, key);
}

ULONG SetLooseKeyAgain(SkfSlotUse& use, CSessionKeyHandle& key) {
    if (key.m_looseKey.empty())
        return SAR_KEYNOTFOUNTERR;
    uint16_t copyId = 0;
    const TokenStatus status = use.token.SetSymmKeyPlain(static_cast<uint32_t>(key.m_algId), key.m_looseKey.data(),
                                                         key.m_looseKey.size(), &copyId);
    if (status != kSwSuccess)
        return SarFromSetStatus(status);
    const uint16_t previous = key.m_looseCopyId;
    key.m_looseCopyId = copyId;
    NoteLooseKeySet(key);
    // The copy set before is nobody's any more; a token that lost it already (a replug) answers that it
    // has no such key, which changes nothing here.
    if (previous != 0)
        use.token.CloseSessionKey(AppIdOf(key), static_cast<uint16_t>(kNoContainerId), previous);
    return SAR_OK;
}

void ForgetLooseKey(const CSessionKeyHandle& key) {
    if (key.m_looseMark != kNobody && ReadMark(key.m_devName) == key.m_looseMark)
        WriteMark(key.m_devName, kNobody);
}

} // namespace keycore
