#pragma once
// What a soak worker wrote and keeps on the tokens: the last content of each kept file (SKF) and
// kept data object (PKCS#11), by token serial. A write that failed leaves its entry in doubt (the
// token may or may not have taken it) until the next write succeeds; entries in doubt are not saved.
// At the end of the soak every saved entry must read back byte for byte.

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace keycore::soak {

enum class KeptKind { SkfFile, DataObject };

class Journal {
public:
    void Written(KeptKind kind, const std::string& serial, const std::string& name,
                 const std::vector<unsigned char>& content, bool succeeded);
    // One line per certain entry: "skf|p11 SERIAL NAME HEX". False when the file cannot be written.
    bool Save(const std::string& path) const;

private:
    struct Entry {
        std::vector<unsigned char> content;
        bool certain = false;
    };
    mutable std::mutex m_mutex;
    std::map<std::tuple<KeptKind, std::string, std::string>, Entry> m_entries;
};

// Where the processes of this soak leave their journals: DIR/PID, written when a process has run to
// its end (and only then).
void SetJournalDirectory(const std::string& dir);
std::string OwnJournalPath();
// True when the process with this id has ended without running to its end (it was killed): what it
// kept on the tokens may go. What a process that ran to its end kept stays for the read-back.
bool LeftBehind(int pid);

// Reads back every entry of the journals through SKF and PKCS#11 and prints what it found. Returns
// 0 when every entry reads back as written, 1 otherwise.
int VerifyJournals(const std::vector<std::string>& paths);

} // namespace keycore::soak
