#pragma once
// What the layers above the slots do when a token leaves its slot: each registers its observer once
// (the SKF layer drops the device handle connected to it). A slot calls them with the token's device
// path before the token's sessions end.

#include <string>

namespace keycore {

using DeviceRemovalObserver = void (*)(const std::string& devicePath);

// Registering the same function again changes nothing.
void RegisterDeviceRemovalObserver(DeviceRemovalObserver observer);
void NotifyDeviceRemoval(const std::string& devicePath);

} // namespace keycore
