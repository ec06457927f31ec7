#pragma once
// The rounds of work a soak worker's threads loop over: SKF on one device, PKCS#11 on one slot.

#include "soak_journal.h"

#include <p11-kit/pkcs11.h>

#include <random>
#include <string>

namespace keycore::soak {

// Random bytes, the PIN, a file written, read back and deleted, the thread's kept file rewritten,
// an SM2 signature checked by OpenSSL and the token, a loose SM4 key used around another one.
void SkfRound(const std::string& device, std::mt19937& random, int thread, Journal& journal);

// A session, the login, random bytes and token information, then the rounds named in `rounds`
// (data: a data object made, found, read and destroyed, and the thread's kept data object rewritten;
// sign: an RSA signature checked by OpenSSL and C_Verify; cipher: AES-CBC-PAD against OpenSSL).
void P11Round(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slot, std::mt19937& random, int thread, Journal& journal,
              const std::string& rounds);

} // namespace keycore::soak
