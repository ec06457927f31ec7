/* An application that starts at the same moment as others: right after C_Initialize it asks for
 * the slots with a token, and through SKF for the devices and a connection to the first one. Prints
 * "slots=N device=NAME connect=RV". */
#include "keycore/skf.h"

#include <p11-kit/pkcs11.h>
#include <stdio.h>

int main(void) {
    CK_FUNCTION_LIST_PTR p11 = NULL;
    if (C_GetFunctionList(&p11) != CKR_OK || p11->C_Initialize(NULL) != CKR_OK)
        return 2;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK)
        count = 0;
    char names[256] = {0};
    ULONG size = sizeof names;
    ULONG connected = SKF_EnumDev(1, names, &size);
    DEVHANDLE dev = NULL;
    if (connected == SAR_OK)
        connected = SKF_ConnectDev(names, &dev);
    if (dev != NULL)
        SKF_DisConnectDev(dev);
    printf("slots=%lu device=%s connect=%lx\n", (unsigned long)count, names, (unsigned long)connected);
    p11->C_Finalize(NULL);
    return 0;
}
