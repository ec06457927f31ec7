// The exported SKF entry points of one family. SM2 keys: generation, import, signatures, session-key
// export, external-key operations, key agreement and public-key export.
#include "keycore/skf.h"
#include "runtime/export.h"
#include "skf/skf_ecc.h"
#include "skf/skf_frame.h"

using keycore::RunSkfEntry;

// Generates the pair inside hContainer's container and returns only its public part in *pBlob.
// ulAlgId is passed on without a check here.
KEYCORE_EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    return RunSkfEntry([&] { return keycore::SkfGenECCKeyPair(hContainer, ulAlgId, pBlob); });
}

// All unwrapping and checking of the enveloped blob happens in SkfImportECCKeyPair. This shell
// only adds the entry frame.
KEYCORE_EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    return RunSkfEntry([&] { return keycore::SkfImportECCKeyPair(hContainer, pEnvelopedKeyBlob); });
}

// Signs with the container's key. The result fills the fixed-size structure pSignature, which is
// why no output length is passed.
KEYCORE_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                     PECCSIGNATUREBLOB pSignature) {
    return RunSkfEntry([&] { return keycore::SkfECCSignData(hContainer, pbData, ulDataLen, pSignature); });
}

// Takes a device handle and an explicit public key blob rather than a container, so the key used
// is whatever the caller supplies.
KEYCORE_EXPORT ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                   PECCSIGNATUREBLOB pSignature) {
    return RunSkfEntry([&] { return keycore::SkfECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

// The new session key's handle comes back in *phSessionKey, and its form encrypted under pPubKey
// comes back in pData.
KEYCORE_EXPORT ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                             PECCCIPHERBLOB pData, HANDLE* phSessionKey) {
    return RunSkfEntry(
        [&] { return keycore::SkfECCExportSessionKey(hContainer, ulAlgId, pPubKey, pData, phSessionKey); });
}

// Like the other Ext calls, it works on a device handle with a key supplied by the caller, not one
// held in a container.
KEYCORE_EXPORT ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                       ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) {
    return RunSkfEntry(
        [&] { return keycore::SkfExtECCEncrypt(hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText); });
}

// The private key arrives in the clear from the caller. The recovered plaintext and its length
// come back through pbPlainText and *pulPlainTextLen.
KEYCORE_EXPORT ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                                       BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    return RunSkfEntry(
        [&] { return keycore::SkfExtECCDecrypt(hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen); });
}

KEYCORE_EXPORT ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                    PECCSIGNATUREBLOB pSignature) {
    return RunSkfEntry([&] { return keycore::SkfExtECCSign(hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature); });
}

// Verification with a given key is the same operation whoever holds the key.
KEYCORE_EXPORT ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                      PECCSIGNATUREBLOB pSignature) {
    return RunSkfEntry([&] { return keycore::SkfECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

// The sponsor's first agreement step. It fills pTempECCPubKeyBlob and returns an agreement handle
// that SKF_GenerateKeyWithECC takes later.
KEYCORE_EXPORT ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                      ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                                      HANDLE* phAgreementHandle) {
    return RunSkfEntry([&] {
        return keycore::SkfGenerateAgreementDataWithECC(hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen,
                                                        phAgreementHandle);
    });
}

// The responder's side in a single call. It takes the sponsor's public key, temporary public key
// and ID, then returns its own temporary key and a key handle. The container arrives typed as
// HANDLE and is passed on as is.
KEYCORE_EXPORT ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                                            ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                            ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                            ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                            ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen,
                                                            HANDLE* phKeyHandle) {
    return RunSkfEntry([&] {
        return keycore::SkfGenerateAgreementDataAndKeyWithECC(hContainer, ulAlgId, pSponsorECCPubKeyBlob,
                                                              pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID,
                                                              ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle);
    });
}

// Completes the sponsor's side with the responder's public keys and ID, using the handle from
// SKF_GenerateAgreementDataWithECC.
KEYCORE_EXPORT ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                            ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                            HANDLE* phKeyHandle) {
    return RunSkfEntry([&] {
        return keycore::SkfGenerateKeyWithECC(hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen,
                                              phKeyHandle);
    });
}

// bSignFlag chooses which of the container's key pairs is exported. The blob and its length travel
// through pbBlob and pulBlobLen.
KEYCORE_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    return RunSkfEntry([&] { return keycore::SkfExportPublicKey(hContainer, bSignFlag, pbBlob, pulBlobLen); });
}
