// The exported SKF entry points of one family. Digests and MACs.
#include "keycore/skf.h"
#include "runtime/export.h"
#include "skf/skf_cipher.h"
#include "skf/skf_frame.h"

using keycore::RunSkfEntry;

// Along with the algorithm, pPubKey and the pbID/ulIDLen pair are handed to SkfDigestInit, for
// digests that take in a signer's key and ID. The new hash handle goes to *phHash.
KEYCORE_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pbID, ULONG ulIDLen,
                                    HANDLE* phHash) {
    return RunSkfEntry([&] { return keycore::SkfDigestInit(hDev, ulAlgID, pPubKey, pbID, ulIDLen, phHash); });
}

// One-call digest on hHash. SKF_DigestUpdate and SKF_DigestFinal are the streaming form on the
// same handle.
KEYCORE_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
    return RunSkfEntry([&] { return keycore::SkfDigest(hHash, pbData, ulDataLen, pbHashData, pulHashLen); });
}

KEYCORE_EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    return RunSkfEntry([&] { return keycore::SkfDigestUpdate(hHash, pbData, ulDataLen); });
}

KEYCORE_EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pbHashData, ULONG* pulHashLen) {
    return RunSkfEntry([&] { return keycore::SkfDigestFinal(hHash, pbHashData, pulHashLen); });
}

// Unlike the cipher inits, the MAC parameters arrive by pointer. The MAC gets its own handle,
// *phMac, made from key hKey.
KEYCORE_EXPORT ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
    return RunSkfEntry([&] { return keycore::SkfMacInit(hKey, pMacParam, phMac); });
}

KEYCORE_EXPORT ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
    return RunSkfEntry([&] { return keycore::SkfMac(hMac, pbData, ulDataLen, pbMacData, pulMacLen); });
}

KEYCORE_EXPORT ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
    return RunSkfEntry([&] { return keycore::SkfMacUpdate(hMac, pbData, ulDataLen); });
}

// Ends an update sequence on hMac. The MAC bytes and their length come back through pbMacData and
// *pulMacDataLen.
KEYCORE_EXPORT ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
    return RunSkfEntry([&] { return keycore::SkfMacFinal(hMac, pbMacData, pulMacDataLen); });
}
