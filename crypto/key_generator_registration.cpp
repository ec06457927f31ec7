// Enters the generators of the key classes into the slot's table when the library is loaded.
#include "crypto/obj_dh.h"
#include "crypto/secret_key_generation.h"
#include "pkcs11/key_generators.h"

namespace keycore {

namespace {

const bool g_registered = [] {
    KeyGenerators& generators = RegisteredKeyGenerators();
    generators.secretKey = GenerateSecretKeyValue;
    generators.dhKeyPair = GenerateDHKeyPair;
    return true;
}();

} // namespace

} // namespace keycore
