/*
 * Finds where masked secrets appear in plain form within this process's own readable and writable
 * mappings. WritableRegions lists the candidate mappings from /proc/self/maps, and
 * FindSecretsInOwnMemory reads each one through /proc/self/mem into a private search window, chunk
 * by chunk. Each secret is compared through MatchesAt without ever being unmasked whole. The
 * window is wiped and unmapped before the sightings are deduplicated and returned. Failure to set
 * up the search comes back as a single sighting at address 0.
 */
#include "memory_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace keycore::test {
namespace {

// Bytes read per chunk, not counting the overlap; the window is this plus the longest secret.
constexpr size_t kChunk = size_t{1} << 20;

struct Region {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    std::string line;
};

// Keeps only mappings whose permissions start with "rw" and whose size is at most
// kLargestScannedMapping; lines that do not parse are dropped.
std::vector<Region> WritableRegions() {
    std::vector<Region> regions;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        Region region;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &region.begin, &region.end, perms) != 3)
            continue;
        // Mappings readable but not writable, such as code, are left out.
        if (perms[0] != 'r' || perms[1] != 'w' || region.end - region.begin > kLargestScannedMapping)
            continue;
        if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
            continue;
        region.line = line;
        regions.push_back(region);
    }
    return regions;
}

// Masks each byte of memory and compares it with the masked secret, so no plain copy of the secret
// is built; at must have masked.size() readable bytes.
bool MatchesAt(const uint8_t* at, const std::vector<uint8_t>& masked) {
    for (size_t i = 0; i < masked.size(); ++i) {
        if (static_cast<uint8_t>(at[i] ^ kSecretMask) != masked[i])
            return false;
    }
    return true;
}

} // namespace

void Unmask(const std::vector<uint8_t>& masked, uint8_t* out) {
    for (size_t i = 0; i < masked.size(); ++i)
        out[i] = static_cast<uint8_t>(masked[i] ^ kSecretMask);
}

std::vector<uint8_t> MaskedFromHex(const char* hex) {
    std::vector<uint8_t> bytes;
    // Hex digits are read in pairs; a trailing odd digit is dropped, so "5a5" gives one byte,
    // 0x5a, and a pair that is not hex gives 0.
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        unsigned value = 0;
        std::sscanf(hex + i, "%2x", &value);
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

std::vector<SecretSighting> FindSecretsInOwnMemory(const std::vector<MaskedSecret>& secrets) {
    std::vector<SecretSighting> sightings;
    size_t longest = 0;
    for (const MaskedSecret& secret : secrets)
        longest = std::max(longest, secret.masked.size());
    // The window is a mapping of its own, so it can be left out of the search: it holds a copy of
    // whatever was read last.
    const size_t windowSize = kChunk + longest;
    void* mapped = mmap(nullptr, windowSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Setup failures return one pseudo-sighting, so the caller cannot mistake them for a clean
    // result.
    if (mapped == MAP_FAILED)
        return {{"(no memory for the search window)", 0, ""}};
    auto* window = static_cast<uint8_t*>(mapped);
    const auto windowBegin = reinterpret_cast<uintptr_t>(window);
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        munmap(mapped, windowSize);
        return {{"(cannot open /proc/self/mem)", 0, ""}};
    }

    for (const Region& region : WritableRegions()) {
        // The region holding the window is skipped; otherwise each chunk would find itself in its
        // copy.
        if (region.begin <= windowBegin && windowBegin < region.end)
            continue;
        // Chunks overlap by longest - 1 bytes so that a secret across a boundary is seen.
        for (uintptr_t at = region.begin; at < region.end;) {
            const size_t want = std::min<uintptr_t>(windowSize, region.end - at);
            const ssize_t got = pread(mem, window, want, static_cast<off_t>(at));
            if (got <= 0)
                break;
            const auto length = static_cast<size_t>(got);
            for (const MaskedSecret& secret : secrets) {
                const size_t n = secret.masked.size();
                if (n == 0 || n > length)
                    continue;
                // Candidates are found by their first byte (one byte of a secret says nothing).
                const int first = secret.masked[0] ^ kSecretMask;
                for (const uint8_t* p = window; p + n <= window + length;) {
                    p = static_cast<const uint8_t*>(std::memchr(p, first, static_cast<size_t>(window + length - p)));
                    if (p == nullptr || p + n > window + length)
                        break;
                    if (MatchesAt(p, secret.masked))
                        sightings.push_back({secret.name, at + static_cast<uintptr_t>(p - window), region.line});
                    ++p;
                }
            }
            // A short read or the end of the region ends this region's scan.
            if (length < want || at + length >= region.end)
                break;
            // With a longest secret of 16 and a full read of kChunk + 16 bytes, the next chunk
            // starts kChunk + 1 further on, repeating the last 15 bytes.
            at += length - (longest - 1);
        }
    }
    close(mem);
    // The window may hold copies of secrets just found, so it is zeroed before it is unmapped.
    std::memset(window, 0, windowSize);
    munmap(mapped, windowSize);

    // A secret seen twice at one address (in the overlap of two chunks) is one sighting.
    std::vector<SecretSighting> unique;
    for (const SecretSighting& s : sightings) {
        bool seen = false;
        for (const SecretSighting& u : unique)
            seen = seen || (u.address == s.address && u.secretName == s.secretName);
        if (!seen)
            unique.push_back(s);
    }
    return unique;
}

} // namespace keycore::test
