// The modes of what the library makes for other processes to meet it at. Every local user's
// processes share one token, so the System V segments and semaphores and the notification FIFOs are
// readable and writable by all (0666): a process of another user reads and writes the slot table,
// takes the locks, and writes into the FIFOs of the processes it tells about a change. Nothing is
// executable, nothing is wider than that, and no plain file is left in /tmp.
#include "security_fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace keycore::test {
namespace {

struct SharedObject {
    std::string what; // "segment 1234", "semaphore 56", "/tmp/..."
    int id = -1;      // the System V id, or -1 for a path
    mode_t mode = 0;
    bool isFifo = false;
};

// Every System V object of the kind in this IPC namespace, from /proc/sysvipc/<kind> (key, id, mode in octal).
std::vector<SharedObject> SystemVObjects(const std::string& kind) {
    std::vector<SharedObject> objects;
    std::ifstream list("/proc/sysvipc/" + kind);
    std::string line;
    std::getline(list, line); // the column titles
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        long key = 0;
        SharedObject object;
        std::string mode;
        if (!(fields >> key >> object.id >> mode))
            continue;
        object.mode = static_cast<mode_t>(std::stoul(mode, nullptr, 8));
        object.what = kind + " " + std::to_string(object.id);
        objects.push_back(object);
    }
    return objects;
}

// Everything but directories directly under /tmp (each test has a /tmp of its own).
std::vector<SharedObject> TmpEntries() {
    std::vector<SharedObject> entries;
    DIR* dir = opendir("/tmp");
    if (dir == nullptr)
        return entries;
    while (const dirent* entry = readdir(dir)) {
        const std::string path = std::string("/tmp/") + entry->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        entries.push_back({path, -1, st.st_mode & 07777, S_ISFIFO(st.st_mode)});
    }
    closedir(dir);
    return entries;
}

using SharedObjectModes = LibraryInUse;

TEST_F(SharedObjectModes, EveryMeetingPointIsReadWriteForAllAndNoWider) {
    const std::vector<SharedObject> segments = SystemVObjects("shm");
    const std::vector<SharedObject> semaphores = SystemVObjects("sem");
    const std::vector<SharedObject> files = TmpEntries();
    // The slot table, the notification registry and the loose-key record, each with its lock.
    EXPECT_GE(segments.size(), 3u);
    EXPECT_GE(semaphores.size(), 3u);
    ASSERT_FALSE(OwnNotificationFifo().empty());

    for (const auto* group : {&segments, &semaphores, &files}) {
        for (const SharedObject& object : *group) {
            SCOPED_TRACE(object.what);
            EXPECT_EQ(object.mode, 0666u) << std::oct << object.mode;
            if (object.id < 0) {
                EXPECT_TRUE(object.isFifo) << "only FIFOs are left in /tmp";
            }
        }
    }

    // ... and that is enough for a process of another user to do its part.
    if (!AnotherUserAvailable())
        GTEST_SKIP() << "no other identity can be taken here: the modes are checked, their use by another user is not";
    for (const SharedObject& segment : segments) {
        EXPECT_TRUE(AsAnotherUser([&] {
            void* base = shmat(segment.id, nullptr, 0);
            return base != reinterpret_cast<void*>(-1) && shmdt(base) == 0;
        })) << segment.what;
    }
    for (const SharedObject& semaphore : semaphores) {
        EXPECT_TRUE(AsAnotherUser([&] {
            sembuf up{0, 1, SEM_UNDO}, down{0, -1, SEM_UNDO};
            return semop(semaphore.id, &up, 1) == 0 && semop(semaphore.id, &down, 1) == 0;
        })) << semaphore.what;
    }
    const std::string fifo = OwnNotificationFifo();
    EXPECT_TRUE(AsAnotherUser([&] {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0 && close(fd) == 0;
    })) << fifo;
}

// vtoken's state is not shared: a token's image holds its PINs and keys, so the directories are the
// owner's alone and the image is readable by the owner only.
TEST_F(SharedObjectModes, VtokenStateIsTheOwnersAlone) {
    struct Expected {
        std::string path;
        mode_t mode;
        bool directory;
    };
    const std::string tokenDir = m_state + "/tokens/" + m_tokens.at(0).serial;
    const Expected expected[] = {{m_state, 0700, true},
                                 {m_state + "/tokens", 0700, true},
                                 {tokenDir, 0700, true},
                                 {tokenDir + "/token.img", 0600, false}};
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.path);
        struct stat st {};
        ASSERT_EQ(lstat(e.path.c_str(), &st), 0);
        EXPECT_EQ(S_ISDIR(st.st_mode), e.directory);
        EXPECT_EQ(st.st_mode & 07777, e.mode) << std::oct << (st.st_mode & 07777);
    }
}

} // namespace
} // namespace keycore::test
