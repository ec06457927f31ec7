#include "pkcs11/p11_env.h"

#include "pkcs11/p11_session.h"
#include "pkcs11/slot_mgr.h"
#include "runtime/entry_gate.h"
#include "runtime/thread_mutex.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <cstring>

namespace keycore {

namespace {

// How long the teardown at exit waits for calls still running in other threads. Well above one token
// exchange, and short enough that an exit never seems to hang.
constexpr std::chrono::milliseconds kTeardownPatience{3000};

// Set once an initialisation of the environment has succeeded; read without a lock by every entry.
std::atomic<bool> g_environmentReady{false};

// Counts the forks this process descends from since the library was loaded (0 in the process that
// loaded it); set by the child's fork handler.
std::atomic<unsigned> g_forkGeneration{0};

// The managers of an environment inherited through a fork, kept where they stay reachable: the child
// never tears them down (they are the parent's) and a leak checker need not report them.
CSlotManager* g_inheritedSlotManager = nullptr;
CP11SessionManager* g_inheritedSessionManager = nullptr;

void AfterForkInChild() {
    g_forkGeneration.fetch_add(1);
    g_environmentReady.store(false);
    ForgetPassesAfterFork();
}

// Serialises the initialisation attempts; constructed on first use like the environment.
ThreadMutex& InitialisationMutex() {
    static ThreadMutex mutex;
    return mutex;
}

// Static objects are destroyed at exit in the reverse order of their construction. Those that the
// monitor thread itself brings to life while it scans (inside the USB library, say) come after the
// environment and would be destroyed while the thread still runs; the monitor is therefore stopped
// by a handler registered once the environment is up, which runs before any of them goes.
void StopMonitorAtExit() {
    // A forked child's environment may be gone already (its own exit handler runs first).
    if (IsEntryGateClosed())
        return;
    KVCSP11Env::Instance()->SlotManager().StopMonitor();
}

} // namespace

CP11Env::~CP11Env() = default;

LockP11EnvHolder::LockP11EnvHolder(CP11Env& env) : m_env(env), m_locked(env.Lock().Lock() == CKR_OK) {}

LockP11EnvHolder::~LockP11EnvHolder() {
    if (m_locked)
        m_env.Lock().Unlock();
}

KVCSP11Env::KVCSP11Env()
    : m_ownerPid(getpid()),
      m_slotManager(std::make_unique<CSlotManager>()),
      m_sessionManager(std::make_unique<CP11SessionManager>(*m_slotManager)) {}

KVCSP11Env::~KVCSP11Env() {
    if (m_ownerPid != getpid()) {
        // Inherited through a fork: its threads, sessions and device handles belong to the parent.
        g_inheritedSessionManager = m_sessionManager.release();
        g_inheritedSlotManager = m_slotManager.release();
        return;
    }
    // From here on every entry point answers without coming here (an exit handler that finalises
    // its module after this teardown, say); threads still inside a call get their time to leave,
    // the ones blocked in an event wait are woken for it.
    CloseEntryGate();
    // The monitor thread calls into the slot manager, so it must end before anything goes.
    m_slotManager->StopMonitor();
    m_slotManager->ReleaseWaiters();
    if (!WaitForEntriesToLeave(kTeardownPatience)) {
        // A call is still running inside the managers: leave them to the end of the process rather
        // than destroy them under it.
        (void)m_sessionManager.release();
        (void)m_slotManager.release();
        return;
    }
    m_sessionManager->DeleteAllSessions();
    m_sessionManager.reset();
    m_slotManager.reset();
    m_env.DestroyLock();
}

bool KVCSP11Env::IsReady() {
    return g_environmentReady.load(std::memory_order_acquire);
}

KVCSP11Env* KVCSP11Env::ForkedChildEnvironment() {
    // A child's own environment, inherited once more by a fork of the child, is left as it is too.
    static std::atomic<KVCSP11Env*> child{nullptr};
    KVCSP11Env* current = child.load();
    if (current != nullptr && current->m_ownerPid == getpid())
        return current;
    // No lock: one inherited from the parent may be held by a thread the child does not have. Two
    // threads of the child that get here at once each build one; the first to store it wins, and the
    // other is left unused (its teardown would close the entry gate of the process).
    auto* fresh = new KVCSP11Env();
    if (!child.compare_exchange_strong(current, fresh))
        return current;
    std::atexit([] { delete ForkedChildEnvironment(); });
    return fresh;
}

KVCSP11Env* KVCSP11Env::Instance() {
    static KVCSP11Env environment;
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, &AfterForkInChild) == 0;
    (void)forkHandled;
    KVCSP11Env* current = g_forkGeneration.load(std::memory_order_acquire) == 0 ? &environment
                                                                                 : ForkedChildEnvironment();
    if (!g_environmentReady.load(std::memory_order_acquire)) {
        // A thread that arrives while another one initialises waits for the outcome instead of
        // running on a half-built slot manager. The mutex is recursive: an entry point reached from
        // inside the initialisation on the same thread finds `initialising` set and goes on.
        static bool initialising = false;
        ThreadMutexHolder holder(InitialisationMutex());
        if (!g_environmentReady.load(std::memory_order_acquire) && !initialising) {
            initialising = true;
            const bool ready = current->Initialize();
            initialising = false;
            static bool stopRegistered = false;
            if (ready && !stopRegistered)
                stopRegistered = std::atexit(&StopMonitorAtExit) == 0;
            g_environmentReady.store(ready, std::memory_order_release);
        }
    }
    return current;
}

bool KVCSP11Env::Initialize() {
    m_env.CreateLock();
    if (!m_slotManager->IsInitialized() && m_slotManager->Initialize() != CKR_OK)
        return false;
    if (m_slotManager->StartMonitor() != CKR_OK)
        return false;
    return m_sessionManager->Initialize() == CKR_OK;
}

bool PadCopy(CK_UTF8CHAR* pField, size_t ulFieldSize, const char* pszText) {
    const size_t length = std::strlen(pszText);
    if (length > ulFieldSize)
        return false;
    std::memset(pField, ' ', ulFieldSize);
    std::memcpy(pField, pszText, length);
    return true;
}

} // namespace keycore
