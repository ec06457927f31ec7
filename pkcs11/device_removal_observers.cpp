/*
 * Keeps the registered removal observers in one registry with room for four and runs all of them
 * with the device path.
 */
#include "pkcs11/device_removal_observers.h"

#include "runtime/callback_registry.h"

namespace keycore {

namespace {

CallbackRegistry<DeviceRemovalObserver, 4> g_observers;

} // namespace

void RegisterDeviceRemovalObserver(DeviceRemovalObserver observer) {
    g_observers.Register(observer);
}

void NotifyDeviceRemoval(const std::string& devicePath) {
    g_observers.RunAll(devicePath);
}

} // namespace keycore
