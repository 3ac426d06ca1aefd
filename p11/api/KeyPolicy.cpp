/*
 * Turns a key handle into a held key object and tests it against what an operation needs, with
 * each refusal leaving as an exception. HoldKey comes first, because the other checks work on the
 * reference it returns. KeyTypeOf then supplies the type by which KeyLengthFor picks both the
 * mechanism list to enforce and the source of the length.
 */
#include "api/KeyPolicy.h"

#include <algorithm>

#include "api/CallFrame.h"
#include "objects/Attribute.h"
#include "objects/PKCSObject.h"
#include "objects/PKCSObjectClasses.h"
#include "token/ISession.h"

namespace ZetApi {

namespace {

void ReleaseRead(void* object)
{
    CPKCSObject::ReleaseObject(static_cast<CPKCSObject*>(object));
}

} // namespace

CPKCSObject& HoldKey(CCallHolds& holds, CK_OBJECT_HANDLE hKey)
{
    CPKCSObject* key = nullptr;
    try {
        // Only the invalid object handle is translated into the key error; other exceptions leave
        // unchanged.
        key = CPKCSObject::GetObjectForRead(hKey, true);
    } catch (const ckeObjectHandleInvalid&) {
        throw ckeKeyHandleInvalid();
    }
    if (key == nullptr)
        throw ckeKeyHandleInvalid();
    // From here the holds give the object back through ReleaseRead, so the returned reference must
    // not be used after they are released.
    holds.HoldObject(key, ReleaseRead);
    return *key;
}

void RequireUserForPrivateKey(const ISession& session, const CPKCSObject& key)
{
    if (key.IsPrivate() && !session.UserLogin())
        throw ckeUserNotLoggedIn();
}

void RequireUsage(const CPKCSObject& key, CK_ATTRIBUTE_TYPE usage)
{
    const CAttribute* attribute = key.GetAttribute(usage);
    if (attribute == nullptr || ValueEqual<unsigned char>(attribute, CK_FALSE))
        throw ckeKeyFunctionNotPermitted();
}

CK_ULONG KeyTypeOf(const CPKCSObject& key)
{
    const CAttribute* attribute = key.GetAttribute(CKA_KEY_TYPE);
    CK_ULONG type = 0;
    if (attribute == nullptr || !ReadULongValue(*attribute, type))
        throw ckeKeyHandleInvalid();
    return type;
}

bool Listed(const std::vector<CK_MECHANISM_TYPE>& list, CK_MECHANISM_TYPE mechanism)
{
    return std::find(list.begin(), list.end(), mechanism) != list.end();
}

unsigned long ModulusLengthOf(const CPKCSObject& key)
{
    const CAttribute* modulus = key.GetAttribute(CKA_MODULUS);
    if (modulus == nullptr || modulus->pValue == nullptr)
        throw ckeKeyHandleInvalid();
    // The stored byte count as it is: a 2048-bit modulus kept in 256 bytes gives 256, not 2048.
    return modulus->ulValueLen;
}

unsigned long KeyLengthFor(CPKCSObject& key, CK_ULONG keyType, CK_MECHANISM_TYPE mechanism,
                           const CKeyPairing& pairing)
{
    // Called before a length is worked out, so an unlisted mechanism is refused before the key
    // object is examined further.
    auto require = [mechanism](const std::vector<CK_MECHANISM_TYPE>& list) {
        if (!Listed(list, mechanism))
            throw ckeKeyFunctionNotPermitted();
    };
    switch (keyType) {
    case CKK_DES:
        require(pairing.des);
        return 8;
    case CKK_DES2:
        require(pairing.des3);
        return 16;
    case CKK_DES3:
        require(pairing.des3);
        return 24;
    case CKK_AES: {
        require(pairing.aes);
        auto* secret = dynamic_cast<CKorvelSecretKeyPKCSObject*>(&key);
        if (secret == nullptr)
            throw ckeKeyHandleInvalid();
        return secret->GetAESKeyObjectValueLen();
    }
    case CKK_RSA:
        require(pairing.rsa);
        return ModulusLengthOf(key);
    default:
        // No list is consulted for these types, so a 0 does not mean that the mechanism was
        // checked.
        return 0;
    }
}

} // namespace ZetApi
