/*
 * VirtualDevice puts a token applet behind an engine and a framing layer, picking HID or bulk-only
 * framing by the identity's kind, and runs every public call under one mutex. Each transfer passes
 * a presence check, goes through the framing, and may be copied into the trace. Afterwards the
 * framing may ask for an unplug, which power-cycles and drops the applet. The engine and the
 * framing share one set of fault rules. ArmFaults replaces those rules in one step, and Open uses
 * up the armed open failures. After an unplug, Open, Write, Read, ClearHalt and ResetPort return
 * -ENODEV.
 */
#include "vtoken/virtual_device.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "vtoken/applet/token_applet.h"
#include "vtoken/bulk_only_framing.h"
#include "vtoken/hid_framing.h"

namespace vtoken {

std::string DeviceIdentity::Path() const {
    char path[16];
    // Devnum is printed before bus, each padded to three digits: devnum 5 on bus 1 gives
    // "005:001".
    std::snprintf(path, sizeof path, "%03u:%03u", devnum, bus);
    return path;
}

VirtualDevice::VirtualDevice(const DeviceIdentity& identity, std::unique_ptr<TokenApplet> applet)
    : m_identity(identity), m_applet(std::move(applet)),
      m_engine(m_applet.get(), &m_faults, &m_trace, identity.kind == wire::TokenKind::kHid ? kHidSendBuffer : 0) {
    if (identity.kind == wire::TokenKind::kHid)
        m_framing = std::make_unique<HidFraming>(&m_engine, &m_faults);
    else
        m_framing = std::make_unique<BulkOnlyFraming>(&m_engine, &m_faults);
    const char* traceDir = std::getenv("VTOKEN_TRACE_DIR");
    if (traceDir && *traceDir) {
        const char* kind = identity.kind == wire::TokenKind::kHid ? "hid" : "bot";
        // With directory "/tmp", serial "S1", HID, process 42 and id 3, this builds
        // "/tmp/S1-hid-42-3-<clock ticks>.trace"; the process id and clock keep files from
        // separate runs apart.
        const std::string path = std::string(traceDir) + "/" + identity.serial + "-" + kind + "-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(identity.id) + "-" +
                                 std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) +
                                 ".trace";
        // Frame logging is switched on only when the copy file can be written.
        if (m_trace.CopyTo(path))
            m_trace.SetFrames(true);
        else
            std::fprintf(stderr, "vtoken: cannot write the trace copy %s\n", path.c_str());
    }
}

VirtualDevice::~VirtualDevice() = default;

int VirtualDevice::Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_present)
        return -ENODEV;
    // Each call uses up one armed failure: with openFailures at 2, two opens return -EIO and the
    // third succeeds.
    if (m_faults.openFailures > 0) {
        --m_faults.openFailures;
        return -EIO;
    }
    return 0;
}

// Runs with the mutex already held, so it unplugs through UnplugLocked; the transfer result is
// returned unchanged.
int VirtualDevice::AfterTransfer(int result) {
    if (m_framing->UnplugRequested())
        UnplugLocked();
    return result;
}

void VirtualDevice::TraceFrame(bool out, const uint8_t* data, size_t length) {
    if (!m_trace.Frames())
        return;
    // HID frames are all marked 'R'; bulk-only frames are 'W' when they have exactly the wrapper
    // or status size and signature for their direction, and 'D' otherwise.
    char marker = 'R';
    if (m_identity.kind == wire::TokenKind::kBulkOnly) {
        const bool wrapper = out ? length == BulkOnlyFraming::kWrapperSize && std::memcmp(data, "USBC", 4) == 0
                                 : length == BulkOnlyFraming::kStatusSize && std::memcmp(data, "USBS", 4) == 0;
        marker = wrapper ? 'W' : 'D';
    }
    m_trace.Frame(marker, out, data, length);
}

int VirtualDevice::Write(wire::TransferType type, uint8_t endpoint, const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_present)
        return -ENODEV;
    // Logged as sent, also when the device then refuses it: the host did put it on the wire.
    TraceFrame(true, data, length);
    return AfterTransfer(m_framing->Write(type, endpoint, data, length));
}

int VirtualDevice::Read(wire::TransferType type, uint8_t endpoint, size_t size, std::vector<uint8_t>* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_present)
        return -ENODEV;
    const int result = m_framing->Read(type, endpoint, size, out);
    // Only reads that return bytes are traced; errors and empty reads leave no frame.
    if (result > 0)
        TraceFrame(false, out->data(), static_cast<size_t>(result));
    return AfterTransfer(result);
}

int VirtualDevice::ClearHalt(uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_present)
        return -ENODEV;
    return m_framing->ClearHalt(endpoint);
}

int VirtualDevice::ResetPort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_present)
        return -ENODEV;
    m_framing->Reset();
    return 0;
}

void VirtualDevice::Unplug() {
    std::lock_guard<std::mutex> lock(m_mutex);
    UnplugLocked();
}

// Calling it twice does nothing the second time; the framing is reset before the applet is
// power-cycled and destroyed, and the presence checks keep later transfers away from the freed
// applet.
void VirtualDevice::UnplugLocked() {
    if (!m_present)
        return;
    m_present = false;
    m_framing->Reset();
    m_applet->PowerCycle();
    m_applet.reset();
}

bool VirtualDevice::Present() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_present;
}

bool VirtualDevice::ArmFaults(const std::vector<std::string>& rules, std::string* error) {
    // All or nothing: a bad rule arms none of the list.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Rules are armed on a copy, so a bad rule partway through leaves m_faults exactly as it was.
    FaultRules staged = m_faults;
    for (const std::string& rule : rules)
        if (!staged.Arm(rule, error))
            return false;
    m_faults = staged;
    return true;
}

std::string VirtualDevice::ArmedFaults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults.Describe();
}

void VirtualDevice::SetTraceFrames(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_trace.SetFrames(on);
}

std::string VirtualDevice::Trace(bool clear) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The text is taken before clearing, so clear=true returns what was recorded and then empties
    // it.
    std::string text = m_trace.Text();
    if (clear)
        m_trace.Clear();
    return text;
}

} // namespace vtoken
