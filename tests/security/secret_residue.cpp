// An application that hands the library PINs and key bytes of its own, wipes its own buffers, and
// then searches its whole writable memory for them. Every copy the library made (strings, vectors,
// command buffers, cipher contexts, stack frames, freed blocks) must have been wiped by then.
//
// Runs under with-vtoken with one new token. Prints every sighting; exit 0 when nothing was found,
// 1 when a secret was found, 2 when the library calls themselves failed.
#include "keycore/skf.h"
#include "memory_scan.h"

#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <strings.h>

namespace keycore::test {
namespace {

// The secrets, masked so that their plain bytes are in no file and no constant of this program.
// The PINs are three distinct 8-character texts, the keys random bytes, the RSA key a 1024-bit key
// made for this test alone.
const char kPinLogin[] = "0a2b6b1b2d3e7c69";
const char kPinSet[] = "1d286e3f12216d35";
const char kPinSkf[] = "0c3a6c171c2e6e3b";
const char kPinSo[] = "022d6f790837622b";
const char kPinInit[] = "113e631a2a162068";
// The key the library derives from each PIN to protect it on the way to the token (the first 16
// bytes of its SHA-1 digest): whoever has it can stand in for the PIN.
const char kPinKeyLogin[] = "211021731dfc2ced2faccaf045d39fc2";
const char kPinKeySet[] = "9da3b8bcc35ceaf3a88715a788f3bc2e";
const char kPinKeySkf[] = "463c0db9146e701fb41f9f86b2ba23c4";
const char kPinKeySo[] = "423efeec5fbe308673e3aaeb61b2af9f";
const char kPinKeyInit[] = "5d1ab00fa8b6b6a7cd3d01290a181822";
const char kAesKey[] = "f13c0b8e6a4d9b2c71e5087f3ad2c6b9";
const char kSm4Key[] = "2e9d41c8b35a07f6e81d9c23a4b56f70";
const char kRsaModulus[] =
    "e0e33bc9bb07bc21e7f3f5db8e8e14ff10e77f0694e0273b1cd9a70246d37d856d9e4d190e6cf9f8b36cab6cfb8aad6d"
    "5bee0766ae140aee018acc7c62d8ec6e61979ad25f13a9493e7bfd6ce35bcb55cb8a7621d2f65e8fb54fdf882f503469"
    "6d7723a2ba3aeeb39b08bfb32a55c5260c561c025aa46fd90535f7bb0cf463cf";
const char kRsaPublicExponent[] = "5b5a5b";
const char kRsaPrivateExponent[] =
    "46a471b2d00f9069b62576db6610e0b135353547e3a1e0a645ec8485d5d4e63876dcdc4c746717f1645153b36bed5af1"
    "938dadf86516b3e14ddcd193b9263217b580616bca76366d01c63e400b2a043a588f9aa8f6d6838654522fb4171db666"
    "c9ba650f053c8328f5f292f4d3757237482b652f3c7c2cefa0bc07fa043d725b";
const char kRsaPrime1[] = "b72435a5af4305046b0a5eb584576eb64eb2957a213a093d0e5600ec337a2b3bc4c3cd0c5862bb0815abefe6"
                          "08ff43e383fe22f040b7ea24f98a3996ee4764d3";
const char kRsaPrime2[] = "931c74363da77f0893f0a5bebdcaab2c3a7446e7e16b9f0f29239fb22bc253cc5f0c626156ab19fd0a269a24"
                          "9d0fae7e8e6862ce976c3505187ddd4dae2725f7";
const char kRsaExponent1[] = "c8284abc723b52b3ea1c99decf960d5bb6e8883c43745a9a50cd99f255c9778d7a0b07263590011c982777f5"
                             "248c9d881404c2a331e3279d83d9e09cc9c07ebb";
const char kRsaExponent2[] = "0a7a000c839d490ce9bc43074760e6dff7fa3786e83151b450e6d7fd57fb99456a46eebba7695d5f88f0ad15"
                             "5b6246f1ceec6bde612f8866d5b5da243486d563";
const char kRsaCoefficient[] = "423293ba5379d89806fe0c913542c30d59ea3fa8d44f05446092411f528aee262bab3f32376ec2503b398387"
                               "b3bf5d241e1f81954e383ec089ba634f928c7feb";

// A new token's user PIN: known to everybody, so not a secret worth searching for.
const char kFactoryPin[] = "12345678";

// One secret unmasked into a buffer of the application, wiped when it goes.
class PlainSecret {
public:
    explicit PlainSecret(const std::vector<uint8_t>& masked) : m_length(masked.size()) {
        Unmask(masked, m_bytes);
    }
    PlainSecret(const PlainSecret&) = delete;
    PlainSecret& operator=(const PlainSecret&) = delete;
    ~PlainSecret() { explicit_bzero(m_bytes, sizeof m_bytes); }

    uint8_t* bytes() { return m_bytes; }
    char* text() { return reinterpret_cast<char*>(m_bytes); }
    unsigned long length() const { return m_length; }

private:
    uint8_t m_bytes[160] = {}; // always ends in a zero byte: a PIN is also a C string
    size_t m_length;
};

struct Secrets {
    std::vector<uint8_t> pinLogin = MaskedFromHex(kPinLogin);
    std::vector<uint8_t> pinSet = MaskedFromHex(kPinSet);
    std::vector<uint8_t> pinSkf = MaskedFromHex(kPinSkf);
    std::vector<uint8_t> pinSo = MaskedFromHex(kPinSo);
    std::vector<uint8_t> pinInit = MaskedFromHex(kPinInit);
    std::vector<uint8_t> aesKey = MaskedFromHex(kAesKey);
    std::vector<uint8_t> sm4Key = MaskedFromHex(kSm4Key);
    std::vector<uint8_t> n = MaskedFromHex(kRsaModulus);
    std::vector<uint8_t> e = MaskedFromHex(kRsaPublicExponent);
    std::vector<uint8_t> d = MaskedFromHex(kRsaPrivateExponent);
    std::vector<uint8_t> p = MaskedFromHex(kRsaPrime1);
    std::vector<uint8_t> q = MaskedFromHex(kRsaPrime2);
    std::vector<uint8_t> dp = MaskedFromHex(kRsaExponent1);
    std::vector<uint8_t> dq = MaskedFromHex(kRsaExponent2);
    std::vector<uint8_t> qinv = MaskedFromHex(kRsaCoefficient);

    // What is searched for: each PIN and symmetric key whole, and of each private RSA component
    // 16 bytes from its middle (a copy in another byte order or cut into pieces would escape a
    // whole-value search just the same; the middle is in every piece that matters).
    std::vector<MaskedSecret> Searched() const {
        std::vector<MaskedSecret> all = {{"login PIN", pinLogin}, {"PIN set by C_SetPIN", pinSet},
                                         {"PIN set by SKF_ChangePIN", pinSkf}, {"AES session key", aesKey},
                                         {"SM4 key of SKF_SetSymmKey", sm4Key},
                                         {"PIN key of the login PIN", MaskedFromHex(kPinKeyLogin)},
                                         {"PIN key of the PIN set by C_SetPIN", MaskedFromHex(kPinKeySet)},
                                         {"PIN key of the PIN set by SKF_ChangePIN", MaskedFromHex(kPinKeySkf)},
                                         {"SO PIN set by C_SetPIN", pinSo},
                                         {"PIN key of the SO PIN", MaskedFromHex(kPinKeySo)},
                                         {"user PIN set by C_InitPIN", pinInit},
                                         {"PIN key of the PIN set by C_InitPIN", MaskedFromHex(kPinKeyInit)}};
        const std::pair<const char*, const std::vector<uint8_t>*> parts[] = {
            {"RSA private exponent", &d}, {"RSA prime 1", &p},       {"RSA prime 2", &q},
            {"RSA exponent 1", &dp},      {"RSA exponent 2", &dq},  {"RSA coefficient", &qinv}};
        for (const auto& [name, value] : parts) {
            const size_t from = value->size() / 2 - 8;
            all.push_back({name, std::vector<uint8_t>(value->begin() + from, value->begin() + from + 16)});
        }
        return all;
    }
};

bool Check(bool ok, const char* what) {
    if (!ok)
        std::fprintf(stderr, "failed: %s\n", what);
    return ok;
}

#define REQUIRE(condition)                                                                                        \
    do {                                                                                                          \
        if (!Check((condition), #condition))                                                                      \
            return false;                                                                                         \
    } while (0)

CK_RV LoginWith(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, PlainSecret& pin) {
    return p11->C_Login(session, CKU_USER, pin.bytes(), pin.length());
}

// Login with a new PIN, PIN changes of the user and the security officer, a user PIN set by the
// officer, a token RSA key imported into a container, a session AES key; then everything the
// session holds is given up again.
bool UsePkcs11(CK_FUNCTION_LIST_PTR p11, const Secrets& s) {
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    REQUIRE(p11->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK && count >= 1);
    CK_SESSION_HANDLE session = 0;
    REQUIRE(p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) ==
            CKR_OK);
    {
        char factory[sizeof kFactoryPin];
        std::memcpy(factory, kFactoryPin, sizeof factory);
        PlainSecret pin(s.pinLogin);
        REQUIRE(p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(factory), 8) == CKR_OK);
        REQUIRE(p11->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(factory), 8, pin.bytes(), pin.length()) ==
                CKR_OK);
        REQUIRE(p11->C_Logout(session) == CKR_OK);
        REQUIRE(LoginWith(p11, session, pin) == CKR_OK);
        // The security officer's side: a new SO PIN, and a user PIN set by the officer.
        PlainSecret so(s.pinSo), init(s.pinInit);
        REQUIRE(p11->C_Logout(session) == CKR_OK);
        REQUIRE(p11->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(factory), 8) == CKR_OK);
        REQUIRE(p11->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(factory), 8, so.bytes(), so.length()) ==
                CKR_OK);
        REQUIRE(p11->C_InitPIN(session, init.bytes(), init.length()) == CKR_OK);
        REQUIRE(p11->C_Logout(session) == CKR_OK);
        REQUIRE(p11->C_Login(session, CKU_SO, so.bytes(), so.length()) == CKR_OK);
        REQUIRE(p11->C_Logout(session) == CKR_OK);
        REQUIRE(LoginWith(p11, session, init) == CKR_OK);
        PlainSecret next(s.pinSet);
        REQUIRE(p11->C_SetPIN(session, init.bytes(), init.length(), next.bytes(), next.length()) == CKR_OK);
        explicit_bzero(factory, sizeof factory);
    }
    {
        PlainSecret n(s.n), e(s.e), d(s.d), p(s.p), q(s.q), dp(s.dp), dq(s.dq), qinv(s.qinv);
        CK_OBJECT_CLASS prvClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &prvClass, sizeof prvClass},
                               {CKA_KEY_TYPE, &rsa, sizeof rsa},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_PRIVATE, &yes, 1},
                               {CKA_DECRYPT, &yes, 1},
                               {CKA_MODULUS, n.bytes(), n.length()},
                               {CKA_PUBLIC_EXPONENT, e.bytes(), e.length()},
                               {CKA_PRIVATE_EXPONENT, d.bytes(), d.length()},
                               {CKA_PRIME_1, p.bytes(), p.length()},
                               {CKA_PRIME_2, q.bytes(), q.length()},
                               {CKA_EXPONENT_1, dp.bytes(), dp.length()},
                               {CKA_EXPONENT_2, dq.bytes(), dq.length()},
                               {CKA_COEFFICIENT, qinv.bytes(), qinv.length()}};
        CK_OBJECT_HANDLE key = 0;
        REQUIRE(p11->C_CreateObject(session, tmpl, sizeof tmpl / sizeof tmpl[0], &key) == CKR_OK);
        REQUIRE(p11->C_DestroyObject(session, key) == CKR_OK);
    }
    {
        PlainSecret value(s.aesKey);
        CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
        CK_KEY_TYPE aes = CKK_AES;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                               {CKA_KEY_TYPE, &aes, sizeof aes},
                               {CKA_VALUE, value.bytes(), value.length()},
                               {CKA_ENCRYPT, &yes, 1}};
        CK_OBJECT_HANDLE key = 0;
        REQUIRE(p11->C_CreateObject(session, tmpl, sizeof tmpl / sizeof tmpl[0], &key) == CKR_OK);
        CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
        CK_BYTE block[16] = {1, 2, 3}, out[16];
        CK_ULONG outLength = sizeof out;
        REQUIRE(p11->C_EncryptInit(session, &ecb, key) == CKR_OK);
        REQUIRE(p11->C_Encrypt(session, block, sizeof block, out, &outLength) == CKR_OK);
        REQUIRE(p11->C_DestroyObject(session, key) == CKR_OK);
    }
    REQUIRE(p11->C_Logout(session) == CKR_OK);
    REQUIRE(p11->C_CloseAllSessions(slots[0]) == CKR_OK);
    return true;
}

// The user PIN verified and changed through an application, and a loose SM4 key that encrypts once.
bool UseSkf(const Secrets& s) {
    char names[256] = {};
    ULONG size = sizeof names;
    REQUIRE(SKF_EnumDev(TRUE, names, &size) == SAR_OK);
    DEVHANDLE dev = nullptr;
    REQUIRE(SKF_ConnectDev(names, &dev) == SAR_OK);
    char apps[256] = {};
    size = sizeof apps;
    REQUIRE(SKF_EnumApplication(dev, apps, &size) == SAR_OK && apps[0] != '\0');
    HAPPLICATION app = nullptr;
    REQUIRE(SKF_OpenApplication(dev, apps, &app) == SAR_OK);
    {
        PlainSecret current(s.pinSet), next(s.pinSkf);
        ULONG retry = 0;
        REQUIRE(SKF_VerifyPIN(app, USER_TYPE, current.text(), &retry) == SAR_OK);
        REQUIRE(SKF_ChangePIN(app, USER_TYPE, current.text(), next.text(), &retry) == SAR_OK);
        REQUIRE(SKF_VerifyPIN(app, USER_TYPE, next.text(), &retry) == SAR_OK);
    }
    {
        PlainSecret key(s.sm4Key);
        HANDLE handle = nullptr;
        REQUIRE(SKF_SetSymmKey(dev, key.bytes(), SGD_SM4_ECB, &handle) == SAR_OK);
        BLOCKCIPHERPARAM param = {};
        REQUIRE(SKF_EncryptInit(handle, param) == SAR_OK);
        BYTE block[16] = {1, 2, 3}, out[16];
        ULONG outLength = sizeof out;
        REQUIRE(SKF_Encrypt(handle, block, sizeof block, out, &outLength) == SAR_OK);
        REQUIRE(SKF_CloseHandle(handle) == SAR_OK);
    }
    REQUIRE(SKF_ClearSecureState(app) == SAR_OK);
    REQUIRE(SKF_CloseApplication(app) == SAR_OK);
    REQUIRE(SKF_DisConnectDev(dev) == SAR_OK);
    return true;
}

int Report(const char* when, const std::vector<SecretSighting>& sightings) {
    for (const SecretSighting& s : sightings)
        std::printf("%s: %s found at %#lx in %s\n", when, s.secretName.c_str(), static_cast<unsigned long>(s.address),
                    s.mapping.c_str());
    return sightings.empty() ? 0 : 1;
}

int Run() {
    const Secrets secrets;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (C_GetFunctionList(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK)
        return 2;
    {
        // The search itself first: a copy kept on purpose in the heap must be found where it is.
        auto planted = std::make_unique<PlainSecret>(secrets.aesKey);
        const auto where = reinterpret_cast<uintptr_t>(planted->bytes());
        bool seen = false;
        for (const SecretSighting& s : FindSecretsInOwnMemory({{"planted", secrets.aesKey}}))
            seen = seen || s.address == where;
        if (!seen) {
            std::fprintf(stderr, "the search missed a copy planted on purpose\n");
            return 2;
        }
    }
    if (!UsePkcs11(p11, secrets) || !UseSkf(secrets))
        return 2;
    // Once while the library still runs (sessions and handles closed), and once after it is finalised.
    int found = Report("initialised", FindSecretsInOwnMemory(secrets.Searched()));
    if (p11->C_Finalize(nullptr) != CKR_OK)
        return 2;
    found |= Report("finalised", FindSecretsInOwnMemory(secrets.Searched()));
    if (found == 0)
        std::printf("no secret found in writable memory\n");
    return found;
}

} // namespace
} // namespace keycore::test

int main() {
    return keycore::test::Run();
}
