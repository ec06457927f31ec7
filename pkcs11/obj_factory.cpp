/*
 * Keeps a map from an (object class, sub-type) pair to a creator function and builds objects
 * through it. The template-based CreateObject reads the class and sub-type out of the template and
 * passes them to the class-based CreateObject, which wraps CreateObjectEx. Only CreateObjectEx
 * looks up the creator, constructs the object, adds its defaults and then applies the template.
 * The map has no lock, so every registration has to finish before any lookup runs.
 */
#include "pkcs11/obj_factory.h"

#include "pkcs11/obj_template.h"
#include "runtime/fatal_assert.h"

#include <map>
#include <utility>

namespace keycore {

namespace {

using CreatorTable = std::map<std::pair<CK_OBJECT_CLASS, CK_ULONG>, ObjFactory::CREATOR_PTR>;

// Built on first use, so that registrars of any translation unit may run before or after this one's
// static initialisation.
CreatorTable& Table() {
    static CreatorTable table;
    return table;
}

} // namespace

bool ObjFactory::RegistObjCreator(CK_OBJECT_CLASS objClass, CK_ULONG subType, CREATOR_PTR creator) {
    // emplace never overwrites: for a duplicate pair `.second` is false and the creator already
    // entered stays in the table.
    const bool inserted = Table().emplace(std::make_pair(objClass, subType), creator).second;
    KEYCORE_ASSERT(inserted && creator != nullptr,
                   "static bool ObjFactory::RegistObjCreator(CK_OBJECT_CLASS, CK_ULONG, ObjFactory::CREATOR_PTR)");
    return true;
}

bool ObjFactory::HasCreator(CK_OBJECT_CLASS objClass, CK_ULONG subType) {
    return Table().count(std::make_pair(objClass, subType)) != 0;
}

// The list comes out in map order, ascending by class and then by sub-type.
std::vector<std::pair<CK_OBJECT_CLASS, CK_ULONG>> ObjFactory::RegisteredTypes() {
    std::vector<std::pair<CK_OBJECT_CLASS, CK_ULONG>> types;
    for (const auto& entry : Table())
        types.push_back(entry.first);
    return types;
}

std::unique_ptr<CP11ObjBase> ObjFactory::CreateObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                      CK_SLOT_ID slotId) {
    if (pTemplate == nullptr || ulCount == 0)
        return nullptr;
    CK_ATTRIBUTE classEntry{};
    if (!obj_GetAttr(pTemplate, ulCount, CKA_CLASS, &classEntry))
        return nullptr;
    // A CKA_CLASS entry that is present but has no value or a length other than
    // sizeof(CK_OBJECT_CLASS) stops here, rather than returning no object.
    KEYCORE_ASSERT(classEntry.pValue != nullptr && classEntry.ulValueLen == sizeof(CK_OBJECT_CLASS),
                   "static CP11ObjBase* ObjFactory::CreateObject(CK_ATTRIBUTE_PTR, CK_ULONG, CK_SLOT_ID)");
    const CK_OBJECT_CLASS objClass = *static_cast<const CK_OBJECT_CLASS*>(classEntry.pValue);
    // Stays 0 for data and mechanism objects, and also when no usable type entry is found. A
    // certificate template without CKA_CERTIFICATE_TYPE, for example, is looked up as
    // (CKO_CERTIFICATE, 0).
    CK_ULONG subType = 0;
    if (objClass != CKO_DATA && objClass != CKO_MECHANISM) {
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            const CK_ATTRIBUTE& entry = pTemplate[i];
            // An entry with a null value or the wrong length is skipped, and the first entry that
            // qualifies wins, whether it is the key type or the certificate type.
            if ((entry.type == CKA_KEY_TYPE || entry.type == CKA_CERTIFICATE_TYPE) && entry.pValue != nullptr &&
                entry.ulValueLen == sizeof(CK_ULONG)) {
                subType = *static_cast<const CK_ULONG*>(entry.pValue);
                break;
            }
        }
    }
    return CreateObject(objClass, subType, pTemplate, ulCount, slotId);
}

std::unique_ptr<CP11ObjBase> ObjFactory::CreateObject(CK_OBJECT_CLASS objClass, CK_ULONG subType,
                                                      const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                      CK_SLOT_ID slotId) {
    std::unique_ptr<CP11ObjBase> object;
    // The return code is dropped. CreateObjectEx resets `object` first, so every failure returns
    // null.
    CreateObjectEx(objClass, subType, pTemplate, ulCount, slotId, &object);
    return object;
}

CK_RV ObjFactory::CreateObjectEx(CK_OBJECT_CLASS objClass, CK_ULONG subType, const CK_ATTRIBUTE* pTemplate,
                                 CK_ULONG ulCount, CK_SLOT_ID slotId, std::unique_ptr<CP11ObjBase>* pObject) {
    if (pObject == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The output is emptied before any step can fail, so a caller never sees a stale object
    // alongside an error.
    pObject->reset();
    auto it = Table().find(std::make_pair(objClass, subType));
    if (it == Table().end())
        return CKR_TEMPLATE_INCOMPLETE;
    std::unique_ptr<CP11ObjBase> object = it->second(slotId);
    if (!object)
        return CKR_HOST_MEMORY;
    // Defaults go in first so that ModifyObject can overwrite them with the template's values.
    CK_RV rv = object->CreateDefaultAttrs();
    if (rv == CKR_OK)
        rv = object->ModifyObject(pTemplate, ulCount);
    // On failure the half-built object is destroyed when the function returns.
    if (rv == CKR_OK)
        *pObject = std::move(object);
    return rv;
}

} // namespace keycore
