// The search calls: C_FindObjectsInit (and its vendor form C_FindObjectsInit2, which matches with
// the finder's vendor rules), C_FindObjects and C_FindObjectsFinal, and the container map lookup
// that the search and the object calls share.
//
// All matching is done at the start, under g_functionLock held exclusively: first a short search
// of the session's finder for the token's container map object, whose value a search by card
// file name needs, then the application's search. C_FindObjects only hands out the handles found
// and C_FindObjectsFinal ends the search, both under g_functionLock shared; the session's search
// lock keeps the finder's list and cursor to one thread at a time.
#include <vector>

#include "api/AttributeCalls.h"
#include "api/CallFrame.h"
#include "api/ObjectAccess.h"
#include "api/Session.h"
#include "objects/PKCSObject.h"
#include "operations/Finder.h"
#include "services/ZetExport.h"

namespace {

using ZetApi::CApiLock;
using ZetApi::CCallHolds;
using ZetApi::CCallRule;
using ZetApi::EApiLock;
using ZetApi::EOkLine;
using ZetApi::ERemap;

const CCallRule kFindObjectsInit{"C_FindObjectsInit", EApiLock::Exclusive, ERemap::All,
                                 EOkLine::WithBlank};
// The start line of the vendor form reads "C_FindObjectsInit2t"; its end line names the call.
const CCallRule kFindObjectsInit2{"C_FindObjectsInit2t", EApiLock::Exclusive, ERemap::All,
                                  EOkLine::WithBlank, "<== C_FindObjectsInit2 - End\n"};
const CCallRule kFindObjects{"C_FindObjects", EApiLock::Shared, ERemap::All, EOkLine::WithBlank};
const CCallRule kFindObjectsFinal{"C_FindObjectsFinal", EApiLock::Shared, ERemap::All,
                                  EOkLine::WithBlank};

char kMapFileName[] = "cmapfile";

void SessionArgument(std::ostream& os, CK_SESSION_HANDLE h)
{
    os << " (hSession = " << std::hex << h << ")";
}

CSession& HoldSession(CCallHolds& holds, CK_SESSION_HANDLE h)
{
    holds.HoldSession(ISession::GetSession(h));
    return CSession::Of(holds.Session());
}

void FindObjectsInit(CCallHolds& holds, CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR pTemplate,
                     CK_ULONG ulCount, bool raw)
{
    CSession& session = HoldSession(holds, h);
    if (pTemplate == nullptr && ulCount != 0)
        throw ckeArgumentsBad();
    std::vector<unsigned char> map = ZetApi::ContainerMapData(session);
    CSession::CFinderUse finder(session);
    finder->Init(map.empty() ? nullptr : map.data(), map.size(), pTemplate, ulCount, raw);
}

} // namespace

namespace ZetApi {

CK_OBJECT_HANDLE FindContainerMap(CSession& session) noexcept
{
    try {
        CSession::CFinderUse finder(session);
        CK_ATTRIBUTE byName{CKA_ZET_FILE_NAME, kMapFileName, sizeof kMapFileName - 1};
        // Refused while the application's own search is open, which then stays as it was.
        finder->Init(nullptr, 0, &byName, 1, false);
        CK_OBJECT_HANDLE found = 0;
        try {
            found = finder->GetNextObjectHandle();
        } catch (...) {
            found = 0;
        }
        finder->Finish();
        return found;
    } catch (...) {
        return 0;
    }
}

std::vector<unsigned char> ContainerMapData(CSession& session) noexcept
{
    try {
        const CK_OBJECT_HANDLE handle = FindContainerMap(session);
        if (handle == 0)
            return {};
        CPKCSObject* map = CPKCSObject::GetObjectForRead(handle, true);
        std::vector<unsigned char> data;
        try {
            const CAttribute* value = map->GetAttribute(CKA_VALUE);
            if (value != nullptr && value->pValue != nullptr && value->ulValueLen != 0) {
                const auto* bytes = static_cast<const unsigned char*>(value->pValue);
                data.assign(bytes, bytes + value->ulValueLen);
            }
        } catch (...) {
            data.clear();
        }
        CPKCSObject::ReleaseObject(map);
        return data;
    } catch (...) {
        return {};
    }
}

} // namespace ZetApi

ZET_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount)
{
    return ZetApi::RunCall(
        kFindObjectsInit, hSession, [&](std::ostream& os) { SessionArgument(os, hSession); },
        [&](CCallHolds& holds, CApiLock&) {
            FindObjectsInit(holds, hSession, pTemplate, ulCount, false);
        });
}

ZET_EXPORT CK_RV C_FindObjectsInit2(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount)
{
    return ZetApi::RunCall(
        kFindObjectsInit2, hSession, [](std::ostream& os) { os << " "; },
        [&](CCallHolds& holds, CApiLock&) {
            FindObjectsInit(holds, hSession, pTemplate, ulCount, true);
        });
}

ZET_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                               CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    return ZetApi::RunCall(
        kFindObjects, hSession, [&](std::ostream& os) { SessionArgument(os, hSession); },
        [&](CCallHolds& holds, CApiLock&) {
            CSession& session = HoldSession(holds, hSession);
            if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount != 0))
                throw ckeArgumentsBad();
            CK_ULONG count = 0;
            {
                CSession::CFinderUse finder(session);
                while (count < ulMaxObjectCount) {
                    const CK_OBJECT_HANDLE found = finder->GetNextObjectHandle();
                    if (found == 0)
                        break;
                    phObject[count++] = found;
                    if (g_debuglogger != nullptr)
                        *g_debuglogger << *g_loggerpid << "  Found phObject = " << std::hex
                                       << found;
                }
            }
            *pulObjectCount = count;
            if (g_logger != nullptr)
                *g_logger << *g_loggerpid << " C_FindObjects - Found " << count << " objects"
                          << std::flush;
        });
}

ZET_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return ZetApi::RunCall(
        kFindObjectsFinal, hSession, [&](std::ostream& os) { SessionArgument(os, hSession); },
        [&](CCallHolds& holds, CApiLock&) {
            CSession& session = HoldSession(holds, hSession);
            CSession::CFinderUse finder(session);
            finder->Finish();
        });
}
