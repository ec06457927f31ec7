/*
 * Test support for the device monitor. EventRecorder collects the monitor's slot events under one
 * mutex and wakes waiting tests. Once KeepSharedTable has run, it also mirrors each event into the
 * shared slot table, as another process would. MonitorProcess starts the monitor helper as a child
 * process, with pipes on its standard input and output. It reads the child's output line by line
 * under a time limit, and ends the child either by closing its input and waiting, or by killing
 * it.
 */
#include "monitor_test_support.h"

#include "device/shared_slot_table.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace keycore::test {

// Static so the monitor can call it through a plain function pointer, with the recorder as
// context. The lock is held while the table is written and the event is appended, so a waiter
// woken by notify_all sees both.
CK_RV EventRecorder::Callback(void* pContext, KV_SLOT_EVENT& event) {
    auto* self = static_cast<EventRecorder*>(pContext);
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->RecordInTable(event);
    self->m_events.push_back(event);
    self->m_changed.notify_all();
    return CKR_OK;
}

void EventRecorder::KeepSharedTable() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Once the table exists, every later callback writes its event into it. Creation happens under
    // the same lock the callback takes.
    m_table.Create(slot_table::TableName(), slot_table::kTableSize, false, nullptr);
}

// Runs with m_lock held, from Callback. With no table, events are only recorded in memory.
void EventRecorder::RecordInTable(const KV_SLOT_EVENT& event) {
    if (!m_table.IsAttached())
        return;
    CShareMemoryHolder hold(m_table);
    auto* data = static_cast<uint8_t*>(m_table.Data());
    slot_table::Record record;
    // Starts from the record already in the table for this identifier, if there is one.
    for (const slot_table::Record& r : slot_table::ReadRecords(data, m_table.DataSize()))
        if (r.slotId == event.slotId)
            record = r;
    record.slotId = event.slotId;
    record.deviceType = event.ulValue;
    // An arrival fills in path and name; a removal clears them but keeps the identifier and type.
    if (event.ulEvent == kSlotEventArrival) {
        record.present = true;
        record.devicePath = event.devicePath;
        record.deviceName = event.deviceName;
    } else {
        record.present = false;
        record.devicePath.clear();
        record.deviceName.clear();
    }
    // The count only grows. An arrival for slot 2 when the count is 1 raises it to 2, and a later
    // event for slot 1 leaves it at 2. The count is untouched if the write was refused.
    if (slot_table::WriteRecord(data, m_table.DataSize(), record) &&
        slot_table::ReadCount(data, m_table.DataSize()) < event.slotId)
        slot_table::WriteCount(data, m_table.DataSize(), event.slotId);
    m_table.BumpCounter();
}

std::vector<KV_SLOT_EVENT> EventRecorder::WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_lock);
    // Returns when enough events have arrived or the limit passes, with whatever has arrived
    // either way. Callers check the size.
    m_changed.wait_for(lock, limit, [&] { return m_events.size() >= count; });
    return m_events;
}

std::vector<KV_SLOT_EVENT> EventRecorder::Events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
}

MonitorProcess::MonitorProcess() {
    int toChild[2], fromChild[2];
    // O_CLOEXEC keeps the pipe ends from leaking into the helper. dup2 gives the copies on stdin
    // and stdout no close-on-exec flag, so they survive execl.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        return;
    const char* build = std::getenv("KEYCORE_BUILD_DIR");
    // The helper is looked up under KEYCORE_BUILD_DIR, or under "build" relative to the working
    // directory if that is unset.
    const std::string helper = std::string(build ? build : "build") + "/tests/device_monitor_helper";
    m_pid = fork();
    if (m_pid == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        execl(helper.c_str(), "device_monitor_helper", nullptr);
        // If execl fails, the child exits at once with 127 instead of running the test code.
        _exit(127);
    }
    // The parent closes the child's ends so that EOF arrives when the child closes its output, and
    // the child sees EOF when the parent closes m_in.
    close(toChild[0]);
    close(fromChild[1]);
    m_in = toChild[1];
    m_out = fromChild[0];
}

MonitorProcess::~MonitorProcess() {
    Kill();
    if (m_in >= 0)
        close(m_in);
    if (m_out >= 0)
        close(m_out);
}

// Partial data stays in m_buffer between calls. With "a\nb" buffered, this returns "a" and keeps
// "b". An empty string means time ran out, the pipe closed or the read failed.
std::string MonitorProcess::ReadLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const size_t newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_out < 0)
            return std::string();
        pollfd fd{m_out, POLLIN, 0};
        // A timeout or an interrupted poll loops back, and the time left is worked out again.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[512];
        const ssize_t got = read(m_out, chunk, sizeof chunk);
        if (got <= 0)
            return std::string();
        m_buffer.append(chunk, static_cast<size_t>(got));
    }
}

// Closing m_in gives the child EOF on stdin. Returns the raw waitpid status, or -1 if there was no
// child or the wait failed.
int MonitorProcess::Finish() {
    if (m_in >= 0) {
        close(m_in);
        m_in = -1;
    }
    int status = -1;
    if (m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid)
        m_pid = -1;
    return status;
}

void MonitorProcess::Kill() {
    if (m_pid <= 0)
        return;
    // SIGKILL cannot be caught. The waitpid that follows reaps the child.
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

} // namespace keycore::test
