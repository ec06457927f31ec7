#pragma once
// The block step of the token ciphers (DES, triple DES, AES): the data goes to the token in commands of
// at most kTokenCipherChunk bytes, each carrying the key, so nothing of the key stays on the token.

#include <p11-kit/pkcs11.h>

#include <cstdint>

namespace keycore {

class CSlot;

inline constexpr CK_ULONG kTokenCipherChunk = 1024;

// The mode byte of the token's keyed cipher command.
enum class TokenCipherMode : uint8_t { EcbEncrypt = 1, EcbDecrypt = 2, CbcEncrypt = 3, CbcDecrypt = 4 };

struct TokenCipherRequest {
    uint8_t algorithm; // the token's algorithm byte for the cipher and key length
    TokenCipherMode mode;
    const CK_BYTE* key;
    CK_ULONG keyLen;
    CK_ULONG blockSize;  // 8 or 16; also the IV length in CBC
    CK_RV noSlotResult;  // what the caller's family answers when the key's slot is unknown
    CK_RV noTokenResult; // ... and when the slot has no token
};

// Runs the request over ulLen bytes (a whole number of blocks) on the token of the key's slot (null when
// the key's slot is unknown). The caller holds the slot lock. In CBC, pIv (blockSize bytes) starts the chain and ends
// as the last cipher block, so a following call continues it; in and out may be the same buffer.
//
// CKR_ARGUMENTS_BAD: null buffers, no IV in CBC, length 0. CKR_DATA_LEN_RANGE: not whole blocks.
// CKR_KEY_HANDLE_INVALID: no internal key loaded. A failed command: CKR_GENERAL_ERROR, or
// CKR_DEVICE_REMOVED when the exchange failed because the token left; an answer of another length than
// the chunk sent is a failed command too. On any failure after the checks the output is zeroed and the
// IV left as it came, so neither plain input nor half a result passes for a cipher text.
CK_RV RunTokenCipher(CSlot* slot, const TokenCipherRequest& request, const CK_BYTE* pIn, CK_BYTE* pOut, CK_ULONG ulLen,
                     CK_BYTE* pIv);

} // namespace keycore
