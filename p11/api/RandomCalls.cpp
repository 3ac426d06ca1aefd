// C_GenerateRandom, and the calls of the function list that only refuse: C_SeedRandom (the card's
// generator takes no seed), C_DeriveKey, C_WrapKey, the four dual-function calls and the two
// legacy parallel-function calls.
//
// The random bytes come from the card alone, with no host processing; the token draws them in
// chunks of 128 inside one token transaction, so that its GET CHALLENGE commands never land
// inside another thread's or process's challenge-response or secure-messaging exchange.
#include "api/CallFrame.h"
#include "api/PlainStartFrame.h"
#include "api/Session.h"
#include "services/ZetExport.h"
#include "token/IToken.h"
#include "token/ISession.h"

namespace {

using ZetApi::CApiLock;
using ZetApi::CCallHolds;
using ZetApi::CCallRule;
using ZetApi::EApiLock;
using ZetApi::EOkLine;
using ZetApi::ERemap;

const CCallRule kGenerateRandom{"C_GenerateRandom", EApiLock::Shared, ERemap::All,
                                EOkLine::WithBlank};

// The refusing calls answer for any arguments (an unissued session handle and null pointers
// included) once the library is initialised. Their start line has no arrow and no arguments; the
// error line follows the exception's own trace line.
CK_RV Refuse(const char* name, bool seed) noexcept
{
    const CCallRule rule{name, EApiLock::None, ERemap::None, EOkLine::WithBlank};
    return ZetApi::RunPlainStartCall(rule, 0, [seed](CCallHolds&, CApiLock&) {
        if (seed)
            throw ckeRandomSeedNotSupported();
        throw ckeFunctionNotSupported();
    });
}

} // namespace

ZET_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                  CK_ULONG ulRandomLen)
{
    return ZetApi::RunCall(
        kGenerateRandom, hSession,
        [&](std::ostream& os) { os << " (hSession = " << std::hex << hSession << ")"; },
        [&](CCallHolds& holds, CApiLock&) {
            holds.HoldSession(ISession::GetSession(hSession));
            IToken* token = holds.Session()->GetToken();
            if (token == nullptr)
                throw ckeTokenNotRecognized();
            if (pRandomData == nullptr)
                throw ckeArgumentsBad();
            token->GenerateRandom(ulRandomLen, pRandomData);
        });
}

ZET_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
{
    return Refuse("C_SeedRandom", true);
}

ZET_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                             CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return Refuse("C_DeriveKey", false);
}

ZET_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                           CK_BYTE_PTR, CK_ULONG_PTR)
{
    return Refuse("C_WrapKey", false);
}

ZET_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                       CK_ULONG_PTR)
{
    return Refuse("C_DigestEncryptUpdate", false);
}

ZET_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                       CK_ULONG_PTR)
{
    return Refuse("C_DecryptDigestUpdate", false);
}

ZET_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                     CK_ULONG_PTR)
{
    return Refuse("C_SignEncryptUpdate", false);
}

ZET_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                       CK_ULONG_PTR)
{
    return Refuse("C_DecryptVerifyUpdate", false);
}

ZET_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE)
{
    return Refuse("C_GetFunctionStatus", false);
}

ZET_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE)
{
    return Refuse("C_CancelFunction", false);
}
