#include "runtime/last_process_cleanup.h"

#include "runtime/callback_registry.h"

namespace keycore {

namespace {

// The last process runs the cleanups from the static teardown of the library, whatever has been
// destroyed by then.
CallbackRegistry<LastProcessCleanup, 8> g_cleanups;

} // namespace

void RegisterLastProcessCleanup(LastProcessCleanup cleanup) {
    g_cleanups.Register(cleanup);
}

void RunLastProcessCleanups(const std::vector<std::string>& deviceNames) {
    g_cleanups.RunAll(deviceNames);
}

} // namespace keycore
