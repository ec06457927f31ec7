#pragma once
// How token objects are named in the token's object file space, and how the token's name listings are
// read. The names are the contract with other processes using the same token: a data object or a
// secret key lives in a file of its own with a random name; a certificate or key belongs to a
// container and its file name says which container and which of its two key pairs.

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

namespace keycore {

// The kinds of object file, in the order in which a name is classified.
enum class ObjectFileKind { Certificate, PublicKey, PrivateKey, Data, Des, Des3, Aes, None };

// Longest object file name the token keeps.
inline constexpr size_t kMaxObjectFileName = 32;
// Random hexadecimal digits in the name of a data or secret-key file.
inline constexpr size_t kObjectFileRandomDigits = 16;

// The kind of an object file by its name: the first of "CERT_", "PUB_", "PRI_", "DATA_", "DES_",
// "DES3_", "AES_" the name starts with; None for any other name.
ObjectFileKind ClassifyObjectFile(const std::string& name);

// The container a CERT_/PUB_/PRI_ file belongs to: the name after "CERT_EXCH_", "CERT_SIGN_",
// "PUB_EXCH_", ... Empty for other names and for a prefix with nothing after it.
std::string ContainerOfObjectFile(const std::string& name);

// True for a CERT_/PUB_/PRI_ file of the exchange pair ("..._EXCH_"), false for the signature pair.
bool IsExchangeObjectFile(const std::string& name);

// The prefix of a container-bound file: "CERT_", "PUB_" or "PRI_" followed by "EXCH_" or "SIGN_".
std::string ContainerFilePrefix(ObjectFileKind kind, bool exchange);

// The prefix of a data or secret-key file ("DATA_", "DES_", "DES3_", "AES_"); empty for other kinds.
std::string RandomFilePrefix(ObjectFileKind kind);

// Splits a listing the token returns (zero-terminated names, ended by an empty name) of `length`
// bytes. Only the bytes within `length` count; a last name without its terminating zero is a cut-off
// answer and is dropped.
std::vector<std::string> SplitNameListing(const char* listing, size_t length);

} // namespace keycore
