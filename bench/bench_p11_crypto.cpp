// What the PKCS#11 layer adds to the token's cryptography, on a Bulk-Only virtual token:
//  - C_SignInit + C_Sign with CKM_SHA256_RSA_PKCS and a 2048-bit token key, against the token's
//    private-key command alone sent by hand through the libusb replacement (digest and padding made
//    beforehand: the command is the one the library sent, taken from the token's trace);
//  - C_EncryptInit + C_Encrypt of 64 KiB with CKM_AES_CBC, against the same sequence of cipher
//    commands (1024 bytes each with the key) sent by hand;
//  - C_DigestInit + C_Digest SHA-256 of 8 KiB, against OpenSSL's EVP_Digest in this process;
//  - SoftHSM2's C_Sign with CKM_SHA256_RSA_PKCS and a 2048-bit key, as the software reference.
// Goals: the library adds at most 5% to the raw signature and to the raw cipher sequence; its digest
// runs at least 0.9x as fast as OpenSSL's. Each benchmark is repeated; the medians are compared at
// the end of the run, and then measured once more with the two calls alternating (the machine's load
// changes less between two neighbouring calls than between two benchmarks). The counters apdus_* say
// how many commands one library call sends; BENCH_SHOW_TRACE=1 lists them and counts the USB frames
// of one encryption both ways. Run it on an idle machine: each call waits on the daemon's process.

#include "bench/bench_raw_exchange.h"
#include "bench/bench_p11_session.h"
#include "bench/bench_vtoken.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <usb.h>
#include <vector>

namespace {

constexpr size_t kCipherBytes = 64 * 1024;
constexpr size_t kDigestBytes = 8 * 1024;

using Bytes = std::vector<unsigned char>;

Bytes Pattern(size_t length) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    return data;
}

// A 2048-bit signature pair; the private key's handle, 0 on failure.
CK_OBJECT_HANDLE GenerateSigningKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_BBOOL onToken) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &onToken, 1},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &onToken, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &no, 1}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    if (p11->C_GenerateKeyPair(session, &mechanism, publicTemplate, 4, privateTemplate, 4, &publicKey, &privateKey) !=
        CKR_OK)
        return 0;
    return privateKey;
}

// One signature; false when a step fails.
bool SignOnce(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const Bytes& data,
              unsigned char (&signature)[512]) {
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_ULONG length = sizeof signature;
    return p11->C_SignInit(session, &mechanism, key) == CKR_OK &&
           p11->C_Sign(session, const_cast<unsigned char*>(data.data()), data.size(), signature, &length) == CKR_OK &&
           length == 256;
}

Bytes FromHex(const std::string& text) {
    Bytes bytes;
    for (size_t at = 0; at + 1 < text.size(); at += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(at, 2), nullptr, 16)));
    return bytes;
}

// The library on one virtual token: a logged-in session, a 2048-bit signature pair generated on the
// token, a session AES-256 key, and the commands one signature and one encryption send.
struct KeycoreSide {
    KeycoreSide() {
        m_path = m_daemon.Plug("bot");
        m_id = m_daemon.LastId();
        if (C_GetFunctionList(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK)
            return;
        CK_SLOT_ID slot = 0;
        if (!bench_p11::FirstTokenSlot(p11, &slot))
            return;
        session = bench_p11::OpenLoggedIn(p11, slot);
        signingKey = session != 0 ? GenerateSigningKey(p11, session, CK_TRUE) : 0;
        CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
        CK_KEY_TYPE aes = CKK_AES;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        Bytes value = Pattern(32);
        CK_ATTRIBUTE secret[] = {
            {CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_KEY_TYPE, &aes, sizeof aes}, {CKA_TOKEN, &no, 1},
            {CKA_VALUE, value.data(), value.size()},       {CKA_ENCRYPT, &yes, 1},           {CKA_DECRYPT, &yes, 1}};
        if (signingKey == 0 || p11->C_CreateObject(session, secret, 6, &aesKey) != CKR_OK)
            return;

        // The commands of one call of each, from the token's trace.
        unsigned char signature[512];
        const std::vector<Bytes> signCommands =
            Traced([&] { return SignOnce(p11, session, signingKey, m_message, signature); });
        std::vector<unsigned char> cipherText(kCipherBytes);
        const std::vector<Bytes> cipherCommands = Traced([&] { return EncryptOnce(cipherText.data()); });
        apdusPerSign = static_cast<int>(signCommands.size());
        apdusPerEncrypt = static_cast<int>(cipherCommands.size());
        for (const Bytes& command : signCommands)
            if (command.size() > 4 && command[1] == 0x58)
                rawSign.push_back(command);
        for (const Bytes& command : cipherCommands)
            if (command.size() > 4 && command[1] == 0xA1)
                rawCipher.push_back(command);
        if (std::getenv("BENCH_SHOW_TRACE") != nullptr) {
            for (const Bytes& command : signCommands)
                std::fprintf(stderr, "sign:    %02X %02X %02X %02X, %zu bytes\n", command[0], command[1], command[2],
                             command[3], command.size());
            for (const Bytes& command : cipherCommands)
                std::fprintf(stderr, "encrypt: %02X %02X %02X %02X, %zu bytes\n", command[0], command[1], command[2],
                             command[3], command.size());
        }
        // A second handle on the same device for the commands sent by hand: the token's login, its key
        // container and its cipher commands are the same for both.
        usb_init();
        raw = bench_raw::OpenPath(m_path);
        ready = raw != nullptr && rawSign.size() == 1 && !rawCipher.empty();
        if (ready && std::getenv("BENCH_SHOW_TRACE") != nullptr) {
            // The USB frames of one encryption through the library and of the same commands by hand.
            bench_vtoken::Shell("'" + m_daemon.Tool() + "' trace --frames on " + m_id + " >/dev/null");
            ShowFrames("library", [&] { return EncryptOnce(cipherText.data()); });
            ShowFrames("raw", [&] {
                unsigned char answer[4160];
                for (const Bytes& command : rawCipher)
                    if (bench_raw::BulkOnlyExchange(raw, command.data(), command.size(), answer, sizeof answer) < 2)
                        return false;
                return true;
            });
            bench_vtoken::Shell("'" + m_daemon.Tool() + "' trace --frames off " + m_id + " >/dev/null");
        }
    }
    ~KeycoreSide() {
        if (raw != nullptr)
            usb_close(raw);
        if (p11 != nullptr)
            p11->C_Finalize(nullptr);
    }

    bool EncryptOnce(unsigned char* out) {
        Bytes iv(16, 0x5A);
        CK_MECHANISM mechanism{CKM_AES_CBC, iv.data(), iv.size()};
        CK_ULONG length = kCipherBytes;
        return p11->C_EncryptInit(session, &mechanism, aesKey) == CKR_OK &&
               p11->C_Encrypt(session, m_plain.data(), m_plain.size(), out, &length) == CKR_OK &&
               length == kCipherBytes;
    }

    // How many trace lines of each kind (commands, answers, USB frames) the call made.
    template <typename Call> void ShowFrames(const char* who, Call call) {
        std::map<std::string, int> kinds;
        for (const std::string& line : TraceLines(call))
            ++kinds[line.substr(0, line.find(' '))];
        std::fprintf(stderr, "one 64 KiB encryption, %s:", who);
        for (const auto& kind : kinds)
            std::fprintf(stderr, " %s %d", kind.first.c_str(), kind.second);
        std::fprintf(stderr, "\n");
    }

    // The commands the token received while the call ran.
    template <typename Call> std::vector<Bytes> Traced(Call call) {
        std::vector<Bytes> commands;
        for (const std::string& line : TraceLines(call))
            if (line.rfind("> ", 0) == 0)
                commands.push_back(FromHex(line.substr(2)));
        return commands;
    }

    // The token's trace lines written while the call ran; none when it failed.
    template <typename Call> std::vector<std::string> TraceLines(Call call) {
        bench_vtoken::Shell("'" + m_daemon.Tool() + "' trace --clear " + m_id + " >/dev/null");
        if (!call())
            return {};
        std::vector<std::string> lines;
        FILE* out = popen(("'" + m_daemon.Tool() + "' trace " + m_id).c_str(), "r");
        std::string line;
        for (int c; out != nullptr && (c = fgetc(out)) != EOF;) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            lines.push_back(line);
            line.clear();
        }
        if (out != nullptr)
            pclose(out);
        return lines;
    }

    bench_vtoken::Daemon m_daemon{"/tmp/p11-crypto-bench.XXXXXX"};
    std::string m_path;
    std::string m_id;
    const Bytes m_message = Pattern(64);
    Bytes m_plain = Pattern(kCipherBytes);
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE signingKey = 0;
    CK_OBJECT_HANDLE aesKey = 0;
    std::vector<Bytes> rawSign;
    std::vector<Bytes> rawCipher;
    int apdusPerSign = 0;
    int apdusPerEncrypt = 0;
    usb_dev_handle* raw = nullptr;
    bool ready = false;
};

KeycoreSide& Keycore() {
    static KeycoreSide side;
    return side;
}

// SoftHSM2 with a token of its own in a temporary directory and a 2048-bit pair on it.
struct SoftHsmSide {
    SoftHsmSide() : p11(token.p11), session(token.session) {
        key = session != 0 ? GenerateSigningKey(p11, session, CK_FALSE) : 0;
        ready = key != 0;
    }

    bench_p11::SoftHsmToken token;
    CK_FUNCTION_LIST_PTR p11;
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE key = 0;
    bool ready = false;
};

// One call of each kind; false when it failed.
bool LibrarySign(KeycoreSide& side) {
    unsigned char signature[512];
    return SignOnce(side.p11, side.session, side.signingKey, side.m_message, signature);
}

bool RawSign(KeycoreSide& side) {
    const Bytes& command = side.rawSign[0];
    unsigned char answer[4160];
    const int got = bench_raw::BulkOnlyExchange(side.raw, command.data(), command.size(), answer, sizeof answer);
    return got == 258 && answer[256] == 0x90 && answer[257] == 0x00;
}

bool LibraryEncrypt(KeycoreSide& side) {
    static Bytes out(kCipherBytes);
    return side.EncryptOnce(out.data());
}

bool RawEncrypt(KeycoreSide& side) {
    unsigned char answer[4160];
    for (const Bytes& command : side.rawCipher) {
        const int got = bench_raw::BulkOnlyExchange(side.raw, command.data(), command.size(), answer, sizeof answer);
        if (got < 2 || answer[got - 2] != 0x90 || answer[got - 1] != 0x00)
            return false;
    }
    return true;
}

const Bytes& DigestInput() {
    static const Bytes data = Pattern(kDigestBytes);
    return data;
}

bool LibraryDigest(KeycoreSide& side) {
    CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
    unsigned char digest[32];
    CK_ULONG length = sizeof digest;
    const bool done = side.p11->C_DigestInit(side.session, &mechanism) == CKR_OK &&
                      side.p11->C_Digest(side.session, const_cast<unsigned char*>(DigestInput().data()),
                                         DigestInput().size(), digest, &length) == CKR_OK;
    benchmark::DoNotOptimize(digest);
    return done;
}

bool OpenSslDigest(KeycoreSide&) {
    static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[32];
    unsigned int length = 0;
    const bool done = EVP_Digest(DigestInput().data(), DigestInput().size(), digest, &length, sha256, nullptr) == 1;
    benchmark::DoNotOptimize(digest);
    return done;
}

void Run(benchmark::State& state, bool (*call)(KeycoreSide&), size_t bytes, const char* failure) {
    KeycoreSide& side = Keycore();
    if (!side.ready) {
        state.SkipWithError("the virtual token could not be set up");
        return;
    }
    for (auto _ : state) {
        if (!call(side)) {
            state.SkipWithError(failure);
            break;
        }
    }
    if (bytes != 0)
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Sign_Library(benchmark::State& state) {
    Run(state, LibrarySign, 0, "C_Sign failed");
    state.counters["apdus_per_sign"] = Keycore().apdusPerSign;
}
void BM_Sign_Raw(benchmark::State& state) {
    Run(state, RawSign, 0, "the signature command failed");
}
void BM_AesCbc64KiB_Library(benchmark::State& state) {
    Run(state, LibraryEncrypt, kCipherBytes, "C_Encrypt failed");
    state.counters["apdus_per_encrypt"] = Keycore().apdusPerEncrypt;
}
void BM_AesCbc64KiB_Raw(benchmark::State& state) {
    Run(state, RawEncrypt, kCipherBytes, "a cipher command failed");
    state.counters["apdus"] = static_cast<double>(Keycore().rawCipher.size());
}
void BM_DigestSha256_8KiB_Library(benchmark::State& state) {
    Run(state, LibraryDigest, kDigestBytes, "C_Digest failed");
}
void BM_DigestSha256_8KiB_OpenSsl(benchmark::State& state) {
    Run(state, OpenSslDigest, kDigestBytes, "EVP_Digest failed");
}

void BM_Sign_SoftHsm(benchmark::State& state) {
    static SoftHsmSide side;
    if (!side.ready) {
        state.SkipWithError("SoftHSM2 is not available (Debian package softhsm2): no software reference");
        return;
    }
    const Bytes message = Pattern(64);
    unsigned char signature[512];
    for (auto _ : state) {
        if (!SignOnce(side.p11, side.session, side.key, message, signature)) {
            state.SkipWithError("SoftHSM2's C_Sign failed");
            break;
        }
    }
}

// The library's call and its reference alternately, one after the other, so that both meet the same
// load of the machine; the medians of each and their ratio. A busy machine moves the benchmarks above
// by more than the 5% they compare; this pairing does not.
void PairedMedians(const char* what, bool (*mine)(KeycoreSide&), bool (*reference)(KeycoreSide&), int rounds,
                   double goal) {
    KeycoreSide& side = Keycore();
    if (!side.ready)
        return;
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        // Which goes first alternates too.
        for (int order = 0; order < 2; ++order) {
            const bool first = (i + order) % 2 == 0;
            const auto start = std::chrono::steady_clock::now();
            if (!(first ? mine : reference)(side))
                return;
            const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
            (first ? a : b).push_back(took.count());
        }
    }
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const double ma = median(a), mb = median(b);
    std::printf("  %-32s %10.1f vs %10.1f  ratio %.3f  (goal <= %.3f: %s)\n", what, ma, mb, ma / mb, goal,
                ma / mb <= goal ? "met" : "MISSED");
}

#define KEYCORE_CRYPTO_BENCH(name)                                                                                     \
    BENCHMARK(name)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true)
KEYCORE_CRYPTO_BENCH(BM_Sign_Library);
KEYCORE_CRYPTO_BENCH(BM_Sign_Raw);
KEYCORE_CRYPTO_BENCH(BM_AesCbc64KiB_Library);
KEYCORE_CRYPTO_BENCH(BM_AesCbc64KiB_Raw);
KEYCORE_CRYPTO_BENCH(BM_DigestSha256_8KiB_Library);
KEYCORE_CRYPTO_BENCH(BM_DigestSha256_8KiB_OpenSsl);
KEYCORE_CRYPTO_BENCH(BM_Sign_SoftHsm);

// The console output, then the medians side by side with the goals.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
                m_medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nMedians (microseconds per call):\n");
        Compare("C_Sign SHA256_RSA_PKCS 2048", "BM_Sign_Library", "BM_Sign_Raw", "library / raw", 1.05);
        Compare("AES-CBC 64 KiB", "BM_AesCbc64KiB_Library", "BM_AesCbc64KiB_Raw", "library / raw", 1.05);
        Compare("SHA-256 8 KiB", "BM_DigestSha256_8KiB_Library", "BM_DigestSha256_8KiB_OpenSsl",
                "library / OpenSSL time", 1 / 0.9);
        Compare("C_Sign 2048 token vs SoftHSM2", "BM_Sign_Library", "BM_Sign_SoftHsm", "library / SoftHSM2", 0);
    }

private:
    void Compare(const char* what, const char* mine, const char* reference, const char* ratioName, double goal) {
        const auto a = m_medians.find(mine), b = m_medians.find(reference);
        if (a == m_medians.end() || b == m_medians.end()) {
            std::printf("  %-32s missing (skipped or failed)\n", what);
            return;
        }
        const double ratio = a->second / b->second;
        std::printf("  %-32s %10.1f vs %10.1f  %s %.3f", what, a->second, b->second, ratioName, ratio);
        if (goal > 0)
            std::printf("  (goal <= %.3f: %s)", goal, ratio <= goal ? "met" : "MISSED");
        std::printf("\n");
    }
    std::map<std::string, double> m_medians;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (std::getenv("BENCH_NO_PAIRS") == nullptr && Keycore().ready) {
        std::printf("\nPaired medians, the two calls alternating (microseconds per call; BENCH_NO_PAIRS=1 skips):\n");
        PairedMedians("C_Sign vs raw command", LibrarySign, RawSign, 301, 1.05);
        PairedMedians("C_Encrypt 64 KiB vs raw commands", LibraryEncrypt, RawEncrypt, 101, 1.05);
        PairedMedians("C_Digest 8 KiB vs EVP_Digest", LibraryDigest, OpenSslDigest, 20001, 1 / 0.9);
    }
    benchmark::Shutdown();
    return 0;
}
