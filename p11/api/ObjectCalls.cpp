// The object calls: C_CreateObject, C_DestroyObject, C_GetObjectSize, and C_CopyObject, which the
// library does not offer.
//
// A token object (CKA_TOKEN present and not FALSE) lives in the token's object collection and on
// the card, a session object in its session's own collection. Creating and destroying look the
// token's container map object up first, so that the token keeps the map in step with the keys.
//
// C_CreateObject takes g_functionLock exclusively in separate holds: the checks, the
// context-specific login of a key of the card's signature application (none while its PIN dialog
// is open), the creation. Each hold looks the session up anew, since it may have been closed or
// its token replaced between two of them.
#include <exception>
#include <memory>
#include <vector>

#include "api/CallFrame.h"
#include "api/LoginDialog.h"
#include "api/ObjectAccess.h"
#include "api/Session.h"
#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "services/ZetExport.h"
#include "token/DestroyObject.h"
#include "token/IToken.h"
#include "token/PinDialogRecords.h"

namespace {

using ZetApi::CApiLock;
using ZetApi::CCallHolds;
using ZetApi::CCallRule;
using ZetApi::EApiLock;
using ZetApi::EOkLine;
using ZetApi::ERemap;

const CCallRule kCreateObject{"C_CreateObject", EApiLock::TakenByCall, ERemap::All,
                              EOkLine::WithBlank, ""};
const CCallRule kCopyObject{"C_CopyObject", EApiLock::None, ERemap::All, EOkLine::WithBlank};
const CCallRule kDestroyObject{"C_DestroyObject", EApiLock::Exclusive, ERemap::All,
                               EOkLine::WithBlank};
const CCallRule kGetObjectSize{"C_GetObjectSize", EApiLock::Shared, ERemap::All,
                               EOkLine::WithBlank};

void HandleArguments(std::ostream& os, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
{
    os << " (hSession = " << std::hex << h << ", hObject = " << o << ")";
}

void ReleaseRead(void* object)
{
    CPKCSObject::ReleaseObject(static_cast<CPKCSObject*>(object));
}

IToken& TokenOf(ISession* session)
{
    IToken* token = session->GetToken();
    if (token == nullptr)
        throw ckeTokenNotRecognized();
    return *token;
}

// A CK_BBOOL entry counts as FALSE only when it is the one byte 0; present with any other content
// or length, it counts as TRUE.
bool EntryIsFalse(const CK_ATTRIBUTE& entry)
{
    return entry.pValue != nullptr && entry.ulValueLen == 1 &&
           *static_cast<const unsigned char*>(entry.pValue) == CK_FALSE;
}

CK_BBOOL kPrivate = CK_TRUE;

bool TrueInTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                    bool whenAbsent)
{
    const CK_ATTRIBUTE* entry = CPKCSObject::FindAttributeInTemplate(templ, count, type);
    return entry == nullptr ? whenAbsent : !EntryIsFalse(*entry);
}

// A creation template as the object model gets it: the application's template without its
// creation-data entries (wherever they stand), whose first value goes to the card file. An
// object whose template leaves CKA_PRIVATE out is private (the checks above count it so), and
// says so: the object model's own default would make it public.
struct CCreationTemplate {
    CCreationTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count)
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
        if (CPKCSObject::FindAttributeInTemplate(templ, count, CKA_PRIVATE) == nullptr)
            entries.push_back({CKA_PRIVATE, &kPrivate, sizeof kPrivate});
    }
    CK_ATTRIBUTE* Entries() { return entries.empty() ? nullptr : entries.data(); }
    CK_ULONG Count() const { return entries.size(); }

    std::vector<CK_ATTRIBUTE> entries;
    unsigned char* data = nullptr;
    CK_ULONG dataLen = 0;
};

// The checks of C_CreateObject, in their order; whether the template describes a key of the
// card's signature application.
bool CheckCreation(CK_SESSION_HANDLE h, const CK_ATTRIBUTE* templ, CK_ULONG count,
                   const CK_OBJECT_HANDLE* phObject, CCreationTemplate& creation)
{
    CSessionRef session(h);
    IToken& token = TokenOf(session.Get());
    if (phObject == nullptr || (templ == nullptr && count != 0))
        throw ckeArgumentsBad();
    const bool tokenObject = TrueInTemplate(templ, count, CKA_TOKEN, false);
    if (tokenObject && session->ReadOnly())
        throw ckeSessionReadOnly();
    if (tokenObject && token.IsWriteProtected())
        throw ckeTokenWriteProtected();
    const bool isPrivate = TrueInTemplate(templ, count, CKA_PRIVATE, true);
    const bool makerProtected = TrueInTemplate(templ, count, CKA_ZET_PROTECTED, false);
    // A maker-protected object must say CKA_PRIVATE FALSE.
    if (isPrivate && makerProtected)
        throw ckeTemplateInconsistent();
    if ((isPrivate || makerProtected) && !session->UserLogin())
        throw ckeUserNotLoggedIn();
    creation = CCreationTemplate(templ, count);
    return token.IsDSKey(creation.Entries(), creation.Count());
}

// The context-specific login that a new key of the signature application needs, unless the
// token has shown its signature PIN dialog already. The login record (with what the dialog
// wrote into it) is wiped when this returns, whichever way.
void RunContextLogin(CApiLock& lock, CK_SESSION_HANDLE h)
{
    CVerifyDialogRecord record;
    bool showDialog = true;
    lock.Take(EApiLock::Exclusive);
    {
        CSessionRef session(h);
        IToken& token = TokenOf(session.Get());
        if (token.SignaturePINDialogWasAlreadyOpened())
            showDialog = false;
        else
            token.PreLogin(CKU_CONTEXT_SPECIFIC, nullptr, 0, record.Data(), showDialog);
    }
    lock.Release();
    if (!showDialog)
        return;
    LoginDialog(CKU_CONTEXT_SPECIFIC, nullptr, 0, record.Data());
    lock.Take(EApiLock::Exclusive);
    {
        std::unique_ptr<CSessionRef> session;
        try {
            session = std::make_unique<CSessionRef>(h);
        } catch (...) {
            LoginCleanup(CKU_CONTEXT_SPECIFIC, nullptr, 0, record.Data());
            throw;
        }
        TokenOf(session->Get()).LoginAsUser(CKU_CONTEXT_SPECIFIC, nullptr, 0, record.Data());
    }
    lock.Release();
}

// A failed context-specific login lets the token show its signature PIN dialog again next time.
// The login's failure goes on, unless the session can no longer be found.
void ContextLogin(CApiLock& lock, CK_SESSION_HANDLE h)
{
    try {
        RunContextLogin(lock, h);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        lock.Release();
        lock.Take(EApiLock::Exclusive);
        {
            CSessionRef session(h);
            try {
                if (IToken* token = session->GetToken())
                    token->ResetSignaturePINDialogOpenedOption();
            } catch (...) {
            }
        }
        lock.Release();
        std::rethrow_exception(failure);
    }
}

// Deletes a token object that was written to the card but could not be given a handle; what the
// card says to that is not the caller's failure, which is the lost handle.
void TakeBackFromCard(IToken& token, CK_OBJECT_HANDLE map, CPKCSObject& made) noexcept
{
    // The map object before the token lock, as every change that may rewrite it.
    std::unique_ptr<CMapObjectFirst> mapFirst;
    try {
        mapFirst = std::make_unique<CMapObjectFirst>(map);
    } catch (...) {
        mapFirst.reset();
    }
    const CK_OBJECT_HANDLE held = mapFirst ? mapFirst->Handle() : 0;
    try {
        token.BeginTransaction(nullptr, true, true);
    } catch (...) {
        return;
    }
    try {
        ObjectFactory factory;
        token.DeleteObject(held, factory, &made);
    } catch (...) {
    }
    try {
        token.EndTransaction(nullptr, true);
    } catch (...) {
    }
}

// The new object into its collection; its handle. An object that cannot be added is deleted again
// (from the card too) and the failure passed on.
CK_OBJECT_HANDLE AddCreated(IToken& token, ISession& session, CK_OBJECT_HANDLE map,
                            CPKCSObject* made)
{
    std::unique_ptr<CPKCSObject> owned(made);
    CHandleCollection& collection = made->IsToken() ? token.ObjectCollection() : session.Objects();
    try {
        const CK_OBJECT_HANDLE handle = collection.AddHandleElement(made);
        owned.release();
        return handle;
    } catch (...) {
        if (made->IsToken())
            TakeBackFromCard(token, map, *made);
        throw;
    }
}

void CreateObject(CCallHolds& holds, CApiLock& lock, CK_SESSION_HANDLE h,
                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    CCreationTemplate creation(nullptr, 0);
    lock.Take(EApiLock::Exclusive);
    const bool dsKey = CheckCreation(h, pTemplate, ulCount, phObject, creation);
    lock.Release();
    if (dsKey)
        ContextLogin(lock, h);

    lock.Take(EApiLock::Exclusive);
    holds.HoldSession(ISession::GetSession(h));
    IToken& token = TokenOf(holds.Session());
    const CK_OBJECT_HANDLE map = ZetApi::FindContainerMap(CSession::Of(holds.Session()));
    CPKCSObject* made = nullptr;
    CPKCSObject::CreateObject(&token, map, &made, creation.Entries(), creation.Count(),
                              CPKCSObject::Create, 0, CPKCSObject::kNoRequirement,
                              CPKCSObject::kNoRequirement, creation.data, creation.dataLen);
    if (made == nullptr)
        throw ckeGeneralError();
    const CK_OBJECT_HANDLE handle = AddCreated(token, *holds.Session(), map, made);
    *phObject = handle;
    if (g_logger != nullptr)
        *g_logger << *g_loggerpid << "<== C_CreateObject - End (*phObject = " << std::hex << handle
                  << ")\n"
                  << std::flush;
}

// The collection the handle of an object names (looked up without keeping a hold: the caller
// holds g_functionLock exclusively, under which no collection goes away).
CHandleCollection& CollectionOf(CK_OBJECT_HANDLE o)
{
    if (CSuperCollection::ms_pCollections == nullptr)
        throw ckeObjectHandleInvalid();
    CHandleCollection* collection = nullptr;
    CSuperCollection::ms_pCollections->HoldObjectByHandle(o, &collection);
    collection->Release();
    return *collection;
}

void DestroyObjectOf(CCallHolds& holds, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
{
    holds.HoldSession(ISession::GetSession(h));
    IToken& token = TokenOf(holds.Session());
    const CK_OBJECT_HANDLE map = ZetApi::FindContainerMap(CSession::Of(holds.Session()));
    bool tokenObject;
    {
        CPKCSObject* object = CPKCSObject::GetObjectForRead(o, true);
        tokenObject = object->IsToken();
        CPKCSObject::ReleaseObject(object);
    }
    // A session object goes from whichever session's collection holds it (the application's
    // sessions all see it); a token object only from this session's token, which deletes its
    // card copy.
    CHandleCollection& collection = CollectionOf(o);
    if (tokenObject && &collection != &token.ObjectCollection())
        throw ckeObjectHandleInvalid();
    const DestroyObject destroy(o, holds.Session(), map);
    unsigned long destroyed = 0;
    DeleteAndClearCond(collection, [&](CHandleObject* e) {
        if (!destroy(e))
            return false;
        ++destroyed;
        return true;
    });
    if (destroyed == 0)
        throw ckeObjectHandleInvalid();
}

} // namespace

ZET_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    return ZetApi::RunCall(
        kCreateObject, hSession,
        [&](std::ostream& os) { os << " (hSession = " << std::hex << hSession << ")"; },
        [&](CCallHolds& holds, CApiLock& lock) {
            CreateObject(holds, lock, hSession, pTemplate, ulCount, phObject);
        });
}

ZET_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                              CK_OBJECT_HANDLE_PTR)
{
    return ZetApi::RunCall(kCopyObject, 0, ZetApi::NoArguments,
                           [](CCallHolds&, CApiLock&) { throw ckeFunctionNotSupported(); });
}

ZET_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return ZetApi::RunCall(
        kDestroyObject, hSession, [&](std::ostream& os) { HandleArguments(os, hSession, hObject); },
        [&](CCallHolds& holds, CApiLock&) { DestroyObjectOf(holds, hSession, hObject); });
}

ZET_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ULONG_PTR pulSize)
{
    return ZetApi::RunCall(
        kGetObjectSize, hSession, [&](std::ostream& os) { HandleArguments(os, hSession, hObject); },
        [&](CCallHolds& holds, CApiLock&) {
            holds.HoldSession(ISession::GetSession(hSession));
            CPKCSObject* object = CPKCSObject::GetObjectForRead(hObject, true);
            holds.HoldObject(object, ReleaseRead);
            if (pulSize == nullptr)
                throw ckeArgumentsBad();
            ZetApi::RequireReadAccess(*holds.Session(), *object);
            *pulSize = object->IsToken() ? object->GetTokenSize() : object->GetSize();
        });
}
