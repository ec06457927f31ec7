/*
 * p11_uri_sign: signs a file with a private key on a token, named by a PKCS#11 URI.
 *
 *   p11_uri_sign MODULE 'pkcs11:token=vtoken;object=my-key?pin-value=12345678' FILE
 *
 * MODULE is the PKCS#11 module to load (libkeycore.so). The URI chooses the token (token=,
 * manufacturer=, serial=, ...) and the key (object= is the key's CKA_LABEL, id= its CKA_ID); the
 * PIN comes from its pin-value attribute or, when the URI has none, from the environment variable
 * PKCS11_PIN. The file is signed with CKM_SHA256_RSA_PKCS (PKCS #1 v1.5 over SHA-256) and the
 * signature is printed in hex on standard output. It verifies with the key's public half:
 *
 *   xxd -r -p sig.hex > sig.bin
 *   openssl dgst -sha256 -verify public.pem -signature sig.bin FILE
 *
 * Build: cc p11_uri_sign.c $(pkg-config --cflags --libs p11-kit-1) -o p11_uri_sign
 */
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reports a failed PKCS#11 call; every PKCS#11 function answers a CK_RV, CKR_OK on success. */
static int failed(const char *call, CK_RV rv)
{
    fprintf(stderr, "%s failed: %s (0x%08lx)\n", call, p11_kit_strerror(rv), (unsigned long)rv);
    return 1;
}

/* The first slot whose token matches the token attributes of the URI. */
static int find_token(CK_FUNCTION_LIST *p11, P11KitUri *uri, CK_SLOT_ID *slot)
{
    CK_SLOT_ID slots[64];
    CK_ULONG count = sizeof slots / sizeof slots[0];
    CK_RV rv = p11->C_GetSlotList(CK_TRUE, slots, &count); /* slots with a token present */
    if (rv != CKR_OK)
        return failed("C_GetSlotList", rv);
    for (CK_ULONG i = 0; i < count; i++) {
        CK_TOKEN_INFO info;
        if (p11->C_GetTokenInfo(slots[i], &info) == CKR_OK && p11_kit_uri_match_token_info(uri, &info)) {
            *slot = slots[i];
            return 0;
        }
    }
    fprintf(stderr, "no token matches the URI\n");
    return 1;
}

/* The one private key that the object attributes of the URI (label, id) select. */
static int find_key(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, P11KitUri *uri, CK_OBJECT_HANDLE *key)
{
    CK_ULONG n_uri = 0;
    CK_ATTRIBUTE *from_uri = p11_kit_uri_get_attributes(uri, &n_uri);
    CK_OBJECT_CLASS private_key = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[8];
    CK_ULONG n = 0;

    /* Only private keys can sign: a type= in the URI is replaced by that class. */
    search[n++] = (CK_ATTRIBUTE){CKA_CLASS, &private_key, sizeof private_key};
    for (CK_ULONG i = 0; i < n_uri && n < sizeof search / sizeof search[0]; i++)
        if (from_uri[i].type != CKA_CLASS)
            search[n++] = from_uri[i];

    CK_OBJECT_HANDLE found[2];
    CK_ULONG found_count = 0;
    CK_RV rv = p11->C_FindObjectsInit(session, search, n);
    if (rv != CKR_OK)
        return failed("C_FindObjectsInit", rv);
    rv = p11->C_FindObjects(session, found, 2, &found_count);
    p11->C_FindObjectsFinal(session);
    if (rv != CKR_OK)
        return failed("C_FindObjects", rv);
    if (found_count != 1) {
        fprintf(stderr, found_count == 0 ? "no private key matches the URI\n"
                                         : "more than one private key matches the URI\n");
        return 1;
    }
    *key = found[0];
    return 0;
}

/* Signs the file in pieces (C_SignUpdate) and prints the signature in hex. */
static int sign_file(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const char *path)
{
    FILE *in = fopen(path, "rb");
    if (in == NULL) {
        perror(path);
        return 1;
    }
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, NULL, 0};
    CK_RV rv = p11->C_SignInit(session, &mechanism, key);
    unsigned char buffer[4096];
    size_t got;
    while (rv == CKR_OK && (got = fread(buffer, 1, sizeof buffer, in)) > 0)
        rv = p11->C_SignUpdate(session, buffer, got);
    int read_error = ferror(in);
    fclose(in);
    if (rv != CKR_OK)
        return failed("C_SignInit/C_SignUpdate", rv);

    /* A NULL buffer asks for the length; the second call signs. */
    CK_ULONG length = 0;
    rv = p11->C_SignFinal(session, NULL, &length);
    unsigned char *signature = rv == CKR_OK ? malloc(length) : NULL;
    if (rv == CKR_OK && signature == NULL)
        rv = CKR_HOST_MEMORY;
    if (rv == CKR_OK)
        rv = p11->C_SignFinal(session, signature, &length);
    if (rv != CKR_OK || read_error) {
        free(signature);
        if (read_error) {
            fprintf(stderr, "%s: read error\n", path);
            return 1;
        }
        return failed("C_SignFinal", rv);
    }
    for (CK_ULONG i = 0; i < length; i++)
        printf("%02x", signature[i]);
    printf("\n");
    free(signature);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s MODULE PKCS11-URI FILE\n", argv[0]);
        return 2;
    }
    P11KitUri *uri = p11_kit_uri_new();
    int parsed = p11_kit_uri_parse(argv[2], P11_KIT_URI_FOR_OBJECT_ON_TOKEN, uri);
    if (parsed != P11_KIT_URI_OK) {
        fprintf(stderr, "bad PKCS#11 URI: %s\n", p11_kit_uri_message(parsed));
        p11_kit_uri_free(uri);
        return 2;
    }
    const char *pin = p11_kit_uri_get_pin_value(uri);
    if (pin == NULL)
        pin = getenv("PKCS11_PIN");

    /* p11-kit loads the module and calls its C_Initialize; other users of the module in this
     * process (another library, say) keep their own initialisation. */
    CK_FUNCTION_LIST *p11 = p11_kit_module_load(argv[1], 0);
    if (p11 == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], p11_kit_message());
        p11_kit_uri_free(uri);
        return 1;
    }
    int status = 1;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_RV rv = p11_kit_module_initialize(p11);
    if (rv != CKR_OK) {
        failed("C_Initialize", rv);
        goto release;
    }

    if (find_token(p11, uri, &slot) != 0)
        goto finalize;
    rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &session);
    if (rv != CKR_OK) {
        failed("C_OpenSession", rv);
        goto finalize;
    }
    /* Private keys are seen, and used, only after the user's login. */
    if (pin == NULL) {
        fprintf(stderr, "no PIN: give pin-value in the URI or set PKCS11_PIN\n");
        goto close;
    }
    rv = p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)pin, strlen(pin));
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        failed("C_Login", rv);
        goto close;
    }
    if (find_key(p11, session, uri, &key) == 0)
        status = sign_file(p11, session, key, argv[3]);
    p11->C_Logout(session);
close:
    p11->C_CloseSession(session);
finalize:
    p11_kit_module_finalize(p11);
release:
    p11_kit_module_release(p11);
    p11_kit_uri_free(uri);
    return status;
}
