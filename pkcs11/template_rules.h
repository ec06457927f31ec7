#pragma once
// Which attributes a template must hold, or must not hold, when an object is created from it or a key
// is generated from it, per object class and key type.

#include <p11-kit/pkcs11.h>

namespace keycore {

enum class TemplateUse { Creation, Generation };

// True when the template obeys the rules of its class (for keys: of the key type; EC and DH have
// tables of their own, every other key type is checked as RSA, and secret keys by the secret-key table
// whatever their type). objectClass is the class the object will have: the template's CKA_CLASS at
// creation, the class the mechanism implies at generation. Classes 5 to 8 and vendor classes (above
// 0x80000000) pass; other classes above 8 fail. A NULL template passes only with a count of 0.
bool CheckTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                   TemplateUse use);

} // namespace keycore
