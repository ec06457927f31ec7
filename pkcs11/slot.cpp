#include "pkcs11/slot.h"


#include "device/shared_slot_table.h"
#include "device/token5105_auto.h"
#include "device/token5105_hid.h"
#include "device/token_identity.h"
#include "pkcs11/device_removal_observers.h"
#include "pkcs11/p11_obj_base.h"
#include "pkcs11/slot_mgr.h"
#include "runtime/fatal_assert.h"

#include <cstring>

namespace keycore {

namespace {

// Fills a fixed-width text field with spaces and the text at its start; a text too long for the
// field leaves it untouched.
void PadCopyField(CK_UTF8CHAR* pField, size_t ulFieldSize, const std::string& text) {
    if (text.size() > ulFieldSize)
        return;
    std::memset(pField, ' ', ulFieldSize);
    std::memcpy(pField, text.data(), text.size());
}

} // namespace

std::string CSlot::SlotMutexName(CK_SLOT_ID slotId) {
    return std::string(kIpcNamePrefix) + "_5100gm_g2_slot_" + std::to_string(slotId) + "_mtx";
}

CSlot::CSlot(CK_SLOT_ID slotId, const std::string& deviceName, bool firstProcess)
    : m_slotId(slotId), m_bFirstProcess(firstProcess) {
    Reset(slotId, deviceName, firstProcess);
}

CSlot::~CSlot() {
    ClearObjects();
    if (m_pToken) {
        m_pToken->CloseDevice();
        ThreadMutexHolder hold(m_slotThreadMutex);
        m_pToken.reset();
    }
}

void CSlot::Reset(CK_SLOT_ID slotId, const std::string& deviceName, bool firstProcess) {
    m_slotId = slotId;
    {
        std::lock_guard<std::mutex> guard(m_nameMutex);
        m_deviceName = deviceName;
        WriteSlotInfo();
    }
    m_bFirstProcess = firstProcess;
    m_bTokenPresent = false;
    ++m_tokenEpoch;
    m_bTokenReady = false;
    m_loginState = LoginState::Nobody;
    m_hNextSessionObject = kFirstSessionObjectHandle;
    m_creationTime = time(nullptr);
    m_store.containerListStale = true;
}

void CSlot::WriteSlotInfo() {
    std::memset(&m_slotInfo, 0, sizeof m_slotInfo);
    PadCopyField(m_slotInfo.slotDescription, sizeof m_slotInfo.slotDescription, m_deviceName);
    PadCopyField(m_slotInfo.manufacturerID, sizeof m_slotInfo.manufacturerID, kSlotManufacturer);
    m_slotInfo.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    m_slotInfo.hardwareVersion = {1, 0};
    m_slotInfo.firmwareVersion = {1, 0};
}

CK_RV CSlot::EnsureSlotLock() {
    if (m_pSlotLock)
        return CKR_OK;
    auto lock = std::make_unique<CProcessMutex>();
    if (lock->OpenOrCreate(SlotMutexName(m_slotId)) != kIpcOk)
        return CKR_CANT_LOCK;
    m_pSlotLock = std::move(lock);
    return CKR_OK;
}

std::string CSlot::GetSlotName() const {
    std::lock_guard<std::mutex> guard(m_nameMutex);
    return m_deviceName;
}

std::string CSlot::GetDevicePath() const {
    std::lock_guard<std::mutex> guard(m_nameMutex);
    return m_devicePath;
}

std::unique_ptr<CTokenBase> CSlot::OpenToken(const std::string& devicePath, CK_ULONG deviceType, CK_RV* pResult) {
    std::unique_ptr<CTokenBase> token;
    if (deviceType == static_cast<CK_ULONG>(token_identity::kDeviceTypeHid))
        token = std::make_unique<CToken5105HID>(this, devicePath, m_bFirstProcess);
    else if (deviceType == static_cast<CK_ULONG>(token_identity::kDeviceTypeBulkOnly))
        token = std::make_unique<CToken5105Auto>(this, devicePath, m_bFirstProcess);
    if (!token) {
        *pResult = CKR_HOST_MEMORY;
        return nullptr;
    }
    CK_RV rv = token->OpenDevice();
    for (int retry = 0; rv != CKR_OK && retry < kOpenRetries; ++retry)
        rv = token->OpenDevice();
    if (rv != CKR_OK) {
        token->CloseDevice();
        *pResult = CKR_DEVICE_ERROR;
        return nullptr;
    }
    *pResult = CKR_OK;
    return token;
}

CK_RV CSlot::AttachToken(const std::string& devicePath, CK_ULONG deviceType) {
    {
        std::lock_guard<std::mutex> guard(m_nameMutex);
        m_devicePath = devicePath;
    }
    m_ulDeviceType = deviceType;
    m_bTokenPresent = false;
    m_bTokenReady = false;

    if (EnsureSlotLock() != CKR_OK)
        return CKR_CANT_LOCK;
    CProcessMutexHolder slotLock(*m_pSlotLock);
    if (!slotLock.IsLocked())
        return CKR_CANT_LOCK;

    if (devicePath.empty())
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = CKR_OK;
    std::unique_ptr<CTokenBase> token = OpenToken(devicePath, deviceType, &rv);
    if (!token)
        return rv;
    {
        // A token left from an earlier attach is replaced only under the slot thread mutex, so that
        // an Unlock running on another thread never sees it half gone.
        std::unique_ptr<CTokenBase> previous;
        {
            ThreadMutexHolder hold(m_slotThreadMutex);
            previous = std::move(m_pToken);
            m_pToken = std::move(token);
        }
        if (previous)
            previous->CloseDevice();
    }
    m_bTokenPresent = true;
    m_bTokenReady = true;
    return CKR_OK;
}

void CSlot::ReopenToken() {
    CSlotLockHolder lock(*this);
    if (lock.Result() != CKR_OK)
        return;
    // Known once anything in this process asked the token for its information (every login does).
    const std::string previousSerial = m_pToken ? m_pToken->KnownSerialNumber() : std::string();
    CK_RV rv = CKR_OK;
    std::unique_ptr<CTokenBase> fresh = OpenToken(GetDevicePath(), m_ulDeviceType, &rv);
    if (!fresh) {
        DropToken(false);
        return;
    }
    // The login stays as the token keeps it: a token initialised elsewhere logged everyone out with
    // the announcement of its start, and a reopened one still has its security state.
    ClearObjects();
    std::unique_ptr<CTokenBase> previous;
    {
        ThreadMutexHolder hold(m_slotThreadMutex);
        previous = std::move(m_pToken);
        m_pToken = std::move(fresh);
    }
    if (previous) {
        // The lock holder above took the device lock through the previous object; the new object
        // names the same lock, and the holder's unlock reaches only the new one.
        previous->ReleaseDeviceLockOfCaller();
        previous->CloseDevice();
    }
    // Asked of the new object only now: its exchange takes the device lock, which the previous object
    // held for this thread until the line above.
    if (!previousSerial.empty() && !HoldsTokenWithSerial(previousSerial))
        ForgetLeftToken();
}

bool CSlot::HoldsTokenWithSerial(const std::string& serial) {
    CK_TOKEN_INFO info{};
    if (!m_pToken || m_pToken->GetTokenInfo(&info) != CKR_OK)
        return false;
    return m_pToken->KnownSerialNumber() == serial;
}

void CSlot::ForgetLeftToken() {
    // Another token sits at the path: the login of this process was with the one that left (the new
    // token never saw it), and the sessions of that token end with it as they do on a removal.
    m_loginState = LoginState::Nobody;
    ++m_tokenEpoch;
}

void CSlot::DropToken(bool clearPresent) {
    std::unique_ptr<CTokenBase> token;
    {
        // The token object leaves under the slot lock, so that no call holding the lock (and with it
        // a pointer to the token) can see it go.
        CSlotLockHolder lock(*this);
        if (clearPresent) {
            m_bTokenPresent = false;
            ++m_tokenEpoch;
        }
        m_bTokenReady = false;
        ClearObjects();
        m_loginState = LoginState::Nobody;
        ThreadMutexHolder hold(m_slotThreadMutex);
        token = std::move(m_pToken);
        // The unlocks of this holder and of any outer one on this thread reach the token through
        // m_pToken, which is gone: its device lock is given back here, all holds at once.
        if (token)
            token->ReleaseDeviceLockOfCaller();
    }
    if (!token)
        return;
    token->CloseDevice();
    // A token that left the bus takes its device lock with it; one that comes back gets a new path.
    if (clearPresent)
        token->RemoveDeviceLock();
}

CK_RV CSlot::Lock() {
    if (!m_pSlotLock || m_pSlotLock->Lock() != kIpcOk)
        return CKR_CANT_LOCK;
    ThreadMutexHolder hold(m_slotThreadMutex);
    if (m_bTokenPresent && m_pToken && m_pToken->Lock() != CKR_OK) {
        m_pSlotLock->Unlock();
        // The device lock goes with its device: a token pulled meanwhile is what the caller hears of.
        return m_pToken->DeviceLeft() ? CKR_DEVICE_REMOVED : CKR_CANT_LOCK;
    }
    return CKR_OK;
}

void CSlot::Unlock() {
    {
        ThreadMutexHolder hold(m_slotThreadMutex);
        if (m_pToken)
            m_pToken->Unlock();
    }
    if (m_pSlotLock)
        m_pSlotLock->Unlock();
}

void CSlot::RemoveSlotLock() {
    if (m_pSlotLock)
        m_pSlotLock->Destroy();
    else
        CProcessMutex::Remove(SlotMutexName(m_slotId));
}

CK_RV CSlot::GetInfo(CK_SLOT_INFO_PTR pInfo) {
    KEYCORE_ASSERT(NULL != pInfo, "virtual CK_RV CSlot::GetInfo(CK_SLOT_INFO_PTR)");
    {
        std::lock_guard<std::mutex> guard(m_nameMutex);
        *pInfo = m_slotInfo;
    }
    if (m_bTokenPresent)
        pInfo->flags |= CKF_TOKEN_PRESENT;
    return CKR_OK;
}

bool CSlot::IsDeviceName(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_nameMutex);
    return !name.empty() && !m_deviceName.empty() && name == m_deviceName;
}

CK_RV CSlot::OnSlotEvent(KV_SLOT_EVENT& event) {
    KEYCORE_ASSERT(event.slotId == m_slotId, "virtual CK_RV CSlot::OnSlotEvent(KV_SLOT_EVENT&)");
    switch (event.ulEvent) {
    case kSlotEventArrival:
        m_bTokenPresent = true;
        break;
    case kSlotEventRemoval:
        // What the layers above hold of this device goes with it (SKF: its first device handle).
        NotifyDeviceRemoval(GetDevicePath());
        // The sessions of the token end here, before the drop waits for calls still in flight.
        m_bTokenPresent = false;
        ++m_tokenEpoch;
        break;
    case 0x109:
    case 0x112:
    case 6:
    case 7:
    case 9:
        Logout();
        break;
    case 0x10A:
        ReopenToken();
        break;
    case kSlotEventObjectWritten:
        m_peerWroteObjects = true;
        break;
    default:
        break;
    }
    return CKR_OK;
}

void CSlot::GetSessionState(bool bReadWrite, CK_SESSION_INFO& info) const {
    const LoginState login = m_loginState;
    if (bReadWrite) {
        info.flags |= CKF_RW_SESSION;
        info.state = login == LoginState::SO     ? CKS_RW_SO_FUNCTIONS
                     : login == LoginState::User ? CKS_RW_USER_FUNCTIONS
                                                 : CKS_RW_PUBLIC_SESSION;
    } else {
        info.state = login == LoginState::User ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    }
}

CK_RV CSlot::Login(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    CTokenBase* token = m_pToken.get();
    if (token == nullptr)
        return CKR_TOKEN_NOT_RECOGNIZED;
    CK_TOKEN_INFO info{};
    const CK_RV infoRv = token->GetTokenInfo(&info);
    if (infoRv != CKR_OK)
        return infoRv;
    if (ulPinLen > info.ulMaxPinLen || ulPinLen < info.ulMinPinLen)
        return CKR_PIN_LEN_RANGE;
    CK_RV rv;
    switch (userType) {
    case CKU_USER:
    case CKU_CONTEXT_SPECIFIC:
        rv = token->Login(CKU_USER, pPin, ulPinLen);
        if (rv == CKR_OK && userType == CKU_USER)
            m_loginState = LoginState::User;
        return rv;
    case CKU_SO:
        rv = token->Login(CKU_SO, pPin, ulPinLen);
        if (rv == CKR_OK)
            m_loginState = LoginState::SO;
        return rv;
    default:
        return CKR_ARGUMENTS_BAD;
    }
}

void CSlot::LeaveLogin() {
    {
        CSlotLockHolder lock(*this);
        if (lock.Result() == CKR_OK) {
            ThreadMutexHolder hold(m_slotThreadMutex);
            if (m_pToken && m_bTokenPresent) {
                if (m_pToken->OthersHoldLogin())
                    m_pToken->ReleaseLogin();
                else
                    m_pToken->ClearSecureState(m_pToken->GetApplicationId());
            }
        }
    }
    m_loginState = LoginState::Nobody;
}

void CSlot::Logout() {
    {
        // Other processes' events log out on the listener thread, so the exchange takes the slot
        // lock itself (it is recursive for entry points that already hold it).
        CSlotLockHolder lock(*this);
        if (lock.Result() == CKR_OK) {
            ThreadMutexHolder hold(m_slotThreadMutex);
            if (m_pToken && m_bTokenPresent)
                m_pToken->ClearSecureState(m_pToken->GetApplicationId());
        }
    }
    m_loginState = LoginState::Nobody;
}

CK_RV CSlot::InitToken(CK_ULONG ulOpenSessions, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (ulOpenSessions != 0)
        return CKR_SESSION_EXISTS;
    CK_TOKEN_INFO info{};
    if (CK_RV rv = m_pToken->GetTokenInfo(&info); rv != CKR_OK)
        return rv;
    // A PIN the token cannot hold is wrong without asking it, and costs no try.
    if (ulPinLen > info.ulMaxPinLen || ulPinLen < info.ulMinPinLen)
        return CKR_PIN_INCORRECT;
    const CK_RV rv = m_pToken->InitToken(pPin, ulPinLen, pLabel);
    // Whatever the token kept, the objects are read from it anew, and nobody is logged in.
    ClearObjects();
    m_loginState = LoginState::Nobody;
    return rv;
}

std::shared_ptr<CP11ObjBase> CSlot::GetObject(CK_OBJECT_HANDLE hObject) const {
    const auto it = m_objects.find(hObject);
    return it == m_objects.end() ? nullptr : it->second;
}

bool CSlot::InsertObject(CK_OBJECT_HANDLE hObject, std::shared_ptr<CP11ObjBase> object) {
    m_objects.emplace(hObject, std::move(object));
    return true;
}

bool CSlot::RemoveObject(CK_OBJECT_HANDLE hObject) {
    return m_objects.erase(hObject) != 0;
}

void CSlot::ClearObjects() {
    m_objects.clear();
    m_store.Clear();
}

void CSlot::DropSessionObjects() {
    for (auto it = m_objects.begin(); it != m_objects.end();) {
        if (it->second && it->second->IsOnToken())
            ++it;
        else
            it = m_objects.erase(it);
    }
}

CK_RV CSlot::AllocateTokenHandle(bool bPrivate, CK_OBJECT_HANDLE* phObject) const {
    return PickTokenHandle(m_objects, bPrivate, phObject);
}

CK_OBJECT_HANDLE CSlot::AllocateSessionHandle() {
    return m_hNextSessionObject++;
}

CK_RV CSlot::PickTokenHandle(const ObjectMap& objects, bool bPrivate, CK_OBJECT_HANDLE* phObject) {
    if (phObject == nullptr)
        return CKR_ARGUMENTS_BAD;
    const CK_OBJECT_HANDLE first = bPrivate ? kFirstPrivateTokenHandle : kFirstPublicTokenHandle;
    const CK_OBJECT_HANDLE last = bPrivate ? kLastPrivateTokenHandle : kLastPublicTokenHandle;
    auto top = objects.upper_bound(last);
    if (top == objects.begin() || std::prev(top)->first < first) {
        *phObject = first;
        return CKR_OK;
    }
    const CK_OBJECT_HANDLE largest = std::prev(top)->first;
    if (largest < last) {
        *phObject = largest + 1;
        return CKR_OK;
    }
    CK_OBJECT_HANDLE candidate = first;
    for (auto it = objects.lower_bound(first); it != objects.end() && it->first <= last; ++it) {
        if (it->first != candidate)
            break;
        ++candidate;
    }
    if (candidate > last)
        return CKR_GENERAL_ERROR;
    *phObject = candidate;
    return CKR_OK;
}

} // namespace keycore
