#include "runtime/process_holders.h"

#include "runtime/ipc_key.h"
#include "runtime/ipc_semaphore.h"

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
    // A new semaphore starts at 0: no holder, with no set-up step to miss.
    return IsOpen() ? kIpcOk : OpenOrCreateSemaphore(HoldersKey(name), &m_semId);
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
    return RemoveSemaphore(HoldersKey(name));
}

} // namespace keycore
