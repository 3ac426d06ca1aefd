// The PIN and token initialisation calls: C_InitToken, C_InitPIN, C_SetPIN and the vendor calls
// C_SetPIN2, C_InitPIN2, C_InitPIN3 and C_InitPIN4.
//
// The front end checks lengths and a few arguments and hands the rest to the token, which decides
// what the bytes mean and shows its own PIN change or initialisation dialog when no PIN is given
// (with g_functionLock still held: shared here, exclusively in C_InitToken). The vendor PIN calls
// keep the card's access conditions as their only login guard, as the administrator-card unblock
// needs; C_SetPIN2 refuses a read-only public session as C_SetPIN does.
#include "api/CallFrame.h"
#include "api/LoginCalls.h"
#include "api/LoginDialog.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "services/OSServices.h"
#include "services/ZetExport.h"
#include "token/ISession.h"
#include "token/IToken.h"
#include "token/RecognitionWait.h"

namespace {

using ZetApi::CApiLock;
using ZetApi::CCallHolds;
using ZetApi::CCallRule;
using ZetApi::EApiLock;
using ZetApi::EOkLine;
using ZetApi::ERemap;
using ZetApi::kMaxPinLength;

// The lock mode decides where a body can run code without g_functionLock. With TakenByCall the
// body calls lock.Take() itself, so its empty-PIN check comes first and C_InitToken can let go
// before its pause. This is also the one rule here with ERemap::None.
const CCallRule kInitToken{"C_InitToken", EApiLock::TakenByCall, ERemap::None,
                           EOkLine::WithoutBlank};
const CCallRule kInitPIN{"C_InitPIN", EApiLock::TakenByCall, ERemap::All, EOkLine::WithBlank};
const CCallRule kSetPIN{"C_SetPIN", EApiLock::TakenByCall, ERemap::All, EOkLine::WithBlank};
// The body of a rule marked Shared takes no lock itself. C_SetPIN2 and C_InitPIN4 have no check
// that must come before the lock, so they use this form.
const CCallRule kSetPIN2{"C_SetPIN2", EApiLock::Shared, ERemap::All, EOkLine::WithBlank};
const CCallRule kInitPIN2{"C_InitPIN2", EApiLock::TakenByCall, ERemap::All, EOkLine::WithBlank};
const CCallRule kInitPIN3{"C_InitPIN3", EApiLock::TakenByCall, ERemap::All, EOkLine::WithBlank};
const CCallRule kInitPIN4{"C_InitPIN4", EApiLock::Shared, ERemap::All, EOkLine::WithBlank};

// The pause after a token initialisation, with no lock but g_finalizeLock held.
constexpr unsigned long kAfterInitTokenMs = 100;

void SessionArgument(std::ostream& os, CK_SESSION_HANDLE h)
{
    os << " (hSession = " << std::hex << h << ")";
}

void RefuseEmptyPin(CK_BYTE_PTR pPin, CK_ULONG ulPinLen)
{
    // A null pointer passes whatever its length, since that is how a caller asks for the token's
    // dialog. Only a real pointer with length 0 is refused, so an empty PIN is not mistaken for
    // such a request.
    if (pPin != nullptr && ulPinLen == 0)
        throw ckeArgumentsBad();
}

void RefuseLongPin(CK_ULONG ulPinLen)
{
    // The limit itself is allowed, and so is 0; an empty PIN is the business of RefuseEmptyPin().
    if (ulPinLen > kMaxPinLength)
        throw ckePinLenRange();
}

IToken& TokenOf(ISession* session)
{
    IToken* token = session->GetToken();
    if (token == nullptr)
        throw ckeTokenNotRecognized();
    return *token;
}

IToken& HoldSession(CCallHolds& holds, CK_SESSION_HANDLE h)
{
    // The hold goes into the call's CCallHolds, not into a local, so the session stays held after
    // this returns, while the caller uses the token. It must come before holds.Session() is read.
    holds.HoldSession(ISession::GetSession(h));
    return TokenOf(holds.Session());
}

// A PIN change needs a logged-in session or a read-write one.
void RefuseReadOnlyPublicSession(const ISession& session)
{
    // Any one of the three is enough: a user logged in to a read-only session passes, and so does
    // a read-write session without a login.
    if (!session.SOLogin() && !session.UserLogin() && !session.ReadWrite())
        throw ckeSessionReadOnly();
}

void RefuseWithoutSOLogin(const ISession& session)
{
    // A user login does not count here.
    if (!session.SOLogin())
        throw ckeUserNotLoggedIn();
}

} // namespace

ZET_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                             CK_UTF8CHAR_PTR pLabel)
{
    return ZetApi::RunCall(
        kInitToken, 0, [&](std::ostream& os) { os << " (slotId = " << slotID << ")"; },
        [&](CCallHolds&, CApiLock& lock) {
            // Tested before the lock is taken, so this refusal does not wait for other calls.
            RefuseEmptyPin(pPin, ulPinLen);
            lock.Take(EApiLock::Exclusive);
            // For "NULL" with length 4 this is true and the token gets a null PIN with length 0.
            // It is false for a null pointer, which reaches the token unchanged and so also means
            // no PIN.
            const bool special = CheckIfNULLPinWasPassed(pPin, ulPinLen);
            if (pLabel == nullptr)
                throw ckeArgumentsBad();
            RefuseLongPin(ulPinLen);
            {
                // The inner block ends this hold before g_functionLock is released, so the two
                // locks go in the reverse of the order they were taken. The slot and token
                // pointers are used only inside it.
                CSlotListLock hold(*CSlotVector::ms_pSlots);
                CSlot* slot = CSlotVector::ms_pSlots->Get(slotID);
                // The token is fetched only after this wait, so that it is not read from a slot
                // whose card is still being recognised.
                TokenRecognition::WaitWhileRecognising(*slot);
                IToken* token = slot->GetToken();
                if (token == nullptr)
                    throw ckeTokenNotRecognized();
                // Without a PIN the token asks for one in its own initialisation dialog.
                token->Initialize(special ? nullptr : pPin, special ? 0 : ulPinLen, pLabel, nullptr,
                                  nullptr);
            }
            // Released before the pause so that other calls are not held up for those 100 ms. A
            // failed initialisation throws past both lines and does not pause.
            lock.Release();
            OSServices::sleep(kAfterInitTokenMs);
        });
}

ZET_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return ZetApi::RunCall(
        kInitPIN, hSession, [&](std::ostream& os) { SessionArgument(os, hSession); },
        [&](CCallHolds& holds, CApiLock& lock) {
            RefuseEmptyPin(pPin, ulPinLen);
            lock.Take(EApiLock::Shared);
            const bool special = CheckIfNULLPinWasPassed(pPin, ulPinLen);
            // HoldSession() would not do here, as it fetches the token at once: a session with
            // neither token nor SO login would then answer ckeTokenNotRecognized instead of
            // ckeUserNotLoggedIn.
            holds.HoldSession(ISession::GetSession(hSession));
            // The login is tested before the token.
            RefuseWithoutSOLogin(*holds.Session());
            RefuseLongPin(ulPinLen);
            IToken& token = TokenOf(holds.Session());
            token.InitPIN(special ? nullptr : pPin, special ? 0 : ulPinLen);
        });
}

ZET_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    return ZetApi::RunCall(
        kSetPIN, hSession, [&](std::ostream& os) { SessionArgument(os, hSession); },
        [&](CCallHolds& holds, CApiLock& lock) {
            RefuseEmptyPin(pOldPin, ulOldLen);
            RefuseEmptyPin(pNewPin, ulNewLen);
            lock.Take(EApiLock::Shared);
            // Only the old PIN can be the special value; a new PIN of "NULL" is passed on as four
            // ordinary characters.
            const bool special = CheckIfNULLPinWasPassed(pOldPin, ulOldLen);
            IToken& token = HoldSession(holds, hSession);
            RefuseReadOnlyPublicSession(*holds.Session());
            // Only the new PIN is measured here; the old one goes to the token with the length
            // given.
            RefuseLongPin(ulNewLen);
            // Both null or both given. This holds for the special old PIN too: "NULL" with a null
            // new PIN is refused, so the caller must pass some non-empty new PIN, whose content is
            // then ignored.
            if ((pOldPin == nullptr) != (pNewPin == nullptr))
                throw ckeArgumentsBad();
            // The special old PIN asks for both PINs in the token's change dialog.
            if (special)
                token.SetPIN(nullptr, 0, nullptr, 0);
            else
                token.SetPIN(pOldPin, ulOldLen, pNewPin, ulNewLen);
        });
}

ZET_EXPORT CK_RV C_SetPIN2(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOldPin, CK_ULONG ulOldLen,
                           CK_BYTE_PTR pNewPin, CK_ULONG ulNewLen, CK_BYTE p11UserType)
{
    return ZetApi::RunCall(
        kSetPIN2, hSession,
        [&](std::ostream& os) {
            // The cast makes the byte print as a number, since a stream writes an unsigned char as
            // a character. std::hex still applies to it, so 16 is logged as 10.
            os << " (hSession = " << std::hex << hSession
               << " p11UserType = " << static_cast<unsigned>(p11UserType) << ")";
        },
        [&](CCallHolds& holds, CApiLock&) {
            // Neither the special value nor an empty PIN is looked for in this call: "NULL"
            // reaches the token as four plain bytes.
            IToken& token = HoldSession(holds, hSession);
            RefuseReadOnlyPublicSession(*holds.Session());
            RefuseLongPin(ulNewLen);
            token.SetPIN2(pOldPin, ulOldLen, pNewPin, ulNewLen, p11UserType);
        });
}

ZET_EXPORT CK_RV C_InitPIN2(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPin, CK_ULONG ulPinLen,
                            CK_BYTE flags)
{
    return ZetApi::RunCall(
        kInitPIN2, hSession,
        [&](std::ostream& os) {
            os << " (hSession = " << hSession << " flags = " << std::hex
               << static_cast<unsigned>(flags) << ")";
        },
        [&](CCallHolds& holds, CApiLock& lock) {
            RefuseEmptyPin(pPin, ulPinLen);
            lock.Take(EApiLock::Shared);
            // The token is tested before the SO login, the reverse of C_InitPIN, so a session
            // lacking both answers ckeTokenNotRecognized.
            IToken& token = HoldSession(holds, hSession);
            RefuseWithoutSOLogin(*holds.Session());
            RefuseLongPin(ulPinLen);
            token.InitPIN2(pPin, ulPinLen, flags);
        });
}

ZET_EXPORT CK_RV C_InitPIN3(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPin, CK_ULONG ulPinLen,
                            CK_BYTE whichKeyType, CK_BYTE unblockOnly)
{
    return ZetApi::RunCall(
        kInitPIN3, hSession,
        [&](std::ostream& os) {
            os << " (hSession = " << std::hex << hSession
               << " whichKeyType = " << static_cast<unsigned>(whichKeyType) << ")";
        },
        [&](CCallHolds& holds, CApiLock& lock) {
            // This and the length limit are the only PIN checks made here; whichKeyType and
            // unblockOnly go to the token as given.
            RefuseEmptyPin(pPin, ulPinLen);
            lock.Take(EApiLock::Shared);
            IToken& token = HoldSession(holds, hSession);
            RefuseLongPin(ulPinLen);
            token.InitPIN3(pPin, ulPinLen, whichKeyType, unblockOnly);
        });
}

ZET_EXPORT CK_RV C_InitPIN4(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pUnblockKey,
                            CK_ULONG ulUnblockKeyLen, CK_BYTE_PTR pNewPin, CK_ULONG ulNewLen,
                            CK_BYTE p11UserType, CK_BYTE unblockOnly)
{
    return ZetApi::RunCall(
        kInitPIN4, hSession,
        [&](std::ostream& os) {
            os << " (hSession = " << std::hex << hSession
               << " p11UserType = " << static_cast<unsigned>(p11UserType) << ")";
        },
        [&](CCallHolds& holds, CApiLock&) {
            IToken& token = HoldSession(holds, hSession);
            // The limit applies to the new PIN alone; the unblock key and its length are left for
            // the token to judge.
            RefuseLongPin(ulNewLen);
            token.InitPIN4(pUnblockKey, ulUnblockKeyLen, pNewPin, ulNewLen, p11UserType,
                           unblockOnly);
        });
}
