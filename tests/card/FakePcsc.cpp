/*
 * Replaces the PC/SC calls with ones that answer from the fields of the current FakePcsc: they
 * count themselves, note their arguments and return the results a test has set or queued.
 * Constructing a FakePcsc installs the table and destroying it brings back the previous one, so
 * fakes may be nested but must end in reverse order. A status-change call can also really block;
 * the cancel call then wakes it through a pipe listed in waitPipes, which waitMutex guards.
 */
#include "FakePcsc.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

FakePcsc* g_fake = nullptr;

FakePcsc& F()
{
    return *g_fake;
}

// Counts the thread in FakePcsc::callsInProgress for one call of the table.
struct InCall {
    // Tied to the scope, so the count also falls on the early returns. The cancel call does not
    // count itself.
    InCall() { ++F().callsInProgress; }
    ~InCall() { --F().callsInProgress; }
};

// The wait of a blocking time-out; true when a cancel ended it. As pcsc-lite's wait for the
// service, it blocks in the kernel (a poll on a pipe of its own that a cancel writes to), not on
// a lock: a fork can tell it apart from a thread in the bookkeeping.
bool BlockUntilCancelledOrTimedOut(DWORD timeout)
{
    FakePcsc& f = F();
    int wake[2];
    // Without a pipe nothing could wake the wait, so it counts as timed out at once.
    if (pipe(wake) != 0)
        return false;
    {
        std::lock_guard<std::mutex> hold(f.waitMutex);
        f.waitPipes.push_back({getpid(), wake[1]});
        ++f.waitsInProgress;
    }
    // A non-zero blockingWaitMs replaces the caller's time-out: with 200 set, a wait asked to last
    // a minute ends after 200 ms.
    const DWORD limit = f.blockingWaitMs.load() != 0 ? f.blockingWaitMs.load() : timeout;
    pollfd p{wake[0], POLLIN, 0};
    // The end is fixed once, so a poll interrupted by a signal goes on with the time left and does
    // not start the whole wait again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    bool cancelled = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) {
            cancelled = true;
            break;
        }
        if (n < 0 && errno != EINTR)
            break;
    }
    {
        // Taken off the list under the mutex before the pipe is closed. Cancel writes under the
        // same mutex, so it cannot reach a closed descriptor or one reused for something else.
        std::lock_guard<std::mutex> hold(f.waitMutex);
        for (auto i = f.waitPipes.begin(); i != f.waitPipes.end(); ++i)
            if (i->second == wake[1]) {
                f.waitPipes.erase(i);
                break;
            }
        --f.waitsInProgress;
    }
    close(wake[0]);
    close(wake[1]);
    if (cancelled)
        ++f.cancelledWaits;
    return cancelled;
}

// The entries are matched to the members of PcscApi by position, so their order must not change.
const NIMBALib::PcscApi kFakeApi = {
    [](DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) -> LONG {
        InCall inCall;
        ++F().establishCalls;
        *context = F().establishRv == SCARD_S_SUCCESS ? FakePcsc::kContext : 0;
        return F().establishRv;
    },
    [](SCARDCONTEXT) -> LONG {
        InCall inCall;
        ++F().releaseCalls;
        return F().releaseRv;
    },
    [](SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) -> LONG {
        InCall inCall;
        if (F().listRv != SCARD_S_SUCCESS)
            return F().listRv;
        // One more than the stored text, for the NUL that ends the list: a stored "A" with its own
        // NUL is 2 bytes and is reported as 3. A null buffer asks for the size only.
        const DWORD size = static_cast<DWORD>(F().readers.size() + 1);
        if (readers) {
            if (*length < size)
                return SCARD_E_INSUFFICIENT_BUFFER;
            std::memcpy(readers, F().readers.data(), F().readers.size());
            readers[F().readers.size()] = '\0';
        }
        *length = size;
        return SCARD_S_SUCCESS;
    },
    [](SCARDCONTEXT, LPCSTR, DWORD share, DWORD protocols, LPSCARDHANDLE card,
       LPDWORD active) -> LONG {
        InCall inCall;
        ++F().connectCalls;
        // Noted before the result is looked at, so a refused connection also shows what was asked
        // for.
        F().lastShare = share;
        F().lastProtocols = protocols;
        if (F().connectRv != SCARD_S_SUCCESS)
            return F().connectRv;
        *card = FakePcsc::kCard;
        *active = F().connectProtocol;
        return SCARD_S_SUCCESS;
    },
    [](SCARDHANDLE, DWORD share, DWORD protocols, DWORD init, LPDWORD active) -> LONG {
        InCall inCall;
        ++F().reconnectCalls;
        F().lastShare = share;
        F().lastProtocols = protocols;
        F().lastInit = init;
        if (F().reconnectRv == SCARD_S_SUCCESS)
            *active = F().reconnectProtocol;
        return F().reconnectRv;
    },
    [](SCARDHANDLE, DWORD disposition) -> LONG {
        InCall inCall;
        ++F().disconnectCalls;
        F().lastDisposition = disposition;
        return F().disconnectRv;
    },
    [](SCARDHANDLE) -> LONG {
        InCall inCall;
        ++F().beginCalls;
        // Queued results are used up in order, one a call; once the queue is empty, each call
        // succeeds.
        if (F().beginRvs.empty())
            return SCARD_S_SUCCESS;
        const LONG rv = F().beginRvs.front();
        F().beginRvs.pop_front();
        return rv;
    },
    [](SCARDHANDLE, DWORD disposition) -> LONG {
        InCall inCall;
        ++F().endCalls;
        F().lastDisposition = disposition;
        return F().endRv;
    },
    [](SCARDHANDLE, LPSTR, LPDWORD, LPDWORD state, LPDWORD, LPBYTE, LPDWORD) -> LONG {
        InCall inCall;
        ++F().statusCalls;
        LONG rv = SCARD_S_SUCCESS;
        if (!F().statusRvs.empty()) {
            rv = F().statusRvs.front();
            F().statusRvs.pop_front();
        }
        if (rv == SCARD_S_SUCCESS)
            *state = F().statusState;
        return rv;
    },
    [](SCARDCONTEXT, DWORD timeout, SCARD_READERSTATE* states, DWORD) -> LONG {
        InCall inCall;
        ++F().statusChangeCalls;
        F().statusChangeCurrent.push_back(states[0].dwCurrentState);
        F().statusChangeTimeouts.push_back(timeout);
        // With no change queued, the call blocks only if blockingWaits is set and the time-out is
        // not 0; otherwise it reports a time-out immediately.
        if (F().statusChanges.empty()) {
            if (F().blockingWaits.load() && timeout != 0 && BlockUntilCancelledOrTimedOut(timeout))
                return SCARD_E_CANCELLED;
            // Reports the state the caller already knows, without the changed bit: 0x22 (present,
            // changed) becomes 0x20.
            states[0].dwEventState = states[0].dwCurrentState & ~SCARD_STATE_CHANGED;
            return SCARD_E_TIMEOUT;
        }
        const FakeStatusChange next = F().statusChanges.front();
        F().statusChanges.pop_front();
        states[0].dwEventState = next.eventState;
        states[0].cbAtr = next.atr.size();
        if (!next.atr.empty())
            std::memcpy(states[0].rgbAtr, next.atr.data(), next.atr.size());
        return next.rv;
    },
    [](SCARDHANDLE, const SCARD_IO_REQUEST* pci, LPCBYTE send, DWORD sendLength, SCARD_IO_REQUEST*,
       LPBYTE recv, LPDWORD recvLength) -> LONG {
        InCall inCall;
        F().sent.emplace_back(send, send + sendLength);
        F().sentPci.push_back(pci);
        F().sentRoom.push_back(*recvLength);
        FakeExchange ex;
        // A queued exchange comes first, then the card function if one is set. With neither, the
        // command fails, so an unexpected one does not go unnoticed.
        if (!F().exchanges.empty()) {
            ex = F().exchanges.front();
            F().exchanges.pop_front();
        } else if (F().card) {
            ex.rv = F().card(F().sent.back(), ex.reply);
        } else {
            ex.rv = SCARD_E_NOT_TRANSACTED;
        }
        if (ex.rv != SCARD_S_SUCCESS)
            return ex.rv;
        // Nothing is copied when the reply is larger than the caller's buffer.
        if (ex.reply.size() > *recvLength)
            return SCARD_E_INSUFFICIENT_BUFFER;
        if (!ex.reply.empty())
            std::memcpy(recv, ex.reply.data(), ex.reply.size());
        *recvLength = ex.reply.size();
        return SCARD_S_SUCCESS;
    },
    [](SCARDCONTEXT) -> LONG {
        FakePcsc& f = F();
        // Held through all the writes, so no wait can close its pipe in the middle of them.
        std::lock_guard<std::mutex> hold(f.waitMutex);
        ++f.cancelCalls;
        // Only this process's waits: a child of a fork inherits the parent's list.
        for (const auto& wait : f.waitPipes)
            if (wait.first == getpid() && write(wait.second, "c", 1) != 1)
                std::perror("cancel");
        return SCARD_S_SUCCESS;
    },
};

} // namespace

FakePcsc::FakePcsc()
{
    // The current fake is set before the table is installed, because the table's functions reach
    // it through g_fake.
    m_previousFake = g_fake;
    g_fake = this;
    m_previous = NIMBALib::installPcscApi(&kFakeApi);
}

FakePcsc::~FakePcsc()
{
    NIMBALib::installPcscApi(m_previous);
    g_fake = m_previousFake;
}

FakePcsc& FakePcsc::current()
{
    // May be called only while a FakePcsc exists.
    return *g_fake;
}
