// Token initialisation: the administrator PIN is proven first, then the application the token's
// PKCS#11 objects live in is emptied (containers and object files) and the label is set. The user
// PIN stays as it is.

#include "device/token5105.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace keycore {

namespace {

// Room for one name list as the token sends it; a longer list comes back cut, so the deletion
// below repeats until the token lists nothing more.
constexpr CK_ULONG kNameListRoom = 8192;
// Each round deletes every name listed; no application holds more than a handful of lists' worth.
constexpr int kMaxDeletionRounds = 64;
constexpr size_t kLabelField = 32;

// The names of a list of NUL-terminated names; an empty name ends it.
std::vector<std::string> SplitNames(const std::vector<char>& list, CK_ULONG ulLength) {
    std::vector<std::string> names;
    size_t at = 0;
    const size_t end = std::min<size_t>(ulLength, list.size());
    while (at < end && list[at] != '\0') {
        const size_t stop =
            std::min(end, static_cast<size_t>(std::find(list.begin() + at, list.begin() + end, '\0') - list.begin()));
        names.emplace_back(list.data() + at, stop - at);
        at = stop + 1;
    }
    return names;
}

// Deletes everything a lister shows with a deleter, until the lister shows nothing. CKR_OK, or
// CKR_DEVICE_ERROR when the token refuses a listing or a deletion or keeps showing a deleted name.
template <typename List, typename Delete> CK_RV DeleteAllListed(List list, Delete remove) {
    for (int round = 0; round < kMaxDeletionRounds; ++round) {
        std::vector<char> buffer(kNameListRoom, '\0');
        CK_ULONG length = kNameListRoom;
        const TokenStatus listed = list(buffer.data(), &length);
        if (listed != kSwSuccess)
            return listed == 0x6581 ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
        const std::vector<std::string> names = SplitNames(buffer, length);
        if (names.empty())
            return CKR_OK;
        for (const std::string& name : names) {
            const TokenStatus removed = remove(name.c_str());
            if (removed != kSwSuccess)
                return removed == 0x6581 ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
        }
    }
    return CKR_DEVICE_ERROR;
}

// The label field as the device keeps it: up to the first zero byte, without trailing blanks.
size_t LabelLength(const CK_UTF8CHAR* pLabel) {
    size_t length = 0;
    while (length < kLabelField && pLabel[length] != '\0')
        ++length;
    while (length > 0 && pLabel[length - 1] == ' ')
        --length;
    return length;
}

} // namespace

CK_RV CToken5105::InitToken(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
    if (pPin == nullptr || pLabel == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = LoadApplicationName(); rv != CKR_OK)
        return rv;
    if (CK_RV rv = EnsureApplication(); rv != CKR_OK)
        return rv;
    // A wrong PIN costs a try here, a locked one answers as such; the flags follow as for a login.
    if (CK_RV rv = Login(CKU_SO, pPin, ulPinLen); rv != CKR_OK)
        return rv;
    const uint16_t appId = GetApplicationId();
    CK_RV rv = DeleteAllListed([&](char* names, CK_ULONG* length) { return EnumContainer(appId, names, length); },
                               [&](const char* name) { return DeleteContainer(appId, name); });
    if (rv == CKR_OK)
        rv = DeleteAllListed([&](char* names, CK_ULONG* length) { return EnumFilesEx(appId, names, length); },
                             [&](const char* name) { return DeleteFileEx(appId, name); });
    if (rv == CKR_OK && SetLabel(reinterpret_cast<const char*>(pLabel), LabelLength(pLabel)) != CKR_OK)
        rv = CKR_DEVICE_ERROR;
    // Whatever happened, the administrator is not left logged in on the token.
    ClearSecureState(appId);
    return rv;
}

} // namespace keycore
