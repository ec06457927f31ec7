/*
 * Holds the single process-wide table of key generators, built at its first call.
 */
#include "pkcs11/key_generators.h"

namespace keycore {

KeyGenerators& RegisteredKeyGenerators() {
    static KeyGenerators generators;
    return generators;
}

} // namespace keycore
