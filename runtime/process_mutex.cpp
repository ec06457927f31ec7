#include "runtime/process_mutex.h"

#include "runtime/ipc_key.h"
#include "runtime/ipc_semaphore.h"
#include "runtime/sem_arg.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

// The thread sanitizer does not see System V semaphores; it is told where such a lock is taken and
// given, so that what the lock guards is not reported as racing.
#if defined(__SANITIZE_THREAD__)
#define KEYCORE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEYCORE_TSAN 1
#endif
#endif
#ifdef KEYCORE_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace keycore {
namespace {

// How long a lock is waited for before the caller is told it cannot be had.
std::atomic<long> g_waitLimitMs{120000};

#ifdef KEYCORE_TSAN
// Every object of this process that opens the same semaphore is the same lock: the sanitizer is told
// about one address per semaphore.
char g_semaphoreSync[4096];
void AnnotateAcquired(int semId) {
    __tsan_acquire(&g_semaphoreSync[static_cast<unsigned>(semId) % sizeof g_semaphoreSync]);
}
void AnnotateReleased(int semId) {
    __tsan_release(&g_semaphoreSync[static_cast<unsigned>(semId) % sizeof g_semaphoreSync]);
}
#else
void AnnotateAcquired(int) {}
void AnnotateReleased(int) {}
#endif

constexpr int kOpenPolls = 100;
constexpr unsigned kOpenPollPauseMicros = 20;

// Keeps the calling thread from being cancelled inside a section that must finish, such as the
// release of a lock: a cancellation there would leave the lock held or unwind through a destructor.
class CancellationBlocker {
public:
    CancellationBlocker() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_previous); }
    CancellationBlocker(const CancellationBlocker&) = delete;
    CancellationBlocker& operator=(const CancellationBlocker&) = delete;
    ~CancellationBlocker() { pthread_setcancelstate(m_previous, nullptr); }

private:
    int m_previous = PTHREAD_CANCEL_ENABLE;
};

key_t KeyForName(const std::string& name) {
    return name.empty() ? kNoIpcKey : IpcKeyFromName(name);
}

} // namespace

int WaitForSemaphoreUse(int semId, int maxPolls, unsigned pauseMicros) {
    int polls = 0;
    while (polls < maxPolls) {
        semid_ds info{};
        SemArg arg{};
        arg.buf = &info;
        ++polls;
        if (semctl(semId, 0, IPC_STAT, arg) == -1)
            return -1;
        if (info.sem_otime != 0)
            break;
        usleep(pauseMicros);
    }
    return polls;
}

int CProcessMutex::Create(const std::string& name) {
    const key_t key = KeyForName(name);
    if (key == kNoIpcKey)
        return kIpcNoKey;
    const int semId = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId == -1)
        return errno == EEXIST ? kIpcExists : kIpcSystemError;
    unsigned short zero[1] = {0};
    SemArg arg{};
    arg.array = zero;
    if (semctl(semId, 0, SETALL, arg) == -1) {
        semctl(semId, 0, IPC_RMID);
        return kIpcSystemError;
    }
    m_semId = semId;
    m_created = true;
    m_name = name;
    return kIpcOk;
}

int CProcessMutex::Open(const std::string& name) {
    if (IsOpen())
        return kIpcOk;
    const key_t key = KeyForName(name);
    if (key == kNoIpcKey)
        return kIpcNoKey;
    const int semId = semget(key, 0, 0666);
    if (semId == -1)
        return kIpcMissing;
    // A creator that has not used its semaphore yet may still be initialising it; give it a moment.
    if (WaitForSemaphoreUse(semId, kOpenPolls, kOpenPollPauseMicros) < 0)
        return kIpcSystemError;
    m_semId = semId;
    m_name = name;
    return kIpcOk;
}

int CProcessMutex::OpenOrCreate(const std::string& name) {
    int res = Open(name);
    if (res != kIpcMissing)
        return res;
    res = Create(name);
    if (res != kIpcExists)
        return res;
    return Open(name);
}

int CProcessMutex::Acquire(bool wait) {
    if (!IsOpen())
        return kIpcNotOpen;
    const uint64_t self = CurrentThreadTag();
    if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_depth;
        return kIpcOk;
    }
    sembuf ops[2] = {};
    ops[0].sem_num = 0;
    ops[0].sem_op = 0;
    ops[0].sem_flg = wait ? 0 : IPC_NOWAIT;
    ops[1].sem_num = 0;
    ops[1].sem_op = 1;
    ops[1].sem_flg = SEM_UNDO;
    // A holder that never lets go (a stopped process, or anyone who set the semaphore: it is open
    // to every local user) must not hang the caller for good; the limit is far above the longest
    // exchange a token performs.
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit();
    bool reopened = false;
    int res;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            errno = EAGAIN;
            res = -1;
            break;
        }
        timespec timeout{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        res = semtimedop(m_semId, ops, 2, &timeout);
        if (res == 0)
            break;
        // Removed under us (its last user deleted it, and another process may have made it anew):
        // the named lock is opened again, once.
        if ((errno == EIDRM || errno == EINVAL) && !reopened && !m_name.empty()) {
            reopened = true;
            CProcessMutex fresh;
            if (fresh.OpenOrCreate(m_name) != kIpcOk)
                return kIpcSystemError;
            m_semId = fresh.SemaphoreId();
            fresh.Forget();
            continue;
        }
        if (errno != EINTR)
            break;
    }
    if (res == -1)
        return kIpcSystemError;
    AnnotateAcquired(m_semId);
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
    return kIpcOk;
}

std::chrono::milliseconds CProcessMutex::WaitLimit() {
    return std::chrono::milliseconds(g_waitLimitMs.load(std::memory_order_relaxed));
}

void CProcessMutex::SetWaitLimit(std::chrono::milliseconds limit) {
    g_waitLimitMs.store(limit.count(), std::memory_order_relaxed);
}

int CProcessMutex::Lock() {
    return Acquire(true);
}

int CProcessMutex::TryLock() {
    return Acquire(false);
}

int CProcessMutex::Unlock() {
    if (!IsOpen())
        return kIpcNotOpen;
    if (m_owner.load(std::memory_order_relaxed) != CurrentThreadTag() || m_depth <= 0)
        return kIpcOk;
    if (--m_depth > 0)
        return kIpcOk;
    CancellationBlocker noCancel;
    AnnotateReleased(m_semId);
    m_owner.store(kNoThread, std::memory_order_relaxed);
    // IPC_NOWAIT: should the value have dropped to 0 behind our back, there is nothing to release and
    // blocking would hang for ever.
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = -1;
    op.sem_flg = SEM_UNDO | IPC_NOWAIT;
    if (semop(m_semId, &op, 1) == -1)
        return errno == EAGAIN ? kIpcOk : kIpcSystemError;
    // No pause for waiters is needed: the kernel completes a blocked process's "wait for zero, then
    // take" operation within this release, so the lock passes to it before the caller could take it
    // again.
    return kIpcOk;
}

void CProcessMutex::Forget() {
    m_semId = -1;
    m_owner.store(kNoThread, std::memory_order_relaxed);
    m_depth = 0;
}

int CProcessMutex::Destroy() {
    if (!IsOpen())
        return kIpcOk;
    const int res = semctl(m_semId, 0, IPC_RMID);
    Forget();
    return res == -1 ? kIpcSystemError : kIpcOk;
}

int CProcessMutex::Remove(const std::string& name) {
    return RemoveSemaphore(KeyForName(name));
}

bool CProcessMutex::Probe(const std::string& name) {
    CProcessMutex probe;
    if (probe.OpenOrCreate(name) != kIpcOk)
        return false;
    if (probe.Lock() != kIpcOk)
        return false;
    return probe.Unlock() == kIpcOk;
}

int CProcessMutex::DepthForCaller() const {
    return m_owner.load(std::memory_order_relaxed) == CurrentThreadTag() ? m_depth : 0;
}

} // namespace keycore
