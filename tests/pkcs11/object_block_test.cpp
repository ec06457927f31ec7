// The object model without a token: attribute values and matching, reading and changing attributes,
// creation templates, and the object block that token objects are stored as.
#include "pkcs11/obj_template.h"
#include "pkcs11/p11_attr_types.h"
#include "pkcs11/p11_obj_attr.h"
#include "pkcs11/p11_obj_base.h"
#include "pkcs11/p11_obj_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace keycore {
namespace {

using Bytes = std::vector<CK_BYTE>;

// Builds a template entry from a constant value. The cast is needed because pValue is a non-const
// pointer; entries whose buffers the code under test must fill are given writable arrays instead.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}

// Appends the four bytes least significant first, so 0x11223344 becomes 44 33 22 11.
void PutLe32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<CK_BYTE>(value >> (8 * i)));
}

// One record of an object block as these tests expect it: type and length as 32-bit little-endian
// numbers, then the value. Record(CKA_LABEL, {'x'}) gives 03 00 00 00 01 00 00 00 78, nine bytes.
Bytes Record(uint32_t type, const Bytes& value) {
    Bytes out;
    PutLe32(out, type);
    PutLe32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Joins parts in the order given; the block tests compare byte for byte, so the order of the
// records matters.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A missing attribute fails the expectation, so a comparison with an empty Bytes() also checks
// that the attribute exists, with an empty value.
Bytes Value(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
    Bytes out;
    EXPECT_TRUE(object.GetBytesAttr(type, &out)) << std::hex << type;
    return out;
}

// A data object with its defaults, as the store makes one before loading its file.
std::unique_ptr<CP11Obj_Data> NewDataObject() {
    // The data objects below depend on the defaults made here: CKA_CLASS, CKA_PRIVATE and the
    // flags seen in the block layout test, and an empty CKA_APPLICATION.
    auto object = std::make_unique<CP11Obj_Data>(1);
    EXPECT_EQ(object->CreateDefaultAttrs(), CKR_OK);
    return object;
}

// Handle 5 is used by default because GetObjBlock refuses 0, 0xFFFF and 0x60000001, as
// RefusedOutsideItsLimits shows.
Bytes BlockOf(CP11ObjBase& object, CK_OBJECT_HANDLE handle = 5) {
    object.SetHandle(handle);
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    // Only a token object has a block, so callers set CKA_TOKEN to true first. If this fails,
    // block stays null and size 0, and the result below is empty.
    EXPECT_TRUE(object.GetObjBlock(&block, &size, 0));
    return Bytes(block, block + size);
}

// ---- attributes ----

TEST(ObjectAttribute, SetValueReplacesAndEmptiesTheValue) {
    CP11ObjAttr attr;
    const CK_BYTE longer[] = {1, 2, 3, 4, 5, 6};
    CK_ATTRIBUTE entry = Attr(CKA_LABEL, longer, sizeof(longer));
    // Initialize takes both the type and the value from the entry.
    ASSERT_EQ(attr.Initialize(&entry), CKR_OK);
    EXPECT_EQ(attr.GetType(), static_cast<CK_ATTRIBUTE_TYPE>(CKA_LABEL));
    const CK_BYTE shorter[] = {9, 8};
    // Two bytes go into a buffer that already holds six.
    ASSERT_EQ(attr.SetValue(shorter, sizeof(shorter)), CKR_OK);
    EXPECT_EQ(Bytes(attr.GetValue(), attr.GetValue() + attr.GetLength()), Bytes({9, 8}));
    // The buffer is kept, and nothing of the longer old value remains in it.
    ASSERT_GE(attr.GetCapacity(), 6u);
    // Reading six bytes past the two-byte length is valid only because the capacity was just
    // asserted to be at least 6. The zeros show that the old bytes 3 to 6 were cleared.
    EXPECT_EQ(Bytes(attr.GetValue(), attr.GetValue() + 6), Bytes({9, 8, 0, 0, 0, 0}));
    // A null value with length 0 is allowed: it empties the value and zeroes the buffer.
    ASSERT_EQ(attr.SetValue(nullptr, 0), CKR_OK);
    EXPECT_EQ(attr.GetLength(), 0u);
    EXPECT_EQ(Bytes(attr.GetValue(), attr.GetValue() + 2), Bytes({0, 0}));
    // A null value with a non-zero length is refused.
    EXPECT_EQ(attr.SetValue(nullptr, 3), CKR_ARGUMENTS_BAD);
}

TEST(ObjectAttribute, AnImpossibleLengthIsOutOfMemoryNotACrash) {
    CP11ObjAttr attr;
    const CK_BYTE byte = 1;
    // The largest CK_ULONG is given as the length of a one-byte value; SetValue must answer
    // CKR_HOST_MEMORY.
    EXPECT_EQ(attr.SetValue(&byte, ~static_cast<CK_ULONG>(0)), CKR_HOST_MEMORY);
}

TEST(ObjectAttribute, MatchRules) {
    const CK_ULONG dataClass8 = CKO_DATA;
    const CK_ULONG certClass8 = CKO_CERTIFICATE;
    // The class as a loaded block holds it, four zero bytes; CKO_DATA is 0.
    const CK_BYTE dataClass4[] = {0, 0, 0, 0};
    // 2^32 has the same low four bytes as CKO_DATA. Its refusal shows that Match checks the upper
    // half too when it compares 8 bytes with 4.
    const CK_ULONG high = 0x100000000UL;
    // A DER INTEGER: tag 0x02, length 3, content 01 02 03. The next line is that content without
    // tag and length, and it matches too.
    const CK_BYTE serialDer[] = {0x02, 0x03, 0x01, 0x02, 0x03};
    const CK_BYTE serialContent[] = {0x01, 0x02, 0x03};
    const CK_BYTE serialOther[] = {0x01, 0x02, 0x04};
    // Declares nine content bytes but holds only one, so it cannot be read as DER.
    const CK_BYTE serialBroken[] = {0x02, 0x09, 0x01};
    struct Case {
        const char* name;
        CK_ATTRIBUTE stored;
        CK_ATTRIBUTE wanted;
        bool matches;
    } cases[] = {
        {"8-byte class against stored 4 bytes", Attr(CKA_CLASS, dataClass4, 4), Attr(CKA_CLASS, &dataClass8, 8), true},
        {"other class against stored 4 bytes", Attr(CKA_CLASS, dataClass4, 4), Attr(CKA_CLASS, &certClass8, 8), false},
        {"high half set against stored 4 bytes", Attr(CKA_CLASS, dataClass4, 4), Attr(CKA_CLASS, &high, 8), false},
        {"8 against 8", Attr(CKA_CLASS, &dataClass8, 8), Attr(CKA_CLASS, &dataClass8, 8), true},
        {"other type", Attr(CKA_CLASS, &dataClass8, 8), Attr(CKA_KEY_TYPE, &dataClass8, 8), false},
        {"other length", Attr(CKA_LABEL, "abc", 3), Attr(CKA_LABEL, "ab", 2), false},
        {"serial as stored", Attr(CKA_SERIAL_NUMBER, serialDer, 5), Attr(CKA_SERIAL_NUMBER, serialDer, 5), true},
        {"serial as content", Attr(CKA_SERIAL_NUMBER, serialDer, 5), Attr(CKA_SERIAL_NUMBER, serialContent, 3), true},
        {"serial other content", Attr(CKA_SERIAL_NUMBER, serialDer, 5), Attr(CKA_SERIAL_NUMBER, serialOther, 3), false},
        {"serial whose DER length runs past the value", Attr(CKA_SERIAL_NUMBER, serialBroken, 3),
         Attr(CKA_SERIAL_NUMBER, serialContent, 1), false},
        {"null template value", Attr(CKA_LABEL, "abc", 3), Attr(CKA_LABEL, nullptr, 3), false},
    };
    // A fresh attribute for each case, so the cases do not affect each other.
    for (const Case& c : cases) {
        CP11ObjAttr attr;
        ASSERT_EQ(attr.Initialize(&c.stored), CKR_OK) << c.name;
        EXPECT_EQ(attr.Match(c.wanted), c.matches) << c.name;
    }
}

// ---- template readers ----

TEST(ObjectTemplate, ReadersTakeTheFirstEntryOfWellFormedValues) {
    // CKA_CLASS appears twice; the readers take the first entry, so the result is CKO_SECRET_KEY
    // and not CKO_DATA.
    const CK_ULONG first = CKO_SECRET_KEY, second = CKO_DATA;
    const CK_BBOOL yes = CK_TRUE;
    // A four-byte little-endian value; it is read into a full CK_ULONG as 0x1F.
    const CK_BYTE four[] = {0x1F, 0, 0, 0};
    const CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &first, 8), Attr(CKA_CLASS, &second, 8), Attr(CKA_TOKEN, &yes, 1),
                                 Attr(CKA_KEY_TYPE, four, 4), Attr(CKA_PRIVATE, &first, 8)};
    CK_ULONG number = 0;
    CK_BBOOL flag = CK_FALSE;
    EXPECT_TRUE(obj_GetAttrValue(tmpl, 5, CKA_CLASS, &number));
    EXPECT_EQ(number, static_cast<CK_ULONG>(CKO_SECRET_KEY));
    EXPECT_TRUE(obj_GetAttrValue(tmpl, 5, CKA_KEY_TYPE, &number));
    EXPECT_EQ(number, 0x1FUL);
    EXPECT_TRUE(obj_GetAttrValue(tmpl, 5, CKA_TOKEN, &flag));
    EXPECT_EQ(flag, CK_TRUE);
    // CKA_PRIVATE here holds 8 bytes, so the CK_BBOOL reader refuses it instead of reading its
    // first byte.
    EXPECT_FALSE(obj_GetAttrValue(tmpl, 5, CKA_PRIVATE, &flag)) << "an 8-byte value is no CK_BBOOL";
    EXPECT_FALSE(obj_GetAttrValue(tmpl, 5, CKA_LABEL, &number));
    CK_ATTRIBUTE out{};
    EXPECT_TRUE(obj_GetAttr(tmpl, 5, CKA_CLASS, &out));
    // obj_GetAttr hands back the entry itself, whose pValue still points at the caller's variable.
    EXPECT_EQ(out.pValue, &first);
    EXPECT_FALSE(obj_GetAttr(tmpl, 5, CKA_VALUE, &out));
}

// ---- adding and reading attributes ----

TEST(ObjectAttributes, ATypeGivenTwiceIsRefusedAndTheEntriesBeforeItStay) {
    CP11ObjBase object;
    const CK_BBOOL yes = CK_TRUE;
    const CK_ATTRIBUTE tmpl[] = {Attr(CKA_TOKEN, &yes, 1), Attr(CKA_LABEL, "a", 1), Attr(CKA_LABEL, "b", 1)};
    // The third entry repeats CKA_LABEL. The call fails with CKR_GENERAL_ERROR, but the two
    // entries before it were already added, as the checks below show.
    EXPECT_EQ(object.AddAttributes(tmpl, 3), CKR_GENERAL_ERROR);
    EXPECT_TRUE(object.HasAttr(CKA_TOKEN));
    EXPECT_EQ(Value(object, CKA_LABEL), Bytes({'a'}));
    EXPECT_TRUE(object.IsOnToken());
    // SetAttributes refuses the same duplicate.
    EXPECT_EQ(object.SetAttributes(tmpl, 3), CKR_GENERAL_ERROR);
    // A null template and a count of zero are both refused.
    EXPECT_EQ(object.AddAttributes(nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(object.AddAttributes(tmpl, 0), CKR_ARGUMENTS_BAD);
}

TEST(ObjectAttributes, FlagsFollowTokenAndPrivate) {
    CP11ObjBase object;
    // A bare object counts as private and not on the token until those attributes say otherwise.
    EXPECT_TRUE(object.IsPrivate());
    EXPECT_FALSE(object.IsOnToken());
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const CK_ATTRIBUTE tmpl[] = {Attr(CKA_TOKEN, &yes, 1), Attr(CKA_PRIVATE, &no, 1)};
    ASSERT_EQ(object.SetAttributes(tmpl, 2), CKR_OK);
    EXPECT_TRUE(object.IsOnToken());
    EXPECT_FALSE(object.IsPrivate());
    ASSERT_EQ(object.SetAttr(CKA_PRIVATE, &yes, 1), CKR_OK);
    EXPECT_TRUE(object.IsPrivate());
    // SetAttr changes only an attribute the object already has; CKA_LABEL was never added, so it
    // gives CKR_TEMPLATE_INCOMPLETE. SetAttributes above added new types.
    EXPECT_EQ(object.SetAttr(CKA_LABEL, "x", 1), CKR_TEMPLATE_INCOMPLETE);
}

TEST(ObjectAttributes, ReadersForTheStore) {
    CP11ObjBase object;
    // The same number in two widths: 8 bytes here and four little-endian bytes on the next line.
    // GetULongAttr reads both as 0x1234.
    const CK_ULONG eight = 0x1234;
    const CK_BYTE four[] = {0x34, 0x12, 0, 0};
    const CK_BBOOL yes = CK_TRUE;
    // The label has a NUL inside it; GetTextAttr stops there and gives "ab".
    const char text[] = {'a', 'b', 0, 'c'};
    const CK_ATTRIBUTE tmpl[] = {Attr(CKA_VALUE_LEN, &eight, 8), Attr(CKA_MODULUS_BITS, four, 4),
                                 Attr(CKA_LABEL, text, 4),       Attr(CKA_TOKEN, &yes, 1),
                                 Attr(CKA_ID, "xyz", 3),         Attr(CKA_CLASS, "ab", 2)};
    ASSERT_EQ(object.SetAttributes(tmpl, 6), CKR_OK);
    CK_ULONG number = 0;
    EXPECT_TRUE(object.GetULongAttr(CKA_VALUE_LEN, &number));
    EXPECT_EQ(number, 0x1234u);
    number = 0;
    EXPECT_TRUE(object.GetULongAttr(CKA_MODULUS_BITS, &number));
    EXPECT_EQ(number, 0x1234u);
    // A two-byte class fits neither width, so the number reader fails and GetObjectClass reports
    // CK_UNAVAILABLE_INFORMATION.
    EXPECT_FALSE(object.GetULongAttr(CKA_CLASS, &number)) << "two bytes are no CK_ULONG";
    EXPECT_EQ(object.GetObjectClass(), CK_UNAVAILABLE_INFORMATION);
    CK_BBOOL flag = CK_FALSE;
    EXPECT_TRUE(object.GetBoolAttr(CKA_TOKEN, &flag));
    EXPECT_EQ(flag, CK_TRUE);
    // A three-byte value is not a CK_BBOOL. The text reader still accepts it below.
    EXPECT_FALSE(object.GetBoolAttr(CKA_ID, &flag));
    std::string label;
    EXPECT_TRUE(object.GetTextAttr(CKA_LABEL, &label));
    EXPECT_EQ(label, "ab");
    EXPECT_TRUE(object.GetTextAttr(CKA_ID, &label));
    EXPECT_EQ(label, "xyz");
    EXPECT_FALSE(object.GetTextAttr(CKA_SUBJECT, &label));
    object.SetCreatorSession(7);
    EXPECT_EQ(object.GetCreatorSession(), 7u);
}

// ---- GetAttributeValue and SetAttributeValue ----

TEST(ObjectGetAttributeValue, UnknownTypeAndShortBufferTogetherStillFillEveryOtherEntry) {
    auto object = NewDataObject();
    ASSERT_EQ(object->SetAttr(CKA_LABEL, "label", 5), CKR_OK);
    CK_BYTE shortBuf[2];
    CK_BYTE labelBuf[16];
    CK_BYTE classBuf[8];
    // Four entries: a type a data object lacks, a 2-byte buffer for the 5-byte label, a large
    // buffer for CKA_APPLICATION, and an 8-byte buffer for the class.
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_MODULUS, nullptr, 0), Attr(CKA_LABEL, shortBuf, 2),
                           Attr(CKA_APPLICATION, labelBuf, 16), Attr(CKA_CLASS, classBuf, 8)};
    ASSERT_EQ(object->SetAttr(CKA_APPLICATION, "app", 3), CKR_OK);
    // The unknown type decides the return code, but every other entry is still handled. The short
    // buffer gets the needed length 5, the application value is copied, and the class reports 8.
    EXPECT_EQ(object->GetAttributeValue(tmpl, 4), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(tmpl[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(tmpl[1].ulValueLen, 5u);
    EXPECT_EQ(tmpl[2].ulValueLen, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(labelBuf), 3), "app");
    EXPECT_EQ(tmpl[3].ulValueLen, 8u);
    // Without the unknown type the short buffer decides.
    tmpl[1].ulValueLen = 2;
    // tmpl + 1 leaves out the unknown type. Its length is set back to 2 first because the call
    // above overwrote it with 5.
    EXPECT_EQ(object->GetAttributeValue(tmpl + 1, 3), CKR_BUFFER_TOO_SMALL);
}

TEST(ObjectGetAttributeValue, ClassTypesComeBackAsEightBytesAfterALoad) {
    auto object = NewDataObject();
    // Both numeric values are stored in four bytes, as they are in a block: class 0 and
    // CKA_VALUE_LEN 0x20.
    const Bytes block = Concat({Record(CKA_CLASS, {0, 0, 0, 0}), Record(CKA_VALUE_LEN, {0x20, 0, 0, 0})});
    // The first argument names the file's kind; LoadKeepsTheRecordsBeforeOneThatRunsPastTheEnd
    // passes false for the private kind.
    ASSERT_EQ(object->LoadUpdateObject(true, block.data(), block.size()), CKR_OK);
    ASSERT_EQ(object->GetAttr(CKA_CLASS)->GetLength(), 4u);

    // All ones, so a write of only four bytes would leave the upper half set and fail the
    // comparison with CKO_DATA.
    CK_ULONG objClass = 0xFFFFFFFFFFFFFFFFUL;
    CK_BYTE valueLen[8] = {0};
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, nullptr, 0), Attr(CKA_VALUE_LEN, nullptr, 0)};
    // With null values only the lengths come back. The class is widened to 8 bytes, while
    // CKA_VALUE_LEN keeps its stored 4.
    ASSERT_EQ(object->GetAttributeValue(tmpl, 2), CKR_OK);
    EXPECT_EQ(tmpl[0].ulValueLen, 8u);
    EXPECT_EQ(tmpl[1].ulValueLen, 4u);
    tmpl[0].pValue = &objClass;
    tmpl[1].pValue = valueLen;
    // An 8-byte buffer for CKA_VALUE_LEN, yet the length that comes back is 4.
    tmpl[1].ulValueLen = 8;
    ASSERT_EQ(object->GetAttributeValue(tmpl, 2), CKR_OK);
    EXPECT_EQ(objClass, static_cast<CK_ULONG>(CKO_DATA));
    EXPECT_EQ(tmpl[0].ulValueLen, 8u);
    EXPECT_EQ(tmpl[1].ulValueLen, 4u);
    EXPECT_EQ(valueLen[0], 0x20);

    // A 4-byte buffer cannot take the 8-byte class: it is too small, and nothing is written past it.
    CK_BYTE guarded[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    CK_ATTRIBUTE small = Attr(CKA_CLASS, guarded, 4);
    EXPECT_EQ(object->GetAttributeValue(&small, 1), CKR_BUFFER_TOO_SMALL);
    // The needed length is reported, and byte 4 shows that nothing was written past the four bytes
    // offered.
    EXPECT_EQ(small.ulValueLen, 8u);
    EXPECT_EQ(guarded[4], 0xAA);
}

TEST(ObjectGetAttributeValue, SensitiveValuesAreWithheld) {
    CP11ObjBase object;
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const CK_BYTE secret[] = {1, 2, 3, 4};
    // CKA_SENSITIVE and CKA_EXTRACTABLE are both true; CKA_VALUE and CKA_PRIME_1 hold the secret.
    const CK_ATTRIBUTE attrs[] = {Attr(CKA_SENSITIVE, &yes, 1), Attr(CKA_EXTRACTABLE, &yes, 1),
                                  Attr(CKA_VALUE, secret, 4), Attr(CKA_PRIME_1, secret, 4), Attr(CKA_LABEL, "l", 1)};
    ASSERT_EQ(object.SetAttributes(attrs, 5), CKR_OK);
    CK_BYTE buf[3][8];
    CK_BYTE tiny[1];
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_VALUE, buf[0], 8), Attr(CKA_PRIME_1, buf[1], 8), Attr(CKA_LABEL, buf[2], 8)};
    // Both secret entries come back as CK_UNAVAILABLE_INFORMATION, and the label is still filled
    // with its one byte.
    EXPECT_EQ(object.GetAttributeValue(tmpl, 3), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(tmpl[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(tmpl[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(tmpl[2].ulValueLen, 1u);
    // Sensitivity outranks a short buffer of another entry.
    CK_ATTRIBUTE mixed[] = {Attr(CKA_VALUE, buf[0], 8), Attr(CKA_LABEL, tiny, 0)};
    // The label buffer has length 0, which is too small, yet the answer is
    // CKR_ATTRIBUTE_SENSITIVE.
    EXPECT_EQ(object.GetAttributeValue(mixed, 2), CKR_ATTRIBUTE_SENSITIVE);

    // CKA_VALUE is also withheld from a key that may not leave; it is readable otherwise.
    ASSERT_EQ(object.SetAttr(CKA_SENSITIVE, &no, 1), CKR_OK);
    CK_ATTRIBUTE value = Attr(CKA_VALUE, buf[0], 8);
    // Not sensitive and still extractable: the 4-byte value is returned.
    EXPECT_EQ(object.GetAttributeValue(&value, 1), CKR_OK);
    EXPECT_EQ(value.ulValueLen, 4u);
    ASSERT_EQ(object.SetAttr(CKA_EXTRACTABLE, &no, 1), CKR_OK);
    // The previous call left the length at 4, so it is set back to the buffer's 8.
    value.ulValueLen = 8;
    EXPECT_EQ(object.GetAttributeValue(&value, 1), CKR_ATTRIBUTE_SENSITIVE);
}

TEST(ObjectSetAttributeValue, StopsAtTheFirstErrorKeepingEarlierChanges) {
    auto object = NewDataObject();
    const CK_ULONG category = 1;
    // CKA_LABEL is accepted, CKA_MODULUS is missing from a data object, and CKA_APPLICATION is
    // never reached.
    const CK_ATTRIBUTE tmpl[] = {Attr(CKA_LABEL, "new", 3), Attr(CKA_MODULUS, "m", 1), Attr(CKA_APPLICATION, "a", 1)};
    EXPECT_EQ(object->SetAttributeValue(tmpl, 3), CKR_TEMPLATE_INCOMPLETE);
    // The label change made before the failure is kept, and the application value keeps its empty
    // default.
    EXPECT_EQ(Value(*object, CKA_LABEL), Bytes({'n', 'e', 'w'}));
    EXPECT_EQ(Value(*object, CKA_APPLICATION), Bytes());
    // This type is refused as read-only rather than as missing.
    const CK_ATTRIBUTE readOnly = Attr(CKA_CERTIFICATE_CATEGORY, &category, 8);
    EXPECT_EQ(object->SetAttributeValue(&readOnly, 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(object->SetAttributeValue(nullptr, 1), CKR_ARGUMENTS_BAD);
}

// ---- ModifyObject ----

TEST(ObjectModify, TemplateValidationAndWhatMayBeAdded) {
    const CK_ULONG dataClass = CKO_DATA;
    const CK_BBOOL yes = CK_TRUE;
    // An 8-byte true value, to check that the boolean types accept only one byte.
    const CK_ULONG wideBool = 1;
    const CK_BYTE vendorValue[] = {7};
    struct Case {
        const char* name;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV expected;
    } cases[] = {
        {"defaults overridden", {Attr(CKA_LABEL, "x", 1), Attr(CKA_TOKEN, &yes, 1)}, CKR_OK},
        {"class of 4 bytes", {Attr(CKA_CLASS, &dataClass, 4)}, CKR_ARGUMENTS_BAD},
        {"certificate type of 1 byte", {Attr(CKA_CERTIFICATE_TYPE, &yes, 1)}, CKR_ARGUMENTS_BAD},
        {"token of 8 bytes", {Attr(CKA_TOKEN, &wideBool, 8)}, CKR_ARGUMENTS_BAD},
        {"modifiable of 8 bytes", {Attr(CKA_MODIFIABLE, &wideBool, 8)}, CKR_ARGUMENTS_BAD},
        {"standard type the class lacks", {Attr(CKA_MODULUS, "m", 1)}, CKR_TEMPLATE_INCONSISTENT},
        {"vendor type is added", {Attr(0x80001234UL, vendorValue, 1)}, CKR_OK},
        {"null value with a length", {Attr(CKA_LABEL, nullptr, 4)}, CKR_ARGUMENTS_BAD},
    };
    // Each case starts from a fresh object with defaults, so an accepted change cannot affect the
    // next case.
    for (const Case& c : cases) {
        auto object = NewDataObject();
        EXPECT_EQ(object->ModifyObject(c.tmpl.data(), c.tmpl.size()), c.expected) << c.name;
    }
    // This checks that an accepted vendor type is really stored, not only answered with CKR_OK.
    auto object = NewDataObject();
    const CK_ATTRIBUTE vendor = Attr(0x80001234UL, vendorValue, 1);
    ASSERT_EQ(object->ModifyObject(&vendor, 1), CKR_OK);
    EXPECT_EQ(Value(*object, 0x80001234UL), Bytes({7}));

    CP11ObjBase empty;
    // A bare object without defaults refuses even a vendor type.
    EXPECT_EQ(empty.ModifyObject(&vendor, 1), CKR_TEMPLATE_INCOMPLETE);
}

TEST(ObjectModify, SecretKeyValueLengthMustSuitTheKeyType) {
    struct Case {
        CK_KEY_TYPE keyType;
        CK_ULONG length;
        bool accepted;
    } cases[] = {
        {CKK_DES3, 16, false},        {CKK_DES3, 24, true},
        {CKK_DES, 8, true},           {CKK_DES, 7, false},
        {CKK_DES2, 16, true},         {CKK_DES2, 24, false},
        {CKK_AES, 16, true},          {CKK_AES, 24, true},
        {CKK_AES, 32, true},          {CKK_AES, 20, false},
        {CKK_RC2, 128, true},         {CKK_RC2, 129, false},
        {CKK_RC4, 256, true},         {CKK_RC4, 257, false},
        {CKK_RC5, 255, true},         {CKK_RC5, 256, false},
        {CKK_VENDOR_SSF33, 16, true}, {CKK_VENDOR_SSF33, 8, false},
        {CKK_VENDOR_SCB2, 32, false}, {CKK_GENERIC_SECRET, 1000, true},
    };
    const CK_ULONG secretClass = CKO_SECRET_KEY;
    // 1000 bytes covers the longest length in the table; each case passes only c.length of them.
    const std::vector<CK_BYTE> value(1000, 0x5A);
    for (const Case& c : cases) {
        // An attribute holder with the attributes a key would have; the length check does not depend on it.
        CP11ObjBase object;
        const CK_ATTRIBUTE holder[] = {Attr(CKA_CLASS, &secretClass, 8), Attr(CKA_KEY_TYPE, &c.keyType, 8),
                                       Attr(CKA_VALUE, nullptr, 0)};
        ASSERT_EQ(object.SetAttributes(holder, 3), CKR_OK);
        const CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &secretClass, 8), Attr(CKA_KEY_TYPE, &c.keyType, 8),
                                     Attr(CKA_VALUE, value.data(), c.length)};
        // A length the key type does not allow gives CKR_ARGUMENTS_BAD. The table pairs lengths on
        // either side of a limit, for example DES 8 accepted and 7 refused, or RC5 255 accepted
        // and 256 refused.
        EXPECT_EQ(object.ModifyObject(tmpl, 3), c.accepted ? CKR_OK : CKR_ARGUMENTS_BAD)
            << "key type " << std::hex << c.keyType << std::dec << " length " << c.length;
    }
}

// ---- the object block ----

TEST(ObjectBlock, DataObjectLayoutRecordByRecord) {
    auto object = NewDataObject();
    const CK_BBOOL yes = CK_TRUE;
    ASSERT_EQ(object->SetAttr(CKA_TOKEN, &yes, 1), CKR_OK);
    ASSERT_EQ(object->SetAttr(CKA_LABEL, "abc", 3), CKR_OK);
    // A 17-byte vendor attribute. It is written last because vendor types are above the standard
    // ones.
    ASSERT_EQ(object->SetAttr(CKA_KV_FILE_NAME, "DATA_0123456789AB", 17), CKR_OK);
    // In ascending type order; CKA_TOKEN and empty values are not written; the class is 4 bytes.
    const Bytes expected =
        Concat({Record(CKA_CLASS, {0, 0, 0, 0}), Record(CKA_PRIVATE, {0}), Record(CKA_LABEL, {'a', 'b', 'c'}),
                Record(CKA_MODIFIABLE, {1}), Record(CKA_COPYABLE, {1}), Record(CKA_DESTROYABLE, {1}),
                Record(CKA_KV_FILE_NAME,
                       Bytes({'D', 'A', 'T', 'A', '_', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B'}))});
    // The order follows the type numbers: CKA_CLASS 0, CKA_PRIVATE 2, CKA_LABEL 3, then
    // CKA_MODIFIABLE, CKA_COPYABLE and CKA_DESTROYABLE. The empty CKA_APPLICATION is left out.
    EXPECT_EQ(BlockOf(*object), expected);
}

TEST(ObjectBlock, ElevenTypesAreWrittenAsFourBytes) {
    const CK_ATTRIBUTE_TYPE fourByteTypes[] = {
        CKA_CLASS,      CKA_CERTIFICATE_TYPE, CKA_ATTR_TYPES,    CKA_CERTIFICATE_CATEGORY,
        CKA_KEY_TYPE,   CKA_MODULUS_BITS,     CKA_PRIME_BITS,    CKA_SUB_PRIME_BITS,
        CKA_VALUE_BITS, CKA_VALUE_LEN,        CKA_MECHANISM_TYPE};
    for (CK_ATTRIBUTE_TYPE type : fourByteTypes) {
        CP11ObjBase object;
        const CK_BBOOL yes = CK_TRUE;
        // Only the low half is kept, written least significant first: 88 77 66 55.
        const CK_ULONG value = 0x1122334455667788UL;
        // CKA_TOKEN makes a block possible but is not written, so the block is the single 12-byte
        // record.
        const CK_ATTRIBUTE tmpl[] = {Attr(CKA_TOKEN, &yes, 1), Attr(type, &value, 8)};
        ASSERT_EQ(object.SetAttributes(tmpl, 2), CKR_OK);
        EXPECT_EQ(BlockOf(object), Record(static_cast<uint32_t>(type), {0x88, 0x77, 0x66, 0x55})) << std::hex << type;
    }
}

TEST(ObjectBlock, RefusedOutsideItsLimits) {
    auto object = NewDataObject();
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    object->SetHandle(5);
    // A fresh data object is not on the token, so GetObjBlock fails.
    EXPECT_FALSE(object->GetObjBlock(&block, &size, 0)) << "a session object has no block";
    const CK_BBOOL yes = CK_TRUE;
    ASSERT_EQ(object->SetAttr(CKA_TOKEN, &yes, 1), CKR_OK);
    EXPECT_TRUE(object->GetObjBlock(&block, &size, 0));
    // Null output pointers are refused.
    EXPECT_FALSE(object->GetObjBlock(nullptr, &size, 0));
    EXPECT_FALSE(object->GetObjBlock(&block, nullptr, 0));
    // These handles are refused; 0xFFFE below is accepted.
    for (CK_OBJECT_HANDLE handle : {CK_OBJECT_HANDLE(0), CK_OBJECT_HANDLE(0xFFFF), CK_OBJECT_HANDLE(0x60000001)}) {
        object->SetHandle(handle);
        EXPECT_FALSE(object->GetObjBlock(&block, &size, 0)) << handle;
    }
    object->SetHandle(0xFFFE);
    // The estimate counts the full value: 0xFFFF bytes in all is the most a block may take.
    const std::vector<CK_BYTE> big(0x10000, 1);
    // 0x10000 bytes alone are over the 0xFFFF limit. The 0x1000 bytes set next fit.
    ASSERT_EQ(object->SetAttr(CKA_VALUE, big.data(), big.size()), CKR_OK);
    EXPECT_FALSE(object->GetObjBlock(&block, &size, 0));
    ASSERT_EQ(object->SetAttr(CKA_VALUE, big.data(), 0x1000), CKR_OK);
    EXPECT_TRUE(object->GetObjBlock(&block, &size, 0));

    CP11ObjBase many;
    std::vector<CK_ATTRIBUTE> tmpl;
    tmpl.push_back(Attr(CKA_TOKEN, &yes, 1));
    // Together with CKA_TOKEN this makes 254 attributes. The empty values are not written, yet
    // they still count towards the limit.
    for (CK_ULONG i = 0; i < 253; ++i)
        tmpl.push_back(Attr(0x80000000UL + i, nullptr, 0));
    ASSERT_EQ(many.SetAttributes(tmpl.data(), tmpl.size()), CKR_OK);
    many.SetHandle(3);
    EXPECT_TRUE(many.GetObjBlock(&block, &size, 0)) << "254 attributes are allowed";
    // 0x90000000 is outside the 253 vendor types above, so AddAttributes does not refuse it as a
    // duplicate.
    const CK_ATTRIBUTE one = Attr(0x90000000UL, nullptr, 0);
    ASSERT_EQ(many.AddAttributes(&one, 1), CKR_OK);
    EXPECT_FALSE(many.GetObjBlock(&block, &size, 0)) << "255 attributes are not";
}

TEST(ObjectBlock, ABlockLoadsBackIntoAnEqualObject) {
    auto original = NewDataObject();
    const CK_BBOOL yes = CK_TRUE;
    const CK_BYTE value[] = {0, 1, 2, 0xFF};
    ASSERT_EQ(original->SetAttr(CKA_TOKEN, &yes, 1), CKR_OK);
    ASSERT_EQ(original->SetAttr(CKA_PRIVATE, &yes, 1), CKR_OK);
    ASSERT_EQ(original->SetAttr(CKA_VALUE, value, 4), CKR_OK);
    ASSERT_EQ(original->SetAttr(CKA_LABEL, "round trip", 10), CKR_OK);
    const Bytes block = BlockOf(*original);

    auto loaded = NewDataObject();
    // The stored CKA_PRIVATE wins over the one the loader sets from the file's kind.
    ASSERT_EQ(loaded->LoadUpdateObject(true, block.data(), block.size()), CKR_OK);
    EXPECT_TRUE(loaded->IsOnToken());
    EXPECT_TRUE(loaded->IsPrivate());
    EXPECT_EQ(Value(*loaded, CKA_VALUE), Bytes(value, value + 4));
    EXPECT_EQ(Value(*loaded, CKA_LABEL), Value(*original, CKA_LABEL));
    // Writing the loaded object gives the same bytes again, so loading and writing are inverse for
    // this object.
    EXPECT_EQ(BlockOf(*loaded), block);
}

TEST(ObjectBlock, LoadKeepsTheRecordsBeforeOneThatRunsPastTheEnd) {
    auto object = NewDataObject();
    Bytes block = Concat({Record(CKA_LABEL, {'o', 'k'}), Record(CKA_APPLICATION, {'a', 'p', 'p'})});
    // Dropping the last byte makes the CKA_APPLICATION record claim 3 bytes while only 2 remain.
    block.resize(block.size() - 1);
    // The load still succeeds. The label before the damaged record is taken, and the application
    // value keeps its default.
    ASSERT_EQ(object->LoadUpdateObject(false, block.data(), block.size()), CKR_OK);
    EXPECT_EQ(Value(*object, CKA_LABEL), Bytes({'o', 'k'}));
    EXPECT_EQ(Value(*object, CKA_APPLICATION), Bytes());
    // The block holds no CKA_TOKEN, yet the loaded object is on the token.
    EXPECT_TRUE(object->IsOnToken());
    EXPECT_TRUE(object->IsPrivate()) << "a file of the private kind with no stored CKA_PRIVATE";
}

TEST(ObjectBlock, LoadEdgeCases) {
    auto object = NewDataObject();
    // A null block with a length is refused, and so is a length of zero on the next check.
    EXPECT_EQ(object->LoadUpdateObject(true, nullptr, 4), CKR_ARGUMENTS_BAD);
    const Bytes label = Record(CKA_LABEL, {'x'});
    EXPECT_EQ(object->LoadUpdateObject(true, label.data(), 0), CKR_ARGUMENTS_BAD);
    CP11ObjBase bare;
    // A bare object without defaults cannot take the label, so the load fails.
    EXPECT_EQ(bare.LoadUpdateObject(true, label.data(), label.size()), CKR_TEMPLATE_INCOMPLETE);

    // A short 4-byte-type record is read as far as it goes; a record of a type the object lacks is added;
    // a stored CKA_TOKEN cannot take the object off the token.
    const Bytes block =
        Concat({Record(CKA_CLASS, {0x07}), Record(0x80000055UL, {1, 2}), Record(CKA_TOKEN, {0}), Record(CKA_ID, {})});
    ASSERT_EQ(object->LoadUpdateObject(true, block.data(), block.size()), CKR_OK);
    // The one-byte class record is widened to four bytes: 07 00 00 00.
    EXPECT_EQ(Value(*object, CKA_CLASS), Bytes({7, 0, 0, 0}));
    EXPECT_EQ(Value(*object, 0x80000055UL), Bytes({1, 2}));
    // The stored CKA_TOKEN of 0 is ignored.
    EXPECT_TRUE(object->IsOnToken());
}

TEST(ObjectBlock, TlvToAttrAddsAnUnknownTypeInsteadOfLosingIt) {
    auto object = NewDataObject();
    const Bytes block = Concat({Record(CKA_LABEL, {'l'}), Record(0x80000077UL, {9, 9, 9})});
    // Besides reading the records, TlvToAttr puts the object on the token.
    ASSERT_EQ(object->TlvToAttr(block.data(), block.size()), CKR_OK);
    EXPECT_EQ(Value(*object, CKA_LABEL), Bytes({'l'}));
    EXPECT_EQ(Value(*object, 0x80000077UL), Bytes({9, 9, 9}));
    EXPECT_TRUE(object->IsOnToken());
    // Written out again, the added record is still there.
    const Bytes again = BlockOf(*object);
    const Bytes added = Record(0x80000077UL, {9, 9, 9});
    // The record is searched for anywhere because its place among the default records depends on
    // the type order.
    EXPECT_NE(std::search(again.begin(), again.end(), added.begin(), added.end()), again.end());
}

TEST(ObjectBlock, TlvToAttrRefusesADamagedBlockWithoutChangingAnything) {
    auto object = NewDataObject();
    const Bytes good = Record(CKA_LABEL, {'n', 'e', 'w'});
    Bytes runsPast = Concat({good, Record(CKA_APPLICATION, {'a', 'b'})});
    runsPast.pop_back();
    Bytes shortTail = good;
    // Three bytes after a good record, fewer than the 8 a record header needs.
    shortTail.insert(shortTail.end(), {0x03, 0, 0});
    // Unlike LoadUpdateObject, TlvToAttr refuses the whole damaged block: the good label before
    // the damage is not taken, and the object stays off the token.
    for (const Bytes& block : {runsPast, shortTail}) {
        EXPECT_EQ(object->TlvToAttr(block.data(), block.size()), CKR_DATA_INVALID);
        EXPECT_EQ(Value(*object, CKA_LABEL), Bytes());
        EXPECT_FALSE(object->IsOnToken());
    }
    // A null block is refused with CKR_ARGUMENTS_BAD, not CKR_DATA_INVALID.
    EXPECT_EQ(object->TlvToAttr(nullptr, 8), CKR_ARGUMENTS_BAD);
    CP11ObjBase bare;
    EXPECT_EQ(bare.TlvToAttr(good.data(), good.size()), CKR_TEMPLATE_INCOMPLETE);
}

TEST(ObjectSearch, LoadedObjectMatchesAnApplicationTemplate) {
    auto object = NewDataObject();
    const Bytes block = Concat({Record(CKA_CLASS, {0, 0, 0, 0}), Record(CKA_LABEL, {'f', 'i', 'n', 'd'})});
    ASSERT_EQ(object->LoadUpdateObject(true, block.data(), block.size()), CKR_OK);
    const CK_ULONG dataClass = CKO_DATA, certClass = CKO_CERTIFICATE;
    // The 8-byte class in the template matches the 4-byte class loaded from the block.
    const CK_ATTRIBUTE both[] = {Attr(CKA_CLASS, &dataClass, 8), Attr(CKA_LABEL, "find", 4)};
    EXPECT_TRUE(object->MatchesTemplate(both, 2));
    // An empty template matches any object.
    EXPECT_TRUE(object->MatchesTemplate(nullptr, 0));
    const CK_ATTRIBUTE otherClass[] = {Attr(CKA_CLASS, &certClass, 8)};
    EXPECT_FALSE(object->MatchesTemplate(otherClass, 1));
    const CK_ATTRIBUTE absent[] = {Attr(CKA_MODULUS, "m", 1)};
    // A template type the object lacks means no match.
    EXPECT_FALSE(object->MatchesTemplate(absent, 1));
}

TEST(ObjectBase, BaseBehaviourOfTheVirtualOperations) {
    CP11ObjBase object;
    EXPECT_EQ(object.CreateDefaultAttrs(), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(object.SetContainerName("c"), CKR_FUNCTION_NOT_SUPPORTED);
    // CKA_TOKEN is not a stored attribute, which matches its absence from every block above.
    EXPECT_FALSE(object.IsStoredAttr(CKA_TOKEN));
    EXPECT_TRUE(object.IsStoredAttr(CKA_VALUE));
    EXPECT_EQ(object.GetClassText(), "Obj_base");
}

} // namespace
} // namespace keycore
