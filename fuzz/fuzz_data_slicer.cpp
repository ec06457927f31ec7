// Sequences of appends, takes and consumes on the cipher operations' byte queue, driven by the input:
// whatever the order, bytes come out in the order they went in, and nothing is read outside the queue.
#include "crypto/data_slicer.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    keycore::DataSlicer slicer;
    std::string in, out;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t op = data[at] % 4;
        const uint8_t arg = data[at + 1];
        at += 2;
        if (op == 0) {
            const size_t n = std::min<size_t>(arg % 64, size - at);
            if (slicer.Append(data + at, n) != CKR_OK)
                __builtin_trap();
            in.append(reinterpret_cast<const char*>(data + at), n);
            at += n;
        } else if (op == 1) {
            size_t len = 0;
            const size_t block = arg % 33;
            const size_t reserve = arg / 33;
            const CK_BYTE* taken = slicer.TakeBlocks(block, &len, reserve);
            if (taken != nullptr) {
                if (len == 0 || len % block != 0 || len + reserve > slicer.Size())
                    __builtin_trap();
                out.append(reinterpret_cast<const char*>(taken), len);
                slicer.Consume(len);
            }
        } else if (op == 2) {
            const CK_BYTE* peeked = slicer.Peek(arg % 16);
            if (peeked != nullptr && slicer.Size() < arg % 16)
                __builtin_trap();
        } else {
            slicer.Reset();
            in = out;
        }
    }
    if (slicer.Size() != 0)
        out.append(reinterpret_cast<const char*>(slicer.Peek(slicer.Size())), slicer.Size());
    if (out != in)
        __builtin_trap();
    return 0;
}
