#pragma once
// A flag shared by every process of the machine, on a named System V semaphore of value 0 or 1.
//
// Unlike the lock of CProcessMutex it is set and cleared without SEM_UNDO, so a process that dies
// between setting and clearing it leaves it set: whoever comes next learns that a piece of work was
// abandoned half done. Callers serialise Set and Clear with a lock of their own.

#include "runtime/ipc_result.h"

#include <string>

namespace keycore {

class CProcessFlag {
public:
    CProcessFlag() = default;
    CProcessFlag(const CProcessFlag&) = delete;
    CProcessFlag& operator=(const CProcessFlag&) = delete;
    // Forgets the semaphore; never removes it.
    ~CProcessFlag() = default;

    // The semaphore of the name, made (cleared) when missing. 0, 3 no key or empty name, 5 failed.
    int OpenOrCreate(const std::string& name);
    bool IsOpen() const { return m_semId != -1; }

    // Sets the flag and tells whether it was set already. False when the flag is not open.
    bool TestAndSet();
    // 0, 4 not open, 5 semctl failed.
    int Clear();

    // Removes the named semaphore. 0, 2 missing, 3 no key or empty name, 5 semctl failed.
    static int Remove(const std::string& name);

private:
    int m_semId = -1;
};

} // namespace keycore
