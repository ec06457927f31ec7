// Object blocks arrive from token files that any process (or a damaged token) may have written:
// loading one must never read past it, whatever its records claim. A block that loads is written out
// again, and that block must load into an equal object (the store rewrites files it has read).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "crypto/obj_aes.h"
#include "pkcs11/p11_obj_data.h"

namespace {

template <typename T> std::unique_ptr<T> Fresh() {
    auto object = std::make_unique<T>(1);
    if (object->CreateDefaultAttrs() != CKR_OK)
        std::abort();
    return object;
}

std::vector<CK_BYTE> BlockOf(keycore::CP11ObjBase& object) {
    object.SetHandle(5);
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    if (!object.GetObjBlock(&block, &size, 0))
        return {};
    return std::vector<CK_BYTE>(block, block + size);
}

// The block of a fresh object loaded from the given one; empty when either step refuses.
template <typename T> std::vector<CK_BYTE> Reload(const std::vector<CK_BYTE>& block, bool bPublic) {
    auto object = Fresh<T>();
    if (object->LoadUpdateObject(bPublic, block.data(), block.size()) != CKR_OK)
        return {};
    if (!object->IsOnToken())
        std::abort();
    return BlockOf(*object);
}

template <typename T> void Exercise(const std::vector<CK_BYTE>& input) {
    const bool bPublic = input.size() % 2 == 0;
    // Empty values are not written, so the first rewrite may differ from the input; from then on the
    // block must stay as it is.
    const std::vector<CK_BYTE> first = Reload<T>(input, bPublic);
    if (!first.empty()) {
        const std::vector<CK_BYTE> second = Reload<T>(first, bPublic);
        if (second.empty() || Reload<T>(second, bPublic) != second)
            std::abort();
    }
    auto raw = Fresh<T>();
    const CK_RV rv = raw->TlvToAttr(input.data(), input.size());
    if (rv != CKR_OK && rv != CKR_DATA_INVALID && rv != CKR_ARGUMENTS_BAD && rv != CKR_HOST_MEMORY)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy, so that a sanitizer sees a read one byte past the block.
    const std::vector<CK_BYTE> input(data, data + size);
    if (input.empty())
        return 0;
    Exercise<keycore::CP11Obj_Data>(input);
    Exercise<keycore::CAESKeyObj>(input);
    return 0;
}
