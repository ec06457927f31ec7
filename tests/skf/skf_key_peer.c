/* A second application process for the loose-key tests: connects to the first token and, round after
 * round, sets a fresh SM4 key there while it keeps encrypting and decrypting with one key set at the
 * start, so that the token's last key keeps changing under both processes. Every result is compared
 * with OpenSSL's SM4. Exit status 0 when all were equal; 1 with a message on stderr otherwise. */
#include "keycore/skf.h"

#include <openssl/evp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kBlock = 32 };

static int Fail(const char* what, int round, ULONG rv) {
    fprintf(stderr, "skf_key_peer: %s in round %d: 0x%08lx\n", what, round, (unsigned long)rv);
    return 1;
}

static int OpenSslSm4Ecb(const BYTE* key, int encrypt, const BYTE* in, BYTE* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    int ok = ctx != NULL && EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), NULL, key, NULL, encrypt) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &len, in, kBlock) == 1 &&
             len == kBlock;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

/* One SKF_Encrypt or SKF_Decrypt of kBlock bytes in ECB without padding. */
static ULONG Cipher(HANDLE key, int encrypt, BYTE* in, BYTE* out) {
    BLOCKCIPHERPARAM param;
    ULONG len = kBlock;
    ULONG rv = SAR_OK;
    memset(&param, 0, sizeof param);
    rv = encrypt ? SKF_EncryptInit(key, param) : SKF_DecryptInit(key, param);
    if (rv != SAR_OK)
        return rv;
    rv = encrypt ? SKF_Encrypt(key, in, kBlock, out, &len) : SKF_Decrypt(key, in, kBlock, out, &len);
    return rv == SAR_OK && len != kBlock ? SAR_FAIL : rv;
}

int main(int argc, char** argv) {
    char names[256];
    ULONG size = 0;
    DEVHANDLE dev = NULL;
    HANDLE kept = NULL;
    BYTE keptKey[16];
    BYTE plain[kBlock];
    BYTE out[kBlock];
    BYTE want[kBlock];
    ULONG rv = SAR_OK;
    int rounds = 0;
    int round = 0;
    int i = 0;
    if (argc != 2)
        return 2;
    rounds = atoi(argv[1]);
    for (i = 0; i < 2000; ++i) {
        struct timespec pause = {0, 5000000};
        size = sizeof names;
        if (SKF_EnumDev(1, names, &size) == SAR_OK && names[0] != '\0')
            break;
        nanosleep(&pause, NULL);
    }
    if ((rv = SKF_ConnectDev(names, &dev)) != SAR_OK)
        return Fail("connect", 0, rv);
    for (i = 0; i < 16; ++i)
        keptKey[i] = (BYTE)(0xC0 + i * 7 + getpid());
    for (i = 0; i < kBlock; ++i)
        plain[i] = (BYTE)(i * 3 + 1);
    if ((rv = SKF_SetSymmKey(dev, keptKey, SGD_SM4_ECB, &kept)) != SAR_OK)
        return Fail("set the kept key", 0, rv);
    for (round = 0; round < rounds; ++round) {
        BYTE freshKey[16];
        HANDLE fresh = NULL;
        for (i = 0; i < 16; ++i)
            freshKey[i] = (BYTE)(round * 13 + i + getpid() * 5);
        if ((rv = SKF_SetSymmKey(dev, freshKey, SGD_SM4_ECB, &fresh)) != SAR_OK)
            return Fail("set a fresh key", round, rv);
        if ((rv = Cipher(kept, 1, plain, out)) != SAR_OK)
            return Fail("encrypt with the kept key", round, rv);
        if (!OpenSslSm4Ecb(keptKey, 1, plain, want) || memcmp(out, want, kBlock) != 0)
            return Fail("the kept key's cipher text differs from OpenSSL's", round, 0);
        if ((rv = Cipher(fresh, 1, plain, out)) != SAR_OK)
            return Fail("encrypt with the fresh key", round, rv);
        if (!OpenSslSm4Ecb(freshKey, 1, plain, want) || memcmp(out, want, kBlock) != 0)
            return Fail("the fresh key's cipher text differs from OpenSSL's", round, 0);
        if (!OpenSslSm4Ecb(keptKey, 1, plain, want) || (rv = Cipher(kept, 0, want, out)) != SAR_OK)
            return Fail("decrypt with the kept key", round, rv);
        if (memcmp(out, plain, kBlock) != 0)
            return Fail("the kept key decrypted something else", round, 0);
        if ((rv = SKF_CloseHandle(fresh)) != SAR_OK)
            return Fail("close the fresh key", round, rv);
    }
    SKF_CloseHandle(kept);
    SKF_DisConnectDev(dev);
    return 0;
}
