#include "operations/Finder.h"

#include <cstring>
#include <memory>
#include <optional>

#include "objects/PKCSObject.h"
#include "operations/ObjectReadFailure.h"
#include "operations/ReaderLock.h"
#include "services/Logger.h"
#include "services/OSServices.h"
#include "services/ckExcept.h"
#include "token/IBaseCardAPI.h"
#include "token/ISession.h"
#include "token/IToken.h"

namespace {

void Trace(const char* text)
{
    if (g_logger != nullptr && g_loggerpid != nullptr)
        *g_logger << *g_loggerpid << text << "\n";
}

void DebugTrace(const char* text)
{
    if (g_debuglogger != nullptr && g_loggerpid != nullptr)
        *g_debuglogger << *g_loggerpid << text;
}

// The token object kinds in the order their objects are listed.
const TokenObjectType_t kSearchOrder[] = {
    TOKEN_OBJECT_DATA,       TOKEN_OBJECT_X509_CERTIFICATE, TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE,
    TOKEN_OBJECT_PUBLIC_KEY, TOKEN_OBJECT_PRIVATE_KEY,      TOKEN_OBJECT_SECRET_KEY,
};

const char kIdMarker[] = "#ZETARCH#";
constexpr size_t kIdMarkerLength = sizeof kIdMarker - 1;

bool HasValue(const CK_ATTRIBUTE& a)
{
    return a.pValue != nullptr;
}

const unsigned char* Bytes(const CK_ATTRIBUTE& a)
{
    return static_cast<const unsigned char*>(a.pValue);
}

bool EqualEntry(const CK_ATTRIBUTE& stored, const CK_ATTRIBUTE& entry)
{
    if (CompCkAttrib(stored, entry) == 0)
        return true;
    // A CK_ULONG value given in 4 bytes names the same number as the 8 stored.
    CK_ULONG a, b;
    return IsULongAttributeType(entry.type) && ReadULongValue(stored, a) &&
           ReadULongValue(entry, b) && (a & 0xFFFFFFFFUL) == (b & 0xFFFFFFFFUL);
}

// A stored id that carries the archive marker is found by any prefix of it.
bool IdPrefixRule(const CK_ATTRIBUTE& stored, const CK_ATTRIBUTE& entry)
{
    if (stored.type != CKA_ID || entry.type != CKA_ID || !HasValue(stored) || !HasValue(entry))
        return false;
    if (stored.ulValueLen < kIdMarkerLength ||
        std::memcmp(Bytes(stored) + stored.ulValueLen - kIdMarkerLength, kIdMarker,
                    kIdMarkerLength) != 0)
        return false;
    return stored.ulValueLen >= entry.ulValueLen &&
           std::memcmp(Bytes(stored), Bytes(entry), entry.ulValueLen) == 0;
}

// A protected object's label stored with a closing zero matches the label without it.
bool LabelRule(const IPKCSObject& obj, const CK_ATTRIBUTE& stored, const CK_ATTRIBUTE& entry)
{
    if (stored.type != CKA_LABEL || entry.type != CKA_LABEL || !HasValue(stored) ||
        !HasValue(entry) || stored.ulValueLen == 0 || entry.ulValueLen == 0)
        return false;
    if (Bytes(stored)[stored.ulValueLen - 1] != 0 || stored.ulValueLen != entry.ulValueLen + 1 ||
        std::memcmp(Bytes(stored), Bytes(entry), entry.ulValueLen) != 0)
        return false;
    const CAttribute* guard = obj.GetAttribute(CKA_ZET_PROTECTED);
    return guard != nullptr && !ValueEqual<unsigned char>(&guard->ckAttrib(), CK_FALSE);
}

// A secret key's length, which is no attribute of the object, against CKA_VALUE_LEN.
bool ValueLenRule(IPKCSObject& obj, const CK_ATTRIBUTE& entry)
{
    CK_ULONG wanted;
    if (entry.type != CKA_VALUE_LEN || !ReadULongValue(entry, wanted))
        return false;
    return obj.IsAESKeyObject() && obj.GetAESKeyObjectValueLen() == wanted;
}

// A template application name with a closing zero matches the stored name without it.
bool ApplicationRule(const CK_ATTRIBUTE* stored, const CK_ATTRIBUTE& entry)
{
    if (stored == nullptr || stored->type != CKA_APPLICATION || entry.type != CKA_APPLICATION ||
        !HasValue(*stored) || !HasValue(entry) || entry.ulValueLen == 0)
        return false;
    return Bytes(entry)[entry.ulValueLen - 1] == 0 && stored->ulValueLen == entry.ulValueLen - 1 &&
           std::memcmp(Bytes(*stored), Bytes(entry), stored->ulValueLen) == 0;
}

// Whether the template holds a CK_BBOOL entry of type, and its value (not FALSE = true).
bool BoolEntry(const CK_ATTRIBUTE* templ, unsigned long count, CK_ATTRIBUTE_TYPE type,
               bool& notFalse)
{
    const CK_ATTRIBUTE* e = CPKCSObject::FindAttributeInTemplate(templ, count, type);
    if (e == nullptr)
        return false;
    notFalse = !ValueEqual<unsigned char>(e, CK_FALSE);
    return true;
}

// The ids a token listed; the caller owns them.
struct CIdList {
    std::vector<IObjectId*> ids;
    CIdList() = default;
    CIdList(const CIdList&) = delete;
    CIdList& operator=(const CIdList&) = delete;
    ~CIdList()
    {
        for (IObjectId* id : ids)
            delete id;
    }
};

// The kind of a private key asks the card (its key object), so only inside the caller's card
// transaction. A key object the card cannot describe (missing, as an interrupted creation leaves
// it, or its answer refused) counts as RSA: reading the key, which follows, judges it.
unsigned long KeyKindOf(IToken& token, TokenObjectType_t type, IObjectId& id)
{
    if (type != TOKEN_OBJECT_PRIVATE_KEY)
        return KEY_KIND_RSA;
    IBaseCardAPI* api = token.GetCardAPI();
    try {
        return api != nullptr && !api->IsIdOfRSAKey(id) ? KEY_KIND_EC : KEY_KIND_RSA;
    } catch (const ckExcept& e) {
        if (ObjectReadFailure::IsLoss(e.code))
            throw;
        return KEY_KIND_RSA;
    }
}

// Builds the object in memory for a card object that has none yet; its handle. The key kind is
// the card's answer inside the transaction: an object in memory is never asked again.
unsigned long BuildExisting(IToken& token, TokenObjectType_t type, IObjectId& id, bool loadNow)
{
    CExclusiveLocker collection(token.ObjectCollection());
    const bool verify = token.IsPrivateId(&id);
    std::optional<CTokenTransaction> transaction;
    ObjectReadFailure::CardStep([&] { transaction.emplace(token, verify, true); });
    CPKCSObject* made = nullptr;
    UnderReaderLock(token, [&] {
        const unsigned long keyKind = KeyKindOf(token, type, id);
        CPKCSObject::CreateExistingObject(&token, &made, type, id, keyKind, loadNow);
    });
    transaction->End();
    return made->GetHandle();
}

// Looks an object up for reading and hands it to use; false when its handle was refused (the
// object changed or went on the card). Any other failure of the lookup is the caller's.
template <typename F>
bool WithObjectForRead(unsigned long handle, bool refresh, F use)
{
    CPKCSObject* obj;
    try {
        obj = CPKCSObject::GetObjectForRead(handle, refresh);
    } catch (const ckeObjectHandleInvalid&) {
        return false;
    }
    try {
        use(*obj);
    } catch (...) {
        CPKCSObject::ReleaseObject(obj);
        throw;
    }
    CPKCSObject::ReleaseObject(obj);
    return true;
}

// The object in memory for a card object, made when there is none (or when the one in memory was
// refused: the card holds another object under the id since); use sees it locked for reading. An
// object refused again right after it was made from the card is left out; every other failure is
// the caller's to judge.
template <typename F>
void ForCardObject(IToken& token, TokenObjectType_t type, IObjectId& id, bool refresh, bool loadNow,
                   F use)
{
    for (unsigned long handle : token.GetObjects(type, id))
        if (WithObjectForRead(handle, refresh, use))
            return;
    const unsigned long handle = BuildExisting(token, type, id, loadNow);
    (void)WithObjectForRead(handle, refresh, use);
}

// One listed card object handed to use; a failure leaves the object out only when it is the
// object's alone (gone or damaged). A read the card failed is made once more; the card's second
// failure, like a loss, is the search's answer.
template <typename F>
void ForListedObject(IToken& token, TokenObjectType_t type, IObjectId& id, bool refresh,
                     bool loadNow, F use)
{
    (void)ObjectReadFailure::ReadOnceMoreAfterCardFailure(
        &token, [] {}, [&] { ForCardObject(token, type, id, refresh, loadNow, use); }, [] {});
}

} // namespace

bool CFinder::CMatcher::operator()(CHandleObject* element)
{
    IPKCSObject* obj = dynamic_cast<IPKCSObject*>(element);
    if (obj == nullptr)
        return false;
    for (unsigned long i = 0; i < m_count; ++i) {
        const CK_ATTRIBUTE& entry = m_template[i];
        const CAttribute* attr = obj->GetAttribute(entry.type);
        if (attr != nullptr && EqualEntry(attr->ckAttrib(), entry))
            continue;
        bool satisfied;
        if (m_vendorFlag) {
            satisfied = ApplicationRule(attr != nullptr ? &attr->ckAttrib() : nullptr, entry);
        } else {
            satisfied = (attr != nullptr && (IdPrefixRule(attr->ckAttrib(), entry) ||
                                             LabelRule(*obj, attr->ckAttrib(), entry))) ||
                        ValueLenRule(*obj, entry);
        }
        if (!satisfied)
            return false;
    }
    m_results.push_back(obj->GetHandle());
    return true;
}

void CFinder::ForEach(CHandleCollection& coll, CMatcher m)
{
    CLocker hold(coll);
    for (const auto& entry : coll)
        m(entry.second);
}

void CFinder::Init(unsigned char* mapData, unsigned long mapDataLen, const CK_ATTRIBUTE* templ,
                   unsigned long count, bool vendorFlag)
{
    try {
        if (OSServices::FetchAndIncrement(&m_active) >= 2)
            throw ckeOperationActive();
        if (templ == nullptr && count != 0)
            throw ckeArgumentsBad();
        m_results.clear();
        m_cursor = 0;
        Find(mapData, mapDataLen, templ, count, vendorFlag);
        if (g_debuglogger != nullptr && g_loggerpid != nullptr)
            *g_debuglogger << *g_loggerpid << " CFinder::Init found " << m_results.size()
                           << " objects";
        m_cursor = 0;
    } catch (...) {
        if (m_active.load() == 0)
            throw ckeFunctionFailed();
        OSServices::FetchAndDecrement(&m_active);
        throw;
    }
}

unsigned long CFinder::GetNextObjectHandle()
{
    if (m_active.load() == 0)
        throw ckeOperationNotInitialized();
    if (m_cursor >= m_results.size())
        return 0;
    return m_results[m_cursor++];
}

void CFinder::Finish()
{
    if (m_active.load() == 0)
        throw ckeOperationNotInitialized();
    OSServices::FetchAndDecrement(&m_active);
}

void CFinder::Find(unsigned char* mapData, unsigned long mapDataLen, const CK_ATTRIBUTE* templ,
                   unsigned long count, bool vendorFlag)
{
    if (count == 1 && templ[0].type == CKA_ZET_FILE_NAME) {
        TokenFindByFilename(mapData, mapDataLen, templ, 1);
        return;
    }
    bool tokenValue = false;
    const bool tokenGiven = BoolEntry(templ, count, CKA_TOKEN, tokenValue);
    const bool lookInToken = !tokenGiven || tokenValue;
    const bool lookInSession = !tokenGiven || !tokenValue;

    const bool userLogin = m_session.UserLogin();
    int scope;
    bool flag = false;
    if (BoolEntry(templ, count, CKA_ALWAYS_AUTHENTICATE, flag) && flag) {
        scope = SCOPE_DS;
        if (!userLogin)
            return;
    } else if (ValueEqual<unsigned char>(
                   CPKCSObject::FindAttributeInTemplate(templ, count, CKA_ZET_PROTECTED),
                   CK_TRUE)) {
        scope = SCOPE_PROTECTED;
    } else {
        scope = BoolEntry(templ, count, CKA_PRIVATE, flag) ? (flag ? SCOPE_PRIVATE : SCOPE_PUBLIC)
                                                           : SCOPE_ALL;
        if (!userLogin) {
            if (scope == SCOPE_PRIVATE)
                return;
            if (scope == SCOPE_ALL)
                scope = SCOPE_PUBLIC;
        }
    }

    IToken* token = m_session.GetToken();
    if (lookInToken && token != nullptr) {
        for (TokenObjectType_t type : kSearchOrder)
            TokenFind(type, templ, count, scope, vendorFlag);
        token->DestroyInvalidObjects();
    }
    if (lookInSession) {
        CMatcher matcher(m_results, templ, count, vendorFlag);
        // Private session objects stay hidden from a session without a user login, as the
        // private token objects do.
        CLocker hold(m_session.Objects());
        for (const auto& entry : m_session.Objects()) {
            IPKCSObject* obj = dynamic_cast<IPKCSObject*>(entry.second);
            if (obj == nullptr || (!userLogin && obj->IsPrivate()))
                continue;
            matcher(obj);
        }
    }
}

void CFinder::TokenFind(TokenObjectType_t type, const CK_ATTRIBUTE* templ, unsigned long count,
                        int scope, bool vendorFlag)
{
    Trace("  CFinder::TokenFind - Start");
    if (!CPKCSObject::TemplateMatchType(type, templ, count))
        return;
    IToken& token = *m_session.GetToken();
    const bool verify = token.IsLoginRequiredInGetObjectIds(type, scope) &&
                        (scope == SCOPE_PRIVATE || scope == SCOPE_ALL);
    CIdList list;
    {
        CTokenTransaction transaction(token, verify, true);
        UnderReaderLock(token, [&] { token.GetObjectIds(type, list.ids, scope); });
        transaction.End();
    }
    Trace("  CFinder::TokenFind - After GetObjectIds");
    CMatcher matcher(m_results, templ, count, vendorFlag);
    // One card object that is gone or damaged hides none of the others; a card, token or login
    // lost on the way ends the search with that loss.
    for (IObjectId* id : list.ids)
        ForListedObject(token, type, *id, true, true, [&](CPKCSObject& obj) { matcher(&obj); });
    Trace("  CFinder::TokenFind - End");
}

void CFinder::TokenFindByFilename(unsigned char* mapData, unsigned long mapDataLen,
                                  const CK_ATTRIBUTE* templ, unsigned long count)
{
    const CK_ATTRIBUTE* entry =
        CPKCSObject::FindAttributeInTemplate(templ, count, CKA_ZET_FILE_NAME);
    IToken* token = m_session.GetToken();
    if (entry == nullptr || token == nullptr)
        return;
    CIdList list;
    TokenObjectType_t type = TOKEN_OBJECT_NONE;
    {
        CTokenTransaction transaction(*token, false, true);
        UnderReaderLock(*token, [&] {
            token->GetObjectIdsByFilename(mapData, mapDataLen, entry, list.ids, type);
        });
        transaction.End();
    }
    // Certificates found by file name are neither refreshed nor loaded at once.
    const bool refresh = type != TOKEN_OBJECT_X509_CERTIFICATE;
    const bool userLogin = m_session.UserLogin();
    // As in a template search, one broken card object hides no other, and a loss ends the search.
    for (IObjectId* id : list.ids) {
        // A private object is not found by its file name without a user login either.
        if (!userLogin && token->IsPrivateId(id))
            continue;
        const bool loadNow = type == TOKEN_OBJECT_PRIVATE_KEY || refresh;
        ForListedObject(*token, type, *id, refresh, loadNow, [&](CPKCSObject& obj) {
            DebugTrace(" CFinder::TokenFindByFilename - pObj != 0");
            m_results.push_back(obj.GetHandle());
            DebugTrace(" CFinder::TokenFindByFilename - after "
                       "m_objHandles.push_back");
        });
    }
}
