#pragma once
// Work the last process using the library does on its way out: removing the named cross-process
// objects that the parts above the slot manager made per device. Each part registers its cleanup
// once; the slot manager runs them all, with the names of every device it knew, when the kernel's
// count says no other process is left.

#include <string>
#include <vector>

namespace keycore {

using LastProcessCleanup = void (*)(const std::vector<std::string>& deviceNames);

// Registering the same function again changes nothing.
void RegisterLastProcessCleanup(LastProcessCleanup cleanup);
void RunLastProcessCleanups(const std::vector<std::string>& deviceNames);

} // namespace keycore
