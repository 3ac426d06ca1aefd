// The key frame of the operators.
#include "operations/OperatorKey.h"

#include "token/BaseObjectId.h"
#include "token/IToken.h"

namespace Operators {

// For a token object the lookup leaves a card transaction open and the object locked exclusively,
// so this frame holds both until its destructor. When the lookup throws, no frame exists and
// nothing is given back here.
COperationKey::COperationKey(CK_OBJECT_HANDLE handle)
    : m_key(CPKCSObject::GetObjectForOperation(handle))
{
    if (m_key == nullptr)
        throw ckeKeyHandleInvalid();
}

COperationKey::~COperationKey()
{
    try {
        CPKCSObject::ReleaseObjectAfterOperation(m_key);
    } catch (...) {
        // The hold goes back with the collection; the computation's own result stands.
    }
}

const CAttribute* ValueOf(const CPKCSObject& key, CK_ATTRIBUTE_TYPE type)
{
    const CAttribute* attribute = key.GetAttribute(type);
    if (attribute == nullptr || attribute->pValue == nullptr)
        return nullptr;
    return attribute;
}

// A missing attribute and a one-byte CK_FALSE count alike, so RequireUsage refuses a key that
// never stated the usage.
bool AbsentOrFalse(const CPKCSObject& key, CK_ATTRIBUTE_TYPE type)
{
    const CAttribute* attribute = key.GetAttribute(type);
    if (attribute == nullptr)
        return true;
    return attribute->pValue != nullptr && attribute->ulValueLen == 1 &&
           *static_cast<const unsigned char*>(attribute->pValue) == CK_FALSE;
}

void RequireUsage(const CPKCSObject& key, CK_ATTRIBUTE_TYPE usage)
{
    if (AbsentOrFalse(key, usage))
        throw ckeKeyFunctionNotPermitted();
}

bool IsDSKeyObject(const CPKCSObject& key)
{
    const CAttribute* attribute = key.GetAttribute(CKA_ALWAYS_AUTHENTICATE);
    return attribute != nullptr && !AbsentOrFalse(key, CKA_ALWAYS_AUTHENTICATE);
}

// The lengths 8, 16 and 24 are the one-, two- and three-key forms. The reference points into the
// key object, so it may be used only while the key is held.
const CAttribute& DesKeyValue(const CPKCSObject& key)
{
    const CAttribute* value = ValueOf(key, CKA_VALUE);
    if (value == nullptr ||
        (value->ulValueLen != 8 && value->ulValueLen != 16 && value->ulValueLen != 24))
        throw ckeKeyTypeInconsistent();
    return *value;
}

const CAttribute& AesKeyValue(const CPKCSObject& key)
{
    const CAttribute* value = ValueOf(key, CKA_VALUE);
    if (value == nullptr ||
        (value->ulValueLen != 16 && value->ulValueLen != 24 && value->ulValueLen != 32))
        throw ckeKeyTypeInconsistent();
    return *value;
}

const CAttribute& RsaModulus(const CPKCSObject& key)
{
    const CAttribute* modulus = ValueOf(key, CKA_MODULUS);
    if (modulus == nullptr || modulus->ulValueLen == 0)
        throw ckeGeneralError();
    if (modulus->ulValueLen > MAX_MODULUS_BYTES)
        throw ckeKeySizeRange();
    return *modulus;
}

const CAttribute& RsaPublicExponent(const CPKCSObject& key)
{
    const CAttribute* exponent = ValueOf(key, CKA_PUBLIC_EXPONENT);
    if (exponent == nullptr || exponent->ulValueLen == 0)
        throw ckeGeneralError();
    return *exponent;
}

// A key without a token id fails the cast too and is refused before the card API is asked for its
// file.
CCardKeyFile::CCardKeyFile(IBaseCardAPI& api, CPKCSObject& key)
{
    if (dynamic_cast<const BaseObjectId*>(key.TokenId()) == nullptr)
        throw ckeKeyHandleInvalid();
    m_fid.reset(api.GetFIDOfKeyObject(&key));
    if (!m_fid)
        throw ckeFunctionFailed();
}

IBaseCardAPI& CardAPIOf(IToken& token)
{
    IBaseCardAPI* api = token.GetCardAPI();
    if (api == nullptr)
        throw ckeFunctionFailed();
    return *api;
}

// A public key needs no verification, and m_verified keeps that choice for the destructor. If
// VerifyTheToken throws, the destructor does not run and no unverify follows.
CTokenVerification::CTokenVerification(IToken& token, const CPKCSObject& key)
    : m_token(token), m_verified(!key.IsPublic())
{
    if (m_verified)
        m_token.VerifyTheToken();
}

CTokenVerification::~CTokenVerification()
{
    if (!m_verified)
        return;
    try {
        m_token.UnverifyTheToken();
    } catch (...) {
    }
}

// The first differing byte decides, most significant first, over two buffers of the same length:
// 01 02 is below 01 03. Equal numbers are not below.
bool BelowModulus(const unsigned char* a, const unsigned char* b, unsigned long len)
{
    for (unsigned long i = 0; i < len; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i];
    }
    return false;
}

} // namespace Operators
