// The login calls: C_Login, C_Logout and the vendor logins C_Login2, C_Login3 and
// C_LoginWithTicket, with the logout that the frame's vendor-code remap runs.
//
// A user or context-specific login without a PIN shows the login dialog with g_functionLock let
// go (only g_finalizeLock held): the session is looked up once for the token's preparation and
// again for the login itself, so a session closed meanwhile ends the call with
// CKR_SESSION_HANDLE_INVALID. The login record carries the typed PIN and wipes itself when the
// call ends, whichever way; no PIN reaches a trace line.
#include "api/CallFrame.h"
#include "api/LoginCalls.h"
#include "api/LoginDialog.h"
#include "services/ZetExport.h"
#include "token/ISession.h"
#include "token/IToken.h"
#include "token/PinDialogRecords.h"

namespace {

using ZetApi::CApiLock;
using ZetApi::CCallHolds;
using ZetApi::CCallRule;
using ZetApi::EApiLock;
using ZetApi::EOkLine;
using ZetApi::ERemap;
using ZetApi::kMaxPinLength;

const CCallRule kLogout{"C_Logout", EApiLock::Exclusive, ERemap::None, EOkLine::WithoutBlank};
const CCallRule kLogin{"C_Login", EApiLock::TakenByCall, ERemap::All, EOkLine::WithBlank,
                       "==> C_Login - End"};
const CCallRule kLogin3{"C_Login3", EApiLock::TakenByCall, ERemap::All, EOkLine::WithBlank,
                        "==> C_Login3 - End"};
const CCallRule kLogin2{"C_Login2", EApiLock::TakenByCall, ERemap::LogoutOnFailure,
                        EOkLine::WithoutBlank};
const CCallRule kLoginWithTicket{"C_LoginWithTicket", EApiLock::Exclusive, ERemap::LogoutOnFailure,
                                 EOkLine::WithoutBlank};

void SessionArgument(std::ostream& os, CK_SESSION_HANDLE h)
{
    os << " (hSession = " << std::hex << h << ")";
}

IToken& TokenOf(ISession* session)
{
    IToken* token = session->GetToken();
    if (token == nullptr)
        throw ckeTokenNotRecognized();
    return *token;
}

// The session into the call's hold, and its token.
IToken& HoldSession(CCallHolds& holds, CK_SESSION_HANDLE h)
{
    holds.HoldSession(ISession::GetSession(h));
    return TokenOf(holds.Session());
}

// C_Logout's work: the session's operations end and the token's logout takes over the hold.
void Logout(CCallHolds& holds, CK_SESSION_HANDLE h)
{
    IToken& token = HoldSession(holds, h);
    holds.Session()->StopAllOperations();
    token.Logout(holds.HandOverSession());
}

// The PIN a login passes on: none when the special value was given.
struct CPassedPin {
    CPassedPin(CK_BYTE_PTR pPin, CK_ULONG ulPinLen, bool testSpecial)
    {
        if (testSpecial && CheckIfNULLPinWasPassed(pPin, ulPinLen))
            return;
        pin = pPin;
        length = ulPinLen;
    }
    unsigned char* pin = nullptr;
    unsigned long length = 0;
};

void RefuseEmptyPin(CK_BYTE_PTR pPin, CK_ULONG ulPinLen)
{
    if (pPin != nullptr && ulPinLen == 0)
        throw ckeArgumentsBad();
}

void RefuseLongPin(CK_ULONG ulPinLen)
{
    if (ulPinLen > kMaxPinLength)
        throw ckePinLenRange();
}

// The preparation step of a two-step login under the API lock, in a session hold of its own:
// the token says in showDialog whether the login dialog is needed.
template <class Prepare>
void PrepareLogin(CApiLock& lock, CK_SESSION_HANDLE h, bool stopOperations, CK_ULONG ulPinLen,
                  Prepare&& prepare)
{
    lock.Take(EApiLock::Exclusive);
    {
        CSessionRef session(h);
        IToken& token = TokenOf(session.Get());
        if (stopOperations)
            session->StopAllOperations();
        RefuseLongPin(ulPinLen);
        prepare(token);
    }
    lock.Release();
}

// The session looked up again after the dialog into the call's hold; a session gone meanwhile
// lets the dialog library drop its login state first.
IToken& LookUpAfterDialog(CApiLock& lock, CCallHolds& holds, CK_SESSION_HANDLE h,
                          unsigned long userType, const CPassedPin& passed, zetVerifyData& record)
{
    lock.Take(EApiLock::Exclusive);
    try {
        holds.HoldSession(ISession::GetSession(h));
    } catch (...) {
        LoginCleanup(userType, passed.pin, passed.length, record);
        throw;
    }
    return TokenOf(holds.Session());
}

// After a failed C_Login the token may no longer think the signature PIN dialog is open. The
// call's session hold goes before the API lock does: a call that takes the lock meanwhile and then
// waits for the token's sessions exclusively (a session opened or closed, a logout, the listener's
// invalidation) would wait for that hold for ever while it keeps the lock this call must take back.
// The reset looks the session up again itself.
void ResetSignatureDialogAfterFailure(CApiLock& lock, CCallHolds& holds, CK_SESSION_HANDLE h)
{
    holds.Release();
    lock.Release();
    lock.Take(EApiLock::Exclusive);
    CSessionRef session(h); // a session that cannot be found: that failure goes on instead
    try {
        if (IToken* token = session->GetToken())
            token->ResetSignaturePINDialogOpenedOption();
    } catch (...) {
    }
}

} // namespace

ZET_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return ZetApi::RunCall(
        kLogout, hSession, [&](std::ostream& os) { SessionArgument(os, hSession); },
        [&](CCallHolds& holds, CApiLock&) { Logout(holds, hSession); });
}

namespace ZetApi {

void LogoutAfterVendorCode(CK_SESSION_HANDLE hSession) noexcept
{
    // The calling call holds g_finalizeLock shared already; taking it again could wait for a
    // C_Finalize that waits for that very call.
    try {
        TraceStart(kLogout.name, [&](std::ostream& os) { SessionArgument(os, hSession); });
    } catch (...) {
    }
    if (sInitCount.load() == 0)
        return;
    CCallHolds holds;
    try {
        {
            CApiLock lock(EApiLock::Exclusive);
            Logout(holds, hSession);
            Trace("<== C_Logout - End\n");
        }
        holds.Release();
    } catch (...) {
        (void)AnswerFailure(kLogout, hSession, holds);
    }
}

} // namespace ZetApi

ZET_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                         CK_ULONG ulPinLen)
{
    return ZetApi::RunCall(
        kLogin, hSession,
        [&](std::ostream& os) {
            os << " (hSession = " << std::hex << hSession << "userType = " << userType << ")";
        },
        [&](CCallHolds& holds, CApiLock& lock) {
            RefuseEmptyPin(pPin, ulPinLen);
            const CPassedPin passed(pPin, ulPinLen, true);
            try {
                if (userType == CKU_SO) {
                    lock.Take(EApiLock::Exclusive);
                    IToken& token = HoldSession(holds, hSession);
                    holds.Session()->StopAllOperations();
                    RefuseLongPin(ulPinLen);
                    // Without a PIN the token shows the administrator's dialog itself, under
                    // the exclusive lock.
                    token.LoginAsSO(CKU_SO, passed.pin, passed.length);
                    lock.Release();
                    return;
                }
                CVerifyDialogRecord record;
                bool showDialog = true;
                // A context-specific login serves the operation under way: it keeps running.
                PrepareLogin(lock, hSession, userType != CKU_CONTEXT_SPECIFIC, ulPinLen,
                             [&](IToken& token) {
                                 token.PreLogin(userType, passed.pin, passed.length, record.Data(),
                                                showDialog);
                             });
                if (showDialog)
                    LoginDialog(userType, passed.pin, passed.length, record.Data());
                IToken& token =
                    LookUpAfterDialog(lock, holds, hSession, userType, passed, record.Data());
                token.LoginAsUser(userType, passed.pin, passed.length, record.Data());
                lock.Release();
            } catch (...) {
                ResetSignatureDialogAfterFailure(lock, holds, hSession);
                throw;
            }
        });
}

ZET_EXPORT CK_RV C_Login3(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_BYTE_PTR pPin,
                          CK_ULONG ulPinLen)
{
    return ZetApi::RunCall(
        kLogin3, hSession,
        [&](std::ostream& os) {
            os << " (hSession = " << std::hex << hSession << "userType = " << userType << ")";
        },
        [&](CCallHolds& holds, CApiLock& lock) {
            RefuseEmptyPin(pPin, ulPinLen);
            const CPassedPin passed(pPin, ulPinLen, true);
            if (userType != CKU_USER)
                throw ckeArgumentsBad();
            CVerifyDialogRecord record;
            bool showDialog = true;
            PrepareLogin(lock, hSession, true, ulPinLen, [&](IToken& token) {
                token.PreLogin(CKU_USER, passed.pin, passed.length, record.Data(), showDialog);
            });
            // This login never shows a dialog.
            if (showDialog && passed.pin == nullptr)
                throw ckeFunctionFailed();
            lock.Take(EApiLock::Exclusive);
            IToken& token = HoldSession(holds, hSession);
            token.LoginAsUser(CKU_USER, passed.pin, passed.length, record.Data());
            lock.Release();
        });
}

ZET_EXPORT CK_RV C_Login2(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_BYTE_PTR pPin,
                          CK_ULONG ulPinLen)
{
    // A failure logs the session out only from the token's login step on: a refusal before it
    // (a bad argument, another user logged in, a cancelled dialog) leaves an existing login alone.
    return ZetApi::RunCall(
        kLogin2, hSession, [&](std::ostream& os) { SessionArgument(os, hSession); },
        [&](CCallHolds& holds, CApiLock& lock) {
            RefuseEmptyPin(pPin, ulPinLen);
            const CPassedPin passed(pPin, ulPinLen, false);
            if (userType == CKU_SO) {
                lock.Take(EApiLock::Exclusive);
                IToken& token = HoldSession(holds, hSession);
                holds.Session()->StopAllOperations();
                RefuseLongPin(ulPinLen);
                // The user's login is refused here, so that the refusal does not end it.
                if (token.LoginUser() == TOKEN_LOGIN_USER)
                    throw ckeUserAnotherAlreadyLoggedIn();
                holds.MarkLoginReached();
                token.LoginAsSO2(CKU_SO, passed.pin, passed.length);
                lock.Release();
                return;
            }
            CVerifyDialogRecord record;
            bool showDialog = true;
            PrepareLogin(lock, hSession, true, ulPinLen, [&](IToken& token) {
                token.PreLogin2(userType, passed.pin, passed.length, record.Data(), showDialog);
            });
            if (showDialog)
                LoginDialog2(userType, passed.pin, passed.length, record.Data());
            IToken& token =
                LookUpAfterDialog(lock, holds, hSession, userType, passed, record.Data());
            holds.MarkLoginReached();
            token.LoginAsUser2(userType, passed.pin, passed.length, record.Data());
            lock.Release();
        });
}

ZET_EXPORT CK_RV C_LoginWithTicket(CK_SESSION_HANDLE hSession, int ticketKind, CK_BYTE_PTR pTicket,
                                   CK_ULONG ulTicketLen)
{
    return ZetApi::RunCall(
        kLoginWithTicket, hSession, [&](std::ostream& os) { SessionArgument(os, hSession); },
        [&](CCallHolds& holds, CApiLock&) {
            IToken& token = HoldSession(holds, hSession);
            holds.Session()->StopAllOperations();
            holds.MarkLoginReached();
            token.LoginAsUserWithTicket(ticketKind, pTicket, ulTicketLen);
        });
}
