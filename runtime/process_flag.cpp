#include "runtime/process_flag.h"

#include "runtime/ipc_key.h"
#include "runtime/sem_arg.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

namespace keycore {
namespace {

// The flag lives beside the objects named by the caller, never on one of their keys.
key_t FlagKey(const std::string& name) {
    return name.empty() ? kNoIpcKey : IpcKeyFromName(name + "_flag");
}

} // namespace

int CProcessFlag::OpenOrCreate(const std::string& name) {
    if (IsOpen())
        return kIpcOk;
    const key_t key = FlagKey(name);
    if (key == kNoIpcKey)
        return kIpcNoKey;
    // A new System V semaphore starts at 0 on Linux, which is "clear": no set-up step can be missed
    // by a process that opens it a moment after its creator.
    const int semId = semget(key, 1, IPC_CREAT | 0666);
    if (semId == -1)
        return kIpcSystemError;
    m_semId = semId;
    return kIpcOk;
}

bool CProcessFlag::TestAndSet() {
    if (!IsOpen())
        return false;
    const int previous = semctl(m_semId, 0, GETVAL);
    SemArg arg{};
    arg.val = 1;
    semctl(m_semId, 0, SETVAL, arg);
    return previous > 0;
}

int CProcessFlag::Clear() {
    if (!IsOpen())
        return kIpcNotOpen;
    SemArg arg{};
    arg.val = 0;
    return semctl(m_semId, 0, SETVAL, arg) == -1 ? kIpcSystemError : kIpcOk;
}

int CProcessFlag::Remove(const std::string& name) {
    const key_t key = FlagKey(name);
    if (key == kNoIpcKey)
        return kIpcNoKey;
    const int semId = semget(key, 0, 0666);
    if (semId == -1)
        return kIpcMissing;
    return semctl(semId, 0, IPC_RMID) == -1 ? kIpcSystemError : kIpcOk;
}

} // namespace keycore
