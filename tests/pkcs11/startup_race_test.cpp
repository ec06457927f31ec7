// Applications that start at the same moment (a desktop session bringing up several at once) each
// find the plugged token in their first slot list and their first SKF device list, whichever of them
// ends up scanning the bus: none goes on with an empty table or a device without a name.
#include "vtoken_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace keycore::test {
namespace {

std::string SourceDir() {
    const char* dir = std::getenv("KEYCORE_SOURCE_DIR");
    return dir != nullptr ? dir : KEYCORE_SOURCE_DIR_FALLBACK;
}

TEST(StartupRace, ProcessesStartingTogetherAllSeeTheToken) {
    constexpr int kProcesses = 4;
    // The race falls differently each time; several rounds make a missed wait show.
    for (int round = 0; round < 8; ++round) {
        std::string starts;
        for (int i = 0; i < kProcesses; ++i)
            starts += std::string("'") + STARTUP_CLIENT_PATH + "' & ";
        const auto result = vtoken::test::RunShell("'" + SourceDir() + "/scripts/with-vtoken' --tokens bot -- sh -c \"" +
                                                   starts + "wait\" 2>&1");
        ASSERT_EQ(result.exitCode, 0) << result.out;
        std::istringstream lines(result.out);
        std::string line;
        int seen = 0;
        while (std::getline(lines, line)) {
            if (line.rfind("slots=", 0) != 0)
                continue;
            ++seen;
            EXPECT_EQ(line.rfind("slots=1 device=", 0), 0u) << "round " << round << ": " << line;
            EXPECT_EQ(line.find("device= "), std::string::npos) << "round " << round << ": a device without a name";
            EXPECT_NE(line.find(" connect=0"), std::string::npos) << "round " << round << ": " << line;
        }
        EXPECT_EQ(seen, kProcesses) << result.out;
    }
}

} // namespace
} // namespace keycore::test
