/*
 * Turns the outcome of a call's work into the CK_RV handed back, and implements the lock and holds
 * the frame relies on. AnswerFailure rethrows the exception in flight, sorts it by type and passes
 * a ckExcept's code to AnswerCode, which also serves codes that were never thrown. Both give the
 * holds back before any logout the rule asks for. Failures while tracing or releasing are
 * swallowed, so they cannot replace the call's own result.
 */
#include "api/CallFrame.h"

#include "token/ISession.h"

namespace ZetApi {

// Each pointer is cleared before its give-back, so neither a throw nor a second call can release
// it twice. The frame calls this early, and the destructor then finds nothing left.
void CCallHolds::Release() noexcept
{
    if (m_session != nullptr) {
        ISession* session = m_session;
        m_session = nullptr;
        try {
            ISession::ReleaseSession(session);
        } catch (...) {
        }
    }
    if (m_object != nullptr) {
        void* object = m_object;
        m_object = nullptr;
        try {
            m_releaseObject(object);
        } catch (...) {
        }
    }
}

CApiLock::CApiLock(EApiLock mode) : m_mode(mode)
{
    if (mode == EApiLock::Shared || mode == EApiLock::Exclusive)
        Take(mode);
}

void CApiLock::Take(EApiLock mode)
{
    // One flag records the hold, so a second Take is refused: Release would give back only one of
    // two acquisitions.
    if (m_held || g_functionLock == nullptr)
        throw ckeGeneralError();
    if (mode == EApiLock::Exclusive)
        g_functionLock->GetExclusive();
    else
        g_functionLock->GetShared();
    m_mode = mode;
    // Set only once the lock is obtained; a throw above leaves the destructor nothing to release.
    m_held = true;
}

void CApiLock::Release() noexcept
{
    if (!m_held)
        return;
    m_held = false;
    try {
        g_functionLock->Release();
    } catch (...) {
    }
    (void)m_mode;
}

void Trace(const char* text)
{
    if (g_logger != nullptr)
        *g_logger << *g_loggerpid << text << std::flush;
}

namespace {

void TraceError(CK_RV code)
{
    if (g_logger != nullptr)
        *g_logger << *g_loggerpid << "<== End (Error = " << std::hex << code << ")\n" << std::flush;
}

// The standard code a vendor code stands for, or 0 when the call does not remap it.
CK_RV Remapped(ERemap remap, CK_RV code)
{
    if (remap != ERemap::All && remap != ERemap::PinAndTicket)
        return 0;
    switch (code) {
    case CKR_ZET_PIN_HAS_CHANGED:
        return CKR_PIN_INCORRECT;
    case CKR_ZET_TICKET_INVALID:
        return CKR_USER_NOT_LOGGED_IN;
    case CKR_ZET_DS_PIN_IS_LOCKED:
        // Under PinAndTicket this yields 0, so AnswerCode returns the vendor code unchanged and
        // does not log out.
        return remap == ERemap::All ? CKR_PIN_LOCKED : 0;
    default:
        return 0;
    }
}

// The vendor code that a failing login does not answer with a logout.
constexpr CK_RV kNoLogoutCode = 0x80000010UL;

void LogoutOnFailure(const CCallRule& rule, CK_SESSION_HANDLE session, const CCallHolds& holds,
                     CK_RV code)
{
    if (rule.remap == ERemap::LogoutOnFailure && holds.LoginReached() && code != 0 &&
        code != kNoLogoutCode)
        LogoutAfterVendorCode(session);
}

} // namespace

CK_RV AnswerCode(const CCallRule& rule, CK_SESSION_HANDLE session, CCallHolds& holds,
                 CK_RV code) noexcept
{
    try {
        TraceError(code);
    } catch (...) {
    }
    holds.Release();
    if (const CK_RV standard = Remapped(rule.remap, code)) {
        LogoutAfterVendorCode(session);
        return standard;
    }
    LogoutOnFailure(rule, session, holds, code);
    return code;
}

CK_RV AnswerFailure(const CCallRule& rule, CK_SESSION_HANDLE session, CCallHolds& holds) noexcept
{
    // A bare throw with no exception in flight ends in std::terminate. The ckeOK clause must stay
    // ahead of ckExcept, or an early success would be answered as an error.
    try {
        throw;
    } catch (const ckeOK&) {
        try {
            Trace(rule.okLine == EOkLine::WithBlank ? "<== End (CKR_OK) \n" : "<== End (CKR_OK)\n");
        } catch (...) {
        }
        holds.Release();
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        try {
            Trace("<== End (std::bad_alloc)\n");
        } catch (...) {
        }
        holds.Release();
        LogoutOnFailure(rule, session, holds, CKR_HOST_MEMORY);
        return CKR_HOST_MEMORY;
    } catch (const ckExcept& e) {
        return AnswerCode(rule, session, holds, e.code);
    } catch (...) {
        try {
            Trace("<== End (catch(...))\n");
        } catch (...) {
        }
        holds.Release();
        LogoutOnFailure(rule, session, holds, CKR_GENERAL_ERROR);
        return CKR_GENERAL_ERROR;
    }
}

} // namespace ZetApi
