// One application process of the soak (scripts/soak): THREADS threads use every token present through
// both interfaces of the shared library, the way a busy application would, until SECONDS have passed
// or SIGTERM arrives. Every cryptographic result is compared with OpenSSL, every file and data object
// read back.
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

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <chrono>
#include <cerrno>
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

bool OpenSslVerifies(const std::vector<CK_BYTE>& modulus, const std::vector<CK_BYTE>& exponent, const CK_BYTE* data,
                     size_t dataLen, const CK_BYTE* signature, size_t signatureLen) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    bool verified = false;
    if (fromData != nullptr && EVP_PKEY_fromdata_init(fromData) == 1 &&
        EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        verified = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                   EVP_DigestVerify(md, signature, signatureLen, data, dataLen) == 1;
        EVP_MD_CTX_free(md);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(fromData);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return verified;
}

bool OpenSslAesCbc(const CK_BYTE key[16], const CK_BYTE iv[16], const CK_BYTE* in, size_t len,
                   std::vector<CK_BYTE>* pOut) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    pOut->assign(len + 16, 0);
    int written = 0, last = 0;
    const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
                    EVP_EncryptUpdate(ctx, pOut->data(), &written, in, static_cast<int>(len)) == 1 &&
                    EVP_EncryptFinal_ex(ctx, pOut->data() + written, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    pOut->resize(ok ? written + last : 0);
    return ok;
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

// The objects of one search (at most 16).
std::vector<CK_OBJECT_HANDLE> FindObjects(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session,
                                          std::vector<CK_ATTRIBUTE> search, CK_RV* pRv) {
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG count = 0;
    *pRv = p11->C_FindObjectsInit(session, search.data(), search.size());
    Note("C_FindObjectsInit", *pRv);
    if (*pRv != CKR_OK)
        return {};
    *pRv = p11->C_FindObjects(session, found.data(), found.size(), &count);
    Note("C_FindObjects", *pRv);
    Note("C_FindObjectsFinal", p11->C_FindObjectsFinal(session));
    found.resize(*pRv == CKR_OK ? count : 0);
    return found;
}

// `call` names the call in the result counts: an object another process may destroy meanwhile is
// read under a name of its own, because CKR_OBJECT_HANDLE_INVALID is then the right answer.
CK_RV ReadAttribute(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE>* pValue, const char* call = "C_GetAttributeValue") {
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    CK_RV rv = p11->C_GetAttributeValue(session, object, &attribute, 1);
    Note(call, rv);
    if (rv != CKR_OK || attribute.ulValueLen > 4096)
        return rv != CKR_OK ? rv : CKR_GENERAL_ERROR;
    pValue->assign(attribute.ulValueLen, 0);
    attribute.pValue = pValue->data();
    rv = p11->C_GetAttributeValue(session, object, &attribute, 1);
    Note(call, rv);
    return rv;
}

// A token data object of this thread: created, found by its label, read back, destroyed. The objects
// of processes that were killed before they destroyed theirs go too, so that they do not pile up.
void DataObjectRound(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, std::mt19937& random, int thread) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    // A label of this round alone: an object a failed destroy left (its token was pulled) is another.
    static thread_local unsigned round = 0;
    ++round;
    char label[48];
    std::snprintf(label, sizeof label, "soak-%d-%d-%u", static_cast<int>(getpid()), thread, round);
    CK_BYTE value[48];
    for (CK_BYTE& b : value)
        b = static_cast<CK_BYTE>(random());
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                 {CKA_TOKEN, &yes, 1},
                                 {CKA_LABEL, label, std::strlen(label)},
                                 {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv = p11->C_CreateObject(session, attributes, 4, &object);
    Note("C_CreateObject", rv);
    if (rv != CKR_OK)
        return;
    const std::vector<CK_OBJECT_HANDLE> found =
        FindObjects(p11, session, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_LABEL, label, std::strlen(label)}},
                    &rv);
    if (rv == CKR_OK && (found.size() != 1 || found[0] != object)) {
        std::fprintf(stderr, "soak worker %d: made object %lx, the search found %zu: %lx\n", static_cast<int>(getpid()),
                     object, found.size(), found.empty() ? 0UL : found[0]);
        Wrong("a data object just made is not found by its label, or found twice");
    }
    std::vector<CK_BYTE> back;
    if (ReadAttribute(p11, session, object, CKA_VALUE, &back) == CKR_OK &&
        (back.size() != sizeof value || std::memcmp(back.data(), value, sizeof value) != 0))
        Wrong("a data object reads back other bytes");
    Note("C_DestroyObject", p11->C_DestroyObject(session, object));

    for (CK_OBJECT_HANDLE other : FindObjects(p11, session, {{CKA_CLASS, &dataClass, sizeof dataClass}}, &rv)) {
        std::vector<CK_BYTE> text;
        if (ReadAttribute(p11, session, other, CKA_LABEL, &text, "C_GetAttributeValue.shared") != CKR_OK)
            continue;
        const std::string name(text.begin(), text.end());
        int pid = 0, ownerThread = 0;
        unsigned ownerRound = 0;
        if (std::sscanf(name.c_str(), "soak-%d-%d-%u", &pid, &ownerThread, &ownerRound) != 3)
            continue;
        const bool leftByUs = pid == getpid() && ownerThread == thread && ownerRound != round;
        const bool ownerGone = pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH;
        if (leftByUs || ownerGone)
            Note("C_DestroyObject.shared", p11->C_DestroyObject(session, other));
    }
}

// The token's soak key pair (made by the first round that finds none): a signature over random data,
// checked by OpenSSL with the public key the token gives.
void SignatureRound(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, std::mt19937& random) {
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
    char label[] = "soak-rsa";
    CK_RV rv = CKR_OK;
    std::vector<CK_OBJECT_HANDLE> privateKeys = FindObjects(
        p11, session, {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_LABEL, label, sizeof label - 1}}, &rv);
    std::vector<CK_OBJECT_HANDLE> publicKeys = FindObjects(
        p11, session, {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_LABEL, label, sizeof label - 1}}, &rv);
    if (rv != CKR_OK)
        return;
    if (privateKeys.empty() || publicKeys.empty()) {
        CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 1024;
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
        CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                         {CKA_MODULUS_BITS, &bits, sizeof bits},
                                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                         {CKA_LABEL, label, sizeof label - 1}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1},
                                          {CKA_PRIVATE, &yes, 1},
                                          {CKA_SIGN, &yes, 1},
                                          {CKA_LABEL, label, sizeof label - 1}};
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        rv = p11->C_GenerateKeyPair(session, &generation, publicTemplate, 4, privateTemplate, 4, &publicKey,
                                    &privateKey);
        Note("C_GenerateKeyPair", rv);
        if (rv != CKR_OK)
            return;
        privateKeys = {privateKey};
        publicKeys = {publicKey};
    }
    // Several rounds may have made a pair at once: the first private key found, and the public key
    // with its modulus.
    std::vector<CK_BYTE> modulus, exponent;
    if (ReadAttribute(p11, session, privateKeys[0], CKA_MODULUS, &modulus) != CKR_OK)
        return;
    CK_OBJECT_HANDLE publicKey = 0;
    bool allRead = true;
    for (CK_OBJECT_HANDLE candidate : publicKeys) {
        std::vector<CK_BYTE> candidateModulus;
        if (ReadAttribute(p11, session, candidate, CKA_MODULUS, &candidateModulus) != CKR_OK)
            allRead = false;
        else if (candidateModulus == modulus)
            publicKey = candidate;
    }
    if (publicKey == 0) {
        // Only a search whose every key could be read (the token stayed) tells that the partner is missing.
        if (allRead)
            Wrong("a private key without its public key");
        return;
    }
    if (ReadAttribute(p11, session, publicKey, CKA_PUBLIC_EXPONENT, &exponent) != CKR_OK)
        return;
    CK_BYTE data[64];
    for (CK_BYTE& b : data)
        b = static_cast<CK_BYTE>(random());
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    rv = p11->C_SignInit(session, &mechanism, privateKeys[0]);
    Note("C_SignInit", rv);
    if (rv != CKR_OK)
        return;
    CK_BYTE signature[512];
    CK_ULONG signatureLen = sizeof signature;
    rv = p11->C_Sign(session, data, sizeof data, signature, &signatureLen);
    Note("C_Sign", rv);
    if (rv != CKR_OK)
        return;
    if (!OpenSslVerifies(modulus, exponent, data, sizeof data, signature, signatureLen))
        Wrong("a signature OpenSSL does not verify");
    rv = p11->C_VerifyInit(session, &mechanism, publicKey);
    Note("C_VerifyInit", rv);
    if (rv == CKR_OK) {
        rv = p11->C_Verify(session, data, sizeof data, signature, signatureLen);
        Note("C_Verify", rv);
    }
}

// A session AES key: CBC with padding, compared with OpenSSL, and decrypted back.
void CipherRound(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, std::mt19937& random) {
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE key[16], iv[16], plain[100];
    for (CK_BYTE* p : {key, iv})
        for (int i = 0; i < 16; ++i)
            p[i] = static_cast<CK_BYTE>(random());
    for (CK_BYTE& b : plain)
        b = static_cast<CK_BYTE>(random());
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                 {CKA_KEY_TYPE, &aes, sizeof aes},
                                 {CKA_VALUE, key, sizeof key},
                                 {CKA_ENCRYPT, &yes, 1},
                                 {CKA_DECRYPT, &yes, 1}};
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv = p11->C_CreateObject(session, attributes, 5, &object);
    Note("C_CreateObject", rv);
    if (rv != CKR_OK)
        return;
    CK_MECHANISM mechanism{CKM_AES_CBC_PAD, iv, sizeof iv};
    CK_BYTE cipher[128], back[128];
    CK_ULONG cipherLen = sizeof cipher, backLen = sizeof back;
    rv = p11->C_EncryptInit(session, &mechanism, object);
    Note("C_EncryptInit", rv);
    if (rv == CKR_OK) {
        rv = p11->C_Encrypt(session, plain, sizeof plain, cipher, &cipherLen);
        Note("C_Encrypt", rv);
    }
    if (rv == CKR_OK) {
        std::vector<CK_BYTE> expected;
        if (OpenSslAesCbc(key, iv, plain, sizeof plain, &expected) &&
            (expected.size() != cipherLen || std::memcmp(expected.data(), cipher, cipherLen) != 0))
            Wrong("an AES cipher text differs from OpenSSL's");
        rv = p11->C_DecryptInit(session, &mechanism, object);
        Note("C_DecryptInit", rv);
        if (rv == CKR_OK) {
            rv = p11->C_Decrypt(session, cipher, cipherLen, back, &backLen);
            Note("C_Decrypt", rv);
            if (rv == CKR_OK && (backLen != sizeof plain || std::memcmp(back, plain, sizeof plain) != 0))
                Wrong("AES decryption does not give the plain text back");
        }
    }
    Note("C_DestroyObject", p11->C_DestroyObject(session, object));
}

// One round of PKCS#11 work on one slot: a session, a login, random bytes, token information, and the
// rounds asked for: a token data object, a signature, a cipher.
void P11Round(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slot, std::mt19937& random, int thread) {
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
    // The object, signature and cipher rounds are asked for by name (KEYCORE_SOAK_ROUNDS=data,sign,cipher).
    const char* asked = std::getenv("KEYCORE_SOAK_ROUNDS");
    const std::string rounds = asked != nullptr ? asked : "";
    if (rounds.find("data") != std::string::npos)
        DataObjectRound(p11, session, random, thread);
    if (rounds.find("sign") != std::string::npos)
        SignatureRound(p11, session, random);
    if (rounds.find("cipher") != std::string::npos)
        CipherRound(p11, session, random);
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
            P11Round(p11, slots[random() % count], random, thread);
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
