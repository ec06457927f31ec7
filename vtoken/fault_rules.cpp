/*
 * Parses one textual fault rule into the FaultRules fields and renders the armed rules back as
 * text. Arm splits the rule at its first colon into a name and arguments, validates the arguments
 * with ParseNumber or ParseStatusRule, and sets the matching field. Count rules overwrite an
 * earlier value, while sw rules accumulate in a list. Describe walks the fields in a fixed order
 * and prints only the ones that are set, in the same syntax that Arm accepts.
 */
#include "vtoken/fault_rules.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vtoken {

namespace {

// Accepts decimal or 0x-prefixed hexadecimal, the whole text, within [0, max].
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
    // Leading signs and blanks are refused before strtoul, because strtoul skips whitespace and
    // wraps "-1" to ULONG_MAX instead of failing.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // end == text catches text with no digits; *end catches trailing junk such as "12x". Base 0
    // also reads a leading zero as octal, so "010" gives 8.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max)
        return false;
    *value = v;
    return true;
}

// Each comma-separated part must be KEY=VALUE, and each key may appear only once. For example,
// "SW=0x1234,INS=0x10" gives ins 0x10 and statusWord 0x1234; "INS=1" alone fails because both keys
// are required.
bool ParseStatusRule(const std::string& args, ForcedStatus* forced) {
    // INS=0x26,SW=0x698A (the two keys in either order)
    bool haveIns = false;
    bool haveSw = false;
    std::stringstream parts(args);
    std::string part;
    while (std::getline(parts, part, ',')) {
        const size_t eq = part.find('=');
        if (eq == std::string::npos)
            return false;
        const std::string key = part.substr(0, eq);
        unsigned long value = 0;
        if (key == "INS" && !haveIns && ParseNumber(part.substr(eq + 1), 0xFF, &value)) {
            forced->ins = static_cast<uint8_t>(value);
            haveIns = true;
        } else if (key == "SW" && !haveSw && ParseNumber(part.substr(eq + 1), 0xFFFF, &value)) {
            forced->statusWord = static_cast<uint16_t>(value);
            haveSw = true;
        } else {
            return false;
        }
    }
    return haveIns && haveSw;
}

} // namespace

bool FaultRules::Arm(const std::string& rule, std::string* error) {
    const size_t colon = rule.find(':');
    // Without a colon, substr(0, npos) makes the whole rule the name and hasArgs stays false.
    const std::string name = rule.substr(0, colon);
    const bool hasArgs = colon != std::string::npos;
    const std::string args = hasArgs ? rule.substr(colon + 1) : std::string();
    auto fail = [&](const char* why) {
        *error = "bad fault rule \"" + rule + "\": " + why;
        return false;
    };
    // A count needs a colon: "echo" alone fails, even though ParseNumber is never reached.
    auto count = [&](unsigned long max, unsigned long* value) { return hasArgs && ParseNumber(args, max, value); };

    unsigned long n = 0;
    // Arming again replaces the count rather than adding to it: echo:3 followed by echo:5 leaves
    // 5.
    if (name == "open-fail" || name == "echo" || name == "busy") {
        if (!count(1000, &n) || n == 0)
            return fail("expects a count from 1 to 1000, e.g. echo:3");
        (name == "open-fail" ? openFailures : name == "echo" ? echoes : busyReplies) = static_cast<unsigned>(n);
        return true;
    }
    if (name == "chain") {
        if (!count(4096, &n) || n == 0)
            return fail("expects the number of data bytes sent before 61xx, 1 to 4096, e.g. chain:32");
        chainAfter = n;
        return true;
    }
    if (name == "truncate") {
        // Unlike the other counts, truncate:0 is accepted and keeps no answer bytes.
        if (!count(65535, &n))
            return fail("expects the number of answer bytes kept, e.g. truncate:1");
        truncate = true;
        truncateTo = n;
        return true;
    }
    // The form with a count is handled here and the plain form below; unplug-mid:0 arms the same
    // state as plain unplug-mid.
    if (name == "unplug-mid" && hasArgs) {
        if (!count(100000, &n))
            return fail("expects the number of commands that still run first, e.g. unplug-mid:3");
        unplugMidExchange = true;
        unplugAfterCommands = static_cast<unsigned>(n);
        return true;
    }
    if (name == "sw") {
        ForcedStatus forced;
        if (!hasArgs || !ParseStatusRule(args, &forced))
            return fail("expects INS=0xII,SW=0xSSSS, e.g. sw:INS=0x26,SW=0x698A");
        // sw rules are appended, so several INS values, or even duplicates, can be armed at once.
        forcedStatus.push_back(forced);
        return true;
    }
    // From here on, every remaining rule takes no arguments, so "timeout:1" is refused before its
    // name is looked at.
    if (hasArgs)
        return fail("takes no arguments");
    if (name == "timeout")
        statusTimeout = true;
    else if (name == "stall")
        stall = true;
    else if (name == "disorder")
        disorder = true;
    else if (name == "unplug-mid")
        unplugMidExchange = true;
    else if (name == "empty-data")
        emptyDataStage = true;
    else if (name == "clear")
        *this = FaultRules();
    else
        return fail("unknown rule (see vtoken --help)");
    return true;
}

std::string FaultRules::Describe() const {
    std::ostringstream out;
    // tellp() > 0 means something is already written, so a blank separates the entries and none
    // leads.
    auto add = [&](const std::string& text) { out << (out.tellp() > 0 ? " " : "") << text; };
    if (openFailures)
        add("open-fail:" + std::to_string(openFailures));
    if (statusTimeout)
        add("timeout");
    if (stall)
        add("stall");
    if (echoes)
        add("echo:" + std::to_string(echoes));
    if (disorder)
        add("disorder");
    if (busyReplies)
        add("busy:" + std::to_string(busyReplies));
    if (chainAfter)
        add("chain:" + std::to_string(chainAfter));
    for (const ForcedStatus& f : forcedStatus) {
        char text[40];
        // The longest output, "sw:INS=0xII,SW=0xSSSS", is 21 characters because ins prints in two
        // hex digits and statusWord in four, so 40 bytes leave room to spare.
        std::snprintf(text, sizeof text, "sw:INS=0x%02X,SW=0x%04X", f.ins, f.statusWord);
        add(text);
    }
    if (unplugMidExchange)
        add(unplugAfterCommands ? "unplug-mid:" + std::to_string(unplugAfterCommands) : "unplug-mid");
    if (truncate)
        add("truncate:" + std::to_string(truncateTo));
    if (emptyDataStage)
        add("empty-data");
    return out.str();
}

} // namespace vtoken
