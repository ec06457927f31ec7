// The object factory: every registered class and sub-type, what the factory refuses, and the default
// templates of the classes it makes.
#include "crypto/obj_keybase.h"
#include "pkcs11/obj_factory.h"
#include "pkcs11/p11_attr_types.h"
#include "pkcs11/p11_obj_cert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace keycore {
namespace {

using Bytes = std::vector<CK_BYTE>;

// Tests the factory that builds PKCS#11 objects from a class and a sub-type, either read from an
// attribute template or passed in directly. Small helpers build attributes, read an attribute back
// as bytes, and lay out a CK_ULONG as raw bytes for comparison. One test walks a table of every
// class and sub-type pair the factory should know, and checks the table's size against the
// factory's registry. The other tests cover the templates the factory refuses, sample default
// attribute values, extra attribute types, and a certificate object's stored attributes and
// container name.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}

// A missing attribute is recorded as a non-fatal failure naming the type in hex, and an empty
// vector is returned, so the caller's comparison still runs and reports the mismatch.
Bytes Value(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
    Bytes out;
    EXPECT_TRUE(object.GetBytesAttr(type, &out)) << std::hex << type;
    return out;
}

// The bytes are in host order and as wide as CK_ULONG, matching how CK_ULONG attributes such as
// CKA_KEY_TYPE are expected to be stored.
Bytes ULongBytes(CK_ULONG value) {
    Bytes out(sizeof(value));
    std::memcpy(out.data(), &value, sizeof(value));
    return out;
}

// Sub-type is 0 for data and mechanism objects, which take none; classText is the exact string
// GetClassText must return.
struct Registered {
    CK_OBJECT_CLASS objClass;
    CK_ULONG subType;
    const char* classText;
};

// The row count must equal ObjFactory::RegisteredTypes().size(), so registering a new type needs a
// new row here.
const Registered kRegistered[] = {
    {CKO_DATA, 0, "Data Object"},
    {CKO_CERTIFICATE, CKC_X_509, "Certificate Object"},
    {CKO_PUBLIC_KEY, CKK_RSA, "RSA Public Key Object"},
    {CKO_PRIVATE_KEY, CKK_RSA, "RSA Private Key Object"},
    {CKO_PUBLIC_KEY, CKK_EC, "ECC Public Key Object"},
    {CKO_PRIVATE_KEY, CKK_EC, "ECC Private Key Object"},
    {CKO_PUBLIC_KEY, CKK_DH, "DH Public Key Object"},
    {CKO_PRIVATE_KEY, CKK_DH, "DH Private Key Object"},
    {CKO_SECRET_KEY, CKK_GENERIC_SECRET, "General Secret Object"},
    {CKO_SECRET_KEY, CKK_RC2, "RC2 Object"},
    {CKO_SECRET_KEY, CKK_RC4, "RC4 Object"},
    {CKO_SECRET_KEY, CKK_DES, "DES Object"},
    {CKO_SECRET_KEY, CKK_DES3, "3DES Object"},
    {CKO_SECRET_KEY, CKK_AES, "AES Object"},
    {CKO_MECHANISM, 0, "Mech Object"},
};

TEST(ObjectFactory, EveryRegisteredTypeMakesItsClassFromATemplate) {
    for (const Registered& r : kRegistered) {
        // Length 8 gives the class in full; the refusal test shows a 4-byte key type is not read
        // as its value.
        std::vector<CK_ATTRIBUTE> tmpl{Attr(CKA_CLASS, &r.objClass, 8)};
        // Certificates take their sub-type from CKA_CERTIFICATE_TYPE and keys from CKA_KEY_TYPE;
        // data and mechanism templates get neither, because a data template carrying CKA_KEY_TYPE
        // is refused.
        if (r.objClass == CKO_CERTIFICATE)
            tmpl.push_back(Attr(CKA_CERTIFICATE_TYPE, &r.subType, 8));
        else if (r.objClass != CKO_DATA && r.objClass != CKO_MECHANISM)
            tmpl.push_back(Attr(CKA_KEY_TYPE, &r.subType, 8));
        // Slot 3 is arbitrary; it only has to reach the object unchanged.
        auto object = ObjFactory::CreateObject(tmpl.data(), tmpl.size(), 3);
        ASSERT_TRUE(object) << r.classText;
        EXPECT_EQ(object->GetClassText(), r.classText);
        EXPECT_EQ(object->GetSlotId(), 3u);
        EXPECT_TRUE(ObjFactory::HasCreator(r.objClass, r.subType));
        // Key classes are key objects with their operations.
        const bool isKey =
            r.objClass == CKO_PUBLIC_KEY || r.objClass == CKO_PRIVATE_KEY || r.objClass == CKO_SECRET_KEY;
        // Only the three key classes may yield a CKeyObject; data, certificate and mechanism
        // objects must not.
        EXPECT_EQ(dynamic_cast<CKeyObject*>(object.get()) != nullptr, isKey) << r.classText;
        // Mechanism objects are left out here; the default-template test checks their class
        // separately.
        if (r.objClass != CKO_MECHANISM) {
            EXPECT_EQ(object->GetObjectClass(), r.objClass) << r.classText;
        }
    }
    EXPECT_EQ(ObjFactory::RegisteredTypes().size(), std::size(kRegistered));
}

TEST(ObjectFactory, RefusesTemplatesItCannotPlace) {
    const CK_ULONG secret = CKO_SECRET_KEY, rc5 = CKK_RC5, data = CKO_DATA, aes = CKK_AES;
    const CK_ULONG privateKey = CKO_PRIVATE_KEY;
    const CK_BBOOL yes = CK_TRUE;
    const CK_ATTRIBUTE noClass[] = {Attr(CKA_TOKEN, &yes, 1)};
    // No CKA_CLASS, a null template and a zero count each give no object, with a valid slot.
    EXPECT_FALSE(ObjFactory::CreateObject(noClass, 1, 1));
    EXPECT_FALSE(ObjFactory::CreateObject(nullptr, 1, 1));
    EXPECT_FALSE(ObjFactory::CreateObject(noClass, 0, 1));
    const CK_ATTRIBUTE unknownKeyType[] = {Attr(CKA_CLASS, &secret, 8), Attr(CKA_KEY_TYPE, &rc5, 8)};
    // CKK_RC5 is not among the registered secret key types, so the pair has no creator.
    EXPECT_FALSE(ObjFactory::CreateObject(unknownKeyType, 2, 1));
    // Without CKA_KEY_TYPE the sub-type is 0, which is CKK_RSA.
    const CK_ATTRIBUTE noKeyType[] = {Attr(CKA_CLASS, &privateKey, 8)};
    auto rsa = ObjFactory::CreateObject(noKeyType, 1, 1);
    ASSERT_TRUE(rsa);
    EXPECT_EQ(rsa->GetClassText(), "RSA Private Key Object");
    const CK_ULONG shortKeyType = CKK_AES;
    // With only 4 bytes the key type is not taken as CKK_AES, and the sub-type falls back to 0 as
    // if absent.
    const CK_ATTRIBUTE fourByteKeyType[] = {Attr(CKA_CLASS, &secret, 8), Attr(CKA_KEY_TYPE, &shortKeyType, 4)};
    EXPECT_FALSE(ObjFactory::CreateObject(fourByteKeyType, 2, 1)) << "no secret key of sub-type 0";
    // A data object takes no sub-type, whatever the template says.
    const CK_ATTRIBUTE dataWithKeyType[] = {Attr(CKA_CLASS, &data, 8), Attr(CKA_KEY_TYPE, &aes, 8),
                                            Attr(CKA_LABEL, "d", 1)};
    EXPECT_FALSE(ObjFactory::CreateObject(dataWithKeyType, 3, 1)) << "CKA_KEY_TYPE is not a data attribute";
    const CK_ATTRIBUTE dataOnly[] = {Attr(CKA_CLASS, &data, 8), Attr(CKA_LABEL, "d", 1)};
    auto object = ObjFactory::CreateObject(dataOnly, 2, 1);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->GetClassText(), "Data Object");
    // The template is applied over the defaults; a failure of ModifyObject makes no object.
    const Bytes shortKey(16, 1);
    const CK_ULONG des3 = CKK_DES3;
    // A 16-byte CKA_VALUE does not fit a DES3 key, so applying the template fails after the
    // defaults were built.
    const CK_ATTRIBUTE badValue[] = {Attr(CKA_CLASS, &secret, 8), Attr(CKA_KEY_TYPE, &des3, 8),
                                     Attr(CKA_VALUE, shortKey.data(), 16)};
    EXPECT_FALSE(ObjFactory::CreateObject(badValue, 3, 1));
    std::unique_ptr<CP11ObjBase> none;
    // CreateObjectEx takes class and sub-type directly and returns a CK_RV; the same failed
    // template comes back as CKR_ARGUMENTS_BAD, not as a missing object.
    EXPECT_EQ(ObjFactory::CreateObjectEx(CKO_SECRET_KEY, CKK_DES3, badValue, 3, 1, &none), CKR_ARGUMENTS_BAD);
    // An unregistered pair is reported as CKR_TEMPLATE_INCOMPLETE even with an empty template.
    EXPECT_EQ(ObjFactory::CreateObjectEx(CKO_SECRET_KEY, CKK_RC5, nullptr, 0, 1, &none), CKR_TEMPLATE_INCOMPLETE);
}

TEST(ObjectFactory, DefaultTemplatesSpotChecked) {
    struct Expect {
        CK_OBJECT_CLASS objClass;
        CK_ULONG subType;
        CK_ATTRIBUTE_TYPE type;
        // An empty value means the attribute exists with zero length; an absent attribute fails
        // inside Value instead.
        Bytes value;
    } expectations[] = {
        {CKO_DATA, 0, CKA_MODIFIABLE, {1}},
        {CKO_DATA, 0, CKA_PRIVATE, {0}},
        {CKO_DATA, 0, CKA_KV_FILE_NAME, {}},
        {CKO_CERTIFICATE, CKC_X_509, CKA_CERTIFICATE_TYPE, ULongBytes(CKC_X_509)},
        {CKO_CERTIFICATE, CKC_X_509, CKA_TRUSTED, {1}},
        {CKO_CERTIFICATE, CKC_X_509, CKA_ENCRYPT, {1}},
        {CKO_CERTIFICATE, CKC_X_509, CKA_KV_CTN_ID, {}},
        {CKO_PUBLIC_KEY, CKK_RSA, CKA_REAL_KEY_INDEX, {0xFF}},
        {CKO_PUBLIC_KEY, CKK_RSA, CKA_WRAP, {1}},
        {CKO_PUBLIC_KEY, CKK_RSA, CKA_WRAP_TEMPLATE, {}},
        {CKO_PRIVATE_KEY, CKK_RSA, CKA_EXTRACTABLE, {0}},
        {CKO_PRIVATE_KEY, CKK_RSA, CKA_SENSITIVE, {1}},
        {CKO_PRIVATE_KEY, CKK_RSA, CKA_ALWAYS_AUTHENTICATE, {0}},
        {CKO_PRIVATE_KEY, CKK_EC, CKA_SIGN, {1}},
        {CKO_PRIVATE_KEY, CKK_EC, CKA_REAL_KEY_INDEX, {0xFF}},
        {CKO_PUBLIC_KEY, CKK_EC, CKA_VERIFY, {1}},
        {CKO_PUBLIC_KEY, CKK_DH, CKA_PRIVATE, {1}},
        {CKO_PRIVATE_KEY, CKK_DH, CKA_DERIVE, {1}},
        {CKO_SECRET_KEY, CKK_AES, CKA_KEY_TYPE, ULongBytes(CKK_AES)},
        {CKO_SECRET_KEY, CKK_AES, CKA_ENCRYPT, {1}},
        {CKO_SECRET_KEY, CKK_DES, CKA_SENSITIVE, {0}},
        {CKO_SECRET_KEY, CKK_RC4, CKA_WRAP_WITH_TRUSTED, {0}},
        {CKO_SECRET_KEY, CKK_GENERIC_SECRET, CKA_DERIVE, {1}},
        {CKO_SECRET_KEY, CKK_GENERIC_SECRET, CKA_ENCRYPT, {0}},
        {CKO_SECRET_KEY, CKK_GENERIC_SECRET, CKA_ALLOWED_MECHANISMS, {}},
    };
    for (const Expect& e : expectations) {
        // No template is applied, so every value read is the class's default.
        auto object = ObjFactory::CreateObject(e.objClass, e.subType, nullptr, 0, 1);
        ASSERT_TRUE(object) << std::hex << e.objClass << " " << e.subType;
        EXPECT_EQ(Value(*object, e.type), e.value) << object->GetClassText() << " attribute " << std::hex << e.type;
    }
    auto generic = ObjFactory::CreateObject(CKO_SECRET_KEY, CKK_GENERIC_SECRET, nullptr, 0, 1);
    // CKA_KV_FILE_NAME is a data object default (empty there) but absent from generic secret keys.
    EXPECT_FALSE(generic->HasAttr(CKA_KV_FILE_NAME));
    auto mech = ObjFactory::CreateObject(CKO_MECHANISM, 0, nullptr, 0, 1);
    // The mechanism object's defaults are just two attributes, and CKA_CLASS is one of them, as
    // the next check shows.
    EXPECT_EQ(mech->Attributes().size(), 2u);
    EXPECT_EQ(mech->GetObjectClass(), static_cast<CK_ULONG>(CKO_MECHANISM));
}

TEST(ObjectFactory, ExtraAttributeTypesAreAcceptedInACreationTemplate) {
    const CK_ULONG secret = CKO_SECRET_KEY, aes = CKK_AES;
    const CK_BBOOL yes = CK_TRUE;
    const Bytes checkValue = {1, 2, 3};
    const CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &secret, 8), Attr(CKA_KEY_TYPE, &aes, 8), Attr(CKA_TOKEN, &yes, 1),
                                 Attr(CKA_CHECK_VALUE, checkValue.data(), 3)};
    // CKA_CHECK_VALUE is not a default of the AES key but is allowed through the extra attribute
    // map.
    auto key = ObjFactory::CreateObject(tmpl, 4, 1);
    ASSERT_TRUE(key);
    EXPECT_EQ(Value(*key, CKA_CHECK_VALUE), checkValue);
    // The extra map also holds CKA_WRAP_WITH_TRUSTED, so that type is accepted in templates too.
    EXPECT_TRUE(key->ExtraAttributes().count(CKA_WRAP_WITH_TRUSTED));
    // Not in the extra map and not a vendor type: refused.
    const CK_ATTRIBUTE modulus[] = {Attr(CKA_CLASS, &secret, 8), Attr(CKA_KEY_TYPE, &aes, 8),
                                    Attr(CKA_MODULUS, checkValue.data(), 3)};
    EXPECT_FALSE(ObjFactory::CreateObject(modulus, 3, 1));
}

TEST(ObjectCertificate, StoredAttributesAndContainerName) {
    CP11Obj_Cert cert(1);
    // Defaults must be created first; an object without them refuses SetContainerName with
    // CKR_TEMPLATE_INCOMPLETE, as the bare object shows.
    ASSERT_EQ(cert.CreateDefaultAttrs(), CKR_OK);
    for (CK_ATTRIBUTE_TYPE type : {CK_ATTRIBUTE_TYPE(CKA_VALUE), CK_ATTRIBUTE_TYPE(CKA_TRUSTED), CKA_FRIENDLY_NAME,
                                   CK_ATTRIBUTE_TYPE(CKA_TOKEN)})
        EXPECT_FALSE(cert.IsStoredAttr(type)) << std::hex << type;
    EXPECT_TRUE(cert.IsStoredAttr(CKA_SUBJECT));
    ASSERT_EQ(cert.SetContainerName("ctn"), CKR_OK);
    // The container name is stored with a trailing NUL, so "ctn" becomes four bytes.
    EXPECT_EQ(Value(cert, CKA_CONTAINER_NAME), Bytes({'c', 't', 'n', 0}));
    CP11Obj_Cert bare(1);
    EXPECT_EQ(bare.SetContainerName("ctn"), CKR_TEMPLATE_INCOMPLETE);
    // Without a ready environment there is no token to complete the certificate from.
    const CK_BYTE block[] = {0x03, 0, 0, 0, 1, 0, 0, 0, 'c'};
    EXPECT_EQ(cert.LoadUpdateObject(true, block, sizeof(block)), CKR_DEVICE_REMOVED);
}

} // namespace
} // namespace keycore
