/*
 * Shared steps of the SKF calls: mapping token status words to SAR codes by table, closing a
 * handle under its device's slot lock, and running a token command again after the application is
 * selected anew or the container reopened. RunCloseCall decides when a handle leaves the table;
 * RunWithReselect makes at most two attempts.
 */
#include "skf/skf_storage.h"

#include <algorithm>

namespace keycore {

ULONG TranslateWith(TokenStatus status, std::initializer_list<SkfStatusRow> table) {
    // The first row whose status matches wins; a table without kSwSuccess turns even success into
    // a failure.
    for (const SkfStatusRow& row : table) {
        if (row.status == status)
            return row.result;
    }
    return SAR_FAIL;
}

ULONG RunCloseCall(const void* value, const std::function<ULONG(SkfSlotUse&)>& close) {
    GMHandles& table = GMHandles::Table();
    const std::shared_ptr<GMHandle> handle = table.Find(value);
    // The handle leaves the table when its slot is gone, the token was removed, there is no token,
    // or the close succeeded. A lock error or another failure of the close keeps it in the table
    // and returns the error.
    if (!handle)
        return SAR_INVALIDHANDLEERR;
    CSlot* slot = FindSlotByDevName(handle->m_devName);
    if (slot == nullptr) {
        table.Remove(value);
        return SAR_OK;
    }
    CSlotLockHolder holder(*slot);
    // A token that left has nothing to close any more: the handle goes, as when the slot is gone.
    if (holder.Result() == CKR_DEVICE_REMOVED) {
        table.Remove(value);
        return SAR_OK;
    }
    if (holder.Result() != CKR_OK)
        return SarFromLockResult(holder.Result());
    CTokenBase* token = slot->GetToken();
    if (token == nullptr) {
        table.Remove(value);
        return SAR_OK;
    }
    SkfSlotUse use{*handle, *slot, *token};
    ULONG rv = close(use);
    // A failure caused by a device that left counts as a successful close.
    if (rv != SAR_OK && UnlessDeviceLeft(*token, rv) == SAR_DEVICE_REMOVED)
        rv = SAR_OK;
    if (rv == SAR_OK)
        table.Remove(value);
    return rv;
}

// Each attempt runs op. A status in reselectOn selects the application again. With reopenContainer
// set, that status or kSwContainerNotOpen also reopens the container. If reselecting or reopening
// fails, *pResult takes its SAR code and the command's status is returned. Example: the first run
// gives kSwApplicationNotSelected, the application opens again, and the second run's status is
// returned with *pResult SAR_OK.
TokenStatus RunWithReselect(SkfSlotUse& use, std::initializer_list<TokenStatus> reselectOn, bool reopenContainer,
                            const std::function<TokenStatus()>& op, ULONG* pResult) {
    *pResult = SAR_OK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const TokenStatus status = op();
        const bool reselect = std::find(reselectOn.begin(), reselectOn.end(), status) != reselectOn.end();
        const bool reopen = reopenContainer && (reselect || status == kSwContainerNotOpen);
        if (!reselect && !reopen)
            return status;
        if (reselect) {
            uint16_t appId = 0;
            if (use.token.OpenApplication(use.handle.m_appName.c_str(), &appId) != kSwSuccess) {
                *pResult = SAR_APPLICATION_NOT_EXISTS;
                return status;
            }
        }
        if (reopen) {
            uint16_t conId = 0;
            if (use.token.OpenContainer(AppIdOf(use), use.handle.m_conName.c_str(), &conId) != kSwSuccess) {
                *pResult = SAR_FILE_NOT_EXIST;
                return status;
            }
            // The new id is stored in the handle, so the next attempt of op, reading use.handle,
            // sends it.
            use.handle.m_conId = conId;
        }
    }
    *pResult = SAR_FAIL;
    return kSwSuccess;
}

} // namespace keycore
