#pragma once
// How many processes of the machine hold a share of something, on a named System V semaphore that each
// holder raises by one with SEM_UNDO: the kernel takes a process that dies off the count, so no holder
// outlives its process however it ends.

#include "runtime/ipc_result.h"

#include <string>

namespace keycore {

class CProcessHolders {
public:
    CProcessHolders() = default;
    CProcessHolders(const CProcessHolders&) = delete;
    CProcessHolders& operator=(const CProcessHolders&) = delete;
    // Leaves (when this process holds); never removes the semaphore.
    ~CProcessHolders();

    // The semaphore of the name, made (count 0) when missing. 0, 3 no key or empty name, 5 failed.
    int OpenOrCreate(const std::string& name);
    bool IsOpen() const { return m_semId != -1; }

    // This process becomes a holder (once; again changes nothing). False when not open or semop fails.
    bool Join();
    // This process stops being a holder (nothing when it is not one).
    void Leave();
    bool Holds() const { return m_joined; }
    // The holders other than this process; 0 when the semaphore is not open or cannot be read.
    int Others() const;

    // Removes the named semaphore. 0, 2 missing, 3 no key or empty name, 5 semctl failed.
    static int Remove(const std::string& name);

private:
    int m_semId = -1;
    bool m_joined = false;
};

} // namespace keycore
