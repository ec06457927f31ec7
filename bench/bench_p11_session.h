#pragma once
// The PKCS#11 steps the benchmarks share: the first slot with a token, a logged-in session, and a
// SoftHSM2 token of its own (the software reference) with the same user PIN.

#include "bench/bench_vtoken.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace bench_p11 {

inline constexpr char kPin[] = "12345678";

inline CK_UTF8CHAR_PTR PinText() {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin));
}

// The first slot with a token, waiting up to 5 s for the library to see the one just plugged.
inline bool FirstTokenSlot(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID* pSlot) {
    CK_SLOT_ID slots[4];
    CK_ULONG count = 0;
    for (int i = 0; i < 500 && count == 0; ++i) {
        count = 4;
        if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK)
            count = 0;
        if (count == 0)
            usleep(10000);
    }
    if (count == 0)
        return false;
    *pSlot = slots[0];
    return true;
}

// A read/write session with the user logged in; 0 on failure.
inline CK_SESSION_HANDLE OpenLoggedIn(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session = 0;
    if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return 0;
    if (p11->C_Login(session, CKU_USER, PinText(), 8) != CKR_OK)
        return 0;
    return session;
}

// SoftHSM2 with a fresh token in a directory of its own (removed at the end) and a logged-in session;
// session stays 0 when SoftHSM2 is not installed or will not start.
class SoftHsmToken {
public:
    SoftHsmToken() {
        char dir[] = "/tmp/softhsm-bench.XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return;
        m_dir = dir;
        const std::string config = m_dir + "/softhsm2.conf";
        std::ofstream(config) << "directories.tokendir = " << m_dir << "\nobjectstore.backend = file\n";
        setenv("SOFTHSM2_CONF", config.c_str(), 1);
        m_library = dlopen("/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
        auto getList = m_library != nullptr
                           ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_library, "C_GetFunctionList"))
                           : nullptr;
        if (getList == nullptr || getList(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK)
            return;
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        if (p11->C_GetSlotList(CK_FALSE, slots, &count) != CKR_OK || count == 0)
            return;
        CK_UTF8CHAR label[32];
        std::fill(std::begin(label), std::end(label), ' ');
        if (p11->C_InitToken(slots[0], PinText(), 8, label) != CKR_OK)
            return;
        // The initialised token may have moved to another slot id.
        count = 4;
        p11->C_GetSlotList(CK_TRUE, slots, &count);
        CK_SESSION_HANDLE so = 0;
        p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &so);
        p11->C_Login(so, CKU_SO, PinText(), 8);
        p11->C_InitPIN(so, PinText(), 8);
        p11->C_CloseSession(so);
        session = OpenLoggedIn(p11, slots[0]);
    }
    ~SoftHsmToken() {
        if (p11 != nullptr)
            p11->C_Finalize(nullptr);
        if (!m_dir.empty())
            bench_vtoken::Shell("rm -rf '" + m_dir + "'");
    }
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SESSION_HANDLE session = 0;

private:
    std::string m_dir;
    void* m_library = nullptr;
};

} // namespace bench_p11
