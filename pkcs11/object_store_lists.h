#pragma once
// What a slot remembers about its token's storage between object searches: the object files it saw
// and which of them it has turned into objects, the containers it listed, and which containers'
// certificates and key pairs it has turned into objects. Used under the slot lock only.

#include "pkcs11/object_file_names.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace keycore {

struct CObjectStoreLists {
    // Object file names of the last directory scan, by kind.
    std::map<ObjectFileKind, std::set<std::string>> directory;
    // File names already turned into cached objects, by kind.
    std::map<ObjectFileKind, std::set<std::string>> loaded;
    // Containers named by CERT_/PUB_/PRI_ files of the last scan.
    std::set<std::string> knownContainers;
    // Containers of the last container listing, and those whose type was asked and found to fit.
    std::vector<std::string> containerNames;
    std::set<std::string> checkedContainers;
    bool containerListStale = true;
    // Containers whose certificate or key pair became a cached object without a file: [0] signature,
    // [1] exchange.
    std::set<std::string> takenCertificates[2];
    std::set<std::string> takenKeyPairs[2];

    void Clear() { *this = CObjectStoreLists(); }
};

} // namespace keycore
