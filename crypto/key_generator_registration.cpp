// Enters the generators of the key classes into the slot's table when the library is loaded (the
// registrar is named in the top-level CMakeLists.txt, so that static links keep this file too).
#include "crypto/obj_dh.h"
#include "crypto/secret_key_generation.h"
#include "pkcs11/key_generators.h"

namespace keycore {

namespace {

bool RegisterKeyGenerators() {
    KeyGenerators& generators = RegisteredKeyGenerators();
    generators.secretKey = GenerateSecretKeyValue;
    generators.dhKeyPair = GenerateDHKeyPair;
    return true;
}

} // namespace

extern "C" const bool keycore_registrar_key_generators;
const bool keycore_registrar_key_generators = RegisterKeyGenerators();

} // namespace keycore
