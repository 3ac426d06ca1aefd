// The start lines and the held session of the crypto data calls.
#include "api/DataCalls.h"

#include "api/CallFrame.h"
#include "api/Session.h"
#include "operations/CryptoOperator.h"
#include "token/ISession.h"

namespace ZetApi {

void StartLine(std::ostream& os, CK_SESSION_HANDLE h)
{
    os << " (hSession = " << std::hex << h << ")";
}

void StartLineWithKey(std::ostream& os, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE k)
{
    os << " (hSession = " << std::hex << h << ", hKey = " << k << ")";
}

void EndOperation(CCryptoOperator& op) noexcept
{
    if (!op.IsActive())
        return;
    try {
        op.Finish();
    } catch (...) {
        // The refusal that ends the operation is the one the caller sees.
    }
}

CSession& DataSession(CCallHolds& holds, CK_SESSION_HANDLE h)
{
    holds.HoldSession(ISession::GetSession(h));
    return CSession::Of(holds.Session());
}

} // namespace ZetApi
