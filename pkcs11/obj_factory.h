#pragma once
// Makes PKCS#11 objects of the right class from a template. The table of creators is keyed by object
// class and sub-type (key type or certificate type; 0 for data and mechanism objects) and filled by
// static registrars in the files that define the classes, including the key classes of crypto/, which
// this layer never names. The table is filled before any entry point runs and only read afterwards.

#include "pkcs11/p11_obj_base.h"

#include <p11-kit/pkcs11.h>

#include <memory>
#include <vector>

namespace keycore {

class ObjFactory {
public:
    using CREATOR_PTR = std::unique_ptr<CP11ObjBase> (*)(CK_SLOT_ID slotId);

    // Enters a creator; a second one for the same class and sub-type is a programming error. Returns
    // true so that it can initialise a static registrar.
    static bool RegistObjCreator(CK_OBJECT_CLASS objClass, CK_ULONG subType, CREATOR_PTR creator);

    // Class from CKA_CLASS (8 bytes; absent: no object; another length: programming error), sub-type
    // from the first 8-byte CKA_KEY_TYPE or CKA_CERTIFICATE_TYPE (not for data and mechanism objects).
    // Null template or count 0: no object.
    static std::unique_ptr<CP11ObjBase> CreateObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                     CK_SLOT_ID slotId);
    // Makes the object of that class and sub-type, adds its defaults and applies the template (which
    // may be null with count 0: defaults only). No creator, or a failure of either step: no object.
    static std::unique_ptr<CP11ObjBase> CreateObject(CK_OBJECT_CLASS objClass, CK_ULONG subType,
                                                     const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                     CK_SLOT_ID slotId);
    // As CreateObject, reporting why no object was made: CKR_TEMPLATE_INCOMPLETE (no creator), or the
    // error of CreateDefaultAttrs or ModifyObject.
    static CK_RV CreateObjectEx(CK_OBJECT_CLASS objClass, CK_ULONG subType, const CK_ATTRIBUTE* pTemplate,
                                CK_ULONG ulCount, CK_SLOT_ID slotId, std::unique_ptr<CP11ObjBase>* pObject);

    // Whether a creator is registered, and the registered pairs (class, sub-type) in order.
    static bool HasCreator(CK_OBJECT_CLASS objClass, CK_ULONG subType);
    static std::vector<std::pair<CK_OBJECT_CLASS, CK_ULONG>> RegisteredTypes();
};

// Creator for a class with a (CK_SLOT_ID) constructor.
template <typename T> std::unique_ptr<CP11ObjBase> MakeObjectOf(CK_SLOT_ID slotId) {
    return std::make_unique<T>(slotId);
}

} // namespace keycore
