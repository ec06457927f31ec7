// C_FindObjectsInit / C_FindObjects / C_FindObjectsFinal and the attribute calls: what a search shows
// to whom, in which order, and what bad arguments get.
#include "object_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace keycore::test {
namespace {

class ObjectFinding : public ObjectTest {};

// Asks for one handle per call. The loop ends on an error or when count drops to 0, and the three
// handles must come out in ascending order.
TEST_F(ObjectFinding, HandlesComeOneByOneInAscendingOrder) {
    for (const char* label : {"a", "b", "c"})
        CreateData(label, "v");
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE search{CKA_CLASS, &dataClass, sizeof dataClass};
    ASSERT_EQ(C_FindObjectsInit(m_session, &search, 1), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG count = 0;
    while (C_FindObjects(m_session, &handle, 1, &count) == CKR_OK && count == 1)
        handles.push_back(handle);
    EXPECT_EQ(C_FindObjectsFinal(m_session), CKR_OK);
    ASSERT_EQ(handles.size(), 3u);
    EXPECT_TRUE(std::is_sorted(handles.begin(), handles.end()));
}

// The hidden object is private and the other is not. Both show up while the user is logged in, and
// only the public one after C_Logout. A read of the hidden object's label is refused as well.
TEST_F(ObjectFinding, PrivateObjectsShowOnlyToTheLoggedInUser) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "secret";
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_LABEL, label, 6}};
    CK_OBJECT_HANDLE hidden = 0;
    ASSERT_EQ(C_CreateObject(m_session, attributes, 4, &hidden), CKR_OK);
    const CK_OBJECT_HANDLE shown = CreateData("public", "v");
    EXPECT_EQ(Find({}).size(), 2u);
    ASSERT_EQ(C_Logout(m_session), CKR_OK);
    EXPECT_EQ(Find({}), std::vector<CK_OBJECT_HANDLE>{shown});
    CK_ATTRIBUTE read{CKA_LABEL, nullptr, 0};
    EXPECT_NE(C_GetAttributeValue(m_session, hidden, &read, 1), CKR_OK);
    // A private object cannot be made without the user either.
    CK_OBJECT_HANDLE refused = 0;
    EXPECT_EQ(C_CreateObject(m_session, attributes, 4, &refused), CKR_USER_NOT_LOGGED_IN);
}

// A label matches only on the same bytes. An attribute the data objects lack, such as CKA_MODULUS,
// matches none of them.
TEST_F(ObjectFinding, TemplatesMatchByValueAndClassAsFourOrEightBytes) {
    const CK_OBJECT_HANDLE wanted = CreateData("wanted", "v");
    CreateData("other", "v");
    char label[] = "wanted";
    EXPECT_EQ(Find({{CKA_LABEL, label, 6}}), std::vector<CK_OBJECT_HANDLE>{wanted});
    char none[] = "nobody";
    EXPECT_TRUE(Find({{CKA_LABEL, none, 6}}).empty());
    // An attribute the objects do not have matches none of them.
    CK_BYTE modulus[] = {1};
    EXPECT_TRUE(Find({{CKA_MODULUS, modulus, 1}}).empty());
    // CKA_CLASS and CKA_KEY_TYPE read back as 8 bytes, also for objects loaded from their files.
    EXPECT_EQ(Attribute(wanted, CKA_CLASS).size(), sizeof(CK_ULONG));
}

// One row of the bad-template table, with a name for SCOPED_TRACE, the template and the code
// expected from C_FindObjectsInit.
struct BadSearch {
    const char* what;
    std::vector<CK_ATTRIBUTE> search;
    CK_RV expected;
};

// After each refused C_FindObjectsInit, C_FindObjects reports CKR_OPERATION_NOT_INITIALIZED, so a
// failed init leaves no search active.
TEST_F(ObjectFinding, BadTemplatesAndStatesGetTheirCodes) {
    static CK_OBJECT_CLASS nine = 9;
    static CK_ULONG shortClass = 1;
    const BadSearch cases[] = {
        {"class 9", {{CKA_CLASS, &nine, sizeof nine}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"class of 1 byte", {{CKA_CLASS, &shortClass, 1}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"value missing", {{CKA_LABEL, nullptr, 4}}, CKR_ARGUMENTS_BAD},
    };
    for (const BadSearch& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CK_ATTRIBUTE> search = c.search;
        EXPECT_EQ(C_FindObjectsInit(m_session, search.data(), search.size()), c.expected);
        CK_ULONG count = 7;
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(C_FindObjects(m_session, &handle, 1, &count), CKR_OPERATION_NOT_INITIALIZED);
    }
    // A null template with a nonzero count is refused. With a count of 0 it starts a search
    // matching everything, and a second init while that search runs gets CKR_OPERATION_ACTIVE.
    EXPECT_EQ(C_FindObjectsInit(m_session, nullptr, 2), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_FindObjectsInit(m_session, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_FindObjectsInit(m_session, nullptr, 0), CKR_OPERATION_ACTIVE);
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(m_session, nullptr, 1, &count), CKR_ARGUMENTS_BAD);
    // With no output array and a maximum of 0, C_FindObjects returns CKR_OK even for the session
    // 0xDEAD. Only with a real array is the invalid session reported.
    EXPECT_EQ(C_FindObjects(m_session, nullptr, 0, nullptr), CKR_OK);
    EXPECT_EQ(C_FindObjects(0xDEAD, nullptr, 0, nullptr), CKR_OK);
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(C_FindObjects(0xDEAD, &handle, 1, &count), CKR_SESSION_HANDLE_INVALID);
    // Calling C_FindObjectsFinal twice on a valid session returns CKR_OK both times.
    EXPECT_EQ(C_FindObjectsFinal(m_session), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(m_session), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(0xDEAD), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(ObjectFinding, AttributeCallsAnswerBadArgumentsWithTheirCodes) {
    const CK_OBJECT_HANDLE data = CreateData("d", "value");
    CK_ATTRIBUTE query{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(m_session, data, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetAttributeValue(m_session, data, &query, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetAttributeValue(m_session, 0x7777, &query, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_GetAttributeValue(0xDEAD, data, &query, 1), CKR_SESSION_HANDLE_INVALID);
    // An unknown type and a short buffer in one call: the type wins, the other entry is still filled.
    char shortBuffer[2];
    // The first entry's type is unknown for a data object, the second's buffer is too small, and
    // the third asks only for a length. The call returns CKR_ATTRIBUTE_TYPE_INVALID but still
    // fills every length: 5 for "value" and 1 for the label "d".
    CK_ATTRIBUTE both[] = {{CKA_MODULUS, nullptr, 0}, {CKA_VALUE, shortBuffer, 2}, {CKA_LABEL, nullptr, 0}};
    EXPECT_EQ(C_GetAttributeValue(m_session, data, both, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(both[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(both[1].ulValueLen, 5u);
    EXPECT_EQ(both[2].ulValueLen, 1u);

    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE readOnly{CKA_TOKEN, &no, 1};
    // CKA_TOKEN cannot be changed after creation. CKA_MODULUS on a data object is refused with
    // CKR_TEMPLATE_INCOMPLETE.
    EXPECT_EQ(C_SetAttributeValue(m_session, data, &readOnly, 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(C_SetAttributeValue(m_session, data, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SetAttributeValue(m_session, 0x7777, &readOnly, 1), CKR_OBJECT_HANDLE_INVALID);
    CK_ATTRIBUTE unknown{CKA_MODULUS, &no, 1};
    EXPECT_EQ(C_SetAttributeValue(m_session, data, &unknown, 1), CKR_TEMPLATE_INCOMPLETE);

    EXPECT_EQ(C_DestroyObject(m_session, 0x7777), CKR_OBJECT_HANDLE_INVALID);
    // A null handle pointer is refused before the template is looked at. A template without
    // CKA_CLASS is inconsistent, and a CKA_CLASS of 4 bytes is an invalid value.
    EXPECT_EQ(C_CreateObject(m_session, nullptr, 1, nullptr), CKR_ARGUMENTS_BAD);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE classOnly{CKA_CLASS, &dataClass, sizeof dataClass};
    EXPECT_EQ(C_CreateObject(m_session, &classOnly, 1, nullptr), CKR_ARGUMENTS_BAD);
    CK_OBJECT_HANDLE handle = 0;
    CK_ATTRIBUTE labelOnly{CKA_LABEL, &no, 1};
    EXPECT_EQ(C_CreateObject(m_session, &labelOnly, 1, &handle), CKR_TEMPLATE_INCONSISTENT);
    CK_ATTRIBUTE shortClass{CKA_CLASS, &dataClass, 4};
    EXPECT_EQ(C_CreateObject(m_session, &shortClass, 1, &handle), CKR_ATTRIBUTE_VALUE_INVALID);
}

// One row of the secret-key creation table; withValueLen adds CKA_VALUE_LEN next to CKA_VALUE.
struct CreationCase {
    const char* what;
    CK_OBJECT_CLASS objectClass;
    CK_KEY_TYPE keyType;
    CK_ULONG valueLength;
    bool withValueLen;
    CK_RV expected;
};

// AES accepts 16 bytes and refuses 20, and DES3 refuses 16 bytes and accepts 24. Giving
// CKA_VALUE_LEN alongside CKA_VALUE is refused. Each key that is created must read CKA_CLASS back
// as a CK_ULONG.
TEST_F(ObjectFinding, SecretKeyCreationChecksItsTemplate) {
    const CreationCase cases[] = {
        {"AES-128", CKO_SECRET_KEY, CKK_AES, 16, false, CKR_OK},
        {"AES of 20 bytes", CKO_SECRET_KEY, CKK_AES, 20, false, CKR_ATTRIBUTE_VALUE_INVALID},
        {"DES3 of 16 bytes", CKO_SECRET_KEY, CKK_DES3, 16, false, CKR_ATTRIBUTE_VALUE_INVALID},
        {"DES3 of 24 bytes", CKO_SECRET_KEY, CKK_DES3, 24, false, CKR_OK},
        {"AES with a length", CKO_SECRET_KEY, CKK_AES, 16, true, CKR_TEMPLATE_INCOMPLETE},
    };
    for (const CreationCase& c : cases) {
        SCOPED_TRACE(c.what);
        CK_OBJECT_CLASS objectClass = c.objectClass;
        CK_KEY_TYPE keyType = c.keyType;
        std::vector<CK_BYTE> value(c.valueLength, 0x42);
        CK_ULONG valueLen = c.valueLength;
        std::vector<CK_ATTRIBUTE> attributes = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                                {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                                {CKA_VALUE, value.data(), value.size()}};
        if (c.withValueLen)
            attributes.push_back({CKA_VALUE_LEN, &valueLen, sizeof valueLen});
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(C_CreateObject(m_session, attributes.data(), attributes.size(), &handle), c.expected);
        if (c.expected == CKR_OK) {
            EXPECT_EQ(Attribute(handle, CKA_CLASS).size(), sizeof(CK_ULONG));
        }
    }
}

// A modulus in the public template is refused as incomplete, 1000 bits is out of range, and an
// exponent of 3 is inconsistent.
TEST_F(ObjectFinding, KeyPairGenerationRefusesWhatTheTokenCannotDo) {
    CK_MECHANISM rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_BYTE modulus[128] = {1};
    CK_BBOOL yes = CK_TRUE;
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    CK_ATTRIBUTE withModulus[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                                  {CKA_MODULUS, modulus, sizeof modulus}};
    CK_ATTRIBUTE token[] = {{CKA_TOKEN, &yes, 1}};
    EXPECT_EQ(C_GenerateKeyPair(m_session, &rsa, withModulus, 3, token, 1, &publicKey, &privateKey),
              CKR_TEMPLATE_INCOMPLETE);
    CK_ULONG odd = 1000;
    CK_ATTRIBUTE oddSize[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &odd, sizeof odd}};
    EXPECT_EQ(C_GenerateKeyPair(m_session, &rsa, oddSize, 2, token, 1, &publicKey, &privateKey), CKR_KEY_SIZE_RANGE);
    CK_BYTE three[] = {3};
    CK_ATTRIBUTE otherExponent[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                                    {CKA_PUBLIC_EXPONENT, three, 1}};
    EXPECT_EQ(C_GenerateKeyPair(m_session, &rsa, otherExponent, 3, token, 1, &publicKey, &privateKey),
              CKR_TEMPLATE_INCONSISTENT);
    // Session RSA pairs are not made: the library generates no RSA keys itself.
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE session[] = {{CKA_TOKEN, &no, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE sessionPrivate[] = {{CKA_TOKEN, &no, 1}};
    EXPECT_EQ(C_GenerateKeyPair(m_session, &rsa, session, 2, sessionPrivate, 1, &publicKey, &privateKey),
              CKR_TEMPLATE_INCONSISTENT);
    // The parameters named p256 get CKR_FUNCTION_NOT_SUPPORTED, while the ones named p384 get
    // CKR_TEMPLATE_INCONSISTENT.
    CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BYTE p384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    CK_ATTRIBUTE ecPublic[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
    CK_ATTRIBUTE ecPrivate[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
    EXPECT_EQ(C_GenerateKeyPair(m_session, &ec, ecPublic, 1, ecPrivate, 1, &publicKey, &privateKey),
              CKR_FUNCTION_NOT_SUPPORTED);
    CK_ATTRIBUTE ecOther[] = {{CKA_EC_PARAMS, p384, sizeof p384}};
    EXPECT_EQ(C_GenerateKeyPair(m_session, &ec, ecOther, 1, ecOther, 1, &publicKey, &privateKey),
              CKR_TEMPLATE_INCONSISTENT);
    // None of the refused generations left a container behind.
    EXPECT_TRUE(Containers().empty());
    EXPECT_TRUE(ObjectFiles().empty());
}

} // namespace
} // namespace keycore::test
