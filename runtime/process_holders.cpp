#include "runtime/process_holders.h"

#include "runtime/ipc_key.h"

#include <sys/ipc.h>
#include <sys/sem.h>

namespace keycore {
namespace {

// The count lives beside the objects named by the caller, never on one of their keys.
key_t HoldersKey(const std::string& name) {
    return name.empty() ? kNoIpcKey : IpcKeyFromName(name + "_holders");
}

bool Step(int semId, short delta) {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = static_cast<short>(SEM_UNDO | IPC_NOWAIT);
    return semop(semId, &op, 1) == 0;
}

} // namespace

CProcessHolders::~CProcessHolders() {
    Leave();
}

int CProcessHolders::OpenOrCreate(const std::string& name) {
    if (IsOpen())
        return kIpcOk;
    const key_t key = HoldersKey(name);
    if (key == kNoIpcKey)
        return kIpcNoKey;
    // A new System V semaphore starts at 0 on Linux: no holder, with no set-up step to miss.
    const int semId = semget(key, 1, IPC_CREAT | 0666);
    if (semId == -1)
        return kIpcSystemError;
    m_semId = semId;
    return kIpcOk;
}

bool CProcessHolders::Join() {
    if (m_joined)
        return true;
    if (!IsOpen() || !Step(m_semId, 1))
        return false;
    m_joined = true;
    return true;
}

void CProcessHolders::Leave() {
    if (!m_joined)
        return;
    m_joined = false;
    if (IsOpen())
        Step(m_semId, -1);
}

int CProcessHolders::Others() const {
    if (!IsOpen())
        return 0;
    const int count = semctl(m_semId, 0, GETVAL);
    if (count < 0)
        return 0;
    return m_joined ? count - 1 : count;
}

int CProcessHolders::Remove(const std::string& name) {
    const key_t key = HoldersKey(name);
    if (key == kNoIpcKey)
        return kIpcNoKey;
    const int semId = semget(key, 0, 0666);
    if (semId == -1)
        return kIpcMissing;
    return semctl(semId, 0, IPC_RMID) == -1 ? kIpcSystemError : kIpcOk;
}

} // namespace keycore
