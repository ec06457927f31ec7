/*
 * Keeps one search's template as owned byte copies, together with a CK_ATTRIBUTE view whose
 * pointers go into those copies, and walks a fixed list of handles. SetTemplate has to come before
 * Matches or TemplateClass, and Start before Next. Finish and the destructor both wipe the copied
 * values.
 */
#include "pkcs11/object_search.h"

#include "pkcs11/obj_template.h"
#include "pkcs11/p11_obj_base.h"
#include "runtime/secure_wipe.h"

namespace keycore {

CObjectSearch::~CObjectSearch() {
    WipeTemplate();
}

void CObjectSearch::WipeTemplate() {
    // The view is dropped first, so no CK_ATTRIBUTE is left pointing at buffers that are about to
    // be wiped and freed.
    m_attributes.clear();
    for (Entry& entry : m_template)
        SecureWipe(entry.value);
    m_template.clear();
}

CK_RV CObjectSearch::SetTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    // A rejected template returns before the wipe, so the previous template is still in place.
    if (!IsTemplateReadable(pTemplate, ulCount))
        return CKR_ARGUMENTS_BAD;
    WipeTemplate();
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        // A null value with length 0 builds an empty vector from an empty range.
        const auto* value = static_cast<const CK_BYTE*>(pTemplate[i].pValue);
        m_template.push_back({pTemplate[i].type, std::vector<CK_BYTE>(value, value + pTemplate[i].ulValueLen)});
    }
    // The copy in the form objects match against; it points into the entries, which no longer move.
    m_attributes.clear();
    // The view is built only after every entry has been added, so later additions to m_template
    // cannot disturb the pointers taken here.
    for (Entry& entry : m_template)
        m_attributes.push_back({entry.type, entry.value.data(), static_cast<CK_ULONG>(entry.value.size())});
    return CKR_OK;
}

bool CObjectSearch::NamesClass() const {
    for (const Entry& entry : m_template)
        if (entry.type == CKA_CLASS)
            return true;
    return false;
}

bool CObjectSearch::TemplateClass(CK_OBJECT_CLASS* pClass) const {
    for (const Entry& entry : m_template) {
        if (entry.type != CKA_CLASS)
            continue;
        // Only the first CKA_CLASS entry counts. If its length is wrong the answer is false, and
        // later CKA_CLASS entries are not tried.
        if (entry.value.size() != sizeof(CK_OBJECT_CLASS))
            return false;
        *pClass = *reinterpret_cast<const CK_OBJECT_CLASS*>(entry.value.data());
        return true;
    }
    return false;
}

bool CObjectSearch::Matches(const CP11ObjBase& object) const {
    // An empty template gives MatchesTemplate a count of 0.
    return object.MatchesTemplate(m_attributes.data(), m_attributes.size());
}

void CObjectSearch::Start(std::vector<CK_OBJECT_HANDLE> handles) {
    // Leaves the template as it is, so Matches can still be used during the walk.
    m_handles = std::move(handles);
    m_position = 0;
    m_active = true;
}

bool CObjectSearch::Next(CK_OBJECT_HANDLE* phObject) {
    // Also false before any Start, since the handle list is then empty.
    if (m_position >= m_handles.size())
        return false;
    *phObject = m_handles[m_position++];
    return true;
}

void CObjectSearch::Finish() {
    m_handles.clear();
    m_position = 0;
    m_active = false;
    // Finish resets both the walk and the template, so a later search must call SetTemplate again.
    WipeTemplate();
}

} // namespace keycore
