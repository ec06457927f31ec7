// The slot's token object store: the object files of the token (one per token object), read into the
// object cache at every object search, and written when a token object is created or changed.
//
// Other processes change the same files; a search therefore scans the directory every time, loads
// the files it has not seen and forgets objects whose files are gone. A changed object gets a new
// file (and the old one goes), so that every process sees the change as one file gone and one new.
#include "pkcs11/obj_factory.h"
#include "pkcs11/p11_attr_types.h"
#include "pkcs11/p11_env.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"
#include "runtime/random_hex_name.h"

#include <algorithm>
#include <cstring>

namespace keycore {

namespace {

// Room for the names of the object file space in one listing.
constexpr CK_ULONG kFileListingCapacity = 4096;
// Status of a container that does not exist, and of a file that exists already.
constexpr TokenStatus kSwNoSuchContainer = 0x6A91;
constexpr TokenStatus kSwFileExists = 0x6A92;
// Rights of an object file: the token's application decides who may read and write.
constexpr uint8_t kObjectFileRights = 0xFF;
// File information answer: size, read rights, write rights (4 bytes each, big-endian).
constexpr CK_ULONG kFileInfoSize = 12;
// Objects larger than an object block may be cannot be ours.
constexpr CK_ULONG kMaxObjectFileSize = 0xFFFF;

struct KindOfClass {
    CK_OBJECT_CLASS objectClass;
    ObjectFileKind kind;
};

constexpr KindOfClass kKindsOfClasses[] = {
    {CKO_CERTIFICATE, ObjectFileKind::Certificate}, {CKO_PUBLIC_KEY, ObjectFileKind::PublicKey},
    {CKO_PRIVATE_KEY, ObjectFileKind::PrivateKey},  {CKO_DATA, ObjectFileKind::Data},
    {CKO_SECRET_KEY, ObjectFileKind::Des},          {CKO_SECRET_KEY, ObjectFileKind::Des3},
    {CKO_SECRET_KEY, ObjectFileKind::Aes},
};

// The class and sub-type of the object a file of that kind holds.
void ObjectTypeOfKind(ObjectFileKind kind, CK_OBJECT_CLASS* pClass, CK_ULONG* pSubType) {
    switch (kind) {
    case ObjectFileKind::Certificate:
        *pClass = CKO_CERTIFICATE, *pSubType = CKC_X_509;
        return;
    case ObjectFileKind::PublicKey:
        *pClass = CKO_PUBLIC_KEY, *pSubType = CKK_RSA;
        return;
    case ObjectFileKind::PrivateKey:
        *pClass = CKO_PRIVATE_KEY, *pSubType = CKK_RSA;
        return;
    case ObjectFileKind::Des:
        *pClass = CKO_SECRET_KEY, *pSubType = CKK_DES;
        return;
    case ObjectFileKind::Des3:
        *pClass = CKO_SECRET_KEY, *pSubType = CKK_DES3;
        return;
    case ObjectFileKind::Aes:
        *pClass = CKO_SECRET_KEY, *pSubType = CKK_AES;
        return;
    default:
        *pClass = CKO_DATA, *pSubType = 0;
        return;
    }
}

uint32_t ReadBe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

} // namespace

CK_RV CSlot::ScanObjectFiles() {
    CTokenBase* token = GetToken();
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;
    m_store.containerListStale = true;
    const uint16_t appId = token->GetApplicationId();
    std::vector<char> listing(kFileListingCapacity);
    CK_ULONG listingLen = listing.size();
    const TokenStatus listed = token->EnumFilesEx(appId, listing.data(), &listingLen);
    if (listed == kSwTransportFailure)
        return CKR_DEVICE_ERROR;
    if (listed != kSwSuccess)
        return CKR_OK; // a token without object files: the cache stays as it is
    std::vector<std::string> names = SplitNameListing(listing.data(), std::min<CK_ULONG>(listingLen, listing.size()));

    for (auto& entry : m_store.directory)
        entry.second.clear();
    m_store.knownContainers.clear();
    for (const std::string& name : names) {
        const std::string container = ContainerOfObjectFile(name);
        if (!container.empty())
            m_store.knownContainers.insert(container);
    }
    // Files of a container that was deleted (through SKF, or by another program) are leftovers.
    for (auto it = m_store.knownContainers.begin(); it != m_store.knownContainers.end();) {
        uint16_t containerId = 0;
        const TokenStatus opened = token->OpenContainer(appId, it->c_str(), &containerId);
        if (opened == kSwTransportFailure)
            return CKR_DEVICE_ERROR;
        if (opened != kSwNoSuchContainer) {
            ++it;
            continue;
        }
        const std::string gone = *it;
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [&](const std::string& name) {
                                       if (ContainerOfObjectFile(name) != gone)
                                           return false;
                                       token->DeleteFileEx(appId, name.c_str());
                                       return true;
                                   }),
                    names.end());
        it = m_store.knownContainers.erase(it);
    }
    for (const std::string& name : names) {
        const ObjectFileKind kind = ClassifyObjectFile(name);
        if (kind != ObjectFileKind::None)
            m_store.directory[kind].insert(name);
    }
    if (m_peerWroteObjects.exchange(false))
        ReloadContainerFiles();
    return CKR_OK;
}

void CSlot::ReloadContainerFiles() {
    for (ObjectFileKind kind : {ObjectFileKind::Certificate, ObjectFileKind::PublicKey, ObjectFileKind::PrivateKey}) {
        const std::set<std::string>& present = m_store.directory[kind];
        for (const std::string& name : std::set<std::string>(m_store.loaded[kind])) {
            if (present.count(name) == 0)
                continue; // forgotten by the load that follows
            CK_OBJECT_HANDLE handle = 0;
            for (const auto& entry : m_objects) {
                std::string fileName;
                if (entry.second && entry.second->GetTextAttr(CKA_KV_FILE_NAME, &fileName) && fileName == name)
                    handle = entry.first;
            }
            std::shared_ptr<CP11ObjBase> fresh;
            CK_RV readResult = CKR_OK;
            if (handle == 0 || ReadObjectFile(kind, name, &fresh, &readResult) != CKR_OK)
                continue;
            // The private flag decides the handle range: an object that changed it cannot keep its handle.
            if (fresh->IsPrivate() != m_objects[handle]->IsPrivate())
                continue;
            fresh->SetHandle(handle);
            m_objects[handle] = std::move(fresh);
        }
    }
}

CK_RV CSlot::LoadObjects(CK_OBJECT_CLASS objectClass) {
    if (GetToken() == nullptr)
        return CKR_DEVICE_REMOVED;
    if (objectClass > CKO_SECRET_KEY && objectClass != kAllObjectClasses)
        return CKR_ARGUMENTS_BAD;
    CK_RV result = CKR_OK;
    for (const KindOfClass& entry : kKindsOfClasses) {
        if (objectClass != kAllObjectClasses && entry.objectClass != objectClass)
            continue;
        const std::set<std::string> names = m_store.directory[entry.kind];
        std::set<std::string>& loaded = m_store.loaded[entry.kind];
        for (const std::string& name : names) {
            if (loaded.count(name) != 0)
                continue;
            if (LoadObjectFile(entry.kind, name, &result) == CKR_OK)
                loaded.insert(name);
            else if (result == CKR_DEVICE_ERROR)
                return result; // the token is out of reach: the next file would fail alike
        }
        ForgetVanishedFiles(entry.kind);
    }
    return result;
}

CK_RV CSlot::LoadObjectFile(ObjectFileKind kind, const std::string& name, CK_RV* pReadResult) {
    std::shared_ptr<CP11ObjBase> object;
    if (CK_RV rv = ReadObjectFile(kind, name, &object, pReadResult); rv != CKR_OK)
        return rv;
    DropContainerMadeObjects(name);
    return InsertTokenObject(std::move(object));
}

CK_RV CSlot::ReadObjectFile(ObjectFileKind kind, const std::string& name, std::shared_ptr<CP11ObjBase>* pObject,
                            CK_RV* pReadResult) {
    CTokenBase* token = GetToken();
    const uint16_t appId = token->GetApplicationId();
    unsigned char info[kFileInfoSize + 4] = {};
    CK_ULONG infoLen = sizeof info;
    const TokenStatus asked = token->GetFileInfoEx(appId, name.c_str(), info, &infoLen);
    if (asked == kSwTransportFailure) {
        *pReadResult = CKR_DEVICE_ERROR;
        return *pReadResult;
    }
    if (asked != kSwSuccess || infoLen < kFileInfoSize)
        return CKR_GENERAL_ERROR;
    const uint32_t size = ReadBe32(info);
    if (size == 0 || size > kMaxObjectFileSize)
        return CKR_GENERAL_ERROR;
    std::vector<CK_BYTE> content(size);
    CK_ULONG readLen = size;
    const TokenStatus read = token->ReadFileEx(appId, name.c_str(), 0, size, content.data(), &readLen);
    if (read != kSwSuccess) {
        *pReadResult = CommandFailure(read);
        return *pReadResult;
    }
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    CK_ULONG subType = 0;
    ObjectTypeOfKind(kind, &objectClass, &subType);
    std::shared_ptr<CP11ObjBase> object = ObjFactory::CreateObject(objectClass, subType, nullptr, 0, m_slotId);
    if (!object)
        return CKR_GENERAL_ERROR;
    const bool isPublic = kind != ObjectFileKind::PrivateKey;
    if (object->LoadUpdateObject(isPublic, content.data(), std::min<CK_ULONG>(readLen, size)) != CKR_OK)
        return CKR_GENERAL_ERROR;
    // The file name is the object's identity in the store, whatever the block claims.
    object->SetAttr(CKA_KV_FILE_NAME, name.data(), name.size());
    *pObject = std::move(object);
    return CKR_OK;
}

CK_RV CSlot::InsertTokenObject(std::shared_ptr<CP11ObjBase> object) {
    CK_OBJECT_HANDLE handle = 0;
    if (CK_RV rv = AllocateTokenHandle(object->IsPrivate(), &handle); rv != CKR_OK)
        return rv;
    object->SetHandle(handle);
    m_objects.emplace(handle, std::move(object));
    return CKR_OK;
}

void CSlot::ForgetVanishedFiles(ObjectFileKind kind) {
    const std::set<std::string>& present = m_store.directory[kind];
    std::set<std::string>& loaded = m_store.loaded[kind];
    for (auto name = loaded.begin(); name != loaded.end();) {
        if (present.count(*name) != 0) {
            ++name;
            continue;
        }
        for (auto it = m_objects.begin(); it != m_objects.end();) {
            std::string fileName;
            if (it->second && it->second->IsOnToken() && it->second->GetTextAttr(CKA_KV_FILE_NAME, &fileName) &&
                fileName == *name)
                it = m_objects.erase(it);
            else
                ++it;
        }
        name = loaded.erase(name);
    }
}

CK_RV CSlot::WriteTokenFile(const std::string& name, const CK_BYTE* pData, CK_ULONG ulSize) {
    CTokenBase* token = GetToken();
    if (token == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    const uint16_t appId = token->GetApplicationId();
    TokenStatus status =
        token->CreateFileEx(appId, name.c_str(), static_cast<uint32_t>(ulSize), kObjectFileRights, kObjectFileRights);
    if (status == kSwFileExists) {
        token->DeleteFileEx(appId, name.c_str());
        status = token->CreateFileEx(appId, name.c_str(), static_cast<uint32_t>(ulSize), kObjectFileRights,
                                     kObjectFileRights);
    }
    if (status == kSwTransportFailure)
        return CKR_DEVICE_ERROR;
    if (status != kSwSuccess)
        return CKR_GENERAL_ERROR;
    status = token->WriteFileEx(appId, name.c_str(), 0, pData, ulSize);
    if (status == kSwSuccess)
        return CKR_OK;
    // A file that could not be filled would load as garbage in every process.
    token->DeleteFileEx(appId, name.c_str());
    return CommandFailure(status);
}

void CSlot::DeleteObjectFile(const std::string& name) {
    CTokenBase* token = GetToken();
    if (token == nullptr || name.empty())
        return;
    token->DeleteFileEx(token->GetApplicationId(), name.c_str());
    const ObjectFileKind kind = ClassifyObjectFile(name);
    m_store.directory[kind].erase(name);
    m_store.loaded[kind].erase(name);
}

CK_RV CSlot::WriteObject(CP11ObjBase& object) {
    CK_ULONG objectClass = 0;
    if (!object.GetULongAttr(CKA_CLASS, &objectClass) || objectClass > CKO_SECRET_KEY)
        return CKR_GENERAL_ERROR;
    std::string fileName;
    if (objectClass == CKO_DATA || objectClass == CKO_SECRET_KEY) {
        ObjectFileKind kind = ObjectFileKind::Data;
        if (objectClass == CKO_SECRET_KEY) {
            CK_ULONG keyType = 0;
            object.GetULongAttr(CKA_KEY_TYPE, &keyType);
            if (keyType == CKK_DES)
                kind = ObjectFileKind::Des;
            else if (keyType == CKK_DES3)
                kind = ObjectFileKind::Des3;
            else if (keyType == CKK_AES)
                kind = ObjectFileKind::Aes;
            else
                return CKR_OK; // other secret keys live in this process only
        }
        char random[kRandomHexNameMinCapacity] = {};
        if (RandomHexName(random, sizeof random) != CKR_OK)
            return CKR_GENERAL_ERROR;
        fileName = RandomFilePrefix(kind) + std::string(random, kObjectFileRandomDigits);
    } else if (objectClass == CKO_CERTIFICATE) {
        if (CK_RV rv = NameCertificate(object, &fileName); rv != CKR_OK)
            return rv;
    } else {
        const bool isPublic = objectClass == CKO_PUBLIC_KEY;
        CK_BBOOL signUse = CK_FALSE, cipherUse = CK_FALSE;
        if (!object.GetBoolAttr(isPublic ? CKA_VERIFY : CKA_SIGN, &signUse) ||
            !object.GetBoolAttr(isPublic ? CKA_ENCRYPT : CKA_DECRYPT, &cipherUse))
            return CKR_GENERAL_ERROR;
        const bool exchange = !(signUse == CK_TRUE && cipherUse == CK_FALSE);
        std::string container;
        if (!object.GetTextAttr(CKA_CONTAINER_NAME, &container) || container.empty())
            return CKR_GENERAL_ERROR;
        fileName = ContainerFilePrefix(isPublic ? ObjectFileKind::PublicKey : ObjectFileKind::PrivateKey, exchange) +
                   container;
    }
    if (fileName.size() > kMaxObjectFileName)
        return CKR_GENERAL_ERROR;

    // The file the object had before (a changed data object or key) goes once the new one is written.
    std::string previousName;
    object.GetTextAttr(CKA_KV_FILE_NAME, &previousName);
    if (object.SetAttr(CKA_KV_FILE_NAME, fileName.data(), fileName.size()) != CKR_OK)
        return CKR_GENERAL_ERROR;
    CK_BYTE* block = nullptr;
    CK_ULONG blockLen = 0;
    if (!object.GetObjBlock(&block, &blockLen, 0))
        return CKR_GENERAL_ERROR;
    const std::vector<CK_BYTE> content(block, block + blockLen);

    CK_RV rv = CKR_GENERAL_ERROR;
    CSlotManager& manager = KVCSP11Env::Instance()->SlotManager();
    {
        CSlotEventNotifier notify(manager, m_slotId, kSlotEventObjectWriteBegin, objectClass, &rv,
                                  kSlotEventObjectWriteDone, objectClass, kSlotEventObjectWriteFailed, objectClass);
        rv = WriteTokenFile(fileName, content.data(), content.size());
    }
    if (rv != CKR_OK) {
        object.SetAttr(CKA_KV_FILE_NAME, previousName.data(), previousName.size());
        return rv;
    }
    if (!previousName.empty() && previousName != fileName)
        DeleteObjectFile(previousName);
    manager.BroadcastSlotEvent(m_slotId, kSlotEventObjectWritten, object.GetHandle(), GetDevicePath(),
                               GetSlotName(), 0);
    const ObjectFileKind kind = ClassifyObjectFile(fileName);
    m_store.directory[kind].insert(fileName);
    m_store.loaded[kind].insert(fileName);
    return CKR_OK;
}

std::string CSlot::NewContainerName(uint16_t* pusContainerId) {
    CTokenBase* token = GetToken();
    uint16_t containerId = 0;
    std::string name;
    if (token == nullptr || token->CreateContainerNamed(name, &containerId) != CKR_OK)
        return {};
    if (pusContainerId != nullptr)
        *pusContainerId = containerId;
    m_store.containerListStale = true;
    return name;
}

} // namespace keycore
