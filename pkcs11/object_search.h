#pragma once
// The state of one session's object search: a copy of the search template, the handles the slot held
// when the search started, and how far C_FindObjects has come. It has a lock of its own, as
// C_FindObjectsFinal runs without the slot lock.

#include <p11-kit/pkcs11.h>

#include <mutex>
#include <vector>

namespace keycore {

class CP11ObjBase;

class CObjectSearch {
public:
    CObjectSearch() = default;
    CObjectSearch(const CObjectSearch&) = delete;
    CObjectSearch& operator=(const CObjectSearch&) = delete;
    ~CObjectSearch();

    // Copies the template: CKR_OK, or CKR_ARGUMENTS_BAD for a null template with entries or an entry
    // with a length and no value. A search already running is replaced.
    CK_RV SetTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    // The template's CKA_CLASS: false when it names none (or not as a CK_ULONG).
    bool TemplateClass(CK_OBJECT_CLASS* pClass) const;
    bool NamesClass() const;
    // True when every template attribute matches one of the object's.
    bool Matches(const CP11ObjBase& object) const;

    // Starts the walk over these handles (ascending).
    void Start(std::vector<CK_OBJECT_HANDLE> handles);
    bool IsActive() const { return m_active; }
    // The next handle of the walk, or false at its end.
    bool Next(CK_OBJECT_HANDLE* phObject);
    // Ends the search and wipes the template copy.
    void Finish();

    // Serialises the calls of one session's search.
    std::mutex& Mutex() { return m_mutex; }

private:
    struct Entry {
        CK_ATTRIBUTE_TYPE type;
        std::vector<CK_BYTE> value;
    };
    void WipeTemplate();

    std::mutex m_mutex;
    std::vector<Entry> m_template;
    std::vector<CK_ATTRIBUTE> m_attributes;
    std::vector<CK_OBJECT_HANDLE> m_handles;
    size_t m_position = 0;
    bool m_active = false;
};

} // namespace keycore
