/*
 * Runs the life of one smart-card connection over PC/SC: naming the reader, making the context,
 * connecting, resetting, holding transactions and disconnecting, along with the trace buffer and
 * the secure messaging keys. The order is setReaderName, then open, which makes a context if there
 * is none; the calls that work on the card then pass checkConnected first. The handles m_card and
 * m_context are 0 when there is none, and m_disconnected makes connection calls fail whatever the
 * handles hold. PC/SC results become typed errors, and most public methods run inside frame, so
 * callers meet only card-layer errors from them.
 */
#include "card/PcscTalker.h"

#include "card/NIMBAErrors.h"

#include <cstring>
#include <new>

namespace NIMBALib {

namespace {

// Card-layer errors pass; anything else (an allocation failure) becomes FailureError.
template <class F>
auto frame(F&& f) -> decltype(f())
{
    try {
        return f();
    } catch (const Error&) {
        // The bare throw keeps the exact error type, so nested frames (open calling
        // establishContext) pass an error on unchanged.
        throw;
    } catch (...) {
        throw FailureError();
    }
}

DWORD protocolsOf(uint8_t mask)
{
    // Keeps only the T0 (1), T1 (2) and RAW (4) bits: a mask of 0x13 becomes 0x03, T0 or T1.
    return mask & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_RAW);
}

DWORD shareOf(uint8_t share)
{
    // Needed by reset, which calls the table directly and must hand it a real PC/SC share mode
    // instead of the caller's zero or non-zero flag.
    return share ? SCARD_SHARE_SHARED : SCARD_SHARE_EXCLUSIVE;
}

char* copyName(const char* name)
{
    const size_t n = std::strlen(name);
    // The extra byte is for the NUL, which the copy below brings along. The caller owns the array
    // and must free it with delete[].
    char* copy = new char[n + 1];
    std::memcpy(copy, name, n + 1);
    return copy;
}

// SCardStatus with the buffers the talker always gives it.
LONG cardStatus(SCARDHANDLE card, DWORD* state)
{
    // Name, protocol and ATR are dropped on return; only the state and the result code reach the
    // caller.
    char name[200];
    DWORD nameLength = sizeof name;
    DWORD protocol = 0;
    BYTE atr[32];
    DWORD atrLength = sizeof atr;
    return pcscApi().status(card, name, &nameLength, state, &protocol, atr, &atrLength);
}

} // namespace

// A fresh talker owns no handle, name or trace. The protocol starts as T0 (1) until a connection
// reports the real one.
PcscTalker::PcscTalker(bool)
    : m_activeProtocol(1), m_readerName(nullptr), m_readerState(), m_context(0), m_card(0),
      m_maxRequestSize(65535), m_maxReplySize(65535), m_smInUse(false), m_trace(), m_traceLength(0),
      m_traceCapacity(0), m_handlesBorrowed(false), m_disconnected(false), m_shortApdus(false),
      m_commBufferSize(0), m_commBufferProbed(false), m_waitContext(0)
{}

PcscTalker::PcscTalker(void* context, void* card) : PcscTalker(false)
{
    m_context = static_cast<SCARDCONTEXT>(reinterpret_cast<intptr_t>(context));
    m_card = static_cast<SCARDHANDLE>(reinterpret_cast<intptr_t>(card));
    m_activeProtocol = 2;
    // Makes dropConnection merely forget the two handles, so destroying or assigning to this
    // talker leaves the caller's connection open.
    m_handlesBorrowed = true;
}

PcscTalker::PcscTalker(const PcscTalker& other) : PcscTalker(false)
{
    // Context, card, name and trace each have one owner. Sharing them would have two destructors
    // release the same thing, so only a talker without them can be copied.
    if (other.m_context || other.m_card || other.m_readerName || !other.m_trace.empty())
        throw InvalidParametersError();
    m_maxRequestSize = other.m_maxRequestSize;
    m_maxReplySize = other.m_maxReplySize;
    m_smInUse = other.m_smInUse;
    m_commBufferSize = other.m_commBufferSize;
    m_commBufferProbed = other.m_commBufferProbed;
}

PcscTalker& PcscTalker::operator=(const PcscTalker& other)
{
    if (this == &other)
        return *this;
    // Checked before anything is given up, so a refused assignment leaves the target as it was.
    // The target must have no trace buffer either.
    if (other.m_context || other.m_card || other.m_readerName || !other.m_trace.empty() ||
        !m_trace.empty())
        throw InvalidParametersError();
    // The target's own connection and context are given up first, so nothing is left open.
    dropConnection();
    delete[] m_readerName;
    m_readerName = nullptr;
    m_activeProtocol = 1;
    // Also clears szReader, which pointed into the name just freed.
    std::memset(&m_readerState, 0, sizeof m_readerState);
    m_traceLength = 0;
    m_traceCapacity = 0;
    m_handlesBorrowed = false;
    m_maxRequestSize = other.m_maxRequestSize;
    m_maxReplySize = other.m_maxReplySize;
    m_smInUse = other.m_smInUse;
    m_commBufferSize = other.m_commBufferSize;
    m_commBufferProbed = other.m_commBufferProbed;
    m_disconnected = other.m_disconnected;
    m_shortApdus = other.m_shortApdus;
    return *this;
}

void PcscTalker::dropConnection() noexcept
{
    // The card goes before the context it was connected through. Errors are swallowed because the
    // destructor comes through here and an exception leaving a noexcept function ends the process.
    if (!m_handlesBorrowed) {
        if (m_card) {
            try {
                close();
            } catch (...) {
            }
        }
        if (m_context) {
            try {
                releaseContext();
            } catch (...) {
            }
        }
    }
    m_card = 0;
    m_context = 0;
}

PcscTalker::~PcscTalker()
{
    dropConnection();
    delete[] m_readerName;
}

void PcscTalker::establishContext()
{
    frame([&] {
        if (m_disconnected)
            throw ReaderDisconnectedError();
        SCARDCONTEXT context = 0;
        const LONG rv = pcscApi().establishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
        // Overwrites the old value without releasing it, so call this only while m_context is 0,
        // as open does.
        m_context = rv == SCARD_S_SUCCESS ? context : 0;
        if (rv != SCARD_S_SUCCESS)
            throw EstablishContextFailedError();
    });
}

void PcscTalker::releaseContext()
{
    frame([&] {
        if (m_disconnected)
            throw ReaderDisconnectedError();
        if (zetSCardReleaseContext(m_context, false) != SCARD_S_SUCCESS)
            throw ReleaseContextFailedError();
        // Reached only on success; after a failure the context is kept and the release can be
        // tried again.
        m_context = 0;
    });
}

void PcscTalker::setReaderName(const char* name)
{
    frame([&] {
        if (m_readerName)
            throw ReaderNameAlreadySetError();
        if (!name)
            throw ReaderNameNotSetError();
        m_readerName = copyName(name);
        // The reader state borrows the name's storage, so the name must outlive it.
        // SCARD_STATE_UNAWARE makes the first wait report the reader's present state at once.
        m_readerState.szReader = m_readerName;
        m_readerState.dwCurrentState = SCARD_STATE_UNAWARE;
    });
}

void PcscTalker::checkConnected() const
{
    // Tested before the handle, so a lost reader is reported as such even when no card is open.
    if (m_disconnected)
        throw ReaderDisconnectedError();
    if (!m_card)
        throw ReaderNotOpenError();
}

void PcscTalker::storeProtocol(DWORD active)
{
    // Exactly one protocol must be active: 2 (T1) is stored, while 0 or 3 (T0 and T1 together) is
    // refused. The accepted values all fit the one-byte field.
    if (active != SCARD_PROTOCOL_T0 && active != SCARD_PROTOCOL_T1 && active != SCARD_PROTOCOL_RAW)
        throw UndefinedProtocolError();
    m_activeProtocol = static_cast<uint8_t>(active);
}

void PcscTalker::open(uint8_t protocols, uint8_t share, uint8_t checkOpen)
{
    frame([&] {
        if (m_disconnected)
            throw ReaderDisconnectedError();
        if (checkOpen && m_card)
            throw ReaderAlreadyOpenError();
        if (!m_readerName)
            throw ReaderNameNotSetError();
        if (!m_context)
            establishContext();
        DWORD active = 0;
        // The handle goes straight into m_card. If a later step throws, the card is still
        // connected, and close or the destructor has to end it.
        const LONG rv = zetSCardConnect(m_context, m_readerName, share, protocolsOf(protocols),
                                        &m_card, &active, false);
        if (rv != SCARD_S_SUCCESS)
            throw ReaderConnectFailedError();
        storeProtocol(active);
        getCardCommBufferSize();
    });
}

void PcscTalker::reconnect(uint8_t protocols, uint8_t share)
{
    frame([&] {
        checkConnected();
        DWORD active = 0;
        if (zetSCardReconnect(m_card, share, protocolsOf(protocols), nullptr, &active, false) !=
            SCARD_S_SUCCESS)
            throw ReaderReconnectFailedError();
        // The handle stays the same, but the protocol may have been negotiated anew.
        storeProtocol(active);
        getCardCommBufferSize();
    });
}

void PcscTalker::reset(bool warm, uint8_t protocols, uint8_t share)
{
    frame([&] {
        checkConnected();
        DWORD active = 0;
        // A warm reset keeps the card powered; a cold one cuts the power and restores it. Both
        // keep the handle.
        if (pcscApi().reconnect(m_card, shareOf(share), protocolsOf(protocols),
                                warm ? SCARD_RESET_CARD : SCARD_UNPOWER_CARD,
                                &active) != SCARD_S_SUCCESS)
            throw ReaderReconnectFailedError();
        storeProtocol(active);
        getCardCommBufferSize();
    });
}

void PcscTalker::getCardCommBufferSize()
{
    // The flag lasts as long as the connection: close and disconnectAndReset clear it, while
    // reconnect and reset leave it set and return here.
    if (m_commBufferProbed)
        return;
    if (!m_card)
        throw ReaderNotOpenError();
    beginTransaction();
    // Set only once the transaction is held, so a failed begin is tried again next time.
    m_commBufferProbed = true;
    endTransaction();
}

void PcscTalker::close()
{
    frame([&] {
        checkConnected();
        const LONG rv = zetSCardDisconnect(m_card, SCARD_LEAVE_CARD, false);
        // A card already pulled out counts as closed. After another failure m_card stays set, and
        // the talker still counts as open.
        if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_W_REMOVED_CARD))
            throw ReaderDisconnectFailedError();
        m_card = 0;
        m_commBufferProbed = false;
    });
}

void PcscTalker::disconnectAndReset()
{
    frame([&] {
        checkConnected();
        // Unlike close, a removed card is an error here. The handle is then kept, so close can
        // still be called.
        if (zetSCardDisconnect(m_card, SCARD_RESET_CARD, false) != SCARD_S_SUCCESS)
            throw ReaderDisconnectFailedError();
        m_card = 0;
        m_commBufferProbed = false;
    });
}

uint32_t PcscTalker::getCardStatus()
{
    return frame([&] {
        checkConnected();
        DWORD state = 0;
        if (cardStatus(m_card, &state) != SCARD_S_SUCCESS)
            throw CardStatusFailedError();
        return static_cast<uint32_t>(state);
    });
}

// On return the transaction is held and must be paired with endTransaction. Recovery from a
// foreign reset also returns normally, so the caller gets no sign that card state, such as a
// selected file, may be gone.
void PcscTalker::beginTransaction()
{
    frame([&] {
        checkConnected();
        if (zetSCardBeginTransaction(m_card, false) != SCARD_S_SUCCESS)
            throw TransactionError();
        DWORD state = 0;
        // Asking for the status is how a reset by someone else is noticed; only that result leads
        // to the recovery below.
        const LONG rv = cardStatus(m_card, &state);
        if (rv == SCARD_S_SUCCESS)
            return;
        if (rv != static_cast<LONG>(SCARD_W_RESET_CARD))
            throw TransactionError();
        // Someone else reset the card since this handle last used it: reconnect, then hold the
        // transaction again, so the caller really has the card to itself when this returns.
        DWORD active = 0;
        if (zetSCardReconnect(m_card, 1, m_activeProtocol, nullptr, &active, false) !=
            SCARD_S_SUCCESS)
            throw TransactionError();
        // Unlike storeProtocol, an unexpected value is ignored and the previous protocol stays.
        if (active == SCARD_PROTOCOL_T0 || active == SCARD_PROTOCOL_T1 ||
            active == SCARD_PROTOCOL_RAW)
            m_activeProtocol = static_cast<uint8_t>(active);
        if (zetSCardBeginTransaction(m_card, false) != SCARD_S_SUCCESS)
            throw TransactionError();
    });
}

void PcscTalker::endTransaction()
{
    frame([&] {
        checkConnected();
        // Leaves the card as it is, so its state carries over to the next transaction.
        if (zetSCardEndTransaction(m_card, SCARD_LEAVE_CARD, false) != SCARD_S_SUCCESS)
            throw TransactionError();
    });
}

void PcscTalker::setMaxTransmitLength(uint32_t maxRequest, uint32_t maxReply)
{
    // Both limits are checked before either is stored: 150 passes, while 149 in one of them keeps
    // both old values.
    if (maxRequest < 150 || maxReply < 150)
        throw IllegalMaxTransmitSizeError();
    m_maxRequestSize = maxRequest;
    m_maxReplySize = maxReply;
}

void PcscTalker::setLogBuffer(uint32_t size)
{
    frame([&] {
        // The old trace (it may show command data) goes wiped with its storage.
        OSServices::WipedBytes().swap(m_trace);
        m_traceLength = 0;
        m_traceCapacity = 0;
        if (size > 0) {
            // Length and capacity are already 0 here, so a failed allocation leaves a consistent
            // talker without a trace.
            OSServices::WipedBytes(size).swap(m_trace);
            m_traceCapacity = size;
        }
    });
}

// Reading empties the trace, asking for its length does not. With 40 bytes held, a null buffer
// yields 40, a length of 30 throws and keeps the trace, and a length of 64 copies 40, sets the
// length to 40 and leaves the trace empty.
void PcscTalker::getLogBuffer(uint8_t* buffer, uint32_t* length)
{
    frame([&] {
        if (!length)
            throw GetLogContentsInvalidParamsError();
        if (!buffer) {
            *length = m_traceLength;
            return;
        }
        if (*length < m_traceLength)
            throw GetLogContentsBufferTooShortError();
        if (!m_trace.empty())
            std::memcpy(buffer, m_trace.data(), m_traceLength);
        *length = m_traceLength;
        m_traceLength = 0;
    });
}

void PcscTalker::NIMBASetSecureMessagingKeys(const uint8_t* keys, uint32_t keyLength,
                                             const uint8_t* counter, bool macKeyAt16)
{
    frame([&] {
        // Checked before the keys are touched, so a missing counter leaves the old keys in place.
        // Setting keys does not turn secure messaging on; NIMBAStartSecureMessaging does.
        if (!counter)
            throw SecureMessagingError();
        m_sm.SetMasterKeys(keys, keyLength, macKeyAt16);
        m_sm.SetCounter(counter);
    });
}

void PcscTalker::NIMBASetSecureMessagingKeysWithChallenge(const uint8_t* keys, uint32_t keyLength,
                                                          const uint8_t* challenge,
                                                          uint32_t challengeLength,
                                                          const uint8_t* counter, bool macKeyAt16)
{
    frame([&] {
        if (!counter)
            throw SecureMessagingError();
        m_sm.SetMasterKeysWithChallenge(keys, keyLength, challenge, challengeLength, macKeyAt16);
        m_sm.SetCounter(counter);
    });
}

void PcscTalker::NIMBAGetSecureMessagingKeys(uint8_t* keys, uint32_t* keyLength, uint8_t* counter)
{
    frame([&] {
        // The counter buffer is required even of a caller that wants only the keys; without it
        // nothing is written.
        if (!counter)
            throw SecureMessagingError();
        m_sm.GetMasterKeys(keys, keyLength);
        m_sm.GetCounter(counter);
    });
}

} // namespace NIMBALib
