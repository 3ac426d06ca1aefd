// Objects made from templates (C_CreateObject, C_UnwrapKey, C_GenerateKey, C_GenerateKeyPair) and
// objects built for what already is on the card. Every path deletes what it made before an error
// passes on, so the caller receives an object or nothing.
#include <memory>

#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "objects/PKCSObjectClasses.h"
#include "operations/ReaderLock.h"
#include "services/ckExcept.h"
#include "token/IToken.h"

namespace {

// Callers take whatever is not a plain CK_FALSE as true, so a CKA_TOKEN entry of 0x02 makes a
// token object. Each of them tests an absent entry apart, since its meaning differs: without
// CKA_TOKEN the object is a session object, without CKA_TRUSTED there is nothing to check.
bool EntryIsFalse(const CK_ATTRIBUTE* entry)
{
    return ValueEqual<unsigned char>(entry, CK_FALSE);
}

// Reads the class or a type entry given in a template, against what the caller requires. An
// absent entry takes the requirement; ckeTemplateIncomplete when there is none.
CK_ULONG RequiredULong(const CK_ATTRIBUTE* entry, unsigned long required)
{
    if (entry == nullptr) {
        if (required == CPKCSObject::kNoRequirement)
            throw ckeTemplateIncomplete();
        return required;
    }
    CK_ULONG value;
    if (!ReadULongValue(*entry, value))
        throw ckeAttributeValueInvalid();
    // With a requirement the entry may only repeat it: CKK_DES3 against a required CKK_AES throws,
    // while CKK_AES or no entry at all gives CKK_AES.
    if (required != CPKCSObject::kNoRequirement && value != required)
        throw ckeTemplateInconsistent();
    return value;
}

// An object without the attribute is left as it is, which lets Initialize and the generation paths
// call this for every class without asking first which attributes the class has.
void SetBool(CPKCSObject& obj, CK_ATTRIBUTE_TYPE type, bool value)
{
    CAttribute* a = obj.GetAttribute(type);
    if (a == nullptr)
        return;
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    a->SetValue(&b, 1);
}

void SetULong(CPKCSObject& obj, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    CAttribute* a = obj.GetAttribute(type);
    if (a != nullptr)
        a->SetValue(&value, sizeof value);
}

bool AllowedSecretKeyType(CK_ULONG keyType, bool fips)
{
    switch (keyType) {
    case CKK_DES:
        return !fips;
    case CKK_DES2:
    case CKK_DES3:
    case CKK_AES:
    case CKK_ZET_VENDOR:
        return true;
    default:
        return false;
    }
}

// The object of a class, empty, with its token type; the key checks of the class applied.
std::unique_ptr<CPKCSObject> NewObjectOfClass(CK_ULONG cls, IToken* token, bool isToken,
                                              const CK_ATTRIBUTE* templ, unsigned long count,
                                              CPKCSObject::FunctionType_t function,
                                              unsigned long requiredKeyType)
{
    IToken* owner = isToken ? token : nullptr;
    std::unique_ptr<CPKCSObject> obj;
    TokenObjectType_t type = TOKEN_OBJECT_NONE;
    switch (cls) {
    case CKO_DATA:
        obj = std::make_unique<CDataPKCSObject>(isToken, owner);
        type = TOKEN_OBJECT_DATA;
        break;
    case CKO_CERTIFICATE: {
        const CK_ATTRIBUTE* entry =
            CPKCSObject::FindAttributeInTemplate(templ, count, CKA_CERTIFICATE_TYPE);
        if (entry == nullptr)
            throw ckeTemplateIncomplete();
        CK_ULONG certType;
        if (!IPKCSObject::CheckAttributeValue(entry) || !ReadULongValue(*entry, certType))
            throw ckeAttributeValueInvalid();
        if (certType == CKC_X_509) {
            obj = std::make_unique<CX509CertificatePKCSObject>(isToken, owner);
            type = TOKEN_OBJECT_X509_CERTIFICATE;
        } else if (certType == CKC_X_509_ATTR_CERT) {
            obj = std::make_unique<CX509AttributeCertificatePKCSObject>(isToken, owner);
            type = TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE;
        } else {
            throw ckeAttributeValueInvalid();
        }
        break;
    }
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: {
        // A private key is made as a token object only. A template without CKA_TOKEN counts as a
        // session template and is refused here too.
        if (cls == CKO_PRIVATE_KEY && !isToken)
            throw ckeAttributeValueInvalid();
        const CK_ATTRIBUTE* entry =
            CPKCSObject::FindAttributeInTemplate(templ, count, CKA_KEY_TYPE);
        if (entry == nullptr && function == CPKCSObject::Create &&
            requiredKeyType == CPKCSObject::kNoRequirement)
            throw ckeTemplateIncomplete();
        const CK_ULONG keyType = RequiredULong(entry, requiredKeyType);
        if (function == CPKCSObject::Create && keyType != CKK_RSA)
            throw ckeAttributeValueInvalid();
        if (keyType != CKK_RSA)
            throw ckeTemplateInconsistent();
        if (cls == CKO_PUBLIC_KEY) {
            obj = std::make_unique<CRSAPublicKeyPKCSObject>(isToken, owner);
            type = TOKEN_OBJECT_PUBLIC_KEY;
        } else {
            obj = std::make_unique<CRSAPrivateKeyPKCSObject>(isToken, owner);
            type = TOKEN_OBJECT_PRIVATE_KEY;
        }
        break;
    }
    case CKO_SECRET_KEY: {
        const CK_ATTRIBUTE* entry =
            CPKCSObject::FindAttributeInTemplate(templ, count, CKA_KEY_TYPE);
        // Without an entry or a requirement, an object to be unwrapped or generated is still
        // built, with its key type left open; Create has no other source for the type and stops.
        if (entry == nullptr && requiredKeyType == CPKCSObject::kNoRequirement) {
            if (function == CPKCSObject::Create)
                throw ckeTemplateIncomplete();
        } else {
            // For functions other than Create this call matters for its checks alone, an
            // unreadable value or a conflict with the requirement; the value it returns is then
            // not used.
            const CK_ULONG keyType = RequiredULong(entry, requiredKeyType);
            const bool fips = token != nullptr && token->FIPSMode();
            if (function == CPKCSObject::Create && !AllowedSecretKeyType(keyType, fips))
                throw ckeAttributeValueInvalid();
        }
        obj = std::make_unique<CKorvelSecretKeyPKCSObject>(isToken, owner);
        type = TOKEN_OBJECT_SECRET_KEY;
        break;
    }
    default:
        throw ckeAttributeValueInvalid();
    }
    obj->SetTokenType(type);
    return obj;
}

// Only the security officer makes an object that others must trust.
void CheckTrusted(IToken* token, const CK_ATTRIBUTE* templ, unsigned long count)
{
    const CK_ATTRIBUTE* trusted = CPKCSObject::FindAttributeInTemplate(templ, count, CKA_TRUSTED);
    if (trusted == nullptr || EntryIsFalse(trusted))
        return;
    if (token == nullptr || token->LoginUser() != TOKEN_LOGIN_SO)
        throw ckeAttributeReadOnly();
}

// Runs a card step of the token inside its transaction, ended also after a failure.
template <typename F>
void InTransaction(IToken& token, F step)
{
    CTokenTransaction transaction(token, true, true);
    step();
    transaction.End();
}

} // namespace

const CK_ATTRIBUTE* CPKCSObject::FindAttributeInTemplate(const CK_ATTRIBUTE* templ,
                                                         unsigned long count, unsigned long type)
{
    return FirstEntryOfType(templ, count, type);
}

// Shared by the paths that start from a template. The whole template is checked first (class, key
// or certificate type, trust, attributes, consistency) and only then is the token asked to store
// the object, so a bad template leaves nothing on the card. With Generate the function stops
// before that step and returns an object held in memory only; the generating caller runs its own
// card step on it.
void CPKCSObject::CreateObject(IToken* token, unsigned long mapFileHandle, CPKCSObject** out,
                               const CK_ATTRIBUTE* templ, unsigned long count,
                               FunctionType_t function, unsigned long mechanism,
                               unsigned long requiredClass, unsigned long requiredKeyType,
                               unsigned char* data, unsigned long dataLen)
{
    if (out == nullptr || (templ == nullptr && count != 0))
        throw ckeArgumentsBad();
    *out = nullptr;
    const CK_ATTRIBUTE* classEntry = FindAttributeInTemplate(templ, count, CKA_CLASS);
    // The class is always given as a whole CK_ULONG here, though other readers take 4 bytes too.
    if (classEntry != nullptr &&
        (classEntry->pValue == nullptr || classEntry->ulValueLen != sizeof(CK_ULONG)))
        throw ckeAttributeValueInvalid();
    const CK_ULONG cls = RequiredULong(classEntry, requiredClass);
    const CK_ATTRIBUTE* tokenEntry = FindAttributeInTemplate(templ, count, CKA_TOKEN);
    const bool isToken = tokenEntry != nullptr && !EntryIsFalse(tokenEntry);

    std::unique_ptr<CPKCSObject> obj =
        NewObjectOfClass(cls, token, isToken, templ, count, function, requiredKeyType);
    CheckTrusted(token, templ, count);
    obj->Initialize(templ, count, function, mechanism);
    obj->CheckForInconsistency(templ, count);
    if (isToken && function != Generate) {
        if (token == nullptr)
            throw ckeGeneralError();
        // The map object before the token lock, as every change that may rewrite it.
        const CMapObjectFirst map(mapFileHandle);
        InTransaction(*token, [&] {
            ObjectFactory factory;
            token->CreateObject(map.Handle(), factory, obj->TokenType(), obj.get(), data, dataLen);
        });
    }
    *out = obj.release();
}

// Fills the object from the template and then derives the flags and history attributes from the
// result. Each entry has to be accounted for: the count that ValidateAndInitialize returns is
// compared with the number of entries, less a CKA_VALUE_LEN that is handled here.
void CPKCSObject::Initialize(const CK_ATTRIBUTE* templ, unsigned long count, int function,
                             unsigned long mechanism)
{
    const unsigned long consumed = ValidateAndInitialize(templ, count, function);
    unsigned long expected = count;

    const CK_ATTRIBUTE* keyType = FindAttributeInTemplate(templ, count, CKA_KEY_TYPE);
    CK_ULONG keyTypeValue = 0;
    const bool aesKeyType =
        keyType != nullptr && ReadULongValue(*keyType, keyTypeValue) && keyTypeValue == CKK_AES;
    // An AES key generated without a key-type entry (the mechanism names it) still states its
    // length in CKA_VALUE_LEN.
    if (aesKeyType || mechanism == CKM_AES_KEY_GEN) {
        const CK_ATTRIBUTE* valueLen = FindAttributeInTemplate(templ, count, CKA_VALUE_LEN);
        if (function == Generate) {
            CK_ULONG length;
            if (valueLen == nullptr || !ReadULongValue(*valueLen, length))
                throw ckeTemplateInconsistent();
            if (!IsAESKeyObject())
                throw ckeGeneralError();
            SetAESKeyObjectValueLen(length & 0xFFFFFFFFUL);
            // The length entry is not expected among the consumed ones. Generating an AES key from
            // 5 entries, CKA_VALUE_LEN among them, must give a consumed count of 4; without this
            // line that template would fail with ckeAttributeTypeInvalid.
            --expected;
        } else {
            // Outside generation the length follows from the key bytes, so a stated length is
            // refused and a CKA_VALUE of 32 bytes sets 32. A missing or empty value leaves the
            // length untouched here.
            if (valueLen != nullptr)
                throw ckeTemplateInconsistent();
            const CK_ATTRIBUTE* value = FindAttributeInTemplate(templ, count, CKA_VALUE);
            if (value != nullptr && value->pValue != nullptr && value->ulValueLen != 0) {
                if (!IsAESKeyObject())
                    throw ckeGeneralError();
                SetAESKeyObjectValueLen(value->ulValueLen);
            }
        }
    }
    if (consumed != expected)
        throw ckeAttributeTypeInvalid();

    // Both flags come from the object's attributes as ValidateAndInitialize left them, not from
    // the template. The defaults lean opposite ways: no CKA_TOKEN means a session object, while no
    // CKA_PRIVATE means not public, because public needs an explicit false.
    const CAttribute* tokenAttr = GetAttribute(CKA_TOKEN);
    SetIsToken(tokenAttr != nullptr && !EntryIsFalse(&tokenAttr->ckAttrib()));
    const CAttribute* privateAttr = GetAttribute(CKA_PRIVATE);
    SetIsPublic(privateAttr != nullptr && EntryIsFalse(&privateAttr->ckAttrib()));

    // The value of a created key was known outside before it came here, so it can claim neither
    // local origin nor a protected past, whatever the template said.
    if (function == Create) {
        SetBool(*this, CKA_LOCAL, false);
        SetBool(*this, CKA_ALWAYS_SENSITIVE, false);
        SetBool(*this, CKA_NEVER_EXTRACTABLE, false);
        return;
    }
    SetBool(*this, CKA_LOCAL, true);
    // The history attributes start out from the present ones: CKA_SENSITIVE true gives
    // CKA_ALWAYS_SENSITIVE true, and below, with the sense turned round, CKA_EXTRACTABLE false
    // gives CKA_NEVER_EXTRACTABLE true. An object that has the history attribute without its
    // present one ends in ckeGeneralError.
    if (GetAttribute(CKA_ALWAYS_SENSITIVE) != nullptr) {
        const CAttribute* sensitive = GetAttribute(CKA_SENSITIVE);
        if (sensitive == nullptr)
            throw ckeGeneralError();
        SetBool(*this, CKA_ALWAYS_SENSITIVE, !EntryIsFalse(&sensitive->ckAttrib()));
    }
    if (GetAttribute(CKA_NEVER_EXTRACTABLE) != nullptr) {
        const CAttribute* extractable = GetAttribute(CKA_EXTRACTABLE);
        if (extractable == nullptr)
            throw ckeGeneralError();
        SetBool(*this, CKA_NEVER_EXTRACTABLE, EntryIsFalse(&extractable->ckAttrib()));
    }
}

// The mechanism alone decides the key type and passes it to CreateObject as the requirement, so a
// template may omit CKA_KEY_TYPE but cannot contradict it: CKM_AES_KEY_GEN with CKK_DES3 throws
// ckeTemplateInconsistent. The object is first built in memory and then given to the token, which
// generates the key for it; a failure there deletes the object.
void CPKCSObject::GenerateSecretKeyObject(IToken* token, CPKCSObject** out,
                                          const CK_ATTRIBUTE* templ, unsigned long count,
                                          unsigned long mechanism)
{
    if (out == nullptr)
        throw ckeArgumentsBad();
    *out = nullptr;
    if (token == nullptr)
        throw ckeGeneralError();
    const bool fips = token->FIPSMode();
    CK_ULONG keyType;
    switch (mechanism) {
    case CKM_DES_KEY_GEN:
        keyType = CKK_DES;
        break;
    case CKM_DES2_KEY_GEN:
        keyType = CKK_DES2;
        break;
    case CKM_DES3_KEY_GEN:
        keyType = CKK_DES3;
        break;
    case CKM_AES_KEY_GEN:
        keyType = CKK_AES;
        break;
    default:
        throw ckeMechanismInvalid();
    }
    // In FIPS mode only two-key and three-key DES keys are generated. This is narrower than
    // AllowedSecretKeyType, which lets an AES key be created in that mode.
    if (fips && mechanism != CKM_DES2_KEY_GEN && mechanism != CKM_DES3_KEY_GEN)
        throw ckeMechanismInvalid();

    CPKCSObject* made = nullptr;
    CreateObject(token, 0, &made, templ, count, Generate, mechanism, CKO_SECRET_KEY, keyType,
                 nullptr, 0);
    std::unique_ptr<CPKCSObject> obj(made);
    // Initialize has set CKA_LOCAL to true for a generated key; a session key gets it back to
    // false and is given no mechanism entry here.
    if (obj->IsToken())
        SetULong(*obj, CKA_KEY_GEN_MECHANISM, mechanism);
    else
        SetBool(*obj, CKA_LOCAL, false);
    SetULong(*obj, CKA_CLASS, CKO_SECRET_KEY);
    InTransaction(*token, [&] { token->GenerateSecretKeyObject(obj.get(), mechanism); });
    *out = obj.release();
}

// Both halves are built and checked in memory before the card is asked to generate, so a fault in
// the private template costs no key pair. The outputs are set together at the very end: a failure
// on the way leaves both null and deletes both objects.
void CPKCSObject::GenerateKeyPairObjects(IToken* token, unsigned long mapFileHandle,
                                         CPKCSObject** publicOut, CPKCSObject** privateOut,
                                         const CK_ATTRIBUTE* publicTempl, unsigned long publicCount,
                                         const CK_ATTRIBUTE* privateTempl,
                                         unsigned long privateCount, unsigned long mechanism,
                                         unsigned char* data, unsigned long dataLen)
{
    if (publicOut == nullptr || privateOut == nullptr)
        throw ckeArgumentsBad();
    *publicOut = nullptr;
    *privateOut = nullptr;
    if (mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN)
        throw ckeMechanismInvalid();
    if (token == nullptr)
        throw ckeGeneralError();
    CPKCSObject* made = nullptr;
    CreateObject(token, mapFileHandle, &made, publicTempl, publicCount, Generate, mechanism,
                 CKO_PUBLIC_KEY, CKK_RSA, nullptr, 0);
    std::unique_ptr<CPKCSObject> pub(made);
    made = nullptr;
    CreateObject(token, mapFileHandle, &made, privateTempl, privateCount, Generate, mechanism,
                 CKO_PRIVATE_KEY, CKK_RSA, nullptr, 0);
    std::unique_ptr<CPKCSObject> priv(made);
    if (!priv->IsToken())
        throw ckeAttributeValueInvalid();

    // The public half may be a session object while the private one is on the card. It is then
    // treated like a session secret key: not local, and given no mechanism entry.
    if (!pub->IsToken())
        SetBool(*pub, CKA_LOCAL, false);
    for (CPKCSObject* obj : {pub.get(), priv.get()}) {
        if (obj->IsToken())
            SetULong(*obj, CKA_KEY_GEN_MECHANISM, mechanism);
        SetULong(*obj, CKA_KEY_TYPE, CKK_RSA);
    }
    SetULong(*pub, CKA_CLASS, CKO_PUBLIC_KEY);
    SetULong(*priv, CKA_CLASS, CKO_PRIVATE_KEY);
    // Same order as in CreateObject, the map object first and the token's transaction inside it;
    // taking them the other way round could leave two threads waiting for each other.
    const CMapObjectFirst map(mapFileHandle);
    InTransaction(*token, [&] {
        ObjectFactory factory;
        token->GenerateKeyPairObjects(map.Handle(), factory, pub.get(), priv.get(), data, dataLen);
    });
    *publicOut = pub.release();
    *privateOut = priv.release();
}

// Builds the object for something the card already holds, so there is no template to check. It
// joins the token's collection only after InitializeObject succeeded; a failure before that
// deletes it and leaves the output null.
void CPKCSObject::CreateExistingObject(IToken* token, CPKCSObject** out, TokenObjectType_t type,
                                       IObjectId& id, unsigned long keyKind, bool loadNow)
{
    if (out == nullptr)
        throw ckeArgumentsBad();
    *out = nullptr;
    if (token == nullptr)
        throw ckeGeneralError();
    ObjectFactory factory;
    std::unique_ptr<CPKCSObject> obj(factory.GetNewObject(type, token, keyKind));
    if (!obj)
        throw ckeGeneralError();
    token->InitializeObject(obj.get(), type, id, nullptr, loadNow);
    token->ObjectCollection().AddHandleElementNoLock(obj.get());
    *out = obj.release();
}

// Tells whether objects of a type can match a template at all, without looking at a real one: an
// empty object of the type, with no token behind it, shows which attributes the type has. A null
// template, or one with no entries, matches each type the switch knows.
bool CPKCSObject::TemplateMatchType(TokenObjectType_t type, const CK_ATTRIBUTE* templ,
                                    unsigned long count)
{
    std::unique_ptr<CPKCSObject> probe;
    switch (type) {
    case TOKEN_OBJECT_PUBLIC_KEY:
        probe = std::make_unique<CRSAPublicKeyPKCSObject>(true, nullptr);
        break;
    case TOKEN_OBJECT_PRIVATE_KEY:
        probe = std::make_unique<CRSAPrivateKeyPKCSObject>(true, nullptr);
        break;
    case TOKEN_OBJECT_SECRET_KEY:
        probe = std::make_unique<CKorvelSecretKeyPKCSObject>(true, nullptr);
        break;
    case TOKEN_OBJECT_X509_CERTIFICATE:
        probe = std::make_unique<CX509CertificatePKCSObject>(true, nullptr);
        break;
    case TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE:
        probe = std::make_unique<CX509AttributeCertificatePKCSObject>(true, nullptr);
        break;
    case TOKEN_OBJECT_DATA:
        probe = std::make_unique<CDataPKCSObject>(true, nullptr);
        break;
    default:
        return false;
    }
    if (templ == nullptr)
        return true;
    for (unsigned long i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& entry = templ[i];
        // CKA_VALUE_LEN, and whatever attribute is asked of a secret key, passes even if the probe
        // lacks it, so it does not rule the type out.
        if (probe->GetAttribute(entry.type) == nullptr && entry.type != CKA_VALUE_LEN &&
            type != TOKEN_OBJECT_SECRET_KEY)
            return false;
        CK_ULONG cls;
        // A class entry without a readable value restricts no type; the value check refuses it.
        if (entry.type == CKA_CLASS && ReadULongValue(entry, cls)) {
            // A class up to CKO_SECRET_KEY must name the type itself, so CKO_DATA rules out a
            // public key, and CKO_CERTIFICATE fits both certificate types. A class above
            // CKO_SECRET_KEY rules out none.
            const bool fits =
                (cls == CKO_DATA && type == TOKEN_OBJECT_DATA) ||
                (cls == CKO_PRIVATE_KEY && type == TOKEN_OBJECT_PRIVATE_KEY) ||
                (cls == CKO_PUBLIC_KEY && type == TOKEN_OBJECT_PUBLIC_KEY) ||
                (cls == CKO_CERTIFICATE && (type == TOKEN_OBJECT_X509_CERTIFICATE ||
                                            type == TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE)) ||
                (cls == CKO_SECRET_KEY && type == TOKEN_OBJECT_SECRET_KEY) || cls > CKO_SECRET_KEY;
            if (!fits)
                return false;
        }
        if (!CheckAttributeValue(&entry))
            return false;
    }
    return true;
}
