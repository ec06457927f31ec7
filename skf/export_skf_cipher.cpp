// The exported SKF entry points of one family. Session keys and the symmetric ciphers that use them.
#include "keycore/skf.h"
#include "runtime/export.h"
#include "skf/skf_cipher.h"
#include "skf/skf_frame.h"

using keycore::RunSkfEntry;

// Imports ulWrapedLen bytes of wrapped key data into a session key tied to hContainer. The new key
// handle comes back in *phKey.
KEYCORE_EXPORT ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                                          HANDLE* phKey) {
    return RunSkfEntry(
        [&] { return keycore::SkfImportSessionKey(hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey); });
}

// pbKey comes with no length, so the key size follows from ulAlgID, and the buffer must hold a
// full key for that algorithm.
KEYCORE_EXPORT ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    return RunSkfEntry([&] { return keycore::SkfSetSymmKey(hDev, pbKey, ulAlgID, phKey); });
}

// Encryption and decryption share SkfCipherInit. The final true selects encryption, and
// EncryptParam is passed on by value.
KEYCORE_EXPORT ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    return RunSkfEntry([&] { return keycore::SkfCipherInit(hKey, EncryptParam, true); });
}

// One-call form. SKF_EncryptUpdate and SKF_EncryptFinal split the same work over several calls
// after one init.
KEYCORE_EXPORT ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                 ULONG* pulEncryptedLen) {
    return RunSkfEntry([&] { return keycore::SkfEncrypt(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen); });
}

KEYCORE_EXPORT ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                       ULONG* pulEncryptedLen) {
    return RunSkfEntry(
        [&] { return keycore::SkfEncryptUpdate(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen); });
}

KEYCORE_EXPORT ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
    return RunSkfEntry([&] { return keycore::SkfEncryptFinal(hKey, pbEncryptedData, pulEncryptedDataLen); });
}

// Same SkfCipherInit as SKF_EncryptInit, with false selecting decryption.
KEYCORE_EXPORT ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return RunSkfEntry([&] { return keycore::SkfCipherInit(hKey, DecryptParam, false); });
}

KEYCORE_EXPORT ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                 ULONG* pulDataLen) {
    return RunSkfEntry([&] { return keycore::SkfDecrypt(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen); });
}

KEYCORE_EXPORT ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                       ULONG* pulDataLen) {
    return RunSkfEntry(
        [&] { return keycore::SkfDecryptUpdate(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen); });
}

// Ends a DecryptUpdate sequence on hKey. The length of the last output comes back through
// *pulDecryptedDataLen.
KEYCORE_EXPORT ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
    return RunSkfEntry([&] { return keycore::SkfDecryptFinal(hKey, pbDecryptedData, pulDecryptedDataLen); });
}
