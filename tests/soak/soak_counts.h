#pragma once
// What a soak worker counts: every call by name (how often, the slowest), the non-success results by
// call and code, and the results that were wrong. Shared by all threads of the process.

#include <chrono>
#include <string>

namespace keycore::soak {

// Counts one call that took `elapsed` and ended with `code` (0: success).
void Note(const char* call, unsigned long code, std::chrono::steady_clock::duration elapsed = {});

// Runs the call, counts it with its time, and returns its result.
template <class Call>
auto Timed(const char* name, Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = call();
    Note(name, static_cast<unsigned long>(result), std::chrono::steady_clock::now() - start);
    return result;
}

// A result that differs from what it must be: counted, and said on stderr.
void Wrong(const std::string& what);
unsigned long WrongCount();

// One line on stdout:
//   progress ops=N wrong=N codes=CALL=CODE:COUNT,... calls=CALL:COUNT:SLOWEST_US,...
void PrintProgress();

} // namespace keycore::soak
