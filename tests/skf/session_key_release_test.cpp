// Closing a session-key handle releases its key on the token. The token holds a few dozen session
// keys at most, so a long-running application that sets and closes keys must never fill it: many
// more set/close cycles than the token has room for succeed, wherever SKF_SetSymmKey puts the key.
#include "cipher_support.h"

namespace keycore::test {
namespace {

// More cycles than a token holds keys, by a wide margin.
constexpr int kCycles = 200;

// 0: a device without applications (a loose key with no application), 1: an application without
// containers (a loose key in it), 2: a key in the first container.
class SessionKeyReleaseTest : public SessionKeyTest, public ::testing::WithParamInterface<int> {
protected:
    std::vector<std::string> PlugOptions() const override {
        return GetParam() == 0 ? std::vector<std::string>{"--blank"} : std::vector<std::string>{};
    }
    bool OpenDefaultApplication() const override { return GetParam() != 0; }
};

TEST_P(SessionKeyReleaseTest, SetAndCloseCyclesNeverFillTheToken) {
    if (GetParam() == 2) {
        VerifyUserPin();
        ASSERT_EQ(SKF_CreateContainer(m_app, Text("keys"), &m_container), SAR_OK);
    }
    const ByteVec plain = Pattern(32);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ByteVec key = Pattern(16, static_cast<unsigned>(cycle));
        HANDLE handle = nullptr;
        ASSERT_EQ(SKF_SetSymmKey(m_dev, key.data(), SGD_SM4_ECB, &handle), SAR_OK) << "cycle " << cycle;
        // Every key still does its work (the cycles are no set/close of nothing).
        ASSERT_EQ(SKF_EncryptInit(handle, CipherParam({}, 0)), SAR_OK);
        ByteVec out(32);
        ULONG len = 32;
        ASSERT_EQ(SKF_Encrypt(handle, const_cast<BYTE*>(plain.data()), 32, out.data(), &len), SAR_OK)
            << "cycle " << cycle;
        ASSERT_EQ(out, OpenSslSm4(false, true, false, key, {}, plain)) << "cycle " << cycle;
        ASSERT_EQ(SKF_CloseHandle(handle), SAR_OK);
        ASSERT_EQ(SKF_CloseHandle(handle), SAR_INVALIDHANDLEERR) << "a closed handle left the table";
    }
}

std::string PlaceOf(const ::testing::TestParamInfo<int>& param) {
    static const char* const kPlaces[] = {"NoApplication", "NoContainer", "InContainer"};
    return kPlaces[param.param];
}

INSTANTIATE_TEST_SUITE_P(Places, SessionKeyReleaseTest, ::testing::Values(0, 1, 2), PlaceOf);

using SessionKeyCloseTest = SessionKeyTest;

// The close command names the key the token gave the handle; a key closed with its device gone goes
// with the device, and the handle leaves the table all the same.
TEST_F(SessionKeyCloseTest, CloseSendsTheKeysOwnIndexAndSurvivesAGoneDevice) {
    HANDLE key = SetKey(KeyPlace::Loose, SGD_SM4_ECB, m_key);
    // The index is the answer to the set command: two bytes before the status word.
    std::string index;
    const std::vector<std::string> trace = TraceLines(m_token, true);
    for (size_t i = 0; i + 1 < trace.size(); ++i) {
        if (trace[i].rfind("> 80E7", 0) == 0 && trace[i + 1].rfind("< ", 0) == 0)
            index = trace[i + 1].substr(2, 4);
    }
    ASSERT_EQ(index.size(), 4u);
    ASSERT_EQ(SKF_CloseHandle(key), SAR_OK);
    const auto closes = CommandsWithIns(TraceLines(m_token, true), 0xC4);
    ASSERT_EQ(closes.size(), 1u);
    ASSERT_GE(closes[0].size(), 13u);
    EXPECT_EQ(closes[0][9], 0xFF) << "a loose key names no container";
    EXPECT_EQ(closes[0][10], 0xFF);
    EXPECT_EQ(vtoken::test::Bytes({closes[0][11], closes[0][12]}), vtoken::test::FromHex(index));

    HANDLE second = SetKey(KeyPlace::Loose, SGD_SM4_ECB, m_key);
    Unplug();
    EXPECT_EQ(SKF_CloseHandle(second), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(second), SAR_INVALIDHANDLEERR);
}

} // namespace
} // namespace keycore::test
