/*
 * Drives one token model over APDU exchanges and maps its status words to PKCS#11 results.
 * TransmitApdu sends a frame, wipes its answer copy, and splits the data from the trailing
 * two-byte status word; SendCommand folds that outcome into one TokenStatus. The application id in
 * m_usAppId is set by GetApplicationId, either directly or through EnsureApplication, and is
 * passed to the PIN, container and key commands, so those commands rely on the application having
 * been opened first. m_tokenInfo.flags carries the PIN state that GetPinInfo, Login and SetPin
 * keep in step with the token. A successful administrator Login or SetPin stores the PIN that
 * InitPin later needs.
 */
#include "device/token5105.h"

#include "device/apdu_builder.h"
#include "device/der_encode.h"
#include "device/mechanism_table.h"
#include "device/token_identity.h"
#include "device/usb_endpoints.h"
#include "runtime/fatal_assert.h"
#include "runtime/random_hex_name.h"
#include "runtime/secure_wipe.h"

#include <mbedtls/md5.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

namespace keycore {

namespace {

// The pause BeginExchange takes after TestAndSet returns true and before it returns true itself.
constexpr auto kAbandonedExchangeSettle = std::chrono::milliseconds(50);

// The status word of a protected PIN command whose MAC was good but whose new PIN the token will
// not keep.
constexpr TokenStatus kSwWrongData = 0x6A80;

constexpr const char* kManufacturerId = "Quorvel Technologies Co., Ltd.";
constexpr const char* kModel = "Orvex5100GMG";
constexpr const char* kFallbackContainerName = "6AC5EC82F50C4fd380A9";
// NewContainerName keeps this many characters of the random name; when RandomHexName fails, the
// fallback name is used unchanged.
constexpr size_t kContainerNameLength = 20;

// Byte offsets into the GetDevInfo answer. The label and serial are copied for the size of their
// CK_TOKEN_INFO fields, and four version bytes sit at kDevInfoVersions (hardware major and minor,
// then firmware major and minor). The total and free space are 32-bit big-endian values.
constexpr size_t kDevInfoBufferSize = 1024;
constexpr size_t kDevInfoLabel = 132;
constexpr size_t kDevInfoSerial = 164;
constexpr size_t kDevInfoVersions = 196;
constexpr size_t kDevInfoTotalSpace = 216;
constexpr size_t kDevInfoFreeSpace = 220;
// The device-information answer must reach the end of the free-space field.
constexpr size_t kDevInfoMinimum = kDevInfoFreeSpace + 4;

// Buffer for EnumApplication; only the first zero-terminated name in it is used.
constexpr size_t kApplicationListSize = 264;
// The largest DER private key that ImportRsaKeyObject lets EncodeRsaPrivateKey write.
constexpr size_t kRsaDerCapacity = 1536;
constexpr uint32_t kSm4EcbAlgId = 0x401;
constexpr uint8_t kRsaKeyType = 1;
// The answer buffer of ExportRsaPublicKey, and also the slack that GenerateRsaPublicKey adds
// beyond the modulus and exponent.
constexpr size_t kPublicKeyAnswerSize = 512;
constexpr size_t kRsaExponentSize = 4;

// Big-endian, so bytes 00 00 08 00 give 2,048.
uint32_t ReadBe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// The result is blank-padded with no terminator, and text longer than the field is cut to fit.
void CopyPadded(CK_UTF8CHAR* field, size_t fieldSize, const char* text) {
    std::memset(field, ' ', fieldSize);
    std::memcpy(field, text, std::min(fieldSize, std::strlen(text)));
}

// Fills a buffer of len + 1 bytes with the PIN and the NUL the command layer expects; the buffer
// wipes itself when it goes out of scope.
void CopyTerminated(SecureBytes& copy, const void* pin, CK_ULONG len) {
    // The copy is skipped for a zero length, so a null pin with length 0 never reaches memcpy; the
    // caller must size copy to len + 1 bytes.
    if (len != 0)
        std::memcpy(copy.data(), pin, len);
    copy.data()[len] = 0;
}

// Counts whole bytes after the leading zero bytes. A 257-byte modulus with one leading zero gives
// 2,048, and a top byte of 0x01 still counts as 8 bits.
size_t SignificantBits(const unsigned char* value, CK_ULONG len) {
    size_t i = 0;
    while (i < len && value[i] == 0)
        ++i;
    return (len - i) * 8;
}

// Runs one key-pair generation command and unpacks its answer: the modulus (bits/8 bytes) followed
// by the 4-byte public exponent.
template <typename Generate>
CK_RV GenerateRsaPublicKey(Generate generate, CK_ULONG ulModulusBits, CK_ULONG* pulExponent, unsigned char* pbModulus,
                           CK_ULONG* pulModulusLen) {
    // The bit count must be a non-zero multiple of 8 no larger than 0xFFFF, so the uint16_t cast
    // below loses nothing.
    if (pulExponent == nullptr || pbModulus == nullptr || pulModulusLen == nullptr || ulModulusBits == 0 ||
        ulModulusBits > 0xFFFF || ulModulusBits % 8 != 0)
        return CKR_ARGUMENTS_BAD;
    // Room for the modulus, the exponent and kPublicKeyAnswerSize more bytes; for example, 2,048
    // bits give 256 + 4 + 512 = 772 bytes.
    std::vector<unsigned char> answer(ulModulusBits / 8 + kRsaExponentSize + kPublicKeyAnswerSize);
    CK_ULONG answerLen = answer.size();
    const TokenStatus status = generate(static_cast<uint16_t>(ulModulusBits), answer.data(), &answerLen);
    // Anything generate returns other than CKR_OK is passed back as the result, so the lambdas map
    // status words before returning.
    if (status != CKR_OK)
        return status;
    const CK_ULONG modulusLen = ulModulusBits / 8;
    if (answerLen < modulusLen + kRsaExponentSize)
        return CKR_DEVICE_ERROR;
    // This is checked only after the generation command has run; the caller learns the needed
    // length, and the answer is dropped.
    if (*pulModulusLen < modulusLen) {
        *pulModulusLen = modulusLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbModulus, answer.data(), modulusLen);
    *pulModulusLen = modulusLen;
    *pulExponent = ReadBe32(answer.data() + modulusLen);
    return CKR_OK;
}

} // namespace

CToken5105::CToken5105(CSlot* pSlot, const std::string& devicePath, bool /*bSlotFlag*/)
    : CTokenBase(pSlot, devicePath) {
    // kInitialTokenFlags seeds the flags that the PIN methods adjust later.
    m_tokenInfo.flags = kInitialTokenFlags;
    size_t count = 0;
    // Fills m_mechanisms from the shared mechanism rows; for a repeated type, emplace keeps the
    // first row.
    const MechanismRow* rows = TokenMechanismRows(&count);
    for (size_t i = 0; i < count; ++i)
        m_mechanisms.emplace(rows[i].type, rows[i].info);
}

CToken5105::~CToken5105() = default;

TokenStatus CToken5105::SendCommand(const std::vector<uint8_t>& command, unsigned char* pbData, CK_ULONG* pulDataLen) {
    // kApduBufferTooSmall becomes CKR_BUFFER_TOO_SMALL, any other negative value becomes
    // kSwTransportFailure, and a non-negative value is the token's status word.
    const long result = TransmitApdu(command.data(), command.size(), pbData, pulDataLen, kCommandTimeoutMs);
    if (result == kApduBufferTooSmall)
        return CKR_BUFFER_TOO_SMALL;
    if (result < 0)
        return kSwTransportFailure;
    return static_cast<TokenStatus>(result);
}

long CToken5105::TransmitApdu(const unsigned char* pbCommand, CK_ULONG ulCommandLen, unsigned char* pbData,
                              CK_ULONG* pulDataLen, CK_ULONG ulTimeoutMs) {
    // An empty or null command never reaches the transport.
    if (pbCommand == nullptr || ulCommandLen == 0)
        return kApduTransportFailure;
    std::array<unsigned char, kApduAnswerCapacity> answer;
    CK_ULONG answerLen = answer.size();
    const CK_RV rv = TransmitFrame(pbCommand, ulCommandLen, answer.data(), &answerLen, ulTimeoutMs);
    // Wipes the answer copy on every return below, including the failure paths.
    struct WipeAnswer {
        std::array<unsigned char, kApduAnswerCapacity>& bytes;
        ~WipeAnswer() { SecureWipe(bytes.data(), bytes.size()); }
    } wipe{answer};
    // A transport that reports more than the buffer holds is treated as broken, never trusted.
    if (rv != CKR_OK || answerLen < 2 || answerLen > answer.size())
        return kApduTransportFailure;
    // The answer is the data followed by the two status bytes.
    const CK_ULONG dataLen = answerLen - 2;
    // A null pulDataLen drops the data, while a null pbData with a length pointer only reports how
    // many data bytes came back.
    if (pulDataLen != nullptr) {
        if (pbData != nullptr) {
            if (*pulDataLen < dataLen) {
                *pulDataLen = dataLen;
                return kApduBufferTooSmall;
            }
            if (dataLen != 0)
                std::memcpy(pbData, answer.data(), dataLen);
        }
        *pulDataLen = dataLen;
    }
    // The status word comes from the last two bytes, so 0x63 0xC2 gives 0x63C2.
    return static_cast<long>(answer[answerLen - 2]) << 8 | answer[answerLen - 1];
}

// Writes the header, the data and EndData, then a 16-bit Le only when record.le is not negative; a
// negative le sends no Le field.
std::vector<uint8_t> CToken5105::BuildApdu(const APDU_RECORD& record) {
    ApduBuilder command = ApduBuilder::Command(record.cla, record.ins, record.p1, record.p2);
    command.Bytes(record.data);
    command.EndData();
    if (record.le >= 0)
        command.U16(static_cast<uint32_t>(record.le));
    return std::move(command.Get());
}

TokenStatus CToken5105::TransmitSecure(const APDU_RECORD& record, unsigned char* pbAnswer, CK_ULONG* pulAnswerLen) {
    // Data longer than 65,535 bytes is refused before any command is built.
    if (record.data.size() > 0xFFFF)
        return CKR_ARGUMENTS_BAD;
    return SendCommand(BuildApdu(record), pbAnswer, pulAnswerLen);
}

// Index 0 holds the administrator byte and index 1 the user byte.
CK_RV CToken5105::SetPinTypeBytes(uint8_t bAdminPinType, uint8_t bUserPinType) {
    m_pinTypeBytes[0] = bAdminPinType;
    m_pinTypeBytes[1] = bUserPinType;
    return CKR_OK;
}

int CToken5105::PinTypeByte(int pinType) const {
    // Indexing by pin type matches SetPinTypeBytes only while kPinTypeAdmin is 0 and kPinTypeUser
    // is 1; any other type gives -1.
    if (pinType == kPinTypeAdmin || pinType == kPinTypeUser)
        return m_pinTypeBytes[pinType];
    return -1;
}

CK_RV CToken5105::Lock() {
    // The mutex reports 0 for success, and anything else becomes CKR_CANT_LOCK.
    return m_deviceMutex.Lock() == 0 ? CKR_OK : CKR_CANT_LOCK;
}

CK_RV CToken5105::Unlock() {
    return m_deviceMutex.Unlock() == 0 ? CKR_OK : CKR_CANT_LOCK;
}

// Returns the 16 MD5 bytes of the data, or an empty vector for null data; a digest byte of 0xFF is
// stored as 0xFE, so no identifier byte is ever 0xFF.
std::vector<unsigned char> CToken5105::HashToId(const unsigned char* pbData, CK_ULONG ulDataLen) {
    if (pbData == nullptr)
        return {};
    std::vector<unsigned char> id(16);
    mbedtls_md5_ret(pbData, ulDataLen, id.data());
    // 0xFF is avoided in identifiers that end up in names on the token.
    std::replace(id.begin(), id.end(), static_cast<unsigned char>(0xFF), static_cast<unsigned char>(0xFE));
    return id;
}

CK_RV CToken5105::Finalize() {
    return CKR_OK;
}

CK_RV CToken5105::FailedExchange(TokenStatus status) {
    // Only a transport failure is examined further, with DeviceLeft choosing between
    // CKR_DEVICE_REMOVED and CKR_DEVICE_ERROR; every token status word becomes CKR_GENERAL_ERROR.
    if (status != kSwTransportFailure)
        return CKR_GENERAL_ERROR;
    return DeviceLeft() ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
}

CK_RV CToken5105::EnsureApplication() {
    // Opens the application once and afterwards answers from m_bAppOpened; when opening fails,
    // DeviceLeft decides between CKR_DEVICE_REMOVED and CKR_GENERAL_ERROR.
    if (m_bAppOpened)
        return CKR_OK;
    if (CK_RV rv = LoadApplicationName(); rv != CKR_OK)
        return rv;
    // GetApplicationId reports failure through m_bAppOpened, which is checked next.
    GetApplicationId();
    if (m_bAppOpened)
        return CKR_OK;
    return DeviceLeft() ? CKR_DEVICE_REMOVED : CKR_GENERAL_ERROR;
}

CK_RV CToken5105::LoadApplicationName() {
    // The name is cached after the first success; a failed load leaves m_bAppNameLoaded false, so
    // the next call enumerates again.
    if (m_bAppNameLoaded)
        return CKR_OK;
    char names[kApplicationListSize] = {};
    CK_ULONG len = sizeof names;
    if (const TokenStatus status = EnumApplication(names, &len); status != kSwSuccess)
        return FailedExchange(status);
    // Only the first name is kept, bounded by both the reported length and the buffer, so an
    // unterminated answer is still cut off.
    const size_t nameLen = strnlen(names, std::min<size_t>(len, sizeof names));
    if (nameLen == 0)
        return CKR_GENERAL_ERROR;
    m_appName.assign(names, nameLen);
    m_bAppNameLoaded = true;
    return CKR_OK;
}

uint16_t CToken5105::GetApplicationId() {
    // Unlike EnsureApplication, this opens the application on every call and overwrites m_usAppId
    // and m_bAppOpened with the outcome; a failure resets both and returns 0.
    if (!m_bAppNameLoaded && LoadApplicationName() != CKR_OK) {
        m_usAppId = 0;
        m_bAppOpened = false;
        return 0;
    }
    uint16_t appId = 0;
    // Only appId is asked for; the other outputs of OpenApplication are not needed.
    if (OpenApplication(m_appName.c_str(), &appId, nullptr, nullptr, nullptr, nullptr) == kSwSuccess) {
        m_usAppId = appId;
        m_bAppOpened = true;
    } else {
        m_usAppId = 0;
        m_bAppOpened = false;
    }
    return m_usAppId;
}

// One rule for every process, taken from the token's counters alone: COUNT_LOW once a try is
// spent, FINAL_TRY as well when one is left, LOCKED alone when none is. Flags left from this
// process's own failed logins never add to it.
void CToken5105::UpdatePinFlags(uint8_t bPinType, uint8_t bMaxRetries, uint8_t bTriesLeft) {
    const bool user = bPinType == kPinTypeUser;
    const CK_FLAGS locked = user ? CKF_USER_PIN_LOCKED : CKF_SO_PIN_LOCKED;
    const CK_FLAGS countLow = user ? CKF_USER_PIN_COUNT_LOW : CKF_SO_PIN_COUNT_LOW;
    const CK_FLAGS finalTry = user ? CKF_USER_PIN_FINAL_TRY : CKF_SO_PIN_FINAL_TRY;
    CK_FLAGS& flags = m_tokenInfo.flags;
    // Example with a maximum of 10: 10 tries left set nothing, 5 set COUNT_LOW, 1 adds FINAL_TRY,
    // and 0 gives LOCKED alone.
    flags &= ~(locked | countLow | finalTry);
    if (bTriesLeft == 0)
        flags |= locked;
    else if (bTriesLeft < bMaxRetries)
        // A token reporting as many tries as its maximum (or more) is taken as untouched.
        flags |= bTriesLeft == 1 ? countLow | finalTry : countLow;
}

CK_RV CToken5105::GetPinInfo(AUX_PIN_INFO_PTR pInfo) {
    KEYCORE_ASSERT(pInfo != nullptr, "virtual CK_RV CToken5105::GetPinInfo(AUX_PIN_INFO_PTR)");
    // Reopens the application to get a current id; if that fails, the queries go out with id 0.
    const uint16_t appId = GetApplicationId();
    uint8_t soMax = 0, soLeft = 0, soDefault = 0;
    uint8_t userMax = 0, userLeft = 0, userDefault = 0;
    // Both queries must succeed before pInfo or the flags are written, so either failure leaves
    // them as they were.
    if (QueryPinInfo(kPinTypeAdmin, appId, &soMax, &soLeft, &soDefault) != kSwSuccess)
        return CKR_GENERAL_ERROR;
    if (QueryPinInfo(kPinTypeUser, appId, &userMax, &userLeft, &userDefault) != kSwSuccess)
        return CKR_GENERAL_ERROR;
    pInfo->bSOPinMaxRetries = soMax;
    pInfo->bSOPinCurCounter = soLeft;
    pInfo->bUserPinMaxRetries = userMax;
    pInfo->bUserPinCurCounter = userLeft;
    // The flags of both PINs are rebuilt from the fresh counters.
    UpdatePinFlags(kPinTypeUser, userMax, userLeft);
    UpdatePinFlags(kPinTypeAdmin, soMax, soLeft);
    // A non-zero default indicator from the user query sets CKF_USER_PIN_TO_BE_CHANGED, and zero
    // clears it.
    if (userDefault != 0)
        m_tokenInfo.flags |= CKF_USER_PIN_TO_BE_CHANGED;
    else
        m_tokenInfo.flags &= ~static_cast<CK_FLAGS>(CKF_USER_PIN_TO_BE_CHANGED);
    pInfo->ulTokenFlags = m_tokenInfo.flags;
    return CKR_OK;
}

CK_RV CToken5105::Login(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    // A null PIN is accepted only with length 0.
    if (pPin == nullptr && ulPinLen != 0)
        return CKR_ARGUMENTS_BAD;
    const bool user = userType == CKU_USER;
    const uint8_t pinType = user ? kPinTypeUser : kPinTypeAdmin;
    SecureBytes pin(static_cast<size_t>(ulPinLen) + 1);
    // The PIN is copied into a self-wiping buffer with a terminating zero.
    CopyTerminated(pin, pPin, ulPinLen);
    // Whatever the outcome, the cached administrator PIN is no longer known to be the token's.
    if (!user)
        ForgetSoPin();
    // Uses m_usAppId as the last GetApplicationId left it; this method does not reopen the
    // application.
    const TokenStatus status = VerifyPin(pinType, m_usAppId, reinterpret_cast<const char*>(pin.data()), ulPinLen);
    CK_FLAGS& flags = m_tokenInfo.flags;
    if (status == kSwSuccess) {
        // Only a verified administrator PIN is cached, for later use by InitPin.
        if (!user)
            CacheSoPin(pin.data(), ulPinLen);
        return CKR_OK;
    }
    // Status words 0x63C0 to 0x63CF map to CKR_PIN_INCORRECT. For the user, LOCKED is cleared and
    // COUNT_LOW is set; for the administrator, all three SO flags are cleared.
    if (status >= 0x63C0 && status <= 0x63CF) {
        if (user)
            flags = (flags & ~static_cast<CK_FLAGS>(CKF_USER_PIN_LOCKED)) | CKF_USER_PIN_COUNT_LOW;
        else
            flags &= ~static_cast<CK_FLAGS>(CKF_SO_PIN_LOCKED | CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY);
        return CKR_PIN_INCORRECT;
    }
    switch (status) {
    // 0x6983 marks the PIN as locked and clears its COUNT_LOW and FINAL_TRY flags.
    case 0x6983:
        if (user)
            flags =
                (flags | CKF_USER_PIN_LOCKED) & ~static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
        else
            flags = (flags | CKF_SO_PIN_LOCKED) & ~static_cast<CK_FLAGS>(CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY);
        return CKR_PIN_LOCKED;
    case 0x6984:
    case 0x698A:
    case 0x6A80:
    case 0x6A86:
        return CKR_DATA_INVALID;
    case 0x6581:
        return CKR_DEVICE_REMOVED;
    // Any other word, including a transport failure, is sorted by FailedExchange.
    default:
        return FailedExchange(status);
    }
}

bool CToken5105::BeginExchange() {
    // The shared flag is opened on first use, under a name derived from the device path.
    if (!m_exchangeUnderWay.IsOpen())
        m_exchangeUnderWay.OpenOrCreate(ExchangeFlagName(m_devicePath));
    // A false TestAndSet makes BeginExchange fail without waiting.
    if (!m_exchangeUnderWay.TestAndSet())
        return false;
    // A transfer the dead process had handed over before it died may still be on its way to the
    // device; it lands before the resynchronisation, not in the middle of the next exchange.
    std::this_thread::sleep_for(kAbandonedExchangeSettle);
    return true;
}

void CToken5105::EndExchange() {
    m_exchangeUnderWay.Clear();
}

void CToken5105::ForgetSoPin() {
    // Wipes the whole cache; an empty cache is marked by a zero first byte.
    SecureWipe(m_soPinCache, sizeof m_soPinCache);
}

void CToken5105::CacheSoPin(const unsigned char* pbPin, CK_ULONG ulPinLen) {
    ForgetSoPin();
    // Rejects a null, empty, too long or NUL-containing PIN, which leaves the cache empty after
    // the wipe above. A zero byte inside would read back as a shorter PIN through the first-byte
    // check and strnlen.
    if (pbPin == nullptr || ulPinLen == 0 || ulPinLen > kSoPinCacheSize || std::memchr(pbPin, 0, ulPinLen) != nullptr)
        return;
    std::memcpy(m_soPinCache, pbPin, ulPinLen);
}

CK_RV CToken5105::GetSoPinCache(unsigned char pbPin[kSoPinCacheSize]) {
    // An empty cache is reported as CKR_GENERAL_ERROR before pbPin is checked.
    if (m_soPinCache[0] == 0)
        return CKR_GENERAL_ERROR;
    if (pbPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Copies all kSoPinCacheSize bytes, so a full-length PIN comes back without a terminator.
    std::memcpy(pbPin, m_soPinCache, kSoPinCacheSize);
    return CKR_OK;
}

CK_RV CToken5105::InitPin(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    SecureBytes soPin(kSoPinCacheSize + 1);
    // Needs an administrator PIN cached on this object by a successful administrator Login or
    // SetPin; without one, InitPin fails before looking at its arguments.
    const CK_RV cached = GetSoPinCache(soPin.data());
    if (cached != CKR_OK)
        return cached;
    if (pPin == nullptr && ulPinLen != 0)
        return CKR_ARGUMENTS_BAD;
    // The new PIN is NUL-terminated in its own self-wiping buffer.
    SecureBytes newPin(static_cast<size_t>(ulPinLen) + 1);
    CopyTerminated(newPin, pPin, ulPinLen);
    // strnlen stops at the cache size when the cached PIN fills the whole cache.
    const size_t soLen = strnlen(reinterpret_cast<const char*>(soPin.data()), kSoPinCacheSize);
    const TokenStatus status = UnblockPin(m_usAppId, reinterpret_cast<const char*>(newPin.data()), ulPinLen,
                                          reinterpret_cast<const char*>(soPin.data()), soLen);
    if (status == kSwSuccess)
        return CKR_OK;
    // The MAC proved the administrator PIN; the token refused the new user PIN itself.
    return status == kSwWrongData ? CKR_PIN_INVALID : CKR_GENERAL_ERROR;
}

CK_RV CToken5105::SetPin(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                         CK_ULONG ulNewLen) {
    if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0))
        return CKR_ARGUMENTS_BAD;
    // Both PINs are copied before the caller's buffers are wiped below, so the caller's PINs are
    // gone even when the change fails.
    SecureBytes oldPin(static_cast<size_t>(ulOldLen) + 1);
    CopyTerminated(oldPin, pOldPin, ulOldLen);
    SecureBytes newPin(static_cast<size_t>(ulNewLen) + 1);
    CopyTerminated(newPin, pNewPin, ulNewLen);
    // The callers' copies are not needed any more and are cleared as early as possible.
    if (ulOldLen != 0)
        SecureWipe(pOldPin, ulOldLen);
    if (ulNewLen != 0)
        SecureWipe(pNewPin, ulNewLen);
    const bool user = userType == CKU_USER;
    // ChangePin uses m_usAppId without reopening the application.
    const TokenStatus status =
        ChangePin(user ? kPinTypeUser : kPinTypeAdmin, m_usAppId, reinterpret_cast<const char*>(newPin.data()),
                  ulNewLen, reinterpret_cast<const char*>(oldPin.data()), ulOldLen);
    const CK_FLAGS locked = user ? CKF_USER_PIN_LOCKED : CKF_SO_PIN_LOCKED;
    const CK_FLAGS countLow = user ? CKF_USER_PIN_COUNT_LOW : CKF_SO_PIN_COUNT_LOW;
    const CK_FLAGS finalTry = user ? CKF_USER_PIN_FINAL_TRY : CKF_SO_PIN_FINAL_TRY;
    CK_FLAGS& flags = m_tokenInfo.flags;
    if (status == kSwSuccess) {
        // InitPin proves the administrator with the cached PIN, so the cache follows the change.
        if (!user)
            CacheSoPin(newPin.data(), ulNewLen);
        // Success clears all three flags of the changed PIN.
        flags &= ~(locked | countLow | finalTry);
        return CKR_OK;
    }
    // 0x6983 marks the PIN as locked and clears COUNT_LOW and FINAL_TRY.
    if (status == 0x6983) {
        flags = (flags | locked) & ~(countLow | finalTry);
        return CKR_PIN_LOCKED;
    }
    if (status >= 0x63C0 && status <= 0x63CF) {
        // A status from 0x63C0 to 0x63CF clears LOCKED and sets COUNT_LOW, but leaves FINAL_TRY as
        // it was.
        flags = (flags & ~locked) | countLow;
        return CKR_PIN_INCORRECT;
    }
    // The MAC proved the old PIN; the token refused the new one itself.
    if (status == kSwWrongData)
        return CKR_PIN_INVALID;
    // Any other status, including a transport failure, gives CKR_GENERAL_ERROR, with no removal
    // check.
    return CKR_GENERAL_ERROR;
}

// The result of a key-generation command (its status word, or the result code the exchange-pair
// command gives): success, a short answer buffer (the caller asks again), a failed exchange (the caller
// tells a pulled token from a broken answer), or a refusal. A status word never goes on as a result code.
CK_RV CToken5105::GenerationResult(TokenStatus status) {
    if (status == kSwSuccess || status == CKR_OK)
        return CKR_OK;
    if (status == CKR_BUFFER_TOO_SMALL)
        return CKR_BUFFER_TOO_SMALL;
    // Anything else, such as a token refusal, gives CKR_FUNCTION_FAILED.
    return status == kSwTransportFailure ? CKR_DEVICE_ERROR : CKR_FUNCTION_FAILED;
}

CK_RV CToken5105::GenerateRsaKeyPair(uint16_t usContainerId, CK_ULONG ulModulusBits, CK_ULONG* pulExponent,
                                     unsigned char* pbModulus, CK_ULONG* pulModulusLen) {
    // Refused when there is no slot; the lambda forwards to the signature-pair command and maps
    // its status through GenerationResult.
    if (m_pSlot == nullptr)
        return CKR_GENERAL_ERROR;
    return GenerateRsaPublicKey(
        [&](uint16_t usBits, unsigned char* pbAnswer, CK_ULONG* pulAnswerLen) {
            return GenerationResult(GenRsaKeyPair(m_usAppId, usContainerId, usBits, pbAnswer, pulAnswerLen));
        },
        ulModulusBits, pulExponent, pbModulus, pulModulusLen);
}

CK_RV CToken5105::GenerateRsaKeyPairEx(uint16_t usContainerId, CK_ULONG ulModulusBits, CK_ULONG* pulExponent,
                                       unsigned char* pbModulus, CK_ULONG* pulModulusLen) {
    // Uses the same checks and unpacking as GenerateRsaKeyPair; only the command differs.
    if (m_pSlot == nullptr)
        return CKR_GENERAL_ERROR;
    return GenerateRsaPublicKey(
        [&](uint16_t usBits, unsigned char* pbAnswer, CK_ULONG* pulAnswerLen) {
            // The exchange pair of the container (P2 0); GenerateRsaKeyPair makes the signature pair.
            return GenerationResult(GenRsaKeyPairEx(false, m_usAppId, usContainerId, usBits, pbAnswer, pulAnswerLen));
        },
        ulModulusBits, pulExponent, pbModulus, pulModulusLen);
}

std::string CToken5105::NewContainerName() {
    // Takes the first kContainerNameLength characters, so kRandomHexNameMinCapacity must be at
    // least 20.
    char name[kRandomHexNameMinCapacity] = {};
    if (RandomHexName(name, sizeof name) != CKR_OK)
        return kFallbackContainerName;
    return std::string(name, kContainerNameLength);
}

CK_RV CToken5105::CreateContainerNamed(std::string& name, uint16_t* pusContainerId) {
    if (pusContainerId == nullptr)
        return CKR_GENERAL_ERROR;
    // An empty name asks for a generated one; name is written back only when the container was
    // created.
    std::string wanted = name.empty() ? NewContainerName() : name;
    uint16_t containerId = 0;
    // A token refusal and a transport failure both give CKR_GENERAL_ERROR.
    if (CreateContainer(m_usAppId, wanted.c_str(), &containerId) != kSwSuccess)
        return CKR_GENERAL_ERROR;
    name = wanted;
    *pusContainerId = containerId;
    return CKR_OK;
}

CK_RV CToken5105::Reserved1() {
    return CKR_OK;
}

CK_RV CToken5105::ImportRsaKeyObject(const unsigned char* pbModulus, CK_ULONG ulModulusLen,
                                     const unsigned char* pbPublicExponent, CK_ULONG ulPublicExponentLen,
                                     const unsigned char* pbPrivateExponent, CK_ULONG ulPrivateExponentLen,
                                     const unsigned char* pbPrime1, CK_ULONG ulPrime1Len, const unsigned char* pbPrime2,
                                     CK_ULONG ulPrime2Len, const unsigned char* pbExponent1, CK_ULONG ulExponent1Len,
                                     const unsigned char* pbExponent2, CK_ULONG ulExponent2Len,
                                     const unsigned char* pbCoefficient, CK_ULONG ulCoefficientLen,
                                     std::string& containerName, uint16_t* pusContainerId, uint8_t bUsage) {
    if (pusContainerId == nullptr)
        return CKR_GENERAL_ERROR;
    // Room for the DER and the padding block added before encryption.
    SecureBytes der(kRsaDerCapacity + 16);
    // The encoder may use kRsaDerCapacity bytes, which leaves the last 16 for padding.
    CK_ULONG derLen = kRsaDerCapacity;
    // Version 0 is encoded, and a failed encoding ends the import before any container is touched.
    if (!EncodeRsaPrivateKey(0, pbModulus, ulModulusLen, pbPublicExponent, ulPublicExponentLen, pbPrivateExponent,
                             ulPrivateExponentLen, pbPrime1, ulPrime1Len, pbPrime2, ulPrime2Len, pbExponent1,
                             ulExponent1Len, pbExponent2, ulExponent2Len, pbCoefficient, ulCoefficientLen, der.data(),
                             &derLen))
        return CKR_GENERAL_ERROR;

    uint16_t containerId = 0;
    // With no name, a new container is created and its generated name is handed back to the
    // caller.
    if (containerName.empty()) {
        std::string name;
        if (CreateContainerNamed(name, &containerId) != CKR_OK)
            return CKR_GENERAL_ERROR;
        containerName = name;
        *pusContainerId = containerId;
    }
    // The container is opened even right after creation, and the id from this call is the one
    // reported.
    if (OpenContainer(m_usAppId, containerName.c_str(), &containerId) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    *pusContainerId = containerId;

    uint8_t transportKey[16];
    // The token-specific import key is built, loaded into the container and wiped at once, whether
    // or not SetSymmKey succeeds.
    token_identity::BuildImportTransportKey(transportKey);
    uint16_t keyIndex = 0;
    const TokenStatus keySet =
        SetSymmKey(m_usAppId, containerId, kSm4EcbAlgId, transportKey, sizeof transportKey, &keyIndex);
    SecureWipe(transportKey, sizeof transportKey);
    // Any refusal from here on gives CKR_DEVICE_ERROR, and a container created above is not
    // removed here.
    if (keySet != kSwSuccess)
        return CKR_DEVICE_ERROR;
    // Prepares the cipher on the token under the loaded key index with kSm4EcbAlgId.
    if (CipherInit(true, m_usAppId, containerId, keyIndex, kSm4EcbAlgId, nullptr, 0, 0, 0) != kSwSuccess)
        return CKR_DEVICE_ERROR;

    // Pads with between 1 and 16 bytes, each holding the pad count: a 1,190-byte DER gets 10 bytes
    // of 0x0A to reach 1,200, and a length that is already a multiple of 16 gets a whole block of
    // 0x10.
    const size_t pad = 16 - derLen % 16;
    std::memset(der.data() + derLen, static_cast<int>(pad), pad);
    const CK_ULONG paddedLen = derLen + pad;
    SecureBytes blob(paddedLen + 16);
    CK_ULONG blobLen = blob.size();
    if (CipherSingle(true, m_usAppId, containerId, keyIndex, der.data(), paddedLen, blob.data(), &blobLen) !=
        kSwSuccess)
        return CKR_DEVICE_ERROR;
    // Rounds the reported length up to a whole block without going past the buffer, so 1,201
    // becomes 1,216.
    blobLen = std::min<CK_ULONG>((blobLen + 15) / 16 * 16, blob.size());

    // The bit length comes from the modulus bytes after leading zeros, and a null modulus gives 0.
    const size_t modulusBits = pbModulus != nullptr ? SignificantBits(pbModulus, ulModulusLen) : 0;
    // The blob goes in with the key type, the usage, and the key index that encrypted it.
    if (ImportWrappedKeyPair(kRsaKeyType, bUsage, m_usAppId, containerId, kSm4EcbAlgId, keyIndex,
                             static_cast<uint32_t>(modulusBits), blob.data(), blobLen) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

CK_RV CToken5105::Unsupported1() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CToken5105::Unsupported2() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CToken5105::Unsupported3() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CToken5105::Unsupported4() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CToken5105::Unsupported5() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CToken5105::Unsupported6() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken5105::RsaPrivateOperation(uint16_t usContainerId, const unsigned char* pbData, CK_ULONG ulDataLen,
                                      unsigned char* pbOutput, CK_ULONG* pulOutputLen, uint8_t bKeyUsage) {
    if (pbData == nullptr || pbOutput == nullptr || pulOutputLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Usage 2 is forced when none is given or the data is 128 or 256 bytes long; otherwise
    // bKeyUsage is passed on.
    const uint8_t usage = (bKeyUsage == 0 || ulDataLen == 128 || ulDataLen == 256) ? 2 : bKeyUsage;
    // The result is CKR_OK even when signing fails, so a zero *pulOutputLen is then the only sign
    // of failure.
    if (RsaSignData(m_usAppId, usContainerId, usage, pbData, ulDataLen, pbOutput, pulOutputLen) != kSwSuccess)
        *pulOutputLen = 0; // nothing came back
    return CKR_OK;
}

CK_RV CToken5105::ExportRsaPublicKey(const std::string& containerName, unsigned char* pbModulus,
                                     CK_ULONG* pulModulusLen, unsigned char* pbExponent, CK_ULONG* pulExponentLen,
                                     CK_ULONG ulKeySelector) {
    if (pbModulus == nullptr || pulModulusLen == nullptr || pbExponent == nullptr || pulExponentLen == nullptr)
        return CKR_GENERAL_ERROR;
    // A failed exchange is CKR_DEVICE_ERROR, a refused command CKR_GENERAL_ERROR.
    uint16_t containerId = 0;
    const TokenStatus opened = OpenContainer(m_usAppId, containerName.c_str(), &containerId);
    if (opened != kSwSuccess)
        return opened == kSwTransportFailure ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR;
    // Answer layout: a 4-byte big-endian bit length, the modulus, then the 4-byte exponent; 2,048
    // bits need 4 + 256 + 4 = 264 bytes.
    unsigned char answer[kPublicKeyAnswerSize];
    CK_ULONG answerLen = sizeof answer;
    const TokenStatus exported = ExportPublicKey(m_usAppId, containerId, ulKeySelector, answer, &answerLen);
    if (exported == kSwTransportFailure)
        return CKR_DEVICE_ERROR;
    if (exported != kSwSuccess || answerLen < 4)
        return CKR_GENERAL_ERROR;
    const CK_ULONG modulusLen = ReadBe32(answer) / 8;
    // A short answer or a too-small modulus buffer gives CKR_GENERAL_ERROR without reporting the
    // needed length. pbExponent must hold 4 bytes, because *pulExponentLen is only written.
    if (answerLen < 4 + modulusLen + kRsaExponentSize || *pulModulusLen < modulusLen)
        return CKR_GENERAL_ERROR;
    std::memcpy(pbModulus, answer + 4, modulusLen);
    *pulModulusLen = modulusLen;
    std::memcpy(pbExponent, answer + 4 + modulusLen, kRsaExponentSize);
    *pulExponentLen = kRsaExponentSize;
    return CKR_OK;
}

CK_RV CToken5105::GetMechanismList(CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
    // Follows the two-call pattern: a null list returns the count, and a short buffer returns the
    // count with CKR_BUFFER_TOO_SMALL. Types come out in the iteration order of m_mechanisms.
    if (pulCount == nullptr)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG rows = m_mechanisms.size();
    if (pMechanismList == nullptr) {
        *pulCount = rows;
        return CKR_OK;
    }
    if (*pulCount < rows) {
        *pulCount = rows;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (const auto& row : m_mechanisms)
        *pMechanismList++ = row.first;
    *pulCount = rows;
    return CKR_OK;
}

CK_RV CToken5105::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Types missing from the table built in the constructor give CKR_MECHANISM_INVALID.
    const auto found = m_mechanisms.find(type);
    if (found == m_mechanisms.end())
        return CKR_MECHANISM_INVALID;
    *pInfo = found->second;
    return CKR_OK;
}

CK_ULONG CToken5105::GetMaxApduData() {
    return m_bLargePayload ? 2045 : 232;
}

CK_RV CToken5105::ResetSecurityState() {
    // A failed access-code exchange returns its status unchanged as the result code; after that,
    // any non-success of the fixed command gives CKR_DEVICE_ERROR.
    const TokenStatus access = SendAccessCode();
    if (access != kSwSuccess)
        return access;
    static const std::vector<uint8_t> kResetCommand = {0x80, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x05};
    return SendCommand(kResetCommand) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CToken5105::Unsupported7() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CToken5105::Reserved2() {
    return CKR_OK;
}
CK_RV CToken5105::Reserved3() {
    return CKR_OK;
}
CK_RV CToken5105::Reserved4() {
    return CKR_OK;
}
CK_RV CToken5105::Reserved5() {
    return CKR_OK;
}
void CToken5105::Reserved6() {}
void CToken5105::Reserved7() {}

CK_RV CToken5105::GetTokenInfo(CK_TOKEN_INFO_PTR pInfo) {
    if (pInfo == nullptr)
        return CKR_GENERAL_ERROR;
    unsigned char info[kDevInfoBufferSize] = {};
    CK_ULONG infoLen = sizeof info;
    const TokenStatus status = GetDevInfo(info, &infoLen);
    if (status != kSwSuccess)
        return FailedExchange(status);
    if (infoLen < kDevInfoMinimum)
        return CKR_GENERAL_ERROR;
    // The label and serial are copied raw from the answer for the full size of their fields.
    std::memcpy(m_tokenInfo.label, info + kDevInfoLabel, sizeof m_tokenInfo.label);
    CopyPadded(m_tokenInfo.manufacturerID, sizeof m_tokenInfo.manufacturerID, kManufacturerId);
    CopyPadded(m_tokenInfo.model, sizeof m_tokenInfo.model, kModel);
    std::memcpy(m_tokenInfo.serialNumber, info + kDevInfoSerial, sizeof m_tokenInfo.serialNumber);
    // Session limits are reported as 0, and PIN lengths are fixed at 6 to 255 rather than read
    // from the token.
    m_tokenInfo.ulMaxSessionCount = 0;
    m_tokenInfo.ulMaxRwSessionCount = 0;
    m_tokenInfo.ulMaxPinLen = 255;
    m_tokenInfo.ulMinPinLen = 6;
    // Public and private memory report the same token totals, read big-endian.
    m_tokenInfo.ulTotalPublicMemory = ReadBe32(info + kDevInfoTotalSpace);
    m_tokenInfo.ulTotalPrivateMemory = m_tokenInfo.ulTotalPublicMemory;
    m_tokenInfo.ulFreePublicMemory = ReadBe32(info + kDevInfoFreeSpace);
    m_tokenInfo.ulFreePrivateMemory = m_tokenInfo.ulFreePublicMemory;
    m_tokenInfo.hardwareVersion.major = info[kDevInfoVersions];
    m_tokenInfo.hardwareVersion.minor = info[kDevInfoVersions + 1];
    m_tokenInfo.firmwareVersion.major = info[kDevInfoVersions + 2];
    m_tokenInfo.firmwareVersion.minor = info[kDevInfoVersions + 3];
    AUX_PIN_INFO pinInfo;
    // The PIN query refreshes the flags copied below. Its result is not checked, so on failure the
    // flags from the last refresh are returned.
    GetPinInfo(&pinInfo);
    *pInfo = m_tokenInfo;
    return CKR_OK;
}

CK_FLAGS CToken5105::GetTokenFlags() {
    return m_tokenInfo.flags;
}

void CToken5105::SetTokenFlags(CK_FLAGS flags) {
    m_tokenInfo.flags = flags;
}

int CToken5105::EncodeDerInteger(const unsigned char* pbValue, CK_ULONG ulValueLen, unsigned char* pbOutput,
                                 CK_ULONG* pulOutputLen) {
    // Returns 1 and the encoded length on success, or 0 otherwise; *pulOutputLen is written, not
    // read.
    if (pbOutput == nullptr || pulOutputLen == nullptr)
        return 0;
    size_t len = 0;
    if (!DerEncodeInteger(pbValue, ulValueLen, pbOutput, &len))
        return 0;
    *pulOutputLen = len;
    return 1;
}

bool CToken5105::EncodeRsaPrivateKey(uint8_t bVersion, const unsigned char* pbModulus, CK_ULONG ulModulusLen,
                                     const unsigned char* pbPublicExponent, CK_ULONG ulPublicExponentLen,
                                     const unsigned char* pbPrivateExponent, CK_ULONG ulPrivateExponentLen,
                                     const unsigned char* pbPrime1, CK_ULONG ulPrime1Len, const unsigned char* pbPrime2,
                                     CK_ULONG ulPrime2Len, const unsigned char* pbExponent1, CK_ULONG ulExponent1Len,
                                     const unsigned char* pbExponent2, CK_ULONG ulExponent2Len,
                                     const unsigned char* pbCoefficient, CK_ULONG ulCoefficientLen,
                                     unsigned char* pbOutput, CK_ULONG* pulOutputLen) {
    if (pulOutputLen == nullptr)
        return false;
    const RsaKeyComponents key = {pbModulus,         ulModulusLen,         pbPublicExponent, ulPublicExponentLen,
                                  pbPrivateExponent, ulPrivateExponentLen, pbPrime1,         ulPrime1Len,
                                  pbPrime2,          ulPrime2Len,          pbExponent1,      ulExponent1Len,
                                  pbExponent2,       ulExponent2Len,       pbCoefficient,    ulCoefficientLen};
    // *pulOutputLen holds the capacity on entry and the DER length on success; on failure it is
    // left as it was.
    size_t len = *pulOutputLen;
    if (!DerEncodeRsaPrivateKey(bVersion, key, pbOutput, &len))
        return false;
    *pulOutputLen = len;
    return true;
}

CK_RV CToken5105::SelectEndpoints(struct usb_device* pDevice) {
    UsbEndpoints endpoints;
    const bool found = ReadUsbEndpoints(pDevice, &endpoints);
    // The endpoint values are stored even when ReadUsbEndpoints fails.
    m_ulInEndpoint = endpoints.in;
    m_ulOutEndpoint = endpoints.out;
    m_ulInterfaceSubClass = endpoints.interfaceSubClass;
    return found ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CToken5105::CopyTransportName(const char* name, size_t length, char* pName, CK_ULONG ulCapacity) {
    if (!pName)
        return CKR_ARGUMENTS_BAD;
    // Copies exactly length bytes and adds no terminator, so the capacity is only checked against
    // length.
    if (ulCapacity < length)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(pName, name, length);
    return CKR_OK;
}

} // namespace keycore
