// The object file naming contract and the reading of the token's name listings.
#include "pkcs11/object_file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keycore {
namespace {

// One row per file name: the kind it classifies as, the container it names (empty if none) and
// whether it is an exchange object.
struct NameCase {
    const char* name;
    ObjectFileKind kind;
    const char* container;
    bool exchange;
};

TEST(ObjectFileNames, ClassifiesNamesAndFindsTheirContainer) {
    const NameCase cases[] = {
        {"CERT_EXCH_box1", ObjectFileKind::Certificate, "box1", true},
        {"CERT_SIGN_box1", ObjectFileKind::Certificate, "box1", false},
        {"PUB_EXCH_6AC5EC82F50C4fd380A9", ObjectFileKind::PublicKey, "6AC5EC82F50C4fd380A9", true},
        {"PUB_SIGN_k", ObjectFileKind::PublicKey, "k", false},
        {"PRI_EXCH_k", ObjectFileKind::PrivateKey, "k", true},
        {"PRI_SIGN_k", ObjectFileKind::PrivateKey, "k", false},
        // A container whose own name looks like another kind stays whole.
        {"PRI_SIGN_DATA_x", ObjectFileKind::PrivateKey, "DATA_x", false},
        {"DATA_0123456789ABCDEF", ObjectFileKind::Data, "", false},
        {"DES_0123456789ABCDEF", ObjectFileKind::Des, "", false},
        {"DES3_0123456789ABCDEF", ObjectFileKind::Des3, "", false},
        {"AES_0123456789ABCDEF", ObjectFileKind::Aes, "", false},
        // A kind without a pair, or nothing after the prefix, names no container.
        {"CERT_box1", ObjectFileKind::Certificate, "", false},
        {"PUB_EXCH_", ObjectFileKind::PublicKey, "", true},
        {"readme", ObjectFileKind::None, "", false},
        {"xCERT_EXCH_box1", ObjectFileKind::None, "", false},
        {"", ObjectFileKind::None, "", false},
    };
    // SCOPED_TRACE tags each failure with the name being checked.
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClassifyObjectFile(c.name), c.kind);
        EXPECT_EQ(ContainerOfObjectFile(c.name), c.container);
        EXPECT_EQ(IsExchangeObjectFile(c.name), c.exchange);
    }
}

// Container prefixes exist for certificates and key halves, and random-name prefixes for data and
// symmetric keys; asking a kind for the other family's prefix gives an empty string.
TEST(ObjectFileNames, PrefixesRoundTrip) {
    for (ObjectFileKind kind : {ObjectFileKind::Certificate, ObjectFileKind::PublicKey, ObjectFileKind::PrivateKey})
        for (bool exchange : {true, false}) {
            const std::string name = ContainerFilePrefix(kind, exchange) + "box";
            EXPECT_EQ(ClassifyObjectFile(name), kind);
            EXPECT_EQ(ContainerOfObjectFile(name), "box");
            EXPECT_EQ(IsExchangeObjectFile(name), exchange);
        }
    for (ObjectFileKind kind : {ObjectFileKind::Data, ObjectFileKind::Des, ObjectFileKind::Des3, ObjectFileKind::Aes})
        EXPECT_EQ(ClassifyObjectFile(RandomFilePrefix(kind) + "0123456789ABCDEF"), kind);
    EXPECT_EQ(RandomFilePrefix(ObjectFileKind::Certificate), "");
    EXPECT_EQ(ContainerFilePrefix(ObjectFileKind::Data, true), "");
}

TEST(ObjectFileNames, ListingStopsAtTheEmptyNameAndDropsACutOffName) {
    // The listing is NUL-separated names ended by an empty name: "one\0two\0" takes 8 bytes, the
    // NUL at offset 8 is the empty name, so "three" is never read.
    const char full[] = "one\0two\0\0three\0";
    EXPECT_EQ(SplitNameListing(full, sizeof full - 1), (std::vector<std::string>{"one", "two"}));
    // sizeof cut - 1 is 6, so "tw" has no terminating NUL within the length and is dropped.
    const char cut[] = "one\0tw";
    EXPECT_EQ(SplitNameListing(cut, sizeof cut - 1), (std::vector<std::string>{"one"}));
    // Only the answer's length counts, whatever follows in the buffer.
    EXPECT_EQ(SplitNameListing(full, 4), (std::vector<std::string>{"one"}));
    // A zero length or a null buffer both give an empty list.
    EXPECT_TRUE(SplitNameListing(full, 0).empty());
    EXPECT_TRUE(SplitNameListing(nullptr, 10).empty());
}

} // namespace
} // namespace keycore
