#pragma once
// What every computation with a key shares: the key object looked up by its handle and held for
// the computation, its attributes read without going past their values, the card's key file of a
// token key, and the verification of the token around a card operation with a key that is not
// public.
#include <memory>

#include "objects/PKCSObject.h"
#include "token/IFID.h"

class IBaseCardAPI;
class IToken;

namespace Operators {

// The key object of one computation: exclusively held (with a token transaction for a token
// key) from the lookup to the end of the scope. A handle that names no object is
// ckeKeyHandleInvalid; the lookup's own failures pass on.
class COperationKey {
public:
    explicit COperationKey(CK_OBJECT_HANDLE handle);
    ~COperationKey();
    COperationKey(const COperationKey&) = delete;
    COperationKey& operator=(const COperationKey&) = delete;

    CPKCSObject* operator->() const { return m_key; }
    CPKCSObject& operator*() const { return *m_key; }
    CPKCSObject* Get() const { return m_key; }

private:
    CPKCSObject* m_key;
};

// The attribute of type when it holds a value (of any length, also 0), else null.
const CAttribute* ValueOf(const CPKCSObject& key, CK_ATTRIBUTE_TYPE type);
// A flag attribute that is absent or holds exactly one byte CK_FALSE.
bool AbsentOrFalse(const CPKCSObject& key, CK_ATTRIBUTE_TYPE type);
// The usage attribute of the operation's family (CKA_ENCRYPT, CKA_DECRYPT): absent or CK_FALSE
// is ckeKeyFunctionNotPermitted.
void RequireUsage(const CPKCSObject& key, CK_ATTRIBUTE_TYPE usage);
// A digital-signature key: CKA_ALWAYS_AUTHENTICATE present and not CK_FALSE.
bool IsDSKeyObject(const CPKCSObject& key);

// The CKA_VALUE of a session DES or AES key; none is ckeKeyTypeInconsistent, and so is a value
// whose length no cipher of the family takes (DES: 8, 16, 24; AES: 16, 24, 32), so that no
// primitive runs with a key read past its value or a wrong schedule.
const CAttribute& DesKeyValue(const CPKCSObject& key);
const CAttribute& AesKeyValue(const CPKCSObject& key);

// The RSA modulus of the key: none is ckeGeneralError; a modulus longer than the 1,024-byte
// blocks of the operators is ckeKeySizeRange.
const CAttribute& RsaModulus(const CPKCSObject& key);
const CAttribute& RsaPublicExponent(const CPKCSObject& key);
enum : unsigned long { MAX_MODULUS_BYTES = 1024 };

// The card's key object of a token key (deleted with the scope). Only a key with a card
// identity has one: a key without a token id, or with one that is not a card object id, is
// ckeKeyHandleInvalid before any card call. A card API that names no key file is
// ckeFunctionFailed.
class CCardKeyFile {
public:
    CCardKeyFile(IBaseCardAPI& api, CPKCSObject& key);
    IFID& operator*() const { return *m_fid; }

private:
    std::unique_ptr<IFID> m_fid;
};

// The token's card API; none is ckeFunctionFailed.
IBaseCardAPI& CardAPIOf(IToken& token);

// The token verified for the length of the scope when the key is not public (VerifyTheToken,
// then UnverifyTheToken also when the card operation fails).
class CTokenVerification {
public:
    CTokenVerification(IToken& token, const CPKCSObject& key);
    ~CTokenVerification();
    CTokenVerification(const CTokenVerification&) = delete;
    CTokenVerification& operator=(const CTokenVerification&) = delete;

private:
    IToken& m_token;
    bool m_verified;
};

// Runs a card operation inside secure messaging when inSecureMessaging is true: started before,
// ended after, also when the operation fails (that failure passes on; a failure to end it after
// a successful operation passes on too).
template <class Body>
void WithSecureMessaging(IBaseCardAPI& api, bool inSecureMessaging, Body&& body);

// Big-endian comparison of two byte strings of the same length: true when a is below b.
bool BelowModulus(const unsigned char* a, const unsigned char* b, unsigned long len);

} // namespace Operators

#include "token/IBaseCardAPI.h"

template <class Body>
void Operators::WithSecureMessaging(IBaseCardAPI& api, bool inSecureMessaging, Body&& body)
{
    if (!inSecureMessaging) {
        body();
        return;
    }
    api.StartSecureMessaging();
    try {
        body();
    } catch (...) {
        try {
            api.EndSecureMessaging();
        } catch (...) {
        }
        throw;
    }
    api.EndSecureMessaging();
}
