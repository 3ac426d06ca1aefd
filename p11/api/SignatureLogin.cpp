/*
 * Runs the signature PIN login in two locked stretches with the dialog between them, and undoes
 * its traces when a stage throws. RunLogin does the work and reports through slotId and
 * dialogPrepared how far it got; SignatureLogin reads both only if it has to clean up after a
 * session that is gone. No session or token reference is carried from one stretch to the next,
 * only the handle and the login record.
 */
#include "api/SignatureLogin.h"

#include <exception>
#include <memory>
#include <optional>

#include "api/CallFrame.h"
#include "api/LoginDialog.h"
#include "api/Session.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "token/IToken.h"
#include "token/ISession.h"
#include "token/PinDialogRecords.h"

namespace ZetApi {

namespace {

IToken& TokenOf(const CSessionRef& session)
{
    IToken* token = session->GetToken();
    if (token == nullptr)
        throw ckeTokenNotRecognized();
    return *token;
}

// The token of the slot with that id now, or null; the caller holds g_functionLock.
IToken* TokenOfSlot(CK_SLOT_ID slotId)
{
    if (CSlotVector::ms_pSlots == nullptr)
        return nullptr;
    // The list's own lock is taken inside g_functionLock; keep that order.
    CSlotListLock hold(*CSlotVector::ms_pSlots);
    for (CSlot* slot : *CSlotVector::ms_pSlots)
        if (slot->Id() == slotId)
            return slot->GetToken();
    return nullptr;
}

void RunLogin(CApiLock& lock, CK_SESSION_HANDLE h, const std::function<bool(CSession&)>& needsLogin,
              CK_SLOT_ID& slotId, bool& dialogPrepared)
{
    // The login record (several kilobytes, wiped when it goes) is made only for a login: most
    // signatures need none.
    std::optional<CVerifyDialogRecord> record;
    bool showDialog = true;
    bool login = false;
    lock.Take(EApiLock::Exclusive);
    {
        CSessionRef session(h);
        IToken& token = TokenOf(session);
        // Noted before any login step, since a closed session can no longer lead to its token.
        slotId = token.Slot().Id();
        if (!token.SignaturePINDialogWasAlreadyOpened()) {
            login = needsLogin(CSession::Of(session.Get()));
            if (login) {
                record.emplace();
                // Set before PreLogin, so that a PreLogin that throws part way still gets the
                // dialog option reset.
                dialogPrepared = true;
                token.PreLogin(CKU_CONTEXT_SPECIFIC, nullptr, 0, record->Data(), showDialog);
            }
        }
    }
    lock.Release();
    // With login true but showDialog false after PreLogin, LoginAsUser is skipped as well as the
    // dialog.
    if (!login || !showDialog)
        return;
    LoginDialog(CKU_CONTEXT_SPECIFIC, nullptr, 0, record->Data());
    lock.Take(EApiLock::Exclusive);
    {
        std::unique_ptr<CSessionRef> session;
        try {
            session = std::make_unique<CSessionRef>(h);
        } catch (...) {
            // LoginAsUser will not get this record, so its cleanup is done here.
            LoginCleanup(CKU_CONTEXT_SPECIFIC, nullptr, 0, record->Data());
            throw;
        }
        TokenOf(*session).LoginAsUser(CKU_CONTEXT_SPECIFIC, nullptr, 0, record->Data());
    }
    lock.Release();
}

} // namespace

// The caller comes in without the API lock and gets it back released on success and failure alike,
// so C_Sign takes its shared lock afterwards.
void SignatureLogin(CApiLock& lock, CK_SESSION_HANDLE hSession,
                    const std::function<bool(CSession&)>& needsLogin,
                    const std::function<void(CSession&)>& onFailure)
{
    CK_SLOT_ID slotId = 0;
    bool dialogPrepared = false;
    try {
        RunLogin(lock, hSession, needsLogin, slotId, dialogPrepared);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // A failure in PreLogin arrives with the lock held, one in LoginDialog without it;
        // releasing first makes both cases the same.
        lock.Release();
        lock.Take(EApiLock::Exclusive);
        std::unique_ptr<CSessionRef> session;
        try {
            session = std::make_unique<CSessionRef>(hSession);
        } catch (...) {
            // The session was closed meanwhile: its operation went with it, but the token that
            // prepared the dialog must still show it to the next signature.
            try {
                if (IToken* token = dialogPrepared ? TokenOfSlot(slotId) : nullptr)
                    token->ResetSignaturePINDialogOpenedOption();
            } catch (...) {
            }
            lock.Release();
            throw;
        }
        try {
            onFailure(CSession::Of(session->Get()));
        } catch (...) {
        }
        // A try of its own, so that a throwing onFailure does not skip the reset.
        try {
            if (IToken* token = (*session)->GetToken())
                token->ResetSignaturePINDialogOpenedOption();
        } catch (...) {
        }
        // The session reference must go while the lock is still held.
        session.reset();
        lock.Release();
        std::rethrow_exception(failure);
    }
}

} // namespace ZetApi
