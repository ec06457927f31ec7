#pragma once
// A process using the library over one virtual token, and the hands of another local user who can
// reach the shared objects it uses: the System V segments and the FIFOs under /tmp.

#include "p11_fixture.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace keycore::test {

using Bytes = std::vector<uint8_t>;

// The user another local user's processes run as.
inline constexpr uid_t kOtherUser = 65534;

// Whether this process may take another identity (root, or a namespace that maps kOtherUser).
bool AnotherUserAvailable();

// Runs work in a child process with the identity of kOtherUser (with the own identity where
// AnotherUserAvailable is false: what a forgery writes matters, not who writes it); true when it
// ran and returned true.
bool AsAnotherUser(const std::function<bool()>& work);

// Writes bytes at offset into the data of the named shared segment (the name as CShareMemory takes
// it), without its lock, as a forger would.
bool WriteSegmentData(const std::string& name, size_t offset, const Bytes& bytes);

// This process's notification FIFO under /tmp ("" when it has none).
std::string OwnNotificationFifo();

// The notification channel's name (the FIFO names begin with it).
std::string NotificationChannel();

class LibraryInUse : public P11Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Everything a process of the library must still do after a forgery: list the token, open a
    // session, log in (a wrong PIN first, which tells every peer) and out, and encrypt with its loose
    // SKF key exactly as before.
    void ExpectStillServesTheToken(const std::string& after);
    // The same fixed block encrypted with the loose key (ECB); empty when a call failed.
    Bytes EncryptWithLooseKey();

    CK_SLOT_ID m_slot = 0;
    std::string m_deviceName;
    void* m_device = nullptr;
    void* m_looseKey = nullptr;
    Bytes m_referenceCipherText;
};

} // namespace keycore::test
