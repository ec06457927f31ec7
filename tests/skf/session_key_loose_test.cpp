// A loose key (one SKF_SetSymmKey keeps on a token without applications or in an application without
// containers) is named on the wire only as "the token's last key set". Each handle must nevertheless
// encrypt and decrypt with its own key, whatever other handles, threads and processes set on the token
// in between; OpenSSL's SM4 is the judge of every result.
#include "cipher_support.h"

#include <thread>

namespace keycore::test {
namespace {

constexpr size_t kBlockPair = 32;

class LooseKeyTest : public SessionKeyTest {
protected:
    // One SKF_Encrypt (or SKF_Decrypt) of 32 bytes in ECB without padding; empty when a call failed.
    static ByteVec Cipher(HANDLE key, bool encrypt, const ByteVec& in) {
        const BLOCKCIPHERPARAM param = CipherParam({}, 0);
        if ((encrypt ? SKF_EncryptInit(key, param) : SKF_DecryptInit(key, param)) != SAR_OK)
            return {};
        ByteVec out(in.size());
        ULONG len = static_cast<ULONG>(out.size());
        BYTE* data = const_cast<BYTE*>(in.data());
        const ULONG rv = encrypt ? SKF_Encrypt(key, data, static_cast<ULONG>(in.size()), out.data(), &len)
                                 : SKF_Decrypt(key, data, static_cast<ULONG>(in.size()), out.data(), &len);
        if (rv != SAR_OK)
            return {};
        out.resize(len);
        return out;
    }

    static ByteVec Sm4(const ByteVec& key, bool encrypt, const ByteVec& in) {
        return OpenSslSm4(false, encrypt, false, key, {}, in);
    }

    const ByteVec m_plain = Pattern(kBlockPair, 3);
};

TEST_F(LooseKeyTest, AHandleKeepsItsKeyAfterAnotherKeyWasSet) {
    const ByteVec keyA = Pattern(16, 11);
    const ByteVec keyB = Pattern(16, 12);
    HANDLE a = SetKey(KeyPlace::Loose, SGD_SM4_ECB, keyA);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Cipher(a, true, m_plain), Sm4(keyA, true, m_plain));
    HANDLE b = SetKey(KeyPlace::Loose, SGD_SM4_ECB, keyB);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Cipher(a, true, m_plain), Sm4(keyA, true, m_plain)) << "A after B was set";
    EXPECT_EQ(Cipher(b, true, m_plain), Sm4(keyB, true, m_plain)) << "B after A was used again";
    EXPECT_EQ(Cipher(a, false, Sm4(keyA, true, m_plain)), m_plain) << "A decrypts with A";
    EXPECT_EQ(Cipher(b, false, Sm4(keyB, true, m_plain)), m_plain) << "B decrypts with B";
    // A key closed in between takes nothing of the other with it.
    ASSERT_EQ(SKF_CloseHandle(b), SAR_OK);
    EXPECT_EQ(Cipher(a, true, m_plain), Sm4(keyA, true, m_plain)) << "A after B was closed";
}

// Using two keys in turn sets each again over and over; the copies set before are released, so the
// token never runs out of room, and a MAC over a key keeps working while its key moves.
TEST_F(LooseKeyTest, KeysUsedInTurnNeverFillTheTokenAndKeepTheirMac) {
    const ByteVec keyA = Pattern(16, 21);
    const ByteVec keyB = Pattern(16, 22);
    HANDLE a = SetKey(KeyPlace::Loose, SGD_SM4_ECB, keyA);
    HANDLE b = SetKey(KeyPlace::Loose, SGD_SM4_ECB, keyB);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    BLOCKCIPHERPARAM macParam = CipherParam(m_iv, 0);
    HANDLE mac = nullptr;
    ASSERT_EQ(SKF_MacInit(a, &macParam, &mac), SAR_OK);
    for (int round = 0; round < 150; ++round) {
        ASSERT_EQ(Cipher(a, true, m_plain), Sm4(keyA, true, m_plain)) << "round " << round;
        ASSERT_EQ(Cipher(b, true, m_plain), Sm4(keyB, true, m_plain)) << "round " << round;
    }
    BYTE macOut[16] = {};
    ULONG macLen = sizeof macOut;
    ASSERT_EQ(SKF_Mac(mac, const_cast<BYTE*>(m_plain.data()), kBlockPair, macOut, &macLen), SAR_OK);
    EXPECT_EQ(ByteVec(macOut, macOut + macLen), OpenSslSm4CbcMac(keyA, m_iv, m_plain));
}

// A token that comes back after a replug has lost its keys; a loose key's handle still holds its bytes
// and sets the key again.
TEST_F(LooseKeyTest, AHandleSetsItsKeyAgainOnATokenThatLostIt) {
    const ByteVec keyA = Pattern(16, 31);
    HANDLE a = SetKey(KeyPlace::Loose, SGD_SM4_ECB, keyA);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Cipher(a, true, m_plain), Sm4(keyA, true, m_plain));
    Unplug();
    m_token = Plug({"--serial", m_token.serial});
    ASSERT_FALSE(WaitForDeviceCount(1).empty());
    EXPECT_EQ(Cipher(a, true, m_plain), Sm4(keyA, true, m_plain)) << "after the replug";
    EXPECT_EQ(Cipher(a, false, Sm4(keyA, true, m_plain)), m_plain);
}

// Another process sets fresh keys on the same token all the time while it uses a key of its own, and
// two threads of this process do the same; every result of every one equals OpenSSL's.
TEST_F(LooseKeyTest, ProcessesAndThreadsSettingKeysAtOnceEachUseTheirOwn) {
    constexpr int kRounds = 40;
    const std::string peer = SKF_KEY_PEER_PATH;
    std::thread other([&] {
        const vtoken::test::ToolResult result = vtoken::test::RunShell(peer + " " + std::to_string(kRounds));
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    });
    const auto worker = [&](unsigned seed) {
        const ByteVec kept = Pattern(16, seed);
        HANDLE keptHandle = nullptr;
        ASSERT_EQ(SKF_SetSymmKey(m_dev, const_cast<BYTE*>(kept.data()), SGD_SM4_ECB, &keptHandle), SAR_OK);
        for (int round = 0; round < kRounds; ++round) {
            ByteVec fresh = Pattern(16, seed * 100 + static_cast<unsigned>(round));
            HANDLE freshHandle = nullptr;
            ASSERT_EQ(SKF_SetSymmKey(m_dev, fresh.data(), SGD_SM4_ECB, &freshHandle), SAR_OK);
            ASSERT_EQ(Cipher(keptHandle, true, m_plain), Sm4(kept, true, m_plain)) << seed << " round " << round;
            ASSERT_EQ(Cipher(freshHandle, true, m_plain), Sm4(fresh, true, m_plain)) << seed << " round " << round;
            ASSERT_EQ(Cipher(keptHandle, false, Sm4(kept, true, m_plain)), m_plain) << seed << " round " << round;
            ASSERT_EQ(SKF_CloseHandle(freshHandle), SAR_OK);
        }
        EXPECT_EQ(SKF_CloseHandle(keptHandle), SAR_OK);
    };
    std::thread second(worker, 2u);
    worker(1u);
    second.join();
    other.join();
}

} // namespace
} // namespace keycore::test
