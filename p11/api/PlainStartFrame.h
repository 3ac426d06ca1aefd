#pragma once
// The call frame of CallFrame.h for the calls whose start line is the plain "\n<name> - Start"
// (no arrow, no arguments): C_UnwrapKey and the calls that only refuse.
#include <optional>

#include "api/CallFrame.h"

namespace ZetApi {

inline void TracePlainStart(const char* name) noexcept
{
    try {
        if (g_logger != nullptr)
            *g_logger << *g_loggerpid << "\n" << name << " - Start" << std::flush;
    } catch (...) {
    }
}

template <class Body>
CK_RV RunPlainStartCall(const CCallRule& rule, CK_SESSION_HANDLE session, Body&& body) noexcept
{
    std::optional<CSharedLocker> finalizeHold;
    try {
        finalizeHold.emplace(g_finalizeLock);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
    TracePlainStart(rule.name);
    if (!Initialised())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CCallHolds holds;
    try {
        {
            CApiLock apiLock(rule.lock);
            body(holds, apiLock);
            if (rule.endLine != nullptr) {
                Trace(rule.endLine);
            } else if (g_logger != nullptr) {
                *g_logger << *g_loggerpid << "<== " << rule.name << " - End\n" << std::flush;
            }
        }
        holds.Release();
        return CKR_OK;
    } catch (...) {
        return AnswerFailure(rule, session, holds);
    }
}

} // namespace ZetApi
