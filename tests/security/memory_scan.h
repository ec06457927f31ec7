#pragma once
// Searches this process's own writable memory (heap, stacks, data, shared segments) for secrets.
//
// The bytes are read through /proc/self/mem, which neither faults on memory a sanitizer has
// poisoned nor is refused by it. The secrets are kept masked (every byte XOR kSecretMask) both in
// the program and while searching, so that the searcher itself never holds a plain copy.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace keycore::test {

constexpr uint8_t kSecretMask = 0x5A;

struct MaskedSecret {
    std::string name;
    std::vector<uint8_t> masked;
};

struct SecretSighting {
    std::string secretName;
    uintptr_t address = 0;
    std::string mapping; // the maps line of the region it was found in
};

// Every place a secret's plain bytes appear in a readable and writable mapping. Mappings larger than
// kLargestScannedMapping are sanitizer shadow or reserved address space, never data of ours, and are
// skipped.
constexpr size_t kLargestScannedMapping = size_t{1} << 30;
std::vector<SecretSighting> FindSecretsInOwnMemory(const std::vector<MaskedSecret>& secrets);

// Unmasks into out (which the caller wipes after use).
void Unmask(const std::vector<uint8_t>& masked, uint8_t* out);

// Masked bytes from hex text of the masked bytes.
std::vector<uint8_t> MaskedFromHex(const char* hex);

} // namespace keycore::test
