/*
 * Runs one PKCS#11 round of a soak worker thread on one slot. P11Round opens a read-write session,
 * logs in and makes a few service calls. Then, depending on which words the rounds string
 * contains, it runs the data-object rounds, the signature round and the cipher round, and closes
 * the session. Every library call goes through Timed so that its code and time reach the counts. A
 * failing call just ends its step, since the token may be pulled at any time. Only results that
 * contradict OpenSSL or what was just written are reported through Wrong. KeptDataObject feeds the
 * Journal that is read back after the soak.
 */
#include "soak_counts.h"
#include "soak_reference.h"
#include "soak_rounds.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace keycore::soak {

namespace {

// The objects of one search (at most 16).
std::vector<CK_OBJECT_HANDLE> FindObjects(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session,
                                          std::vector<CK_ATTRIBUTE> search, CK_RV* pRv) {
    // A search returns at most 16 handles, and any further matches go unseen. C_FindObjectsFinal
    // runs whenever the init succeeded, so the session is free for the next search. Its own result
    // is only counted, and *pRv keeps the C_FindObjects result.
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG count = 0;
    *pRv = Timed("C_FindObjectsInit", [&] { return p11->C_FindObjectsInit(session, search.data(), search.size()); });
    if (*pRv != CKR_OK)
        return {};
    *pRv = Timed("C_FindObjects", [&] { return p11->C_FindObjects(session, found.data(), found.size(), &count); });
    Timed("C_FindObjectsFinal", [&] { return p11->C_FindObjectsFinal(session); });
    found.resize(*pRv == CKR_OK ? count : 0);
    return found;
}

// `call` names the call in the result counts: an object another process may destroy meanwhile is
// read under a name of its own, because CKR_OBJECT_HANDLE_INVALID is then the right answer.
CK_RV ReadAttribute(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE>* pValue, const char* call = "C_GetAttributeValue") {
    // The read takes two passes. The first, with no buffer, learns the length and the second fills
    // a buffer of that size. A length over 4096 is returned as CKR_GENERAL_ERROR without the
    // second call.
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    CK_RV rv = Timed(call, [&] { return p11->C_GetAttributeValue(session, object, &attribute, 1); });
    if (rv != CKR_OK || attribute.ulValueLen > 4096)
        return rv != CKR_OK ? rv : CKR_GENERAL_ERROR;
    pValue->assign(attribute.ulValueLen, 0);
    attribute.pValue = pValue->data();
    return Timed(call, [&] { return p11->C_GetAttributeValue(session, object, &attribute, 1); });
}

// A token data object of this thread: created, found by its label, read back, destroyed. The objects
// of processes that were killed before they destroyed theirs go too, so that they do not pile up.
void DataObjectRound(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, std::mt19937& random, int thread) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    // A label of this round alone: an object a failed destroy left (its token was pulled) is another.
    static thread_local unsigned round = 0;
    ++round;
    char label[48];
    std::snprintf(label, sizeof label, "soak-%d-%d-%u", static_cast<int>(getpid()), thread, round);
    CK_BYTE value[48];
    for (CK_BYTE& b : value)
        b = static_cast<CK_BYTE>(random());
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                 {CKA_TOKEN, &yes, 1},
                                 {CKA_LABEL, label, std::strlen(label)},
                                 {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv = Timed("C_CreateObject", [&] { return p11->C_CreateObject(session, attributes, 4, &object); });
    // Without the object there is nothing to search for, read or destroy.
    if (rv != CKR_OK)
        return;
    const std::vector<CK_OBJECT_HANDLE> found =
        FindObjects(p11, session, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_LABEL, label, std::strlen(label)}},
                    &rv);
    // A search that failed is not a wrong result. Only a successful search that finds anything
    // other than exactly this object is.
    if (rv == CKR_OK && (found.size() != 1 || found[0] != object)) {
        std::fprintf(stderr, "soak worker %d: made object %lx, the search found %zu: %lx\n", static_cast<int>(getpid()),
                     object, found.size(), found.empty() ? 0UL : found[0]);
        Wrong("a data object just made is not found by its label, or found twice");
    }
    std::vector<CK_BYTE> back;
    // A read that fails is only counted. A read that succeeds must match the 48 bytes that were
    // written.
    if (ReadAttribute(p11, session, object, CKA_VALUE, &back) == CKR_OK &&
        (back.size() != sizeof value || std::memcmp(back.data(), value, sizeof value) != 0))
        Wrong("a data object reads back other bytes");
    // The result is only counted. If the destroy fails, the object stays under this round's label
    // and a later round's sweep removes it.
    Timed("C_DestroyObject", [&] { return p11->C_DestroyObject(session, object); });

    // The sweep looks at up to 16 data objects of any label on the token.
    for (CK_OBJECT_HANDLE other : FindObjects(p11, session, {{CKA_CLASS, &dataClass, sizeof dataClass}}, &rv)) {
        std::vector<CK_BYTE> text;
        if (ReadAttribute(p11, session, other, CKA_LABEL, &text, "C_GetAttributeValue.shared") != CKR_OK)
            continue;
        const std::string name(text.begin(), text.end());
        int pid = 0, ownerThread = 0;
        unsigned ownerRound = 0;
        bool leftByUs = false;
        // A soak label of this thread from an earlier round is its own leftover. A keep label, or
        // a soak label of another thread or process, goes only when its process is LeftBehind. Any
        // other label is left alone. The object of the current round was already destroyed above.
        if (std::sscanf(name.c_str(), "soak-%d-%d-%u", &pid, &ownerThread, &ownerRound) == 3)
            leftByUs = pid == getpid() && ownerThread == thread && ownerRound != round;
        else if (std::sscanf(name.c_str(), "keep-%d-%d", &pid, &ownerThread) != 2)
            continue;
        if (leftByUs || LeftBehind(pid))
            Timed("C_DestroyObject.shared", [&] { return p11->C_DestroyObject(session, other); });
    }
}

// The token's soak key pair (made by the first round that finds none): a signature over random data,
// checked by OpenSSL with the public key the token gives.
void SignatureRound(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, std::mt19937& random) {
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
    char label[] = "soak-rsa";
    CK_RV rv = CKR_OK;
    std::vector<CK_OBJECT_HANDLE> privateKeys = FindObjects(
        p11, session, {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_LABEL, label, sizeof label - 1}}, &rv);
    std::vector<CK_OBJECT_HANDLE> publicKeys = FindObjects(
        p11, session, {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_LABEL, label, sizeof label - 1}}, &rv);
    if (rv != CKR_OK)
        return;
    // When either half is missing, a new pair is made: 1024-bit RSA with exponent 0x010001 as
    // token objects labelled soak-rsa, the private half marked private and able to sign.
    if (privateKeys.empty() || publicKeys.empty()) {
        CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 1024;
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
        CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                         {CKA_MODULUS_BITS, &bits, sizeof bits},
                                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                         {CKA_LABEL, label, sizeof label - 1}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1},
                                          {CKA_PRIVATE, &yes, 1},
                                          {CKA_SIGN, &yes, 1},
                                          {CKA_LABEL, label, sizeof label - 1}};
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        rv = Timed("C_GenerateKeyPair", [&] { return p11->C_GenerateKeyPair(session, &generation, publicTemplate, 4, privateTemplate, 4, &publicKey,
                                    &privateKey); });
        if (rv != CKR_OK)
            return;
        // The new handles take the place of the search results for the rest of the round.
        privateKeys = {privateKey};
        publicKeys = {publicKey};
    }
    // Several rounds may have made a pair at once: the first private key found, and the public key
    // with its modulus.
    std::vector<CK_BYTE> modulus, exponent;
    // A private object read while the login is gone (a replug) answers CKR_GENERAL_ERROR.
    if (ReadAttribute(p11, session, privateKeys[0], CKA_MODULUS, &modulus, "C_GetAttributeValue.private") != CKR_OK)
        return;
    CK_OBJECT_HANDLE publicKey = 0;
    bool allRead = true;
    // Every public key with the label is read. One whose modulus equals the private key's becomes
    // the partner, and when several match the last one is kept.
    for (CK_OBJECT_HANDLE candidate : publicKeys) {
        std::vector<CK_BYTE> candidateModulus;
        if (ReadAttribute(p11, session, candidate, CKA_MODULUS, &candidateModulus) != CKR_OK)
            allRead = false;
        else if (candidateModulus == modulus)
            publicKey = candidate;
    }
    if (publicKey == 0) {
        // Only a search whose every key could be read (the token stayed) tells that the partner is missing.
        if (allRead)
            Wrong("a private key without its public key");
        return;
    }
    if (ReadAttribute(p11, session, publicKey, CKA_PUBLIC_EXPONENT, &exponent) != CKR_OK)
        return;
    // 64 random bytes are signed with SHA-256 RSA PKCS#1 v1.5. The 512-byte buffer holds a
    // signature of a key up to 4096 bits.
    CK_BYTE data[64];
    for (CK_BYTE& b : data)
        b = static_cast<CK_BYTE>(random());
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    rv = Timed("C_SignInit", [&] { return p11->C_SignInit(session, &mechanism, privateKeys[0]); });
    if (rv != CKR_OK)
        return;
    CK_BYTE signature[512];
    CK_ULONG signatureLen = sizeof signature;
    rv = Timed("C_Sign", [&] { return p11->C_Sign(session, data, sizeof data, signature, &signatureLen); });
    if (rv != CKR_OK)
        return;
    // OpenSSL checks with the modulus and exponent the token reported.
    if (!RsaSha256Verifies(modulus, exponent, data, sizeof data, signature, signatureLen))
        Wrong("a signature OpenSSL does not verify");
    // The token's own verification is only counted. Its result never leads to Wrong.
    rv = Timed("C_VerifyInit", [&] { return p11->C_VerifyInit(session, &mechanism, publicKey); });
    if (rv == CKR_OK) {
        rv = Timed("C_Verify", [&] { return p11->C_Verify(session, data, sizeof data, signature, signatureLen); });
    }
}

// A session AES key: CBC with padding, compared with OpenSSL, and decrypted back.
void CipherRound(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, std::mt19937& random) {
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE key[16], iv[16], plain[100];
    for (CK_BYTE* p : {key, iv})
        for (int i = 0; i < 16; ++i)
            p[i] = static_cast<CK_BYTE>(random());
    for (CK_BYTE& b : plain)
        b = static_cast<CK_BYTE>(random());
    // CKA_TOKEN is left out, so under PKCS#11 the key is a session object.
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                 {CKA_KEY_TYPE, &aes, sizeof aes},
                                 {CKA_VALUE, key, sizeof key},
                                 {CKA_ENCRYPT, &yes, 1},
                                 {CKA_DECRYPT, &yes, 1}};
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv = Timed("C_CreateObject", [&] { return p11->C_CreateObject(session, attributes, 5, &object); });
    if (rv != CKR_OK)
        return;
    CK_MECHANISM mechanism{CKM_AES_CBC_PAD, iv, sizeof iv};
    // The 100 bytes are padded to 112 (seven 16-byte blocks), which fits the 128-byte buffers.
    CK_BYTE cipher[128], back[128];
    CK_ULONG cipherLen = sizeof cipher, backLen = sizeof back;
    rv = Timed("C_EncryptInit", [&] { return p11->C_EncryptInit(session, &mechanism, object); });
    if (rv == CKR_OK) {
        rv = Timed("C_Encrypt", [&] { return p11->C_Encrypt(session, plain, sizeof plain, cipher, &cipherLen); });
    }
    if (rv == CKR_OK) {
        std::vector<CK_BYTE> expected;
        // The comparison runs only when OpenSSL gave a result. A failing AesCbcPad is not reported
        // as wrong.
        if (AesCbcPad(key, iv, plain, sizeof plain, &expected) &&
            (expected.size() != cipherLen || std::memcmp(expected.data(), cipher, cipherLen) != 0))
            Wrong("an AES cipher text differs from OpenSSL's");
        rv = Timed("C_DecryptInit", [&] { return p11->C_DecryptInit(session, &mechanism, object); });
        if (rv == CKR_OK) {
            rv = Timed("C_Decrypt", [&] { return p11->C_Decrypt(session, cipher, cipherLen, back, &backLen); });
            if (rv == CKR_OK && (backLen != sizeof plain || std::memcmp(back, plain, sizeof plain) != 0))
                Wrong("AES decryption does not give the plain text back");
        }
    }
    // Runs whenever the key was created, whatever happened to the encryption in between.
    Timed("C_DestroyObject", [&] { return p11->C_DestroyObject(session, object); });
}

// The thread's kept data object on this token: made once, its value rewritten every round, checked
// after the soak. A search that finds it twice (a creation whose answer was lost to a pull, then
// made again) keeps the first and destroys the others.
void KeptDataObject(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, const std::string& serial,
                    std::mt19937& random, int thread, Journal& journal) {
    // An empty serial (C_GetTokenInfo failed) gives no journal key, so nothing is written.
    if (serial.empty())
        return;
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    char label[48];
    // The label is the same every round, "keep-PID-THREAD", so each thread has one kept object per
    // token.
    std::snprintf(label, sizeof label, "keep-%d-%d", static_cast<int>(getpid()), thread);
    std::vector<CK_BYTE> value(40);
    for (CK_BYTE& b : value)
        b = static_cast<CK_BYTE>(random());
    CK_RV rv = CKR_OK;
    const std::vector<CK_OBJECT_HANDLE> found = FindObjects(
        p11, session, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_LABEL, label, std::strlen(label)}}, &rv);
    if (rv != CKR_OK) {
        return; // nothing was written
    }
    // All but the first object found are destroyed. A destroy that fails leaves its duplicate for
    // the next round's search.
    for (size_t i = 1; i < found.size(); ++i)
        Timed("C_DestroyObject", [&] { return p11->C_DestroyObject(session, found[i]); });
    if (found.empty()) {
        // CKA_PRIVATE is false so that the read-back after the soak can find and read the object
        // without a login.
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                     {CKA_TOKEN, &yes, 1},
                                     {CKA_PRIVATE, &no, 1},
                                     {CKA_LABEL, label, std::strlen(label)},
                                     {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE object = 0;
        rv = Timed("C_CreateObject", [&] { return p11->C_CreateObject(session, attributes, 5, &object); });
    } else {
        CK_ATTRIBUTE attribute{CKA_VALUE, value.data(), value.size()};
        rv = Timed("C_SetAttributeValue", [&] { return p11->C_SetAttributeValue(session, found[0], &attribute, 1); });
    }
    // The journal gets the value whether or not the write succeeded. A failed create or set leaves
    // the entry uncertain, so it is not saved.
    journal.Written(KeptKind::DataObject, serial, label, value, rv == CKR_OK);
}

// Trims the trailing space padding of the fixed-width serial field. Only spaces are stripped.
std::string TokenSerial(const CK_TOKEN_INFO& info) {
    std::string serial(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    serial.erase(serial.find_last_not_of(' ') + 1);
    return serial;
}

} // namespace

void P11Round(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slot, std::mt19937& random, int thread, Journal& journal,
              const std::string& rounds) {
    CK_SESSION_HANDLE session = 0;
    // A read-write session is needed because the data and key rounds create token objects.
    CK_RV rv = Timed("C_OpenSession", [&] {
        return p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    });
    if (rv != CKR_OK)
        return;
    CK_UTF8CHAR pin[] = "12345678";
    // The login result is only counted, and the round goes on either way. Steps that need the
    // login then fail, and their codes show up in the counts.
    Timed("C_Login", [&] {
        // Another thread of the process may have logged the token in already.
        const CK_RV login = p11->C_Login(session, CKU_USER, pin, 8);
        return login == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : login;
    });
    CK_BYTE bytes[64];
    // The random bytes are not checked. Only the call's code and time are counted.
    Timed("C_GenerateRandom", [&] { return p11->C_GenerateRandom(session, bytes, sizeof bytes); });
    CK_TOKEN_INFO info{};
    rv = Timed("C_GetTokenInfo", [&] { return p11->C_GetTokenInfo(slot, &info); });
    // An empty serial makes KeptDataObject skip its write this round.
    const std::string serial = rv == CKR_OK ? TokenSerial(info) : std::string();
    CK_SESSION_INFO sessionInfo;
    Timed("C_GetSessionInfo", [&] { return p11->C_GetSessionInfo(session, &sessionInfo); });
    // The rounds string is matched by substring. For example, "data,cipher" runs the data-object
    // rounds and the cipher round but not the signature round.
    if (rounds.find("data") != std::string::npos) {
        DataObjectRound(p11, session, random, thread);
        KeptDataObject(p11, session, serial, random, thread, journal);
    }
    if (rounds.find("sign") != std::string::npos)
        SignatureRound(p11, session, random);
    if (rounds.find("cipher") != std::string::npos)
        CipherRound(p11, session, random);
    // Closing is counted like any other call. The session is closed whichever steps failed before.
    Timed("C_CloseSession", [&] { return p11->C_CloseSession(session); });
}

} // namespace keycore::soak
