// A holder of the device that died half way through an exchange: the device waits for the rest of
// that exchange (or has stalled for good), and the next exchange of any process must resynchronise
// it and get its own answer. The dead holder is played by this test: raw frames through its own
// handle, and the machine-wide "exchange under way" mark left set as a killed process leaves it.

#include "runtime/process_flag.h"
#include "transport_test_support.h"

#include <usb.h>

namespace keycore::test {
namespace {

using vtoken::test::CommandWrapper;
using vtoken::test::HidReports;
using vtoken::test::kBotOut;
using vtoken::test::kHidOut;
using vtoken::test::kTimeout;

class AbandonedExchangeTest : public TransportTest {
protected:
    // What a process killed inside an exchange leaves behind besides the device's state.
    static void LeaveExchangeMarked(const PluggedToken& token) {
        CProcessFlag underWay;
        ASSERT_EQ(underWay.OpenOrCreate(CTokenBase::ExchangeFlagName(token.path)), 0);
        underWay.TestAndSet();
    }

    static int WriteOut(usb_dev_handle* handle, int endpoint, const Bytes& bytes) {
        return usb_bulk_write(handle, endpoint, reinterpret_cast<const char*>(bytes.data()),
                              static_cast<int>(bytes.size()), kTimeout);
    }
};

// The dead holder sent a command wrapper announcing `announced` command bytes and died before
// sending them. The next wrapper (31 bytes) would then be taken for command bytes: with 9 announced
// the device stalls, with 38 the wrapper and the 7-byte command below make up a command of their
// own, and with 100 the device keeps waiting for more.
TEST_F(AbandonedExchangeTest, BulkOnlyDeviceLeftInTheCommandStageIsResetFirst) {
    const PluggedToken token = Plug({"--kind", "bot"});
    auto bot = OpenToken<CToken5105Auto>(token);
    usb_dev_handle* raw = Open(token);
    ASSERT_NE(raw, nullptr);
    const Bytes command = FromHex("01020304050607");
    for (uint32_t announced : {9u, 38u, 100u}) {
        ASSERT_EQ(WriteOut(raw, kBotOut, CommandWrapper(announced, 0x00)), 31) << announced;
        LeaveExchangeMarked(token);
        Commands(token);
        const FrameResult result = Transmit(*bot, command);
        EXPECT_EQ(result.rv, CKR_OK) << announced;
        EXPECT_EQ(result.answer, FromHex("01020304050607 9000")) << announced << ": the answer to this command";
        EXPECT_EQ(Commands(token), std::vector<std::string>{"01020304050607"}) << announced;
        EXPECT_EQ(Transmit(*bot, FromHex("0A0B")).answer, FromHex("0A0B 9000")) << announced << ": in step after";
    }
    usb_close(raw);
}

// Without any mark (a device that stalled its OUT endpoint for another reason), a command that could
// not be sent is sent once more after the reset recovery.
TEST_F(AbandonedExchangeTest, BulkOnlyStalledOutEndpointIsClearedAndTheCommandSentAgain) {
    const PluggedToken token = Plug({"--kind", "bot"});
    auto bot = OpenToken<CToken5105Auto>(token);
    usb_dev_handle* raw = Open(token);
    ASSERT_NE(raw, nullptr);
    Bytes malformed = CommandWrapper(7, 0x00);
    malformed[0] ^= 0xFF;
    ASSERT_LT(WriteOut(raw, kBotOut, malformed), 0) << "a malformed wrapper stalls the OUT endpoint";
    const FrameResult result = Transmit(*bot, FromHex("0A0B0C"));
    EXPECT_EQ(result.rv, CKR_OK);
    EXPECT_EQ(result.answer, FromHex("0A0B0C 9000"));
    usb_close(raw);
}

// The dead holder's command ran and its answer waits on the HID token, where the next command would
// read it as its own.
TEST_F(AbandonedExchangeTest, HidAnswerLeftByADeadHolderIsDrainedFirst) {
    const PluggedToken token = Plug({"--kind", "hid"});
    auto hid = OpenToken<CToken5105HID>(token);
    EXPECT_EQ(Transmit(*hid, FromHex("0102")).answer, FromHex("0102 9000")) << "a good exchange first";
    usb_dev_handle* raw = Open(token);
    ASSERT_NE(raw, nullptr);
    for (const Bytes& report : HidReports(PatternCommand(100)))
        ASSERT_EQ(usb_interrupt_write(raw, kHidOut, reinterpret_cast<const char*>(report.data()), 64, kTimeout), 64);
    LeaveExchangeMarked(token);
    const FrameResult result = Transmit(*hid, FromHex("0A0B0C"));
    EXPECT_EQ(result.rv, CKR_OK);
    EXPECT_EQ(result.answer, FromHex("0A0B0C 9000")) << "the answer to this command, not the dead holder's";
    usb_close(raw);
}

} // namespace
} // namespace keycore::test
