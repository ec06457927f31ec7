// The exported SKF entry points of one family. RSA keys: generation, import, signatures, session-key
// export and raw operations with external keys.
#include "keycore/skf.h"
#include "runtime/export.h"
#include "skf/skf_frame.h"
#include "skf/skf_rsa.h"

using keycore::RunSkfEntry;

// Generates a pair that belongs to no container, and the caller receives the full private key
// blob.
KEYCORE_EXPORT ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
    return RunSkfEntry([&] { return keycore::SkfGenExtRSAKey(hDev, ulBitsLen, pBlob); });
}

// The pair stays in hContainer's container, and only the public blob comes back.
KEYCORE_EXPORT ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    return RunSkfEntry([&] { return keycore::SkfGenRSAKeyPair(hContainer, ulBitsLen, pBlob); });
}

// ulSymAlgId names the symmetric algorithm of the wrapped key, which the implementation uses to
// read the key pair carried in pbEncryptedData.
KEYCORE_EXPORT ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                          ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    return RunSkfEntry([&] {
        return keycore::SkfImportRSAKeyPair(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                                            ulEncryptedDataLen);
    });
}

// Signs with the container's key. Unlike the ECC form, the signature is a variable-length buffer
// whose length travels through pulSignLen.
KEYCORE_EXPORT ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                     ULONG* pulSignLen) {
    return RunSkfEntry([&] { return keycore::SkfRSASignData(hContainer, pbData, ulDataLen, pbSignature, pulSignLen); });
}

// Verification needs only a device handle and a public key blob, with no container involved.
KEYCORE_EXPORT ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                   BYTE* pbSignature, ULONG ulSignLen) {
    return RunSkfEntry(
        [&] { return keycore::SkfRSAVerify(hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen); });
}

// The new session key's handle comes back in *phSessionKey, and its wrapped form under pPubKey
// comes back in pbData and *pulDataLen.
KEYCORE_EXPORT ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                                             BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey) {
    return RunSkfEntry([&] {
        return keycore::SkfRSAExportSessionKey(hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey);
    });
}

// Raw operation with a public key supplied by the caller. Input and output lengths are passed
// through unchanged.
KEYCORE_EXPORT ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                               ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    return RunSkfEntry([&] {
        return keycore::SkfExtRSAPubKeyOperation(hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
    });
}

// The private-key counterpart of SKF_ExtRSAPubKeyOperation. The key arrives in the clear in
// pRSAPriKeyBlob.
KEYCORE_EXPORT ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                               ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    return RunSkfEntry([&] {
        return keycore::SkfExtRSAPriKeyOperation(hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
    });
}
