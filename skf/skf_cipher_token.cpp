// The token steps shared by the cipher functions: pieces of an update, the final in the re-select
// loop, and the status tables of the cipher commands.

#include "skf/skf_cipher.h"
#include "skf/skf_cipher_blocks.h"
#include "skf/skf_loose_key.h"
#include "skf/skf_storage.h"

#include "runtime/secure_wipe.h"

#include <algorithm>
#include <cstring>

namespace keycore {

namespace {

constexpr TokenStatus kSwApplicationNeedsSelect = 0x6984;
constexpr TokenStatus kSwKeyNotFound = 0x6A8C;

// A loose key the token does not have although the record names its handle: the token lost its keys
// (a replug). The handle still holds the bytes, so the first command of a call sets the key again and
// goes once more.
bool SetAgainAfterLoss(SkfSlotUse& use, CSessionKeyHandle& key, TokenStatus status) {
    return status == kSwKeyNotFound && IsLooseKey(key) && !key.m_looseKey.empty() &&
           SetLooseKeyAgain(use, key) == SAR_OK;
}

constexpr TokenStatus kSwNoRunningOperation = 0x6985;

// A key in a container whose operation the token no longer runs (another handle's or another
// process's operation took the token's place for it): the operation is started again where its chain
// stands, so that the command can go once more.
bool StartAgainAfterLoss(SkfSlotUse& use, CSessionKeyHandle& key, bool encrypt, TokenStatus status) {
    if (status != kSwNoRunningOperation || IsLooseKey(key))
        return false;
    return use.token.CipherInit(encrypt, AppIdOf(key), ConIdOf(key), KeyIdOf(key), static_cast<uint32_t>(key.m_algId),
                                key.m_chainIv.data(), key.m_chainIv.size(), static_cast<uint32_t>(key.m_padding),
                                key.m_feedBits) == kSwSuccess;
}

// The IV that continues the chain of a key in a container after `len` bytes went in and came out:
// the last cipher block (CBC, CFB), the last key stream block (OFB); ECB has no chain.
void AdvanceChain(CSessionKeyHandle& key, bool encrypt, const unsigned char* in, const unsigned char* out,
                  size_t len) {
    if (IsLooseKey(key) || len < kCipherBlock || key.m_chainIv.size() != kCipherBlock)
        return;
    const unsigned char* lastIn = in + len - kCipherBlock;
    const unsigned char* lastOut = out + len - kCipherBlock;
    switch (key.m_algId & 0xFF) {
    case 0x02: // CBC
    case 0x04: // CFB
        std::memcpy(key.m_chainIv.data(), encrypt ? lastOut : lastIn, kCipherBlock);
        break;
    case 0x08: // OFB
        for (size_t i = 0; i < kCipherBlock; ++i)
            key.m_chainIv[i] = static_cast<unsigned char>(lastIn[i] ^ lastOut[i]);
        break;
    default:
        break;
    }
}

// After a failed update: the token is made ready for the next call, this one fails.
ULONG AfterFailedUpdate(SkfSlotUse& use, TokenStatus status) {
    if (status == kSwApplicationNeedsSelect) {
        uint16_t appId = 0;
        if (use.token.OpenApplication(use.handle.m_appName.c_str(), &appId) != kSwSuccess)
            return SAR_APPLICATION_NOT_EXISTS;
        return SAR_FAIL;
    }
    if (status == kSwApplicationNotSelected || status == kSwContainerNotOpen) {
        uint16_t conId = 0;
        if (use.token.OpenContainer(AppIdOf(use.handle), use.handle.m_conName.c_str(), &conId) != kSwSuccess)
            return SAR_FILE_NOT_EXIST;
        return SAR_FAIL;
    }
    return SarFromCipherStatus(status);
}

} // namespace

ULONG SarFromCipherStatus(TokenStatus status) {
    return TranslateWith(
        status,
        {{kSwSuccess, SAR_OK}, {0x6982, SAR_USER_NOT_LOGGED_IN}, {0x6A88, SAR_OBJERR}, {0x6A8C, SAR_KEYNOTFOUNTERR}});
}

ULONG RunCipherCommandWithReselect(SkfSlotUse& use, const std::function<TokenStatus()>& command) {
    ULONG result = SAR_OK;
    const TokenStatus status = RunWithReselect(use, {kSwApplicationNotSelected}, true, command, &result);
    if (result != SAR_OK)
        return result;
    return SarFromCipherStatus(status);
}

ULONG RunCipherUpdate(SkfSlotUse& use, CSessionKeyHandle& key, bool encrypt, const std::vector<unsigned char>& data,
                      unsigned char* out) {
    const uint32_t algId = static_cast<uint32_t>(key.m_algId);
    if (IsLooseKey(key)) {
        const ULONG current = MakeLooseKeyCurrent(use, key);
        if (current != SAR_OK)
            return current;
    }
    for (size_t offset = 0; offset < data.size(); offset += kCipherPiece) {
        const size_t piece = std::min(kCipherPiece, data.size() - offset);
        CK_ULONG outLen = piece;
        const auto send = [&] {
            outLen = piece;
            return IsLooseKey(key) ? use.token.CipherUpdateWithIv(encrypt, algId, key.m_iv.data(), key.m_iv.size(),
                                                                  data.data() + offset, piece, out + offset, &outLen)
                                   : use.token.CipherUpdate(encrypt, AppIdOf(key), ConIdOf(key), KeyIdOf(key),
                                                            data.data() + offset, piece, out + offset, &outLen);
        };
        TokenStatus status = send();
        if ((offset == 0 && SetAgainAfterLoss(use, key, status)) || StartAgainAfterLoss(use, key, encrypt, status))
            status = send();
        if (status != kSwSuccess)
            return AfterFailedUpdate(use, status);
        // Block ciphers give back as many bytes as they take; any other answer is not ours to pass on.
        if (outLen != piece)
            return SAR_FAIL;
        AdvanceChain(key, encrypt, data.data() + offset, out + offset, piece);
    }
    return SAR_OK;
}

ULONG RunCipherFinal(SkfSlotUse& use, CSessionKeyHandle& key, bool encrypt, const std::vector<unsigned char>& data,
                     std::vector<unsigned char>* answer) {
    const uint32_t algId = static_cast<uint32_t>(key.m_algId);
    if (IsLooseKey(key)) {
        const ULONG current = MakeLooseKeyCurrent(use, key);
        if (current != SAR_OK)
            return current;
    }
    unsigned char block[kCipherBlock] = {};
    CK_ULONG blockLen = 0;
    // A loose key's chain is ended with the final sub-command in both directions, so that the next
    // operation with the same key and IV starts afresh on the token.
    const auto send = [&] {
        blockLen = sizeof block;
        return IsLooseKey(key) ? use.token.CipherFinalWithIv(encrypt, algId, key.m_iv.data(), key.m_iv.size(),
                                                             data.data(), data.size(), block, &blockLen)
                               : use.token.CipherFinal(encrypt, AppIdOf(key), ConIdOf(key), KeyIdOf(key), data.data(),
                                                       data.size(), block, &blockLen);
    };
    const ULONG rv = RunCipherCommandWithReselect(use, [&] {
        const TokenStatus status = send();
        return SetAgainAfterLoss(use, key, status) || StartAgainAfterLoss(use, key, encrypt, status) ? send()
                                                                                                     : status;
    });
    if (rv == SAR_OK)
        answer->assign(block, block + blockLen);
    SecureWipe(block, sizeof block);
    return rv;
}

} // namespace keycore
