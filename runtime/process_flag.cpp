#include "runtime/process_flag.h"

#include "runtime/ipc_key.h"
#include "runtime/ipc_semaphore.h"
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
    // A new semaphore starts at 0, which is "clear": no set-up step can be missed by a process that
    // opens it a moment after its creator.
    return IsOpen() ? kIpcOk : OpenOrCreateSemaphore(FlagKey(name), &m_semId);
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
    return RemoveSemaphore(FlagKey(name));
}

} // namespace keycore
