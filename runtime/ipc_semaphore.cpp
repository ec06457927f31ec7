/*
 * Opens or creates, and removes, the one-semaphore sets behind the library's named System V
 * objects, mapping failures to kIpc result codes.
 */
#include "runtime/ipc_semaphore.h"

#include "runtime/ipc_key.h"

#include <sys/ipc.h>
#include <sys/sem.h>

namespace keycore {

int OpenOrCreateSemaphore(key_t key, int* pSemId) {
    if (key == kNoIpcKey)
        return kIpcNoKey;
    const int semId = semget(key, 1, IPC_CREAT | 0666);
    if (semId == -1)
        return kIpcSystemError;
    *pSemId = semId;
    return kIpcOk;
}

int RemoveSemaphore(key_t key) {
    if (key == kNoIpcKey)
        return kIpcNoKey;
    // A count of 0 with no flags only looks the set up, never creates it.
    const int semId = semget(key, 0, 0);
    if (semId == -1)
        return kIpcMissing;
    return semctl(semId, 0, IPC_RMID) == -1 ? kIpcSystemError : kIpcOk;
}

} // namespace keycore
