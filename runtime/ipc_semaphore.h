#pragma once
// The steps the library's named System V semaphores share: each lives alone in a set of one, on a
// key made from its name (runtime/ipc_key.h), readable and writable by every local user.

#include "runtime/ipc_result.h"

#include <sys/types.h>

namespace keycore {

// The semaphore of the key, made (value 0 on Linux) when missing: kIpcOk with *pSemId, kIpcNoKey,
// or kIpcSystemError.
int OpenOrCreateSemaphore(key_t key, int* pSemId);
// Removes the semaphore of the key: kIpcOk, kIpcMissing, kIpcNoKey or kIpcSystemError.
int RemoveSemaphore(key_t key);

} // namespace keycore
