#pragma once
// One token position: the token object attached there, the per-slot lock that serialises all use of
// that device across processes, this process's login state towards the token, and the cache of
// PKCS#11 objects with their handles.
//
// Lock order: per-slot process lock (Lock), then the token's device lock (taken inside Lock), then the
// slot thread mutex. The slot manager never holds its own lock while calling into a slot.

#include "device/kv_slot_event.h"
#include "device/token_base.h"
#include "pkcs11/object_store_lists.h"
#include "runtime/process_mutex.h"
#include "runtime/thread_mutex.h"

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace keycore {

class CP11ObjBase;
class CP11Session;

enum class LoginState { Nobody, SO, User };

// The result of a token command that failed: CKR_DEVICE_ERROR when the exchange itself failed (a
// session scope turns that into CKR_DEVICE_REMOVED for a token that left meanwhile), CKR_GENERAL_ERROR
// for a command the token refused.
inline CK_RV CommandFailure(TokenStatus status) {
    return status == kSwTransportFailure ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR;
}

// Handle ranges of the object map.
inline constexpr CK_OBJECT_HANDLE kFirstPublicTokenHandle = 1;
inline constexpr CK_OBJECT_HANDLE kLastPublicTokenHandle = 0x8000;
inline constexpr CK_OBJECT_HANDLE kFirstPrivateTokenHandle = 0x8001;
inline constexpr CK_OBJECT_HANDLE kLastPrivateTokenHandle = 0xFFFD;
inline constexpr CK_OBJECT_HANDLE kFirstSessionObjectHandle = 0x60000001;

// Vendor generation mechanisms of ciphers the token does not offer to PKCS#11.
inline constexpr CK_MECHANISM_TYPE kMechanismSsf33KeyGen = 0x80000021;
inline constexpr CK_MECHANISM_TYPE kMechanismScb2KeyGen = 0x80000029;

// The object class that stands for every class the store loads.
inline constexpr CK_OBJECT_CLASS kAllObjectClasses = 255;

// Manufacturer text of the slot information.
inline constexpr char kSlotManufacturer[] = "Quorvel Technologies Co., Ltd.";

// Cached objects are shared so that the slot can own them without knowing their class: the object
// store creates each one and hands it over; the slot's copy goes when the entry is erased.
using ObjectMap = std::map<CK_OBJECT_HANDLE, std::shared_ptr<CP11ObjBase>>;

class CSlot {
public:
    // Number of further open attempts of a device that failed to open at attach.
    static constexpr int kOpenRetries = 5;

    CSlot(CK_SLOT_ID slotId, const std::string& deviceName, bool firstProcess);
    CSlot(const CSlot&) = delete;
    CSlot& operator=(const CSlot&) = delete;
    // Deletes the objects and the token and forgets the per-slot lock (RemoveSlotLock removes it from
    // the system first when this is the last process).
    virtual ~CSlot();

    // Name of the per-slot process lock.
    static std::string SlotMutexName(CK_SLOT_ID slotId);

    // Re-initialisation: stores the three values, clears token present and ready, logs out, restarts
    // the session-object handles, rewrites the slot information. Leaves the token and objects alone.
    void Reset(CK_SLOT_ID slotId, const std::string& deviceName, bool firstProcess);

    // Makes and opens the token object of the device type (8 HID, 9 SCSI-style) under the per-slot
    // lock. CKR_OK, CKR_CANT_LOCK, CKR_TOKEN_NOT_PRESENT (empty path), CKR_HOST_MEMORY (unknown type)
    // or CKR_DEVICE_ERROR (six failed opens).
    CK_RV AttachToken(const std::string& devicePath, CK_ULONG deviceType);
    // A fresh token object for the same device (another process initialised the token, or a removal
    // was contradicted by the slot table), swapped in under the slot lock so that no call finds the
    // slot without a token meanwhile. When the device cannot be opened again the token is dropped.
    // When the token at the path is not the one this process knew (another serial number, or one
    // that does not answer), nobody is logged in and the sessions of the old token end.
    void ReopenToken();
    // Clears the cache and the login; closes and deletes the token. Token present is cleared only
    // with clearPresent (a re-attach keeps it).
    void DropToken(bool clearPresent);

    // The slot lock of every entry point: per-slot process lock, then the token's device lock.
    // CKR_OK or CKR_CANT_LOCK. Recursive within a thread.
    CK_RV Lock();
    void Unlock();

    // Deletes the per-slot lock from the system (the last process does this before deleting slots).
    void RemoveSlotLock();

    // pInfo must not be null (the entry point checks it).
    CK_RV GetInfo(CK_SLOT_INFO_PTR pInfo);
    // Reaction to an event of another process (or a removal). Always CKR_OK.
    CK_RV OnSlotEvent(KV_SLOT_EVENT& event);

    // Read under the slot thread mutex, which every replacement of the token holds; using the token
    // needs the slot lock besides.
    CTokenBase* GetToken() const {
        ThreadMutexHolder hold(m_slotThreadMutex);
        return m_pToken.get();
    }
    bool IsTokenPresent() const { return m_bTokenPresent; }
    // Counts the tokens that have sat in the slot: it moves on when a token leaves (and when the slot
    // is re-initialised for an arriving one), never on a re-attach of the same token. Sessions opened
    // under another value belong to a token that is gone. Token present is cleared before the value
    // moves, so a caller that reads this value first and then sees the token present has read the
    // value of a present token.
    uint64_t GetTokenEpoch() const { return m_tokenEpoch.load(); }
    bool IsTokenReady() const { return m_bTokenReady; }
    CK_SLOT_ID GetSlotId() const { return m_slotId; }
    // Copies: the monitor and listener threads may reset them while another thread reads.
    std::string GetSlotName() const;
    std::string GetDevicePath() const;
    CK_ULONG GetDeviceType() const { return m_ulDeviceType; }
    bool IsSOLoggedIn() const { return m_loginState == LoginState::SO; }
    bool IsUserLoggedIn() const { return m_loginState == LoginState::User; }
    LoginState GetLoginState() const { return m_loginState; }
    // True when both names are non-empty and equal.
    bool IsDeviceName(const std::string& name) const;
    time_t GetCreationTime() const { return m_creationTime; }

    // Session state from the session's read/write flag and the login state: sets info.state and adds
    // CKF_RW_SESSION to info.flags for a read/write session.
    void GetSessionState(bool bReadWrite, CK_SESSION_INFO& info) const;

    // Login core: PIN length against the token's range, then the token login. The caller holds the
    // slot lock and owns (and wipes) the PIN buffer.
    CK_RV Login(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    // Local log-out: clears the token's security state of the current application, then nobody.
    void Logout();
    // The log-out of a process whose last session of the slot closed: the token's state, one for every
    // program, is cleared only when no other process holds the login (it would end theirs as well);
    // this process is logged out either way.
    void LeaveLogin();
    // The token refused a command for want of the login this process believed it had: the login is
    // gone for this process too, so that C_Login works again.
    void LoginLostOnToken() { m_loginState = LoginState::Nobody; }
    // Initialises the token (administrator PIN, then containers and object files deleted and the label
    // set; the user PIN stays), then empties the object cache and logs nobody in. ulOpenSessions is
    // the number of sessions this process has open on the slot (any: CKR_SESSION_EXISTS).
    CK_RV InitToken(CK_ULONG ulOpenSessions, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);

    // ---- object map ----
    std::shared_ptr<CP11ObjBase> GetObject(CK_OBJECT_HANDLE hObject) const;
    // Inserts under the handle; true also when the handle is already taken (nothing inserted then).
    bool InsertObject(CK_OBJECT_HANDLE hObject, std::shared_ptr<CP11ObjBase> object);
    // False when the handle is not in the map.
    bool RemoveObject(CK_OBJECT_HANDLE hObject);
    const ObjectMap& Objects() const { return m_objects; }
    // A handle for a new token object (public 1..0x8000, private 0x8001..0xFFFD). CKR_OK or
    // CKR_GENERAL_ERROR when the range is full.
    CK_RV AllocateTokenHandle(bool bPrivate, CK_OBJECT_HANDLE* phObject) const;
    // The next session-object handle (0x60000001 upward).
    CK_OBJECT_HANDLE AllocateSessionHandle();

    // The allocation rule over any map: the largest taken handle of the range + 1, the lowest of the
    // range when none is taken, and the smallest free one only once the top is taken.
    static CK_RV PickTokenHandle(const ObjectMap& objects, bool bPrivate, CK_OBJECT_HANDLE* phObject);
    // Deletes the session objects (CKA_TOKEN false): the last session of the slot closed.
    void DropSessionObjects();

    // ---- token object store (slot_object_store.cpp, slot_container_objects.cpp) ----
    // All of these need the slot lock. CKR_DEVICE_REMOVED when the slot has no token.
    // Refreshes the directory of object files; deletes the files of containers that are gone.
    CK_RV ScanObjectFiles();
    // Loads the not yet loaded object files of a class (0 data, 1 certificates, 2 public keys,
    // 3 private keys, 4 secret keys, 255 all) and forgets objects whose files vanished.
    CK_RV LoadObjects(CK_OBJECT_CLASS objectClass);
    // Makes objects of the certificates and RSA key pairs that containers hold without object files
    // (classes 1, 2, 3 or 255; other classes do nothing), and forgets those of containers that are gone.
    CK_RV LoadContainerObjects(CK_OBJECT_CLASS objectClass);
    // Lists the containers again when the list is stale; wantedType 1 keeps RSA and untyped ones.
    CK_RV RefreshContainerNames(CK_ULONG wantedType);
    // Names the token object and writes its block into a new file (a certificate also goes into its
    // container). The object must be in the map already (its handle is part of the block).
    CK_RV WriteObject(CP11ObjBase& object);
    // Creates (or re-creates) the file with that content. CKR_TOKEN_NOT_PRESENT without a token.
    CK_RV WriteTokenFile(const std::string& name, const CK_BYTE* pData, CK_ULONG ulSize);
    // A new container with a random name on the token; an empty name when it could not be made.
    std::string NewContainerName(uint16_t* pusContainerId);
    // The file of a data or secret-key object goes (after the object was written anew, or destroyed).
    void DeleteObjectFile(const std::string& name);

    // ---- object creation, generation and destruction (slot_object_create.cpp, slot_key_pair.cpp) ----
    // pSession is null for objects that no session creates (unwrapped and derived keys).
    CK_RV CreateObject(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject,
                       CP11Session* pSession);
    CK_RV DestroyObject(CK_OBJECT_HANDLE hObject, CP11Session* pSession);
    CK_RV GenerateKey(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phKey, CP11Session* pSession);
    CK_RV GenerateKeyPair(const std::string& container, uint16_t usContainerId, CK_MECHANISM_TYPE mechanism,
                          CK_ATTRIBUTE_PTR pPublicTemplate, CK_ULONG ulPublicCount, CK_ATTRIBUTE_PTR pPrivateTemplate,
                          CK_ULONG ulPrivateCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                          CK_OBJECT_HANDLE_PTR phPrivateKey, CP11Session* pSession);
    // Deletes a container and everything of it: its files and its cached objects.
    CK_RV DeleteContainerAndObjects(const std::string& container);
    // True when the container holds a key pair (false also when it cannot be asked).
    bool ContainerHoldsKeys(const std::string& container);

private:
    void WriteSlotInfo();
    // A token object of the device type, opened (with retries); null and *pResult set on failure.
    std::unique_ptr<CTokenBase> OpenToken(const std::string& devicePath, CK_ULONG deviceType, CK_RV* pResult);
    void ClearObjects();
    CK_RV EnsureSlotLock();
    // Store helpers.
    CK_RV LoadObjectFile(ObjectFileKind kind, const std::string& name, CK_RV* pReadResult);
    CK_RV ReadObjectFile(ObjectFileKind kind, const std::string& name, std::shared_ptr<CP11ObjBase>* pObject,
                         CK_RV* pReadResult);
    void ForgetVanishedFiles(ObjectFileKind kind);
    CK_RV InsertTokenObject(std::shared_ptr<CP11ObjBase> object);
    CK_RV ObjectsFromContainer(const std::string& container, CK_OBJECT_CLASS objectClass);
    // An object file now stands for what a container holds: the object made from the container goes.
    void DropContainerMadeObjects(const std::string& fileName, const CP11ObjBase* pKeep = nullptr);
    // Reads the certificate and key files again into the objects that hold them (same handles).
    void ReloadContainerFiles();
    void ForgetGoneContainers();
    CK_RV NameCertificate(CP11ObjBase& certificate, std::string* pFileName);
    CK_RV AddNewObject(std::shared_ptr<CP11ObjBase> object, CP11Session* pSession, CK_OBJECT_HANDLE_PTR phObject);
    CK_RV GenerateRsaPair(uint16_t usContainerId, const std::string& container, CP11ObjBase& publicKey,
                          CP11ObjBase& privateKey);
    // Whether the token object reports that serial number; asks the token. The slot lock is held.
    bool HoldsTokenWithSerial(const std::string& serial);
    // The login and the sessions of a token that is no longer at the slot's path end here.
    void ForgetLeftToken();

    CK_SLOT_ID m_slotId;
    // Guards the device name, path and the slot information built from them.
    mutable std::mutex m_nameMutex;
    std::string m_deviceName;
    std::string m_devicePath;
    CK_ULONG m_ulDeviceType = 0;
    CK_SLOT_INFO m_slotInfo{};
    // Read by application threads while the monitor and listener threads change them.
    std::atomic<bool> m_bTokenPresent{false};
    std::atomic<bool> m_bTokenReady{false};
    std::atomic<uint64_t> m_tokenEpoch{0};
    std::unique_ptr<CProcessMutex> m_pSlotLock;
    std::atomic<LoginState> m_loginState{LoginState::Nobody};
    bool m_bFirstProcess;
    ObjectMap m_objects;
    // Guards the token pointer while it is unlocked or dropped.
    mutable ThreadMutex m_slotThreadMutex;
    std::unique_ptr<CTokenBase> m_pToken;
    CK_OBJECT_HANDLE m_hNextSessionObject = kFirstSessionObjectHandle;
    time_t m_creationTime = 0;
    // Emptied with the object map: the cache and what it was made from go together.
    CObjectStoreLists m_store;
    // Another process wrote a token object: files whose names stay the same (certificates and keys)
    // may hold new contents. Set by the listener thread, taken by the next scan.
    std::atomic<bool> m_peerWroteObjects{false};
};

// Holds the slot lock of an entry point for its whole call.
class CSlotLockHolder {
public:
    explicit CSlotLockHolder(CSlot& slot) : m_slot(slot), m_result(slot.Lock()) {}
    CSlotLockHolder(const CSlotLockHolder&) = delete;
    CSlotLockHolder& operator=(const CSlotLockHolder&) = delete;
    ~CSlotLockHolder() {
        if (m_result == CKR_OK)
            m_slot.Unlock();
    }
    CK_RV Result() const { return m_result; }

private:
    CSlot& m_slot;
    const CK_RV m_result;
};

} // namespace keycore
