/*
 * Loads the SKF token library at run time and forwards the program's device, application and
 * container calls to it through one shared instance. Initialize or InitializeFrom stores the
 * loaded operator in the atomic m_pSkf, and every wrapper reads that pointer, answering
 * kSkfNotBound while it is null. Handles are chained: ConnectDev or getDevInfo fills m_hDev,
 * OpenApplication uses it to fill m_hApp, and OpenContainer uses that to fill m_hCon, so calls
 * must come in that order. The name-list and certificate readers ask for a length first, then fill
 * a buffer and check the second answer against it.
 */
#include "dev_mgr.h"

#include "cert_fields/cert_common_name.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kInstalledLibrary[] = "/opt/apps/com.tolvik.orvex5100gm-g/files/lib/libkeycore.so";
constexpr char kLibraryName[] = "libkeycore.so";

// The path of libkeycore.so beside the running executable (empty when the executable cannot be read).
std::string libraryBesideExecutable() {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(getpid()));
    char exe[4096] = {};
    // readlink does not terminate its result, so len bounds the string; one byte is held back, and
    // a longer target is cut at 4095 bytes.
    const ssize_t len = readlink(link, exe, sizeof exe - 1);
    if (len <= 0)
        return std::string();
    std::string path(exe, static_cast<size_t>(len));
    // Keeps everything up to the last slash; with no slash rfind gives npos, npos + 1 wraps to 0
    // and the whole path is erased.
    path.erase(path.rfind('/') + 1);
    return path + kLibraryName;
}

// A name list as the SKF enumerations return it: zero-terminated names ended by an empty name. The
// buffer carries two zero bytes beyond the reported length, so a list that the library did not end
// properly still ends inside it.
std::vector<char> nameListBuffer(ULONG len) {
    return std::vector<char>(static_cast<size_t>(len) + 2, '\0');
}

} // namespace

cDevMgr* cDevMgr::getInst() {
    // Built on the first call, and only once even when threads race, as function-local statics
    // are.
    static cDevMgr* instance = new cDevMgr;
    return instance;
}

int cDevMgr::Initialize() {
    if (IsLoaded())
        return 0;
    // The installed library first, else the one beside keydesk (a build tree). Only when neither loads
    // is that worth a word: an absent installation is the normal case of a build tree.
    auto skf = std::make_unique<CGMSKFOperator>();
    if (skf->LoadSKFAPI(const_cast<char*>(kInstalledLibrary)) != 0) {
        // Saved before the second attempt, whose own error is read afterwards from the same
        // operator.
        const std::string installedError = skf->LastLoadError();
        const std::string beside = libraryBesideExecutable();
        if (beside.empty() || skf->LoadSKFAPI(const_cast<char*>(beside.c_str())) != 0) {
            std::fprintf(stderr, "keydesk: cannot load the token library: %s%s%s\n", installedError.c_str(),
                         beside.empty() ? "" : "; ", beside.empty() ? "" : skf->LastLoadError().c_str());
            return -1;
        }
    }
    // Published only once a library has loaded, so a reader of m_pSkf sees either null or a usable
    // operator; ownership leaves the unique_ptr here.
    m_pSkf.store(skf.release());
    return 0;
}

int cDevMgr::InitializeFrom(const char* libraryPath) {
    if (IsLoaded())
        return 0;
    if (libraryPath == nullptr)
        return -1;
    auto skf = std::make_unique<CGMSKFOperator>();
    if (skf->LoadSKFAPI(const_cast<char*>(libraryPath)) != 0)
        return -1;
    m_pSkf.store(skf.release());
    return 0;
}

ULONG cDevMgr::WaitForDevEvent(char* name, unsigned* len, unsigned* event) {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_WaitForDevEvent(name, len, event) : kSkfNotBound;
}

ULONG cDevMgr::CancelWaitForDevEvent() {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_CancelWaitForDevEvent() : kSkfNotBound;
}

int cDevMgr::SetEvent(unsigned event) {
    m_ulEvent.store(event);
    return 0;
}

int cDevMgr::SetDevName(const char* name) {
    std::memset(m_szDevName, 0, sizeof m_szDevName);
    // The buffer is zeroed and strncpy copies at most size - 1 bytes, so the last byte stays a
    // terminator; a null name leaves it empty.
    if (name != nullptr)
        std::strncpy(m_szDevName, name, sizeof m_szDevName - 1);
    return 0;
}

ULONG cDevMgr::ConnectDev(char* name) {
    if (name == nullptr)
        return SAR_INVALIDPARAMERR;
    CGMSKFOperator* skf = m_pSkf.load();
    if (skf == nullptr)
        return kSkfNotBound;
    // Cleared first so that no handle of the previous device outlives the new connect, whether it
    // succeeds or not.
    m_hDev = nullptr;
    m_hApp = nullptr;
    m_hCon = nullptr;
    return skf->SKF_ConnectDev(name, &m_hDev);
}

ULONG cDevMgr::getDevInfo(char* name, Struct_DEVINFO* info) {
    if (name == nullptr || name[0] == '\0')
        return SAR_INVALIDPARAMERR;
    CGMSKFOperator* skf = m_pSkf.load();
    if (skf == nullptr)
        return kSkfNotBound;
    ULONG len = 0;
    // The first call, with no buffer, asks only for the list's length.
    ULONG rv = skf->SKF_EnumDev(TRUE, nullptr, &len);
    if (rv != SAR_OK)
        return rv;
    std::vector<char> list = nameListBuffer(len);
    rv = skf->SKF_EnumDev(TRUE, list.data(), &len);
    if (rv != SAR_OK)
        return rv;
    // A second answer longer than the first would not fit; read only what the buffer holds.
    const size_t end = list.size() - 2;
    // E.g. "a\0bb\0\0" with len 6: entries at 0 and 2 are compared, and pos 5 holds the empty name
    // that ends the walk; the two spare zeros keep strlen inside the buffer.
    for (size_t pos = 0; pos < end && list[pos] != '\0';) {
        const char* entry = list.data() + pos;
        const size_t entryLen = std::strlen(entry);
        if (std::strncmp(entry, name, entryLen) == 0) {
            // A match connects the device into m_hDev, which the later application calls use.
            rv = skf->SKF_ConnectDev(name, &m_hDev);
            if (rv != SAR_OK)
                return rv;
            return skf->SKF_GetDevInfo(m_hDev, info);
        }
        pos += entryLen + 1;
    }
    return SAR_INVALIDPARAMERR;
}

ULONG cDevMgr::EnumDev(int present, char* buf, unsigned* len) {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_EnumDev(present, buf, len) : kSkfNotBound;
}

ULONG cDevMgr::EnumApplication(char* buf, unsigned* len) {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_EnumApplication(m_hDev, buf, len) : kSkfNotBound;
}

ULONG cDevMgr::OpenApplication(char* name) {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_OpenApplication(m_hDev, name, &m_hApp) : kSkfNotBound;
}

ULONG cDevMgr::EnumContainer(char* buf, unsigned* len) {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_EnumContainer(m_hApp, buf, len) : kSkfNotBound;
}

ULONG cDevMgr::OpenContainer(char* name) {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_OpenContainer(m_hApp, name, &m_hCon) : kSkfNotBound;
}

ULONG cDevMgr::GetContainerInfo(Struct_ContainerInfo* info) {
    CGMSKFOperator* skf = m_pSkf.load();
    if (skf == nullptr)
        return kSkfNotBound;
    // Starts as kContainerEmpty, and info is written even when the call fails, so the caller gets
    // that value or whatever the library left.
    ULONG type = kContainerEmpty;
    const ULONG rv = skf->SKF_GetContainerType(m_hCon, &type);
    if (info != nullptr)
        info->ulContainerType = type;
    return rv;
}

ULONG cDevMgr::DeleteContainer(char* name) {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_DeleteContainer(m_hApp, name) : kSkfNotBound;
}

ULONG cDevMgr::ExportCertificate(int sign, unsigned char* buf, unsigned* len) {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_ExportCertificate(m_hCon, sign, buf, len) : kSkfNotBound;
}

ULONG cDevMgr::ExportPublicKey(int sign, unsigned char* buf, unsigned* len) {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_ExportPublicKey(m_hCon, sign, buf, len) : kSkfNotBound;
}

ULONG cDevMgr::GetPINInfo(unsigned type, unsigned* maxRetry, unsigned* remainRetry, int* isDefault) {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_GetPINInfo(m_hApp, type, maxRetry, remainRetry, isDefault) : kSkfNotBound;
}

// The length is not used; the label is passed on as a terminated string.
ULONG cDevMgr::SetDevLabel(char* label, unsigned /*len*/) {
    if (label == nullptr)
        return SAR_INVALIDPARAMERR;
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_SetLabel(m_hDev, label) : kSkfNotBound;
}

ULONG cDevMgr::VerifyPIN(unsigned type, char* pin, unsigned* retry) {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_VerifyPIN(m_hApp, type, pin, retry) : kSkfNotBound;
}

ULONG cDevMgr::ChangePIN(unsigned type, char* oldPin, char* newPin, unsigned* retry) {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_ChangePIN(m_hApp, type, oldPin, newPin, retry) : kSkfNotBound;
}

ULONG cDevMgr::UnblockPIN(char* soPin, char* newUserPin, unsigned* retry) {
    CGMSKFOperator* skf = m_pSkf.load();
    return skf != nullptr ? skf->SKF_UnblockPIN(m_hApp, soPin, newUserPin, retry) : kSkfNotBound;
}

int cDevMgr::getCertName(unsigned sign, char* dst) {
    if (dst == nullptr)
        return -1;
    // Only the low byte of sign is passed on as the usage.
    const int usage = static_cast<int>(sign & 0xFFu);
    unsigned len = 0;
    // The first call, with a null buffer, gets the certificate's length; a zero length counts as
    // no certificate.
    if (ExportCertificate(usage, nullptr, &len) != SAR_OK || len == 0)
        return -1;
    // E.g. a reported 900 bytes gives a 901-byte buffer, and the second answer may then claim at
    // most 900.
    std::vector<unsigned char> der(static_cast<size_t>(len) + 1, 0);
    if (ExportCertificate(usage, der.data(), &len) != SAR_OK)
        return -1;
    // The second answer may not claim more than the buffer holds.
    if (len > der.size() - 1)
        return -1;
    return keydesk::CertCommonNameFromDer(der.data(), len, dst);
}

int cDevMgr::getX509Name(X509_NAME* name, char* dst) {
    return keydesk::CommonNameOfX509Name(name, dst);
}
