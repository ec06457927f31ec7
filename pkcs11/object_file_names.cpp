// Object file names and the token's name listings.
#include "pkcs11/object_file_names.h"

#include <cstring>

namespace keycore {

namespace {

struct KindPrefix {
    ObjectFileKind kind;
    const char* prefix;
};

// Both classification and prefix lookup scan this table in order. Each prefix ends in '_', so
// "DES3_" names never match "DES_".
constexpr KindPrefix kKindPrefixes[] = {
    {ObjectFileKind::Certificate, "CERT_"}, {ObjectFileKind::PublicKey, "PUB_"}, {ObjectFileKind::PrivateKey, "PRI_"},
    {ObjectFileKind::Data, "DATA_"},        {ObjectFileKind::Des, "DES_"},        {ObjectFileKind::Des3, "DES3_"},
    {ObjectFileKind::Aes, "AES_"},
};

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

const char* PrefixOf(ObjectFileKind kind) {
    for (const KindPrefix& entry : kKindPrefixes)
        if (entry.kind == kind)
            return entry.prefix;
    // Reached only for None, since every other kind has an entry above.
    return "";
}

// These kinds belong to a container and take an extra "EXCH_" or "SIGN_" part. The other named
// kinds use a random-name prefix.
bool IsContainerKind(ObjectFileKind kind) {
    return kind == ObjectFileKind::Certificate || kind == ObjectFileKind::PublicKey ||
           kind == ObjectFileKind::PrivateKey;
}

} // namespace

// The first prefix the name starts with decides the kind. Matching is case-sensitive.
ObjectFileKind ClassifyObjectFile(const std::string& name) {
    for (const KindPrefix& entry : kKindPrefixes)
        if (StartsWith(name, entry.prefix))
            return entry.kind;
    return ObjectFileKind::None;
}

std::string ContainerFilePrefix(ObjectFileKind kind, bool exchange) {
    if (!IsContainerKind(kind))
        return {};
    // For example, PublicKey with exchange set gives "PUB_EXCH_", and PrivateKey without it gives
    // "PRI_SIGN_".
    return std::string(PrefixOf(kind)) + (exchange ? "EXCH_" : "SIGN_");
}

std::string RandomFilePrefix(ObjectFileKind kind) {
    // Container kinds and None give an empty prefix, so callers can tell a random-name file by a
    // non-empty result.
    if (IsContainerKind(kind) || kind == ObjectFileKind::None)
        return {};
    return PrefixOf(kind);
}

std::string ContainerOfObjectFile(const std::string& name) {
    const ObjectFileKind kind = ClassifyObjectFile(name);
    // Tries the exchange prefix and then the signature prefix. For "CERT_SIGN_box1", "CERT_EXCH_"
    // fails, "CERT_SIGN_" matches, and the result is "box1".
    for (bool exchange : {true, false}) {
        const std::string prefix = ContainerFilePrefix(kind, exchange);
        // Non-container kinds get an empty prefix and are skipped here. A name such as "CERT_box1"
        // matches neither prefix and gives an empty result.
        if (!prefix.empty() && StartsWith(name, prefix))
            return name.substr(prefix.size());
    }
    return {};
}

bool IsExchangeObjectFile(const std::string& name) {
    const ObjectFileKind kind = ClassifyObjectFile(name);
    // True only when the name starts with the exchange prefix of its own kind. Non-container kinds
    // give false before any prefix is built.
    return IsContainerKind(kind) && StartsWith(name, ContainerFilePrefix(kind, true));
}

std::vector<std::string> SplitNameListing(const char* listing, size_t length) {
    std::vector<std::string> names;
    if (listing == nullptr)
        return names;
    size_t offset = 0;
    while (offset < length) {
        // The search is bounded by the bytes left, so it never reads past `length`, even when the
        // token sent no terminator.
        const void* end = std::memchr(listing + offset, '\0', length - offset);
        if (end == nullptr)
            break; // cut off
        const size_t nameLength = static_cast<const char*>(end) - (listing + offset);
        // For "ab\0cd\0\0" with length 7 this yields "ab" and "cd", then stops at the empty name
        // at offset 6.
        if (nameLength == 0)
            break; // the empty name ends the list
        names.emplace_back(listing + offset, nameLength);
        // Steps over the name and its zero. After "ab" the offset moves from 0 to 3.
        offset += nameLength + 1;
    }
    return names;
}

} // namespace keycore
