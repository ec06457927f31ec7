/*
 * Runs a symmetric block cipher on the token over a buffer, cut into commands of at most
 * kTokenCipherChunk bytes. For CBC this code carries the chaining value from one command to the
 * next: the last ciphertext block of a chunk becomes the IV of the next, and on success it is
 * written back to pIv so that a later call continues the chain. The request gives the algorithm,
 * mode, key and block size, and the codes to return when there is no slot or token. On any failure
 * the output is wiped and pIv keeps its value.
 */
#include "crypto/obj_token_cipher.h"

#include "device/token_base.h"
#include "pkcs11/slot.h"
#include "runtime/secure_wipe.h"

#include <array>
#include <cstring>

namespace keycore {

namespace {

// Bounds the chain and lastIn arrays; a request with a larger block size is refused before they
// are used.
constexpr CK_ULONG kMaxBlockSize = 16;

bool IsCbc(TokenCipherMode mode) {
    return mode == TokenCipherMode::CbcEncrypt || mode == TokenCipherMode::CbcDecrypt;
}

// Only a transport failure with the device gone maps to CKR_DEVICE_REMOVED; every other status
// becomes CKR_GENERAL_ERROR.
CK_RV FailedCommand(const CTokenBase& token, TokenStatus status) {
    return status == kSwTransportFailure && token.DeviceLeft() ? CKR_DEVICE_REMOVED : CKR_GENERAL_ERROR;
}

} // namespace

CK_RV RunTokenCipher(CSlot* slot, const TokenCipherRequest& request, const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen,
                     CK_BYTE* pIv) {
    const bool cbc = IsCbc(request.mode);
    if (pIn == nullptr || pOut == nullptr || ulLen == 0 || (cbc && pIv == nullptr))
        return CKR_ARGUMENTS_BAD;
    if (request.blockSize == 0 || request.blockSize > kMaxBlockSize)
        return CKR_GENERAL_ERROR;
    // The input must be a whole number of blocks, e.g. 48 bytes with 16-byte blocks, since nothing
    // is padded here.
    if (ulLen % request.blockSize != 0)
        return CKR_DATA_LEN_RANGE;
    if (request.key == nullptr || request.keyLen == 0)
        return CKR_KEY_HANDLE_INVALID;
    if (slot == nullptr)
        return request.noSlotResult;
    CTokenBase* token = slot->GetToken();
    if (token == nullptr)
        return request.noTokenResult;

    // Non-CBC modes send no IV.
    const CK_ULONG ivLen = cbc ? request.blockSize : 0;
    std::array<CK_BYTE, kMaxBlockSize> chain{};
    std::array<CK_BYTE, kMaxBlockSize> lastIn{};
    if (cbc)
        std::memcpy(chain.data(), pIv, ivLen);

    CK_RV rv = CKR_OK;
    for (CK_ULONG pos = 0; pos < ulLen && rv == CKR_OK;) {
        const CK_ULONG chunk = ulLen - pos < kTokenCipherChunk ? ulLen - pos : kTokenCipherChunk;
        // Kept before the command, which may overwrite it when in and out are one buffer.
        if (request.mode == TokenCipherMode::CbcDecrypt)
            std::memcpy(lastIn.data(), pIn + pos + chunk - request.blockSize, request.blockSize);
        CK_ULONG got = chunk;
        const TokenStatus status = token->SymmetricCipherWithKey(
            request.algorithm, static_cast<uint8_t>(request.mode), request.key, request.keyLen,
            cbc ? chain.data() : nullptr, ivLen, pIn + pos, chunk, pOut + pos, &got);
        if (status != kSwSuccess) {
            rv = FailedCommand(*token, status);
        } else if (got != chunk) {
            // Fewer bytes than sent would leave part of the output as it was: not a result.
            rv = CKR_GENERAL_ERROR;
        } else if (cbc) {
            // The next chaining value is the last ciphertext block. When encrypting it is taken
            // from the output; when decrypting it is the copy taken from the input before the
            // command. E.g. block size 16 and a 64-byte chunk at pos 0 take bytes 48 to 63.
            const CK_BYTE* last =
                request.mode == TokenCipherMode::CbcEncrypt ? pOut + pos + chunk - request.blockSize : lastIn.data();
            std::memcpy(chain.data(), last, request.blockSize);
        }
        pos += chunk;
    }
    SecureWipe(lastIn.data(), lastIn.size());
    if (rv != CKR_OK) {
        // A failed run would leave a mix of converted and unconverted bytes, so the output is
        // wiped and pIv keeps its value.
        SecureWipe(pOut, ulLen);
        SecureWipe(chain.data(), chain.size());
        return rv;
    }
    if (cbc)
        std::memcpy(pIv, chain.data(), ivLen);
    SecureWipe(chain.data(), chain.size());
    return CKR_OK;
}

} // namespace keycore
