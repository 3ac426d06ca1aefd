// The attribute calls: C_GetAttributeValue and C_SetAttributeValue, their vendor forms
// C_GetAttributeValue2 and C_SetAttributeValue2 (the stored values as they are, and a CKA_ID
// free of the modify rule), and the two routines they share.
//
// A read runs under g_functionLock shared with the object held for reading, and ends with the
// status of its template through the call frame's error clause ("<== End (Error = 0)" for
// success), without an exception thrown. A write looks the container map up first under
// g_functionLock held exclusively (the lookup uses the session's finder), then changes the object
// under g_functionLock shared with the object held for update (for a token object inside one
// token transaction, which its release ends on every path). A template with CKA_ID locks the map
// object before the object, as a key's new id renames its container in the map.
#include <cstring>

#include "api/AttributeCalls.h"
#include "api/CallFrame.h"
#include "api/ObjectAccess.h"
#include "api/Session.h"
#include "objects/PKCSObject.h"
#include "objects/PKCSObjectClasses.h"
#include "services/ZetExport.h"
#include "token/IToken.h"

namespace {

using ZetApi::CApiLock;
using ZetApi::CCallHolds;
using ZetApi::CCallRule;
using ZetApi::EApiLock;
using ZetApi::EOkLine;
using ZetApi::ERemap;

const CCallRule kGetAttributeValue{"C_GetAttributeValue", EApiLock::Shared, ERemap::All,
                                   EOkLine::WithBlank};
const CCallRule kGetAttributeValue2{"C_GetAttributeValue2", EApiLock::Shared, ERemap::All,
                                    EOkLine::WithBlank};
const CCallRule kSetAttributeValue{"C_SetAttributeValue", EApiLock::TakenByCall,
                                   ERemap::PinAndTicket, EOkLine::WithoutBlank};
const CCallRule kSetAttributeValue2{"C_SetAttributeValue2", EApiLock::TakenByCall,
                                    ERemap::PinAndTicket, EOkLine::WithoutBlank};

const char kIdMarker[] = "#ZETARCH#";
constexpr CK_ULONG kIdMarkerLength = sizeof kIdMarker - 1;

void TraceEntryType(CK_ATTRIBUTE_TYPE type)
{
    if (g_logger != nullptr)
        *g_logger << *g_loggerpid << " pTemplate[n].type = " << std::hex << type << std::flush;
}

void HandleArguments(std::ostream& os, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
{
    os << " (hSession = " << std::hex << h << ", hObject = " << o << ")";
}

void ReleaseRead(void* object)
{
    CPKCSObject::ReleaseObject(static_cast<CPKCSObject*>(object));
}

void ReleaseUpdate(void* object)
{
    CPKCSObject::ReleaseObjectAfterUpdate(static_cast<CPKCSObject*>(object));
}

bool EndsWith(const CAttribute& stored, const void* tail, CK_ULONG tailLength)
{
    return stored.pValue != nullptr && stored.ulValueLen >= tailLength &&
           std::memcmp(static_cast<const unsigned char*>(stored.pValue) + stored.ulValueLen -
                           tailLength,
                       tail, tailLength) == 0;
}

// The length of a stored value as a standard read gives it out.
CK_ULONG VisibleLength(const CAttribute& stored, bool raw, bool labelRule)
{
    if (raw)
        return stored.ulValueLen;
    if (stored.type == CKA_ID && EndsWith(stored, kIdMarker, kIdMarkerLength))
        return stored.ulValueLen - kIdMarkerLength;
    const unsigned char zero = 0;
    if (stored.type == CKA_LABEL && labelRule && EndsWith(stored, &zero, 1))
        return stored.ulValueLen - 1;
    return stored.ulValueLen;
}

// One answer of a fixed length: the length for a null buffer, the value for one with room, and a
// short buffer marked unavailable.
CK_RV AnswerFixed(CK_ATTRIBUTE& entry, const void* value, CK_ULONG length)
{
    if (entry.pValue == nullptr) {
        entry.ulValueLen = length;
        return CKR_OK;
    }
    if (entry.ulValueLen < length) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(entry.pValue, value, length);
    entry.ulValueLen = length;
    return CKR_OK;
}

// A secret key of the maker's class with key type AES: it keeps its length in bytes beside its
// attributes, and CKA_VALUE_LEN answers that length.
bool IsAesSecretKey(CPKCSObject& object)
{
    if (dynamic_cast<CKorvelSecretKeyPKCSObject*>(&object) == nullptr)
        return false;
    const CAttribute* keyType = object.GetAttribute(CKA_KEY_TYPE);
    return keyType != nullptr && ValueEqual<unsigned long>(&keyType->ckAttrib(), CKK_AES);
}

// One entry of a read; its code (CKR_OK when it was served).
CK_RV ReadEntry(CPKCSObject& object, CK_ATTRIBUTE& entry, bool raw, bool labelRule)
{
    if (entry.type == CKA_ZET_CREATION_DATA) {
        const unsigned char flag = object.HasCreationData() ? CK_TRUE : CK_FALSE;
        return AnswerFixed(entry, &flag, 1);
    }
    if (entry.type == CKA_VALUE_LEN && IsAesSecretKey(object)) {
        const CK_ULONG length = object.GetAESKeyObjectValueLen();
        return AnswerFixed(entry, &length, sizeof length);
    }
    CAttribute* stored = object.GetAttribute(entry.type);
    if (stored == nullptr) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    bool extractable;
    try {
        extractable = object.CanExtract(stored);
    } catch (const ckExcept&) {
        extractable = false;
    }
    if (!extractable) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_SENSITIVE;
    }
    const CK_ULONG length = VisibleLength(*stored, raw, labelRule);
    if (entry.pValue == nullptr) {
        entry.ulValueLen = length;
        return CKR_OK;
    }
    if (entry.ulValueLen < length) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (length != 0)
        std::memcpy(entry.pValue, stored->pValue, length);
    entry.ulValueLen = length;
    return CKR_OK;
}

IToken& TokenOf(ISession& session)
{
    IToken* token = session.GetToken();
    if (token == nullptr)
        throw ckeTokenNotRecognized();
    return *token;
}

// The first phase of a write: the container map under g_functionLock held exclusively, in a
// session hold of its own. A session without a token goes on with no map (the second phase
// reports it).
CK_OBJECT_HANDLE LookUpContainerMap(CApiLock& lock, CK_SESSION_HANDLE h)
{
    lock.Take(EApiLock::Exclusive);
    CK_OBJECT_HANDLE map = 0;
    {
        CSessionRef session(h);
        if (session->GetToken() != nullptr)
            map = ZetApi::FindContainerMap(CSession::Of(session.Get()));
    }
    lock.Release();
    return map;
}

void GetAttributeValue(CCallHolds& holds, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o,
                       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, bool raw)
{
    holds.HoldSession(ISession::GetSession(h));
    CPKCSObject* object = CPKCSObject::GetObjectForRead(o, true);
    holds.HoldObject(object, ReleaseRead);
    ZetApi::RequireReadAccess(*holds.Session(), *object);
    holds.AnswerWith(
        ZetApi::GetAttributeValueInternal(holds.Session(), object, pTemplate, ulCount, raw));
}

bool NamesAnId(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    for (CK_ULONG i = 0; pTemplate != nullptr && i < ulCount; ++i)
        if (pTemplate[i].type == CKA_ID)
            return true;
    return false;
}

void SetAttributeValue(CCallHolds& holds, CApiLock& lock, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o,
                       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, bool raw)
{
    const CK_OBJECT_HANDLE map = LookUpContainerMap(lock, h);
    lock.Take(EApiLock::Shared);
    holds.HoldSession(ISession::GetSession(h));
    // A new CKA_ID may rename a private key's container: the map object is locked before the
    // key, whose lookup opens the card transaction under the token lock.
    const CMapObjectFirst mapFirst(map != o && NamesAnId(pTemplate, ulCount) ? map : 0);
    CPKCSObject* object = CPKCSObject::GetObjectForUpdate(o);
    holds.HoldObject(object, ReleaseUpdate);
    ZetApi::SetAttributeValueInternal(holds.Session(), object, mapFirst.Handle(), pTemplate,
                                      ulCount, raw);
}

} // namespace

namespace ZetApi {

void RequireReadAccess(const ISession& session, const CPKCSObject& object)
{
    if ((object.IsPrivate() || object.IsKorvelProtected()) && !session.UserLogin())
        throw ckeUserNotLoggedIn();
}

CK_RV GetAttributeValueInternal(ISession*, CPKCSObject* object, CK_ATTRIBUTE* pTemplate,
                                CK_ULONG ulCount, bool raw)
{
    if (object == nullptr)
        throw ckeObjectHandleInvalid();
    if (pTemplate == nullptr && ulCount != 0)
        throw ckeArgumentsBad();
    // A label stored with its closing zero is given without it, unless the object says plainly
    // that the maker does not protect it.
    const CAttribute* maker = object->GetAttribute(CKA_ZET_PROTECTED);
    const bool labelRule =
        maker == nullptr || !ValueEqual<unsigned char>(&maker->ckAttrib(), CK_FALSE);
    CK_RV status = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        TraceEntryType(pTemplate[i].type);
        const CK_RV entry = ReadEntry(*object, pTemplate[i], raw, labelRule);
        if (entry != CKR_OK)
            status = entry;
    }
    if (g_logger != nullptr)
        *g_logger << *g_loggerpid << "GetAttributeValueInternal - End (ckStatus = " << status << ")"
                  << std::flush;
    return status;
}

void SetAttributeValueInternal(ISession* session, CPKCSObject* object, CK_OBJECT_HANDLE hMapFile,
                               CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool raw)
{
    if (session == nullptr || object == nullptr)
        throw ckeGeneralError();
    if (pTemplate == nullptr && ulCount != 0)
        throw ckeArgumentsBad();
    IToken& token = TokenOf(*session);
    if (object->IsToken() && session->ReadOnly())
        throw ckeSessionReadOnly();
    if (object->IsToken() && token.IsWriteProtected())
        throw ckeTokenWriteProtected();
    if ((object->IsPrivate() || object->IsKorvelProtected()) && !session->UserLogin())
        throw ckeUserNotLoggedIn();
    const bool so = session->SOLogin();
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& entry = pTemplate[i];
        TraceEntryType(entry.type);
        CAttribute* stored = object->GetAttribute(entry.type);
        if (stored == nullptr)
            throw ckeAttributeTypeInvalid();
        // A fixed-length holder refuses any other length (ckeAttributeValueInvalid).
        stored->ShouldBeEnlarged(entry.ulValueLen);
        if (raw && entry.type == CKA_ID)
            continue;
        if (!object->CanModify(stored, entry.pValue, entry.ulValueLen, so))
            throw ckeAttributeReadOnly();
    }
    if (!object->CheckForInconsistency(pTemplate, ulCount))
        throw ckeTemplateInconsistent();
    object->SetAttributes(hMapFile, pTemplate, ulCount);
}

} // namespace ZetApi

ZET_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return ZetApi::RunCall(
        kGetAttributeValue, hSession,
        [&](std::ostream& os) { HandleArguments(os, hSession, hObject); },
        [&](CCallHolds& holds, CApiLock&) {
            GetAttributeValue(holds, hSession, hObject, pTemplate, ulCount, false);
        });
}

ZET_EXPORT CK_RV C_GetAttributeValue2(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return ZetApi::RunCall(
        kGetAttributeValue2, hSession, [](std::ostream& os) { os << " "; },
        [&](CCallHolds& holds, CApiLock&) {
            GetAttributeValue(holds, hSession, hObject, pTemplate, ulCount, true);
        });
}

ZET_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return ZetApi::RunCall(
        kSetAttributeValue, hSession,
        [&](std::ostream& os) { HandleArguments(os, hSession, hObject); },
        [&](CCallHolds& holds, CApiLock& lock) {
            SetAttributeValue(holds, lock, hSession, hObject, pTemplate, ulCount, false);
        });
}

ZET_EXPORT CK_RV C_SetAttributeValue2(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return ZetApi::RunCall(
        kSetAttributeValue2, hSession, [](std::ostream& os) { os << " "; },
        [&](CCallHolds& holds, CApiLock& lock) {
            SetAttributeValue(holds, lock, hSession, hObject, pTemplate, ulCount, true);
        });
}
