/*
 * Records the last content each worker thread wrote to its kept SKF files and PKCS#11 data
 * objects, saves that record to a file, and after the soak reads every saved entry back from the
 * tokens. Journal::Written runs after each write under the journal's mutex, because threads share
 * one journal. Save writes out only the certain entries. VerifyJournals starts the PKCS#11 library
 * once, parses each journal line and reads the entry back through ReadSkfFile or ReadDataObject,
 * depending on the line's first field. LeftBehind uses the same directory: a process that ended
 * without a journal file there was cut off before its end.
 */
#include "soak_journal.h"

#include "keycore/skf.h"

#include <p11-kit/pkcs11.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace keycore::soak {

namespace {

// Two lowercase digits per byte, high nibble first, so 0xA5 becomes "a5".
std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// An odd length is refused at once. A pair that sscanf cannot read ends the parse with false, and
// the bytes read before it stay in pBytes.
bool FromHex(const std::string& text, std::vector<unsigned char>* pBytes) {
    if (text.size() % 2 != 0)
        return false;
    pBytes->clear();
    for (size_t at = 0; at < text.size(); at += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + at, "%2x", &value) != 1)
            return false;
        pBytes->push_back(static_cast<unsigned char>(value));
    }
    return true;
}

LPSTR Text(const char* text) {
    return const_cast<LPSTR>(text);
}

// Strips the trailing spaces and NULs that pad a fixed-width serial field. The count of 2 makes
// the embedded '\0' one of the characters to skip. A field made only of padding gives npos + 1,
// which is 0, so the result is empty.
std::string Trimmed(const unsigned char* field, size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    text.erase(text.find_last_not_of(" \0", std::string::npos, 2) + 1);
    return text;
}

// The kept SKF file `name` of the token with that serial, or false when it cannot be read.
bool ReadSkfFile(const std::string& serial, const std::string& name, std::vector<unsigned char>* pContent) {
    // SKF_EnumDev fills in names separated by NULs and ends them with an empty name. The loop
    // steps past each name by its length plus its terminator.
    char list[1024] = {};
    ULONG size = sizeof list;
    if (SKF_EnumDev(1, list, &size) != SAR_OK)
        return false;
    for (size_t at = 0; at < size && list[at] != '\0'; at += std::strlen(list + at) + 1) {
        DEVHANDLE dev = nullptr;
        if (SKF_ConnectDev(list + at, &dev) != SAR_OK)
            continue;
        DEVINFO info{};
        HAPPLICATION app = nullptr;
        bool read = false;
        // A device is read only when its trimmed serial matches and the KEYCORE-APP application
        // opens. The file must then exist and be at most 4096 bytes.
        if (SKF_GetDevInfo(dev, &info) == SAR_OK &&
            Trimmed(reinterpret_cast<const unsigned char*>(info.SerialNumber), sizeof info.SerialNumber) == serial &&
            SKF_OpenApplication(dev, Text("KEYCORE-APP"), &app) == SAR_OK) {
            FILEATTRIBUTE attributes{};
            read = SKF_GetFileInfo(app, Text(name.c_str()), &attributes) == SAR_OK && attributes.FileSize <= 4096;
            std::vector<unsigned char> content(read ? attributes.FileSize : 0);
            // got starts as the buffer size and ends as the count actually read. The content is
            // cut to that count, or emptied when any step failed.
            ULONG got = content.size();
            read = read && SKF_ReadFile(app, Text(name.c_str()), 0, content.size(), content.data(), &got) == SAR_OK;
            content.resize(read ? got : 0);
            *pContent = content;
            SKF_CloseApplication(app);
        }
        SKF_DisConnectDev(dev);
        // A matching device that could not be read does not end the search. The next device is
        // tried, so the result is false only when no device gave the file.
        if (read)
            return true;
    }
    return false;
}

// The value of the kept data object labelled `name` of the token with that serial; false when there
// is not exactly one.
bool ReadDataObject(CK_FUNCTION_LIST_PTR p11, const std::string& serial, const std::string& name,
                    std::vector<unsigned char>* pContent) {
    // At most 16 slots that have a token present are looked at.
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK)
        return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK ||
            Trimmed(info.serialNumber, sizeof info.serialNumber) != serial)
            continue;
        CK_SESSION_HANDLE session = 0;
        if (p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            return false;
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                 {CKA_LABEL, const_cast<char*>(name.data()), name.size()}};
        // There is room for two handles so that a second object with the label shows up. Only
        // exactly one match counts as a read.
        CK_OBJECT_HANDLE found[2];
        CK_ULONG foundCount = 0;
        bool read = false;
        if (p11->C_FindObjectsInit(session, search, 2) == CKR_OK) {
            read = p11->C_FindObjects(session, found, 2, &foundCount) == CKR_OK && foundCount == 1;
            p11->C_FindObjectsFinal(session);
        }
        if (read) {
            // Read in one call into a 4096-byte buffer, then cut to the length the token reports.
            pContent->assign(4096, 0);
            CK_ATTRIBUTE value{CKA_VALUE, pContent->data(), pContent->size()};
            read = p11->C_GetAttributeValue(session, found[0], &value, 1) == CKR_OK;
            pContent->resize(read ? value.ulValueLen : 0);
        }
        p11->C_CloseSession(session);
        return read;
    }
    return false;
}

} // namespace

namespace {
std::string g_journalDirectory;
} // namespace

void SetJournalDirectory(const std::string& dir) {
    g_journalDirectory = dir;
}

std::string OwnJournalPath() {
    return g_journalDirectory + "/" + std::to_string(getpid());
}

// kill with signal 0 only probes whether the process exists. The result is true only when that pid
// is gone (ESRCH) and it left no journal file DIR/PID, or when no directory was set. Non-positive
// ids and this process's own id are never left behind.
bool LeftBehind(int pid) {
    if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH)
        return false;
    struct stat info {};
    return g_journalDirectory.empty() ||
           ::stat((g_journalDirectory + "/" + std::to_string(pid)).c_str(), &info) != 0;
}

void Journal::Written(KeptKind kind, const std::string& serial, const std::string& name,
                      const std::vector<unsigned char>& content, bool succeeded) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The key is (kind, serial, name). A failed write marks the entry uncertain but keeps its old
    // content, and the next successful write makes it certain again with new bytes.
    Entry& entry = m_entries[{kind, serial, name}];
    entry.certain = succeeded;
    if (succeeded)
        entry.content = content;
}

bool Journal::Save(const std::string& path) const {
    // Opening the stream truncates any earlier file at that path. Its state after the writes gives
    // the result, so a failed open or write returns false.
    std::ofstream out(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [where, entry] : m_entries) {
        if (!entry.certain)
            continue;
        out << (std::get<0>(where) == KeptKind::SkfFile ? "skf " : "p11 ") << std::get<1>(where) << ' '
            << std::get<2>(where) << ' ' << Hex(entry.content) << '\n';
    }
    return static_cast<bool>(out);
}

int VerifyJournals(const std::vector<std::string>& paths) {
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (C_GetFunctionList(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK) {
        std::printf("soak: the library does not start for the read-back\n");
        return 1;
    }
    unsigned files = 0, objects = 0, differ = 0;
    for (const std::string& path : paths) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string kind, serial, name, hex;
            std::vector<unsigned char> expected, found;
            // A line missing a field or holding bad hex counts as a difference.
            if (!(fields >> kind >> serial >> name >> hex) || !FromHex(hex, &expected)) {
                std::printf("soak: unreadable journal line in %s: %s\n", path.c_str(), line.c_str());
                ++differ;
                continue;
            }
            const bool isFile = kind == "skf";
            const bool read = isFile ? ReadSkfFile(serial, name, &found) : ReadDataObject(p11, serial, name, &found);
            (isFile ? files : objects)++;
            if (!read || found != expected) {
                std::printf("soak: %s %s on token %s %s\n", isFile ? "file" : "data object", name.c_str(),
                            serial.c_str(), read ? "reads back other bytes" : "cannot be read back");
                ++differ;
            }
        }
    }
    p11->C_Finalize(nullptr);
    std::printf("soak: read back %u kept files and %u kept data objects of the processes that ran to the end, "
                "%u differ\n",
                files, objects, differ);
    // Also returns 1 when nothing at all was read back, so an empty or unreadable set of journals
    // does not pass.
    return differ == 0 && files + objects > 0 ? 0 : 1;
}

} // namespace keycore::soak
