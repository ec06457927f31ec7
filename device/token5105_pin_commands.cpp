// PIN commands: counters, verification with a token challenge, change and unblock under a MAC.

#include "device/apdu_builder.h"
#include "device/apdu_template.h"
#include "device/command_fields.h"
#include "device/pin_block.h"
#include "device/secure_messaging.h"
#include "device/token5105.h"
#include "runtime/secure_wipe.h"

namespace keycore {

namespace {

// The token answers with three bytes in this order: maximum retries, tries left and the
// default-PIN byte; a shorter answer is treated as a failed exchange.
constexpr size_t kPinInfoAnswerSize = 3;
// VerifyPin asks the token for exactly this many random bytes and encrypts only these under the
// PIN key, whatever the size of the challenge buffer.
constexpr size_t kVerifyChallengeSize = 8;
// Offset of the one-byte data length in the protected commands (00 00 LL after CLA INS P1 P2).
constexpr size_t kLengthByte = 6;

// The key, the challenge and the MAC input are secrets; they are wiped on every way out.
struct ProtectedCommand {
    // Derived from the PIN that authorises the command (the PIN to verify, the old PIN, or the
    // admin PIN); in ChangePin and UnblockPin the same key encrypts the new PIN and keys the MAC.
    PinKey key{};
    uint8_t challenge[kMacChallengeSize] = {};
    // Each PIN command declares its ProtectedCommand before its first failure exit, so this
    // destructor wipes the secrets on every early return as well as on success.
    ~ProtectedCommand() {
        SecureWipe(key.data(), key.size());
        SecureWipe(challenge, sizeof challenge);
    }
};

} // namespace

// Any of the three outs may be null and is then skipped. The status word passes through unchanged,
// except that 0x9000 with fewer than three answer bytes becomes kSwTransportFailure. P2 carries
// the PIN type and the two data bytes the application id.
TokenStatus CToken5105::QueryPinInfo(uint8_t bPinType, uint16_t usAppId, uint8_t* pbMaxRetries, uint8_t* pbTriesLeft,
                                     uint8_t* pbDefaultPin) {
    const std::vector<uint8_t> command =
        CommandFromTemplate("8014 00%02x 000002 %02x%02x 0003", {bPinType, Hi(usAppId), Lo(usAppId)});
    std::vector<uint8_t> answer;
    const TokenStatus status = SendForAnswer(command, answer);
    if (status != kSwSuccess)
        return status;
    if (answer.size() < kPinInfoAnswerSize)
        return kSwTransportFailure;
    if (pbMaxRetries != nullptr)
        *pbMaxRetries = answer[0];
    if (pbTriesLeft != nullptr)
        *pbTriesLeft = answer[1];
    if (pbDefaultPin != nullptr)
        *pbDefaultPin = answer[2];
    return status;
}

// The PIN never travels in clear: a fresh token challenge is encrypted under a key derived from
// the PIN, and the token checks that block. A null PIN is accepted only with length 0. On 0x9000
// this process joins the login holders, so other processes' tidy-up log-outs leave the token's
// state alone.
TokenStatus CToken5105::VerifyPin(uint8_t bPinType, uint16_t usAppId, const char* pszPin, CK_ULONG ulPinLen) {
    if (pszPin == nullptr && ulPinLen != 0)
        return CKR_ARGUMENTS_BAD;
    ProtectedCommand secret;
    const TokenStatus random = GenRandom(secret.challenge, kVerifyChallengeSize);
    if (random != kSwSuccess)
        return random;
    secret.key = DerivePinKey(pszPin, ulPinLen);
    std::vector<uint8_t> cipher = EncryptPinBlock(secret.key, secret.challenge, kVerifyChallengeSize);
    // The command's fixed data length 0x12 is 18 bytes: two id bytes plus exactly this 16-byte
    // block, so any other size is refused before sending.
    if (cipher.size() != 16)
        return kSwTransportFailure;
    ApduBuilder command(CommandFromTemplate("8018 00%02x 000012 %02x%02x", {bPinType, Hi(usAppId), Lo(usAppId)}));
    command.Bytes(cipher);
    const TokenStatus status = SendCommand(command.Get());
    if (status == kSwSuccess)
        HoldLogin();
    return status;
}

// The new PIN is encrypted under the key from the old PIN, and the command is sealed with a MAC
// over its header and cipher under the same key. The length byte is written before the MAC exists,
// so it is computed from the cipher size plus kProtectedPinOverhead.
TokenStatus CToken5105::ChangePin(uint8_t bPinType, uint16_t usAppId, const char* pszNewPin, CK_ULONG ulNewPinLen,
                                  const char* pszOldPin, CK_ULONG ulOldPinLen) {
    if ((pszNewPin == nullptr && ulNewPinLen != 0) || (pszOldPin == nullptr && ulOldPinLen != 0))
        return CKR_ARGUMENTS_BAD;
    // Keeps the encrypted new PIN short enough for the one-byte length field formatted into the
    // template below.
    if (ulNewPinLen > LargestCarriedNewPin())
        return CKR_ARGUMENTS_BAD;
    ProtectedCommand secret;
    secret.key = DerivePinKey(pszOldPin, ulOldPinLen);
    std::vector<uint8_t> cipher = EncryptPinBlock(secret.key, pszNewPin, ulNewPinLen);
    if (cipher.empty())
        return kSwTransportFailure;
    ApduBuilder command(CommandFromTemplate(
        "8416 00%02x 0000 %02x %02x%02x", {bPinType, cipher.size() + kProtectedPinOverhead, Hi(usAppId), Lo(usAppId)}));
    command.Bytes(cipher);
    // The challenge is drawn just before the MAC. This GenRandom and the SendCommand after it must
    // not be interleaved with other commands to the token, so callers bracket the whole call with
    // the device lock.
    const TokenStatus random = GenRandom(secret.challenge, kMacChallengeSize);
    if (random != kSwSuccess)
        return random;
    const auto mac = CommandMac(secret.key, secret.challenge, command.Get());
    if (!mac)
        return kSwTransportFailure;
    command.Bytes(mac->data(), mac->size());
    return SendCommand(command.Get());
}

// Same scheme as ChangePin, with the admin PIN as key and the new user PIN as payload, and no PIN
// type in P2. Encryption or MAC failures here report CKR_FUNCTION_FAILED rather than
// kSwTransportFailure.
TokenStatus CToken5105::UnblockPin(uint16_t usAppId, const char* pszNewUserPin, CK_ULONG ulNewUserPinLen,
                                   const char* pszAdminPin, CK_ULONG ulAdminPinLen) {
    if ((pszNewUserPin == nullptr && ulNewUserPinLen != 0) || (pszAdminPin == nullptr && ulAdminPinLen != 0))
        return CKR_ARGUMENTS_BAD;
    if (ulNewUserPinLen > LargestCarriedNewPin())
        return CKR_ARGUMENTS_BAD;
    ProtectedCommand secret;
    secret.key = DerivePinKey(pszAdminPin, ulAdminPinLen);
    std::vector<uint8_t> cipher = EncryptPinBlock(secret.key, pszNewUserPin, ulNewUserPinLen);
    if (cipher.empty())
        return CKR_FUNCTION_FAILED;
    ApduBuilder command(CommandFromTemplate("841A 0000 000016 %02x%02x", {Hi(usAppId), Lo(usAppId)}));
    // Replaces the template's placeholder length 0x16 with the real one before CommandMac runs, so
    // the MAC covers the true length byte.
    command.Get()[kLengthByte] = static_cast<uint8_t>(cipher.size() + kProtectedPinOverhead);
    command.Bytes(cipher);
    const TokenStatus random = GenRandom(secret.challenge, kMacChallengeSize);
    if (random != kSwSuccess)
        return random;
    const auto mac = CommandMac(secret.key, secret.challenge, command.Get());
    if (!mac)
        return CKR_FUNCTION_FAILED;
    command.Bytes(mac->data(), mac->size());
    return SendCommand(command.Get());
}

// Local state is dropped before the token is asked: the SO PIN cache is forgotten and this process
// leaves the login holders even when the log-out command then fails.
TokenStatus CToken5105::ClearSecureState(uint16_t usAppId) {
    // Logged out, the administrator must log in again, which caches the PIN afresh.
    ForgetSoPin();
    ReleaseLogin();
    return SendCommand(CommandFromTemplate("801C 0000 000002 %02x%02x", {Hi(usAppId), Lo(usAppId)}));
}

} // namespace keycore
