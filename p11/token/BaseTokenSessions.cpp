// CBaseToken: sessions (opening, closing, dropping all handles), the token state queries and the
// token-initialised test.
#include <vector>

#include "services/Lockable.h"
#include "token/BaseToken.h"
#include "token/FSTokenSharedMemory.h"
#include "token/ISession.h"
#include "token/ISlot.h"

bool IsReadOnlySession(const CHandleObject* element)
{
    const ISession* session = dynamic_cast<const ISession*>(element);
    if (session == nullptr)
        throw ckeGeneralError();
    return session->ReadOnly();
}

bool SetSessionState(CHandleObject* element, std::pair<CK_ULONG, CK_ULONG> states)
{
    ISession* session = dynamic_cast<ISession*>(element);
    if (session == nullptr)
        throw ckeGeneralError();
    session->SetState(session->ReadOnly() ? states.first : states.second);
    return true;
}

void CBaseToken::CheckForTokenAccessibility() const
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (!Valid())
        throw ckeTokenNotRecognized();
}

namespace {

// A failure of the card steps that only says the card is no longer there to be asked.
bool CardWentAway(const ckExcept& e, ISlot& slot)
{
    return e.code == ckeTokenNotPresent::kCode || e.code == ckeDeviceRemoved::kCode ||
           e.code == ckeTokenNotRecognized::kCode || !slot.TokenPresent();
}

// The session state for a new session, from the login state and the session's flags.
CK_STATE SessionStateFor(unsigned long loginState, CK_FLAGS flags)
{
    const bool readWrite = (flags & CKF_RW_SESSION) != 0;
    switch (loginState) {
    case TOKEN_LOGIN_USER:
        return readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    case TOKEN_LOGIN_SO:
        if (!readWrite)
            throw ckeSessionReadWriteSOExists();
        return CKS_RW_SO_FUNCTIONS;
    default:
        return readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
}

} // namespace

// Lock order: the session collection, then the token lock.
void CBaseToken::AddSession(ISession* session, unsigned long flags)
{
    if (session == nullptr)
        throw ckeArgumentsBad();
    CheckForTokenAccessibility();
    CExclusiveLocker sessions(m_sessions);
    CLocker token(static_cast<CLockable&>(*this));
    if ((flags & CKF_SERIAL_SESSION) == 0)
        throw ckeSessionParallelNotSupported();
    CK_SESSION_INFO info{};
    info.slotID = m_slot.Id();
    info.state = SessionStateFor(m_loginUser, flags);
    info.flags = flags;
    info.ulDeviceError = 0;
    session->SetToken(this);
    session->SetInfo(info);
    m_sessions.AddHandleElementNoLock(session);
}

// The caller holds the session collection and the object collection exclusively and the token
// lock (or the front end's function lock).
unsigned long CBaseToken::InvalidateAllHandles()
{
    const unsigned long previous = m_loginUser;
    ClearCurrentPasswords();
    m_sessions.DeleteAndClearNoLock();
    m_objects.DeleteAndClearNoLock();
    m_loginUser = TOKEN_LOGIN_NOBODY;
    return previous;
}

// The caller's hold on the session goes back first: the close then takes the session collection
// exclusively, which a hold of its own would block for ever. Deleting the session unregisters its
// object collection while the token's collections are held; handle lookups on other threads never
// wait for a collection while they keep the registry's mutex, so that cannot deadlock.
void CBaseToken::CloseSession(ISession* session, unsigned long handle)
{
    const unsigned long loginState = m_loginUser;
    if (session != nullptr)
        ISession::ReleaseSession(session);
    bool wasLast = false;
    {
        CExclusiveLocker sessions(m_sessions);
        CExclusiveLocker objects(m_objects);
        CLocker token(static_cast<CLockable&>(*this));
        CHandleObject* found = FindIf_NoLock(
            m_sessions, [handle](CHandleObject* e) { return e->GetHandle() == handle; });
        if (found == nullptr)
            throw ckeSessionClosed();
        wasLast = m_sessions.Size() == 1;
        if (wasLast && m_loginUser != TOKEN_LOGIN_NOBODY) {
            InvalidateAllHandles();
        } else {
            try {
                m_sessions.RemoveAndDeleteElementNoLock(handle);
            } catch (const ckeObjectHandleInvalid&) {
                throw ckeSessionClosed();
            }
        }
    }
    if (wasLast) {
        try {
            ClearPIN(loginState);
        } catch (const ckExcept& e) {
            // The session is gone either way. A card that went meanwhile keeps nothing of the
            // login; any other failure (the card refused to reset the SO's verified state, which
            // may then stay verified) is reported, as C_CloseAllSessions reports it.
            if (!CardWentAway(e, m_slot))
                throw;
        }
    }
}

unsigned long CBaseToken::CloseAllSessions()
{
    unsigned long previous;
    {
        CExclusiveLocker sessions(m_sessions);
        CExclusiveLocker objects(m_objects);
        CLocker token(static_cast<CLockable&>(*this));
        previous = InvalidateAllHandles();
    }
    ClearPIN(previous);
    return previous;
}

void CBaseToken::DestroyInvalidObjects()
{
    DeleteAndClearCond(m_objects, [](CHandleObject* e) { return IsInvalidObject(e); });
}

bool CBaseToken::TokenInitialized()
{
    CFSTokenSharedMemory* block = TokenBlock();
    uint32_t flags = 0;
    if (block == nullptr || !block->TokenInfoFlags(flags)) {
        IFID* file = GetFileIdObject(FID_TOKEN_INFO, false);
        if (file == nullptr || m_pCardAPI == nullptr)
            throw ckeGeneralError();
        // The card may hold a longer file than the cache: read into a buffer of our own, the
        // block keeps at most its area's size.
        std::vector<unsigned char> data(1000);
        unsigned short length = static_cast<unsigned short>(data.size());
        m_pCardAPI->ReadBinary(*file, 0, &length, data.data());
        if (length < CFSTokenSharedMemory::kTokenInfoMinLength || length > data.size())
            throw ckeDeviceError(); // no flags word: not a token information file
        if (block != nullptr) {
            IFID* sscd = GetFileIdObject(FID_SSCD_DF, false);
            const bool deactivated = sscd != nullptr && m_pCardAPI->IsDeactivated(*sscd);
            block->FillTokenInfo(data.data(), length, deactivated);
        }
        const unsigned char* f = data.data() + CFSTokenSharedMemory::kTokenInfoFlagsOffset;
        flags = static_cast<uint32_t>(f[0]) | static_cast<uint32_t>(f[1]) << 8 |
                static_cast<uint32_t>(f[2]) << 16 | static_cast<uint32_t>(f[3]) << 24;
    }
    return (flags & CKF_TOKEN_INITIALIZED) != 0;
}
