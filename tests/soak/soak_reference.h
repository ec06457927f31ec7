#pragma once
// The soak's judge of cryptographic results: OpenSSL, never the library's own code.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keycore::soak {

using Bytes = std::vector<uint8_t>;

// SM4-ECB of one block.
bool Sm4Block(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
// AES-128-CBC with PKCS #7 padding.
bool AesCbcPad(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t len, Bytes* pOut);
// An RSA PKCS #1 v1.5 signature with SHA-256 under the public key (modulus, exponent).
bool RsaSha256Verifies(const Bytes& modulus, const Bytes& exponent, const uint8_t* data, size_t dataLen,
                       const uint8_t* signature, size_t signatureLen);
// An SM2 signature (r, s) over the 32-byte value e itself, under the point (x, y).
bool Sm2DigestVerifies(const uint8_t x[32], const uint8_t y[32], const uint8_t e[32], const uint8_t r[32],
                       const uint8_t s[32]);

} // namespace keycore::soak
