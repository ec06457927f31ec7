// RSA commands on container keys and on keys the caller supplies, and the privileged commands that
// follow the access code.

#include "device/apdu_builder.h"
#include "device/apdu_template.h"
#include "device/command_fields.h"
#include "device/token5105.h"
#include "runtime/secure_wipe.h"

namespace keycore {

namespace {

// Every public exponent travels as exactly 4 bytes whatever its value, so callers must pass a
// 4-byte buffer.
constexpr size_t kExponentSize = 4;
// ContainerKeyCommandWith cuts a longer answer to this many bytes before copying it out.
constexpr size_t kContainerKeyAnswerMax = 1024;
constexpr uint32_t kMaxModulusBits = 4096;

// Rejects 0, any size that is not a multiple of 16 bits (so the bits/16 CRT halves are whole
// bytes) and anything above 4096; for example 2048 passes, while 2050 and 4112 fail.
bool BadModulusBits(uint32_t bits) {
    return bits == 0 || bits % 16 != 0 || bits > kMaxModulusBits;
}

} // namespace

// The six data bytes are app id, container id and modulus bits; the trailing zero word is the
// expected-length field, which asks for whatever the token returns. No access code is sent, unlike
// GenRsaKeyPairEx.
TokenStatus CToken5105::GenRsaKeyPair(uint16_t usAppId, uint16_t usContainerId, uint16_t usModulusBits,
                                      unsigned char* pbPublicKey, CK_ULONG* pulPublicKeyLen) {
    if (pbPublicKey == nullptr || pulPublicKeyLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    ApduBuilder command(CommandFromTemplate("8054 0000 000006"));
    command.U16(usAppId).U16(usContainerId).U16(usModulusBits).U16(0);
    // The status word itself: the SKF generation recovers from 0x698A and 0x6A94 and reports the others.
    return SendCommand(command.Get(), pbPublicKey, pulPublicKeyLen);
}

// Each variable part is preceded by its 32-bit length. Each part is checked alone against
// kMaxDataField, and a false EndData is reported as bad arguments. No expected length follows, so
// only a status word comes back.
TokenStatus CToken5105::ImportRsaKeyPair(uint16_t usAppId, uint16_t usContainerId, uint32_t ulSymmAlgId,
                                         const unsigned char* pbWrappedKey, CK_ULONG ulWrappedKeyLen,
                                         uint32_t ulModulusBits, const unsigned char* pbEncryptedKeyPair,
                                         CK_ULONG ulEncryptedKeyPairLen) {
    if (pbWrappedKey == nullptr || pbEncryptedKeyPair == nullptr || ulWrappedKeyLen > kMaxDataField ||
        ulEncryptedKeyPairLen > kMaxDataField)
        return CKR_ARGUMENTS_BAD;
    ApduBuilder command = ApduBuilder::Command(0x80, 0x56, 0x00, 0x00);
    command.U16(usAppId)
        .U16(usContainerId)
        .U32(ulSymmAlgId)
        .U32(static_cast<uint32_t>(ulWrappedKeyLen))
        .Bytes(pbWrappedKey, ulWrappedKeyLen)
        .U32(ulModulusBits)
        .U32(static_cast<uint32_t>(ulEncryptedKeyPairLen))
        .Bytes(pbEncryptedKeyPair, ulEncryptedKeyPairLen);
    if (!command.EndData())
        return CKR_ARGUMENTS_BAD;
    return SendCommand(command.Get());
}

TokenStatus CToken5105::RsaSignData(uint16_t usAppId, uint16_t usContainerId, uint8_t bKeyUsage,
                                    const unsigned char* pbData, CK_ULONG ulDataLen, unsigned char* pbSignature,
                                    CK_ULONG* pulSignatureLen) {
    // kMaxDataField - 4 leaves room for the two 16-bit ids ahead of the data. P1 is fixed at 2 and
    // P2 carries the key usage.
    if ((pbData == nullptr && ulDataLen != 0) || pulSignatureLen == nullptr || ulDataLen > kMaxDataField - 4)
        return CKR_ARGUMENTS_BAD;
    ApduBuilder command = ApduBuilder::Command(0x80, 0x58, 0x02, bKeyUsage);
    command.U16(usAppId).U16(usContainerId).Bytes(pbData, ulDataLen);
    command.EndData();
    // The zero expected-length word follows the data and asks for the full signature.
    command.U16(0);
    const TokenStatus status = SendCommand(command.Get(), pbSignature, pulSignatureLen);
    // The command still holds the data that was signed, so it is wiped once sent, whatever the
    // status.
    SecureWipe(command.Get());
    return status;
}

// P1 is 2 when bFlag is set, else 1. The key travels as a 32-bit bit count, bits/8 modulus bytes
// and the 4-byte exponent; 2048 bits takes 4 + 256 + 4 bytes. The result collapses to CKR_OK or
// CKR_FUNCTION_FAILED, so a rejected signature and a failed exchange look the same.
TokenStatus CToken5105::RsaVerify(bool bFlag, uint8_t bKeyUsage, uint32_t ulModulusBits, const unsigned char* pbModulus,
                                  const unsigned char* pbExponent, const unsigned char* pbData, CK_ULONG ulDataLen,
                                  const unsigned char* pbSignature, CK_ULONG ulSignatureLen) {
    // Signature lengths above 0xFFFF are refused because the signature's length field is written
    // as 16 bits.
    if (BadModulusBits(ulModulusBits) || pbModulus == nullptr || pbExponent == nullptr ||
        (pbData == nullptr && ulDataLen != 0) || pbSignature == nullptr || ulDataLen > kMaxDataField ||
        ulSignatureLen > 0xFFFF)
        return CKR_ARGUMENTS_BAD;
    ApduBuilder command = ApduBuilder::Command(0x80, 0x5E, bFlag ? 2 : 1, bKeyUsage);
    command.U32(ulModulusBits)
        .Bytes(pbModulus, ulModulusBits / 8)
        .Bytes(pbExponent, kExponentSize)
        .U32(static_cast<uint32_t>(ulDataLen))
        .Bytes(pbData, ulDataLen)
        .U16(static_cast<uint32_t>(ulSignatureLen))
        .Bytes(pbSignature, ulSignatureLen);
    if (!command.EndData())
        return CKR_ARGUMENTS_BAD;
    return SendCommand(command.Get()) == kSwSuccess ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The token wraps a session key under a public key supplied by the caller (bit count, bits/8
// modulus bytes, 4-byte exponent), together with the app and container ids and the algorithm id.
// The wrapped result goes to pbOutput under the usual capacity-in, length-out rule.
TokenStatus CToken5105::RsaExportSessionKey(uint16_t usAppId, uint16_t usContainerId, uint32_t ulAlgId,
                                            uint32_t ulModulusBits, const unsigned char* pbModulus,
                                            const unsigned char* pbExponent, unsigned char* pbOutput,
                                            CK_ULONG* pulOutputLen) {
    if (BadModulusBits(ulModulusBits) || pbModulus == nullptr || pbExponent == nullptr || pulOutputLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    ApduBuilder command = ApduBuilder::Command(0x80, 0x5A, 0x00, 0x00);
    command.U16(usAppId)
        .U16(usContainerId)
        .U32(ulAlgId)
        .U32(ulModulusBits)
        .Bytes(pbModulus, ulModulusBits / 8)
        .Bytes(pbExponent, kExponentSize);
    command.EndData();
    command.U16(0);
    return SendCommand(command.Get(), pbOutput, pulOutputLen);
}

// A raw public-key operation with a key supplied by the caller. The expected length is one
// modulus-sized block, for example 256 bytes for 2048 bits, with the input carried behind its own
// 32-bit length.
TokenStatus CToken5105::ExtRsaPubKeyOperation(uint32_t ulModulusBits, const unsigned char* pbModulus,
                                              const unsigned char* pbExponent, const unsigned char* pbInput,
                                              CK_ULONG ulInputLen, unsigned char* pbOutput, CK_ULONG* pulOutputLen) {
    if (BadModulusBits(ulModulusBits) || pbModulus == nullptr || pbExponent == nullptr ||
        (pbInput == nullptr && ulInputLen != 0) || pulOutputLen == nullptr || ulInputLen > kMaxDataField)
        return CKR_ARGUMENTS_BAD;
    ApduBuilder command = ApduBuilder::Command(0x80, 0x60, 0x00, 0x00);
    command.U32(ulModulusBits)
        .Bytes(pbModulus, ulModulusBits / 8)
        .Bytes(pbExponent, kExponentSize)
        .U32(static_cast<uint32_t>(ulInputLen))
        .Bytes(pbInput, ulInputLen);
    if (!command.EndData())
        return CKR_ARGUMENTS_BAD;
    command.U16(ulModulusBits / 8);
    return SendCommand(command.Get(), pbOutput, pulOutputLen);
}

// Shared body of the two container-key entries. Only selectors 1 and 2 and the two named pairs
// pass, and kMaxDataField - 5 leaves room for the two ids and the flag byte. The access code and
// the command are two exchanges, so the caller must hold the device lock across both.
TokenStatus CToken5105::ContainerKeyCommandWith(uint8_t bIns, uint8_t bKeySelector, uint8_t bPair, uint16_t usAppId,
                                                uint16_t usContainerId, uint8_t bFlag, const unsigned char* pbData,
                                                CK_ULONG ulDataLen, unsigned char* pbOutput, CK_ULONG* pulOutputLen) {
    if ((bKeySelector != 1 && bKeySelector != 2) ||
        (bPair != kContainerPairSigning && bPair != kContainerPairExchange) || pbOutput == nullptr ||
        pulOutputLen == nullptr || (pbData == nullptr && ulDataLen != 0) || ulDataLen > kMaxDataField - 5)
        return CKR_ARGUMENTS_BAD;
    const TokenStatus access = SendAccessCode();
    if (access != kSwSuccess)
        return access;
    ApduBuilder command = ApduBuilder::Command(0x80, bIns, bKeySelector, bPair);
    command.U16(usAppId).U16(usContainerId).U8(bFlag).Bytes(pbData, ulDataLen);
    command.EndData();
    command.U16(0);
    std::vector<uint8_t> answer;
    const TokenStatus status = SendForAnswer(command.Get(), answer);
    // The command and the answer may both carry key material, so each is wiped on the failure path
    // and on the success path.
    SecureWipe(command.Get());
    if (status != kSwSuccess) {
        SecureWipe(answer);
        return status;
    }
    // At most 1024 answer bytes reach CopyAnswer; anything beyond is dropped.
    if (answer.size() > kContainerKeyAnswerMax)
        answer.resize(kContainerKeyAnswerMax);
    const TokenStatus copied = CopyAnswer(answer, pbOutput, pulOutputLen);
    SecureWipe(answer);
    return copied;
}

// Both entry points send instruction 0x05 through ContainerKeyCommandWith with identical
// arguments.
TokenStatus CToken5105::ContainerKeyCommand(uint8_t bKeySelector, uint8_t bPair, uint16_t usAppId, uint16_t usContainerId,
                                            uint8_t bFlag, const unsigned char* pbData, CK_ULONG ulDataLen,
                                            unsigned char* pbOutput, CK_ULONG* pulOutputLen) {
    return ContainerKeyCommandWith(0x05, bKeySelector, bPair, usAppId, usContainerId, bFlag, pbData, ulDataLen,
                                   pbOutput, pulOutputLen);
}

TokenStatus CToken5105::ContainerKeyCommandEx(uint8_t bKeySelector, uint8_t bPair, uint16_t usAppId,
                                              uint16_t usContainerId, uint8_t bFlag, const unsigned char* pbData,
                                              CK_ULONG ulDataLen, unsigned char* pbOutput, CK_ULONG* pulOutputLen) {
    // The same command; the two-byte length field already carries the longer data.
    return ContainerKeyCommandWith(0x05, bKeySelector, bPair, usAppId, usContainerId, bFlag, pbData, ulDataLen,
                                   pbOutput, pulOutputLen);
}

// A null or empty blob is refused. P1 carries the key type and P2 the usage, and the access code
// goes first, as for the other privileged commands.
TokenStatus CToken5105::ImportWrappedKeyPair(uint8_t bKeyType, uint8_t bUsage, uint16_t usAppId, uint16_t usContainerId,
                                             uint32_t ulWrapAlgId, uint16_t usKeyIndex, uint32_t ulKeyBits,
                                             const unsigned char* pbBlob, CK_ULONG ulBlobLen) {
    if (pbBlob == nullptr || ulBlobLen == 0 || ulBlobLen > kMaxDataField - 16)
        return CKR_ARGUMENTS_BAD;
    const TokenStatus access = SendAccessCode();
    if (access != kSwSuccess)
        return access;
    ApduBuilder command = ApduBuilder::Command(0x80, 0x57, bKeyType, bUsage);
    command.U16(usAppId)
        .U16(usContainerId)
        .U32(ulWrapAlgId)
        .U16(usKeyIndex)
        .U32(ulKeyBits)
        .U32(static_cast<uint32_t>(ulBlobLen))
        .Bytes(pbBlob, ulBlobLen);
    command.EndData();
    return SendCommand(command.Get());
}

// P2 is 1 for the signing pair, 0 otherwise. CKR_BUFFER_TOO_SMALL is passed through so the caller
// can retry with the needed length; every other status collapses to CKR_OK or CKR_FUNCTION_FAILED.
TokenStatus CToken5105::GenRsaKeyPairEx(bool bSigning, uint16_t usAppId, uint16_t usContainerId, uint16_t usModulusBits,
                                        unsigned char* pbPublicKey, CK_ULONG* pulPublicKeyLen) {
    if (pbPublicKey == nullptr || pulPublicKeyLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    const TokenStatus access = SendAccessCode();
    if (access != kSwSuccess)
        return access;
    ApduBuilder command(CommandFromTemplate("8055 00%02x 000006", {bSigning ? 1ul : 0ul}));
    command.U16(usAppId).U16(usContainerId).U16(usModulusBits).U16(0);
    const TokenStatus status = SendCommand(command.Get(), pbPublicKey, pulPublicKeyLen);
    if (status == CKR_BUFFER_TOO_SMALL)
        return status;
    return status == kSwSuccess ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The modulus bits go as the two data bytes, and the trailing 0000 asks for the whole answer. The
// answer carries private key material, so the local copy is wiped on both paths.
TokenStatus CToken5105::GenExtRsaKey(uint16_t usModulusBits, unsigned char* pbKeyPair, CK_ULONG* pulKeyPairLen) {
    if (pulKeyPairLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::vector<uint8_t> answer;
    const TokenStatus status =
        SendForAnswer(CommandFromTemplate("8052 0000 000002 %04x 0000", {usModulusBits}), answer);
    if (status != kSwSuccess) {
        SecureWipe(answer);
        return status;
    }
    const TokenStatus copied = CopyAnswer(answer, pbKeyPair, pulKeyPairLen);
    SecureWipe(answer);
    return copied;
}

// Every size follows the modulus. For 2048 bits the data is the 4-byte bit count, a 256-byte
// modulus, the 4-byte exponent, a 256-byte private exponent, five 128-byte CRT parts and the
// 4-byte input length: 1164 bytes before the input. The command holds the whole private key, so it
// is wiped on every exit after it is built.
TokenStatus CToken5105::ExtRsaPriKeyOperation(uint32_t ulModulusBits, const unsigned char* pbModulus,
                                              const unsigned char* pbExponent, const unsigned char* pbPrivateExponent,
                                              const unsigned char* pbPrime1, const unsigned char* pbPrime2,
                                              const unsigned char* pbExponent1, const unsigned char* pbExponent2,
                                              const unsigned char* pbCoefficient, const unsigned char* pbInput,
                                              CK_ULONG ulInputLen, unsigned char* pbOutput, CK_ULONG* pulOutputLen) {
    if (BadModulusBits(ulModulusBits) || !pbModulus || !pbExponent || !pbPrivateExponent || !pbPrime1 || !pbPrime2 ||
        !pbExponent1 || !pbExponent2 || !pbCoefficient || (pbInput == nullptr && ulInputLen != 0) ||
        pulOutputLen == nullptr || ulInputLen > kMaxDataField)
        return CKR_ARGUMENTS_BAD;
    const size_t full = ulModulusBits / 8;
    const size_t half = ulModulusBits / 16;
    ApduBuilder command = ApduBuilder::Command(0x80, 0x62, 0x00, 0x00);
    command.U32(ulModulusBits)
        .Bytes(pbModulus, full)
        .Bytes(pbExponent, kExponentSize)
        .Bytes(pbPrivateExponent, full)
        .Bytes(pbPrime1, half)
        .Bytes(pbPrime2, half)
        .Bytes(pbExponent1, half)
        .Bytes(pbExponent2, half)
        .Bytes(pbCoefficient, half)
        .U32(static_cast<uint32_t>(ulInputLen))
        .Bytes(pbInput, ulInputLen);
    if (!command.EndData()) {
        SecureWipe(command.Get());
        return CKR_ARGUMENTS_BAD;
    }
    command.U16(0);
    const TokenStatus status = SendCommand(command.Get(), pbOutput, pulOutputLen);
    SecureWipe(command.Get());
    return status;
}

} // namespace keycore
