#include "crypto/obj_rsapubkey.h"

#include "device/token_base.h"
#include "pkcs11/attr_list.h"
#include "pkcs11/obj_factory.h"
#include "pkcs11/p11_attr_types.h"

namespace keycore {

// Kept in a link against the static library by name (see the top-level CMakeLists.txt).
extern "C" const bool keycore_registrar_obj_rsa_public;
const bool keycore_registrar_obj_rsa_public =
    ObjFactory::RegistObjCreator(CKO_PUBLIC_KEY, CKK_RSA, &MakeObjectOf<CP11Obj_RSAPubKey>);

CP11Obj_RSAPubKey::CP11Obj_RSAPubKey(CK_SLOT_ID slotId) : CP11RSAKeyObj(slotId) {
    SetClassText("RSA Public Key Object");
}

CK_RV CP11Obj_RSAPubKey::CreateDefaultAttrs() {
    CK_RV rv = AsymmetricKeyDefaults(CKO_PUBLIC_KEY, false, CKK_RSA)
                   .Bool(CKA_ENCRYPT, true)
                   .Bool(CKA_VERIFY, true)
                   .Bool(CKA_VERIFY_RECOVER, true)
                   .Bool(CKA_WRAP, true)
                   .Empty(CKA_MODULUS)
                   .Empty(CKA_MODULUS_BITS)
                   .Empty(CKA_PUBLIC_EXPONENT)
                   .Bool(CKA_TRUSTED, true)
                   .Empty(CKA_CONTAINER_NAME)
                   .Byte(CKA_REAL_KEY_INDEX, 0xFF)
                   .Bool(CKA_DESTROYABLE, true)
                   .Bool(CKA_COPYABLE, true)
                   .Empty(CKA_KV_CTN_ID)
                   .Empty(CKA_KV_FILE_NAME)
                   .AddTo(*this);
    if (rv != CKR_OK)
        return rv;
    return CAttrList().Empty(CKA_WRAP_TEMPLATE).AddExtraTo(*this);
}

CK_RV CP11Obj_RSAPubKey::UpdateInternalKey(CK_MECHANISM_PTR pMech) {
    if (pMech == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckMechanism(pMech, true);
    if (rv != CKR_OK)
        return rv;
    if (!HasAttr(CKA_MODULUS) || !HasAttr(CKA_PUBLIC_EXPONENT))
        return CKR_GENERAL_ERROR;
    return LoadPublicPart();
}

CK_ULONG CP11Obj_RSAPubKey::GetKeyUsageCode() const {
    CK_BBOOL encrypt = CK_FALSE;
    if (!GetBoolAttr(CKA_ENCRYPT, &encrypt))
        return 0;
    return encrypt == CK_TRUE ? 1 : 4;
}

CK_RV CP11Obj_RSAPubKey::ImportKeyToToken() {
    const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
    if (modulus == nullptr || modulus->GetLength() == 0)
        return CKR_TEMPLATE_INCONSISTENT;
    CK_RV rv = LoadNumber(CKA_MODULUS, &m_rsa.N);
    if (rv != CKR_OK)
        return rv;
    const CK_ULONG bits = 8 * modulus->GetLength();
    rv = SetAttr(CKA_MODULUS_BITS, &bits, sizeof(bits));
    if (rv != CKR_OK)
        return rv;
    const CP11ObjAttr* exponent = GetAttr(CKA_PUBLIC_EXPONENT);
    if (exponent == nullptr || exponent->GetLength() == 0)
        return CKR_TEMPLATE_INCONSISTENT;
    rv = LoadPublicPart();
    if (rv != CKR_OK)
        return rv;

    CSlot* slot = FindSlot();
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    std::string containerName;
    if (FindContainerByModulus(slot->Objects(), modulus->GetValue(), modulus->GetLength(), &containerName, nullptr) !=
        CKR_OK) {
        CTokenBase* token = slot->GetToken();
        if (token == nullptr)
            return CKR_TOKEN_NOT_PRESENT;
        containerName.clear();
        uint16_t containerId = 0;
        if (token->CreateContainerNamed(containerName, &containerId) != CKR_OK || containerName.empty())
            return CKR_GENERAL_ERROR;
    }
    return StoreContainerName(containerName);
}

} // namespace keycore
