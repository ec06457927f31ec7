// The held-back bytes and the padding of the streaming cipher calls at their edges, where the key
// lives (loose or in a container), and the token's cipher chain of a loose key.
#include "cipher_support.h"

namespace keycore::test {
namespace {

// Fixture for the edge cases: each test starts with a loose SM4-ECB key built from the shared test
// key, and its results are checked against a software SM4 run of the same key.
class CipherEdgeTest : public SessionKeyTest {
protected:
    void SetUp() override {
        SessionKeyTest::SetUp();
        // The loose ECB handle is shared by most tests; each test calls its own Init, so the
        // handle carries no operation over from one test to the next.
        m_ecb = SetKey(KeyPlace::Loose, SGD_SM4_ECB, m_key);
        ASSERT_NE(m_ecb, nullptr);
    }

    // Reference ECB run without padding, so a decryption shows the pad bytes the token added and
    // an encryption gives the raw blocks to feed the token.
    ByteVec EcbNoPad(const ByteVec& in, bool encrypt = true) {
        return OpenSslSm4(false, encrypt, false, m_key, {}, in);
    }

    // Runs one streaming update in either direction into a buffer of the given room and returns
    // the status; on success the output is cut to the reported length, on failure it is emptied so
    // a stale result is never compared.
    ULONG Update(HANDLE key, bool encrypt, const ByteVec& in, ByteVec* out, ULONG capacity = 8192) {
        out->assign(capacity, 0);
        ULONG len = capacity;
        // The SKF calls take a non-const input pointer; the input is only read here.
        BYTE* data = const_cast<BYTE*>(in.data());
        const ULONG rv = encrypt ? SKF_EncryptUpdate(key, data, static_cast<ULONG>(in.size()), out->data(), &len)
                                 : SKF_DecryptUpdate(key, data, static_cast<ULONG>(in.size()), out->data(), &len);
        out->resize(rv == SAR_OK ? len : 0);
        return rv;
    }

    // Sixteen bytes of room is enough for any final, which gives at most one block.
    ULONG Final(HANDLE key, bool encrypt, ByteVec* out) {
        out->assign(16, 0);
        ULONG len = 16;
        const ULONG rv = encrypt ? SKF_EncryptFinal(key, out->data(), &len) : SKF_DecryptFinal(key, out->data(), &len);
        out->resize(rv == SAR_OK ? len : 0);
        return rv;
    }

    HANDLE m_ecb = nullptr;
};

// With padding type 1 a one-shot encrypt adds 1 to 16 pad bytes, each holding the pad count.
TEST_F(CipherEdgeTest, EncryptWithPaddingGivesTheWholeBlocksAndOnePaddedBlock) {
    struct Case {
        size_t len;
        size_t cipherLen;
        BYTE padByte;
    };
    // Example: 20 bytes are one whole block plus 4, so 12 pad bytes of 0x0C make 32; 32 bytes
    // already fill two blocks, so a whole block of 0x10 is added, giving 48; 15 bytes take a
    // single 0x01.
    const Case cases[] = {{20, 32, 0x0C}, {32, 48, 0x10}, {5, 16, 0x0B}, {1, 16, 0x0F}, {15, 16, 0x01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        const ByteVec plain = Pattern(c.len);
        ASSERT_EQ(SKF_EncryptInit(m_ecb, CipherParam({}, 1)), SAR_OK);
        ByteVec cipher(64);
        ULONG len = static_cast<ULONG>(cipher.size());
        ASSERT_EQ(SKF_Encrypt(m_ecb, const_cast<BYTE*>(plain.data()), static_cast<ULONG>(c.len), cipher.data(), &len),
                  SAR_OK);
        ASSERT_EQ(len, c.cipherLen);
        cipher.resize(len);
        // Opening the cipher text without padding keeps the pad bytes, which the next check
        // compares with the expected pad value.
        const ByteVec opened = EcbNoPad(cipher, false);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened.begin()));
        EXPECT_TRUE(std::all_of(opened.begin() + static_cast<std::ptrdiff_t>(c.len), opened.end(),
                                [&](BYTE b) { return b == c.padByte; }));
    }
}

TEST_F(CipherEdgeTest, WithoutPaddingShortInputIsRefusedAndHeldBytesSurvive) {
    ASSERT_EQ(SKF_EncryptInit(m_ecb, CipherParam({}, 0)), SAR_OK);
    ByteVec twenty = Pattern(20);
    ULONG len = 64;
    ByteVec out(64);
    // Without padding a one-shot input must be a multiple of 16; 20 bytes is refused before
    // anything is held.
    EXPECT_EQ(SKF_Encrypt(m_ecb, twenty.data(), 20, out.data(), &len), SAR_INDATAERR);

    const ByteVec message = Pattern(32, 3);
    ByteVec first;
    // The streaming calls accept a partial block: of the first 20 bytes, 16 come out and 4 stay in
    // the handle.
    ASSERT_EQ(Update(m_ecb, true, ByteVec(message.begin(), message.begin() + 20), &first), SAR_OK);
    EXPECT_EQ(first.size(), 16u) << "4 bytes held back";
    ByteVec refused;
    // An update that cannot complete a block is refused, and the test then checks that the 4 held
    // bytes were not dropped by the refusal.
    EXPECT_EQ(Update(m_ecb, true, ByteVec(8, 0x55), &refused), SAR_INVALIDPARAMERR)
        << "4 held + 8 new is less than a block";
    ByteVec second;
    // The last 12 bytes join the 4 held ones to make one block, so the final has nothing left to
    // give.
    ASSERT_EQ(Update(m_ecb, true, ByteVec(message.begin() + 20, message.end()), &second), SAR_OK);
    ByteVec last;
    ASSERT_EQ(Final(m_ecb, true, &last), SAR_OK);
    EXPECT_TRUE(last.empty());
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, EcbNoPad(message)) << "the refused call lost none of the held-back bytes";
}

// A 45-byte padded message sent as 20, 5 and 20 bytes: the outputs are 16, 0 and 16, and the final
// gives the last 16, 48 bytes in all, equal to a one-shot padded encryption.
TEST_F(CipherEdgeTest, EncryptUpdateKeepsProvisionalPaddingThatTheNextUpdateDrops) {
    ASSERT_EQ(SKF_EncryptInit(m_ecb, CipherParam({}, 1)), SAR_OK);
    const ByteVec message = Pattern(45, 5);
    ByteVec out;
    ULONG queried = 0;
    // Size queries change nothing, however often they are asked.
    for (int i = 0; i < 3; ++i) {
        // A null output buffer only asks for the length: 20 bytes would give one block, and the
        // handle keeps nothing from the question.
        ASSERT_EQ(SKF_EncryptUpdate(m_ecb, const_cast<BYTE*>(message.data()), 20, nullptr, &queried), SAR_OK);
        EXPECT_EQ(queried, 16u);
    }
    ByteVec piece;
    ASSERT_EQ(Update(m_ecb, true, ByteVec(message.begin(), message.begin() + 20), &piece), SAR_OK);
    out = piece;
    ULONG finalLen = 0;
    // A final size query mid-stream counts the held bytes as if padded now; the following update
    // must drop that padding rather than commit it.
    ASSERT_EQ(SKF_EncryptFinal(m_ecb, nullptr, &finalLen), SAR_OK);
    EXPECT_EQ(finalLen, 16u) << "the held 4 bytes with their provisional padding";
    // 4 held plus 5 new is 9, still short of a block, so nothing is returned.
    ASSERT_EQ(Update(m_ecb, true, ByteVec(message.begin() + 20, message.begin() + 25), &piece), SAR_OK);
    EXPECT_EQ(piece.size(), 0u) << "9 bytes wait for more";
    out.insert(out.end(), piece.begin(), piece.end());
    // 9 held plus 20 new is 29: one block out, 13 held for the final.
    ASSERT_EQ(Update(m_ecb, true, ByteVec(message.begin() + 25, message.end()), &piece), SAR_OK);
    EXPECT_EQ(piece.size(), 16u);
    out.insert(out.end(), piece.begin(), piece.end());

    // A final with too little room keeps the operation going.
    ByteVec small(8);
    ULONG smallLen = static_cast<ULONG>(small.size());
    // The final needs 16 bytes (13 held plus 3 pad bytes); with 8 it reports the need and the held
    // bytes stay for the retry.
    EXPECT_EQ(SKF_EncryptFinal(m_ecb, small.data(), &smallLen), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(smallLen, 16u);
    ASSERT_EQ(Final(m_ecb, true, &piece), SAR_OK);
    out.insert(out.end(), piece.begin(), piece.end());
    EXPECT_EQ(out, OpenSslSm4(false, true, true, m_key, {}, message));
}

// With padding a decryption cannot release the last block during an update, because only the final
// knows how many pad bytes it ends with.
TEST_F(CipherEdgeTest, DecryptUpdateHoldsBackTheLastBlockAndShortInput) {
    const ByteVec plain = Pattern(20, 11);
    const ByteVec cipher = OpenSslSm4(false, true, true, m_key, {}, plain);
    ASSERT_EQ(cipher.size(), 32u);

    ASSERT_EQ(SKF_DecryptInit(m_ecb, CipherParam({}, 1)), SAR_OK);
    ByteVec got;
    // 32 cipher bytes in, the first 16 plain bytes out; the second block stays held.
    ASSERT_EQ(Update(m_ecb, false, cipher, &got), SAR_OK);
    EXPECT_EQ(got, ByteVec(plain.begin(), plain.begin() + 16)) << "16 returned, 16 held back";
    ULONG bound = 0;
    // The bound is the whole held block, since the pad length is not known before decryption.
    ASSERT_EQ(SKF_DecryptFinal(m_ecb, nullptr, &bound), SAR_OK);
    EXPECT_EQ(bound, 16u);
    ByteVec last;
    ASSERT_EQ(Final(m_ecb, false, &last), SAR_OK);
    EXPECT_EQ(last, ByteVec(plain.begin() + 16, plain.end())) << "the padding is gone";

    ASSERT_EQ(SKF_DecryptInit(m_ecb, CipherParam({}, 1)), SAR_OK);
    // 10 bytes are less than a block, so all of them wait.
    ASSERT_EQ(Update(m_ecb, false, ByteVec(cipher.begin(), cipher.begin() + 10), &got), SAR_OK);
    EXPECT_TRUE(got.empty()) << "10 bytes stay for the next call";
    // The held 10 plus 22 new make 32, which again gives one block out and one held.
    ASSERT_EQ(Update(m_ecb, false, ByteVec(cipher.begin() + 10, cipher.end()), &got), SAR_OK);
    EXPECT_EQ(got, ByteVec(plain.begin(), plain.begin() + 16));
    ASSERT_EQ(Final(m_ecb, false, &last), SAR_OK);
    EXPECT_EQ(last, ByteVec(plain.begin() + 16, plain.end()));
}

// A last block whose tail is not valid padding is given back as 16 plain bytes instead of being
// refused.
TEST_F(CipherEdgeTest, LastBlockWithoutValidPaddingIsReturnedWhole) {
    struct Case {
        const char* what;
        ByteVec block;
    };
    ByteVec endsIn11 = Pattern(16);
    // 0x11 is 17, more pad bytes than a block holds.
    endsIn11[15] = 0x11;
    ByteVec endsIn00 = Pattern(16);
    endsIn00[15] = 0x00;
    ByteVec uneven = Pattern(16);
    // The last byte 0x03 asks for three pad bytes, but byte 13 is 0x07, so the run does not match.
    uneven[13] = 0x07;
    uneven[14] = 0x03;
    uneven[15] = 0x03;
    const Case cases[] = {{"last byte 0x11", endsIn11}, {"last byte 0x00", endsIn00}, {"03 03 after 07", uneven}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByteVec cipher = EcbNoPad(c.block);
        ASSERT_EQ(SKF_DecryptInit(m_ecb, CipherParam({}, 1)), SAR_OK);
        ByteVec out(16);
        ULONG len = 16;
        ASSERT_EQ(SKF_Decrypt(m_ecb, cipher.data(), 16, out.data(), &len), SAR_OK);
        EXPECT_EQ(len, 16u);
        EXPECT_EQ(out, c.block);
    }
}

// The output room is checked against the full cipher length before the token is asked to decrypt,
// so a too-small buffer costs no token command and the call can be repeated unchanged.
TEST_F(CipherEdgeTest, DecryptChecksTheRoomForTheLastBlockBeforeSpendingIt) {
    const ByteVec plain = Pattern(20, 13);
    ByteVec cipher = OpenSslSm4(false, true, true, m_key, {}, plain);
    ASSERT_EQ(SKF_DecryptInit(m_ecb, CipherParam({}, 1)), SAR_OK);
    ULONG query = 0;
    ASSERT_EQ(SKF_Decrypt(m_ecb, cipher.data(), 32, nullptr, &query), SAR_OK);
    EXPECT_EQ(query, 32u) << "room for both blocks, since the padding is known only afterwards";
    ByteVec out(32, 0xEE);
    // 20 bytes would hold the real plain text, but the check uses the 32 needed before the padding
    // is removed.
    ULONG len = 20;
    TraceLines(m_token, true);
    EXPECT_EQ(SKF_Decrypt(m_ecb, cipher.data(), 32, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    EXPECT_TRUE(CommandsWithIns(TraceLines(m_token), ins::kCipherWithIv).empty()) << "nothing was sent";
    len = 32;
    ASSERT_EQ(SKF_Decrypt(m_ecb, cipher.data(), 32, out.data(), &len), SAR_OK);
    out.resize(len);
    EXPECT_EQ(out, plain);
}

// A second EncryptInit on the same handle starts over: the 7 bytes held from the first update must
// not appear in the result.
TEST_F(CipherEdgeTest, NewInitDiscardsHeldBackBytes) {
    ASSERT_EQ(SKF_EncryptInit(m_ecb, CipherParam({}, 1)), SAR_OK);
    ByteVec out;
    ASSERT_EQ(Update(m_ecb, true, Pattern(7, 1), &out), SAR_OK);
    ASSERT_EQ(SKF_EncryptInit(m_ecb, CipherParam({}, 1)), SAR_OK);
    const ByteVec message = Pattern(3, 2);
    ASSERT_EQ(Update(m_ecb, true, message, &out), SAR_OK);
    ByteVec last;
    ASSERT_EQ(Final(m_ecb, true, &last), SAR_OK);
    // The 3-byte message alone, padded to one block, is the whole output.
    EXPECT_EQ(last, OpenSslSm4(false, true, true, m_key, {}, message));
}

// A loose key's IV travels with every command; the token chains commands with the same key and IV,
// so each decryption must end its chain or the next one would go on from the old state.
TEST_F(CipherEdgeTest, LooseKeyDecryptionsWithTheSameIvStartAfresh) {
    // Two padding modes times three messages, all decrypted with the same key and IV; with padding
    // each 48-byte message encrypts to 64 bytes.
    HANDLE cbc = SetKey(KeyPlace::Loose, SGD_SM4_CBC, m_key);
    for (const ULONG padding : {0u, 1u}) {
        SCOPED_TRACE(padding);
        for (unsigned seed : {1u, 2u, 3u}) {
            const ByteVec plain = Pattern(48, seed);
            ByteVec cipher = OpenSslSm4(true, true, padding == 1, m_key, m_iv, plain);
            ASSERT_EQ(SKF_DecryptInit(cbc, CipherParam(m_iv, padding)), SAR_OK);
            ByteVec out(cipher.size());
            ULONG len = static_cast<ULONG>(out.size());
            ASSERT_EQ(SKF_Decrypt(cbc, cipher.data(), static_cast<ULONG>(cipher.size()), out.data(), &len), SAR_OK);
            out.resize(len);
            EXPECT_EQ(out, plain) << "message " << seed;
        }
    }
}

// Each refused Init is checked on both a loose key and a container key, and no encrypt-init
// command may reach the token.
TEST_F(CipherEdgeTest, InitRefusesPaddingTypesAndIvLengthsItCannotKeep) {
    HANDLE container = SetKey(KeyPlace::Container, SGD_SM4_CBC, m_key);
    for (HANDLE key : {m_ecb, container}) {
        TraceLines(m_token, true);
        // Padding type 2 is neither no padding (0) nor padding (1).
        BLOCKCIPHERPARAM param = CipherParam(m_iv, 2);
        EXPECT_EQ(SKF_EncryptInit(key, param), SAR_INVALIDPARAMERR);
        EXPECT_EQ(SKF_DecryptInit(key, param), SAR_INVALIDPARAMERR);
        param = CipherParam(m_iv, 1);
        // 33 is longer than the IV field the parameter block holds; the next case keeps 32 so only
        // the padding type is wrong.
        param.IVLen = 33;
        EXPECT_EQ(SKF_EncryptInit(key, param), SAR_INVALIDPARAMERR);
        param.IVLen = 32;
        param.PaddingType = 0xFFFFFFFF;
        EXPECT_EQ(SKF_DecryptInit(key, param), SAR_INVALIDPARAMERR);
        EXPECT_TRUE(CommandsWithIns(TraceLines(m_token), ins::kEncryptInit).empty());
        // Nothing was started: the key still refuses to encrypt.
        ByteVec data = Pattern(16);
        ULONG len = 32;
        ByteVec out(32);
        // No refused Init left an operation started, so encrypting on the handle fails.
        EXPECT_EQ(SKF_Encrypt(key, data.data(), 16, out.data(), &len), SAR_FAIL);
    }
}

// Where SKF_SetSymmKey puts the key: the plain form on a device without applications or in an
// application without containers, the container form in the first container. A MAC init shows which
// application and container the handle names.
class SetSymmKeyPlaceTest : public SessionKeyTest, public ::testing::WithParamInterface<int> {
protected:
    // Parameter 0 plugs a device with no applications; 1 and 2 plug the usual one and open its
    // default application, and only 2 adds a container.
    std::vector<std::string> PlugOptions() const override {
        return GetParam() == 0 ? std::vector<std::string>{"--blank"} : std::vector<std::string>{};
    }
    bool OpenDefaultApplication() const override { return GetParam() != 0; }
};

TEST_P(SetSymmKeyPlaceTest, KeyGoesWhereTheDeviceHasRoomForIt) {
    if (GetParam() == 2) {
        VerifyUserPin();
        ASSERT_EQ(SKF_CreateContainer(m_app, Text("first"), &m_container), SAR_OK);
    }
    TraceLines(m_token, true);
    HANDLE key = nullptr;
    // The set-key command chosen is read from the trace: exactly one is sent, and it is the
    // container form only when a container exists.
    ASSERT_EQ(SKF_SetSymmKey(m_dev, const_cast<BYTE*>(m_key.data()), SGD_SM4_ECB, &key), SAR_OK);
    const std::vector<std::string> trace = TraceLines(m_token, true);
    const auto plain = CommandsWithIns(trace, ins::kSetSymmKeyPlain);
    const auto inContainer = CommandsWithIns(trace, ins::kSetSymmKey);
    ASSERT_EQ(plain.size() + inContainer.size(), 1u);
    EXPECT_EQ(inContainer.size(), GetParam() == 2 ? 1u : 0u);

    BLOCKCIPHERPARAM param = CipherParam(m_iv, 0);
    HANDLE mac = nullptr;
    ASSERT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK);
    const auto macInit = CommandsWithIns(TraceLines(m_token), ins::kMacInit);
    ASSERT_EQ(macInit.size(), 1u);
    ASSERT_GE(macInit[0].size(), 11u);
    // In the MAC-init command bytes 0-3 are the header and 4-6 the extended length, so the
    // application id sits at bytes 7-8 and the container id at 9-10, big-endian.
    const unsigned appId = macInit[0][7] << 8 | macInit[0][8];
    const unsigned conId = macInit[0][9] << 8 | macInit[0][10];
    if (GetParam() == 0)
        EXPECT_EQ(appId, 0u) << "no application";
    else
        EXPECT_NE(appId, 0u);
    // 0xFFFF is the container id when the key is not in a container, that is for parameters 0 and
    // 1.
    EXPECT_EQ(conId == 0xFFFF, GetParam() != 2);

    // The key works wherever it went.
    const ByteVec plainText = Pattern(32);
    ASSERT_EQ(SKF_EncryptInit(key, CipherParam({}, 0)), SAR_OK);
    ByteVec out(32);
    ULONG len = 32;
    ASSERT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(plainText.data()), 32, out.data(), &len), SAR_OK);
    EXPECT_EQ(out, OpenSslSm4(false, true, false, m_key, {}, plainText));
}

// Gives each of the three parameters 0, 1 and 2 a readable suffix for the test names.
std::string DeviceShapeName(const ::testing::TestParamInfo<int>& shape) {
    static const char* const kShapes[] = {"BlankDevice", "ApplicationWithoutContainers", "FirstContainer"};
    return kShapes[shape.param];
}

INSTANTIATE_TEST_SUITE_P(Devices, SetSymmKeyPlaceTest, ::testing::Values(0, 1, 2), DeviceShapeName);

} // namespace
} // namespace keycore::test

namespace keycore::test {
namespace {

// Two keys in a container used in turn: the token runs one operation at a time, so each handle's
// operation is ended on the token by the other one's; each must still give the cipher text of its own
// whole message (the chain carried on where it stood), in both directions.
TEST_F(SessionKeyTest, TwoContainerKeysUsedInTurnEachKeepTheirChain) {
    // Each key encrypts and then decrypts 96 bytes without padding in 32-byte pieces, the two
    // handles taking turns; as every piece is two whole blocks, nothing is held and each update
    // returns 32 bytes.
    const ByteVec otherKey = Pattern(16, 21);
    for (ULONG algId : {ULONG(SGD_SM4_ECB), ULONG(SGD_SM4_CBC)}) {
        SCOPED_TRACE(algId);
        const bool cbc = algId == SGD_SM4_CBC;
        HANDLE first = SetKey(KeyPlace::Container, algId, m_key);
        HANDLE second = SetKey(KeyPlace::Container, algId, otherKey);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        const ByteVec plain = Pattern(96, 5);
        const ByteVec iv = cbc ? m_iv : ByteVec{};
        for (bool encrypt : {true, false}) {
            SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
            const ByteVec firstIn = encrypt ? plain : OpenSslSm4(cbc, true, false, m_key, iv, plain);
            const ByteVec secondIn = encrypt ? plain : OpenSslSm4(cbc, true, false, otherKey, iv, plain);
            // The encrypt and decrypt calls share their signatures, so one loop body drives both
            // directions through these pointers.
            auto init = encrypt ? SKF_EncryptInit : SKF_DecryptInit;
            auto update = encrypt ? SKF_EncryptUpdate : SKF_DecryptUpdate;
            auto final = encrypt ? SKF_EncryptFinal : SKF_DecryptFinal;
            ASSERT_EQ(init(first, CipherParam(iv, 0)), SAR_OK);
            ASSERT_EQ(init(second, CipherParam(iv, 0)), SAR_OK);
            ByteVec firstOut(96), secondOut(96);
            // Thirds of each message, the two handles taking turns.
            for (size_t at = 0; at < 96; at += 32) {
                // The output vector's address tells which handle and which input this turn uses.
                for (auto* side : {&firstOut, &secondOut}) {
                    const bool isFirst = side == &firstOut;
                    ByteVec in(isFirst ? firstIn.begin() + at : secondIn.begin() + at,
                               isFirst ? firstIn.begin() + at + 32 : secondIn.begin() + at + 32);
                    ULONG len = 32;
                    ASSERT_EQ(update(isFirst ? first : second, in.data(), 32, side->data() + at, &len), SAR_OK);
                    ASSERT_EQ(len, 32u);
                }
            }
            BYTE rest[16];
            ULONG restLen = sizeof rest;
            // Both finals give nothing, since no bytes were held and no padding was asked for.
            EXPECT_EQ(final(first, rest, &restLen), SAR_OK);
            EXPECT_EQ(restLen, 0u);
            restLen = sizeof rest;
            EXPECT_EQ(final(second, rest, &restLen), SAR_OK);
            EXPECT_EQ(restLen, 0u);
            // Matching the software run of each whole message shows the other handle's turns did
            // not break this handle's chain.
            EXPECT_EQ(firstOut, encrypt ? OpenSslSm4(cbc, true, false, m_key, iv, plain) : plain);
            EXPECT_EQ(secondOut, encrypt ? OpenSslSm4(cbc, true, false, otherKey, iv, plain) : plain);
        }
        EXPECT_EQ(SKF_CloseHandle(first), SAR_OK);
        EXPECT_EQ(SKF_CloseHandle(second), SAR_OK);
    }
}

} // namespace
} // namespace keycore::test
