#include "runtime/last_process_cleanup.h"

#include <algorithm>
#include <mutex>

namespace keycore {

namespace {

struct Cleanups {
    std::mutex mutex;
    std::vector<LastProcessCleanup> functions;
};

// Never destroyed: the last process runs the cleanups from the static teardown of the library.
Cleanups& Registered() {
    static Cleanups* const cleanups = new Cleanups;
    return *cleanups;
}

} // namespace

void RegisterLastProcessCleanup(LastProcessCleanup cleanup) {
    Cleanups& registered = Registered();
    std::lock_guard<std::mutex> guard(registered.mutex);
    if (cleanup != nullptr &&
        std::find(registered.functions.begin(), registered.functions.end(), cleanup) == registered.functions.end())
        registered.functions.push_back(cleanup);
}

void RunLastProcessCleanups(const std::vector<std::string>& deviceNames) {
    std::vector<LastProcessCleanup> functions;
    {
        Cleanups& registered = Registered();
        std::lock_guard<std::mutex> guard(registered.mutex);
        functions = registered.functions;
    }
    for (LastProcessCleanup cleanup : functions)
        cleanup(deviceNames);
}

} // namespace keycore
