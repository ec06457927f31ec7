// What a template must and must not hold at object creation and at key generation.
#include "pkcs11/template_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace keycore {
namespace {

// Presence is all the rules look at, so every attribute is given without a value.
std::vector<CK_ATTRIBUTE> Holding(std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
    // Each attribute has a null value pointer and zero length; only its type is looked at.
    std::vector<CK_ATTRIBUTE> attributes;
    for (CK_ATTRIBUTE_TYPE type : types)
        attributes.push_back({type, nullptr, 0});
    return attributes;
}

// One row of the table: the object class, key type and use the template is checked for, the
// attributes present, and whether CheckTemplate must accept them. `what` names the row in failure
// output.
struct RuleCase {
    const char* what;
    CK_OBJECT_CLASS objectClass;
    CK_KEY_TYPE keyType;
    TemplateUse use;
    std::vector<CK_ATTRIBUTE> attributes;
    bool passes;
};

TEST(TemplateRules, TableOfCases) {
    const TemplateUse create = TemplateUse::Creation;
    const TemplateUse generate = TemplateUse::Generation;
    // Creation rows need the class's required attributes: a certificate without a subject fails,
    // and so does an RSA private key without its private exponent. CKA_LOCAL is refused there.
    // Generation rows need a size or parameters (CKA_MODULUS_BITS, CKA_EC_PARAMS). They refuse
    // attributes such as modulus, prime, point or value. CKA_VALUE_LEN fails for AES creation but
    // passes for DES3 creation and for AES generation. Class 9 fails, while mechanism and
    // vendor-defined classes pass with nothing.
    const RuleCase cases[] = {
        {"data object", CKO_DATA, 0, create, Holding({CKA_CLASS, CKA_VALUE}), true},
        {"certificate", CKO_CERTIFICATE, 0, create,
         Holding({CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_SUBJECT, CKA_VALUE}), true},
        {"certificate without subject", CKO_CERTIFICATE, 0, create,
         Holding({CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_VALUE}), false},
        {"RSA public key", CKO_PUBLIC_KEY, CKK_RSA, create,
         Holding({CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT}), true},
        {"RSA public key claiming to be local", CKO_PUBLIC_KEY, CKK_RSA, create,
         Holding({CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_LOCAL}), false},
        {"RSA private key without private exponent", CKO_PRIVATE_KEY, CKK_RSA, create,
         Holding({CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS}), false},
        {"RSA pair generation", CKO_PUBLIC_KEY, CKK_RSA, generate, Holding({CKA_MODULUS_BITS, CKA_LABEL}), true},
        {"RSA generation without size", CKO_PUBLIC_KEY, CKK_RSA, generate, Holding({CKA_LABEL}), false},
        {"RSA generation with a modulus", CKO_PUBLIC_KEY, CKK_RSA, generate,
         Holding({CKA_MODULUS_BITS, CKA_MODULUS}), false},
        {"RSA private generation with a prime", CKO_PRIVATE_KEY, CKK_RSA, generate, Holding({CKA_PRIME_1}), false},
        {"EC public generation", CKO_PUBLIC_KEY, CKK_EC, generate, Holding({CKA_EC_PARAMS}), true},
        {"EC public generation with a point", CKO_PUBLIC_KEY, CKK_EC, generate,
         Holding({CKA_EC_PARAMS, CKA_EC_POINT}), false},
        {"DH private generation", CKO_PRIVATE_KEY, CKK_DH, generate, Holding({CKA_VALUE_BITS}), true},
        {"DH private creation with value bits", CKO_PRIVATE_KEY, CKK_DH, create,
         Holding({CKA_CLASS, CKA_KEY_TYPE, CKA_PRIME, CKA_BASE, CKA_VALUE, CKA_VALUE_BITS}), false},
        {"AES key", CKO_SECRET_KEY, CKK_AES, create, Holding({CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE}), true},
        {"AES key with a length", CKO_SECRET_KEY, CKK_AES, create,
         Holding({CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE, CKA_VALUE_LEN}), false},
        {"DES3 key with a length", CKO_SECRET_KEY, CKK_DES3, create,
         Holding({CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE, CKA_VALUE_LEN}), true},
        {"AES generation with its default length", CKO_SECRET_KEY, CKK_AES, generate, Holding({}), true},
        {"AES generation with a length", CKO_SECRET_KEY, CKK_AES, generate, Holding({CKA_VALUE_LEN}), true},
        {"generation with a value", CKO_SECRET_KEY, CKK_AES, generate, Holding({CKA_VALUE}), false},
        {"mechanism object", CKO_MECHANISM, 0, create, Holding({}), true},
        {"class 9", 9, 0, create, Holding({CKA_CLASS}), false},
        {"vendor class", CKO_VENDOR_DEFINED + 1, 0, create, Holding({}), true},
    };
    // SCOPED_TRACE puts the row's name on any failure inside the loop, so a wrong result points at
    // its case.
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckTemplate(c.attributes.data(), c.attributes.size(), c.objectClass, c.keyType, c.use), c.passes);
    }
}

// A null template is accepted only with a count of zero; with a count of 2 it fails.
TEST(TemplateRules, NullTemplateOnlyWithoutEntries) {
    EXPECT_TRUE(CheckTemplate(nullptr, 0, CKO_SECRET_KEY, CKK_AES, TemplateUse::Generation));
    EXPECT_FALSE(CheckTemplate(nullptr, 2, CKO_SECRET_KEY, CKK_AES, TemplateUse::Generation));
}

} // namespace
} // namespace keycore
