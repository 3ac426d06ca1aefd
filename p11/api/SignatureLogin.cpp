#include "api/SignatureLogin.h"

#include <exception>
#include <memory>

#include "api/CallFrame.h"
#include "api/LoginDialog.h"
#include "api/Session.h"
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

void RunLogin(CApiLock& lock, CK_SESSION_HANDLE h, const std::function<bool(CSession&)>& needsLogin)
{
    CVerifyDialogRecord record;
    bool showDialog = true;
    bool login = false;
    lock.Take(EApiLock::Exclusive);
    {
        CSessionRef session(h);
        IToken& token = TokenOf(session);
        if (!token.SignaturePINDialogWasAlreadyOpened()) {
            login = needsLogin(CSession::Of(session.Get()));
            if (login)
                token.PreLogin(CKU_CONTEXT_SPECIFIC, nullptr, 0, record.Data(), showDialog);
        }
    }
    lock.Release();
    if (!login || !showDialog)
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
        TokenOf(*session).LoginAsUser(CKU_CONTEXT_SPECIFIC, nullptr, 0, record.Data());
    }
    lock.Release();
}

} // namespace

void SignatureLogin(CApiLock& lock, CK_SESSION_HANDLE hSession,
                    const std::function<bool(CSession&)>& needsLogin,
                    const std::function<void(CSession&)>& onFailure)
{
    try {
        RunLogin(lock, hSession, needsLogin);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        lock.Release();
        lock.Take(EApiLock::Exclusive);
        {
            CSessionRef session(hSession);
            try {
                onFailure(CSession::Of(session.Get()));
            } catch (...) {
            }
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

} // namespace ZetApi
