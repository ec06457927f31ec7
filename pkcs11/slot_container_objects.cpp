// Certificates and RSA key pairs that live in the token's containers. A container filled through the
// SKF interface has no object files; its contents still show as PKCS#11 objects, made from what the
// container holds and kept in the cache only. A certificate written through PKCS#11 goes into the
// container of its key.
#include "pkcs11/obj_factory.h"
#include "pkcs11/p11_attr_types.h"
#include "pkcs11/slot.h"
#include "runtime/certificate_fields.h"
#include "runtime/certificate_modulus.h"

#include <algorithm>
#include <cstring>

namespace keycore {

namespace {

// Room for the container listing, and for a certificate and a public key exported from a container.
constexpr CK_ULONG kContainerListingCapacity = 4446;
// ObjectsFromContainer treats a reported certificate length above this capacity as a failed export
// and makes no object.
constexpr CK_ULONG kCertificateCapacity = 4096;
// Each of the modulus and exponent buffers gets this capacity, and NameCertificate gives twice
// this to the modulus it takes from a certificate.
constexpr CK_ULONG kRsaNumberCapacity = 256;
// Container information: type (4 bytes, little-endian), signature and exchange key bits (2 bytes each,
// big-endian), signature and exchange certificate present (1 byte each), one reserved byte.
constexpr CK_ULONG kContainerInfoLength = 11;
// Only containers of this type yield objects. RefreshContainerNames still keeps containers whose
// type is 0 or could not be asked.
constexpr uint32_t kRsaContainerType = 1;

// Decoded from the container information. Index 0 is the signature side and index 1 the exchange
// side, the same `which` that indexes takenCertificates and takenKeyPairs.
struct ContainerContent {
    uint32_t type = 0;
    bool keyPair[2] = {false, false};     // [0] signature, [1] exchange
    bool certificate[2] = {false, false}; // the same
};

// CKR_OK, or the failure of the command (a short answer is a refusal).
CK_RV ReadContainerContent(CTokenBase& token, uint16_t appId, const std::string& name, ContainerContent* pContent) {
    // The buffer has 5 spare bytes beyond the 11 that are parsed, so a longer answer still fits.
    // Only the first 11 bytes are read.
    unsigned char info[kContainerInfoLength + 5] = {};
    CK_ULONG infoLen = sizeof info;
    const TokenStatus status = token.GetContainerInfo(appId, name.c_str(), info, &infoLen);
    if (status != kSwSuccess)
        return CommandFailure(status);
    // A short answer is rejected before bytes 4 to 9 are read, so no field is taken from past the
    // answer.
    if (infoLen < kContainerInfoLength)
        return CKR_GENERAL_ERROR;
    // For example, bytes 01 00 00 00 give type 1, the RSA container type.
    pContent->type = static_cast<uint32_t>(info[0]) | static_cast<uint32_t>(info[1]) << 8 |
                     static_cast<uint32_t>(info[2]) << 16 | static_cast<uint32_t>(info[3]) << 24;
    // Any nonzero byte of the two-byte key size means the pair exists. For example, bytes 08 00
    // (2048 bits) give true and 00 00 give false.
    pContent->keyPair[0] = (info[4] | info[5]) != 0;
    pContent->keyPair[1] = (info[6] | info[7]) != 0;
    // The reserved byte, info[10], is never read.
    pContent->certificate[0] = info[8] != 0;
    pContent->certificate[1] = info[9] != 0;
    return CKR_OK;
}

// The identifier of a container's objects: its name and "1" for the signature pair or "2" for the
// exchange pair.
std::string ContainerObjectId(const std::string& container, bool exchange) {
    // For example, container "abc" gives "abc1" for the signature side and "abc2" for the exchange
    // side. A certificate and its keys share this identifier.
    return container + (exchange ? "2" : "1");
}

// The attribute only points at `value` and copies nothing, so the pointed-to storage must outlive
// the CreateObject call it is passed to.
CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), length};
}

// The cached objects made from a container have no file: they are the ones to drop with it.
bool IsContainerObjectOf(const CP11ObjBase& object, const std::string& container) {
    // An object without a CKA_KV_FILE_NAME attribute, or with an empty one, counts as made from
    // the container.
    std::string name;
    std::string fileName;
    return object.GetTextAttr(CKA_CONTAINER_NAME, &name) && name == container &&
           !(object.GetTextAttr(CKA_KV_FILE_NAME, &fileName) && !fileName.empty());
}

} // namespace

// A missing token gives CKR_DEVICE_REMOVED even when the list is fresh. Otherwise nothing is asked
// of the token until containerListStale is set.
CK_RV CSlot::RefreshContainerNames(CK_ULONG wantedType) {
    CTokenBase* token = GetToken();
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;
    if (!m_store.containerListStale)
        return CKR_OK;
    // Both lists are cleared before enumerating, so a failed enumeration leaves them empty while
    // the stale flag stays set and the next call retries.
    m_store.containerNames.clear();
    m_store.checkedContainers.clear();
    const uint16_t appId = token->GetApplicationId();
    std::vector<char> listing(kContainerListingCapacity);
    CK_ULONG listingLen = 0;
    TokenStatus status = kSwTransportFailure;
    // There are at most two tries, and the starting status makes the first one always run.
    // listingLen is reset each time because EnumContainer overwrites it.
    for (int attempt = 0; attempt < 2 && status != kSwSuccess; ++attempt) {
        listingLen = listing.size();
        status = token->EnumContainer(appId, listing.data(), &listingLen);
    }
    if (status != kSwSuccess)
        return CommandFailure(status);
    // The reported length is clamped to the buffer, so an overstated length cannot read past it.
    for (const std::string& name : SplitNameListing(listing.data(), std::min<CK_ULONG>(listingLen, listing.size()))) {
        // Known containers are listed without asking the token and are not added to
        // checkedContainers, so LoadContainerObjects makes no objects from them.
        if (m_store.knownContainers.count(name) != 0) {
            m_store.containerNames.push_back(name);
            continue;
        }
        uint16_t containerId = 0;
        uint32_t type = 0;
        // The type is asked only after the container opens. A failed open leaves askedStatus as
        // the failure.
        TokenStatus askedStatus = token->OpenContainer(appId, name.c_str(), &containerId);
        if (askedStatus == kSwSuccess)
            askedStatus = token->GetContainerType(appId, name.c_str(), &type);
        // A transport failure aborts the whole refresh with a partial list. The stale flag stays
        // set, so the next call starts over.
        if (askedStatus == kSwTransportFailure)
            return CKR_DEVICE_ERROR;
        const bool asked = askedStatus == kSwSuccess;
        // A container is kept if the token could not answer, if no type is wanted, if its type is
        // 0, or if the type matches. For example, wantedType 1 and type 2 drop it from both lists.
        if (!asked || wantedType == 0 || type == 0 || type == wantedType) {
            m_store.containerNames.push_back(name);
            m_store.checkedContainers.insert(name);
        }
    }
    // The flag clears only after a full pass, so every early return above leaves the list to be
    // rebuilt.
    m_store.containerListStale = false;
    return CKR_OK;
}

// Any other class returns CKR_OK without touching the token.
CK_RV CSlot::LoadContainerObjects(CK_OBJECT_CLASS objectClass) {
    if (objectClass != CKO_CERTIFICATE && objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY &&
        objectClass != kAllObjectClasses)
        return CKR_OK;
    if (CK_RV rv = RefreshContainerNames(kRsaContainerType); rv != CKR_OK)
        return rv;
    // Objects of containers that are no longer listed go first, so the taken sets only name
    // containers that are still listed.
    ForgetGoneContainers();
    CK_RV result = CKR_OK;
    for (const std::string& container : m_store.containerNames) {
        // Containers that were skipped by type, or taken from knownContainers, make no objects
        // here.
        if (m_store.checkedContainers.count(container) == 0)
            continue;
        const CK_RV rv = ObjectsFromContainer(container, objectClass);
        if (rv == CKR_DEVICE_ERROR)
            return rv; // the token is out of reach: the next container would fail alike
        // The first non-device failure is kept as the result, and the loop still tries the
        // remaining containers.
        if (rv != CKR_OK && result == CKR_OK)
            result = rv;
    }
    return result;
}

// Each of the four taken sets is checked against the current listing. For an unlisted container,
// the cached objects made from it are erased and the entry removed. Cached objects that have an
// object file survive.
void CSlot::ForgetGoneContainers() {
    const std::set<std::string> listed(m_store.containerNames.begin(), m_store.containerNames.end());
    for (std::set<std::string>* taken : {&m_store.takenCertificates[0], &m_store.takenCertificates[1],
                                         &m_store.takenKeyPairs[0], &m_store.takenKeyPairs[1]}) {
        for (auto it = taken->begin(); it != taken->end();) {
            if (listed.count(*it) != 0) {
                ++it;
                continue;
            }
            // The name is copied because erasing through `it` below invalidates the element it
            // refers to.
            const std::string gone = *it;
            for (auto object = m_objects.begin(); object != m_objects.end();) {
                // The same container may sit in several sets. Its sweep repeats once per set but
                // finds nothing left to erase after the first.
                if (object->second && IsContainerObjectOf(*object->second, gone))
                    object = m_objects.erase(object);
                else
                    ++object;
            }
            it = taken->erase(it);
        }
    }
}

CK_RV CSlot::ObjectsFromContainer(const std::string& container, CK_OBJECT_CLASS objectClass) {
    CTokenBase* token = GetToken();
    const uint16_t appId = token->GetApplicationId();
    uint16_t containerId = 0;
    const TokenStatus opened = token->OpenContainer(appId, container.c_str(), &containerId);
    if (opened != kSwSuccess)
        return opened == kSwTransportFailure ? CKR_DEVICE_ERROR : CKR_OK; // else gone meanwhile
    ContainerContent content;
    const CK_RV read = ReadContainerContent(*token, appId, container, &content);
    if (read == CKR_DEVICE_ERROR)
        return read;
    // A refused information read or a non-RSA container yields no objects and counts as success.
    if (read != CKR_OK || content.type != kRsaContainerType)
        return CKR_OK;
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_RV result = CKR_OK;
    // Each container gets two passes, signature then exchange. `which` selects the matching flags
    // in content and the taken sets.
    for (bool exchange : {false, true}) {
        const int which = exchange ? 1 : 0;
        const std::string id = ContainerObjectId(container, exchange);
        const bool wantCertificate = objectClass == CKO_CERTIFICATE || objectClass == kAllObjectClasses;
        // If the object directory already holds a certificate file under this name, that file
        // stands for the certificate and none is made from the container.
        const std::string certificateFile =
            ContainerFilePrefix(ObjectFileKind::Certificate, exchange) + container;
        if (wantCertificate && content.certificate[which] && m_store.takenCertificates[which].count(container) == 0 &&
            m_store.directory[ObjectFileKind::Certificate].count(certificateFile) == 0) {
            std::vector<CK_BYTE> value(kCertificateCapacity);
            CK_ULONG valueLen = value.size();
            const TokenStatus exported =
                token->ExportCertificate(appId, containerId, !exchange, value.data(), &valueLen);
            if (exported == kSwTransportFailure)
                return CKR_DEVICE_ERROR;
            // A length beyond the buffer is refused too, so the resize below never grows the
            // vector with unread bytes.
            if (exported != kSwSuccess || valueLen > value.size()) {
                result = CKR_GENERAL_ERROR;
            } else {
                value.resize(valueLen);
                CertificateFields fields;
                const bool parsed = ReadCertificateFields(value.data(), value.size(), &fields);
                // The label is the certificate's common name when parsing gave a nonempty one, and
                // otherwise the container name.
                const std::string label = parsed && !fields.commonName.empty() ? fields.commonName : container;
                const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
                const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
                std::vector<CK_ATTRIBUTE> attributes = {
                    Attribute(CKA_CLASS, &certificateClass, sizeof certificateClass),
                    Attribute(CKA_CERTIFICATE_TYPE, &x509, sizeof x509),
                    Attribute(CKA_TOKEN, &yes, 1),
                    Attribute(CKA_VALUE, value.data(), value.size()),
                    Attribute(CKA_ID, id.data(), id.size()),
                    Attribute(CKA_LABEL, label.data(), label.size()),
                    Attribute(CKA_ENCRYPT, exchange ? &yes : &no, 1),
                };
                // Subject, issuer and serial number are set only when the certificate parsed.
                // Otherwise the object has the raw value alone.
                if (parsed) {
                    attributes.push_back(Attribute(CKA_SUBJECT, fields.subject.data(), fields.subject.size()));
                    attributes.push_back(Attribute(CKA_ISSUER, fields.issuer.data(), fields.issuer.size()));
                    attributes.push_back(
                        Attribute(CKA_SERIAL_NUMBER, fields.serialNumber.data(), fields.serialNumber.size()));
                }
                std::shared_ptr<CP11ObjBase> certificate =
                    ObjFactory::CreateObject(attributes.data(), attributes.size(), m_slotId);
                // The container is marked as taken only when creating, naming and inserting all
                // succeed, so a failure is tried again on the next load.
                if (certificate && certificate->SetContainerName(container) == CKR_OK &&
                    InsertTokenObject(certificate) == CKR_OK)
                    m_store.takenCertificates[which].insert(container);
                else
                    result = CKR_GENERAL_ERROR;
            }
        }

        const bool wantKeys =
            objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == kAllObjectClasses;
        const std::string publicFile = ContainerFilePrefix(ObjectFileKind::PublicKey, exchange) + container;
        const std::string privateFile = ContainerFilePrefix(ObjectFileKind::PrivateKey, exchange) + container;
        // The keys are skipped when not wanted, when the side has no pair, when it was already
        // made, or when either key file already exists on the token.
        if (!wantKeys || !content.keyPair[which] || m_store.takenKeyPairs[which].count(container) != 0 ||
            m_store.directory[ObjectFileKind::PublicKey].count(publicFile) != 0 ||
            m_store.directory[ObjectFileKind::PrivateKey].count(privateFile) != 0)
            continue;
        CK_BYTE modulus[kRsaNumberCapacity];
        CK_BYTE exponent[kRsaNumberCapacity];
        CK_ULONG modulusLen = sizeof modulus, exponentLen = sizeof exponent;
        // Unlike the other token calls, this one returns a CK_RV. The last argument is 1 for the
        // exchange pair.
        const CK_RV exported =
            token->ExportRsaPublicKey(container, modulus, &modulusLen, exponent, &exponentLen, exchange ? 1 : 0);
        if (exported == CKR_DEVICE_ERROR)
            return exported;
        if (exported != CKR_OK) {
            result = CKR_GENERAL_ERROR;
            continue;
        }
        // The size comes from the byte count. For example, a 256-byte modulus gives 2048 bits.
        const CK_ULONG modulusBits = modulusLen * 8;
        const CK_KEY_TYPE rsa = CKK_RSA;
        bool made = true;
        // keys[0] is the public key and keys[1] the private key. Both carry only the public
        // numbers among their attributes.
        std::shared_ptr<CP11ObjBase> keys[2];
        for (int side = 0; side < 2; ++side) {
            const bool isPublic = side == 0;
            const CK_OBJECT_CLASS keyClass = isPublic ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
            // A signature pair signs and verifies only; an exchange pair may do both.
            const CK_ATTRIBUTE_TYPE cipherUse = isPublic ? CKA_ENCRYPT : CKA_DECRYPT;
            const CK_ATTRIBUTE_TYPE signUse = isPublic ? CKA_VERIFY : CKA_SIGN;
            std::vector<CK_ATTRIBUTE> attributes = {
                Attribute(CKA_CLASS, &keyClass, sizeof keyClass),
                Attribute(CKA_KEY_TYPE, &rsa, sizeof rsa),
                Attribute(CKA_TOKEN, &yes, 1),
                Attribute(CKA_LOCAL, &yes, 1),
                Attribute(CKA_ID, id.data(), id.size()),
                Attribute(CKA_LABEL, container.data(), container.size()),
                Attribute(CKA_MODULUS, modulus, modulusLen),
                Attribute(CKA_PUBLIC_EXPONENT, exponent, exponentLen),
                Attribute(cipherUse, exchange ? &yes : &no, 1),
                Attribute(signUse, &yes, 1),
            };
            // Only the public key gets CKA_MODULUS_BITS.
            if (isPublic)
                attributes.push_back(Attribute(CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits));
            keys[side] = ObjFactory::CreateObject(attributes.data(), attributes.size(), m_slotId);
            // Once either side fails, `made` stays false, though the second side is still created.
            made = made && keys[side] && keys[side]->SetContainerName(container) == CKR_OK;
        }
        // If the private key fails after the public one went in, the public key is removed by its
        // handle. The pair is marked as taken only when both were inserted.
        if (!made || InsertTokenObject(keys[0]) != CKR_OK || InsertTokenObject(keys[1]) != CKR_OK) {
            if (keys[0])
                m_objects.erase(keys[0]->GetHandle());
            result = CKR_GENERAL_ERROR;
            continue;
        }
        m_store.takenKeyPairs[which].insert(container);
    }
    return result;
}

// The certificate needs a nonempty CKA_VALUE. The result is the container import plus the object
// file name returned in pFileName.
CK_RV CSlot::NameCertificate(CP11ObjBase& certificate, std::string* pFileName) {
    CTokenBase* token = GetToken();
    if (token == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    std::vector<CK_BYTE> value;
    if (!certificate.GetBytesAttr(CKA_VALUE, &value) || value.empty())
        return CKR_GENERAL_ERROR;
    std::string container;
    // A certificate that already names a container keeps it, with its side taken from CKA_ENCRYPT,
    // or the signature side when that attribute is absent.
    certificate.GetTextAttr(CKA_CONTAINER_NAME, &container);
    CK_BBOOL exchange = CK_FALSE;
    const bool hasUse = certificate.GetBoolAttr(CKA_ENCRYPT, &exchange);
    if (container.empty()) {
        // The certificate joins the container of the key its public key belongs to: the keys on the
        // token are looked at as they are now (this process may not have searched yet).
        if (ScanObjectFiles() == CKR_OK && LoadObjects(CKO_PUBLIC_KEY) == CKR_OK)
            LoadContainerObjects(CKO_PUBLIC_KEY);
        CK_BYTE modulus[kRsaNumberCapacity * 2];
        size_t modulusLen = sizeof modulus;
        if (CertificateModulus(value.data(), value.size(), modulus, &modulusLen) == CKR_OK) {
            // The first cached key whose modulus matches byte for byte and that names a container
            // decides the container. Public and private keys both count.
            for (const auto& entry : m_objects) {
                const CP11ObjBase& key = *entry.second;
                const CK_OBJECT_CLASS keyClass = key.GetObjectClass();
                std::vector<CK_BYTE> keyModulus;
                std::string keyContainer;
                if ((keyClass != CKO_PUBLIC_KEY && keyClass != CKO_PRIVATE_KEY) ||
                    !key.GetBytesAttr(CKA_MODULUS, &keyModulus) || keyModulus.size() != modulusLen ||
                    std::memcmp(keyModulus.data(), modulus, modulusLen) != 0 ||
                    !key.GetTextAttr(CKA_CONTAINER_NAME, &keyContainer) || keyContainer.empty())
                    continue;
                const bool isPublic = keyClass == CKO_PUBLIC_KEY;
                CK_BBOOL cipherUse = CK_FALSE, signUse = CK_FALSE;
                const bool hasCipherUse = key.GetBoolAttr(isPublic ? CKA_ENCRYPT : CKA_DECRYPT, &cipherUse);
                const bool hasSignUse = key.GetBoolAttr(isPublic ? CKA_VERIFY : CKA_SIGN, &signUse);
                // For example, CKA_SIGN true with CKA_DECRYPT false gives the signature side. A
                // key that has CKA_DECRYPT true, or lacks a true sign use, gives the exchange
                // side.
                exchange = (hasCipherUse && cipherUse == CK_TRUE) || !hasSignUse || signUse != CK_TRUE ? CK_TRUE
                                                                                                        : CK_FALSE;
                container = keyContainer;
                // Clients pair a certificate with its key by the identifier: one given without takes
                // the key's.
                std::vector<CK_BYTE> id, keyId;
                // The key's identifier is copied only when the certificate has none or an empty
                // one, and only when the key's identifier is nonempty.
                if ((!certificate.GetBytesAttr(CKA_ID, &id) || id.empty()) && key.GetBytesAttr(CKA_ID, &keyId) &&
                    !keyId.empty())
                    certificate.SetAttr(CKA_ID, keyId.data(), keyId.size());
                break;
            }
        }
        if (container.empty()) {
            // A certificate without a key on the token (a CA's, a peer's) gets a container of its own.
            container = NewContainerName(nullptr);
            // An empty name from NewContainerName means no container could be had.
            if (container.empty())
                return CKR_GENERAL_ERROR;
            // With no matching key, the side comes from the certificate's own CKA_ENCRYPT, and is
            // the signature side when that is absent.
            if (!hasUse)
                exchange = CK_FALSE;
        }
        // The chosen container and side are written back onto the object, so later lookups by
        // CKA_CONTAINER_NAME and CKA_ENCRYPT see them.
        if (certificate.SetContainerName(container) != CKR_OK ||
            certificate.SetAttr(CKA_ENCRYPT, &exchange, 1) != CKR_OK)
            return CKR_GENERAL_ERROR;
    }
    const uint16_t appId = token->GetApplicationId();
    uint16_t containerId = 0;
    // Any failure to open, whatever its status, is reported as CKR_DEVICE_ERROR.
    if (token->OpenContainer(appId, container.c_str(), &containerId) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    const TokenStatus imported =
        token->ImportCertificate(appId, containerId, exchange != CK_TRUE, value.data(), value.size());
    if (imported != kSwSuccess)
        return CommandFailure(imported);
    // The certificate is now the container's: a cached object made from the container goes, the file
    // written next stands for it.
    *pFileName = ContainerFilePrefix(ObjectFileKind::Certificate, exchange == CK_TRUE) + container;
    // The certificate being written is passed as the one to keep, so the sweep cannot erase it.
    DropContainerMadeObjects(*pFileName, &certificate);
    return CKR_OK;
}

// Removes the cached objects of one kind and side made from a container, once an object file now
// stands for them. For a key file, both keys of that side go.
void CSlot::DropContainerMadeObjects(const std::string& fileName, const CP11ObjBase* pKeep) {
    const std::string container = ContainerOfObjectFile(fileName);
    if (container.empty())
        return;
    const ObjectFileKind kind = ClassifyObjectFile(fileName);
    const bool exchange = IsExchangeObjectFile(fileName);
    const int which = exchange ? 1 : 0;
    const bool certificate = kind == ObjectFileKind::Certificate;
    std::set<std::string>& taken = certificate ? m_store.takenCertificates[which] : m_store.takenKeyPairs[which];
    // Nothing is swept unless the container was marked for that kind and side, meaning objects
    // were made from it.
    if (taken.erase(container) == 0)
        return;
    for (auto it = m_objects.begin(); it != m_objects.end();) {
        const CP11ObjBase& object = *it->second;
        const CK_OBJECT_CLASS objectClass = object.GetObjectClass();
        const bool sameKind = certificate ? objectClass == CKO_CERTIFICATE
                                          : objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY;
        CK_BBOOL cipherUse = CK_FALSE;
        const CK_ATTRIBUTE_TYPE useType =
            objectClass == CKO_PRIVATE_KEY ? CKA_DECRYPT : CKA_ENCRYPT; // what marks the exchange side
        const bool sameSide = object.GetBoolAttr(useType, &cipherUse) && (cipherUse == CK_TRUE) == exchange;
        if (&object != pKeep && sameKind && sameSide && IsContainerObjectOf(object, container))
            it = m_objects.erase(it);
        else
            ++it;
    }
}

// Returns false when there is no token, when the information read is refused, or when neither pair
// is present.
bool CSlot::ContainerHoldsKeys(const std::string& container) {
    CTokenBase* token = GetToken();
    ContainerContent content;
    return token != nullptr && ReadContainerContent(*token, token->GetApplicationId(), container, &content) == CKR_OK &&
           (content.keyPair[0] || content.keyPair[1]);
}

// The container is deleted first, then its object files, the cached objects that name it and its
// bookkeeping. A missing token or a transport failure stops before anything is removed.
CK_RV CSlot::DeleteContainerAndObjects(const std::string& container) {
    CTokenBase* token = GetToken();
    if (token == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    const uint16_t appId = token->GetApplicationId();
    const TokenStatus deleted = token->DeleteContainer(appId, container.c_str());
    if (deleted == kSwTransportFailure)
        return CKR_DEVICE_ERROR;
    // Success and one other status are both accepted, and both go on to clear files and the cache.
    if (deleted != kSwSuccess && deleted != 0x6A91)
        return CKR_GENERAL_ERROR;
    // Its object files, as the token lists them now (not only those this process has seen).
    std::vector<char> listing(8161);
    CK_ULONG listingLen = listing.size();
    // A failed listing skips file deletion silently. The cache is still cleared and the result is
    // still CKR_OK.
    if (token->EnumFilesEx(appId, listing.data(), &listingLen) == kSwSuccess) {
        for (const std::string& name :
             SplitNameListing(listing.data(), std::min<CK_ULONG>(listingLen, listing.size()))) {
            if (ContainerOfObjectFile(name) == container)
                DeleteObjectFile(name);
        }
    }
    // Every cached object naming the container is erased, whether it came from a file or from the
    // container.
    for (auto it = m_objects.begin(); it != m_objects.end();) {
        std::string name;
        if (it->second && it->second->GetTextAttr(CKA_CONTAINER_NAME, &name) && name == container)
            it = m_objects.erase(it);
        else
            ++it;
    }
    for (int which = 0; which < 2; ++which) {
        m_store.takenCertificates[which].erase(container);
        m_store.takenKeyPairs[which].erase(container);
    }
    m_store.knownContainers.erase(container);
    // Setting the stale flag makes the next RefreshContainerNames enumerate the token again, so
    // the deleted name leaves containerNames.
    m_store.containerListStale = true;
    return CKR_OK;
}

} // namespace keycore
