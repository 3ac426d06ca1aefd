// CBaseToken: the card transaction frame (the token lock plus the card token's card
// transaction), invalidation when the card changed, the per-operation PIN verification around key
// operations, ClearPIN and the signing counter.
#include <string.h>

#include <cstring>
#include <iomanip>

#include "services/FSSharedMemory.h"
#include "services/Logger.h"
#include "services/OSServices.h"
#include "token/BaseToken.h"
#include "token/FSTokenSharedMemory.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"

namespace {

// The token lock taken now and given back when the scope ends, unless Keep was called (a frame
// that opened keeps it until EndTransaction).
class CTokenLockHold {
public:
    explicit CTokenLockHold(CLockable& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CTokenLockHold()
    {
        if (m_held)
            m_lock.Free();
    }
    CTokenLockHold(const CTokenLockHold&) = delete;
    CTokenLockHold& operator=(const CTokenLockHold&) = delete;

    void Keep() { m_held = false; }

private:
    CLockable& m_lock;
    bool m_held = true;
};

bool EndsTheCardTransaction(const ckExcept& e)
{
    return e.code == ckeZetPinHasChanged::kCode || e.code == ckePinExpired::kCode;
}

void Blanks(CK_UTF8CHAR* field, size_t size)
{
    std::memset(field, ' ', size);
}

} // namespace

// ---- the frame ----

void CBaseToken::BeginTransaction(IPKCSObject* obj, bool verify, bool checkExpiry)
{
    CTokenLockHold hold(*this);
    try {
        BeginTokenTransaction(verify, checkExpiry);
    } catch (const ckExcept& e) {
        // The card transaction may be open when the PIN checks refused (or, with verify, after
        // any failure of the verification); it is ended before the lock goes. When ending it
        // fails too, the caller still learns the first reason.
        if (verify || EndsTheCardTransaction(e)) {
            try {
                EndTokenTransaction(false);
            } catch (...) {
                throw ckExcept(e.code, e.name);
            }
        }
        throw;
    } catch (...) {
        if (verify) {
            try {
                EndTokenTransaction(false);
            } catch (...) {
            }
        }
        throw;
    }
    if (obj != nullptr) {
        // The object is marked as being changed on the card. When that fails the card
        // transaction is ended once, here, and the lock goes with the failure.
        try {
            IObjectId* id = obj->TokenId();
            if (id == nullptr)
                throw ckeGeneralError();
            SetObjectValidity(obj->TokenType(), *id, 1);
        } catch (...) {
            try {
                EndTokenTransaction(verify);
            } catch (...) {
            }
            throw;
        }
    }
    hold.Keep();
}

void CBaseToken::EndTransaction(IPKCSObject* obj, bool invalidate)
{
    // The lock taken by BeginTransaction goes on every path (given back here, not by a
    // destructor, so that a caller without a frame learns it from Free).
    try {
        if (obj != nullptr) {
            try {
                IObjectId* id = obj->TokenId();
                if (id == nullptr)
                    throw ckeGeneralError();
                SetObjectValidity(obj->TokenType(), *id, 0);
            } catch (...) {
                try {
                    EndTokenTransaction(invalidate);
                } catch (...) {
                }
                throw;
            }
        }
        EndTokenTransaction(invalidate);
    } catch (...) {
        Free();
        throw;
    }
    Free();
}

void CBaseToken::AbortTransaction()
{
    AbortTokenTransaction();
}

// ---- invalidation ----

void CBaseToken::Invalidate(unsigned long eventCounter)
{
    // The tickets that every process may reuse are dropped first.
    if (ISharedMemory* readerBlock = m_slot.SharedMemory()) {
        CLocker hold(*readerBlock);
        readerBlock->SetBioTicketLen(0);
        readerBlock->SetUserPinTicketLen(0);
    }
    // The shared block only when no other process has reset it for this event yet: what it holds
    // then was read from the card after the event.
    if (m_pTokenSharedMemory != nullptr) {
        CLocker hold(*m_pTokenSharedMemory);
        m_pTokenSharedMemory->GetTokenSharedMemeory()->ResetForEvent(
            static_cast<uint32_t>(eventCounter), m_slot.InitTokenVersion());
    }
    try {
        ClearPIN(LoginUser());
    } catch (...) {
    }

    CExclusiveLocker sessions(m_sessions);
    CExclusiveLocker objects(m_objects);
    CLocker token(*this);

    m_tokenState = TOKEN_STATE_RECOGNISING;
    std::memset(&m_tokenInfo, 0, sizeof m_tokenInfo);
    Blanks(m_tokenInfo.label, sizeof m_tokenInfo.label);
    Blanks(m_tokenInfo.manufacturerID, sizeof m_tokenInfo.manufacturerID);
    Blanks(m_tokenInfo.model, sizeof m_tokenInfo.model);
    Blanks(m_tokenInfo.serialNumber, sizeof m_tokenInfo.serialNumber);
    // Every credential buffer goes, the signature PIN's second buffer too.
    m_credentials.WipeAll();
    if (!m_serialNumber.empty())
        explicit_bzero(&m_serialNumber[0], m_serialNumber.size());
    m_serialNumber.clear();
    m_signaturePinDialogOpened = 0;
    m_cardSupportedByLibrary = 0;
    explicit_bzero(m_diversificationData, sizeof m_diversificationData);
    m_diversificationDataKnown = 0;
    m_useMemoryCacheCounter = 0;
    m_memoryCacheCounterValid = 0;
    if (m_pCacheCounter != nullptr) {
        m_pCacheCounter->SetUseMemoryCacheCounter(false);
        m_pCacheCounter->ForgetMemoryCacheCounter();
    }
    m_dsSupportedKnown = 0;
    m_sessions.DeleteAndClearNoLock();
    m_objects.DeleteAndClearNoLock();
    m_loginUser = TOKEN_LOGIN_NOBODY;
    ResetAdminFiles();
    CloseConnection();
    m_slot.SetVersion(eventCounter);
    if (g_logger != nullptr && g_loggerpid != nullptr)
        *g_logger << *g_loggerpid
                  << "\n=========== BaseToken::Invalidate - END: m_version = " << std::hex
                  << eventCounter << std::dec << "\n";
}

void CBaseToken::ClearPIN(unsigned long loginState)
{
    try {
        CheckForTokenAccessibility();
    } catch (const ckExcept&) {
        return; // no card or no token: nothing is verified on it
    }
    BeginTransaction(nullptr, false, true);
    try {
        if (m_soPinIsChalResp != 0 && loginState == TOKEN_LOGIN_SO)
            m_pCardAPI->InvalidatePIN(TOKEN_LOGIN_SO);
    } catch (...) {
        try {
            EndTransaction(nullptr, false);
        } catch (...) {
        }
        throw;
    }
    EndTransaction(nullptr, false);
}

// ---- verification around one key operation ----

void CBaseToken::VerifyTheToken()
{
    if (m_tokenVerified != 0 || (m_loginUser != TOKEN_LOGIN_SO && m_loginUser != TOKEN_LOGIN_USER))
        return;
    if (g_debuglogger != nullptr && g_loggerpid != nullptr)
        *g_debuglogger << *g_loggerpid << "  NimbaTokenDravo::VerifyTheToken - verify pin needed";
    if (m_loginUser == TOKEN_LOGIN_USER && m_timeLimitedLogin != 0 &&
        (OSServices::TimeHasElapsed(&m_loginTime, m_loginValidity) ||
         SharedMemoryTimeElapsed(true)))
        throw ckeZetPinHasChanged();
    if (m_loginUser == TOKEN_LOGIN_USER && m_userPinExpired != 0) {
        m_userPinExpired = m_dataBase.UserPINHasExpired(m_userKeyType) ? 1 : 0;
        if (m_userPinExpired != 0)
            throw ckePinExpired();
    }
    VerifyToken();
    m_tokenVerified = 1;
}

void CBaseToken::UnverifyTheToken()
{
    if (m_tokenVerified == 0 || (m_loginUser != TOKEN_LOGIN_SO && m_loginUser != TOKEN_LOGIN_USER))
        return;
    try {
        m_pCardAPI->InvalidatePIN(m_loginUser);
        m_tokenVerified = 0;
    } catch (...) {
        // The flag stays: the PIN may still be verified on the card.
    }
}

// ---- the signing counter: one signing operation per token at a time ----

void CBaseToken::SignInit()
{
    if (OSServices::FetchAndIncrement(&m_signingOperations) < 2)
        return;
    OSServices::FetchAndDecrement(&m_signingOperations);
    throw ckeOperationActive();
}

void CBaseToken::SignFinish()
{
    if (OSServices::AtomicRead(&m_signingOperations) == 0)
        throw ckeOperationNotInitialized();
    OSServices::FetchAndDecrement(&m_signingOperations);
}
