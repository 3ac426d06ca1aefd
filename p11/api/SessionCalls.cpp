// The session calls: C_OpenSession, C_CloseSession, C_CloseAllSessions, C_GetSessionInfo, and the
// operation-state calls the library does not offer.
#include <algorithm>
#include <memory>
#include <new>

#include "api/CallFrame.h"
#include "api/Session.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "services/ZetExport.h"
#include "token/BaseToken.h"
#include "token/RecognitionWait.h"

namespace {

using ZetApi::CApiLock;
using ZetApi::CCallHolds;
using ZetApi::CCallRule;
using ZetApi::EApiLock;
using ZetApi::EOkLine;
using ZetApi::ERemap;

// Exclusive, because opening changes the handle list and the token's sessions. The body writes the
// success line itself, since only it knows the new handle.
const CCallRule kOpenSession{"C_OpenSession", EApiLock::Exclusive, ERemap::None,
                             EOkLine::WithoutBlank, ""};
const CCallRule kCloseSession{"C_CloseSession", EApiLock::Exclusive, ERemap::All,
                              EOkLine::WithBlank};
const CCallRule kCloseAllSessions{"C_CloseAllSessions", EApiLock::Exclusive, ERemap::None,
                                  EOkLine::WithoutBlank};
// Shared is enough: the call only copies the session's information out.
const CCallRule kGetSessionInfo{"C_GetSessionInfo", EApiLock::Shared, ERemap::All,
                                EOkLine::WithBlank};
// No API lock for the two operation-state calls, as their bodies touch no session and no shared
// state.
const CCallRule kGetOperationState{"C_GetOperationState", EApiLock::None, ERemap::All,
                                   EOkLine::WithBlank};
const CCallRule kSetOperationState{"C_SetOperationState", EApiLock::None, ERemap::All,
                                   EOkLine::WithBlank};

// The handle is written in hexadecimal without a prefix, so handle 26 reads "1a" in the trace.
void SessionArgument(std::ostream& os, CK_SESSION_HANDLE h)
{
    os << " (hSession = " << std::hex << h << ")";
}

// Looks through the handles C_OpenSession stored; a missing list counts as not found. The caller
// must hold g_functionLock, or the vector could change during the search.
bool HandedOut(CK_SESSION_HANDLE h)
{
    return s_sessionHandles != nullptr &&
           std::find(s_sessionHandles->begin(), s_sessionHandles->end(), h) !=
               s_sessionHandles->end();
}

} // namespace

ZET_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR /*pApplication*/,
                               CK_NOTIFY /*Notify: the library never calls back*/,
                               CK_SESSION_HANDLE_PTR phSession)
{
    return ZetApi::RunCall(
        kOpenSession, 0,
        [&](std::ostream& os) {
            os << " (slotId = " << slotID << " flags = 0x" << std::hex << flags << ")";
        },
        [&](CCallHolds&, CApiLock&) {
            // Checked before anything is made, so a null pointer leaves no session behind.
            if (phSession == nullptr)
                throw ckeArgumentsBad();
            // Declared before the slot-list lock, so if Init throws, that lock is released first
            // and the unfinished session is destroyed after it.
            auto session = std::make_unique<CSession>();
            CSlotListLock hold(*CSlotVector::ms_pSlots);
            // Room first: once the token holds the session, nothing below may fail.
            s_sessionHandles->reserve(s_sessionHandles->size() + 1);
            session->Init(slotID, flags);
            // Taken while the unique_ptr still points at the session; after release() it is empty.
            const CK_SESSION_HANDLE handle = session->GetHandle();
            session.release(); // the token's session collection owns it now
            *phSession = handle;
            // Cannot reallocate, and so cannot throw, thanks to the reserve above: with 7 handles
            // stored, room for 8 was already made.
            s_sessionHandles->push_back(handle);
            if (g_logger != nullptr)
                *g_logger << *g_loggerpid << "<== C_OpenSession - End (*phSession = " << std::hex
                          << handle << ")\n"
                          << std::flush;
        });
}

ZET_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return ZetApi::RunCall(
        kCloseSession, hSession, [&](std::ostream& os) { SessionArgument(os, hSession); },
        [&](CCallHolds&, CApiLock&) {
            // The session's destructor takes its handle off the list, so closing the same handle
            // twice is refused here, before any lookup.
            if (!HandedOut(hSession))
                throw ckeSessionHandleInvalid();
            try {
                // The lookup's hold is deliberately not given to CCallHolds: the token's
                // CloseSession gives it back itself, and a second release by the frame would be
                // one too many.
                ISession* session = ISession::GetSession(hSession);
                IToken* token = session->GetToken();
                if (token == nullptr) {
                    // On this path the token never gets the session, so the hold has to be
                    // returned by hand before throwing.
                    ISession::ReleaseSession(session);
                    throw ckeTokenNotRecognized();
                }
                // The token drops the lookup's hold before it takes its collection exclusively.
                token->CloseSession(session, hSession);
            } catch (const ckExcept&) {
                // Library errors keep their own code, including the missing-token error thrown
                // above. Other exceptions, such as std::bad_alloc, become ckeSessionClosed below.
                throw;
            } catch (...) {
                throw ckeSessionClosed();
            }
        });
}

ZET_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return ZetApi::RunCall(
        kCloseAllSessions, 0, [&](std::ostream& os) { os << " slotId = " << slotID; },
        [&](CCallHolds&, CApiLock&) {
            // Held to the end of the body, so that the slot list stays put while the slot is
            // looked up, waited for and its sessions are closed.
            CSlotListLock hold(*CSlotVector::ms_pSlots);
            CSlot* slot = CSlotVector::ms_pSlots->Get(slotID);
            TokenRecognition::WaitWhileRecognising(*slot);
            // CloseAllSessions is called on CBaseToken, not through IToken. An empty slot and a
            // token of another class both give null here and get the same answer.
            auto* token = dynamic_cast<CBaseToken*>(slot->GetToken());
            if (token == nullptr)
                throw ckeTokenNotRecognized();
            token->CloseAllSessions();
        });
}

ZET_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return ZetApi::RunCall(
        kGetSessionInfo, hSession, [&](std::ostream& os) { SessionArgument(os, hSession); },
        [&](CCallHolds& holds, CApiLock&) {
            // Tested before the lookup, so a null pInfo together with a bad handle is answered
            // with the argument error.
            if (pInfo == nullptr)
                throw ckeArgumentsBad();
            // The hold goes to CCallHolds, which keeps the session alive while its information is
            // copied and gives it back on success and on failure.
            holds.HoldSession(ISession::GetSession(hSession));
            *pInfo = *holds.Session()->GetInfo();
        });
}

ZET_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    // The handle is ignored and 0 is passed to the frame; the body throws without looking at an
    // argument, so null pointers are never touched.
    return ZetApi::RunCall(kGetOperationState, 0, ZetApi::NoArguments,
                           [](CCallHolds&, CApiLock&) { throw ckeFunctionNotSupported(); });
}

ZET_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                     CK_OBJECT_HANDLE)
{
    return ZetApi::RunCall(kSetOperationState, 0, ZetApi::NoArguments,
                           [](CCallHolds&, CApiLock&) { throw ckeFunctionNotSupported(); });
}
