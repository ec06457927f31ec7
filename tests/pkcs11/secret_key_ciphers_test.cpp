// The secret-key ciphers: DES, triple DES and AES run on a virtual token (both framings) in commands of at
// most 1024 bytes with the CBC chain carried across them; RC2 and RC4 run in software. OpenSSL is the
// judge of every result.
#include "crypto/obj_3des.h"
#include "crypto/obj_aes.h"
#include "crypto/obj_des.h"
#include "crypto/obj_rc2.h"
#include "crypto/obj_rc4.h"
#include "p11_fixture.h"
#include "pkcs11/p11_env.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace keycore::test {
namespace {

using Bytes = std::vector<CK_BYTE>;

// Single DES, RC2 and RC4 live in OpenSSL's legacy provider; a private library context keeps them out
// of the process-wide configuration the library itself sees.
class LegacyCiphers {
public:
    // The default provider is loaded next to the legacy one so that AES and triple DES also
    // resolve in this private context. If the context cannot be created, both provider pointers
    // stay null and Available() reports false.
    LegacyCiphers() {
        m_ctx = OSSL_LIB_CTX_new();
        if (m_ctx != nullptr) {
            m_legacy = OSSL_PROVIDER_load(m_ctx, "legacy");
            m_default = OSSL_PROVIDER_load(m_ctx, "default");
        }
    }
    // Providers are unloaded before the context that holds them is freed. The null checks skip a
    // provider that failed to load.
    ~LegacyCiphers() {
        if (m_legacy != nullptr)
            OSSL_PROVIDER_unload(m_legacy);
        if (m_default != nullptr)
            OSSL_PROVIDER_unload(m_default);
        OSSL_LIB_CTX_free(m_ctx);
    }
    // Each instance owns the context and provider handles. A copy would unload and free them a
    // second time, so copying is deleted.
    LegacyCiphers(const LegacyCiphers&) = delete;
    LegacyCiphers& operator=(const LegacyCiphers&) = delete;

    // Every test asserts this before calling Run, because a missing provider makes every fetch
    // fail and Run return empty.
    bool Available() const { return m_legacy != nullptr && m_default != nullptr; }

    // One pass of the named cipher without padding; rc2Bits sets RC2's effective key bits. Empty on failure.
    Bytes Run(const char* name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in,
              int rc2Bits = 0) const {
        // The fetch goes through the private context, so legacy names such as DES-ECB, RC2-ECB and
        // RC4 resolve here. A null cipher or context short-circuits the chain below and yields an
        // empty result.
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(m_ctx, name, nullptr);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // The 32 spare bytes are only headroom. With padding off, a successful run writes exactly
        // as many bytes as it reads.
        Bytes out(in.size() + 32);
        int len = 0, tail = 0;
        // Init runs in two steps. The first gives only the cipher, so the key length and RC2's
        // effective bits can be set before the second step applies the key and IV. An empty iv
        // passes null, as ECB and RC4 need. With padding off, input that is not whole blocks makes
        // Final fail, and the result is empty.
        bool ok = cipher != nullptr && ctx != nullptr &&
                  EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
                  (rc2Bits == 0 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr) == 1) &&
                  EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                    encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + len, &tail) == 1;
        // The context and cipher are freed on success and failure alike, before the result is
        // decided.
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
        if (!ok)
            return {};
        // This trims the headroom. For example, 80 bytes of RC2 input give len 80 and tail 0.
        out.resize(static_cast<size_t>(len + tail));
        return out;
    }

private:
    OSSL_LIB_CTX* m_ctx = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
    OSSL_PROVIDER* m_default = nullptr;
};

// A failed RAND_bytes is recorded as a non-fatal test failure, but the vector is still returned.
Bytes Random(size_t n) {
    Bytes out(n);
    EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
    return out;
}

// One token cipher as the session operations reach it: the four block steps of a loaded key object.
struct TokenCipher {
    // The ECB steps take input, output and a byte count. The CBC steps add an IV buffer, which the
    // tests expect to hold the last cipher block when the call returns.
    std::function<CK_RV(const CK_BYTE*, CK_BYTE*, CK_ULONG)> ecbEncrypt, ecbDecrypt;
    std::function<CK_RV(const CK_BYTE*, CK_BYTE*, CK_ULONG, CK_BYTE*)> cbcEncrypt, cbcDecrypt;
};

// blockSize decides the family in LoadedKey: 16 means AES and 8 means the DES family. keyLen tells
// single DES (8) from triple DES. The two OpenSSL names are the judge's ciphers. algorithmByte is
// the value CipherCommandsSinceLastLook looks for in the command trace.
struct CipherCase {
    const char* name;
    CK_ULONG keyLen;
    CK_ULONG blockSize;
    const char* opensslEcb;
    const char* opensslCbc;
    uint8_t algorithmByte;
};

// Two-key triple DES uses a 16-byte key, which matches OpenSSL's DES-EDE. Three-key triple DES
// uses 24 bytes, which matches DES-EDE3.
const CipherCase kCases[] = {
    {"AES-128", 16, 16, "AES-128-ECB", "AES-128-CBC", 0x20},
    {"AES-192", 24, 16, "AES-192-ECB", "AES-192-CBC", 0x21},
    {"AES-256", 32, 16, "AES-256-ECB", "AES-256-CBC", 0x22},
    {"DES", 8, 8, "DES-ECB", "DES-CBC", 0x10},
    {"3DES two keys", 16, 8, "DES-EDE-ECB", "DES-EDE-CBC", 0x11},
    {"3DES three keys", 24, 8, "DES-EDE3-ECB", "DES-EDE3-CBC", 0x12},
};

// The key object of the case with the value loaded as an operation's init loads it.
std::shared_ptr<CSecretKeyObj> LoadedKey(const CipherCase& c, CK_SLOT_ID slot, const Bytes& value,
                                         TokenCipher* cipher) {
    // The value is always loaded under the ECB mechanism. The tests then run both ECB and CBC
    // calls on that same loaded key.
    if (c.blockSize == 16) {
        auto key = std::make_shared<CAESKeyObj>(slot);
        CK_MECHANISM mech{CKM_AES_ECB, nullptr, 0};
        EXPECT_EQ(key->UpdateInternalKeyValue(&mech, value.data(), value.size()), CKR_OK);
        // The lambdas capture a raw pointer. They stay usable only while the returned shared_ptr
        // lives, so every test keeps the returned key in scope for as long as it uses the
        // TokenCipher.
        CAESKeyObj* k = key.get();
        cipher->ecbEncrypt = [k](const CK_BYTE* i, CK_BYTE* o, CK_ULONG n) { return k->aes_ecb_Encrypt(i, o, n); };
        cipher->ecbDecrypt = [k](const CK_BYTE* i, CK_BYTE* o, CK_ULONG n) { return k->aes_ecb_Decrypt(i, o, n); };
        cipher->cbcEncrypt = [k](const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE* v) {
            return k->aes_cbc_Encrypt(i, o, n, v);
        };
        cipher->cbcDecrypt = [k](const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE* v) {
            return k->aes_cbc_Decrypt(i, o, n, v);
        };
        return key;
    }
    // DES and triple DES share one interface, so a single set of lambdas serves both. Any keyLen
    // other than 8 builds a triple DES key.
    std::shared_ptr<CDESKeyInterface> key;
    CK_MECHANISM mech{CKM_DES_ECB, nullptr, 0};
    if (c.keyLen == 8)
        key = std::make_shared<CDESKeyObj>(slot);
    else
        key = std::make_shared<C3DESKeyObj>(slot);
    EXPECT_EQ(key->UpdateInternalKeyValue(&mech, value.data(), value.size()), CKR_OK);
    CDESKeyInterface* k = key.get();
    cipher->ecbEncrypt = [k](const CK_BYTE* i, CK_BYTE* o, CK_ULONG n) { return k->ecb_Encrypt(i, o, n); };
    cipher->ecbDecrypt = [k](const CK_BYTE* i, CK_BYTE* o, CK_ULONG n) { return k->ecb_Decrypt(i, o, n); };
    cipher->cbcEncrypt = [k](const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE* v) {
        return k->cbc_Encrypt(i, o, n, v);
    };
    cipher->cbcDecrypt = [k](const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE* v) {
        return k->cbc_Decrypt(i, o, n, v);
    };
    return key;
}

// The parameter is the token framing passed as --kind. Each test instance starts with exactly one
// fresh token.
class TokenCiphers : public P11Test, public ::testing::WithParamInterface<const char*> {
protected:
    // The judge is checked first because the DES cases cannot be verified without the legacy
    // provider. The slot pointer is needed for the CSlotLockHolder each test takes.
    void SetUp() override {
        P11Test::SetUp();
        ASSERT_TRUE(m_openssl.Available()) << "OpenSSL's legacy provider is needed as the judge of DES";
        const auto slots = InitializeWithTokens({{"--kind", GetParam()}});
        ASSERT_EQ(slots.size(), 1u);
        m_slotId = slots[0];
        m_slot = KVCSP11Env::Instance()->SlotManager().GetSlot(m_slotId);
        ASSERT_NE(m_slot, nullptr);
    }

    // The keyed cipher commands sent since the last look with that algorithm byte and mode.
    size_t CipherCommandsSinceLastLook(uint8_t algorithm, uint8_t mode) {
        // The prefix is "> 80A1" followed by two uppercase hex digits each for algorithm and mode.
        // For example, algorithm 0x20 with mode 1 gives "> 80A12001", ten characters, which fits
        // head. A line counts only if it starts with that prefix (rfind at position 0).
        char head[16];
        std::snprintf(head, sizeof head, "> 80A1%02X%02X", algorithm, mode);
        const auto trace = TraceLines(m_tokens[0], true);
        return static_cast<size_t>(std::count_if(trace.begin(), trace.end(),
                                                 [&](const std::string& line) { return line.rfind(head, 0) == 0; }));
    }

    // This member is constructed with the fixture, so each test gets its own private OpenSSL
    // context.
    LegacyCiphers m_openssl;
    CK_SLOT_ID m_slotId = 0;
    CSlot* m_slot = nullptr;
};

// 2512 bytes are three commands of 1024, 1024 and 464 bytes, whole blocks of both block sizes.
constexpr CK_ULONG kLengths[] = {16, 32, 2512};

// The slot lock is held for the whole test. Every case gets a fresh random key, and every length
// goes through ECB against OpenSSL, a command count, a round trip, then CBC against OpenSSL.
TEST_P(TokenCiphers, EcbAndCbcAgreeWithOpenSslAcrossChunksAndBack) {
    CSlotLockHolder hold(*m_slot);
    ASSERT_EQ(hold.Result(), CKR_OK);
    for (const CipherCase& c : kCases) {
        const Bytes value = Random(c.keyLen);
        TokenCipher cipher;
        auto key = LoadedKey(c, m_slotId, value, &cipher);
        for (CK_ULONG len : kLengths) {
            SCOPED_TRACE(std::string(c.name) + " over " + std::to_string(len) + " bytes");
            const Bytes plain = Random(len);
            // The result is discarded so that the count below covers only the ECB encryption that
            // follows.
            TraceLines(m_tokens[0], true);

            Bytes out(len, 0), back(len, 0);
            ASSERT_EQ(cipher.ecbEncrypt(plain.data(), out.data(), len), CKR_OK);
            EXPECT_EQ(out, m_openssl.Run(c.opensslEcb, true, value, {}, plain));
            // Mode 1 is the ECB command. The expected count is a ceiling division with the
            // 1024-byte command limit: 16 bytes give 1 and 2512 bytes give (2512 + 1023) / 1024 =
            // 3.
            EXPECT_EQ(CipherCommandsSinceLastLook(c.algorithmByte, 1),
                      (len + kTokenCipherChunk - 1) / kTokenCipherChunk);
            ASSERT_EQ(cipher.ecbDecrypt(out.data(), back.data(), len), CKR_OK);
            EXPECT_EQ(back, plain);

            // A fresh IV for each length keeps one length's chain from matching another's by
            // chance.
            const Bytes iv0 = Random(c.blockSize);
            const Bytes expected = m_openssl.Run(c.opensslCbc, true, value, iv0, plain);
            // An empty result would mean the judge failed. Checking the size stops that from
            // passing as a mismatch on the output alone.
            ASSERT_EQ(expected.size(), len);
            // The IV is copied because the CBC call overwrites the buffer with the chain value it
            // ends on.
            Bytes iv = iv0;
            ASSERT_EQ(cipher.cbcEncrypt(plain.data(), out.data(), len, iv.data()), CKR_OK);
            EXPECT_EQ(out, expected);
            // The IV buffer ends as the last cipher block, ready for the next part of the message.
            EXPECT_EQ(iv, Bytes(expected.end() - static_cast<long>(c.blockSize), expected.end()));
            // The IV is reset because decryption must restart the chain from iv0. CBC decryption
            // chains on the ciphertext, so it also ends with the IV buffer holding the last cipher
            // block.
            iv = iv0;
            ASSERT_EQ(cipher.cbcDecrypt(out.data(), back.data(), len, iv.data()), CKR_OK);
            EXPECT_EQ(back, plain);
            EXPECT_EQ(iv, Bytes(expected.end() - static_cast<long>(c.blockSize), expected.end()));
        }
    }
}

// A message given in two calls that split a command's worth continues one chain through the IV buffer,
// also in place.
TEST_P(TokenCiphers, CbcInPartsAndInPlaceContinuesOneChain) {
    CSlotLockHolder hold(*m_slot);
    ASSERT_EQ(hold.Result(), CKR_OK);
    for (const CipherCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const Bytes value = Random(c.keyLen);
        TokenCipher cipher;
        auto key = LoadedKey(c, m_slotId, value, &cipher);
        const Bytes plain = Random(2512), iv0 = Random(c.blockSize);
        const Bytes expected = m_openssl.Run(c.opensslCbc, true, value, iv0, plain);
        // 1040 is a whole number of blocks for both sizes (65 × 16 and 130 × 8). It exceeds one
        // 1024-byte command, so the first call already spans two commands, and the second call
        // carries the remaining 1472 bytes.
        const CK_ULONG first = 1040;
        Bytes buffer = plain, iv = iv0;
        // Input and output are the same pointer, so each command's result must not overwrite input
        // that has not been sent yet.
        ASSERT_EQ(cipher.cbcEncrypt(buffer.data(), buffer.data(), first, iv.data()), CKR_OK);
        ASSERT_EQ(cipher.cbcEncrypt(buffer.data() + first, buffer.data() + first, plain.size() - first, iv.data()),
                  CKR_OK);
        EXPECT_EQ(buffer, expected);
        // The IV is reset so decryption starts the same chain that encryption began with iv0.
        iv = iv0;
        ASSERT_EQ(cipher.cbcDecrypt(buffer.data(), buffer.data(), first, iv.data()), CKR_OK);
        ASSERT_EQ(cipher.cbcDecrypt(buffer.data() + first, buffer.data() + first, plain.size() - first, iv.data()),
                  CKR_OK);
        EXPECT_EQ(buffer, plain);
    }
}

// A refused command must not let the caller take the untouched output, or the plain input, for the result.
TEST_P(TokenCiphers, FailedCommandIsReportedAndLeavesNoPlainText) {
    CSlotLockHolder hold(*m_slot);
    ASSERT_EQ(hold.Result(), CKR_OK);
    for (const CipherCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TokenCipher cipher;
        auto key = LoadedKey(c, m_slotId, Random(c.keyLen), &cipher);
        const Bytes plain = Random(2512);

        // The fault makes the token answer the same instruction byte that the trace check counts
        // with the given status word. The fault is re-armed before every call below, because the
        // final call expects a working token.
        Fault(m_tokens[0], {"sw:INS=0xA1,SW=0x6A80"});
        Bytes out = plain;
        // This runs in place, so a failure that left the buffer alone would still hold the
        // plaintext. The next two checks demand that it was wiped to all zeros.
        EXPECT_EQ(cipher.ecbEncrypt(out.data(), out.data(), out.size()), CKR_GENERAL_ERROR);
        EXPECT_NE(out, plain);
        EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(out.size()));

        Fault(m_tokens[0], {"sw:INS=0xA1,SW=0x6A80"});
        // Filling with 0x55 makes a kept stale buffer visible, because the check wants every byte
        // zero.
        out.assign(plain.size(), 0x55);
        EXPECT_EQ(cipher.ecbDecrypt(plain.data(), out.data(), out.size()), CKR_GENERAL_ERROR);
        EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(out.size())) << "stale output kept";

        Fault(m_tokens[0], {"sw:INS=0xA1,SW=0x6A80"});
        // The IV must come back unchanged, so the caller can retry from the same point of the
        // chain.
        const Bytes iv0 = Random(c.blockSize);
        Bytes iv = iv0;
        EXPECT_EQ(cipher.cbcEncrypt(plain.data(), out.data(), out.size(), iv.data()), CKR_GENERAL_ERROR);
        EXPECT_EQ(iv, iv0) << "a failed operation must not move the chain";

        // The token is well again: the next call works.
        ASSERT_EQ(cipher.ecbEncrypt(plain.data(), out.data(), 16), CKR_OK);
    }
}

// Each case is checked for a zero length, a null input, output or IV, and a length that is not
// whole blocks. blockSize + 4 gives 20 for AES and 12 for the DES family, and neither is a whole
// number of blocks.
TEST_P(TokenCiphers, ArgumentsKeysAndSlotsAreChecked) {
    CSlotLockHolder hold(*m_slot);
    ASSERT_EQ(hold.Result(), CKR_OK);
    Bytes in(32, 1), out(32), iv(16);
    for (const CipherCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TokenCipher cipher;
        auto key = LoadedKey(c, m_slotId, Random(c.keyLen), &cipher);
        EXPECT_EQ(cipher.ecbEncrypt(in.data(), out.data(), 0), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(cipher.cbcDecrypt(in.data(), out.data(), 0, iv.data()), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(cipher.ecbEncrypt(nullptr, out.data(), 16), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(cipher.ecbDecrypt(in.data(), nullptr, 16), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(cipher.cbcEncrypt(in.data(), out.data(), 16, nullptr), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(cipher.ecbEncrypt(in.data(), out.data(), c.blockSize + 4), CKR_DATA_LEN_RANGE);
        // 2500 bytes are no whole number of blocks for either block size.
        Bytes big(2500), bigOut(2500);
        EXPECT_EQ(cipher.cbcEncrypt(big.data(), bigOut.data(), 2500, iv.data()), CKR_DATA_LEN_RANGE);

        // A key object of a slot that does not exist.
        TokenCipher lost;
        auto orphan = LoadedKey(c, 0x7777, Random(c.keyLen), &lost);
        // The two families report a missing slot with different codes: AES keys give
        // CKR_SESSION_HANDLE_INVALID and DES-family keys give CKR_GENERAL_ERROR.
        const CK_RV noSlot = c.blockSize == 16 ? CKR_SESSION_HANDLE_INVALID : CKR_GENERAL_ERROR;
        EXPECT_EQ(lost.ecbEncrypt(in.data(), out.data(), 16), noSlot);
        EXPECT_EQ(lost.cbcEncrypt(in.data(), out.data(), 16, iv.data()), noSlot);
    }
    // Keys whose init never loaded a value.
    CAESKeyObj aes(m_slotId);
    CDESKeyObj des(m_slotId);
    C3DESKeyObj des3(m_slotId);
    // Each family is tried in a different step and mode, and all three return
    // CKR_KEY_HANDLE_INVALID.
    EXPECT_EQ(aes.aes_ecb_Encrypt(in.data(), out.data(), 16), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(des.ecb_Encrypt(in.data(), out.data(), 16), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(des3.cbc_Decrypt(in.data(), out.data(), 16, iv.data()), CKR_KEY_HANDLE_INVALID);
}

// A token pulled out during the command is told apart from a refused command.
TEST_P(TokenCiphers, TokenLeavingDuringTheCommandIsDeviceRemoved) {
    // Only the AES-128 case runs here. Its 64 bytes fit in one command, so the unplug lands in the
    // only command sent.
    CSlotLockHolder hold(*m_slot);
    ASSERT_EQ(hold.Result(), CKR_OK);
    TokenCipher cipher;
    auto key = LoadedKey(kCases[0], m_slotId, Random(16), &cipher);
    const Bytes plain = Random(64);
    Bytes out(plain.size(), 0x55);
    Fault(m_tokens[0], {"unplug-mid"});
    // CKR_DEVICE_REMOVED is expected here, not the CKR_GENERAL_ERROR of a refused command, and the
    // output must still be zeroed.
    EXPECT_EQ(cipher.ecbEncrypt(plain.data(), out.data(), plain.size()), CKR_DEVICE_REMOVED);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(out.size()));
}

// The naming lambda uses the framing string itself, so the instances are named after "bot" and
// "hid".
INSTANTIATE_TEST_SUITE_P(Framings, TokenCiphers, ::testing::Values("bot", "hid"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

// ---- software ciphers ----

TEST(SoftwareCiphers, Rc2EcbAndCbcAgreeWithOpenSsl) {
    // RC2 and RC4 need no token, so these tests use a local judge and no fixture.
    LegacyCiphers openssl;
    ASSERT_TRUE(openssl.Available());
    // Four key lengths times four effective-bit settings give sixteen combinations, from a 1-byte
    // key up to 128 bytes and from 40 up to 1024 bits.
    for (CK_ULONG keyLen : {1UL, 5UL, 16UL, 128UL}) {
        for (CK_ULONG bits : {40UL, 64UL, 128UL, 1024UL}) {
            SCOPED_TRACE(std::to_string(keyLen) + "-byte key, " + std::to_string(bits) + " effective bits");
            const Bytes value = Random(keyLen), plain = Random(80), iv0 = Random(8);
            CRC2KeyObj key;
            // The ECB mechanism parameter carries the effective key bits. The same number is
            // passed to OpenSSL through rc2Bits, so both sides use the same RC2 key schedule.
            Rc2Params ecbParams = bits;
            CK_MECHANISM ecb{CKM_RC2_ECB, &ecbParams, sizeof(ecbParams)};
            ASSERT_EQ(key.UpdateInternalKeyValue(&ecb, value.data(), value.size()), CKR_OK);
            Bytes out(plain.size()), back(plain.size());
            ASSERT_EQ(key.EcbEncrypt(plain.data(), out.data(), out.size()), CKR_OK);
            EXPECT_EQ(out, openssl.Run("RC2-ECB", true, value, {}, plain, static_cast<int>(bits)));
            ASSERT_EQ(key.EcbDecrypt(out.data(), back.data(), out.size()), CKR_OK);
            EXPECT_EQ(back, plain);

            Rc2CbcParams cbcParams{};
            cbcParams.ulEffectiveBits = bits;
            std::memcpy(cbcParams.iv, iv0.data(), 8);
            CK_MECHANISM cbc{CKM_RC2_CBC, &cbcParams, sizeof(cbcParams)};
            // The key is reloaded under the CBC mechanism, whose parameter carries both the
            // effective bits and the starting IV.
            ASSERT_EQ(key.UpdateInternalKeyValue(&cbc, value.data(), value.size()), CKR_OK);
            // The IV inside the mechanism parameter carries the chain from one call to the next.
            ASSERT_EQ(key.CbcEncrypt(plain.data(), out.data(), 24, cbcParams.iv), CKR_OK);
            // The split is 24 + 56 = 80 bytes, which is 3 and 7 blocks of 8. The judge encrypts
            // all 80 bytes in one pass, so a match shows the chain continued across the two calls.
            ASSERT_EQ(key.CbcEncrypt(plain.data() + 24, out.data() + 24, 56, cbcParams.iv), CKR_OK);
            EXPECT_EQ(out, openssl.Run("RC2-CBC", true, value, iv0, plain, static_cast<int>(bits)));
            // After both calls, the mechanism's IV holds the last 8-byte cipher block.
            EXPECT_EQ(Bytes(cbcParams.iv, cbcParams.iv + 8), Bytes(out.end() - 8, out.end()));
        }
    }
}

TEST(SoftwareCiphers, Rc4RunningStateAgreesWithOpenSsl) {
    LegacyCiphers openssl;
    ASSERT_TRUE(openssl.Available());
    // Key lengths run from 1 byte to 256 bytes.
    for (CK_ULONG keyLen : {1UL, 5UL, 16UL, 256UL}) {
        SCOPED_TRACE(std::to_string(keyLen) + "-byte key");
        const Bytes value = Random(keyLen), plain = Random(1000);
        CRC4KeyObj key;
        CK_MECHANISM mech{CKM_RC4, nullptr, 0};
        ASSERT_EQ(key.UpdateInternalKeyValue(&mech, value.data(), value.size()), CKR_OK);
        Bytes out(plain.size());
        // Uneven updates of one operation continue one key stream.
        ASSERT_EQ(key.Crypt(plain.data(), out.data(), 1), CKR_OK);
        ASSERT_EQ(key.Crypt(plain.data() + 1, out.data() + 1, 300), CKR_OK);
        ASSERT_EQ(key.Crypt(plain.data() + 301, out.data() + 301, 699), CKR_OK);
        // OpenSSL encrypts all 1000 bytes in one pass. A match shows the key stream state was kept
        // between the three Crypt calls and not restarted.
        EXPECT_EQ(out, openssl.Run("RC4", true, value, {}, plain));
    }
}

} // namespace
} // namespace keycore::test
