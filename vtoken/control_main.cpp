// vtoken: the virtual token daemon and its control commands.

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "vtoken/applet/image_check.h"
#include "vtoken/applet/image_store.h"
#include "vtoken/applet/token_applet.h"
#include "vtoken/daemon.h"
#include "vtoken/echo_applet.h"
#include "vtoken/wire_protocol.h"

namespace {

// Check also returns this status when the tokens directory cannot be read or when any image is
// refused or inconsistent, so status 1 is not only about a running daemon.
constexpr int kExitDaemon = 1;   // daemon not running, or it refused (unknown token, bad rule)
// Every argument error goes through Usage, which returns this status, so each caller can write
// `return Usage(...)`.
constexpr int kExitUsage = 2;

// The same text goes to stdout with status 0 for help and to stderr with status 2 when no command
// is given.
const char kUsage[] =
    "usage: vtoken [--socket PATH] COMMAND [ARGS]\n"
    "\n"
    "  serve --state DIR [--socket PATH]   run the daemon (foreground)\n"
    "  plug [--kind bot|hid] [--large] [--blank] [--label L] [--serial S] [--bus N]\n"
    "       [--vendor 0xNNNN] [--product 0xNNNN]\n"
    "                                      plug a token in; prints \"ID PATH SERIAL\"\n"
    "                                      (a known serial brings that token back);\n"
    "                                      --vendor/--product show other USB ids (the\n"
    "                                      framing stays the one of --kind)\n"
    "  unplug ID                           unplug a token (ID: the id or the serial)\n"
    "  list                                one line per token: ID KIND PATH SERIAL [faults: ...]\n"
    "  fault ID RULE...                    arm faults on a token (each fires once)\n"
    "  trace [--clear] [--frames on|off] ID\n"
    "                                      print the token's command and answer log in hex;\n"
    "                                      --frames on adds the USB frames from now on\n"
    "                                      (R> R< HID reports, W> W< Bulk-Only wrappers,\n"
    "                                      D> D< Bulk-Only data)\n"
    "  stop                                stop the daemon\n"
    "  check --state DIR                   check every saved token image of a state directory\n"
    "                                      (no daemon needed); status 1 when one is refused or\n"
    "                                      inconsistent\n"
    "\n"
    "The socket is --socket PATH or $VTOKEN_SOCKET.\n"
    "\n"
    "Fault rules:\n"
    "  open-fail:N             the next N usb_open calls fail\n"
    "  timeout                 the next status read (bot) or answer read (hid) times out\n"
    "  stall                   the next read on the IN endpoint stalls (-EPIPE until usb_clear_halt)\n"
    "  echo:N                  the next hid answer starts with N echoes of the last report sent\n"
    "  disorder                the next hid answer comes with its fragments out of order\n"
    "  busy:N                  the next hid answer starts with N busy replies (2 bytes 00 00)\n"
    "  chain:N                 the next answer longer than N data bytes is cut after N with 61xx\n"
    "  sw:INS=0xII,SW=0xSSSS   the next command with that INS gets that status word alone\n"
    "  unplug-mid              unplug once the next command has arrived, before it runs\n"
    "  unplug-mid:N            the same, once N more commands have run\n"
    "  truncate:N              the next answer is cut to its first N bytes\n"
    "  empty-data              the next bot data stage starts with the good status wrapper\n"
    "  clear                   disarm every rule\n"
    "\n"
    "Exit status: 0 done, 1 daemon not running or request refused, 2 bad arguments.\n";

// With a problem text, one line pointing at --help goes to stderr; with null, the whole usage text
// does. Both return kExitUsage.
int Usage(const char* problem) {
    if (problem) {
        std::fprintf(stderr, "vtoken: %s (see vtoken --help)\n", problem);
        return kExitUsage;
    }
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

// Loads every token image under DIR/tokens and checks its content; one line per token.
int Check(const std::vector<std::string>& args) {
    // Exactly the two words "--state DIR" are accepted in that order; a missing DIR or any extra
    // word gives the usage line and status 2.
    if (args.size() != 2 || args[0] != "--state")
        return Usage("usage: vtoken check --state DIR");
    // Images are looked up one entry per serial under DIR/tokens; the entry name is taken as the
    // serial the image is saved under.
    const std::string tokens = args[1] + "/tokens";
    DIR* dir = opendir(tokens.c_str());
    if (dir == nullptr) {
        std::fprintf(stderr, "vtoken: cannot read %s: %s\n", tokens.c_str(), std::strerror(errno));
        return kExitDaemon;
    }
    std::vector<std::string> serials;
    // Names starting with a dot are skipped, which also drops "." and "..". The output follows
    // readdir order, which is unspecified. The names are collected first so the directory is
    // closed before any image is loaded.
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            serials.emplace_back(entry->d_name);
    }
    closedir(dir);
    int status = 0;
    for (const std::string& serial : serials) {
        vtoken::TokenImage image;
        std::string error;
        // LoadImage gives one of three outcomes. Missing is reported but leaves the status as it
        // is; Refused sets it; anything else is checked for content problems below.
        const vtoken::ImageLoad load = vtoken::LoadImage(tokens + "/" + serial, &image, &error);
        if (load == vtoken::ImageLoad::Missing) {
            std::printf("%s: no image saved (never changed)\n", serial.c_str());
            continue;
        }
        if (load == vtoken::ImageLoad::Refused) {
            std::printf("%s: refused: %s\n", serial.c_str(), error.c_str());
            // The status is sticky: one refused or inconsistent token makes the whole command end
            // with 1, even when later tokens are fine.
            status = kExitDaemon;
            continue;
        }
        std::vector<std::string> problems = vtoken::ImageProblems(image);
        // A renamed entry is caught here. For example, an image saved under "A" whose own serial
        // is "B" adds a problem and is reported INCONSISTENT.
        if (image.serial != serial)
            problems.push_back("saved under " + serial + " but names itself " + image.serial);
        // Files are counted over both files and filesEx of every application, so the printed file
        // count is the sum of the two.
        size_t files = 0, containers = 0;
        for (const auto& entry : image.applications) {
            files += entry.second.files.size() + entry.second.filesEx.size();
            containers += entry.second.containers.size();
        }
        std::printf("%s: %zu applications, %zu files, %zu containers, %s\n", serial.c_str(),
                    image.applications.size(), files, containers,
                    problems.empty() ? "consistent" : "INCONSISTENT");
        for (const std::string& problem : problems)
            std::printf("  %s\n", problem.c_str());
        if (!problems.empty())
            status = kExitDaemon;
    }
    return status;
}

// Sends one control request; prints the daemon's text answer (or its complaint).
int Request(const std::string& socketPath, const vtoken::wire::Writer& constRequest, bool printText) {
    // Finish is called on this copy, so the caller's writer is left as it was.
    vtoken::wire::Writer request = constRequest;
    // A negative descriptor means the connect failed; errno still holds the reason for the message
    // below.
    const int fd = vtoken::wire::ConnectTo(socketPath);
    if (fd < 0) {
        std::fprintf(stderr, "vtoken: no daemon at %s: %s\n", socketPath.c_str(), std::strerror(errno));
        return kExitDaemon;
    }
    std::vector<uint8_t> answer;
    // Each request uses a connection of its own, which is closed whatever the outcome before the
    // answer is decoded.
    const bool ok = vtoken::wire::Call(fd, request.Finish(), &answer);
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "vtoken: the daemon at %s closed the connection\n", socketPath.c_str());
        return kExitDaemon;
    }
    vtoken::wire::Reader reader(answer);
    // The answer is a signed 32-bit result, optionally followed by a string. A negative result is
    // a negated errno; with no text, strerror names it, so -ENOENT prints the system's text for
    // ENOENT.
    const int32_t result = reader.I32();
    const std::string text = reader.Remaining() > 0 ? reader.Str() : std::string();
    // A short or malformed answer ends with status 1 and no message at all.
    if (!reader.Ok())
        return kExitDaemon;
    if (result < 0) {
        std::fprintf(stderr, "vtoken: %s\n", text.empty() ? std::strerror(-result) : text.c_str());
        return kExitDaemon;
    }
    // Text goes to stdout only for commands that show output, with a newline added when the
    // daemon's text lacks one.
    if (printText && !text.empty())
        std::fputs(text.back() == '\n' ? text.c_str() : (text + "\n").c_str(), stdout);
    return 0;
}

// The default applet factory opens a token applet backed by the state directory given to the
// daemon.
std::unique_ptr<vtoken::TokenApplet> OpenCard(const std::string& dir, const vtoken::TokenProfile& profile,
                                              std::string* error) {
    return vtoken::TokenApplet::Open(dir, profile, error);
}

// Used only with --applet echo: the directory and error arguments are ignored.
std::unique_ptr<vtoken::TokenApplet> OpenEcho(const std::string&, const vtoken::TokenProfile& profile, std::string*) {
    return vtoken::MakeEchoApplet(profile);
}

// socketPath arrives by value, so a --socket after "serve" overrides the one from the global
// option or VTOKEN_SOCKET.
int Serve(const std::vector<std::string>& args, std::string socketPath) {
    vtoken::DaemonOptions options;
    options.factory = OpenCard;
    for (size_t i = 0; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        // In each branch with a value, ++i consumes that value; an option given as the last word
        // has no value and falls to the error branch.
        if (args[i] == "--state" && hasValue)
            options.stateDir = args[++i];
        else if (args[i] == "--socket" && hasValue)
            socketPath = args[++i];
        else if (args[i] == "--applet" && hasValue && args[i + 1] == "echo")   // transport tests only
            options.factory = OpenEcho, ++i;
        else
            return Usage(("serve: unexpected argument " + args[i]).c_str());
    }
    // The state directory has no default, and the socket must come from one of the three places.
    if (options.stateDir.empty())
        return Usage("serve needs --state DIR");
    if (socketPath.empty())
        return Usage("serve needs --socket PATH (or VTOKEN_SOCKET)");
    options.socketPath = socketPath;
    // RunDaemon runs in the foreground, and its return value becomes the process exit status.
    return vtoken::RunDaemon(options);
}

int Plug(const std::vector<std::string>& args, const std::string& socketPath) {
    // Defaults: a bot token on bus 1. Vendor and product stay 0 when not given; parseId never
    // yields 0, so 0 always means "option absent" in the request.
    std::string kind = "bot", label, serial;
    bool large = false, blank = false;
    unsigned long bus = 1;
    unsigned long vendor = 0, product = 0;
    // A USB id: 1 to 0xFFFF, decimal or 0x-prefixed hexadecimal.
    auto parseId = [](const std::string& text, unsigned long* value) {
        char* end = nullptr;
        errno = 0;
        *value = std::strtoul(text.c_str(), &end, 0);
        // strtoul with base 0 reads decimal, 0x hex and leading-zero octal, so "0x1234" gives
        // 4660. The leading '-' test is needed because strtoul would wrap "-1" to a huge value.
        // "0x10000" fails the range check.
        return !text.empty() && text[0] != '-' && errno == 0 && *end == '\0' && *value >= 1 && *value <= 0xFFFF;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--kind" && hasValue)
            kind = args[++i];
        else if (args[i] == "--large")
            large = true;
        else if (args[i] == "--blank")
            blank = true;
        else if (args[i] == "--label" && hasValue)
            label = args[++i];
        else if (args[i] == "--serial" && hasValue)
            serial = args[++i];
        else if (args[i] == "--bus" && hasValue) {
            char* end = nullptr;
            // --bus is decimal only. An empty value leaves end at the terminator and bus 0, which
            // is refused; "-1" wraps above 127 and is refused too.
            bus = std::strtoul(args[++i].c_str(), &end, 10);
            if (*end != '\0' || bus == 0 || bus > 127)
                return Usage("plug: --bus takes 1 to 127");
        } else if (args[i] == "--vendor" && hasValue) {
            if (!parseId(args[++i], &vendor))
                return Usage("plug: --vendor takes a USB id, 0x0001 to 0xFFFF");
        } else if (args[i] == "--product" && hasValue) {
            if (!parseId(args[++i], &product))
                return Usage("plug: --product takes a USB id, 0x0001 to 0xFFFF");
        } else
            return Usage(("plug: unexpected argument " + args[i]).c_str());
    }
    // The kind is checked after the loop, so the last --kind given wins.
    if (kind != "bot" && kind != "hid")
        return Usage("plug: --kind is bot or hid");
    if (large && kind != "hid")
        return Usage("plug: --large applies to hid tokens only");
    vtoken::wire::Writer request;
    request.U8(static_cast<uint8_t>(vtoken::wire::Op::kPlug));
    // The field order must match what the daemon reads: op, kind byte (1 hid, 0 bot), large,
    // blank, bus, label, serial, vendor, product. Bus fits a byte because it is at most 127, and
    // an absent label or serial is sent as an empty string.
    request.U8(kind == "hid" ? 1 : 0).U8(large).U8(blank).U8(static_cast<uint8_t>(bus)).Str(label).Str(serial);
    request.U32(static_cast<uint32_t>(vendor)).U32(static_cast<uint32_t>(product));
    // On success the daemon's text, "ID PATH SERIAL", is printed.
    return Request(socketPath, request, true);
}

} // namespace

int main(int argc, char** argv) {
    // The program name is dropped, so args[0] is the first user word.
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* environmentSocket = std::getenv("VTOKEN_SOCKET");
    std::string socketPath = environmentSocket ? environmentSocket : "";
    // The global --socket is recognised only as the very first word and overrides VTOKEN_SOCKET;
    // serve may still take its own --socket later.
    if (args.size() >= 2 && args[0] == "--socket") {
        socketPath = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    // With no command, the full usage goes to stderr with status 2, unlike an explicit help
    // request.
    if (args.empty())
        return Usage(nullptr);
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // serve and check are dispatched before the socket test: check needs no daemon, and serve
    // checks the socket itself after reading its own --socket.
    if (command == "serve")
        return Serve(args, socketPath);
    if (command == "check")
        return Check(args);
    // Every command below talks to the daemon and needs a socket path.
    if (socketPath.empty())
        return Usage("no socket: pass --socket PATH or set VTOKEN_SOCKET");

    using vtoken::wire::Op;
    // One writer is shared by the branches below; each branch starts it with its op byte.
    vtoken::wire::Writer request;
    if (command == "plug")
        return Plug(args, socketPath);
    if (command == "unplug") {
        // The argument is sent as it stands; the daemon decides whether it is an id or a serial.
        if (args.size() != 1)
            return Usage("usage: vtoken unplug ID");
        request.U8(static_cast<uint8_t>(Op::kUnplug)).Str(args[0]);
        // Success is silent for unplug, fault and stop; only errors print.
        return Request(socketPath, request, false);
    }
    if (command == "list") {
        if (!args.empty())
            return Usage("list takes no arguments");
        request.U8(static_cast<uint8_t>(Op::kListTokens));
        return Request(socketPath, request, true);
    }
    // The ID and each rule go as separate strings, in order. Rules are not checked here, so a bad
    // rule comes back as the daemon's text with status 1.
    if (command == "fault") {
        if (args.size() < 2)
            return Usage("usage: vtoken fault ID RULE...");
        request.U8(static_cast<uint8_t>(Op::kFault));
        for (const std::string& arg : args)
            request.Str(arg);
        return Request(socketPath, request, false);
    }
    if (command == "trace") {
        bool clear = false;
        uint8_t frames = 0;
        // Options must come before the ID: only leading words starting with "--" are consumed, and
        // any unknown one is a usage error.
        while (!args.empty() && args[0].rfind("--", 0) == 0) {
            if (args[0] == "--clear") {
                clear = true;
                args.erase(args.begin());
            } else if (args[0] == "--frames" && args.size() > 1 && (args[1] == "on" || args[1] == "off")) {
                // The frames byte encodes three states: 0 leaves the setting unchanged, 1 turns
                // frames on and 2 turns them off.
                frames = args[1] == "on" ? 1 : 2;
                args.erase(args.begin(), args.begin() + 2);
            } else {
                return Usage("usage: vtoken trace [--clear] [--frames on|off] ID");
            }
        }
        // After the options, exactly one word, the ID, must remain.
        if (args.size() != 1)
            return Usage("usage: vtoken trace [--clear] [--frames on|off] ID");
        request.U8(static_cast<uint8_t>(Op::kTrace)).Str(args[0]).U8(clear ? 1 : 0).U8(frames);
        return Request(socketPath, request, true);
    }
    if (command == "stop") {
        if (!args.empty())
            return Usage("stop takes no arguments");
        request.U8(static_cast<uint8_t>(Op::kStop));
        return Request(socketPath, request, false);
    }
    // Any other word, including a misspelt option in command position, ends here with status 2.
    return Usage(("unknown command " + command).c_str());
}
