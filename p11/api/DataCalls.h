#pragma once
// What the data calls of the crypto operations share: the start lines of their trace, the session
// held for the call, and the checks of the caller's pointers before an operator is called (a
// refused check ends the operation under way).
#include <ostream>

#include "api/CallFrame.h"
#include "services/ckExcept.h"
#include "services/zetPkcs11.h"

class CCryptoOperator;
class CSession;

namespace ZetApi {

// " (hSession = <hex>)" and " (hSession = <hex>, hKey = <hex>)".
void StartLine(std::ostream& os, CK_SESSION_HANDLE h);
void StartLineWithKey(std::ostream& os, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE k);

// The session of h held for the call (with g_functionLock shared).
CSession& DataSession(CCallHolds& holds, CK_SESSION_HANDLE h);

// The input of a data call: a null pointer or no bytes is Fault.
template <class Fault>
void RequireInput(const void* bytes, CK_ULONG len)
{
    if (bytes == nullptr || len == 0)
        throw Fault();
}

// The length pointer of a call that hands back bytes: null is ckeArgumentsBad.
inline void RequireLengthPointer(const CK_ULONG* len)
{
    if (len == nullptr)
        throw ckeArgumentsBad();
}

// Ends op's operation when one is under way; what the ending itself meets is not the caller's.
void EndOperation(CCryptoOperator& op) noexcept;

// The checks a call makes of its arguments before it reaches op. A refusal ends the operation
// under way, as the operator's own failures do: after any answer but a length answer a client
// starts again with a fresh Init, which must not meet CKR_OPERATION_ACTIVE. With no operation
// under way the refusal is all that happens.
template <class Checks>
void CheckArguments(CCryptoOperator& op, Checks&& checks)
{
    try {
        checks();
    } catch (const ckExcept&) {
        EndOperation(op);
        throw;
    }
}

// A data call that needs no more than its session: the start line " (hSession = <hex>)", then
// body(session) with the session held, in the call frame of rule.
template <class Body>
CK_RV RunDataCall(const CCallRule& rule, CK_SESSION_HANDLE h, Body&& body) noexcept
{
    return RunCall(
        rule, h, [&](std::ostream& os) { StartLine(os, h); },
        [&](CCallHolds& holds, CApiLock&) { body(DataSession(holds, h)); });
}

} // namespace ZetApi
