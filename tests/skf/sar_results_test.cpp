// Every SKF function answers one of the SAR codes of skf.h, never a value of another layer (a PKCS#11
// result, a status word, a transport result), whatever its inner calls meet. One row per function; each
// row's call is first run on a working token with the trace on, to learn which commands it sends, and
// then again with every one of those commands refused with each status word of a list, with stale and
// null handles, with the token leaving the bus in the middle of the call, and with the token gone.
#include "ecc_support.h"

#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

namespace keycore::test {
namespace {

// Accepts SAR_OK and anything from SAR_FAIL through SAR_FILE_NOT_EXIST, so it relies on the SAR
// error codes forming one contiguous range; a PKCS#11 result, a status word or a transport result
// that falls outside that range makes the check fail.
bool IsSarCode(ULONG rv) {
    return rv == SAR_OK || (rv >= SAR_FAIL && rv <= SAR_FILE_NOT_EXIST);
}

// Refusals for the forced answers: the common ones, the re-select and re-open triggers, a wrong PIN,
// and words that happen to equal PKCS#11 results (6 failed, 7 bad arguments, 0x150 buffer too small),
// which must never come out as they are.
constexpr uint16_t kRefusals[] = {0x6700, 0x6581, 0x6982, 0x6983, 0x698A, 0x6A80, 0x6A84,
                                  0x6A88, 0x6A94, 0x63C2, 0x6F00, 0x0006, 0x0007, 0x0150};

// What the rows work on; every handle is made once per test on a working token.
struct World {
    // The token and application handles opened by the base fixture, copied in by SetUp so a row
    // can reach them through one argument.
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    // Containers "sm2" and "rsa", each given a key pair in SetUp so the signing, export and
    // agreement rows find a key there.
    HCONTAINER sm2 = nullptr;
    HCONTAINER rsa = nullptr;
    // The symmetric key, digest and MAC handles made in SetUp; rows whose preparation starts a new
    // digest overwrite hash.
    HANDLE key = nullptr;
    HANDLE hash = nullptr;
    HANDLE mac = nullptr;
    // Filled only by the GenerateKeyWithECC preparation, from a fresh agreement.
    HANDLE agreement = nullptr;
    HANDLE scratch = nullptr; // made by a row's preparation, used by its call
    // Kept as a mutable string because ConnectDev and GetDevState take a non-const LPSTR and are
    // given &devName[0].
    std::string devName;
    // Host-side copies of key material: sm2Public and rsaPublic come from the token's key
    // generation, and rsaPrivate from GenExtRSAKey. sm2Private comes from a key made off the
    // token.
    ECCPUBLICKEYBLOB sm2Public{};
    ECCPRIVATEKEYBLOB sm2Private{};
    RSAPUBLICKEYBLOB rsaPublic{};
    RSAPRIVATEKEYBLOB rsaPrivate{};
    // A real signature over data, so the verify rows start from input that checks out on a working
    // token.
    ECCSIGNATUREBLOB signature{};
    Bytes certificate;
    // 32 bytes of 0x31. Rows use it as plaintext, digest input, IV-free key material and agreement
    // ID, and take 16, 20 or 32 bytes of it.
    Bytes data = Bytes(32, 0x31);
    // One large output buffer shared by every row; Room resets outLen to its 4096 bytes.
    Bytes out = Bytes(4096);
    ULONG outLen = 0;
    // A sink for the counts and states that several calls write back, such as retry counts,
    // container type and device state.
    ULONG number = 0;
};

// One SKF function under test. The name also becomes the test instance name. call returns the raw
// result that is checked. prepare, when set, restores whatever the call needs and runs before each
// attempt. Examples are a file to delete, an open handle to close, or a started cipher.
struct Row {
    const char* name;
    std::function<ULONG(World&)> call;
    std::function<void(World&)> prepare;
};

// The SKF signatures take LPSTR even for input text, so string literals are passed with const cast
// away; the callees are only given names and PINs to read.
LPSTR T(const char* text) {
    return const_cast<LPSTR>(text);
}

// Reset before each call that writes to out, because these calls shrink the length they are given
// to what they wrote. Without the reset, a later call would start with a smaller buffer than out
// really has.
ULONG Room(World& w) {
    w.outLen = static_cast<ULONG>(w.out.size());
    return w.outLen;
}

// Value-initialised, so every field of the parameter block is zero; MacInit then sets IVLen to 16
// on its own copy.
BLOCKCIPHERPARAM NoPadding() {
    return BLOCKCIPHERPARAM{};
}

// A self-signed certificate of a fresh P-256 key, in DER.
Bytes MakeCertificate() {
    // The key and the certificate are owned by unique_ptrs with their OpenSSL free functions, so
    // both are released on every return.
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // X.509 version fields are zero-based, so 2 makes a v3 certificate. Its validity runs from now
    // to 3600 seconds later.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("results"), -1, -1, 0);
    // Issuer is set to the subject name, and the certificate is signed with the key it carries,
    // which makes it self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    // The first i2d_X509 call with a null output only measures the DER length. The second writes
    // into the buffer and moves p past the written bytes, which is why a copy of the data pointer
    // is passed.
    Bytes der(static_cast<size_t>(i2d_X509(cert.get(), nullptr)));
    unsigned char* p = der.data();
    i2d_X509(cert.get(), &p);
    return der;
}

// The result is ignored: this only puts the application in a verified state before a row's call,
// and a failure shows up in that call's own result.
void VerifyPin(World& w) {
    ULONG retry = 0;
    SKF_VerifyPIN(w.app, 1, T("12345678"), &retry);
}

// Device authentication with the default key, as the device functions that need it expect.
void AuthenticateDevice(World& w) {
    // The challenge buffer is 16 bytes but only the first 8 come from the token, so the block
    // encrypted is those 8 random bytes followed by 8 zeros. If the random call fails, no
    // authentication is tried.
    BYTE challenge[16] = {};
    if (SKF_GenRandom(w.dev, challenge, 8) != SAR_OK)
        return;
    // The response is the 16-byte challenge block encrypted with SM4 in ECB mode under the first
    // 16 bytes of kDeviceKey.
    const Bytes response = Sm4Ecb(Bytes(kDeviceKey, kDeviceKey + 16), Bytes(challenge, challenge + 16));
    SKF_DevAuth(w.dev, const_cast<BYTE*>(response.data()), 16);
}

// Does the same steps as AuthenticateDevice but returns the first failing result, so the GenRandom
// step is also held to answering a SAR code.
ULONG DevAuthCall(World& w) {
    BYTE challenge[16] = {};
    const ULONG rv = SKF_GenRandom(w.dev, challenge, 8);
    if (rv != SAR_OK)
        return rv;
    const Bytes response = Sm4Ecb(Bytes(kDeviceKey, kDeviceKey + 16), Bytes(challenge, challenge + 16));
    return SKF_DevAuth(w.dev, const_cast<BYTE*>(response.data()), 16);
}

// The event wait returns at once when an event is queued; otherwise a helper thread cancels it.
ULONG WaitForEventCall(World&) {
    // Cancels are repeated every 20 ms until the wait returns, because a cancel sent before the
    // wait has blocked would not reach it. done is set only after the wait returns.
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done) {
            SKF_CancelWaitForDevEvent();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char name[256] = {};
    ULONG nameLen = sizeof name;
    ULONG event = 0;
    const ULONG rv = SKF_WaitForDevEvent(name, &nameLen, &event);
    done = true;
    // Joined before the locals it captures by reference go out of scope.
    canceller.join();
    return rv;
}

void StartEncrypt(World& w) {
    SKF_EncryptInit(w.key, NoPadding());
}

void StartDecrypt(World& w) {
    SKF_DecryptInit(w.key, NoPadding());
}

// Rebuilt on each call; the index of a row is its test parameter, so the order must stay the same
// between instantiation and the test body.
std::vector<Row> Rows() {
    return {
        // ---- device ----
        {"WaitForDevEvent", WaitForEventCall, nullptr},
        {"CancelWaitForDevEvent", [](World&) { return SKF_CancelWaitForDevEvent(); }, nullptr},
        {"EnumDev",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_EnumDev(TRUE, reinterpret_cast<LPSTR>(w.out.data()), &size);
         },
         nullptr},
        {"ConnectDev", [](World& w) { return SKF_ConnectDev(&w.devName[0], &w.scratch); }, nullptr},
        {"DisConnectDev", [](World& w) { return SKF_DisConnectDev(w.scratch); },
         [](World& w) { SKF_ConnectDev(&w.devName[0], &w.scratch); }},
        {"GetDevState", [](World& w) { return SKF_GetDevState(&w.devName[0], &w.number); }, nullptr},
        {"SetLabel", [](World& w) { return SKF_SetLabel(w.dev, T("results")); }, nullptr},
        {"GetDevInfo",
         [](World& w) {
             DEVINFO info;
             return SKF_GetDevInfo(w.dev, &info);
         },
         nullptr},
        {"LockDev", [](World& w) { return SKF_LockDev(w.dev, 100); }, nullptr},
        {"UnlockDev", [](World& w) { return SKF_UnlockDev(w.dev); }, [](World& w) { SKF_LockDev(w.dev, 100); }},
        {"Transmit",
         [](World& w) {
             // A fixed command passed through unchanged, so the trace and the forced refusals
             // apply to it like to any other row.
             BYTE command[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
             ULONG size = Room(w);
             return SKF_Transmit(w.dev, command, sizeof command, w.out.data(), &size);
         },
         nullptr},
        // ---- access control ----
        {"ChangeDevAuthKey",
         [](World& w) {
             // Sets the authentication key to the value it already has, so later device
             // authentication with kDeviceKey keeps working; the preparation authenticates first.
             return SKF_ChangeDevAuthKey(w.dev, reinterpret_cast<BYTE*>(const_cast<char*>(kDeviceKey)), 16);
         },
         AuthenticateDevice},
        {"DevAuth", DevAuthCall, nullptr},
        {"ChangePIN", [](World& w) { return SKF_ChangePIN(w.app, 1, T("12345678"), T("12345678"), &w.number); },
         nullptr},
        {"GetPINInfo",
         [](World& w) {
             ULONG left = 0;
             BOOL isDefault = FALSE;
             return SKF_GetPINInfo(w.app, 1, &w.number, &left, &isDefault);
         },
         nullptr},
        {"VerifyPIN", [](World& w) { return SKF_VerifyPIN(w.app, 1, T("12345678"), &w.number); }, nullptr},
        {"UnblockPIN", [](World& w) { return SKF_UnblockPIN(w.app, T("12345678"), T("12345678"), &w.number); },
         nullptr},
        {"ClearSecureState", [](World& w) { return SKF_ClearSecureState(w.app); }, nullptr},
        // ---- applications ----
        {"CreateApplication",
         [](World& w) {
             // The preparation deletes any SECOND left from an earlier attempt, so each attempt
             // creates it from absence.
             return SKF_CreateApplication(w.dev, T("SECOND"), T("12345678"), 5, T("12345678"), 5, 0xFF, &w.scratch);
         },
         [](World& w) {
             AuthenticateDevice(w);
             SKF_DeleteApplication(w.dev, T("SECOND"));
         }},
        {"EnumApplication",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_EnumApplication(w.dev, reinterpret_cast<LPSTR>(w.out.data()), &size);
         },
         nullptr},
        {"DeleteApplication", [](World& w) { return SKF_DeleteApplication(w.dev, T("SECOND")); },
         [](World& w) {
             // Creates SECOND and closes the handle at once, so DeleteApplication has something to
             // delete on each attempt.
             AuthenticateDevice(w);
             HAPPLICATION made = nullptr;
             if (SKF_CreateApplication(w.dev, T("SECOND"), T("12345678"), 5, T("12345678"), 5, 0xFF, &made) == SAR_OK)
                 SKF_CloseApplication(made);
         }},
        {"OpenApplication", [](World& w) { return SKF_OpenApplication(w.dev, T(kDefaultApp), &w.scratch); }, nullptr},
        {"CloseApplication", [](World& w) { return SKF_CloseApplication(w.scratch); },
         [](World& w) { SKF_OpenApplication(w.dev, T(kDefaultApp), &w.scratch); }},
        // ---- files ----
        {"CreateFile", [](World& w) { return SKF_CreateFile(w.app, T("made"), 64, 0xFF, 0xFF); },
         [](World& w) {
             // Deleting "made" first makes each create start from absence; DeleteFile's
             // preparation below does the reverse.
             VerifyPin(w);
             SKF_DeleteFile(w.app, T("made"));
         }},
        {"DeleteFile", [](World& w) { return SKF_DeleteFile(w.app, T("made")); },
         [](World& w) {
             VerifyPin(w);
             SKF_CreateFile(w.app, T("made"), 64, 0xFF, 0xFF);
         }},
        {"EnumFiles",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_EnumFiles(w.app, reinterpret_cast<LPSTR>(w.out.data()), &size);
         },
         nullptr},
        {"GetFileInfo",
         [](World& w) {
             // "kept" is made in SetUp with a size of 100 bytes, which ReadFile below reads in
             // full.
             FILEATTRIBUTE info;
             return SKF_GetFileInfo(w.app, T("kept"), &info);
         },
         nullptr},
        {"ReadFile", [](World& w) { return SKF_ReadFile(w.app, T("kept"), 0, 100, w.out.data(), &w.outLen); },
         VerifyPin},
        {"WriteFile", [](World& w) { return SKF_WriteFile(w.app, T("kept"), 0, w.data.data(), 32); }, VerifyPin},
        // ---- containers and certificates ----
        {"CreateContainer", [](World& w) { return SKF_CreateContainer(w.app, T("made"), &w.scratch); },
         [](World& w) {
             // Same delete-then-create pattern as for files, with the PIN verified so the
             // container calls are allowed.
             VerifyPin(w);
             SKF_DeleteContainer(w.app, T("made"));
         }},
        {"DeleteContainer", [](World& w) { return SKF_DeleteContainer(w.app, T("made")); },
         [](World& w) {
             VerifyPin(w);
             HCONTAINER made = nullptr;
             if (SKF_CreateContainer(w.app, T("made"), &made) == SAR_OK)
                 SKF_CloseContainer(made);
         }},
        {"OpenContainer", [](World& w) { return SKF_OpenContainer(w.app, T("sm2"), &w.scratch); }, nullptr},
        {"CloseContainer", [](World& w) { return SKF_CloseContainer(w.scratch); },
         [](World& w) { SKF_OpenContainer(w.app, T("sm2"), &w.scratch); }},
        {"EnumContainer",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_EnumContainer(w.app, reinterpret_cast<LPSTR>(w.out.data()), &size);
         },
         nullptr},
        {"GetContainerType", [](World& w) { return SKF_GetContainerType(w.sm2, &w.number); }, nullptr},
        {"ImportCertificate",
         [](World& w) {
             // Imports the same certificate that SetUp already placed in the sm2 container.
             return SKF_ImportCertificate(w.sm2, TRUE, w.certificate.data(), static_cast<ULONG>(w.certificate.size()));
         },
         VerifyPin},
        {"ExportCertificate",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_ExportCertificate(w.sm2, TRUE, w.out.data(), &size);
         },
         nullptr},
        // ---- random numbers and RSA ----
        {"GenRandom", [](World& w) { return SKF_GenRandom(w.dev, w.out.data(), 300); }, nullptr},
        {"GenExtRSAKey", [](World& w) { return SKF_GenExtRSAKey(w.dev, 1024, &w.rsaPrivate); }, nullptr},
        {"GenRSAKeyPair", [](World& w) { return SKF_GenRSAKeyPair(w.rsa, 1024, &w.rsaPublic); }, VerifyPin},
        {"ImportRSAKeyPair",
         [](World& w) {
             // Filler bytes rather than a real wrapped key pair: the row only asks that the
             // refusal comes back as a SAR code.
             Bytes wrapped(128, 0x5A);
             Bytes encrypted(656, 0xA5);
             return SKF_ImportRSAKeyPair(w.rsa, SGD_SM4_ECB, wrapped.data(), 128, encrypted.data(), 656);
         },
         VerifyPin},
        {"RSASignData",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_RSASignData(w.rsa, w.data.data(), 20, w.out.data(), &size);
         },
         VerifyPin},
        {"RSAVerify",
         [](World& w) {
             // A made-up signature, so a working token is expected to refuse it; only the kind of
             // result is checked.
             Bytes signature(128, 0x11);
             return SKF_RSAVerify(w.dev, &w.rsaPublic, w.data.data(), 20, signature.data(), 128);
         },
         nullptr},
        {"RSAExportSessionKey",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_RSAExportSessionKey(w.rsa, SGD_SM4_ECB, &w.rsaPublic, w.out.data(), &size, &w.scratch);
         },
         VerifyPin},
        {"ExtRSAPubKeyOperation",
         [](World& w) {
             Bytes input(128, 0x01);
             ULONG size = Room(w);
             return SKF_ExtRSAPubKeyOperation(w.dev, &w.rsaPublic, input.data(), 128, w.out.data(), &size);
         },
         nullptr},
        {"ExtRSAPriKeyOperation",
         [](World& w) {
             Bytes input(128, 0x01);
             ULONG size = Room(w);
             return SKF_ExtRSAPriKeyOperation(w.dev, &w.rsaPrivate, input.data(), 128, w.out.data(), &size);
         },
         nullptr},
        // ---- ECC ----
        {"GenECCKeyPair", [](World& w) { return SKF_GenECCKeyPair(w.sm2, SGD_SM2_1, &w.sm2Public); }, VerifyPin},
        {"ImportECCKeyPair",
         [](World& w) {
             // Extra bytes past the structure give the 16 cipher bytes named by CipherLen room
             // inside the vector. Every other field stays at the 0x22 fill.
             std::vector<BYTE> blob(sizeof(ENVELOPEDKEYBLOB) + 32, 0x22);
             auto* envelope = reinterpret_cast<ENVELOPEDKEYBLOB*>(blob.data());
             envelope->Version = 1;
             envelope->ulSymmAlgID = SGD_SM4_ECB;
             envelope->ulBits = 256;
             envelope->ECCCipherBlob.CipherLen = 16;
             return SKF_ImportECCKeyPair(w.sm2, envelope);
         },
         VerifyPin},
        {"ECCSignData", [](World& w) { return SKF_ECCSignData(w.sm2, w.data.data(), 32, &w.signature); }, VerifyPin},
        {"ECCVerify", [](World& w) { return SKF_ECCVerify(w.dev, &w.sm2Public, w.data.data(), 32, &w.signature); },
         nullptr},
        {"ECCExportSessionKey",
         [](World& w) {
             // 64 spare bytes past the structure give the call room for the cipher bytes it
             // writes.
             std::vector<BYTE> blob(sizeof(ECCCIPHERBLOB) + 64);
             return SKF_ECCExportSessionKey(w.sm2, SGD_SM4_ECB, &w.sm2Public,
                                            reinterpret_cast<PECCCIPHERBLOB>(blob.data()), &w.scratch);
         },
         VerifyPin},
        {"ExtECCEncrypt",
         [](World& w) {
             std::vector<BYTE> blob(sizeof(ECCCIPHERBLOB) + 64);
             return SKF_ExtECCEncrypt(w.dev, &w.sm2Public, w.data.data(), 32,
                                      reinterpret_cast<PECCCIPHERBLOB>(blob.data()));
         },
         nullptr},
        {"ExtECCDecrypt",
         [](World& w) {
             // CipherLen 32 stays within the 64 spare bytes; the cipher text is 0x07 filler, not
             // real output.
             std::vector<BYTE> blob(sizeof(ECCCIPHERBLOB) + 64, 0x07);
             reinterpret_cast<PECCCIPHERBLOB>(blob.data())->CipherLen = 32;
             ULONG size = Room(w);
             return SKF_ExtECCDecrypt(w.dev, &w.sm2Private, reinterpret_cast<PECCCIPHERBLOB>(blob.data()), w.out.data(),
                                      &size);
         },
         nullptr},
        {"ExtECCSign", [](World& w) { return SKF_ExtECCSign(w.dev, &w.sm2Private, w.data.data(), 32, &w.signature); },
         nullptr},
        {"ExtECCVerify",
         [](World& w) { return SKF_ExtECCVerify(w.dev, &w.sm2Public, w.data.data(), 32, &w.signature); }, nullptr},
        {"GenerateAgreementDataWithECC",
         [](World& w) {
             // Receives the temporary public key the agreement generates; its contents are not
             // used.
             ECCPUBLICKEYBLOB temporary{};
             return SKF_GenerateAgreementDataWithECC(w.sm2, SGD_SM4_ECB, &temporary, w.data.data(), 16, &w.scratch);
         },
         VerifyPin},
        {"GenerateAgreementDataAndKeyWithECC",
         [](World& w) {
             ECCPUBLICKEYBLOB temporary{};
             return SKF_GenerateAgreementDataAndKeyWithECC(w.sm2, SGD_SM4_ECB, &w.sm2Public, &w.sm2Public, &temporary,
                                                           w.data.data(), 16, w.data.data(), 16, &w.scratch);
         },
         VerifyPin},
        {"GenerateKeyWithECC",
         [](World& w) {
             // Uses the agreement handle that the preparation just made, so every attempt has a
             // live agreement to complete.
             return SKF_GenerateKeyWithECC(w.agreement, &w.sm2Public, &w.sm2Public, w.data.data(), 16, &w.scratch);
         },
         [](World& w) {
             // A new agreement is started before each attempt, replacing the previous handle in
             // w.agreement.
             VerifyPin(w);
             ECCPUBLICKEYBLOB temporary{};
             SKF_GenerateAgreementDataWithECC(w.sm2, SGD_SM4_ECB, &temporary, w.data.data(), 16, &w.agreement);
         }},
        {"ExportPublicKey",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_ExportPublicKey(w.sm2, TRUE, w.out.data(), &size);
         },
         nullptr},
        // ---- session keys and ciphers ----
        {"ImportSessionKey",
         [](World& w) {
             // Filler for a wrapped key, unwrapped with the rsa container's key.
             Bytes wrapped(128, 0x3C);
             return SKF_ImportSessionKey(w.rsa, SGD_SM4_ECB, wrapped.data(), 128, &w.scratch);
         },
         VerifyPin},
        {"SetSymmKey", [](World& w) { return SKF_SetSymmKey(w.dev, w.data.data(), SGD_SM4_ECB, &w.scratch); }, nullptr},
        {"EncryptInit", [](World& w) { return SKF_EncryptInit(w.key, NoPadding()); }, nullptr},
        {"Encrypt",
         [](World& w) {
             // StartEncrypt runs before each attempt, so the key always has an encryption begun
             // when this row's call is made; the decrypt rows use StartDecrypt in the same way.
             ULONG size = Room(w);
             return SKF_Encrypt(w.key, w.data.data(), 32, w.out.data(), &size);
         },
         StartEncrypt},
        {"EncryptUpdate",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_EncryptUpdate(w.key, w.data.data(), 32, w.out.data(), &size);
         },
         StartEncrypt},
        {"EncryptFinal",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_EncryptFinal(w.key, w.out.data(), &size);
         },
         StartEncrypt},
        {"DecryptInit", [](World& w) { return SKF_DecryptInit(w.key, NoPadding()); }, nullptr},
        {"Decrypt",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_Decrypt(w.key, w.data.data(), 32, w.out.data(), &size);
         },
         StartDecrypt},
        {"DecryptUpdate",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_DecryptUpdate(w.key, w.data.data(), 32, w.out.data(), &size);
         },
         StartDecrypt},
        {"DecryptFinal",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_DecryptFinal(w.key, w.out.data(), &size);
         },
         StartDecrypt},
        // ---- hash and MAC ----
        {"DigestInit", [](World& w) { return SKF_DigestInit(w.dev, SGD_SM3, nullptr, nullptr, 0, &w.scratch); },
         nullptr},
        {"Digest",
         [](World& w) {
             // A fresh digest is started into w.hash before each attempt, because an earlier
             // attempt may have finished or failed the previous one.
             ULONG size = Room(w);
             return SKF_Digest(w.hash, w.data.data(), 32, w.out.data(), &size);
         },
         [](World& w) { SKF_DigestInit(w.dev, SGD_SM3, nullptr, nullptr, 0, &w.hash); }},
        {"DigestUpdate", [](World& w) { return SKF_DigestUpdate(w.hash, w.data.data(), 32); },
         [](World& w) { SKF_DigestInit(w.dev, SGD_SM3, nullptr, nullptr, 0, &w.hash); }},
        {"DigestFinal",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_DigestFinal(w.hash, w.out.data(), &size);
         },
         [](World& w) {
             // DigestFinal also gets one update, so it finishes a digest that has input.
             SKF_DigestInit(w.dev, SGD_SM3, nullptr, nullptr, 0, &w.hash);
             SKF_DigestUpdate(w.hash, w.data.data(), 32);
         }},
        {"MacInit",
         [](World& w) {
             // IVLen 16 with the IV bytes left zero by NoPadding.
             BLOCKCIPHERPARAM param = NoPadding();
             param.IVLen = 16;
             return SKF_MacInit(w.key, &param, &w.scratch);
         },
         nullptr},
        {"Mac",
         [](World& w) {
             // Mac and MacUpdate use the MAC handle from SetUp as it stands after earlier
             // attempts; MacFinal feeds it one block first.
             ULONG size = Room(w);
             return SKF_Mac(w.mac, w.data.data(), 32, w.out.data(), &size);
         },
         nullptr},
        {"MacUpdate", [](World& w) { return SKF_MacUpdate(w.mac, w.data.data(), 32); }, nullptr},
        {"MacFinal",
         [](World& w) {
             ULONG size = Room(w);
             return SKF_MacFinal(w.mac, w.out.data(), &size);
         },
         [](World& w) { SKF_MacUpdate(w.mac, w.data.data(), 32); }},
        {"CloseHandle", [](World& w) { return SKF_CloseHandle(w.scratch); },
         [](World& w) { SKF_SetSymmKey(w.dev, w.data.data(), SGD_SM4_ECB, &w.scratch); }},
    };
}

// Parameterised by the index of a row in Rows().
class SarResultsTest : public SkfStorageTest, public ::testing::WithParamInterface<size_t> {
protected:
    // Runs once per test instance. The PIN is verified before the containers are made. Keys, the
    // signature, the certificate, the file "kept" and the cipher, digest and MAC handles are all
    // made on a working token. This means every row's inputs exist before any fault is forced.
    void SetUp() override {
        SkfStorageTest::SetUp();
        if (HasFatalFailure())
            return;
        VerifyUserPin();
        m_world.dev = m_dev;
        m_world.app = m_app;
        m_world.devName = m_devName;
        ASSERT_EQ(SKF_CreateContainer(m_app, Text("sm2"), &m_world.sm2), SAR_OK);
        ASSERT_EQ(SKF_GenECCKeyPair(m_world.sm2, SGD_SM2_1, &m_world.sm2Public), SAR_OK);
        ASSERT_EQ(SKF_CreateContainer(m_app, Text("rsa"), &m_world.rsa), SAR_OK);
        ASSERT_EQ(SKF_GenRSAKeyPair(m_world.rsa, 1024, &m_world.rsaPublic), SAR_OK);
        ASSERT_EQ(SKF_GenExtRSAKey(m_dev, 1024, &m_world.rsaPrivate), SAR_OK);
        // The SM2 private key blob is made on the host, for the Ext rows that take a private key
        // directly.
        PkeyPtr sm2 = NewSm2Key();
        m_world.sm2Private = PrivateBlob(sm2.get());
        ASSERT_EQ(SKF_ECCSignData(m_world.sm2, m_world.data.data(), 32, &m_world.signature), SAR_OK);
        m_world.certificate = MakeCertificate();
        ASSERT_EQ(SKF_ImportCertificate(m_world.sm2, TRUE, m_world.certificate.data(),
                                        static_cast<ULONG>(m_world.certificate.size())),
                  SAR_OK);
        ASSERT_EQ(SKF_CreateFile(m_app, Text("kept"), 100, 0xFF, 0xFF), SAR_OK);
        // The symmetric key is taken from the start of data, which is all 0x31 bytes.
        ASSERT_EQ(SKF_SetSymmKey(m_dev, m_world.data.data(), SGD_SM4_ECB, &m_world.key), SAR_OK);
        ASSERT_EQ(SKF_DigestInit(m_dev, SGD_SM3, nullptr, nullptr, 0, &m_world.hash), SAR_OK);
        BLOCKCIPHERPARAM param = NoPadding();
        param.IVLen = 16;
        ASSERT_EQ(SKF_MacInit(m_world.key, &param, &m_world.mac), SAR_OK);
    }

    // The preparation's own result is not checked; only the row's call is returned.
    ULONG Run(const Row& row, World& world) {
        if (row.prepare)
            row.prepare(world);
        return row.call(world);
    }

    // The INS bytes of the commands sent since the trace was last cleared.
    std::set<uint8_t> SentIns() {
        // Only lines beginning with "> " are commands. The first byte after the hex prefix is the
        // class byte and the second is INS. Commands shorter than 2 bytes are skipped. The set
        // keeps each INS once, however many times it was sent.
        std::set<uint8_t> sent;
        for (const std::string& line : TraceLines(m_token, true)) {
            if (line.rfind("> ", 0) != 0)
                continue;
            const vtoken::test::Bytes command = vtoken::test::FromHex(line.substr(2));
            if (command.size() >= 2)
                sent.insert(command[1]);
        }
        return sent;
    }

    World m_world;
};

TEST_P(SarResultsTest, EveryFailureOfAnInnerCallIsASarCode) {
    const Row row = Rows()[GetParam()];
    SCOPED_TRACE(row.name);
    // Reading the trace with clearing on empties it, so SentIns below sees only what this row's
    // first run sent.
    TraceLines(m_token, true);
    ULONG rv = Run(row, m_world);
    EXPECT_TRUE(IsSarCode(rv)) << "on a working token: " << std::hex << rv;
    const std::set<uint8_t> sent = SentIns();

    // Each INS the row sent is refused with each of the 14 listed words in turn: a row that sent 2
    // distinct INS values makes 28 forced runs.
    for (const uint8_t ins : sent) {
        for (const uint16_t refusal : kRefusals) {
            // The preparation runs before the fault is forced, so its own commands are answered
            // normally and only the row's call meets the refusal.
            if (row.prepare)
                row.prepare(m_world);
            ForceStatus(ins, refusal);
            rv = row.call(m_world);
            EXPECT_TRUE(IsSarCode(rv)) << "INS " << std::hex << unsigned(ins) << " refused with " << refusal << ": "
                                       << rv;
            // The forced answer is cleared before the next run, so each run has exactly one INS
            // refused with one word.
            Fault(m_token, {"clear"});
        }
    }

    // A handle that was closed, no handle at all, and a handle of another kind (a MAC) in every handle
    // argument.
    HANDLE stale = nullptr;
    // A digest handle opened and then closed gives a value that was once valid but is no longer.
    ASSERT_EQ(SKF_DigestInit(m_dev, SGD_SM3, nullptr, nullptr, 0, &stale), SAR_OK);
    ASSERT_EQ(SKF_CloseHandle(stale), SAR_OK);
    for (HANDLE bad : {stale, static_cast<HANDLE>(nullptr), m_world.mac}) {
        // A copy, so m_world keeps its good handles for the mid-call unplug and token-gone runs
        // that follow.
        World broken = m_world;
        // All handle fields get the same bad value, so a row that takes a device, application,
        // container or key handle receives it in that argument.
        broken.dev = broken.app = broken.sm2 = broken.rsa = broken.key = broken.hash = broken.mac = broken.agreement =
            broken.scratch = bad;
        rv = row.call(broken);
        EXPECT_TRUE(IsSarCode(rv)) << "with handle " << bad << ": " << std::hex << rv;
    }

    if (row.prepare)
        row.prepare(m_world);
    // The preparation has already run, so only the row's own commands meet the unplug the token
    // fault triggers during the call.
    Fault(m_token, {"unplug-mid"});
    rv = row.call(m_world);
    EXPECT_TRUE(IsSarCode(rv)) << "token left during the call: " << std::hex << rv;
    // A call that sent no command left the token where it was.
    vtoken::test::RunTool({"unplug", m_token.id});
    WaitForDeviceCount(0);
    // Run also repeats the preparation against the absent token; its results are ignored like
    // everywhere else.
    rv = Run(row, m_world);
    EXPECT_TRUE(IsSarCode(rv)) << "token gone: " << std::hex << rv;
}

// The row name becomes the instance name, so names must stay unique and made only of letters and
// digits as gtest requires.
std::string FunctionOf(const ::testing::TestParamInfo<size_t>& param) {
    return Rows()[param.param].name;
}

// The range is half-open, giving one instance for each index from 0 to one less than the number of
// rows.
INSTANTIATE_TEST_SUITE_P(AllFunctions, SarResultsTest, ::testing::Range<size_t>(0, Rows().size()), FunctionOf);

} // namespace
} // namespace keycore::test
