/*
 * Gives CTokenBase its non-virtual behaviour: construction in the not-open state, wiping of the SO
 * PIN cache, presence checks, and the per-device cross-process objects (device lock, exchange
 * flag, login holders). The three object names share the IPC prefix and the device path and differ
 * only in suffix, so every process using the same path meets the same objects. HoldLogin and
 * OthersHoldLogin open the holders by that name when they are called.
 */
#include "device/token_base.h"

#include "device/usb_token_open.h"
#include "runtime/ipc_names.h"
#include "runtime/process_flag.h"
#include "runtime/secure_wipe.h"

#include <cstring>

namespace keycore {

usb_dev_handle* NoUsbHandle() {
    // An address no allocation can return: a handle compared against it is never mistaken for a
    // real one, and a null handle from libusb stays distinguishable from "not open".
    static char sentinel;
    return reinterpret_cast<usb_dev_handle*>(&sentinel);
}

CTokenBase::CTokenBase(CSlot* pSlot, const std::string& devicePath)
    : m_pSlot(pSlot), m_devicePath(devicePath), m_hUsb(NoUsbHandle()) {
    std::memset(&m_tokenInfo, 0, sizeof(m_tokenInfo));
    std::memset(m_soPinCache, 0, sizeof(m_soPinCache));
}

CTokenBase::~CTokenBase() {
    SecureWipe(m_soPinCache, sizeof(m_soPinCache));
}

bool CTokenBase::DeviceLeft() const {
    return !IsUsbDevicePresent(m_devicePath);
}

std::string CTokenBase::KnownSerialNumber() const {
    const auto* serial = reinterpret_cast<const char*>(m_tokenInfo.serialNumber);
    const std::string known(serial, sizeof m_tokenInfo.serialNumber);
    // An all-zero serial means it was never read and gives ""; otherwise all 16 bytes are
    // returned, padding included.
    return known.find_first_not_of('\0') == std::string::npos ? std::string() : known;
}

std::string CTokenBase::DeviceLockName(const std::string& devicePath) {
    return std::string(kIpcNamePrefix) + "_device_" + devicePath + "_mtx";
}

std::string CTokenBase::ExchangeFlagName(const std::string& devicePath) {
    return std::string(kIpcNamePrefix) + "_device_" + devicePath + "_busy";
}

std::string CTokenBase::LoginHoldersName(const std::string& devicePath) {
    return std::string(kIpcNamePrefix) + "_device_" + devicePath + "_login";
}

void CTokenBase::HoldLogin() {
    // Joins only when the holders could be opened or created; otherwise this process is not
    // counted.
    if (m_loginHolders.OpenOrCreate(LoginHoldersName(m_devicePath)) == kIpcOk)
        m_loginHolders.Join();
}

void CTokenBase::ReleaseLogin() {
    m_loginHolders.Leave();
}

bool CTokenBase::OthersHoldLogin() {
    // The open result is not checked; Others() is asked either way.
    m_loginHolders.OpenOrCreate(LoginHoldersName(m_devicePath));
    return m_loginHolders.Others() > 0;
}

void CTokenBase::ReleaseDeviceLockOfCaller() {
    // Unlocks once per recursive hold, so a thread that locked three times nested needs three
    // Unlocks.
    while (m_deviceMutex.DepthForCaller() > 0)
        m_deviceMutex.Unlock();
}

void CTokenBase::RemoveDeviceLock() {
    // An open mutex is destroyed through the object; otherwise it is removed by name.
    if (m_deviceMutex.IsOpen())
        m_deviceMutex.Destroy();
    else
        CProcessMutex::Remove(DeviceLockName(m_devicePath));
    CProcessFlag::Remove(ExchangeFlagName(m_devicePath));
    m_loginHolders.Leave();
    CProcessHolders::Remove(LoginHoldersName(m_devicePath));
}

} // namespace keycore
