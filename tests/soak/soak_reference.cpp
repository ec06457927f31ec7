/*
 * Recomputes or checks cryptographic results with OpenSSL alone, so a soak can compare what a
 * token returns against an independent answer. The block and CBC helpers encrypt through EVP
 * cipher contexts. The two verifiers first rebuild a public key from raw components through the
 * shared PublicKeyFrom helper, then check a signature with that key. Each function frees what it
 * allocated before returning and reports any OpenSSL failure as false.
 */
#include "soak_reference.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>

namespace keycore::soak {

namespace {

// A public key of `type` from the parameters the build was given; nullptr when OpenSSL refuses them.
EVP_PKEY* PublicKeyFrom(const char* type, OSSL_PARAM_BLD* build) {
    // The parameters are built from the build object here, so every number pushed into it must
    // still be alive at this call.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    // A failure at any step yields nullptr. The context and parameter array are freed either way,
    // while the caller keeps ownership of the build and of any returned key.
    if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return key;
}

} // namespace

bool Sm4Block(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // Padding is off, so the single 16-byte update yields exactly one cipher block and no final
    // call is needed.
    const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &len, in, 16) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok && len == 16;
}

bool AesCbcPad(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t len, Bytes* pOut) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // PKCS #7 adds between 1 and 16 bytes, so len + 16 always holds the result; 20 input bytes
    // become 32.
    pOut->assign(len + 16, 0);
    int written = 0, last = 0;
    const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
                    EVP_EncryptUpdate(ctx, pOut->data(), &written, in, static_cast<int>(len)) == 1 &&
                    EVP_EncryptFinal_ex(ctx, pOut->data() + written, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Trims the buffer to the bytes actually written, or to empty on failure.
    pOut->resize(ok ? static_cast<size_t>(written + last) : 0);
    return ok;
}

bool RsaSha256Verifies(const Bytes& modulus, const Bytes& exponent, const uint8_t* data, size_t dataLen,
                       const uint8_t* signature, size_t signatureLen) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    // Modulus and exponent are read as big-endian unsigned byte strings.
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    EVP_PKEY* key = PublicKeyFrom("RSA", build);
    bool verified = false;
    if (key != nullptr) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        verified = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                   EVP_DigestVerify(md, signature, signatureLen, data, dataLen) == 1;
        EVP_MD_CTX_free(md);
    }
    EVP_PKEY_free(key);
    OSSL_PARAM_BLD_free(build);
    // The numbers are freed only here, after PublicKeyFrom has turned the build into parameters,
    // because the build refers to them until then.
    BN_free(n);
    BN_free(e);
    return verified;
}

bool Sm2DigestVerifies(const uint8_t x[32], const uint8_t y[32], const uint8_t e[32], const uint8_t r[32],
                       const uint8_t s[32]) {
    uint8_t point[65];
    // Uncompressed point encoding: the byte 0x04, then x, then y, 65 bytes in all.
    point[0] = 0x04;
    std::memcpy(point + 1, x, 32);
    std::memcpy(point + 33, y, 32);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    EVP_PKEY* key = PublicKeyFrom("SM2", build);
    OSSL_PARAM_BLD_free(build);
    if (key == nullptr)
        return false;
    // The signature in its DER form; the SM2 verification takes e as it is (no ZA, no digest).
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig later frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(r, 32, nullptr), BN_bin2bn(s, 32, nullptr));
    unsigned char* der = nullptr;
    // i2d allocates der itself, and it is released with OPENSSL_free below. A length of 0 or less
    // means encoding failed, and verification is then reported false.
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool verified = derLen > 0 && ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                          EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), e, 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(key);
    return verified;
}

} // namespace keycore::soak
