// Session-key handles and the lookup of handles by kind.

#include "skf/skf_session_key.h"

#include "runtime/secure_wipe.h"
#include "skf/skf_cipher.h"
#include "skf/skf_loose_key.h"
#include "skf/skf_storage.h"

namespace keycore {

namespace {

template <typename Kind> std::shared_ptr<Kind> FindKind(const void* value) {
    return std::dynamic_pointer_cast<Kind>(GMHandles::Table().Find(value));
}

// Releases the keys a handle made on the token: the one the token gave it first and the copy a loose key
// set again last. What the token answers changes nothing: a key it no longer has (a replug, a container
// deleted with its keys) is released already, and the handle goes either way.
void ReleaseOnToken(SkfSlotUse& use, const CSessionKeyHandle& key) {
    const auto close = [&](uint16_t keyId) {
        if (IsLooseKey(key)) {
            use.token.CloseSessionKey(AppIdOf(key), ConIdOf(key), keyId);
            return;
        }
        ULONG ignored = SAR_OK;
        RunWithReselect(
            use, {kSwApplicationNotSelected}, true,
            [&] { return use.token.CloseSessionKey(AppIdOf(key), ConIdOf(key), keyId); }, &ignored);
    };
    close(KeyIdOf(key));
    if (key.m_looseCopyId != 0)
        close(key.m_looseCopyId);
    ForgetLooseKey(key);
}

} // namespace

CSessionKeyHandle::~CSessionKeyHandle() {
    SecureWipe(m_looseKey);
    SecureWipe(m_chainIv);
}

ULONG SkfCloseHandle(HANDLE hHandle) {
    const std::shared_ptr<CSessionKeyHandle> key = FindSessionKey(hHandle);
    if (!key)
        return GMHandles::Table().Remove(hHandle) ? SAR_OK : SAR_INVALIDHANDLEERR;
    return RunCloseCall(hHandle, [&](SkfSlotUse& use) -> ULONG {
        // Another thread may have closed it while this one waited for the slot.
        if (!GMHandles::Table().Contains(hHandle))
            return SAR_INVALIDHANDLEERR;
        ReleaseOnToken(use, *key);
        return SAR_OK;
    });
}

void CopyContainerFields(const GMHandle& from, GMHandle* to) {
    to->m_devName = from.m_devName;
    to->m_appName = from.m_appName;
    to->m_appId = from.m_appId;
    to->m_conName = from.m_conName;
    to->m_conId = from.m_conId;
}

std::shared_ptr<CSessionKeyHandle> NewContainerSessionKey(const GMHandle& container, uint16_t keyIndex, ULONG algId) {
    auto key = std::make_shared<CSessionKeyHandle>();
    CopyContainerFields(container, key.get());
    key->m_keyId = keyIndex;
    key->m_algId = algId;
    return key;
}

HANDLE AddContainerSessionKey(const GMHandle& container, uint16_t keyIndex, ULONG algId) {
    return GMHandles::Table().Add(NewContainerSessionKey(container, keyIndex, algId));
}

std::shared_ptr<CSessionKeyHandle> NewLooseSessionKey(const GMHandle& origin, uint16_t keyIndex, ULONG algId) {
    auto key = std::make_shared<CSessionKeyHandle>();
    key->m_devName = origin.m_devName;
    key->m_appName = origin.m_appName;
    key->m_appId = origin.m_appId;
    key->m_conId = kNoContainerId;
    key->m_keyId = keyIndex;
    key->m_algId = algId;
    return key;
}

std::shared_ptr<CSessionKeyHandle> FindSessionKey(const void* value) {
    return FindKind<CSessionKeyHandle>(value);
}

std::shared_ptr<CHashHandle> FindHash(const void* value) {
    return FindKind<CHashHandle>(value);
}

std::shared_ptr<CMacHandle> FindMac(const void* value) {
    return FindKind<CMacHandle>(value);
}

} // namespace keycore
