/* An application that loads the library at run time and still calls it from an exit handler that it
 * registered before loading it, as OpenSSL's PKCS#11 engine does: by the time the handler runs, the
 * library's own teardown is over. Every call must answer, not crash.
 *
 *   exit_handler_client MODULE exit   the handler closes the sessions, finalises, and calls a few more
 *                                     PKCS#11, SKF and vendor-table functions; each must answer "not
 *                                     initialised" (or OK where nothing is left to do), except
 *                                     C_GetFunctionList, which needs no state and still hands out the
 *                                     table
 *   exit_handler_client MODULE race   as above, and three threads keep calling the library while main
 *                                     returns, so calls race with the teardown
 *
 * Exit status 0 when every answer was as expected, 3 when one was not, 2 when the set-up failed; a
 * crash shows as a signal. */
#include "keycore/skf.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef ULONG (*EnumDevFn)(BOOL, LPSTR, ULONG*);
typedef ULONG (*ConnectDevFn)(LPSTR, DEVHANDLE*);
typedef ULONG (*GenRandomFn)(DEVHANDLE, BYTE*, ULONG);
typedef CK_RV (*AuxListFn)(void**);

static CK_RV (*g_getFunctionList)(CK_FUNCTION_LIST_PTR_PTR);
static CK_FUNCTION_LIST_PTR g_p11;
static EnumDevFn g_enumDev;
static ConnectDevFn g_connectDev;
static GenRandomFn g_genRandom;
static AuxListFn g_auxList;
static CK_SLOT_ID g_slot;
static int g_failures;

static void Expect(const char* call, unsigned long got, unsigned long want, unsigned long alsoFine) {
    if (got == want || got == alsoFine)
        return;
    fprintf(stderr, "after teardown: %s answered 0x%lx\n", call, got);
    ++g_failures;
}

static void CallAfterTeardown(void) {
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    CK_SESSION_HANDLE session = 0;
    CK_INFO info;
    char names[256];
    ULONG size = sizeof names;
    DEVHANDLE device = NULL;
    void* aux = NULL;

    Expect("C_CloseAllSessions", g_p11->C_CloseAllSessions(g_slot), CKR_CRYPTOKI_NOT_INITIALIZED, CKR_OK);
    Expect("C_Finalize", g_p11->C_Finalize(NULL), CKR_CRYPTOKI_NOT_INITIALIZED, CKR_OK);
    Expect("C_GetInfo", g_p11->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED);
    Expect("C_GetSlotList", g_p11->C_GetSlotList(CK_TRUE, slots, &count), CKR_CRYPTOKI_NOT_INITIALIZED,
           CKR_CRYPTOKI_NOT_INITIALIZED);
    Expect("C_OpenSession", g_p11->C_OpenSession(g_slot, CKF_SERIAL_SESSION, NULL, NULL, &session),
           CKR_CRYPTOKI_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED);
    Expect("C_Initialize", g_p11->C_Initialize(NULL), CKR_CRYPTOKI_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED);
    Expect("SKF_EnumDev", g_enumDev(1, names, &size), SAR_NOTINITIALIZEERR, SAR_NOTINITIALIZEERR);
    Expect("SKF_ConnectDev", g_connectDev(names, &device), SAR_NOTINITIALIZEERR, SAR_NOTINITIALIZEERR);
    Expect("E_GetAuxFunctionList", g_auxList(&aux), CKR_CRYPTOKI_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED);
    {
        CK_FUNCTION_LIST_PTR list = NULL;
        Expect("C_GetFunctionList", g_getFunctionList(&list), CKR_OK, CKR_OK);
        Expect("C_GetFunctionList gives the same table", list == g_p11, 1, 1);
        Expect("C_GetFunctionList(NULL)", g_getFunctionList(NULL), CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD);
    }
    if (g_failures != 0)
        _exit(3);
    printf("after teardown: every call answered\n");
    fflush(stdout);
}

/* Calls until the process ends; each result is whatever the library's state allows at that moment. */
static void* KeepCalling(void* arg) {
    const int kind = (int)(size_t)arg;
    for (;;) {
        if (kind == 0) {
            CK_TOKEN_INFO token;
            CK_SLOT_ID slots[8];
            CK_ULONG count = 8;
            g_p11->C_GetSlotList(CK_TRUE, slots, &count);
            g_p11->C_GetTokenInfo(g_slot, &token);
        } else if (kind == 1) {
            CK_SESSION_HANDLE session = 0;
            CK_BYTE random[16];
            if (g_p11->C_OpenSession(g_slot, CKF_SERIAL_SESSION, NULL, NULL, &session) == CKR_OK) {
                g_p11->C_GenerateRandom(session, random, sizeof random);
                g_p11->C_CloseSession(session);
            }
        } else {
            char names[256];
            ULONG size = sizeof names;
            DEVHANDLE device = NULL;
            BYTE random[8];
            if (g_enumDev(1, names, &size) == SAR_OK && g_connectDev(names, &device) == SAR_OK)
                g_genRandom(device, random, sizeof random);
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    void* module;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    CK_SESSION_HANDLE session = 0;
    int race;

    if (argc != 3 || (strcmp(argv[2], "exit") != 0 && strcmp(argv[2], "race") != 0)) {
        fprintf(stderr, "usage: exit_handler_client MODULE exit|race\n");
        return 2;
    }
    race = strcmp(argv[2], "race") == 0;
    /* Registered before the library exists in the process, so it runs after the library's teardown. */
    if (atexit(CallAfterTeardown) != 0)
        return 2;
    module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "exit_handler_client: %s\n", dlerror());
        return 2;
    }
    *(void**)(&g_getFunctionList) = dlsym(module, "C_GetFunctionList");
    *(void**)(&g_enumDev) = dlsym(module, "SKF_EnumDev");
    *(void**)(&g_connectDev) = dlsym(module, "SKF_ConnectDev");
    *(void**)(&g_genRandom) = dlsym(module, "SKF_GenRandom");
    *(void**)(&g_auxList) = dlsym(module, "E_GetAuxFunctionList");
    if (g_getFunctionList == NULL || g_enumDev == NULL || g_connectDev == NULL || g_genRandom == NULL ||
        g_auxList == NULL || g_getFunctionList(&g_p11) != CKR_OK)
        return 2;
    if (g_p11->C_Initialize(NULL) != CKR_OK || g_p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0)
        return 2;
    g_slot = slots[0];
    if (g_p11->C_OpenSession(g_slot, CKF_SERIAL_SESSION, NULL, NULL, &session) != CKR_OK)
        return 2;
    if (race) {
        size_t kind;
        struct timespec pause = {0, 200000000};
        for (kind = 0; kind < 3; ++kind) {
            pthread_t thread;
            if (pthread_create(&thread, NULL, KeepCalling, (void*)kind) != 0)
                return 2;
            pthread_detach(thread);
        }
        nanosleep(&pause, NULL);
    }
    return 0;
}
