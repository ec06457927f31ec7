// The exported SKF entry points of devices, access control, applications, files, containers and
// certificates; each one is a shell that runs its family's implementation inside the SKF entry frame.
// The key families live in export_skf_rsa.cpp, export_skf_ecc.cpp, export_skf_cipher.cpp, export_skf_hash.cpp.
#include "keycore/skf.h"
#include "runtime/export.h"
#include "skf/skf_access.h"
#include "skf/skf_device.h"
#include "skf/skf_frame.h"
#include "skf/skf_session_key.h"
#include "skf/skf_storage.h"

using keycore::RunSkfEntry;

// Hands the three pointers straight to SkfWaitForDevEvent. Like the other device and PIN calls and
// SKF_GenRandom, it does not go through RunSkfEntry, unlike the application, file, container and
// key entries.
KEYCORE_EXPORT ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    return keycore::SkfWaitForDevEvent(szDevName, pulDevNameLen, pulEvent);
}

KEYCORE_EXPORT ULONG SKF_CancelWaitForDevEvent(void) {
    return keycore::SkfCancelWaitForDevEvent();
}

// bPresent, the caller's list buffer and its size pass through unchanged, so SkfEnumDev alone
// decides how a null szNameList or a short *pulSize is answered.
KEYCORE_EXPORT ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    return keycore::SkfEnumDev(bPresent, szNameList, pulSize);
}

// The DEVHANDLE written to *phDev is what the device, application and random-number calls in this
// file take as hDev.
KEYCORE_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    return keycore::SkfConnectDev(szName, phDev);
}

KEYCORE_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
    return keycore::SkfDisConnectDev(hDev);
}

KEYCORE_EXPORT ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    return keycore::SkfGetDevState(szDevName, pulDevState);
}

KEYCORE_EXPORT ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    return keycore::SkfSetLabel(hDev, szLabel);
}

KEYCORE_EXPORT ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    return keycore::SkfGetDevInfo(hDev, pDevInfo);
}

// ulTimeOut is forwarded untouched. SKF_UnlockDev below is the matching call and also calls its
// implementation directly.
KEYCORE_EXPORT ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
    return keycore::SkfLockDev(hDev, ulTimeOut);
}

KEYCORE_EXPORT ULONG SKF_UnlockDev(DEVHANDLE hDev) {
    return keycore::SkfUnlockDev(hDev);
}

// Raw command pass-through: pbCommand and ulCommandLen go out, and the answer bytes and their
// length come back through pbData and *pulDataLen, all handled by SkfTransmit.
KEYCORE_EXPORT ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                                  ULONG* pulDataLen) {
    return keycore::SkfTransmit(hDev, pbCommand, ulCommandLen, pbData, pulDataLen);
}

KEYCORE_EXPORT ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
    return keycore::SkfChangeDevAuthKey(hDev, pbKeyValue, ulKeyLen);
}

KEYCORE_EXPORT ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    return keycore::SkfDevAuth(hDev, pbAuthData, ulLen);
}

// The four PIN calls and SKF_ClearSecureState take an application handle, yet they call their
// implementations directly, outside RunSkfEntry.
KEYCORE_EXPORT ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                                   ULONG* pulRetryCount) {
    return keycore::SkfChangePIN(hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount);
}

KEYCORE_EXPORT ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                    ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
    return keycore::SkfGetPINInfo(hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin);
}

KEYCORE_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    return keycore::SkfVerifyPIN(hApplication, ulPINType, szPIN, pulRetryCount);
}

KEYCORE_EXPORT ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                    ULONG* pulRetryCount) {
    return keycore::SkfUnblockPIN(hApplication, szAdminPIN, szNewUserPIN, pulRetryCount);
}

KEYCORE_EXPORT ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
    return keycore::SkfClearSecureState(hApplication);
}

// SkfCreateApplication refuses a null name, null PINs or a null handle pointer. It also refuses
// names over 32 bytes, and any retry count or rights value above 0xFF, because each travels as one
// byte. It then creates the application and opens it in the same slot call, so on success
// *phApplication is already an open application handle.
KEYCORE_EXPORT ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                           DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                                           DWORD dwCreateFileRights, HAPPLICATION* phApplication) {
    return RunSkfEntry([&] {
        return keycore::SkfCreateApplication(hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin,
                                             dwUserPinRetryCount, dwCreateFileRights, phApplication);
    });
}

// When szAppName is null, only the list length goes into *pulSize. Otherwise a *pulSize below that
// length gives SAR_BUFFER_TOO_SMALL. The token's list is cut to 512 bytes before either answer, so
// a size query and the later copy agree.
KEYCORE_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    return RunSkfEntry([&] { return keycore::SkfEnumApplication(hDev, szAppName, pulSize); });
}

// A null name is refused before the device slot is taken. Otherwise the token's status word is
// translated into an SAR code.
KEYCORE_EXPORT ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    return RunSkfEntry([&] { return keycore::SkfDeleteApplication(hDev, szAppName); });
}

// An empty name is refused as well as a null one. Each successful open adds a separate handle to
// the handle table, even for an application that is already open.
KEYCORE_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    return RunSkfEntry([&] { return keycore::SkfOpenApplication(hDev, szAppName, phApplication); });
}

// The token's close command goes out only with the process's last handle of this application, and
// not while another process holds the login. Whether another process holds it is read before this
// process releases its own hold. That release happens only when the slot's login state is Nobody.
KEYCORE_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
    return RunSkfEntry([&] { return keycore::SkfCloseApplication(hApplication); });
}

// The file, container and certificate calls hand their arguments unchanged to a lambda run by
// RunSkfEntry. The lambda captures them by reference, so it must run before this function returns.
KEYCORE_EXPORT ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                                    ULONG ulWriteRights) {
    return RunSkfEntry(
        [&] { return keycore::SkfCreateFile(hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights); });
}

KEYCORE_EXPORT ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    return RunSkfEntry([&] { return keycore::SkfDeleteFile(hApplication, szFileName); });
}

KEYCORE_EXPORT ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    return RunSkfEntry([&] { return keycore::SkfEnumFiles(hApplication, szFileList, pulSize); });
}

KEYCORE_EXPORT ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
    return RunSkfEntry([&] { return keycore::SkfGetFileInfo(hApplication, szFileName, pFileInfo); });
}

// ulOffset and ulSize choose the part to read. The number of bytes actually delivered comes back
// through *pulOutLen.
KEYCORE_EXPORT ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                  BYTE* pbOutData, ULONG* pulOutLen) {
    return RunSkfEntry(
        [&] { return keycore::SkfReadFile(hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen); });
}

KEYCORE_EXPORT ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                                   ULONG ulSize) {
    return RunSkfEntry([&] { return keycore::SkfWriteFile(hApplication, szFileName, ulOffset, pbData, ulSize); });
}

KEYCORE_EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return RunSkfEntry([&] { return keycore::SkfCreateContainer(hApplication, szContainerName, phContainer); });
}

KEYCORE_EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    return RunSkfEntry([&] { return keycore::SkfDeleteContainer(hApplication, szContainerName); });
}

KEYCORE_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return RunSkfEntry([&] { return keycore::SkfOpenContainer(hApplication, szContainerName, phContainer); });
}

KEYCORE_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer) {
    return RunSkfEntry([&] { return keycore::SkfCloseContainer(hContainer); });
}

KEYCORE_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    return RunSkfEntry([&] { return keycore::SkfEnumContainer(hApplication, szContainerName, pulSize); });
}

KEYCORE_EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return RunSkfEntry([&] { return keycore::SkfGetContainerType(hContainer, pulContainerType); });
}

// bSignFlag chooses between the container's signing certificate and its encryption certificate, as
// in the SKF interface. Export uses the same flag.
KEYCORE_EXPORT ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    return RunSkfEntry([&] { return keycore::SkfImportCertificate(hContainer, bSignFlag, pbCert, ulCertLen); });
}

KEYCORE_EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    return RunSkfEntry([&] { return keycore::SkfExportCertificate(hContainer, bSignFlag, pbCert, pulCertLen); });
}

// Random generation calls SkfGenRandom directly, like the device calls, rather than through
// RunSkfEntry.
KEYCORE_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    return keycore::SkfGenRandom(hDev, pbRandom, ulRandomLen);
}

// A plain HANDLE is the same type as the key, hash, MAC and agreement handles that the other
// families return.
KEYCORE_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle) {
    return RunSkfEntry([&] { return keycore::SkfCloseHandle(hHandle); });
}
