// The template rule tables.
#include "pkcs11/template_rules.h"

#include <initializer_list>

namespace keycore {

namespace {

// Free attributes are never checked; a Required one must appear in the template and a Forbidden
// one must not, judged only by the attribute's type, never by its value or length.
enum Rule : unsigned char { Free = 0, Required = 1, Forbidden = 2 };

// One row of a table: the rule for the same attribute at C_CreateObject and at C_GenerateKey;
// Obeys picks one of the two columns by TemplateUse.
struct AttributeRule {
    CK_ATTRIBUTE_TYPE type;
    Rule atCreation;
    Rule atGeneration;
};

using RuleTable = std::initializer_list<AttributeRule>;

const RuleTable kDataRules = {{CKA_CLASS, Required, Free}};

const RuleTable kCertificateRules = {
    {CKA_CLASS, Required, Free},
    {CKA_CERTIFICATE_TYPE, Required, Free},
    {CKA_SUBJECT, Required, Required},
    {CKA_VALUE, Required, Required},
};

// Example: a creation template of class, key type, modulus and public exponent passes here; at
// generation the same template fails, as the modulus is Forbidden there and the modulus bits are
// Required.
const RuleTable kRsaPublicRules = {
    {CKA_CLASS, Required, Free},          {CKA_KEY_TYPE, Required, Free},
    {CKA_MODULUS, Required, Forbidden},   {CKA_PUBLIC_EXPONENT, Required, Free},
    {CKA_LOCAL, Forbidden, Forbidden},    {CKA_MODULUS_BITS, Forbidden, Required},
    {CKA_KEY_GEN_MECHANISM, Forbidden, Forbidden},
};

const RuleTable kRsaPrivateRules = {
    {CKA_CLASS, Required, Free},
    {CKA_KEY_TYPE, Required, Free},
    {CKA_MODULUS, Required, Forbidden},
    {CKA_PUBLIC_EXPONENT, Free, Forbidden},
    {CKA_PRIVATE_EXPONENT, Required, Forbidden},
    {CKA_PRIME_1, Free, Forbidden},
    {CKA_PRIME_2, Free, Forbidden},
    {CKA_EXPONENT_1, Free, Forbidden},
    {CKA_EXPONENT_2, Free, Forbidden},
    {CKA_COEFFICIENT, Free, Forbidden},
    {CKA_ALWAYS_AUTHENTICATE, Forbidden, Forbidden},
    {CKA_ALWAYS_SENSITIVE, Forbidden, Forbidden},
    {CKA_NEVER_EXTRACTABLE, Forbidden, Forbidden},
    {CKA_LOCAL, Forbidden, Forbidden},
    {CKA_KEY_GEN_MECHANISM, Forbidden, Forbidden},
};

// The EC tables check only the parameters and the point or private value; CreateObject has already
// read the class and key type of any key itself before it calls CheckTemplate.
const RuleTable kEcPublicRules = {{CKA_EC_PARAMS, Required, Required}, {CKA_EC_POINT, Required, Forbidden}};
const RuleTable kEcPrivateRules = {{CKA_EC_PARAMS, Required, Required}, {CKA_VALUE, Required, Forbidden}};

const RuleTable kDhPublicRules = {
    {CKA_CLASS, Required, Free},        {CKA_KEY_TYPE, Required, Free},
    {CKA_LOCAL, Forbidden, Forbidden},  {CKA_KEY_GEN_MECHANISM, Forbidden, Forbidden},
    {CKA_PRIME, Required, Required},    {CKA_BASE, Required, Required},
    {CKA_VALUE, Required, Forbidden},
};

const RuleTable kDhPrivateRules = {
    {CKA_CLASS, Required, Free},
    {CKA_KEY_TYPE, Required, Free},
    {CKA_ALWAYS_SENSITIVE, Forbidden, Forbidden},
    {CKA_NEVER_EXTRACTABLE, Forbidden, Forbidden},
    {CKA_LOCAL, Forbidden, Forbidden},
    {CKA_KEY_GEN_MECHANISM, Forbidden, Forbidden},
    {CKA_PRIME, Required, Forbidden},
    {CKA_BASE, Required, Forbidden},
    {CKA_VALUE, Required, Forbidden},
    {CKA_VALUE_BITS, Forbidden, Free},
};

const RuleTable kSecretRules = {
    {CKA_CLASS, Required, Free},
    {CKA_KEY_TYPE, Required, Free},
    {CKA_VALUE, Required, Forbidden},
    {CKA_ALWAYS_AUTHENTICATE, Forbidden, Forbidden},
    {CKA_ALWAYS_SENSITIVE, Forbidden, Forbidden},
    {CKA_NEVER_EXTRACTABLE, Forbidden, Forbidden},
    {CKA_LOCAL, Forbidden, Forbidden},
    {CKA_KEY_GEN_MECHANISM, Forbidden, Forbidden},
};

// A length given with the value of a key that has no fixed length. At generation the length may be
// left out: every generation mechanism has a default length.
const RuleTable kSecretLengthRules = {{CKA_VALUE_LEN, Forbidden, Free}};

// A plain linear scan: an attribute type given twice counts as present, so repeated entries never
// trip a rule.
bool Holds(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type) {
    for (CK_ULONG i = 0; i < ulCount; ++i)
        if (pTemplate[i].type == type)
            return true;
    return false;
}

// Returns false at the first broken rule; the order of a table decides only which rule is met
// first, never the answer.
bool Obeys(const RuleTable& table, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, TemplateUse use) {
    for (const AttributeRule& rule : table) {
        const Rule wanted = use == TemplateUse::Creation ? rule.atCreation : rule.atGeneration;
        const bool present = Holds(pTemplate, ulCount, rule.type);
        if ((wanted == Required && !present) || (wanted == Forbidden && present))
            return false;
    }
    return true;
}

// Any key type other than EC or DH, RSA included, is checked against the RSA tables; every class
// but a public key gets the private table.
const RuleTable* KeyTable(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType) {
    const bool isPublic = objectClass == CKO_PUBLIC_KEY;
    if (keyType == CKK_EC)
        return isPublic ? &kEcPublicRules : &kEcPrivateRules;
    if (keyType == CKK_DH)
        return isPublic ? &kDhPublicRules : &kDhPrivateRules;
    return isPublic ? &kRsaPublicRules : &kRsaPrivateRules;
}

} // namespace

// CreateObject and GenerateKey report a false answer as CKR_TEMPLATE_INCOMPLETE, whether an
// attribute was missing or forbidden.
bool CheckTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                   TemplateUse use) {
    // A null template with a count of zero goes on and fails every Required rule, as Holds finds
    // nothing in it; for example, a data object at creation fails for its missing class.
    if (pTemplate == nullptr && ulCount != 0)
        return false;
    switch (objectClass) {
    case CKO_DATA:
        return Obeys(kDataRules, pTemplate, ulCount, use);
    case CKO_CERTIFICATE:
        return Obeys(kCertificateRules, pTemplate, ulCount, use);
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        return Obeys(*KeyTable(objectClass, keyType), pTemplate, ulCount, use);
    case CKO_SECRET_KEY:
        if (!Obeys(kSecretRules, pTemplate, ulCount, use))
            return false;
        // DES, double and triple DES keys have a fixed length, so the value-length rule is skipped
        // for them; any other secret key, AES for one, fails at creation when its template carries
        // CKA_VALUE_LEN.
        if (keyType == CKK_DES || keyType == CKK_DES2 || keyType == CKK_DES3)
            return true;
        return Obeys(kSecretLengthRules, pTemplate, ulCount, use);
    default:
        if (objectClass <= 8)
            return true; // hardware features, domain parameters, mechanisms and OTP keys
        // Values from 9 up to and including CKO_VENDOR_DEFINED are refused; only classes strictly
        // above it pass, with no rules applied.
        return objectClass > CKO_VENDOR_DEFINED;
    }
}

} // namespace keycore
