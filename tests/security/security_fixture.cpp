/*
 * Supplies the security tests with two things. Helpers run work in a forked child, under another
 * user's identity where possible, and write raw bytes into a named System V segment past its
 * header without taking its lock. The LibraryInUse fixture brings up the library over one token,
 * connects an SKF device, imports a loose SM4 key and records a reference ciphertext. After a
 * forgery, ExpectStillServesTheToken checks that listing, sessions, login and that key still
 * behave as they did in SetUp.
 */
#include "security_fixture.h"

#include "keycore/skf.h"
#include "pkcs11/slot_mgr.h"
#include "runtime/ipc_key.h"
#include "runtime/share_memory.h"

#include <dirent.h>
#include <grp.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace keycore::test {

namespace {

// setgroups drops the supplementary groups while still privileged, and setgid must come before
// setuid because a non-root uid can no longer change its gid; each step runs only if the one
// before it succeeded.
bool BecomeAnotherUser() {
    return setgroups(0, nullptr) == 0 && setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0;
}

// The identity change happens only in the child, so the test process keeps its own. The result is
// true only when the child exits normally with status 0, and false when fork fails. _exit skips
// the atexit handlers of the forked copy.
bool InChild(const std::function<bool()>& work) {
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
        _exit(work() ? 0 : 1);
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool AnotherUserAvailable() {
    // The probe forks once per process and its answer is cached in the static.
    static const bool available = InChild(&BecomeAnotherUser);
    return available;
}

bool AsAnotherUser(const std::function<bool()>& work) {
    const bool switchUser = AnotherUserAvailable();
    // Without a usable other identity, the child still runs work, but under the current identity.
    return InChild([&] { return (!switchUser || BecomeAnotherUser()) && work(); });
}

bool WriteSegmentData(const std::string& name, size_t offset, const Bytes& bytes) {
    // Size 0 and flags 0 only look up an existing segment by the key derived from name plus
    // "_shm", so an absent segment gives false.
    const int id = shmget(IpcKeyFromName(name + "_shm"), 0, 0);
    if (id < 0)
        return false;
    void* base = shmat(id, nullptr, 0);
    // shmat signals failure with (void*)-1, not null.
    if (base == reinterpret_cast<void*>(-1))
        return false;
    shmid_ds info{};
    // The write must fit inside the segment size: with offset 8 and 4 bytes, it needs kHeaderSize
    // + 12 <= shm_segsz, otherwise nothing is written.
    const bool fits = shmctl(id, IPC_STAT, &info) == 0 &&
                      CShareMemory::kHeaderSize + offset + bytes.size() <= info.shm_segsz;
    if (fits)
        std::memcpy(static_cast<uint8_t*>(base) + CShareMemory::kHeaderSize + offset, bytes.data(), bytes.size());
    shmdt(base);
    return fits;
}

std::string NotificationChannel() {
    return CSlotManager::NotifyChannelName();
}

std::string OwnNotificationFifo() {
    char suffix[16];
    // The suffix is "_" and the pid as 8 zero-padded hex digits, so pid 4660 gives
    // "/tmp/<channel>_00001234".
    std::snprintf(suffix, sizeof suffix, "_%08lx", static_cast<unsigned long>(getpid()));
    const std::string path = "/tmp/" + NotificationChannel() + suffix;
    return access(path.c_str(), F_OK) == 0 ? path : std::string();
}

void LibraryInUse::SetUp() {
    P11Test::SetUp();
    const auto slots = InitializeWithTokens({{"--kind", "bot"}});
    ASSERT_EQ(slots.size(), 1u);
    m_slot = slots[0];

    // SKF_EnumDev fills a NUL-separated list, and both m_deviceName and SKF_ConnectDev see only
    // its first name.
    char names[256] = {};
    ULONG size = sizeof names;
    ASSERT_EQ(SKF_EnumDev(TRUE, names, &size), static_cast<ULONG>(SAR_OK));
    m_deviceName = names;
    ASSERT_EQ(SKF_ConnectDev(names, &m_device), static_cast<ULONG>(SAR_OK));
    BYTE key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(SKF_SetSymmKey(m_device, key, SGD_SM4_ECB, &m_looseKey), static_cast<ULONG>(SAR_OK));
    // The ciphertext taken here is the baseline that later checks compare against, proving the
    // handle still holds this same key.
    m_referenceCipherText = EncryptWithLooseKey();
    ASSERT_FALSE(m_referenceCipherText.empty());
}

Bytes LibraryInUse::EncryptWithLooseKey() {
    // "forged" padded with ten zero bytes makes exactly one 16-byte block; the zeroed param
    // carries no IV, which ECB does not use.
    BYTE plain[16] = {'f', 'o', 'r', 'g', 'e', 'd'};
    BYTE out[32];
    ULONG outLength = sizeof out;
    BLOCKCIPHERPARAM param{};
    if (SKF_EncryptInit(m_looseKey, param) != SAR_OK ||
        SKF_Encrypt(m_looseKey, plain, sizeof plain, out, &outLength) != SAR_OK)
        return {};
    return Bytes(out, out + outLength);
}

void LibraryInUse::TearDown() {
    // The null checks matter when SetUp stopped at a failed ASSERT; the key handle is closed
    // before its device.
    if (m_looseKey != nullptr)
        SKF_CloseHandle(m_looseKey);
    if (m_device != nullptr)
        SKF_DisConnectDev(m_device);
    P11Test::TearDown();
}

void LibraryInUse::ExpectStillServesTheToken(const std::string& after) {
    SCOPED_TRACE("after " + after);
    ASSERT_TRUE(Eventually([&] { return PresentSlots().size() == 1; })) << "the token is listed";
    const CK_SLOT_ID slot = PresentSlots()[0];
    CK_SESSION_HANDLE session = 0;
    ASSERT_TRUE(Eventually([&] {
        return C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) == CKR_OK;
    }));
    std::string wrong = "00000000", right = kDefaultPin;
    // The correct PIN must still succeed after a wrong attempt, so a single failure must not lock
    // the token.
    EXPECT_EQ(C_Login(session, CKU_USER, Pin(wrong.c_str()), wrong.size()), CKR_PIN_INCORRECT);
    EXPECT_EQ(C_Login(session, CKU_USER, Pin(right.c_str()), right.size()), CKR_OK);
    CK_BYTE random[16];
    EXPECT_EQ(C_GenerateRandom(session, random, sizeof random), CKR_OK);
    EXPECT_EQ(C_Logout(session), CKR_OK);
    EXPECT_EQ(C_CloseSession(session), CKR_OK);

    EXPECT_EQ(EncryptWithLooseKey(), m_referenceCipherText) << "the loose key is still the handle's own";
}

} // namespace keycore::test
