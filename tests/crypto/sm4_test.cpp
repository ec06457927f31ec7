/*
 * Checks the library's SM4 block cipher against a fixed example and against OpenSSL, at two
 * levels. At the low level, sm4_setkey_enc or sm4_setkey_dec fills an sm4_context that
 * sm4_crypt_ecb and sm4_crypt_cbc then use. The helpers SM4EcbCrypt, SM4CbcCrypt and SM4CbcMac4
 * take the raw key on every call instead. The low-level CBC call writes the chaining value back
 * into the caller's IV, while the helpers leave the IV as given, and the tests pin down both.
 * Argument tests fill outputs with a sentinel byte to show that a rejected call writes nothing.
 */
#include <gtest/gtest.h>

#include <random>

#include "crypto/sm/sm4.h"
#include "crypto/sm/sm4_helpers.h"
#include "tests/crypto/openssl_reference.h"

namespace {

using reference::Bytes;
using reference::FromHex;

// Serves both as the key and as the plaintext block in the fixed example tests.
const Bytes kStandardKey = FromHex("0123456789abcdeffedcba9876543210");

Bytes RandomBytes(std::mt19937& rng, size_t len) {
    Bytes out(len);
    for (auto& b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}

TEST(Sm4, StandardExampleEncryptsAndDecrypts) {
    const Bytes expected = FromHex("681edf34d206965e86b3e94f536e4246");
    sm4_context enc, dec;
    ASSERT_EQ(sm4_setkey_enc(&enc, kStandardKey.data()), 0);
    ASSERT_EQ(sm4_setkey_dec(&dec, kStandardKey.data()), 0);
    // Both buffers are 16 bytes, one SM4 block. back receives the decryption of block.
    Bytes block(16), back(16);
    ASSERT_EQ(sm4_crypt_ecb(&enc, kStandardKey.data(), block.data()), 0);
    EXPECT_EQ(block, expected);
    ASSERT_EQ(sm4_crypt_ecb(&dec, block.data(), back.data()), 0);
    // The plaintext was the key bytes themselves, so decryption must give the key back.
    EXPECT_EQ(back, kStandardKey);
}

TEST(Sm4, StandardMillionIterations) {
    sm4_context enc;
    sm4_setkey_enc(&enc, kStandardKey.data());
    // Each pass encrypts the previous output in place, with input and output at the same address.
    // The million passes start from the key bytes.
    Bytes block = kStandardKey;
    for (int i = 0; i < 1000000; ++i)
        sm4_crypt_ecb(&enc, block.data(), block.data());
    EXPECT_EQ(block, FromHex("595298c7c6fd271f0402f804c33d3f66"));
}

TEST(Sm4, EcbMatchesOpenSsl) {
    std::mt19937 rng(21);
    // Odd and even block counts: blocks are processed in pairs with a single one left over.
    const size_t blockCounts[] = {1, 2, 3, 4, 7, 64, 513};
    for (size_t blocks : blockCounts) {
        Bytes key = RandomBytes(rng, 16);
        Bytes plain = RandomBytes(rng, blocks * 16);
        // The reference is called with an EVP cipher, an encrypt flag, the key, the IV (empty for
        // ECB) and the data.
        Bytes expected = reference::Sm4(EVP_sm4_ecb(), true, key, {}, plain);
        // Stops the case if the reference output is not exactly one cipher block per input block,
        // before any byte comparison.
        ASSERT_EQ(expected.size(), plain.size());

        Bytes cipher(plain.size());
        ASSERT_TRUE(SM4EcbCrypt(key.data(), plain.data(), plain.size(), cipher.data(), true));
        EXPECT_EQ(cipher, expected) << blocks << " blocks";
        Bytes back(plain.size());
        ASSERT_TRUE(SM4EcbCrypt(key.data(), cipher.data(), cipher.size(), back.data(), false));
        EXPECT_EQ(back, plain) << blocks << " blocks";
    }
}

TEST(Sm4, CbcMatchesOpenSslAndUpdatesTheIv) {
    std::mt19937 rng(22);
    const size_t blockCounts[] = {1, 2, 3, 5, 16, 257};
    for (size_t blocks : blockCounts) {
        Bytes key = RandomBytes(rng, 16);
        Bytes iv = RandomBytes(rng, 16);
        Bytes plain = RandomBytes(rng, blocks * 16);
        Bytes expected = reference::Sm4(EVP_sm4_cbc(), true, key, iv, plain);
        ASSERT_EQ(expected.size(), plain.size());

        sm4_context enc, dec;
        sm4_setkey_enc(&enc, key.data());
        sm4_setkey_dec(&dec, key.data());
        Bytes chain = iv;
        Bytes cipher(plain.size());
        ASSERT_EQ(sm4_crypt_cbc(&enc, SM4_ENCRYPT, plain.size(), chain.data(), plain.data(), cipher.data()), 0);
        EXPECT_EQ(cipher, expected) << blocks << " blocks";
        // After encryption the low-level call leaves the last cipher block in the IV buffer. For
        // 257 blocks that is bytes 4096 to 4111 of the ciphertext.
        EXPECT_EQ(chain, Bytes(cipher.end() - 16, cipher.end())) << "IV is the last cipher block";

        chain = iv;
        Bytes back(plain.size());
        ASSERT_EQ(sm4_crypt_cbc(&dec, SM4_DECRYPT, cipher.size(), chain.data(), cipher.data(), back.data()), 0);
        EXPECT_EQ(back, plain) << blocks << " blocks";
        // Decryption also leaves the last cipher block (its input) in the IV, so chaining works
        // the same way in both directions.
        EXPECT_EQ(chain, Bytes(cipher.end() - 16, cipher.end())) << "IV after decryption";
    }
}

// Calls that continue one chain through the updated IV equal one call over the whole buffer,
// whatever the split.
TEST(Sm4, CbcChainsAcrossCalls) {
    std::mt19937 rng(23);
    Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), plain = RandomBytes(rng, 10 * 16);
    Bytes expected = reference::Sm4(EVP_sm4_cbc(), true, key, iv, plain);
    // Every split is a multiple of 16, as CBC requires. 16 leaves nine blocks for the second call,
    // and 144 leaves one.
    const size_t splits[] = {16, 48, 80, 144};
    for (size_t split : splits) {
        for (int mode : {SM4_ENCRYPT, SM4_DECRYPT}) {
            sm4_context ctx;
            if (mode == SM4_ENCRYPT)
                sm4_setkey_enc(&ctx, key.data());
            else
                sm4_setkey_dec(&ctx, key.data());
            // When decrypting, the input is the reference ciphertext and the wanted output is the
            // original plaintext.
            const Bytes& in = mode == SM4_ENCRYPT ? plain : expected;
            const Bytes& want = mode == SM4_ENCRYPT ? expected : plain;
            Bytes chain = iv, out(in.size());
            ASSERT_EQ(sm4_crypt_cbc(&ctx, mode, split, chain.data(), in.data(), out.data()), 0);
            // The second call continues from the chain value that the first call left behind, with
            // the same context.
            ASSERT_EQ(sm4_crypt_cbc(&ctx, mode, in.size() - split, chain.data(), in.data() + split, out.data() + split),
                      0);
            EXPECT_EQ(out, want) << "split " << split << " mode " << mode;
        }
    }
}

TEST(Sm4, InPlaceBuffersGiveTheSameResult) {
    std::mt19937 rng(24);
    Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), plain = RandomBytes(rng, 5 * 16);
    Bytes ecb = reference::Sm4(EVP_sm4_ecb(), true, key, {}, plain);
    Bytes cbc = reference::Sm4(EVP_sm4_cbc(), true, key, iv, plain);

    // One buffer is both input and output for all four calls, each call working on the previous
    // call's result.
    Bytes buffer = plain;
    ASSERT_TRUE(SM4EcbCrypt(key.data(), buffer.data(), buffer.size(), buffer.data(), true));
    EXPECT_EQ(buffer, ecb);
    ASSERT_TRUE(SM4EcbCrypt(key.data(), buffer.data(), buffer.size(), buffer.data(), false));
    EXPECT_EQ(buffer, plain);

    ASSERT_TRUE(SM4CbcCrypt(key.data(), iv.data(), buffer.data(), buffer.size(), buffer.data(), true));
    EXPECT_EQ(buffer, cbc);
    // In-place CBC decryption gives back the plaintext only if each cipher block survives as the
    // next chaining value after its output overwrites it.
    ASSERT_TRUE(SM4CbcCrypt(key.data(), iv.data(), buffer.data(), buffer.size(), buffer.data(), false));
    EXPECT_EQ(buffer, plain);
}

TEST(Sm4, CbcHelperMatchesOpenSslAndLeavesTheIvAlone) {
    std::mt19937 rng(25);
    Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), plain = RandomBytes(rng, 7 * 16);
    const Bytes ivBefore = iv;
    Bytes cipher(plain.size()), back(plain.size());
    ASSERT_TRUE(SM4CbcCrypt(key.data(), iv.data(), plain.data(), plain.size(), cipher.data(), true));
    EXPECT_EQ(cipher, reference::Sm4(EVP_sm4_cbc(), true, key, iv, plain));
    EXPECT_EQ(iv, ivBefore);
    ASSERT_TRUE(SM4CbcCrypt(key.data(), iv.data(), cipher.data(), cipher.size(), back.data(), false));
    EXPECT_EQ(back, plain);
}

TEST(Sm4CbcMac4, IsTheHeadOfTheLastOpenSslCbcBlock) {
    std::mt19937 rng(26);
    for (size_t blocks : {1, 2, 3, 9}) {
        Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), data = RandomBytes(rng, blocks * 16);
        const Bytes dataBefore = data;
        Bytes cipher = reference::Sm4(EVP_sm4_cbc(), true, key, iv, data);
        ASSERT_EQ(cipher.size(), data.size());

        auto mac = SM4CbcMac4(key.data(), iv.data(), data.data(), data.size());
        ASSERT_TRUE(mac.has_value());
        // The MAC is the first 4 bytes of the last CBC cipher block. For 9 blocks that is bytes
        // 128 to 131 of the 144-byte ciphertext.
        EXPECT_EQ(Bytes(mac->begin(), mac->end()), Bytes(cipher.end() - 16, cipher.end() - 12)) << blocks;
        EXPECT_EQ(data, dataBefore) << "the input is not modified";
        // No state survives between calls.
        auto again = SM4CbcMac4(key.data(), iv.data(), data.data(), data.size());
        // Compares the two optionals, so presence and the bytes must both match.
        EXPECT_EQ(again, mac);
    }
}

// Bad arguments: false (or no MAC) and the output untouched.
TEST(Sm4, HelpersRejectBadArgumentsWithoutWriting) {
    // input is 32 bytes, so lengths up to 32 stay within it even where a case uses them.
    Bytes key(16, 1), iv(16, 2), input(32, 3);
    struct Case {
        const char* name;
        const unsigned char* key;
        const unsigned char* iv;
        const unsigned char* input;
        size_t length;
        bool useOutput;
    } const cases[] = {
        {"length 20", key.data(), iv.data(), input.data(), 20, true},
        {"length 15", key.data(), iv.data(), input.data(), 15, true},
        {"length 0", key.data(), iv.data(), input.data(), 0, true},
        {"null input", key.data(), iv.data(), nullptr, 16, true},
        {"null key", nullptr, iv.data(), input.data(), 16, true},
        {"null output", key.data(), iv.data(), input.data(), 16, false},
    };
    for (const auto& c : cases) {
        for (bool encrypt : {true, false}) {
            Bytes output(32, 0xEE);
            unsigned char* out = c.useOutput ? output.data() : nullptr;
            EXPECT_FALSE(SM4EcbCrypt(c.key, c.input, c.length, out, encrypt)) << c.name;
            EXPECT_FALSE(SM4CbcCrypt(c.key, c.iv, c.input, c.length, out, encrypt)) << c.name;
            EXPECT_EQ(output, Bytes(32, 0xEE)) << c.name;
        }
        // SM4CbcMac4 has no output pointer, so the null-output case does not apply to it.
        if (c.useOutput) {
            EXPECT_FALSE(SM4CbcMac4(c.key, c.iv, c.input, c.length).has_value()) << c.name;
        }
    }
    Bytes output(32, 0xEE);
    // Only the CBC helper and the MAC read an IV, so a null IV is tried on those two alone.
    EXPECT_FALSE(SM4CbcCrypt(key.data(), nullptr, input.data(), 16, output.data(), true));
    EXPECT_FALSE(SM4CbcMac4(key.data(), nullptr, input.data(), 16).has_value());
    EXPECT_EQ(output, Bytes(32, 0xEE));
}

TEST(Sm4, LowLevelCallsRejectBadArguments) {
    sm4_context ctx;
    unsigned char key[16] = {}, block[16] = {}, iv[16] = {};
    EXPECT_EQ(sm4_setkey_enc(nullptr, key), SM4_ERR_BAD_INPUT_DATA);
    EXPECT_EQ(sm4_setkey_dec(&ctx, nullptr), SM4_ERR_BAD_INPUT_DATA);
    ASSERT_EQ(sm4_setkey_enc(&ctx, key), 0);
    EXPECT_EQ(sm4_crypt_ecb(nullptr, block, block), SM4_ERR_BAD_INPUT_DATA);
    EXPECT_EQ(sm4_crypt_ecb(&ctx, nullptr, block), SM4_ERR_BAD_INPUT_DATA);
    EXPECT_EQ(sm4_crypt_ecb(&ctx, block, nullptr), SM4_ERR_BAD_INPUT_DATA);

    Bytes out(32, 0xEE);
    const Bytes ivBefore(iv, iv + 16);
    // A length that is not a multiple of 16 gets its own error code, distinct from the
    // null-argument code.
    EXPECT_EQ(sm4_crypt_cbc(&ctx, SM4_ENCRYPT, 20, iv, block, out.data()), SM4_ERR_INVALID_INPUT_LENGTH);
    EXPECT_EQ(sm4_crypt_cbc(&ctx, SM4_ENCRYPT, 16, nullptr, block, out.data()), SM4_ERR_BAD_INPUT_DATA);
    EXPECT_EQ(sm4_crypt_cbc(&ctx, SM4_ENCRYPT, 16, iv, nullptr, out.data()), SM4_ERR_BAD_INPUT_DATA);
    EXPECT_EQ(sm4_crypt_cbc(&ctx, SM4_ENCRYPT, 16, iv, block, nullptr), SM4_ERR_BAD_INPUT_DATA);
    EXPECT_EQ(sm4_crypt_cbc(nullptr, SM4_ENCRYPT, 16, iv, block, out.data()), SM4_ERR_BAD_INPUT_DATA);
    // 7 is neither SM4_ENCRYPT nor SM4_DECRYPT, so the mode is rejected.
    EXPECT_EQ(sm4_crypt_cbc(&ctx, 7, 16, iv, block, out.data()), SM4_ERR_BAD_INPUT_DATA);
    EXPECT_EQ(out, Bytes(32, 0xEE));
    // No rejected call wrote to the output or to the IV.
    EXPECT_EQ(Bytes(iv, iv + 16), ivBefore);
    // Zero length succeeds even with null input and output.
    EXPECT_EQ(sm4_crypt_cbc(&ctx, SM4_ENCRYPT, 0, iv, nullptr, nullptr), 0);
}

TEST(Sm4, FreeWipesTheRoundKeys) {
    sm4_context ctx;
    unsigned char key[16] = {9, 8, 7};
    sm4_setkey_enc(&ctx, key);
    // ctx is still a live local after sm4_free, so its round keys can be read here.
    sm4_free(&ctx);
    for (uint32_t word : ctx.rk)
        EXPECT_EQ(word, 0u);
}

} // namespace
