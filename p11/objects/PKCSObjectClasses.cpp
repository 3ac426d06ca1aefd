/*
 * Builds the attribute table of each PKCS#11 object class and adds class-specific rules on changes
 * and templates. Constructors run from the base class down, so each level adds its holders to
 * those its parents have registered. The flags given with a holder decide how it may be used:
 * CValidatorAndInitiator tests the create and generate flags when it matches a template. The
 * CanModify overrides put their own refusals ahead of BaseCanModify, and the secret key class
 * compares template entries with one another. Refusals are thrown as cke exceptions, not returned.
 */
#include "objects/PKCSObjectClasses.h"

#include "services/ckExcept.h"

namespace {
// Short names keep the tables below readable. Of these, CValidatorAndInitiator tests FG and RG in
// mode 1 and FC and RC in any other mode. A holder with none of the four may be left out of a
// template or named in it.
const CK_ULONG M = ATTR_MODIFIABLE;
const CK_ULONG S = ATTR_SENSITIVE;
const CK_ULONG T = ATTR_ONLY_TO_TRUE;
const CK_ULONG F = ATTR_ONLY_TO_FALSE;
const CK_ULONG RC = ATTR_REQUIRED_CREATE;
const CK_ULONG FC = ATTR_FORBIDDEN_CREATE;
const CK_ULONG RG = ATTR_REQUIRED_GENERATE;
const CK_ULONG FG = ATTR_FORBIDDEN_GENERATE;
} // namespace

CStoragePKCSObject::CStoragePKCSObject(bool isToken, IToken* token) : CPKCSObject(isToken, token)
{
    AddBool(CKA_TOKEN, 0, false);
    AddBool(CKA_PRIVATE, 0, false);
    AddBool(CKA_MODIFIABLE, 0, true);
    AddOpen(CKA_LABEL, M, 64);
}

CDataPKCSObject::CDataPKCSObject(bool isToken, IToken* token) : CStoragePKCSObject(isToken, token)
{
    AddOpen(CKA_APPLICATION, M, 32);
    AddOpen(CKA_OBJECT_ID, M, 8);
    AddOpen(CKA_VALUE, M, 100);
    AddFixed(CKA_ZET_OBJECT_HASH, M, 20);
}

CCertificatePKCSObject::CCertificatePKCSObject(bool isToken, IToken* token)
    : CStoragePKCSObject(isToken, token)
{
    AddFixed(CKA_CERTIFICATE_TYPE, RC, 8);
    AddBool(CKA_TRUSTED, M | F, false);
    AddFixed(CKA_ZET_OBJECT_HASH, M, 20);
}

// The tests run from general to specific, and BaseCanModify is reached only when all of them pass.
// The last parameter is unnamed because the login state plays no part in the decision here.
bool CCertificatePKCSObject::CanModify(CAttribute* attribute, const void* value,
                                       unsigned long length, bool) const
{
    if (attribute == nullptr)
        throw ckeAttributeTypeInvalid();
    if (GetAttribute(CKA_TRUSTED) == nullptr)
        throw ckeAttributeReadOnly();
    // This looks at the certificate's present state, not at the attribute being changed, so once
    // CKA_TRUSTED is true even a request to set it back to false ends here.
    if (BoolIs(CKA_TRUSTED, CK_TRUE))
        throw ckeAttributeReadOnly();
    // A new CKA_TRUSTED value must be present and exactly one byte long, the size of a CK_BBOOL,
    // before the base check sees it.
    if (attribute->type == CKA_TRUSTED && (value == nullptr || length != 1))
        throw ckeAttributeReadOnly();
    return BaseCanModify(attribute, value, length);
}

CX509CertificatePKCSObject::CX509CertificatePKCSObject(bool isToken, IToken* token)
    : CCertificatePKCSObject(isToken, token)
{
    AddOpen(CKA_SUBJECT, RC, 32);
    AddOpen(CKA_ID, M, 32);
    AddOpen(CKA_ISSUER, M, 64);
    AddOpen(CKA_SERIAL_NUMBER, M, 16);
    AddOpen(CKA_VALUE, RC, 100);
}

CX509AttributeCertificatePKCSObject::CX509AttributeCertificatePKCSObject(bool isToken,
                                                                         IToken* token)
    : CCertificatePKCSObject(isToken, token)
{
    AddOpen(CKA_OWNER, RC, 32);
    AddOpen(CKA_AC_ISSUER, M, 64);
    AddOpen(CKA_SERIAL_NUMBER, M, 16);
    AddOpen(CKA_ATTR_TYPES, M, 64);
    AddOpen(CKA_VALUE, RC, 100);
}

CKeyPKCSObject::CKeyPKCSObject(bool isToken, IToken* token) : CStoragePKCSObject(isToken, token)
{
    AddFixed(CKA_KEY_TYPE, RC, 8);
    AddOpen(CKA_ID, M, 32);
    AddFixed(CKA_START_DATE, M, 8);
    AddFixed(CKA_END_DATE, M, 8);
    AddBool(CKA_DERIVE, M, false);
    // FC | FG means that no template may name the attribute: the validator answers an entry for it
    // with ckeTemplateInconsistent in either mode.
    AddBool(CKA_LOCAL, FC | FG, false);
    // PKCS#11 uses this value for a key whose generation mechanism is not known, such as an
    // imported one, so the holder starts with it.
    const CK_ULONG unavailable = CK_UNAVAILABLE_INFORMATION;
    AddAttribute(
        new CFixedAttribute(CKA_KEY_GEN_MECHANISM, FC | FG, &unavailable, sizeof unavailable, 8));
}

CPublicKeyPKCSObject::CPublicKeyPKCSObject(bool isToken, IToken* token)
    : CKeyPKCSObject(isToken, token)
{
    AddOpen(CKA_SUBJECT, M, 32);
    AddBool(CKA_ENCRYPT, 0, true);
    AddBool(CKA_VERIFY, 0, true);
    AddBool(CKA_VERIFY_RECOVER, 0, false);
    AddBool(CKA_WRAP, 0, false);
    AddBool(CKA_TRUSTED, M | T | ATTR_CARRIED, false);
}

bool CPublicKeyPKCSObject::CanModify(CAttribute* attribute, const void* value, unsigned long length,
                                     bool isSO) const
{
    if (attribute == nullptr)
        throw ckeAttributeTypeInvalid();
    // The type is read only after the null test above. Other attributes skip this refusal and
    // depend on BaseCanModify alone.
    if (attribute->type == CKA_TRUSTED && !isSO)
        throw ckeAttributeReadOnly();
    return BaseCanModify(attribute, value, length);
}

CRSAPublicKeyPKCSObject::CRSAPublicKeyPKCSObject(bool isToken, IToken* token)
    : CPublicKeyPKCSObject(isToken, token)
{
    // Creation and generation need opposite entries here. An imported key brings its modulus and
    // may not state CKA_MODULUS_BITS; a generation template must give the bits and may not give
    // the modulus, which is the result. The public exponent is required in both.
    AddOpen(CKA_MODULUS, RC | FG, 0);
    AddOpen(CKA_MODULUS_BITS, FC | RG, 8);
    AddOpen(CKA_PUBLIC_EXPONENT, RC | RG, 0);
}

CECCPublicKeyPKCSObject::CECCPublicKeyPKCSObject(bool isToken, IToken* token)
    : CPublicKeyPKCSObject(isToken, token)
{
    // The curve parameters are required in both cases, while the point is required at creation and
    // refused at generation because generating the key produces it.
    AddOpen(CKA_EC_PARAMS, RC | RG, 0);
    AddOpen(CKA_EC_POINT, RC | FG, 0);
}

CPrivateKeyPKCSObject::CPrivateKeyPKCSObject(bool isToken, IToken* token)
    : CKeyPKCSObject(isToken, token)
{
    AddOpen(CKA_SUBJECT, M, 32);
    // M | T lets the flag be changed only towards true, and CKA_EXTRACTABLE below has M | F for
    // the opposite direction, so protection can be tightened but not loosened.
    AddBool(CKA_SENSITIVE, M | T, true);
    AddBool(CKA_DECRYPT, 0, true);
    AddBool(CKA_SIGN, 0, true);
    AddBool(CKA_SIGN_RECOVER, 0, false);
    AddBool(CKA_UNWRAP, 0, false);
    AddBool(CKA_EXTRACTABLE, M | F, true);
    AddBool(CKA_ALWAYS_SENSITIVE, FC | FG, true);
    AddBool(CKA_NEVER_EXTRACTABLE, FC | FG, true);
}

CRSAPrivateKeyPKCSObject::CRSAPrivateKeyPKCSObject(bool isToken, IToken* token)
    : CPrivateKeyPKCSObject(isToken, token)
{
    // Creation needs just the modulus and the private exponent; the primes and the other CRT
    // values may be omitted. The modulus and public exponent must be registered before the
    // GetAttribute calls at the end, which use the returned holder without a null test.
    AddOpen(CKA_MODULUS, RC | FG, 0);
    AddOpen(CKA_PUBLIC_EXPONENT, FG, 0);
    AddOpen(CKA_PRIVATE_EXPONENT, S | RC | FG, 0);
    AddOpen(CKA_PRIME_1, S | FG, 0);
    AddOpen(CKA_PRIME_2, S | FG, 0);
    AddOpen(CKA_EXPONENT_1, S | FG, 0);
    AddOpen(CKA_EXPONENT_2, S | FG, 0);
    AddOpen(CKA_COEFFICIENT, S | FG, 0);
    // The card keeps the modulus and the public exponent in the key object itself.
    GetAttribute(CKA_MODULUS)->SetStoreInFile(false);
    GetAttribute(CKA_PUBLIC_EXPONENT)->SetStoreInFile(false);
}

CECCPrivateKeyPKCSObject::CECCPrivateKeyPKCSObject(bool isToken, IToken* token)
    : CPrivateKeyPKCSObject(isToken, token)
{
    // Key pair generation takes the curve from the public key's template, so the private one may
    // not repeat it.
    AddOpen(CKA_EC_PARAMS, RC | FG, 0);
    AddOpen(CKA_VALUE, S | RC | FG, 0);
}

CSecretKeyPKCSObject::CSecretKeyPKCSObject(bool isToken, IToken* token)
    : CKeyPKCSObject(isToken, token)
{
    // Unlike a private key, a secret key starts as not sensitive, and CKA_ALWAYS_SENSITIVE starts
    // false to match.
    AddBool(CKA_SENSITIVE, M | T, false);
    AddBool(CKA_ENCRYPT, 0, true);
    AddBool(CKA_DECRYPT, 0, true);
    AddBool(CKA_SIGN, 0, true);
    AddBool(CKA_VERIFY, 0, true);
    AddBool(CKA_WRAP, 0, false);
    AddBool(CKA_UNWRAP, 0, true);
    AddBool(CKA_EXTRACTABLE, M | F, true);
    AddBool(CKA_ALWAYS_SENSITIVE, FC | FG, false);
    AddBool(CKA_NEVER_EXTRACTABLE, FC | FG, false);
}

CKorvelSecretKeyPKCSObject::CKorvelSecretKeyPKCSObject(bool isToken, IToken* token)
    : CSecretKeyPKCSObject(isToken, token)
{
    AddOpen(CKA_VALUE, S | RC | FG, 24);
}

// A null template gives null whatever count says. The result points into the caller's array, and
// later entries of the same type are not looked at.
const CK_ATTRIBUTE* FirstEntryOfType(const CK_ATTRIBUTE* templ, unsigned long count,
                                     CK_ATTRIBUTE_TYPE type)
{
    if (templ == nullptr)
        return nullptr;
    for (unsigned long i = 0; i < count; ++i)
        if (templ[i].type == type)
            return &templ[i];
    return nullptr;
}

// Failures leave as exceptions, so the only value returned is true. The key type matters only when
// CKA_VALUE is present: 16 bytes pass with CKK_DES2 or CKK_AES, but with CKK_DES3 they give
// ckeTemplateInconsistent.
bool CKorvelSecretKeyPKCSObject::CheckForInconsistency(const CK_ATTRIBUTE* templ,
                                                       unsigned long count)
{
    const CK_ATTRIBUTE* value = FirstEntryOfType(templ, count, CKA_VALUE);
    if (value != nullptr) {
        const CK_ULONG n = value->ulValueLen;
        // Length comes before key type: a 20-byte value gives ckeKeySizeRange even if the key type
        // entry is malformed.
        if (n != 8 && n != 16 && n != 24 && n != 32)
            throw ckeKeySizeRange();
        const CK_ATTRIBUTE* keyType = FirstEntryOfType(templ, count, CKA_KEY_TYPE);
        if (keyType != nullptr) {
            CK_ULONG kt;
            if (!ReadULongValue(*keyType, kt))
                throw ckeTemplateInconsistent();
            bool fits = true;
            switch (kt) {
            case CKK_DES:
                fits = n == 8;
                break;
            case CKK_DES2:
                fits = n == 16;
                break;
            case CKK_DES3:
                fits = n == 24;
                break;
            case CKK_AES:
                fits = n == 16 || n == 24 || n == 32;
                break;
            // Other key types accept any of the four lengths tested above.
            default:
                break;
            }
            if (!fits)
                throw ckeTemplateInconsistent();
        }
    }
    const CK_ATTRIBUTE* valueLen = FirstEntryOfType(templ, count, CKA_VALUE_LEN);
    if (valueLen != nullptr) {
        CK_ULONG n;
        if (!ReadULongValue(*valueLen, n))
            throw ckeTemplateInconsistent();
        // Only the AES key lengths pass, so 8 is refused here although CKA_VALUE may have 8 bytes.
        if (n != 16 && n != 24 && n != 32)
            throw ckeKeySizeRange();
    }
    return true;
}
