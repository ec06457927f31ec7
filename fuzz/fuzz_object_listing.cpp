// A listing of object file or container names as the token returns it: any bytes a faulty or hostile
// token may send. Every name taken must lie within the answer, and a name classified as container-bound
// must give back a container that is part of it.
#include "pkcs11/object_file_names.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* listing = reinterpret_cast<const char*>(data);
    size_t taken = 0;
    for (const std::string& name : keycore::SplitNameListing(listing, size)) {
        if (name.empty() || name.find('\0') != std::string::npos)
            __builtin_trap();
        taken += name.size() + 1;
        const std::string container = keycore::ContainerOfObjectFile(name);
        if (!container.empty() && (container.size() >= name.size() ||
                                   name.compare(name.size() - container.size(), container.size(), container) != 0))
            __builtin_trap();
        (void)keycore::ClassifyObjectFile(name);
        (void)keycore::IsExchangeObjectFile(name);
    }
    if (taken > size)
        __builtin_trap();
    return 0;
}
