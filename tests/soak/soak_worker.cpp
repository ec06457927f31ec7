// One application process of the soak (scripts/soak): THREADS threads use every token present through
// both interfaces of the shared library, the way a busy application would, until SECONDS have passed
// or SIGTERM arrives. Every cryptographic result is compared with OpenSSL, every file read back.
//
//   keycore-soak-worker SECONDS THREADS
//
// Once a second and at the end it prints one line:
//   progress ops=N wrong=N codes=CODE:COUNT,...
// "wrong" counts results that differ from what they must be (a mismatching cipher text or file); the
// codes are the non-success results seen, which the orchestrator checks against the documented ones.
// A thread that finishes no round for kStallSeconds is reported on stderr ("stalled") and counts as
// wrong. Exit status 0 when nothing was wrong, 1 otherwise.
#include "keycore/skf.h"

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};
std::atomic<unsigned long> g_ops{0};
std::atomic<unsigned long> g_wrong{0};
std::mutex g_codesMutex;
std::map<std::string, unsigned long> g_codes;

// No legitimate call takes this long; a thread that finishes no round within it is stuck.
constexpr int kStallSeconds = 30;

void Note(const char* call, unsigned long code) {
    ++g_ops;
    if (code == 0)
        return;
    char key[64];
    std::snprintf(key, sizeof key, "%s=%lx", call, code);
    std::lock_guard<std::mutex> lock(g_codesMutex);
    ++g_codes[key];
}

void Wrong(const char* what) {
    ++g_wrong;
    std::fprintf(stderr, "soak worker %d: wrong result: %s\n", static_cast<int>(getpid()), what);
}

LPSTR Text(const char* text) {
    return const_cast<LPSTR>(text);
}

std::vector<std::string> Devices() {
    char list[1024] = {};
    ULONG size = sizeof list;
    std::vector<std::string> names;
    const ULONG rv = SKF_EnumDev(1, list, &size);
    Note("SKF_EnumDev", rv);
    if (rv != SAR_OK)
        return names;
    for (size_t at = 0; at < size && list[at] != '\0'; at += std::strlen(list + at) + 1)
        names.emplace_back(list + at);
    return names;
}

bool Sm4Reference(const BYTE key[16], const BYTE in[16], BYTE out[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &len, in, 16) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok && len == 16;
}

// One round of SKF work on one device: random bytes, the PIN, a file written and read back, a loose
// SM4 key used twice around another key set in between.
void SkfRound(const std::string& name, std::mt19937& random, int thread) {
    DEVHANDLE dev = nullptr;
    ULONG rv = SKF_ConnectDev(Text(name.c_str()), &dev);
    Note("SKF_ConnectDev", rv);
    if (rv != SAR_OK)
        return;
    BYTE bytes[32];
    Note("SKF_GenRandom", SKF_GenRandom(dev, bytes, sizeof bytes));

    HAPPLICATION app = nullptr;
    rv = SKF_OpenApplication(dev, Text("KEYCORE-APP"), &app);
    Note("SKF_OpenApplication", rv);
    if (rv == SAR_OK) {
        ULONG retry = 0;
        rv = SKF_VerifyPIN(app, USER_TYPE, Text("12345678"), &retry);
        Note("SKF_VerifyPIN", rv);
        char file[32];
        std::snprintf(file, sizeof file, "s%d_%d", static_cast<int>(getpid()) % 100000, thread);
        BYTE data[96];
        for (BYTE& b : data)
            b = static_cast<BYTE>(random());
        rv = SKF_CreateFile(app, Text(file), sizeof data, 0xFF, 0xFF);
        if (rv != SAR_FILE_ALREADY_EXIST)
            Note("SKF_CreateFile", rv);
        rv = SKF_WriteFile(app, Text(file), 0, data, sizeof data);
        Note("SKF_WriteFile", rv);
        if (rv == SAR_OK) {
            BYTE back[96] = {};
            ULONG got = sizeof back;
            rv = SKF_ReadFile(app, Text(file), 0, sizeof back, back, &got);
            Note("SKF_ReadFile", rv);
            if (rv == SAR_OK && (got != sizeof data || std::memcmp(back, data, sizeof data) != 0))
                Wrong("file read back differs");
        }
        Note("SKF_CloseApplication", SKF_CloseApplication(app));
    }

    BYTE keyA[16], keyB[16], block[16];
    for (BYTE* p : {keyA, keyB, block})
        for (int i = 0; i < 16; ++i)
            p[i] = static_cast<BYTE>(random());
    HANDLE a = nullptr, b = nullptr;
    rv = SKF_SetSymmKey(dev, keyA, SGD_SM4_ECB, &a);
    Note("SKF_SetSymmKey", rv);
    if (rv == SAR_OK) {
        BLOCKCIPHERPARAM param{};
        BYTE expected[16], got[16];
        ULONG gotLen = sizeof got;
        rv = SKF_EncryptInit(a, param);
        Note("SKF_EncryptInit", rv);
        if (rv == SAR_OK) {
            rv = SKF_SetSymmKey(dev, keyB, SGD_SM4_ECB, &b);
            Note("SKF_SetSymmKey", rv);
            rv = SKF_Encrypt(a, block, sizeof block, got, &gotLen);
            Note("SKF_Encrypt", rv);
            if (rv == SAR_OK && Sm4Reference(keyA, block, expected) &&
                (gotLen != 16 || std::memcmp(got, expected, 16) != 0))
                Wrong("SM4 cipher text is not the handle's own key's");
        }
        if (b != nullptr)
            Note("SKF_CloseHandle", SKF_CloseHandle(b));
        Note("SKF_CloseHandle", SKF_CloseHandle(a));
    }
    Note("SKF_DisConnectDev", SKF_DisConnectDev(dev));
}

// One round of PKCS#11 work on one slot: a session, a login, random bytes, token information.
void P11Round(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    Note("C_OpenSession", rv);
    if (rv != CKR_OK)
        return;
    CK_UTF8CHAR pin[] = "12345678";
    rv = p11->C_Login(session, CKU_USER, pin, 8);
    if (rv != CKR_USER_ALREADY_LOGGED_IN)
        Note("C_Login", rv);
    CK_BYTE bytes[64];
    Note("C_GenerateRandom", p11->C_GenerateRandom(session, bytes, sizeof bytes));
    CK_TOKEN_INFO info;
    Note("C_GetTokenInfo", p11->C_GetTokenInfo(slot, &info));
    CK_SESSION_INFO sessionInfo;
    Note("C_GetSessionInfo", p11->C_GetSessionInfo(session, &sessionInfo));
    Note("C_CloseSession", p11->C_CloseSession(session));
}

void Work(CK_FUNCTION_LIST_PTR p11, int thread, std::chrono::steady_clock::time_point end,
          std::atomic<unsigned long>* rounds) {
    std::mt19937 random(static_cast<unsigned>(getpid() * 131 + thread));
    for (; !g_stop && std::chrono::steady_clock::now() < end; ++*rounds) {
        if (thread % 2 == 0) {
            const std::vector<std::string> devices = Devices();
            if (devices.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            SkfRound(devices[random() % devices.size()], random, thread);
        } else {
            CK_SLOT_ID slots[16];
            CK_ULONG count = 16;
            const CK_RV rv = p11->C_GetSlotList(CK_TRUE, slots, &count);
            Note("C_GetSlotList", rv);
            if (rv != CKR_OK || count == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            P11Round(p11, slots[random() % count]);
        }
    }
}

void PrintProgress() {
    std::string codes;
    {
        std::lock_guard<std::mutex> lock(g_codesMutex);
        for (const auto& [code, count] : g_codes)
            codes += (codes.empty() ? "" : ",") + code + ":" + std::to_string(count);
    }
    std::printf("progress ops=%lu wrong=%lu codes=%s\n", g_ops.load(), g_wrong.load(), codes.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: keycore-soak-worker SECONDS THREADS\n");
        return 2;
    }
    const int seconds = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    std::signal(SIGTERM, [](int) { g_stop = true; });
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (C_GetFunctionList(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK)
        return 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    std::unique_ptr<std::atomic<unsigned long>[]> rounds(new std::atomic<unsigned long>[threads]());
    std::vector<unsigned long> lastRounds(threads, 0);
    std::vector<int> idleSeconds(threads, 0);
    for (int i = 0; i < threads; ++i)
        workers.emplace_back(Work, p11, i, end, &rounds[i]);
    while (!g_stop && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        PrintProgress();
        for (int i = 0; i < threads; ++i) {
            const unsigned long now = rounds[i].load();
            idleSeconds[i] = now == lastRounds[i] ? idleSeconds[i] + 1 : 0;
            lastRounds[i] = now;
            if (idleSeconds[i] == kStallSeconds) {
                ++g_wrong;
                std::fprintf(stderr, "soak worker %d: thread %d stalled (no round for %d s)\n",
                             static_cast<int>(getpid()), i, kStallSeconds);
            }
        }
    }
    g_stop = true;
    for (std::thread& t : workers)
        t.join();
    p11->C_Finalize(nullptr);
    PrintProgress();
    return g_wrong == 0 ? 0 : 1;
}
