// Every fault rule, armed with `vtoken fault` and observed at the USB level.

#include <cerrno>

#include "vtoken/fault_rules.h"
#include "vtoken_test_support.h"

namespace vtoken::test {
namespace {

using FaultTest = EchoVtokenTest;

// The command every test sends. The tests expect its normal answer to be 10 bytes long, status
// word included.
const Bytes kGenRandom = FromHex("80500000000008");

// Returns the byte count libusb reports as written, or a negative error, so callers compare it
// with the size they sent.
int WriteBytes(usb_dev_handle* h, int endpoint, const Bytes& bytes) {
    return usb_bulk_write(h, endpoint, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                          kTimeout);
}

void SendBotCommand(usb_dev_handle* h, const Bytes& apdu) {
    // A bulk-only command goes out as a 31-byte command wrapper announcing the APDU length,
    // followed by the APDU as a separate write. Nothing is read here.
    ASSERT_EQ(WriteBytes(h, kBotOut, CommandWrapper(static_cast<uint32_t>(apdu.size()), 0)), 31);
    ASSERT_EQ(WriteBytes(h, kBotOut, apdu), static_cast<int>(apdu.size()));
}

void SendHidCommand(usb_dev_handle* h, const Bytes& apdu) {
    // The APDU is split into 64-byte reports, and each one must be written whole.
    for (const Bytes& report : HidReports(apdu))
        ASSERT_EQ(WriteBytes(h, kHidOut, report), 64);
}

TEST_F(FaultTest, OpenFailFailsTheNextOpens) {
    const PluggedToken token = Plug();
    // open-fail:2 makes exactly the next two opens fail; the third must succeed.
    Fault(token, {"open-fail:2"});
    struct usb_device* dev = FindDevice(token.path);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(usb_open(dev), nullptr);
    EXPECT_EQ(usb_open(dev), nullptr);
    usb_dev_handle* h = usb_open(dev);
    ASSERT_NE(h, nullptr);
    usb_close(h);
}

TEST_F(FaultTest, TimeoutLosesTheBulkOnlyCommandSoTheHostSendsItAgain) {
    const PluggedToken token = Plug();
    usb_dev_handle* h = Open(token);
    ASSERT_NE(h, nullptr);
    // Armed after Open, so the open itself is unaffected.
    Fault(token, {"timeout"});
    SendBotCommand(h, kGenRandom);
    char status[13];
    EXPECT_EQ(usb_bulk_read(h, kIn, status, 13, kTimeout), -ETIMEDOUT);
    // An empty trace shows the token never executed the lost command, so sending it again cannot
    // run it twice.
    EXPECT_TRUE(TraceLines(token).empty()) << "the lost command never ran";
    // Nothing of the lost exchange lingers: the resent command gets its normal 10-byte answer.
    const Exchange again = BotTransmit(h, kGenRandom);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.answer.size(), 10u);
    usb_close(h);
}

TEST_F(FaultTest, TimeoutDelaysTheHidAnswer) {
    const PluggedToken token = Plug({"--kind", "hid"});
    usb_dev_handle* h = Open(token);
    ASSERT_NE(h, nullptr);
    Fault(token, {"timeout"});
    SendHidCommand(h, kGenRandom);
    Bytes report;
    // Unlike bulk-only, the HID answer is only delayed: the first read times out and the next one
    // returns the report.
    EXPECT_EQ(HidReadReport(h, &report), -ETIMEDOUT);
    ASSERT_EQ(HidReadReport(h, &report), 64);
    // For this command's normal answer, byte 5 of the report reads 10, here and in the HID checks
    // below.
    EXPECT_EQ(report[5], 10);
    usb_close(h);
}

TEST_F(FaultTest, StallHaltsTheInEndpointUntilCleared) {
    const PluggedToken token = Plug();
    usb_dev_handle* h = Open(token);
    ASSERT_NE(h, nullptr);
    Fault(token, {"stall"});
    SendBotCommand(h, kGenRandom);
    char status[13];
    // The halt persists: each read fails with EPIPE until the host clears it.
    EXPECT_EQ(usb_bulk_read(h, kIn, status, 13, kTimeout), -EPIPE);
    EXPECT_EQ(usb_bulk_read(h, kIn, status, 13, kTimeout), -EPIPE);
    EXPECT_EQ(usb_clear_halt(h, kIn), 0);
    ASSERT_EQ(usb_bulk_read(h, kIn, status, 13, kTimeout), 13);
    // An IN wrapper with room for 4160 bytes then fetches the 10-byte answer, followed by another
    // 13-byte status wrapper.
    ASSERT_EQ(WriteBytes(h, kBotOut, CommandWrapper(4160, 0x80)), 31);
    char data[4160];
    EXPECT_EQ(usb_bulk_read(h, kIn, data, sizeof data, kTimeout), 10);
    EXPECT_EQ(usb_bulk_read(h, kIn, status, 13, kTimeout), 13);
    usb_close(h);
}

TEST_F(FaultTest, HidReadFaultsComeBeforeTheAnswer) {
    const PluggedToken token = Plug({"--kind", "hid"});
    usb_dev_handle* h = Open(token);
    ASSERT_NE(h, nullptr);

    // echo:3 makes the token send back the first command report three times before the real
    // answer.
    Fault(token, {"echo:3"});
    SendHidCommand(h, kGenRandom);
    const Bytes sent = HidReports(kGenRandom)[0];
    Bytes report;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(HidReadReport(h, &report), 64);
        EXPECT_EQ(report, sent) << "echo " << i;
    }
    ASSERT_EQ(HidReadReport(h, &report), 64);
    EXPECT_EQ(report[5], 10);

    // busy:2 puts two 2-byte, all-zero reports in front of the answer.
    Fault(token, {"busy:2"});
    SendHidCommand(h, kGenRandom);
    char buffer[64];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(usb_interrupt_read(h, kIn, buffer, 64, kTimeout), 2);
        EXPECT_EQ(buffer[0] | buffer[1], 0);
    }
    ASSERT_EQ(HidReadReport(h, &report), 64);
    EXPECT_EQ(report[5], 10);
    usb_close(h);
}

TEST_F(FaultTest, DisorderSendsFragmentsOutOfOrder) {
    const PluggedToken token = Plug({"--kind", "hid"});
    usb_dev_handle* h = Open(token);
    ASSERT_NE(h, nullptr);
    // Both a two-report and a one-report answer are tried, and in each case two reports are read.
    for (const char* command : {"80EE0040", "80500000000008"}) {   // a two-report and a one-report answer
        SCOPED_TRACE(command);
        Fault(token, {"disorder"});
        SendHidCommand(h, FromHex(command));
        Bytes first, second;
        ASSERT_EQ(HidReadReport(h, &first), 64);
        ASSERT_EQ(HidReadReport(h, &second), 64);
        // The test treats a zero in bytes 2–3 as the first fragment, so a non-zero value in the
        // first report read shows the order was changed.
        EXPECT_NE(first[2] << 8 | first[3], 0) << "the first report read is not the first fragment";
        EXPECT_EQ(second[2] << 8 | second[3], 0);
        // Both reports carry the same bytes 0–1; only their order differs.
        EXPECT_EQ(first[0] << 8 | first[1], second[0] << 8 | second[1]);
    }
    usb_close(h);
}

TEST_F(FaultTest, ChainCutsTheNextLongAnswerWith61xx) {
    struct Case {
        const char* rule;
        const char* command;
        std::vector<std::string> fetches;   // GET RESPONSE commands, in order
        std::vector<std::string> statusWords;
        size_t total;
    };
    const Case cases[] = {
        {"chain:32", "80EE0040", {"00C0000020"}, {"6120", "9000"}, 64},
        {"chain:8", "80EE012C", {"00C0000080", "00C00000A4"}, {"6100", "61A4", "9000"}, 300},
    };
    for (const char* kind : {"hid", "bot"}) {
        const PluggedToken token = Plug({"--kind", kind});
        usb_dev_handle* h = Open(token);
        ASSERT_NE(h, nullptr);
        // The same checks run over both transports, chosen by the plug kind.
        auto transmit = [&](const Bytes& apdu) {
            return std::string(kind) == "hid" ? HidTransmit(h, apdu) : BotTransmit(h, apdu);
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind) + " " + c.rule);
            Fault(token, {c.rule});
            Exchange exchange = transmit(FromHex(c.command));
            ASSERT_EQ(exchange.rc, 0);
            Bytes all;
            // There is one more answer than there are fetches. Answer i is checked against status
            // word i and its data appended, and the loop stops after the answer to the last fetch.
            for (size_t i = 0;; ++i) {
                ASSERT_GE(exchange.answer.size(), 2u);
                EXPECT_EQ(Hex(Bytes(exchange.answer.end() - 2, exchange.answer.end())), c.statusWords[i]);
                all.insert(all.end(), exchange.answer.begin(), exchange.answer.end() - 2);
                if (i == c.fetches.size())
                    break;
                exchange = transmit(FromHex(c.fetches[i]));
                ASSERT_EQ(exchange.rc, 0);
            }
            ASSERT_EQ(all.size(), c.total);
            // The answer data is a counting pattern, so byte i must equal i modulo 256; a lost,
            // doubled or reordered piece breaks it.
            for (size_t i = 0; i < all.size(); ++i)
                ASSERT_EQ(all[i], static_cast<uint8_t>(i));
            // Consumed: the same command is answered whole now.
            EXPECT_EQ(transmit(FromHex(c.command)).answer.size(), c.total + 2);
        }
        usb_close(h);
    }
}

TEST_F(FaultTest, ForcedStatusWordAnswersTheNextCommandWithThatInsOnly) {
    const PluggedToken token = Plug();
    usb_dev_handle* h = Open(token);
    ASSERT_NE(h, nullptr);
    // The rule matches INS 0x50 only, so a command with another INS runs normally while the rule
    // stays armed.
    Fault(token, {"sw:INS=0x50,SW=0x698A"});
    EXPECT_EQ(Hex(BotTransmit(h, FromHex("80010203")).answer), "800102039000") << "another INS runs normally";
    EXPECT_EQ(Hex(BotTransmit(h, kGenRandom).answer), "698A");
    // Once fired, the rule is gone and the same command gets its normal answer again.
    EXPECT_EQ(BotTransmit(h, kGenRandom).answer.size(), 10u);
    usb_close(h);
}

TEST_F(FaultTest, TruncateCutsTheNextAnswer) {
    const PluggedToken token = Plug({"--kind", "hid"});
    usb_dev_handle* h = Open(token);
    ASSERT_NE(h, nullptr);
    // truncate:1 shortens the next answer to one byte, yet the exchange itself still reports
    // success.
    Fault(token, {"truncate:1"});
    const Exchange exchange = HidTransmit(h, kGenRandom);
    ASSERT_EQ(exchange.rc, 0);
    EXPECT_EQ(exchange.answer.size(), 1u);
    EXPECT_EQ(HidTransmit(h, kGenRandom).answer.size(), 10u);
    usb_close(h);
}

TEST_F(FaultTest, EmptyDataStageSendsTheGoodStatusWrapperBeforeTheData) {
    const PluggedToken token = Plug();
    usb_dev_handle* h = Open(token);
    ASSERT_NE(h, nullptr);
    Fault(token, {"empty-data"});
    SendBotCommand(h, kGenRandom);
    char buffer[4160];
    // With this rule, the 13-byte status wrapper comes first, straight after the command.
    ASSERT_EQ(usb_bulk_read(h, kIn, buffer, 13, kTimeout), 13);
    ASSERT_EQ(WriteBytes(h, kBotOut, CommandWrapper(4160, 0x80)), 31);
    // The data-in wrapper is then answered first by a status wrapper, compared byte for byte, then
    // by the 10-byte data, then by a final status wrapper.
    ASSERT_EQ(usb_bulk_read(h, kIn, buffer, sizeof buffer, kTimeout), 13);
    EXPECT_EQ(Hex(Bytes(buffer, buffer + 13)), "55534253443322110000000000");
    ASSERT_EQ(usb_bulk_read(h, kIn, buffer, sizeof buffer, kTimeout), 10);
    EXPECT_EQ(usb_bulk_read(h, kIn, buffer, sizeof buffer, kTimeout), 13);
    usb_close(h);
}

TEST_F(FaultTest, UnplugMidExchangeRemovesTheTokenBeforeTheCommandRuns) {
    for (const char* kind : {"bot", "hid"}) {
        SCOPED_TRACE(kind);
        const PluggedToken token = Plug({"--kind", kind});
        usb_dev_handle* h = Open(token);
        ASSERT_NE(h, nullptr);
        // The token disappears after the host has written the command but before it runs, so the
        // writes succeed and only the read sees ENODEV.
        Fault(token, {"unplug-mid"});
        char buffer[64];
        if (std::string(kind) == "bot") {
            SendBotCommand(h, kGenRandom);   // both writes succeed
            EXPECT_EQ(usb_bulk_read(h, kIn, buffer, 13, kTimeout), -ENODEV);
        } else {
            SendHidCommand(h, kGenRandom);
            EXPECT_EQ(usb_interrupt_read(h, kIn, buffer, 64, kTimeout), -ENODEV);
        }
        // The removal is visible both to libusb and to the tool's list.
        EXPECT_EQ(FindDevice(token.path), nullptr);
        EXPECT_EQ(RunTool({"list"}).out.find(token.serial), std::string::npos);
        usb_close(h);
    }
}

TEST_F(FaultTest, ABadRuleArmsNothingAndClearDisarmsAll) {
    const PluggedToken token = Plug();
    // One malformed rule rejects the whole command: exit code 1, an error naming the bad rule, and
    // no faults in list, so stall was not armed either.
    const ToolResult bad = RunTool({"fault", token.id, "stall", "echo:x"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.err.find("echo:x"), std::string::npos);
    EXPECT_EQ(RunTool({"list"}).out.find("faults"), std::string::npos);
    Fault(token, {"stall", "busy:2"});
    // Armed rules are listed in the order they were given.
    EXPECT_NE(RunTool({"list"}).out.find("faults: stall busy:2"), std::string::npos);
    Fault(token, {"clear"});
    EXPECT_EQ(RunTool({"list"}).out.find("faults"), std::string::npos);
}

TEST(FaultRuleSyntax, AcceptsTheDocumentedFormsOnly) {
    struct Case {
        const char* rule;
        bool accepted;
        const char* described;
    };
    // The rejected cases mark the limits: echo needs a count of at least 1, busy stops at 1000,
    // chain at 4096, unplug-mid at 100000, stall takes no count, and sw needs exactly one INS and
    // one SW within byte and word range.
    const Case cases[] = {
        {"open-fail:3", true, "open-fail:3"},
        {"timeout", true, "timeout"},
        {"stall", true, "stall"},
        {"echo:21", true, "echo:21"},
        {"disorder", true, "disorder"},
        {"busy:1", true, "busy:1"},
        {"chain:0x20", true, "chain:32"},
        {"sw:INS=0x26,SW=0x698A", true, "sw:INS=0x26,SW=0x698A"},
        {"sw:SW=0x6A94,INS=0x42", true, "sw:INS=0x42,SW=0x6A94"},
        {"unplug-mid", true, "unplug-mid"},
        {"unplug-mid:0", true, "unplug-mid"},
        {"unplug-mid:12", true, "unplug-mid:12"},
        {"unplug-mid:x", false, ""},
        {"unplug-mid:100001", false, ""},
        {"truncate:0", true, "truncate:0"},
        {"empty-data", true, "empty-data"},
        {"echo", false, ""},
        {"echo:0", false, ""},
        {"echo:-1", false, ""},
        {"echo:3x", false, ""},
        {"busy:1001", false, ""},
        {"chain:4097", false, ""},
        {"stall:1", false, ""},
        {"sw:INS=0x26", false, ""},
        {"sw:INS=0x126,SW=0x9000", false, ""},
        {"sw:INS=0x26,SW=0x10000", false, ""},
        {"sw:INS=0x26,INS=0x27", false, ""},
        {"sw:INS=0x26,SW=0x9000,X=1", false, ""},
        {"", false, ""},
        {"nonsense", false, ""},
    };
    // Arm succeeds exactly when error stays empty. Describe gives the normalised form: chain:0x20
    // becomes chain:32, sw prints INS before SW, unplug-mid:0 prints as plain unplug-mid, and a
    // rejected rule leaves the description empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        FaultRules rules;
        std::string error;
        EXPECT_EQ(rules.Arm(c.rule, &error), c.accepted);
        EXPECT_EQ(rules.Describe(), c.described);
        EXPECT_EQ(error.empty(), c.accepted);
    }
}

} // namespace
} // namespace vtoken::test
