// Reader listing, ATR and card events of the PC/SC talker: they need a context and the reader's
// name, never a card connection.
#include "card/NIMBAErrors.h"
#include "card/PcscTalker.h"

#include <cstring>
#include <memory>

namespace NIMBALib {

namespace {

constexpr DWORD kEventCounterMask = 0xFFFF0000u;

bool serviceGone(LONG rv)
{
    return rv == static_cast<LONG>(SCARD_E_SERVICE_STOPPED) ||
           rv == static_cast<LONG>(SCARD_E_SYSTEM_CANCELLED) ||
           rv == static_cast<LONG>(SCARD_E_NO_SERVICE) || rv == 109;
}

bool timedOut(LONG rv)
{
    return rv == static_cast<LONG>(SCARD_E_TIMEOUT) || rv == 258 || rv == 102;
}

} // namespace

void PcscTalker::listReaders(char* buffer, uint32_t* length)
{
    if (!length)
        throw ListReadersFailedError();
    if (!m_context)
        establishContext();
    auto check = [](LONG rv) {
        if (rv == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE))
            throw ListReadersNoReadersAvailableError();
        if (rv != SCARD_S_SUCCESS)
            throw ListReadersFailedError();
    };
    DWORD size = 0;
    check(pcscApi().listReaders(m_context, nullptr, nullptr, &size));
    if (!buffer) {
        *length = static_cast<uint32_t>(size);
        return;
    }
    std::unique_ptr<char[]> names(new char[size + 1]);
    DWORD got = size;
    check(pcscApi().listReaders(m_context, nullptr, names.get(), &got));
    // The list may have grown between the two calls; only what was delivered is used.
    if (got > size)
        got = size;
    names[got] = '\0';
    if (*length < got) {
        *length = static_cast<uint32_t>(got);
        throw ListReadersBufferTooShortError();
    }
    std::memset(buffer, 0, *length);
    // Names back to back, each with its NUL; the list's final NUL is not counted.
    uint32_t used = 0;
    const char* p = names.get();
    const char* const end = names.get() + got;
    while (p < end && *p) {
        const size_t n = strnlen(p, static_cast<size_t>(end - p));
        if (used + n + 1 > *length)
            break;
        std::memcpy(buffer + used, p, n);
        used += static_cast<uint32_t>(n) + 1;
        p += n + 1;
    }
    *length = used;
}

void PcscTalker::getATR(uint8_t* buffer, uint32_t* length)
{
    if (!m_readerName)
        throw ReaderNameNotSetError();
    if (!length)
        throw GetATRFailedError();
    if (!m_context)
        establishContext();
    SCARD_READERSTATE state;
    std::memset(&state, 0, sizeof state);
    state.szReader = m_readerName;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if (zetSCardGetStatusChange(m_context, 0, &state, 1, false) != SCARD_S_SUCCESS)
        throw GetATRFailedError();
    const uint32_t atrLength = state.cbAtr <= sizeof state.rgbAtr
                                   ? static_cast<uint32_t>(state.cbAtr)
                                   : static_cast<uint32_t>(sizeof state.rgbAtr);
    if (!buffer) {
        // A length query.
        *length = atrLength;
        return;
    }
    if (atrLength > *length)
        throw GetATRBufferTooShortError();
    std::memset(buffer, 0, *length);
    std::memcpy(buffer, state.rgbAtr, atrLength);
    *length = atrLength;
}

int32_t PcscTalker::waitForCardEvent(uint32_t timeoutMs, uint64_t* eventCount, int32_t* present)
{
    try {
        if (m_disconnected)
            throw ReaderDisconnectedError();
        if (!m_readerName)
            throw ReaderNameNotSetError();
        if (!m_context)
            establishContext();

        SCARD_READERSTATE work;
        std::memset(&work, 0, sizeof work);
        work.szReader = m_readerState.szReader;
        work.pvUserData = m_readerState.pvUserData;
        work.dwCurrentState = m_readerState.dwCurrentState;
        work.dwEventState = m_readerState.dwEventState;
        std::memcpy(work.rgbAtr, m_readerState.rgbAtr, sizeof work.rgbAtr);
        work.cbAtr = 0;
        const DWORD before = m_readerState.dwCurrentState;
        LONG rv;
        m_waitContext = m_context;
        try {
            rv = zetSCardGetStatusChange(m_context, timeoutMs, &work, 1, false);
        } catch (...) {
            m_waitContext = 0;
            throw WaitForCardEventError();
        }
        m_waitContext = 0;
        if (rv == static_cast<LONG>(SCARD_E_CANCELLED)) {
            // Ended by cancelWait: nothing was learnt, so the state stays as it was and the
            // wait reports a quiet time-out with the presence known before it.
            if (present)
                *present = (before & SCARD_STATE_PRESENT) != 0 ? 1 : 0;
            throw WaitForCardEventTimeoutReachedError();
        }
        m_readerState.pvUserData = work.pvUserData;
        m_readerState.dwCurrentState = work.dwCurrentState;
        m_readerState.dwEventState = work.dwEventState;
        m_readerState.cbAtr = work.cbAtr;
        std::memcpy(m_readerState.rgbAtr, work.rgbAtr, sizeof work.rgbAtr);

        if (rv == 6)
            throw WaitForCardEventInvalidHandle();
        const DWORD event = work.dwEventState;
        if (eventCount)
            *eventCount = static_cast<uint64_t>(
                static_cast<int64_t>(static_cast<int16_t>((event >> 16) & 0xFFFF)));
        // pcsc-lite reports a stopped service by its result alone and leaves the event state as
        // it was, so a service-gone result counts whatever the state flags say.
        if ((event & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) || serviceGone(rv)) {
            m_readerState.dwCurrentState = SCARD_STATE_UNAWARE;
            if (serviceGone(rv)) {
                m_disconnected = true;
                throw ScardServiceIsDownError();
            }
            throw ReaderDisconnectedError();
        }
        if (rv != SCARD_S_SUCCESS && !timedOut(rv))
            throw WaitForCardEventError();
        m_readerState.dwCurrentState = event;
        const bool isPresent = (event & SCARD_STATE_PRESENT) != 0;
        if (present)
            *present = isPresent ? 1 : 0;
        if (rv != SCARD_S_SUCCESS || !(event & SCARD_STATE_CHANGED))
            throw WaitForCardEventTimeoutReachedError();
        // pcsc-lite also reports changes that are no card event (the last other connection to
        // the card closing, for example). Only a change of presence or a move of pcsc-lite's
        // event counter counts; the first wait after naming always does.
        if (before != SCARD_STATE_UNAWARE) {
            const bool presenceChanged = ((before ^ event) & SCARD_STATE_PRESENT) != 0;
            const bool counterMoved = ((before ^ event) & kEventCounterMask) != 0;
            if (!presenceChanged && !counterMoved)
                throw WaitForCardEventTimeoutReachedError();
        }
        return isPresent ? 1 : 0;
    } catch (const Error&) {
        throw;
    } catch (...) {
        throw WaitForCardEventError();
    }
}

bool PcscTalker::cancelWait()
{
    return cancelStatusChangeWait(m_waitContext.load());
}

} // namespace NIMBALib
