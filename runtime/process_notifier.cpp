#include "runtime/process_notifier.h"

#include "runtime/ipc_result.h"
#include "runtime/notifier_fifo.h"
#include "runtime/notifier_registry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace keycore {
namespace {

// What the stop routine writes into the own FIFO to wake the listener; never delivered.
const char kCancel[] = {'C', 'a', 'n', 'c', 'e', 'l'};

void CloseDescriptor(int* pFd) {
    if (*pFd >= 0)
        close(*pFd);
    *pFd = -1;
}

void DeleteFifoFile(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        unlink(path.c_str());
}

bool ProcessIsGone(int32_t pid) {
    return pid <= 0 || (kill(pid, 0) == -1 && errno == ESRCH);
}

} // namespace

ProcessNotifier::ProcessNotifier() : m_ownPid(static_cast<int32_t>(getpid())) {}

ProcessNotifier::~ProcessNotifier() {
    Unregister();
    Close();
}

void ProcessNotifier::SetCallback(Callback pfnCallback, void* pContext) {
    std::lock_guard<std::mutex> guard(m_callbackMutex);
    m_pfnCallback = pfnCallback;
    m_pContext = pContext;
}

int ProcessNotifier::Open(const char* pszName) {
    if (pszName == nullptr || *pszName == '\0')
        return kIpcNoKey;
    // A creator that lost the race to another one adopts that segment and must not reset its counter,
    // so neither call writes the local counter.
    if (m_registry.Open(pszName, false) != kIpcOk &&
        m_registry.Create(pszName, kRegistrySize, false, nullptr) != kIpcOk)
        return kNotifierOpenFailed;
    m_channelName = pszName;
    return kIpcOk;
}

void ProcessNotifier::Prune(int32_t pid, const std::string& fifoPath) {
    DeleteFifoFile(fifoPath);
    CNotifierRegistry registry(m_registry.Data(), m_registry.DataSize());
    if (registry.RemoveFirst(pid))
        m_registry.BumpCounter();
}

void ProcessNotifier::DropRepeats(CNotifierRegistry& registry) {
    if (registry.RemoveRepeats())
        m_registry.BumpCounter();
}

uint32_t ProcessNotifier::PruneDeadListeners(CNotifierRegistry& registry) {
    uint32_t live = 0;
    for (uint32_t i = registry.Count(); i-- > 0;) {
        const int32_t pid = registry.PidAt(i);
        const std::string path = NotifierFifoPath(m_channelName, pid);
        const int fd = OpenPeerFifo(path);
        if (fd >= 0)
            close(fd);
        if (fd < 0 || ProcessIsGone(pid))
            Prune(pid, path);
        else
            ++live;
    }
    return live;
}

uint32_t ProcessNotifier::ClearStaleEntries(CNotifierRegistry& registry) {
    DropRepeats(registry);
    return PruneDeadListeners(registry);
}

template <typename Work>
int ProcessNotifier::WithLockedRegistry(Work&& work) {
    CShareMemoryHolder hold(m_registry);
    if (!hold.IsLocked())
        return kIpcSystemError;
    CNotifierRegistry registry(m_registry.Data(), m_registry.DataSize());
    return work(registry);
}

int ProcessNotifier::CountListeners(uint32_t* pulCount) {
    if (pulCount == nullptr)
        return kIpcNoKey;
    return WithLockedRegistry([&](CNotifierRegistry& registry) {
        const uint32_t live = ClearStaleEntries(registry);
        if (live == 0)
            DeleteChannelFifos(m_channelName);
        *pulCount = live;
        return kIpcOk;
    });
}

int ProcessNotifier::Register() {
    if (m_registered)
        return kIpcExists;
    return WithLockedRegistry([&](CNotifierRegistry& registry) {
        // A full registry may be damage (any local user can write it): repeats and entries without a
        // live listener make room before the registration is refused.
        if (registry.Count() >= registry.Capacity())
            ClearStaleEntries(registry);
        if (registry.Count() >= registry.Capacity())
            return kIpcTableFull;

        // The FIFO is open for reading before the pid is published, so no broadcast can find the new
        // listener without a reader and prune it.
        m_stopping = false;
        const std::string path = NotifierFifoPath(m_channelName, m_ownPid);
        if (OpenOwnFifo(path, &m_readFd, &m_writeFd) &&
            m_listener.Create(&ProcessNotifier::ListenerRoutine, &ProcessNotifier::StopRoutine, this) != 0) {
            CloseDescriptor(&m_readFd);
            CloseDescriptor(&m_writeFd);
            DeleteFifoFile(path);
            return kIpcSystemError;
        }
        registry.Append(m_ownPid);
        m_registry.BumpCounter();
        m_registered = true;
        return kIpcOk;
    });
}

void ProcessNotifier::StopListener() {
    m_listener.Stop(Thread::kNoTimeout);
}

void ProcessNotifier::LeaveChannel() {
    StopListener();
    // A listener still inside the callback (the stop routine's wait ran out) sees the stop request
    // when the callback returns and never touches the descriptors again.
    CloseDescriptor(&m_readFd);
    CloseDescriptor(&m_writeFd);
    if (!m_channelName.empty())
        DeleteFifoFile(NotifierFifoPath(m_channelName, m_ownPid));
    m_registered = false;
}

int ProcessNotifier::Unregister() {
    if (!m_registered)
        return kIpcOk;
    const int rv = WithLockedRegistry([&](CNotifierRegistry& registry) {
        if (registry.RemoveFirst(m_ownPid))
            m_registry.BumpCounter();
        return kIpcOk;
    });
    if (rv != kIpcOk)
        return rv;
    LeaveChannel();
    return kIpcOk;
}

int ProcessNotifier::Broadcast(int32_t ulTargetPid, const void* pMessage, uint32_t ulLength) {
    if (pMessage == nullptr || ulLength == 0 || ulLength > kNotifyMaxMessage || ulTargetPid == m_ownPid)
        return kIpcNoKey;
    return WithLockedRegistry([&](CNotifierRegistry& registry) {
        // A process listed twice (damage) would get every message twice.
        DropRepeats(registry);
        // From the last to the first: pruning entry i moves only entries already visited.
        for (uint32_t i = registry.Count(); i-- > 0;) {
            const int32_t pid = registry.PidAt(i);
            if (pid == m_ownPid || (ulTargetPid != 0 && pid != ulTargetPid))
                continue;
            const std::string path = NotifierFifoPath(m_channelName, pid);
            const int fd = OpenPeerFifo(path);
            if (fd < 0) {
                Prune(pid, path);
                continue;
            }
            // A reader may be a child that inherited the descriptor from a process that has since died.
            if (ProcessIsGone(pid)) {
                close(fd);
                Prune(pid, path);
                continue;
            }
            // The descriptor that proved a reader exists is the one written to: a second, blocking open
            // would hang for good if the peer died in between.
            SendFramedMessage(fd, pMessage, ulLength, kSendTimeoutMs);
            close(fd);
            if (ulTargetPid != 0)
                break;
        }
        return kIpcOk;
    });
}

int ProcessNotifier::RegisteredCount() {
    return WithLockedRegistry([](CNotifierRegistry& registry) { return static_cast<int>(registry.Count()); });
}

void ProcessNotifier::Close() {
    if (m_registered && Unregister() != kIpcOk)
        LeaveChannel(); // our pid stays behind; peers prune it as they would a dead process's
    if (m_registry.IsAttached()) {
        bool removeRegistry = false;
        if (m_registry.Lock() == kIpcOk) {
            // Only the kernel's count of attachments tells that nobody else uses the channel: the
            // registry's contents may be damaged by any local user.
            removeRegistry = m_registry.AttachCount() == 1;
            // Removed while held: nobody can register between the check and the removal.
            if (!removeRegistry)
                m_registry.Unlock();
        }
        if (removeRegistry)
            m_registry.Destroy();
        else
            m_registry.Close();
    }
    m_channelName.clear();
}

void ProcessNotifier::ListenerRoutine(Thread& /*thread*/, void* pUserData) {
    static_cast<ProcessNotifier*>(pUserData)->Listen();
}

bool ProcessNotifier::StopRoutine(void* pUserData) {
    auto* self = static_cast<ProcessNotifier*>(pUserData);
    self->m_stopping = true;
    // Non-blocking: with the listener already gone there is no reader and the open fails at once.
    if (self->m_writeFd == -1 && !self->m_channelName.empty())
        self->m_writeFd = OpenPeerFifo(NotifierFifoPath(self->m_channelName, self->m_ownPid));
    // A full pipe refuses the bytes, but then the listener has data to wake it anyway.
    if (self->m_writeFd != -1)
        WriteWithoutSigpipe(self->m_writeFd, kCancel, sizeof kCancel);
    self->m_listener.WaitForEnd(kStopWaitMs);
    return true;
}

bool ProcessNotifier::WaitReadable() {
    for (;;) {
        if (m_stopping)
            return false;
        pollfd pfd{m_readFd, POLLIN, 0};
        const int ready = poll(&pfd, 1, kFifoCheckMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            RestoreOwnFifo();
            continue;
        }
        if (ready < 0 || (pfd.revents & (POLLERR | POLLNVAL)) != 0)
            return false;
        return !m_stopping;
    }
}

void ProcessNotifier::RestoreOwnFifo() {
    const std::string path = NotifierFifoPath(m_channelName, m_ownPid);
    struct stat atPath {};
    struct stat held {};
    if (fstat(m_readFd, &held) != 0)
        return;
    if (lstat(path.c_str(), &atPath) == 0 && atPath.st_dev == held.st_dev && atPath.st_ino == held.st_ino)
        return;
    int readFd = -1;
    int writeFd = -1;
    if (!OpenOwnFifo(path, &readFd, &writeFd))
        return; // tried again at the next idle wake
    // dup2 swaps each pipe in under the descriptor number in use, so no member changes while the
    // stop routine may read it. A cancel written into the old pipe in between is not lost for good:
    // the listener sees the stop request at its next wake.
    const bool swapped = dup2(readFd, m_readFd) >= 0 && dup2(writeFd, m_writeFd) >= 0;
    close(readFd);
    close(writeFd);
    if (!swapped || m_stopping)
        return;
    // Should an Unregister race this, the pid listed again is pruned by the next broadcast: its FIFO
    // is deleted when the listener has stopped.
    WithLockedRegistry([&](CNotifierRegistry& registry) {
        if (!registry.Contains(m_ownPid) && registry.Count() < registry.Capacity()) {
            registry.Append(m_ownPid);
            m_registry.BumpCounter();
        }
        return kIpcOk;
    });
}

void ProcessNotifier::Listen() {
    // Every sender writes one whole frame (header and message, at most PIPE_BUF bytes) in one write,
    // which a pipe keeps in one piece. A read with room for everything the pipe can hold therefore
    // returns whole frames only, and each read is parsed on its own: a short or malformed frame (the
    // bytes of a broken or hostile writer) ends that read's parse and is dropped with the rest of
    // it, so it never splices into the messages that come later.
    std::vector<uint8_t> buffer;
    while (!m_stopping) {
        // Asked each time: any writer may resize the pipe.
        buffer.resize(ReadRoom());
        const ssize_t got = read(m_readFd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN) {
            if (!WaitReadable())
                return;
            continue;
        }
        // End of file cannot happen while our own writer is open; treat it as the fault it is rather
        // than spin on it.
        if (got <= 0 || m_stopping)
            return;
        DeliverFrames(buffer.data(), static_cast<size_t>(got));
    }
}

size_t ProcessNotifier::ReadRoom() const {
    const int pipeSize = fcntl(m_readFd, F_GETPIPE_SZ);
    return std::max<size_t>(pipeSize > 0 ? static_cast<size_t>(pipeSize) : 0, kDefaultPipeRoom);
}

void ProcessNotifier::DeliverFrames(const uint8_t* pBytes, size_t length) {
    size_t at = 0;
    while (length - at >= kNotifyFrameHeader && !m_stopping) {
        uint32_t messageLength = 0;
        std::memcpy(&messageLength, pBytes + at, sizeof messageLength);
        at += kNotifyFrameHeader;
        if (messageLength == 0 || messageLength > kNotifyMaxMessage || messageLength > length - at)
            return;
        Callback callback = nullptr;
        void* context = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_callbackMutex);
            callback = m_pfnCallback;
            context = m_pContext;
        }
        if (callback != nullptr)
            callback(context, pBytes + at, messageLength);
        at += messageLength;
    }
}

} // namespace keycore
