// The RSA padding checks over arbitrary bytes: they read blocks the token decrypted and values
// recovered from signatures, so every byte and every length may be hostile. The first input byte
// chooses the hash, the second the declared key length k (relative to the block); the rest is the
// block. Each check must stay within its buffers, and a message it accepts must fit what it claims.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/rsa_padding.h"

namespace {

const CK_MECHANISM_TYPE kHashes[] = {CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512, CKM_MD5};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const CK_MECHANISM_TYPE hash = kHashes[data[0] % (sizeof kHashes / sizeof kHashes[0])];
    const int shift = static_cast<int>(data[1] % 5) - 2; // k from blockLen - 2 to blockLen + 2
    const std::vector<CK_BYTE> block(data + 2, data + size);
    const CK_ULONG blockLen = static_cast<CK_ULONG>(block.size());
    const CK_ULONG k = shift < 0 && blockLen < static_cast<CK_ULONG>(-shift) ? 0 : blockLen + shift;
    const CK_BYTE* bytes = block.empty() ? nullptr : block.data();

    // Outputs a little smaller than the block, so the capacity checks are exercised too.
    const CK_ULONG outMax = blockLen > 4 ? blockLen - 4 : 0;
    std::vector<CK_BYTE> out(outMax);
    CK_BYTE* outPtr = out.empty() ? nullptr : out.data();

    long got = keycore::rsa_padding_check_pkcs1_type2(outPtr, outMax, bytes, blockLen, k);
    if (got > static_cast<long>(outMax))
        std::abort();

    const CK_BYTE label[] = {0x6C, 0x61, 0x62};
    got = keycore::rsa_padding_check_oaep(outPtr, outMax, bytes, blockLen, k, label, data[1] & 0x80 ? 3 : 0, hash);
    if (got > static_cast<long>(outMax))
        std::abort();

    CK_ULONG x931Len = outMax;
    if (keycore::rsa_padding_check_x931(outPtr, &x931Len, bytes, blockLen) && x931Len > outMax)
        std::abort();

    const CK_ULONG hLen = keycore::RsaHashLength(hash);
    std::vector<CK_BYTE> mHash(hLen == 0 ? 20 : hLen, data[1]);
    const long sLens[] = {keycore::kPssSaltLargest, keycore::kPssSaltHashLength, 0, static_cast<long>(data[1])};
    for (long sLen : sLens) {
        keycore::rsa_verify_pss(8 * blockLen, mHash.data(), static_cast<CK_ULONG>(mHash.size()), hash, bytes, blockLen,
                                sLen);
        keycore::rsa_verify_pss(8 * blockLen - 7, mHash.data(), static_cast<CK_ULONG>(mHash.size()), hash, bytes,
                                blockLen, sLen);
    }
    return 0;
}
