// The calls that bring new keys to a token: C_GenerateKey (a secret key whose value comes from
// the card), C_GenerateKeyPair (an RSA pair generated on the card, with the signature-PIN login
// first when the private key belongs to the card's signature application) and C_UnwrapKey (an RSA
// private key decrypted with a key of the token, taken apart and imported into the card).
//
// The calls check the arguments and the templates and enforce the login rule; the object model
// builds the objects and has the token store them. A token key is made only where it may be
// stored: not from a read-only session, not on a write-protected token.
#include <cstring>
#include <memory>
#include <vector>

#include "api/CallFrame.h"
#include "api/KeyPolicy.h"
#include "api/ObjectAccess.h"
#include "api/PlainStartFrame.h"
#include "api/Session.h"
#include "api/SignatureLogin.h"
#include "api/UnwrappedKeyParser.h"
#include "crypto/Wipe.h"
#include "objects/PKCSObject.h"
#include "operations/Decryptor.h"
#include "services/WipedBytes.h"
#include "services/ZetExport.h"
#include "token/IToken.h"
#include "token/ISession.h"

namespace {

using ZetApi::CApiLock;
using ZetApi::CCallHolds;
using ZetApi::CCallRule;
using ZetApi::CKeyPairing;
using ZetApi::EApiLock;
using ZetApi::EOkLine;
using ZetApi::ERemap;

const CCallRule kGenerateKey{"C_GenerateKey", EApiLock::Exclusive, ERemap::All, EOkLine::WithBlank,
                             ""};
const CCallRule kGenerateKeyPair{"C_GenerateKeyPair", EApiLock::TakenByCall, ERemap::All,
                                 EOkLine::WithBlank, ""};
const CCallRule kUnwrapKey{"C_UnwrapKey", EApiLock::Exclusive, ERemap::All, EOkLine::WithBlank,
                           "C_UnwrapKey - End"};

IToken& TokenOf(ISession* session)
{
    IToken* token = session->GetToken();
    if (token == nullptr)
        throw ckeTokenNotRecognized();
    return *token;
}

// A template entry counts as FALSE only when it is the one byte 0; present with any other
// content or length it counts as TRUE.
bool TrueInTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                    bool whenAbsent)
{
    const CK_ATTRIBUTE* entry = CPKCSObject::FindAttributeInTemplate(templ, count, type);
    if (entry == nullptr)
        return whenAbsent;
    return !(entry->pValue != nullptr && entry->ulValueLen == 1 &&
             *static_cast<const unsigned char*>(entry->pValue) == CK_FALSE);
}

// A private or maker-protected object needs a user session; the two together are inconsistent
// (a maker-protected object says CKA_PRIVATE FALSE).
void LoginRule(const ISession& session, const CK_ATTRIBUTE* templ, CK_ULONG count)
{
    const bool isPrivate = TrueInTemplate(templ, count, CKA_PRIVATE, true);
    const bool makerProtected = TrueInTemplate(templ, count, CKA_ZET_PROTECTED, false);
    if (isPrivate && makerProtected)
        throw ckeTemplateInconsistent();
    if ((isPrivate || makerProtected) && !session.UserLogin())
        throw ckeUserNotLoggedIn();
}

// A token key only where it may be stored.
void StorageRule(const ISession& session, IToken& token, bool tokenKey, bool testReadOnly)
{
    if (!tokenKey)
        return;
    if (testReadOnly && session.ReadOnly())
        throw ckeSessionReadOnly();
    if (token.IsWriteProtected())
        throw ckeTokenWriteProtected();
}

void RequireTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count)
{
    if (templ == nullptr && count != 0)
        throw ckeArgumentsBad();
}

// The new object into the token's collection (a token object) or the session's own; its handle.
// An object that cannot be added is not kept in memory; a token object stays on the card.
CK_OBJECT_HANDLE Register(IToken& token, ISession& session, CPKCSObject* made)
{
    if (made == nullptr)
        throw ckeGeneralError();
    std::unique_ptr<CPKCSObject> owned(made);
    CHandleCollection& collection = made->IsToken() ? token.ObjectCollection() : session.Objects();
    const CK_OBJECT_HANDLE handle = collection.AddHandleElement(made);
    owned.release();
    return handle;
}

void TraceHandles(const char* text, CK_OBJECT_HANDLE first, const char* second = nullptr,
                  CK_OBJECT_HANDLE secondHandle = 0)
{
    if (g_logger == nullptr)
        return;
    CLogStatement statement = *g_logger << *g_loggerpid;
    statement.stream() << text << std::hex << first;
    if (second != nullptr)
        statement.stream() << second << secondHandle;
    statement.stream() << ")\n" << std::flush;
}

// ---- C_GenerateKey ----

void GenerateKey(CCallHolds& holds, CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    holds.HoldSession(ISession::GetSession(h));
    ISession& session = *holds.Session();
    IToken& token = TokenOf(&session);
    if (phKey == nullptr)
        throw ckeArgumentsBad();
    if (pMechanism == nullptr)
        throw ckeMechanismParamInvalid();
    RequireTemplate(pTemplate, ulCount);
    LoginRule(session, pTemplate, ulCount);
    StorageRule(session, token, TrueInTemplate(pTemplate, ulCount, CKA_TOKEN, false), true);
    CPKCSObject* made = nullptr;
    CPKCSObject::GenerateSecretKeyObject(&token, &made, pTemplate, ulCount, pMechanism->mechanism);
    *phKey = Register(token, session, made);
    TraceHandles("<== C_GenerateKey - End (*phKey = ", *phKey);
}

// ---- C_GenerateKeyPair ----

// The private-key template as the object model gets it: a copy without its creation-data
// entries, wherever they stand; the first one's value goes to the card's key generation.
struct CPrivateTemplate {
    std::vector<CK_ATTRIBUTE> entries;
    unsigned char* data = nullptr;
    CK_ULONG dataLen = 0;

    void Take(const CK_ATTRIBUTE* templ, CK_ULONG count)
    {
        bool dataTaken = false;
        for (CK_ULONG i = 0; i < count; ++i) {
            if (templ[i].type != CKA_ZET_CREATION_DATA) {
                entries.push_back(templ[i]);
            } else if (!dataTaken) {
                data = static_cast<unsigned char*>(templ[i].pValue);
                dataLen = templ[i].ulValueLen;
                dataTaken = true;
            }
        }
    }
    CK_ATTRIBUTE* Entries() { return entries.empty() ? nullptr : entries.data(); }
    CK_ULONG Count() const { return entries.size(); }
};

// The checks of the first hold; whether the private key belongs to the signature application.
bool CheckKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublic,
                  CK_ULONG publicCount, CK_ATTRIBUTE_PTR pPrivate, CK_ULONG privateCount,
                  CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey,
                  CPrivateTemplate& privateTemplate)
{
    CSessionRef session(h);
    IToken& token = TokenOf(session.Get());
    if (session->ReadOnly())
        throw ckeSessionReadOnly();
    if (phPublicKey == nullptr || phPrivateKey == nullptr)
        throw ckeArgumentsBad();
    RequireTemplate(pPublic, publicCount);
    RequireTemplate(pPrivate, privateCount);
    if (pMechanism == nullptr)
        throw ckeMechanismParamInvalid();
    if (!TrueInTemplate(pPrivate, privateCount, CKA_TOKEN, false))
        throw ckeAttributeValueInvalid();
    LoginRule(*session.Get(), pPublic, publicCount);
    LoginRule(*session.Get(), pPrivate, privateCount);
    StorageRule(*session.Get(), token, true, false);
    privateTemplate.Take(pPrivate, privateCount);
    return token.IsDSKey(privateTemplate.Entries(), privateTemplate.Count());
}

void GenerateKeyPair(CCallHolds& holds, CApiLock& lock, CK_SESSION_HANDLE h,
                     CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublic, CK_ULONG publicCount,
                     CK_ATTRIBUTE_PTR pPrivate, CK_ULONG privateCount,
                     CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    CPrivateTemplate privateTemplate;
    lock.Take(EApiLock::Exclusive);
    const bool dsKey = CheckKeyPair(h, pMechanism, pPublic, publicCount, pPrivate, privateCount,
                                    phPublicKey, phPrivateKey, privateTemplate);
    lock.Release();
    if (dsKey)
        ZetApi::SignatureLogin(
            lock, h, [](CSession&) { return true; }, [](CSession&) {});

    lock.Take(EApiLock::Exclusive);
    holds.HoldSession(ISession::GetSession(h));
    ISession& session = *holds.Session();
    IToken& token = TokenOf(&session);
    const CK_OBJECT_HANDLE map = ZetApi::FindContainerMap(CSession::Of(&session));
    CPKCSObject* madePublic = nullptr;
    CPKCSObject* madePrivate = nullptr;
    CPKCSObject::GenerateKeyPairObjects(&token, map, &madePublic, &madePrivate, pPublic,
                                        publicCount, privateTemplate.Entries(),
                                        privateTemplate.Count(), pMechanism->mechanism,
                                        privateTemplate.data, privateTemplate.dataLen);
    std::unique_ptr<CPKCSObject> privateOwned(madePrivate);
    *phPublicKey = Register(token, session, madePublic);
    *phPrivateKey = Register(token, session, privateOwned.release());
    TraceHandles("<== C_GenerateKeyPair - End (*phPublicKey = ", *phPublicKey,
                 ", *phPrivateKey = ", *phPrivateKey);
}

// ---- C_UnwrapKey ----

const CKeyPairing kUnwrapPairing{{CKM_DES_ECB, CKM_DES_CBC},
                                 {CKM_DES3_ECB, CKM_DES3_CBC},
                                 {CKM_AES_ECB, CKM_AES_CBC},
                                 {CKM_RSA_PKCS, CKM_RSA_X_509}};

CK_MECHANISM_TYPE PlainMode(CK_MECHANISM_TYPE m)
{
    switch (m) {
    case CKM_DES_CBC_PAD:
        return CKM_DES_CBC;
    case CKM_DES3_CBC_PAD:
        return CKM_DES3_CBC;
    case CKM_AES_CBC_PAD:
        return CKM_AES_CBC;
    default:
        return m;
    }
}

bool FalseInTemplateOrAbsent(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    return !TrueInTemplate(templ, count, type, false);
}

// A CK_ULONG entry of the template: absent ckeTemplateIncomplete, another length
// ckeAttributeValueInvalid.
CK_ULONG ULongInTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    const CK_ATTRIBUTE* entry = CPKCSObject::FindAttributeInTemplate(templ, count, type);
    if (entry == nullptr)
        throw ckeTemplateIncomplete();
    if (entry->pValue == nullptr || entry->ulValueLen != sizeof(CK_ULONG))
        throw ckeAttributeValueInvalid();
    CK_ULONG value = 0;
    std::memcpy(&value, entry->pValue, sizeof value);
    return value;
}

void CheckUnwrapTemplate(const ISession& session, IToken& token, const CK_ATTRIBUTE* templ,
                         CK_ULONG count)
{
    const bool tokenKey = TrueInTemplate(templ, count, CKA_TOKEN, false);
    StorageRule(session, token, tokenKey, true);
    LoginRule(session, templ, count);
    for (CK_ATTRIBUTE_TYPE derived : {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
        if (!FalseInTemplateOrAbsent(templ, count, derived))
            throw ckeTemplateInconsistent();
    if (ULongInTemplate(templ, count, CKA_CLASS) != CKO_PRIVATE_KEY)
        throw ckeFunctionNotSupported();
    // Only RSA private keys that become token objects can be unwrapped.
    if (ULongInTemplate(templ, count, CKA_KEY_TYPE) != CKK_RSA || !tokenKey)
        throw ckeFunctionNotSupported();
}

struct CKeyRelease {
    void operator()(CPKCSObject* key) const { CPKCSObject::ReleaseObject(key); }
};

// The checks on the unwrapping key and the mechanism; the key length for the decryptor.
unsigned long CheckUnwrappingKey(const ISession& session, CK_OBJECT_HANDLE hKey,
                                 CK_MECHANISM& mechanism, const CK_MECHANISM* pMechanism,
                                 std::unique_ptr<CPKCSObject, CKeyRelease>& hold)
{
    hold.reset(CPKCSObject::GetObjectForRead(hKey, true));
    CPKCSObject& key = *hold;
    ZetApi::RequireUserForPrivateKey(session, key);
    const CAttribute* decrypt = key.GetAttribute(CKA_DECRYPT);
    const CAttribute* unwrap = key.GetAttribute(CKA_UNWRAP);
    if (decrypt == nullptr || ValueEqual<unsigned char>(decrypt, CK_FALSE) || unwrap == nullptr ||
        (key.IsToken() && ValueEqual<unsigned char>(unwrap, CK_FALSE)))
        throw ckeKeyFunctionNotPermitted();
    if (pMechanism == nullptr)
        throw ckeMechanismParamInvalid();
    // The caller's structure is never written: the padding variants become their plain modes in
    // a copy, and the padding stays after the key structure, where the parser does not read.
    mechanism = *pMechanism;
    mechanism.mechanism = PlainMode(mechanism.mechanism);
    const CK_MECHANISM_TYPE m = mechanism.mechanism;
    const bool listed =
        ZetApi::Listed(kUnwrapPairing.des, m) || ZetApi::Listed(kUnwrapPairing.des3, m) ||
        ZetApi::Listed(kUnwrapPairing.aes, m) || ZetApi::Listed(kUnwrapPairing.rsa, m);
    if (!listed)
        throw ckeMechanismInvalid();
    return ZetApi::KeyLengthFor(key, ZetApi::KeyTypeOf(key), m, kUnwrapPairing);
}

// The eight numbers of the key, wiped when they go.
struct CKeyNumbers {
    static constexpr unsigned int kCapacity = 512;
    static constexpr unsigned int kExponentCapacity = 8;
    unsigned char buffers[8][kCapacity] = {};
    unsigned int lengths[8] = {kCapacity, kExponentCapacity, kCapacity, kCapacity,
                               kCapacity, kCapacity,         kCapacity, kCapacity};
    ~CKeyNumbers() { ZetWipe(buffers, sizeof buffers); }
    ZetApi::CKeyNumber Number(int i) { return {buffers[i], &lengths[i]}; }
};

const CK_ATTRIBUTE_TYPE kKeyAttributes[8] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};

// The attribute list given to the object model: the caller's entries, then the key's numbers.
// Wiped when it goes (it points at the key).
struct CAttributeList {
    OSServices::WipedVector<CK_ATTRIBUTE> entries;
    ~CAttributeList()
    {
        if (!entries.empty())
            ZetWipe(entries.data(), entries.size() * sizeof(CK_ATTRIBUTE));
    }
};

void DecryptWrapped(CDecryptor& decryptor, CK_BYTE_PTR pWrapped, CK_ULONG wrappedLen,
                    OSServices::WipedBytes& plain)
{
    unsigned long length = 0;
    try {
        decryptor.Decrypt(pWrapped, wrappedLen, nullptr, &length);
    } catch (const ckeOK&) {
    }
    if (length == 0) {
        // Nothing to parse (the parser refuses an empty plaintext); a second call without a
        // buffer would only be another length query.
        decryptor.Finish();
        return;
    }
    plain.assign(length, 0);
    unsigned long got = length;
    decryptor.Decrypt(pWrapped, wrappedLen, plain.data(), &got);
    plain.resize(got);
    decryptor.Finish();
}

void UnwrapKey(CCallHolds& holds, CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
               CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    if (phKey == nullptr)
        throw ckeArgumentsBad();
    RequireTemplate(pTemplate, ulAttributeCount);
    if (pWrappedKey == nullptr && ulWrappedKeyLen != 0)
        throw ckeArgumentsBad();
    holds.HoldSession(ISession::GetSession(h));
    ISession& session = *holds.Session();
    CSession& cSession = CSession::Of(&session);
    IToken& token = TokenOf(&session);

    CK_MECHANISM mechanism{};
    unsigned long keyLength = 0;
    {
        std::unique_ptr<CPKCSObject, CKeyRelease> keyHold;
        keyLength = CheckUnwrappingKey(session, hUnwrappingKey, mechanism, pMechanism, keyHold);
        CheckUnwrapTemplate(session, token, pTemplate, ulAttributeCount);
        // The card operations of the decryption run inside secure messaging.
        cSession.Decryptor().Init(hUnwrappingKey, keyLength, &mechanism, true);
    }

    CDecryptor& decryptor = cSession.Decryptor();
    try {
        OSServices::WipedBytes plain;
        DecryptWrapped(decryptor, pWrappedKey, ulWrappedKeyLen, plain);
        CKeyNumbers numbers;
        ZetApi::ParseKeyData(
            plain.empty() ? nullptr : plain.data(), static_cast<unsigned int>(plain.size()),
            numbers.Number(0), numbers.Number(1), numbers.Number(2), numbers.Number(3),
            numbers.Number(4), numbers.Number(5), numbers.Number(6), numbers.Number(7));
        CAttributeList list;
        list.entries.assign(pTemplate, pTemplate + ulAttributeCount);
        for (int i = 0; i < 8; ++i)
            list.entries.push_back({kKeyAttributes[i], numbers.buffers[i], numbers.lengths[i]});
        const CK_OBJECT_HANDLE map = ZetApi::FindContainerMap(cSession);
        CPKCSObject* made = nullptr;
        CPKCSObject::CreateObject(&token, map, &made, list.entries.data(), list.entries.size(),
                                  CPKCSObject::Create, 0, CPKCSObject::kNoRequirement,
                                  CPKCSObject::kNoRequirement, nullptr, 0);
        *phKey = Register(token, session, made);
    } catch (...) {
        if (decryptor.IsActive()) {
            try {
                decryptor.Finish();
            } catch (...) {
            }
        }
        throw;
    }
}

} // namespace

ZET_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phKey)
{
    return ZetApi::RunCall(
        kGenerateKey, hSession,
        [&](std::ostream& os) { os << " (hSession = " << std::hex << hSession << ")"; },
        [&](CCallHolds& holds, CApiLock&) {
            GenerateKey(holds, hSession, pMechanism, pTemplate, ulCount, phKey);
        });
}

ZET_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                   CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                   CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey,
                                   CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return ZetApi::RunCall(
        kGenerateKeyPair, hSession,
        [&](std::ostream& os) { os << " (hSession = " << std::hex << hSession << ")"; },
        [&](CCallHolds& holds, CApiLock& lock) {
            GenerateKeyPair(holds, lock, hSession, pMechanism, pPublicKeyTemplate,
                            ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                            ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
        });
}

// Its trace lines have no arrows: "\nC_UnwrapKey - Start" and "C_UnwrapKey - End".
ZET_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                             CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return ZetApi::RunPlainStartCall(kUnwrapKey, hSession, [&](CCallHolds& holds, CApiLock&) {
        UnwrapKey(holds, hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                  pTemplate, ulAttributeCount, phKey);
    });
}
