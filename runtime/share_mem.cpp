/*
 * Maps a named System V shared memory segment into the process. Create makes a new segment
 * exclusively and Open finds an existing one; both end in Attach, which maps it and records its
 * id, address and kernel-reported size. Detach unmaps but keeps the id, so Destroy can still
 * remove the segment afterwards.
 */
#include "runtime/share_mem.h"

#include "runtime/ipc_key.h"
#include "runtime/ipc_result.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

namespace keycore {

int CShareMem::Attach(int shmId) {
    void* address = shmat(shmId, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1))
        return kIpcSystemError;
    shmid_ds info{};
    if (shmctl(shmId, IPC_STAT, &info) == -1) {
        shmdt(address);
        return kIpcSystemError;
    }
    // When this is the only attachment, including one made by Open, the whole segment is zeroed.
    if (info.shm_nattch == 1)
        std::memset(address, 0, info.shm_segsz);
    m_shmId = shmId;
    m_pAddress = address;
    m_segmentSize = info.shm_segsz;
    return kIpcOk;
}

int CShareMem::Create(const std::string& name, size_t size) {
    if (IsAttached())
        return kIpcExists;
    if (name.empty() || size == 0)
        return kIpcNoKey;
    const key_t key = IpcKeyFromName(name);
    if (key == kNoIpcKey)
        return kIpcNoKey;
    // IPC_EXCL turns an existing segment into EEXIST, which is reported as kIpcExists.
    const int shmId = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);
    if (shmId == -1)
        return errno == EEXIST ? kIpcExists : kIpcSystemError;
    const int res = Attach(shmId);
    // Removes the segment just made, so a failed attach leaves none behind.
    if (res != kIpcOk)
        shmctl(shmId, IPC_RMID, nullptr);
    return res;
}

int CShareMem::Open(const std::string& name) {
    if (IsAttached())
        return kIpcExists;
    if (name.empty())
        return kIpcNoKey;
    const key_t key = IpcKeyFromName(name);
    if (key == kNoIpcKey)
        return kIpcNoKey;
    // Size 0 accepts a segment of any size; a missing segment also gives kIpcSystemError.
    const int shmId = shmget(key, 0, 0666);
    if (shmId == -1)
        return kIpcSystemError;
    return Attach(shmId);
}

int CShareMem::Detach() {
    if (!IsAttached())
        return kIpcOk;
    const int res = shmdt(m_pAddress);
    m_pAddress = nullptr;
    m_segmentSize = 0;
    return res == -1 ? kIpcSystemError : kIpcOk;
}

int CShareMem::Destroy() {
    const int detached = Detach();
    if (m_shmId == -1)
        return kIpcSystemError;
    const int removed = shmctl(m_shmId, IPC_RMID, nullptr);
    m_shmId = -1;
    if (removed == -1)
        return kIpcSystemError;
    // The removal succeeded, so the detach result decides the return value.
    return detached;
}

long CShareMem::AttachCount() const {
    if (!IsAttached())
        return -1;
    shmid_ds info{};
    if (shmctl(m_shmId, IPC_STAT, &info) == -1)
        return -1;
    return static_cast<long>(info.shm_nattch);
}

} // namespace keycore
