#pragma once
// The key generators that live with the key classes (crypto/), reached from the slot without this
// layer naming them: crypto/ enters them when the library is loaded, as it enters its object
// creators into the factory.

#include "pkcs11/p11_obj_base.h"

#include <p11-kit/pkcs11.h>

#include <memory>

namespace keycore {

struct KeyGenerators {
    // A secret key object with a fresh value for the generation mechanism.
    using SecretKey = CK_RV (*)(CK_MECHANISM_PTR pMechanism, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                CK_SLOT_ID slotId, std::unique_ptr<CP11ObjBase>* pKey);
    // A Diffie-Hellman key pair from the public template's prime and base.
    using DhKeyPair = CK_RV (*)(const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                                const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount, CK_SLOT_ID slotId,
                                std::unique_ptr<CP11ObjBase>* pPublicKey, std::unique_ptr<CP11ObjBase>* pPrivateKey);

    SecretKey secretKey = nullptr;
    DhKeyPair dhKeyPair = nullptr;
};

// The one table; filled during static initialisation and only read afterwards.
KeyGenerators& RegisteredKeyGenerators();

} // namespace keycore
