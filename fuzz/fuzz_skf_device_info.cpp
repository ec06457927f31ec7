// The token's device-information answer as SKF_GetDevInfo reads it: any length, any bytes. Nothing is
// read beyond the answer (the sanitizers watch the exact copy), and an answer reads the same as itself
// followed by zero bytes, since the fields it does not reach read as zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "skf/skf_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> answer(data, data + size);
    DEVINFO info;
    std::memset(&info, 0xA5, sizeof info);
    keycore::DevInfoFromAnswer(answer.data(), answer.size(), &info);

    std::vector<unsigned char> padded(answer);
    padded.resize(size + 600, 0);
    DEVINFO again;
    std::memset(&again, 0x5A, sizeof again);
    keycore::DevInfoFromAnswer(padded.data(), padded.size(), &again);
    if (std::memcmp(&info, &again, sizeof info) != 0)
        std::abort();
    return 0;
}
