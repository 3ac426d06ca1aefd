#pragma once
// The frame every exported PKCS#11 call runs in:
//
//   1. g_finalizeLock held shared until the call returns (taken before anything is written, so
//      that a C_Finalize cannot delete the trace log under the call);
//   2. the start line "\n==> <name> - Start<arguments>" (when a trace log exists);
//   3. not initialised: CKR_CRYPTOKI_NOT_INITIALIZED at once, no further line;
//   4. g_functionLock in the call's mode, the call's work, "<== <name> - End\n", g_functionLock
//      given back, then the session and object holds (session first);
//   5. a failure gives the lock back by unwinding and is answered by the first clause that fits:
//      ckeOK (success that left early) -> the call's CKR_OK line, CKR_OK; std::bad_alloc ->
//      CKR_HOST_MEMORY; any other ckExcept -> "<== End (Error = <hex>)\n" and its code, after
//      the call's vendor-code remap; anything else -> CKR_GENERAL_ERROR.
//   6. a call whose result is a code of its own work (C_GetAttributeValue's status, CKR_OK
//      included) hands it over with CCallHolds::AnswerWith instead of throwing it: the frame
//      then gives the lock back and answers exactly as the ckExcept clause of step 5 would,
//      without the cost of unwinding.
//
// The remap turns the vendor codes that end a login into a logout of the call's session and a
// standard code: 0x8000000F -> CKR_PIN_INCORRECT, 0x8000000D -> CKR_USER_NOT_LOGGED_IN,
// 0x80000015 -> CKR_PIN_LOCKED (the trace shows the vendor code). The logout runs after the holds
// are given back and while the call still holds g_finalizeLock; it never takes that lock again,
// so it cannot wait for a C_Finalize that is waiting for this very call.
//
//   CK_RV C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ULONG* size)
//   {
//       return ZetApi::RunCall(kGetObjectSize, h,
//           [&](std::ostream& os) { os << " (hSession = " << std::hex << h << ", hObject = " << o
//                                      << ")"; },
//           [&](ZetApi::CCallHolds& holds, ZetApi::CApiLock&) { ... });
//   }
#include <exception>
#include <new>
#include <optional>
#include <ostream>

#include "api/Globals.h"
#include "services/Logger.h"
#include "services/ckExcept.h"
#include "services/zetPkcs11.h"

class ISession;

namespace ZetApi {

enum class EApiLock {
    None,       // the call takes no API lock
    Shared,     // g_functionLock shared for the call's work
    Exclusive,  // g_functionLock exclusively for the call's work
    TakenByCall // the call checks its arguments first and takes the lock itself (CApiLock::Take)
};

enum class ERemap {
    None,
    All,            // the three vendor codes
    PinAndTicket,   // 0x8000000F and 0x8000000D only; 0x80000015 is returned as it is
    LogoutOnFailure // any failure but 0 and 0x80000010 logs out, once the login step was reached
};

enum class EOkLine {
    WithBlank,    // "<== End (CKR_OK) \n"
    WithoutBlank, // "<== End (CKR_OK)\n"
};

struct CCallRule {
    const char* name;
    EApiLock lock;
    ERemap remap;
    EOkLine okLine;
    const char* endLine = nullptr; // the successful end line; null: "<== <name> - End\n"
};

// The holds a call takes on its session and object; each is given back exactly once, the session
// first, also when the call fails. A hold handed on (a logout passes its session hold to the
// token) is taken out of here first.
class CCallHolds {
public:
    using ObjectRelease = void (*)(void* object);

    CCallHolds() = default;
    ~CCallHolds() { Release(); }
    CCallHolds(const CCallHolds&) = delete;
    CCallHolds& operator=(const CCallHolds&) = delete;

    void HoldSession(ISession* session) { m_session = session; }
    ISession* Session() const { return m_session; }
    ISession* HandOverSession()
    {
        ISession* session = m_session;
        m_session = nullptr;
        return session;
    }
    void HoldObject(void* object, ObjectRelease release)
    {
        m_object = object;
        m_releaseObject = release;
    }
    // The call has reached its token's login step (logout on failure applies from here on).
    void MarkLoginReached() { m_loginReached = true; }
    bool LoginReached() const { return m_loginReached; }
    // The call ends with this code as if it had thrown ckExcept(code) (step 6 above).
    void AnswerWith(CK_RV code)
    {
        m_answer = code;
        m_answered = true;
    }
    bool Answered() const { return m_answered; }
    CK_RV Answer() const { return m_answer; }

    void Release() noexcept;

private:
    ISession* m_session = nullptr;
    void* m_object = nullptr;
    ObjectRelease m_releaseObject = nullptr;
    bool m_loginReached = false;
    bool m_answered = false;
    CK_RV m_answer = CKR_OK;
};

// g_functionLock in a call's mode for the length of the call's work. A call that shows a login
// dialog lets it go and takes it again afterwards.
class CApiLock {
public:
    explicit CApiLock(EApiLock mode);
    ~CApiLock() { Release(); }
    CApiLock(const CApiLock&) = delete;
    CApiLock& operator=(const CApiLock&) = delete;

    void Take(EApiLock mode);
    void Release() noexcept;
    bool Held() const { return m_held; }

private:
    EApiLock m_mode;
    bool m_held = false;
};

// One trace statement of the given text, flushed; nothing when no trace log exists.
void Trace(const char* text);

// C_Logout's work for the session of a call whose token reported a vendor code that ends the
// login; runs its own API lock and trace lines but not g_finalizeLock (the caller holds it).
// Never throws; its result is not looked at.
void LogoutAfterVendorCode(CK_SESSION_HANDLE session) noexcept;

// The clauses of step 5 for the exception in flight (call only from inside a catch block).
CK_RV AnswerFailure(const CCallRule& rule, CK_SESSION_HANDLE session, CCallHolds& holds) noexcept;
// The ckExcept clause of step 5 for a code (step 6, and that clause itself).
CK_RV AnswerCode(const CCallRule& rule, CK_SESSION_HANDLE session, CCallHolds& holds,
                 CK_RV code) noexcept;

template <class Start>
void TraceStart(const char* name, Start&& start)
{
    if (g_logger == nullptr)
        return;
    CLogStatement statement = *g_logger << *g_loggerpid;
    statement.stream() << "\n==> " << name << " - Start";
    start(statement.stream());
    statement.stream().flush();
}

inline void NoArguments(std::ostream&) {}

template <class Start, class Body>
CK_RV RunCall(const CCallRule& rule, CK_SESSION_HANDLE session, Start&& start, Body&& body) noexcept
{
    // g_finalizeLock first: the trace log may be deleted by a C_Finalize until it is held.
    std::optional<CSharedLocker> finalizeHold;
    try {
        finalizeHold.emplace(g_finalizeLock);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
    try {
        TraceStart(rule.name, start);
    } catch (...) {
    }
    if (!Initialised())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CCallHolds holds;
    try {
        {
            CApiLock apiLock(rule.lock);
            body(holds, apiLock);
            if (holds.Answered()) {
                // The end line is the answer's, written once the lock is given back.
            } else if (rule.endLine != nullptr) {
                Trace(rule.endLine);
            } else if (g_logger != nullptr) {
                *g_logger << *g_loggerpid << "<== " << rule.name << " - End\n" << std::flush;
            }
        }
        if (holds.Answered())
            return AnswerCode(rule, session, holds, holds.Answer());
        holds.Release();
        return CKR_OK;
    } catch (...) {
        return AnswerFailure(rule, session, holds);
    }
}

} // namespace ZetApi
