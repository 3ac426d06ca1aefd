// NimbaToken: token transactions (PC/SC transactions on the token's own reader connection, with
// the PIN checks around them) and the invalidation.
#include <cstring>
#include <exception>

#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBAToken.h"
#include "card/ZETTalk.h"
#include "services/OSServices.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"

namespace {

constexpr uint8_t kProtocols = 3;
constexpr unsigned char kSOKey = 0x10;

} // namespace

// The engine's verified flag says that the logged-in PIN is verified on the card in this
// transaction: set here after the verification, so that the key operations inside it
// (VerifyTheToken) do not present the PIN a second time; cleared when the transaction ends.
void NimbaToken::BeginTokenTransaction(bool verify, bool checkExpiry)
{
    m_tokenVerified = 0;
    m_transportKeyVerified = 0;
    if (ZETTalkBeginTransaction(m_talker) != 0) {
        // The reader may have been reset by another process: reconnect once and try again.
        ZETTalkReopenReader(m_talker, kProtocols, 1);
        if (ZETTalkBeginTransaction(m_talker) != 0)
            throw ckeDeviceError();
    }
    const unsigned long state = LoginUser();
    if (!verify || (state != TOKEN_LOGIN_USER && state != TOKEN_LOGIN_SO))
        return;
    if (state == TOKEN_LOGIN_USER && m_timeLimitedLogin != 0 &&
        (OSServices::TimeHasElapsed(&m_loginTime, m_loginValidity) ||
         SharedMemoryTimeElapsed(true)))
        throw ckeZetPinHasChanged();
    if (state == TOKEN_LOGIN_USER && checkExpiry && m_userPinExpired != 0) {
        m_userPinExpired = m_dataBase.UserPINHasExpired(m_userKeyType) ? 1 : 0;
        if (m_userPinExpired != 0)
            throw ckePinExpired();
    }
    VerifyToken();
    m_tokenVerified = 1;
}

void NimbaToken::EndTokenTransaction(bool invalidate)
{
    // The PC/SC transaction is ended on every path, also when taking the PIN or the transport
    // key back fails; otherwise every other process would wait on the reader. The first failure
    // is reported afterwards.
    std::exception_ptr first;
    const unsigned long state = LoginUser();
    if (invalidate && (state == TOKEN_LOGIN_USER || state == TOKEN_LOGIN_SO)) {
        try {
            m_pNimbaAPI->InvalidatePIN(state);
        } catch (...) {
            first = std::current_exception();
        }
    }
    try {
        InvalidateTransportationKey();
    } catch (...) {
        if (!first)
            first = std::current_exception();
    }
    try {
        ClearPendingSOAuthentication();
    } catch (...) {
        if (!first)
            first = std::current_exception();
    }
    m_tokenVerified = 0;
    const int32_t ended = ZETTalkEndTransaction(m_talker);
    if (first)
        std::rethrow_exception(first);
    if (ended != 0)
        throw ckeDeviceError();
}

bool NimbaToken::SOAuthenticationPending() const
{
    ISharedMemory* block = m_slot.SharedMemory();
    return block != nullptr && block->SOAuthenticationPending();
}

void NimbaToken::ClearPendingSOAuthentication()
{
    ISharedMemory* block = m_slot.SharedMemory();
    if (block == nullptr || m_usingPendingSOAuthentication || m_pNimbaAPI == nullptr)
        return;
    // Not under the block's lock: the caller may hold it, and the card transaction already keeps
    // every other process's mark and clearing apart. The mark goes only once the card has dropped
    // the rights: a failure leaves it for the next transaction.
    if (!block->SOAuthenticationPending())
        return;
    KOInNIMBAPathFID so(NIMBAMFFID(), kSOKey);
    m_pNimbaAPI->InvalidatePINByFID(so);
    block->SetSOAuthenticationPending(false);
}

void NimbaToken::AbortTokenTransaction()
{
    m_tokenVerified = 0;
    if (ZETTalkEndTransaction(m_talker) != 0)
        throw ckeFunctionFailed();
}

void NimbaToken::Invalidate(unsigned long eventCounter)
{
    CBaseToken::Invalidate(eventCounter);
    std::memset(m_osCapabilities, 0, sizeof m_osCapabilities);
}
