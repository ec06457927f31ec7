// One object search round (C_FindObjectsInit with an empty template, C_FindObjects, C_FindObjectsFinal)
// over 50 token objects: ten RSA key pairs generated on the token (each in a container of its own),
// a certificate for each, and twenty data objects. Through the library on a virtual token, and side
// by side with SoftHSM2 holding the same objects. The library's search rescans the token every time;
// the counter apdus_per_search says how many commands one search sends when nothing changed.

#include "bench/bench_p11_session.h"
#include "bench/bench_vtoken.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Ten pairs give a public key, a private key and a certificate each, so with the twenty data
// objects the token holds 10 × 3 + 20 = 50 objects, which all fit in SearchRound's 128-handle
// buffer.
constexpr int kKeyPairs = 10;
constexpr int kDataObjects = 20;

using Bytes = std::vector<unsigned char>;

// The first call has no buffer and only asks the length; the second fills a vector of exactly that
// size. An empty vector comes back when the length query fails.
Bytes Attribute(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE query{type, nullptr, 0};
    if (p11->C_GetAttributeValue(session, object, &query, 1) != CKR_OK)
        return {};
    Bytes value(query.ulValueLen);
    query.pValue = value.data();
    p11->C_GetAttributeValue(session, object, &query, 1);
    return value;
}

// A certificate for the RSA public key (n, e), signed by a throw-away key.
Bytes CertificateFor(const Bytes& n, const Bytes& e, int serial) {
    // PKCS#11 hands the modulus and exponent over as big-endian bytes, which is the form BN_bin2bn
    // reads.
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* subject = nullptr;
    EVP_PKEY_fromdata_init(context);
    EVP_PKEY_fromdata(context, &subject, EVP_PKEY_PUBLIC_KEY, params);
    // The certificate is signed with a fresh 1024-bit key, not with the token's private key, so no
    // token key is used here. Its issuer name is a copy of its own subject name.
    EVP_PKEY* ca = EVP_RSA_gen(1024);
    X509* certificate = X509_new();
    // Versions count from zero, so 2 makes an X.509 v3 certificate.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_set_pubkey(certificate, subject);
    X509_sign(certificate, ca, EVP_sha256());
    // The first i2d_X509 call, with no output pointer, only returns the DER length used to size
    // the buffer; the second writes into it and moves out past the end.
    Bytes der(i2d_X509(certificate, nullptr));
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    X509_free(certificate);
    EVP_PKEY_free(ca);
    EVP_PKEY_free(subject);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(bn);
    BN_free(be);
    return der;
}

// Fills the token of the session with the 50 objects. False when any step fails.
bool FillToken(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session) {
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    for (int i = 0; i < kKeyPairs; ++i) {
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 1024;
        CK_BYTE exponent[] = {1, 0, 1};
        // The same CKA_ID, 1 to 10, ties the public key, the private key and the certificate of
        // one pair together.
        CK_BYTE id = static_cast<CK_BYTE>(i + 1);
        CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                         {CKA_MODULUS_BITS, &bits, sizeof bits},
                                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                         {CKA_ID, &id, 1}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_ID, &id, 1}};
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        if (p11->C_GenerateKeyPair(session, &mechanism, publicTemplate, 4, privateTemplate, 3, &publicKey,
                                   &privateKey) != CKR_OK)
            return false;
        // The certificate carries the public key just generated, read back from the token, with
        // serial i + 1.
        const Bytes certificate = CertificateFor(Attribute(p11, session, publicKey, CKA_MODULUS),
                                                 Attribute(p11, session, publicKey, CKA_PUBLIC_EXPONENT), i + 1);
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        // A DER SEQUENCE with no contents, that is, an empty name.
        CK_BYTE subject[] = {0x30, 0x00};
        CK_ATTRIBUTE certificateTemplate[] = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
            {CKA_TOKEN, &yes, 1},
            {CKA_ID, &id, 1},
            {CKA_SUBJECT, subject, sizeof subject},
            {CKA_VALUE, const_cast<unsigned char*>(certificate.data()), certificate.size()},
        };
        CK_OBJECT_HANDLE handle = 0;
        if (p11->C_CreateObject(session, certificateTemplate, 6, &handle) != CKR_OK)
            return false;
    }
    for (int i = 0; i < kDataObjects; ++i) {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        std::string label = "data " + std::to_string(i);
        // Only the first byte is i; the other 63 are zero.
        CK_BYTE value[64] = {static_cast<CK_BYTE>(i)};
        CK_ATTRIBUTE dataTemplate[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                       {CKA_TOKEN, &yes, 1},
                                       {CKA_PRIVATE, &no, 1},
                                       {CKA_LABEL, &label[0], label.size()},
                                       {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE handle = 0;
        if (p11->C_CreateObject(session, dataTemplate, 5, &handle) != CKR_OK)
            return false;
    }
    return true;
}

// One search round; the number of objects found.
CK_ULONG SearchRound(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session) {
    // One C_FindObjects call returns at most 128 handles, and no further call is made. The result
    // is 0 when the search cannot start.
    CK_OBJECT_HANDLE found[128];
    CK_ULONG count = 0;
    // A null template with a count of 0 matches every object the session can see.
    if (p11->C_FindObjectsInit(session, nullptr, 0) != CKR_OK)
        return 0;
    p11->C_FindObjects(session, found, 128, &count);
    p11->C_FindObjectsFinal(session);
    return count;
}

struct KeycoreSide {
    KeycoreSide() {
        m_daemon.Plug("bot");
        m_id = m_daemon.LastId();
        if (C_GetFunctionList(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK)
            return;
        CK_SLOT_ID slot = 0;
        if (!bench_p11::FirstTokenSlot(p11, &slot))
            return;
        session = bench_p11::OpenLoggedIn(p11, slot);
        // The side is ready only when the session opened and all 50 objects were created; a token
        // that is only partly filled stays not ready.
        ready = session != 0 && FillToken(p11, session);
    }
    // Commands the token received during one search round after a first one.
    int ApdusPerSearch() {
        // The first round is not counted, so the traced round is a repeat with nothing changed on
        // the token; the trace is cleared between the two.
        SearchRound(p11, session);
        bench_vtoken::Shell("'" + m_daemon.Tool() + "' trace --clear " + m_id + " >/dev/null");
        SearchRound(p11, session);
        FILE* out = popen(("'" + m_daemon.Tool() + "' trace " + m_id).c_str(), "r");
        int commands = 0;
        char line[8192];
        // Lines that start with '>' are commands the token received; the rest are skipped.
        while (out != nullptr && fgets(line, sizeof line, out) != nullptr) {
            if (line[0] != '>')
                continue;
            ++commands;
            // BENCH_SHOW_TRACE=1 shows the head of each command (class, instruction, parameters).
            if (std::getenv("BENCH_SHOW_TRACE") != nullptr)
                std::fprintf(stderr, "%.10s\n", line);
        }
        if (out != nullptr)
            pclose(out);
        return commands;
    }

    bench_vtoken::Daemon m_daemon{"/tmp/p11-search-bench.XXXXXX"};
    std::string m_id;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    bool ready = false;
};

struct SoftHsmSide {
    SoftHsmSide() : p11(token.p11), session(token.session) {
        ready = session != 0 && FillToken(p11, session);
    }

    bench_p11::SoftHsmToken token;
    CK_FUNCTION_LIST_PTR p11;
    CK_SESSION_HANDLE session;
    bool ready = false;
};

void BM_SearchRoundKeycore(benchmark::State& state) {
    // Function-local statics are built on the first run and kept for later ones, so the token is
    // filled only once per process.
    static KeycoreSide side;
    if (!side.ready) {
        state.SkipWithError("the virtual token could not be filled");
        return;
    }
    // Counted once, before the timed loop, so the trace tool's processes never run inside the
    // timing.
    static const int apdus = side.ApdusPerSearch();
    CK_ULONG found = 0;
    for (auto _ : state)
        found = SearchRound(side.p11, side.session);
    // The count from the last round; with a filled token it should read 50 on both sides.
    state.counters["objects"] = static_cast<double>(found);
    state.counters["apdus_per_search"] = apdus;
}
BENCHMARK(BM_SearchRoundKeycore)->Unit(benchmark::kMillisecond);

void BM_SearchRoundSoftHsm(benchmark::State& state) {
    // The SoftHSM2 token gets the same 50 objects from FillToken. It is not ready when SoftHSM2
    // cannot be loaded, which leaves the session at 0, or when filling fails.
    static SoftHsmSide side;
    if (!side.ready) {
        state.SkipWithError("SoftHSM2 is not available (Debian package softhsm2)");
        return;
    }
    CK_ULONG found = 0;
    for (auto _ : state)
        found = SearchRound(side.p11, side.session);
    state.counters["objects"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchRoundSoftHsm)->Unit(benchmark::kMillisecond);

} // namespace

// Supplies main, which runs both registered benchmarks in the order they were registered.
BENCHMARK_MAIN();
