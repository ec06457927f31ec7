#pragma once
// Admission of calls into the library across its teardown.
//
// An application may call the library after its static objects are gone: OpenSSL's exit handler, for
// one, was registered before the library was loaded and so runs after the library's destructors, and
// it still finalises its PKCS#11 module. Other threads may also be inside a call while the process
// exits. Every exported function therefore holds an EntryPass for its whole run: once the gate is
// closed a new pass is refused and the function answers without touching any library object, and the
// teardown waits for the passes already given out to come back before it destroys anything.
//
// The gate's state lives in plain atomics with constant initialisation, which static destruction
// never touches, so it answers correctly at any point of the process's life.

#include <chrono>

namespace keycore {

class EntryPass {
public:
    EntryPass() noexcept;
    EntryPass(const EntryPass&) = delete;
    EntryPass& operator=(const EntryPass&) = delete;
    ~EntryPass();

    // False once the library has begun its teardown: the caller must answer at once.
    bool Admitted() const noexcept { return m_admitted; }

private:
    bool m_admitted;
};

// Refuses every later pass.
void CloseEntryGate() noexcept;

// Waits up to `patience` for the passes still out. True when none is left, so the library's objects
// may be destroyed; false means a call is still running in them.
bool WaitForEntriesToLeave(std::chrono::milliseconds patience) noexcept;

// True once CloseEntryGate has run.
bool IsEntryGateClosed() noexcept;

// Opens the gate again; for tests that close it inside one process.
void ReopenEntryGate() noexcept;

// In the child of a fork: the passes of the parent's other threads, which the child does not have,
// are forgotten.
void ForgetPassesAfterFork() noexcept;

} // namespace keycore
