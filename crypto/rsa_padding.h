#pragma once
// RSA encodings done on the host: PKCS #1 v1.5 block types 1 and 2, MGF1, OAEP, PSS and ANSI X9.31.
// The token only runs the raw RSA operation, so every block it signs or decrypts is built or read here.
// These are pure functions over caller buffers. The check functions read outside bytes (a block the
// token decrypted, a value recovered from a signature) and bound every read by the lengths passed in;
// none writes beyond its stated capacity. Random bytes come from GenerateStrongRandom only.
//
// The hash of OAEP, PSS and MGF1 is named by a PKCS#11 digest mechanism: CKM_SHA_1, CKM_SHA224,
// CKM_SHA256, CKM_SHA384 or CKM_SHA512. Any other value is refused.

#include <p11-kit/pkcs11.h>

#include <cstddef>

namespace keycore {

// PSS salt lengths with a meaning of their own.
inline constexpr long kPssSaltHashLength = -1; // as long as the hash
inline constexpr long kPssSaltLargest = -2;    // add: the largest that fits; verify: any length

// Output length of the digest mechanism, 0 when it is not one of the five above.
CK_ULONG RsaHashLength(CK_MECHANISM_TYPE hashMech);

// 00 01 FF..FF 00 data in k bytes. false when n > k - 11 or a buffer is missing.
bool rsa_padding_add_pkcs1_type1(CK_BYTE* out, CK_ULONG k, const CK_BYTE* data, CK_ULONG n);

// 00 02 PS 00 data in k bytes, PS random and free of zero bytes. false when n > k - 11, a buffer is
// missing or the random source fails (out is wiped then).
bool rsa_padding_add_pkcs1_type2(CK_BYTE* out, CK_ULONG k, const CK_BYTE* data, CK_ULONG n);

// Reads a decrypted type-2 block of k bytes: 00 02, at least 8 non-zero padding bytes, 00, message.
// The message length, or -1 (wrong length or form, or a message longer than outMax).
long rsa_padding_check_pkcs1_type2(CK_BYTE* out, CK_ULONG outMax, const CK_BYTE* block, CK_ULONG blockLen, CK_ULONG k);

// MGF1 with a 4-byte big-endian counter from 0. false for an unknown hash or a missing buffer.
bool rsa_mgf1(CK_MECHANISM_TYPE hashMech, CK_BYTE* mask, CK_ULONG maskLen, const CK_BYTE* seed, CK_ULONG seedLen);

// EME-OAEP into k bytes, one hash for the label digest and MGF1. CKR_MECHANISM_INVALID (unknown hash),
// CKR_KEY_SIZE_RANGE (k < 2 hLen + 2), CKR_DATA_LEN_RANGE (mLen > k - 2 hLen - 2), CKR_ARGUMENTS_BAD
// (a missing buffer), CKR_GENERAL_ERROR (random or memory failure), CKR_OK.
CK_RV rsa_padding_add_oaep(CK_BYTE* out, CK_ULONG k, const CK_BYTE* msg, CK_ULONG mLen, const CK_BYTE* label,
                           CK_ULONG labelLen, CK_MECHANISM_TYPE hashMech);

// Reads an OAEP block given without its leading zero bytes (a shorter block is taken as left-padded to
// k - 1). The message length, or -1 for any fault; the answer does not tell which check failed.
long rsa_padding_check_oaep(CK_BYTE* out, CK_ULONG outMax, const CK_BYTE* block, CK_ULONG blockLen, CK_ULONG k,
                            const CK_BYTE* label, CK_ULONG labelLen, CK_MECHANISM_TYPE hashMech);

// EMSA-PSS of the message hash mHash (mHashLen must be the hash length) for a modulus of modBits bits,
// into emLen bytes (the modulus length). sLen: a length, kPssSaltHashLength or kPssSaltLargest.
bool rsa_padding_add_pss(CK_ULONG modBits, CK_BYTE* out, CK_ULONG emLen, const CK_BYTE* mHash, CK_ULONG mHashLen,
                         CK_MECHANISM_TYPE hashMech, long sLen);

// EMSA-PSS verification of em (emLen bytes, the recovered value) against mHash. sLen: a length that the
// salt must have, kPssSaltHashLength, or kPssSaltLargest for any length.
bool rsa_verify_pss(CK_ULONG modBits, const CK_BYTE* mHash, CK_ULONG mHashLen, CK_MECHANISM_TYPE hashMech,
                    const CK_BYTE* em, CK_ULONG emLen, long sLen);

// X9.31 in k bytes: 6A data CC when n = k - 2, else 6B BB..BB BA data CC. false when n > k - 2.
bool rsa_padding_add_x931(CK_BYTE* out, CK_ULONG k, const CK_BYTE* data, CK_ULONG n);

// Reads an X9.31 block of k bytes; the data goes to out, whose capacity is *pulOutLen on entry and whose
// length it is on success. false for a wrong form or a data part longer than the capacity.
bool rsa_padding_check_x931(CK_BYTE* out, CK_ULONG* pulOutLen, const CK_BYTE* block, CK_ULONG k);

} // namespace keycore
