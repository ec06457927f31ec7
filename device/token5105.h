/*
 * Declares the concrete token over CTokenBase for this product family. It overrides two layers:
 * the PKCS#11-shaped token calls, which return CK_RV, and the device command set, which returns a
 * TokenStatus; the frame transport is left to derived classes. Commands go out through the
 * protected SendCommand and SendForAnswer helpers, CopyAnswer hands answers to caller buffers, and
 * each exchange is bracketed by BeginExchange and EndExchange while the caller holds the device
 * lock. The two file spaces share one set of *In helpers told apart by insOffset, and the
 * container-key commands share ContainerKeyCommandWith. The current application's name, id and
 * open state live in four fields, which the two inline accessors read.
 */
#pragma once
// The token object of the product family: token-level operations, the mechanism table, the current
// application and the whole APDU command set, over an abstract frame exchange that the transport
// classes (Bulk-Only and HID) supply. See CTokenBase for the contracts and the locking rules.

#include "device/token_base.h"
#include "runtime/process_flag.h"

#include <string>

namespace keycore {

// Abstract, because the transport operations stay pure virtual, so only a class that supplies them
// can be created. The fields below belong to one object; of them only m_exchangeUnderWay reaches
// past the process, through the machine-wide flag it stands for.
class CToken5105 : public CTokenBase {
public:
    // Transport operations (GetDeviceType, GetTransportName, OpenDevice, CloseDevice, TransmitFrame)
    // stay abstract: the Bulk-Only and HID classes supply them.
    // The third argument is the slot's own flag; the token object does not use it.
    CToken5105(CSlot* pSlot, const std::string& devicePath, bool bSlotFlag);
    // Overrides the base's virtual destructor, so deleting a transport object through a CTokenBase
    // pointer runs the transport destructor, then this one, then the base's.
    ~CToken5105() override;

    // Stores one byte for the administrator PIN and one for the user PIN. PinTypeByte later gives
    // them back by PIN type and returns -1 for any other type, so a caller can test for a negative
    // result before building a PIN command.
    CK_RV SetPinTypeBytes(uint8_t bAdminPinType, uint8_t bUserPinType) override;
    // Records the endpoints and interface subclass of the device's first configuration (the same for
    // both framings); CKR_GENERAL_ERROR when it has no IN endpoint.
    CK_RV SelectEndpoints(struct usb_device* pDevice) override;
    // Lock and Unlock have to pair up around a whole exchange: BeginExchange and EndExchange
    // expect the caller to hold this lock, so take it before BeginExchange and release it only
    // after EndExchange.
    CK_RV Lock() override;
    CK_RV Unlock() override;
    std::vector<unsigned char> HashToId(const unsigned char* pbData, CK_ULONG ulDataLen) override;
    // Has the shape of C_InitToken: the PIN comes with a length and need not end in NUL, while the
    // label carries no length, which in PKCS#11 means a 32-byte field padded with blanks.
    CK_RV InitToken(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) override;
    CK_RV Finalize() override;
    CK_RV EnsureApplication() override;
    CK_RV Login(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) override;
    // PKCS#11's C_InitPIN hands over only the new user PIN, so the administrator PIN that goes
    // with it has to come from the cache CacheSoPin fills; with an empty cache there is none to
    // send.
    CK_RV InitPin(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) override;
    // userType says which PIN to change, as in C_SetPIN; the old and new PINs are length-delimited
    // and need not end in NUL.
    CK_RV SetPin(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                 CK_ULONG ulNewLen) override;
    // The array bound in the parameter is not enforced: the parameter decays to a plain pointer,
    // so the caller must pass at least kSoPinCacheSize writable bytes.
    CK_RV GetSoPinCache(unsigned char pbPin[kSoPinCacheSize]) override;
    CK_RV GetPinInfo(AUX_PIN_INFO_PTR pInfo) override;
    CK_RV GenerateRsaKeyPair(uint16_t usContainerId, CK_ULONG ulModulusBits, CK_ULONG* pulExponent,
                             unsigned char* pbModulus, CK_ULONG* pulModulusLen) override;
    CK_RV GenerateRsaKeyPairEx(uint16_t usContainerId, CK_ULONG ulModulusBits, CK_ULONG* pulExponent,
                               unsigned char* pbModulus, CK_ULONG* pulModulusLen) override;
    // name is a non-const reference, so the method can write a name back into it; that is how a
    // container created without a name (see NewContainerName) can report the random name it was
    // given.
    CK_RV CreateContainerNamed(std::string& name, uint16_t* pusContainerId) override;
    CK_RV Reserved1() override;
    // The eight key components follow PKCS#1's RSAPrivateKey order (modulus, public exponent,
    // private exponent, the two primes, the two CRT exponents, coefficient), the same list
    // EncodeRsaPrivateKey takes. containerName is writable and pusContainerId is a pointer, so
    // both can come back filled.
    CK_RV ImportRsaKeyObject(const unsigned char* pbModulus, CK_ULONG ulModulusLen,
                             const unsigned char* pbPublicExponent, CK_ULONG ulPublicExponentLen,
                             const unsigned char* pbPrivateExponent, CK_ULONG ulPrivateExponentLen,
                             const unsigned char* pbPrime1, CK_ULONG ulPrime1Len, const unsigned char* pbPrime2,
                             CK_ULONG ulPrime2Len, const unsigned char* pbExponent1, CK_ULONG ulExponent1Len,
                             const unsigned char* pbExponent2, CK_ULONG ulExponent2Len,
                             const unsigned char* pbCoefficient, CK_ULONG ulCoefficientLen, std::string& containerName,
                             uint16_t* pusContainerId, uint8_t bUsage) override;
    CK_RV Unsupported1() override;
    CK_RV Unsupported2() override;
    CK_RV Unsupported3() override;
    CK_RV Unsupported4() override;
    CK_RV Unsupported5() override;
    CK_RV Unsupported6() override;
    CK_RV RsaPrivateOperation(uint16_t usContainerId, const unsigned char* pbData, CK_ULONG ulDataLen,
                              unsigned char* pbOutput, CK_ULONG* pulOutputLen, uint8_t bKeyUsage) override;
    // Unlike most container calls, this one finds the container by name, not by id. Modulus and
    // exponent go to separate buffers, each with its own length pointer.
    CK_RV ExportRsaPublicKey(const std::string& containerName, unsigned char* pbModulus, CK_ULONG* pulModulusLen,
                             unsigned char* pbExponent, CK_ULONG* pulExponentLen, CK_ULONG ulKeySelector) override;
    // Under PKCS#11's C_GetMechanismList contract, a null pMechanismList asks only for the count
    // in *pulCount, and a list too short for the mechanism table gives CKR_BUFFER_TOO_SMALL along
    // with the needed count.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) override;
    CK_ULONG GetMaxApduData() override;
    CK_RV ResetSecurityState() override;
    CK_RV Unsupported7() override;
    CK_RV Reserved2() override;
    CK_RV Reserved3() override;
    CK_RV Reserved4() override;
    CK_RV GetTokenInfo(CK_TOKEN_INFO_PTR pInfo) override;
    // Get and Set work on the whole flag set, so changing one bit means reading the flags,
    // altering that bit and writing every bit back.
    CK_FLAGS GetTokenFlags() override;
    void SetTokenFlags(CK_FLAGS flags) override;
    CK_RV Reserved5() override;
    CK_RV LoadApplicationName() override;
    // Same 16-bit type as m_usAppId and as the usAppId parameter of every command below.
    uint16_t GetApplicationId() override;
    // Takes a structured APDU_RECORD, which BuildApdu turns into command bytes; TransmitRawApdu
    // below takes bytes the caller has already built.
    TokenStatus TransmitSecure(const APDU_RECORD& record, unsigned char* pbAnswer, CK_ULONG* pulAnswerLen) override;
    void Reserved6() override;
    void Reserved7() override;

    TokenStatus TransmitRawApdu(const unsigned char* pbCommand, CK_ULONG ulCommandLen, unsigned char* pbAnswer,
                                CK_ULONG* pulAnswerLen) override;
    // The label is length-delimited and need not end in NUL.
    TokenStatus SetLabel(const char* pszLabel, CK_ULONG ulLabelLen) override;
    TokenStatus GetDevInfo(unsigned char* pbInfo, CK_ULONG* pulInfoLen) override;
    TokenStatus DevAuth(const unsigned char* pbAuthData, CK_ULONG ulAuthDataLen) override;
    // ChangeDevAuthKey, PrepareDevAuthKeyChange and ChangeDevAuthKeySm2 all concern the device
    // authentication key that DevAuth proves. The Sm2 form returns the device's answer in a vector
    // rather than in a caller buffer with a length.
    TokenStatus ChangeDevAuthKey(const unsigned char* pbData, CK_ULONG ulDataLen) override;
    // Reports a maximum and a remaining try count, the same pair UpdatePinFlags takes, plus a
    // third byte, pbDefaultPin. In PKCS#11 terms, with 10 tries allowed, 9 left means COUNT_LOW, 1
    // left means FINAL_TRY and 0 left means LOCKED.
    TokenStatus QueryPinInfo(uint8_t bPinType, uint16_t usAppId, uint8_t* pbMaxRetries, uint8_t* pbTriesLeft,
                             uint8_t* pbDefaultPin) override;
    TokenStatus GenRandom(unsigned char* pbRandom, CK_ULONG ulRandomLen) override;
    // The new PIN comes before the old one here, unlike SetPin. Both are const char* with a
    // length, so swapping them still compiles yet sends the pair the wrong way round.
    TokenStatus ChangePin(uint8_t bPinType, uint16_t usAppId, const char* pszNewPin, CK_ULONG ulNewPinLen,
                          const char* pszOldPin, CK_ULONG ulOldPinLen) override;
    TokenStatus VerifyPin(uint8_t bPinType, uint16_t usAppId, const char* pszPin, CK_ULONG ulPinLen) override;
    // The new user PIN comes first, then the administrator PIN; both are length-delimited.
    TokenStatus UnblockPin(uint16_t usAppId, const char* pszNewUserPin, CK_ULONG ulNewUserPinLen,
                           const char* pszAdminPin, CK_ULONG ulAdminPinLen) override;
    TokenStatus ClearSecureState(uint16_t usAppId) override;
    // Each const char* name in this command set comes without a length, so it must end in NUL. The
    // PINs here also have no length, while VerifyPin and ChangePin take one.
    TokenStatus CreateApplication(const char* pszName, const char* pszAdminPin, uint8_t bAdminRetries,
                                  const char* pszUserPin, uint8_t bUserRetries, uint8_t bCreateFileRights) override;
    // pszNames is a char buffer paired with an in/out length pointer; EnumFiles and EnumContainer
    // use the same shape.
    TokenStatus EnumApplication(char* pszNames, CK_ULONG* pulNamesLen) override;
    TokenStatus DeleteApplication(const char* pszName) override;
    // The id written to *pusAppId has the type that every usAppId parameter below takes.
    TokenStatus OpenApplication(const char* pszName, uint16_t* pusAppId, uint32_t* pulWord, uint8_t* pbByte1,
                                uint8_t* pbByte2, uint16_t* pusShort) override;
    TokenStatus CloseApplication(uint16_t usAppId) override;
    // The plain and Ex form of each file command share one signature. The *In helpers below serve
    // both, told apart by insOffset.
    TokenStatus CreateFile(uint16_t usAppId, const char* pszName, uint32_t ulFileSize, uint8_t bReadRights,
                           uint8_t bWriteRights) override;
    TokenStatus DeleteFile(uint16_t usAppId, const char* pszName) override;
    TokenStatus EnumFiles(uint16_t usAppId, char* pszNames, CK_ULONG* pulNamesLen) override;
    TokenStatus GetFileInfo(uint16_t usAppId, const char* pszName, unsigned char* pbInfo,
                            CK_ULONG* pulInfoLen) override;
    TokenStatus ReadFile(uint16_t usAppId, const char* pszName, CK_ULONG ulOffset, CK_ULONG ulCount,
                         unsigned char* pbData, CK_ULONG* pulReadLen) override;
    TokenStatus WriteFile(uint16_t usAppId, const char* pszName, CK_ULONG ulOffset, const unsigned char* pbData,
                          CK_ULONG ulDataLen) override;
    // Create and Open both yield a container id. Close takes that id, while Delete,
    // GetContainerType and GetContainerInfo go by name.
    TokenStatus CreateContainer(uint16_t usAppId, const char* pszName, uint16_t* pusContainerId) override;
    TokenStatus OpenContainer(uint16_t usAppId, const char* pszName, uint16_t* pusContainerId) override;
    TokenStatus CloseContainer(uint16_t usAppId, uint16_t usContainerId) override;
    TokenStatus EnumContainer(uint16_t usAppId, char* pszNames, CK_ULONG* pulNamesLen) override;
    TokenStatus DeleteContainer(uint16_t usAppId, const char* pszName) override;
    TokenStatus GetContainerType(uint16_t usAppId, const char* pszName, uint32_t* pulType) override;
    // bSigning chooses between two certificates of one container; ExportCertificate reads back the
    // one that the same flag value names.
    TokenStatus ImportCertificate(uint16_t usAppId, uint16_t usContainerId, bool bSigning, const unsigned char* pbCert,
                                  CK_ULONG ulCertLen) override;
    TokenStatus ExportCertificate(uint16_t usAppId, uint16_t usContainerId, bool bSigning, unsigned char* pbCert,
                                  CK_ULONG* pulCertLen) override;
    TokenStatus GenEccKeyPair(uint16_t usAppId, uint16_t usContainerId, unsigned char* pbPublicKey,
                              CK_ULONG* pulPublicKeyLen) override;
    // The parts follow SM2 encryption: C1 is the ephemeral point given as X and Y, C3 the hash,
    // and C2 the masked data. C2's length equals that of the plaintext, so ulC2Len is also the
    // length of what it hides.
    TokenStatus ImportEccKeyPair(uint16_t usAppId, uint16_t usContainerId, uint32_t ulSymmAlgId,
                                 const unsigned char* pbC1X, const unsigned char* pbC1Y, const unsigned char* pbC3,
                                 const unsigned char* pbC2, CK_ULONG ulC2Len, const unsigned char* pbPublicX,
                                 const unsigned char* pbPublicY, const unsigned char* pbEncryptedPrivateKey,
                                 CK_ULONG ulEncryptedPrivateKeyLen) override;
    // pbDigest carries no length, so it must be the one fixed digest size the device expects.
    // EccSignDataWithId below takes the message and an ID instead, since SM2 signing hashes the ID
    // and the public key in ahead of the message.
    TokenStatus EccSignData(uint16_t usAppId, uint16_t usContainerId, const unsigned char* pbDigest,
                            unsigned char* pbSignature, CK_ULONG* pulSignatureLen) override;
    TokenStatus EccSignDataWithId(uint16_t usAppId, uint16_t usContainerId, const unsigned char* pbMessage,
                                  CK_ULONG ulMessageLen, const unsigned char* pbId, CK_ULONG ulIdLen,
                                  unsigned char* pbSignature, CK_ULONG* pulSignatureLen) override;
    // In these external-key forms the key comes from the host rather than from a container.
    // pbPrivateKey has no length, so its size is fixed.
    TokenStatus ExtEccSign(const unsigned char* pbPrivateKey, const unsigned char* pbData, CK_ULONG ulDataLen,
                           unsigned char* pbSignature, CK_ULONG* pulSignatureLen) override;
    // r and s carry no length, so each must be the fixed size that the curve gives.
    TokenStatus EccVerify(const unsigned char* pbPublicX, const unsigned char* pbPublicY, const unsigned char* pbData,
                          CK_ULONG ulDataLen, const unsigned char* pbR, const unsigned char* pbS) override;
    TokenStatus EccExportSessionKey(uint16_t usAppId, uint16_t usContainerId, const unsigned char* pbPublicX,
                                    const unsigned char* pbPublicY, uint32_t ulAlgId, unsigned char* pbOutput,
                                    CK_ULONG* pulOutputLen) override;
    TokenStatus ExtEccEncrypt(const unsigned char* pbPublicX, const unsigned char* pbPublicY,
                              const unsigned char* pbPlain, CK_ULONG ulPlainLen, unsigned char* pbCipher,
                              CK_ULONG* pulCipherLen) override;
    TokenStatus ExtEccDecrypt(const unsigned char* pbPrivateKey, const unsigned char* pbC1X, const unsigned char* pbC1Y,
                              const unsigned char* pbC3, const unsigned char* pbC2, CK_ULONG ulC2Len,
                              unsigned char* pbPlain, CK_ULONG* pulPlainLen) override;
    // Three steps of one ECC key agreement. The sponsor starts with GenerateAgreementDataWithEcc.
    // The other side answers with GenerateAgreementDataAndKeyWithEcc, which takes the sponsor's
    // public point, temporary point and ID. The sponsor finishes with GenerateKeyWithEcc, which
    // yields a key index.
    TokenStatus GenerateAgreementDataWithEcc(uint16_t usAppId, uint16_t usContainerId, uint32_t ulAlgId,
                                             const unsigned char* pbId, CK_ULONG ulIdLen, unsigned char* pbOutput,
                                             CK_ULONG* pulOutputLen) override;
    TokenStatus GenerateAgreementDataAndKeyWithEcc(uint16_t usAppId, uint16_t usContainerId, uint32_t ulAlgId,
                                                   const unsigned char* pbSponsorX, const unsigned char* pbSponsorY,
                                                   const unsigned char* pbSponsorTempX,
                                                   const unsigned char* pbSponsorTempY,
                                                   const unsigned char* pbSponsorId, CK_ULONG ulSponsorIdLen,
                                                   const unsigned char* pbOwnId, CK_ULONG ulOwnIdLen,
                                                   unsigned char* pbOutput, CK_ULONG* pulOutputLen) override;
    TokenStatus GenerateKeyWithEcc(uint16_t usAppId, uint16_t usContainerId, uint32_t ulAgreementId,
                                   const unsigned char* pbPublicX, const unsigned char* pbPublicY,
                                   const unsigned char* pbTempX, const unsigned char* pbTempY,
                                   const unsigned char* pbId, CK_ULONG ulIdLen, uint16_t* pusKeyIndex) override;
    TokenStatus ExportPublicKey(uint16_t usAppId, uint16_t usContainerId, CK_ULONG ulKeySelector,
                                unsigned char* pbPublicKey, CK_ULONG* pulPublicKeyLen) override;
    // Each way of loading a symmetric key yields a key index. Together with usAppId and
    // usContainerId, that index names the key for CipherInit, the keyed cipher steps, the Mac
    // calls and CloseSessionKey; SetSymmKeyPlain takes neither app nor container.
    TokenStatus ImportSessionKey(uint16_t usAppId, uint16_t usContainerId, uint32_t ulAlgId,
                                 const unsigned char* pbWrappedKey, CK_ULONG ulWrappedKeyLen,
                                 uint16_t* pusKeyIndex) override;
    TokenStatus SetSymmKey(uint16_t usAppId, uint16_t usContainerId, uint32_t ulAlgId, const unsigned char* pbKey,
                           CK_ULONG ulKeyLen, uint16_t* pusKeyIndex) override;
    TokenStatus SetSymmKeyPlain(uint32_t ulAlgId, const unsigned char* pbKey, CK_ULONG ulKeyLen,
                                uint16_t* pusKeyIndex) override;
    // The keyed steps below repeat the app, container and key index given here, so every call of
    // one operation must name the same three.
    TokenStatus CipherInit(bool bEncrypt, uint16_t usAppId, uint16_t usContainerId, uint16_t usKeyIndex,
                           uint32_t ulAlgId, const unsigned char* pbIv, CK_ULONG ulIvLen, uint32_t ulPaddingType,
                           uint32_t ulFeedBitLen) override;
    TokenStatus CipherInitEx(bool bEncrypt, uint32_t ulAlgId, const unsigned char* pbIv, CK_ULONG ulIvLen) override;
    TokenStatus CipherSingle(bool bEncrypt, uint16_t usAppId, uint16_t usContainerId, uint16_t usKeyIndex,
                             const unsigned char* pbData, CK_ULONG ulDataLen, unsigned char* pbOutput,
                             CK_ULONG* pulOutputLen) override;
    TokenStatus CipherUpdate(bool bEncrypt, uint16_t usAppId, uint16_t usContainerId, uint16_t usKeyIndex,
                             const unsigned char* pbData, CK_ULONG ulDataLen, unsigned char* pbOutput,
                             CK_ULONG* pulOutputLen) override;
    // The WithIv forms name no key index and pass the algorithm and IV again at every step.
    TokenStatus CipherUpdateWithIv(bool bEncrypt, uint32_t ulAlgId, const unsigned char* pbIv, CK_ULONG ulIvLen,
                                   const unsigned char* pbData, CK_ULONG ulDataLen, unsigned char* pbOutput,
                                   CK_ULONG* pulOutputLen) override;
    TokenStatus CipherFinal(bool bEncrypt, uint16_t usAppId, uint16_t usContainerId, uint16_t usKeyIndex,
                            const unsigned char* pbData, CK_ULONG ulDataLen, unsigned char* pbOutput,
                            CK_ULONG* pulOutputLen) override;
    TokenStatus CipherFinalWithIv(bool bEncrypt, uint32_t ulAlgId, const unsigned char* pbIv, CK_ULONG ulIvLen,
                                  const unsigned char* pbData, CK_ULONG ulDataLen, unsigned char* pbOutput,
                                  CK_ULONG* pulOutputLen) override;
    // The public point and ID match what SM2 signing hashes ahead of the data. The point
    // coordinates carry no length, so they are fixed size.
    TokenStatus DigestInit(uint8_t bAlgId, const unsigned char* pbPublicX, const unsigned char* pbPublicY,
                           const unsigned char* pbId, CK_ULONG ulIdLen) override;
    // usDigestLen is a 16-bit length passed in, while pulDigestLen is the caller's buffer size on
    // entry and the result length on return.
    TokenStatus Digest(const unsigned char* pbData, CK_ULONG ulDataLen, uint16_t usDigestLen, unsigned char* pbDigest,
                       CK_ULONG* pulDigestLen) override;
    TokenStatus DigestUpdate(const unsigned char* pbData, CK_ULONG ulDataLen) override;
    TokenStatus DigestFinal(const unsigned char* pbData, CK_ULONG ulDataLen, uint16_t usDigestLen,
                            unsigned char* pbDigest, CK_ULONG* pulDigestLen) override;
    TokenStatus MacInit(uint16_t usAppId, uint16_t usContainerId, uint16_t usKeyIndex, uint32_t ulAlgId,
                        const unsigned char* pbIv, CK_ULONG ulIvLen, uint32_t ulPaddingType,
                        uint32_t ulFeedBitLen) override;
    TokenStatus Mac(uint16_t usAppId, uint16_t usContainerId, uint16_t usKeyIndex, const unsigned char* pbData,
                    CK_ULONG ulDataLen, unsigned char* pbMac, CK_ULONG* pulMacLen) override;
    TokenStatus MacUpdate(uint16_t usAppId, uint16_t usContainerId, uint16_t usKeyIndex, const unsigned char* pbData,
                          CK_ULONG ulDataLen) override;
    TokenStatus MacFinal(uint16_t usAppId, uint16_t usContainerId, uint16_t usKeyIndex, const unsigned char* pbData,
                         CK_ULONG ulDataLen, unsigned char* pbMac, CK_ULONG* pulMacLen) override;
    // Takes the same app, container and key index triple as the keyed cipher and MAC calls.
    TokenStatus CloseSessionKey(uint16_t usAppId, uint16_t usContainerId, uint16_t usKeyIndex) override;
    // usModulusBits is 16 bits wide, ample for 1024 or 2048.
    TokenStatus GenRsaKeyPair(uint16_t usAppId, uint16_t usContainerId, uint16_t usModulusBits,
                              unsigned char* pbPublicKey, CK_ULONG* pulPublicKeyLen) override;
    TokenStatus ImportRsaKeyPair(uint16_t usAppId, uint16_t usContainerId, uint32_t ulSymmAlgId,
                                 const unsigned char* pbWrappedKey, CK_ULONG ulWrappedKeyLen, uint32_t ulModulusBits,
                                 const unsigned char* pbEncryptedKeyPair, CK_ULONG ulEncryptedKeyPairLen) override;
    TokenStatus RsaSignData(uint16_t usAppId, uint16_t usContainerId, uint8_t bKeyUsage, const unsigned char* pbData,
                            CK_ULONG ulDataLen, unsigned char* pbSignature, CK_ULONG* pulSignatureLen) override;
    // No modulus length is passed, so it follows from ulModulusBits: 2048 bits gives 256 bytes and
    // 1024 bits gives 128. The same holds for RsaExportSessionKey and ExtRsaPubKeyOperation.
    TokenStatus RsaVerify(bool bFlag, uint8_t bKeyUsage, uint32_t ulModulusBits, const unsigned char* pbModulus,
                          const unsigned char* pbExponent, const unsigned char* pbData, CK_ULONG ulDataLen,
                          const unsigned char* pbSignature, CK_ULONG ulSignatureLen) override;
    TokenStatus RsaExportSessionKey(uint16_t usAppId, uint16_t usContainerId, uint32_t ulAlgId, uint32_t ulModulusBits,
                                    const unsigned char* pbModulus, const unsigned char* pbExponent,
                                    unsigned char* pbOutput, CK_ULONG* pulOutputLen) override;
    TokenStatus ExtRsaPubKeyOperation(uint32_t ulModulusBits, const unsigned char* pbModulus,
                                      const unsigned char* pbExponent, const unsigned char* pbInput,
                                      CK_ULONG ulInputLen, unsigned char* pbOutput, CK_ULONG* pulOutputLen) override;
    TokenStatus CreateFileEx(uint16_t usAppId, const char* pszName, uint32_t ulFileSize, uint8_t bReadRights,
                             uint8_t bWriteRights) override;
    TokenStatus DeleteFileEx(uint16_t usAppId, const char* pszName) override;
    TokenStatus EnumFilesEx(uint16_t usAppId, char* pszNames, CK_ULONG* pulNamesLen) override;
    TokenStatus GetFileInfoEx(uint16_t usAppId, const char* pszName, unsigned char* pbInfo,
                              CK_ULONG* pulInfoLen) override;
    TokenStatus ReadFileEx(uint16_t usAppId, const char* pszName, CK_ULONG ulOffset, CK_ULONG ulCount,
                           unsigned char* pbData, CK_ULONG* pulReadLen) override;
    TokenStatus WriteFileEx(uint16_t usAppId, const char* pszName, CK_ULONG ulOffset, const unsigned char* pbData,
                            CK_ULONG ulDataLen) override;
    TokenStatus DeleteContainerByName(uint16_t usAppId, const char* pszName) override;
    TokenStatus DeleteContainerByName(uint16_t usAppId, const std::string& name) override;
    TokenStatus GetContainerInfo(uint16_t usAppId, const char* pszName, unsigned char* pbInfo,
                                 CK_ULONG* pulInfoLen) override;
    // Key and IV come from the host with their lengths, in one call and without a key index.
    TokenStatus SymmetricCipherWithKey(uint8_t bAlgId, uint8_t bMode, const unsigned char* pbKey, CK_ULONG ulKeyLen,
                                       const unsigned char* pbIv, CK_ULONG ulIvLen, const unsigned char* pbData,
                                       CK_ULONG ulDataLen, unsigned char* pbOutput, CK_ULONG* pulOutputLen) override;
    TokenStatus SendAccessCode() override;
    // The plain and Ex forms share ContainerKeyCommandWith, which takes the INS byte first and
    // otherwise the same arguments as these.
    TokenStatus ContainerKeyCommand(uint8_t bKeySelector, uint8_t bPair, uint16_t usAppId, uint16_t usContainerId,
                                    uint8_t bFlag, const unsigned char* pbData, CK_ULONG ulDataLen,
                                    unsigned char* pbOutput, CK_ULONG* pulOutputLen) override;
    TokenStatus ContainerKeyCommandEx(uint8_t bKeySelector, uint8_t bPair, uint16_t usAppId, uint16_t usContainerId,
                                      uint8_t bFlag, const unsigned char* pbData, CK_ULONG ulDataLen,
                                      unsigned char* pbOutput, CK_ULONG* pulOutputLen) override;
    TokenStatus ImportWrappedKeyPair(uint8_t bKeyType, uint8_t bUsage, uint16_t usAppId, uint16_t usContainerId,
                                     uint32_t ulWrapAlgId, uint16_t usKeyIndex, uint32_t ulKeyBits,
                                     const unsigned char* pbBlob, CK_ULONG ulBlobLen) override;
    TokenStatus GenRsaKeyPairEx(bool bSigning, uint16_t usAppId, uint16_t usContainerId, uint16_t usModulusBits,
                                unsigned char* pbPublicKey, CK_ULONG* pulPublicKeyLen) override;
    TokenStatus PrepareDevAuthKeyChange() override;
    TokenStatus GenExtRsaKey(uint16_t usModulusBits, unsigned char* pbKeyPair, CK_ULONG* pulKeyPairLen) override;
    // None of the key parts carries a length, so each size has to follow from ulModulusBits, as
    // with RsaVerify.
    TokenStatus ExtRsaPriKeyOperation(uint32_t ulModulusBits, const unsigned char* pbModulus,
                                      const unsigned char* pbExponent, const unsigned char* pbPrivateExponent,
                                      const unsigned char* pbPrime1, const unsigned char* pbPrime2,
                                      const unsigned char* pbExponent1, const unsigned char* pbExponent2,
                                      const unsigned char* pbCoefficient, const unsigned char* pbInput,
                                      CK_ULONG ulInputLen, unsigned char* pbOutput, CK_ULONG* pulOutputLen) override;
    TokenStatus ChangeDevAuthKeySm2(const unsigned char* pbNewKey, std::vector<unsigned char>* pAnswer) override;

    // A DER INTEGER is signed two's complement, so a magnitude whose top bit is set needs a
    // leading zero byte: 0x80 encodes as 02 02 00 80, while 0x7F encodes as 02 01 7F. Returns int,
    // unlike the CK_RV and TokenStatus results around it.
    int EncodeDerInteger(const unsigned char* pbValue, CK_ULONG ulValueLen, unsigned char* pbOutput,
                         CK_ULONG* pulOutputLen) override;
    // bVersion fills the version INTEGER that opens RSAPrivateKey; in PKCS#1 that version is 0 for
    // a two-prime key. The result is only a bool, and the encoded length comes back in
    // *pulOutputLen.
    bool EncodeRsaPrivateKey(uint8_t bVersion, const unsigned char* pbModulus, CK_ULONG ulModulusLen,
                             const unsigned char* pbPublicExponent, CK_ULONG ulPublicExponentLen,
                             const unsigned char* pbPrivateExponent, CK_ULONG ulPrivateExponentLen,
                             const unsigned char* pbPrime1, CK_ULONG ulPrime1Len, const unsigned char* pbPrime2,
                             CK_ULONG ulPrime2Len, const unsigned char* pbExponent1, CK_ULONG ulExponent1Len,
                             const unsigned char* pbExponent2, CK_ULONG ulExponent2Len,
                             const unsigned char* pbCoefficient, CK_ULONG ulCoefficientLen, unsigned char* pbOutput,
                             CK_ULONG* pulOutputLen) override;
    std::vector<uint8_t> BuildApdu(const APDU_RECORD& record) override;
    // Returns long rather than CK_RV or TokenStatus, and takes a timeout in milliseconds, which
    // none of the other command methods pass.
    long TransmitApdu(const unsigned char* pbCommand, CK_ULONG ulCommandLen, unsigned char* pbData,
                      CK_ULONG* pulDataLen, CK_ULONG ulTimeoutMs) override;

    // The stored PIN-type byte for PIN type 0 or 1, or -1 for any other type.
    int PinTypeByte(int pinType) const;
    // Returns a reference to m_appName, valid while the object lives and showing any later change
    // to the name; copy it to keep a fixed value.
    const std::string& GetApplicationName() const { return m_appName; }
    bool IsApplicationOpen() const { return m_bAppOpened; }

protected:
    // What a failed exchange means to a caller: the token left (CKR_DEVICE_REMOVED), the transport
    // failed with the token still there (CKR_DEVICE_ERROR), or it answered a status word the caller
    // has no meaning for (CKR_GENERAL_ERROR).
    CK_RV FailedExchange(TokenStatus status);

    // Copies a transport name (without a terminating NUL) into the caller's buffer.
    static CK_RV CopyTransportName(const char* name, size_t length, char* pName, CK_ULONG ulCapacity);
    // Sends one command: the status word, or kSwTransportFailure / CKR_BUFFER_TOO_SMALL.
    TokenStatus SendCommand(const std::vector<uint8_t>& command, unsigned char* pbData = nullptr,
                            CK_ULONG* pulDataLen = nullptr);
    // Sends one command and keeps the whole answer data (up to the exchange's capacity) in answer.
    TokenStatus SendForAnswer(const std::vector<uint8_t>& command, std::vector<uint8_t>& answer);
    // One step of a cipher on a session key (single, update or final, by INS): the command carries
    // app, ctr, key index and data; the output comes back in pbOutput. The command is wiped after use.
    TokenStatus SendKeyedCipherStep(uint8_t ins, uint16_t usAppId, uint16_t usContainerId, uint16_t usKeyIndex,
                                    const unsigned char* pbData, CK_ULONG ulDataLen, unsigned char* pbOutput,
                                    CK_ULONG* pulOutputLen);
    // Copies an answer to a caller buffer: with pbOut null only the length is stored; a smaller
    // capacity stores the needed length and gives CKR_BUFFER_TOO_SMALL.
    static TokenStatus CopyAnswer(const std::vector<uint8_t>& answer, unsigned char* pbOut, CK_ULONG* pulOutLen);
    // The file commands of both file spaces: insOffset 0 for the first, 1 for the second.
    TokenStatus CreateFileIn(uint8_t insOffset, uint16_t usAppId, const char* pszName, uint32_t ulFileSize,
                             uint8_t bReadRights, uint8_t bWriteRights);
    TokenStatus DeleteFileIn(uint8_t insOffset, uint16_t usAppId, const char* pszName);
    TokenStatus EnumFilesIn(uint8_t insOffset, uint16_t usAppId, char* pszNames, CK_ULONG* pulNamesLen);
    TokenStatus GetFileInfoIn(uint8_t insOffset, uint16_t usAppId, const char* pszName, unsigned char* pbInfo,
                              CK_ULONG* pulInfoLen);
    // ulChunk is the one parameter, besides insOffset, that the public ReadFile and WriteFile
    // forms do not pass, so each public form supplies its own.
    TokenStatus ReadFileIn(uint8_t insOffset, CK_ULONG ulChunk, uint16_t usAppId, const char* pszName,
                           CK_ULONG ulOffset, CK_ULONG ulCount, unsigned char* pbData, CK_ULONG* pulReadLen);
    TokenStatus WriteFileIn(uint8_t insOffset, CK_ULONG ulChunk, uint16_t usAppId, const char* pszName,
                            CK_ULONG ulOffset, const unsigned char* pbData, CK_ULONG ulDataLen);
    // Container-key commands with and without the Ex form.
    static CK_RV GenerationResult(TokenStatus status);
    // bIns is the instruction byte that tells the plain form from the Ex form; the other arguments
    // match those of the public call.
    TokenStatus ContainerKeyCommandWith(uint8_t bIns, uint8_t bKeySelector, uint8_t bPair, uint16_t usAppId,
                                        uint16_t usContainerId, uint8_t bFlag, const unsigned char* pbData,
                                        CK_ULONG ulDataLen, unsigned char* pbOutput, CK_ULONG* pulOutputLen);
    // Remembers the administrator PIN that the token now holds, for InitPin. A PIN the cache cannot
    // hold whole (too long, or with a zero byte, which would end it early) empties the cache instead:
    // InitPin must never send an administrator PIN other than the one the administrator typed.
    void CacheSoPin(const unsigned char* pbPin, CK_ULONG ulPinLen);
    // Empties the cache CacheSoPin fills, after which InitPin has no administrator PIN to send.
    void ForgetSoPin();
    // Applies a PIN status word to the LOCKED / COUNT_LOW / FINAL_TRY flags of one PIN.
    void UpdatePinFlags(uint8_t bPinType, uint8_t bMaxRetries, uint8_t bTriesLeft);
    // Random upper-case name for a container created without one.
    static std::string NewContainerName();

    // Every exchange with the device, by any process, is marked under way in a flag of the machine
    // (keyed by the device path) from its first frame to its last. A process killed in between
    // leaves the flag set, and the device half way through that exchange; the next exchange learns
    // it here and resynchronises the device first. True when the last exchange was abandoned. The
    // caller holds the device lock.
    bool BeginExchange();
    // Clears the flag BeginExchange set. Every way out of an exchange, errors included, has to
    // reach this call, or the next exchange by any process takes this one as abandoned and
    // resynchronises the device.
    void EndExchange();

    // The machine-wide flag that BeginExchange and EndExchange work on; as a member, it lives as
    // long as the token object.
    CProcessFlag m_exchangeUnderWay;
    bool m_bLargePayload = false;
    uint64_t m_ulProductId = 0;
    // m_bAppNameLoaded tells a name not yet loaded from one loaded as empty, which m_appName alone
    // cannot do.
    std::string m_appName;
    bool m_bAppNameLoaded = false;
    // The open state lives in m_bAppOpened rather than in m_usAppId, so an id of 0 is not taken to
    // mean closed; IsApplicationOpen reads only the flag.
    uint16_t m_usAppId = 0;
    bool m_bAppOpened = false;
};

} // namespace keycore
