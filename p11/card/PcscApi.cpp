#include "card/PcscApi.h"

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "services/OSServices.h"

namespace NIMBALib {

namespace {

const PcscApi kPcscLite = {
    [](DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context) -> LONG {
        return SCardEstablishContext(scope, r1, r2, context);
    },
    [](SCARDCONTEXT context) -> LONG { return SCardReleaseContext(context); },
    [](SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) -> LONG {
        return SCardListReaders(context, groups, readers, length);
    },
    [](SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
       LPDWORD active) -> LONG {
        return SCardConnect(context, reader, share, protocols, card, active);
    },
    [](SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init, LPDWORD active) -> LONG {
        return SCardReconnect(card, share, protocols, init, active);
    },
    [](SCARDHANDLE card, DWORD disposition) -> LONG { return SCardDisconnect(card, disposition); },
    [](SCARDHANDLE card) -> LONG { return SCardBeginTransaction(card); },
    [](SCARDHANDLE card, DWORD disposition) -> LONG {
        return SCardEndTransaction(card, disposition);
    },
    [](SCARDHANDLE card, LPSTR name, LPDWORD nameLength, LPDWORD state, LPDWORD protocol,
       LPBYTE atr, LPDWORD atrLength) -> LONG {
        return SCardStatus(card, name, nameLength, state, protocol, atr, atrLength);
    },
    [](SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count) -> LONG {
        return SCardGetStatusChange(context, timeout, states, count);
    },
    [](SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
       SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLength) -> LONG {
        return SCardTransmit(card, sendPci, send, sendLength, recvPci, recv, recvLength);
    },
    [](SCARDCONTEXT context) -> LONG { return SCardCancel(context); },
};

std::atomic<const PcscApi*> g_pcscApi{&kPcscLite};

const PcscApi& installed()
{
    return *g_pcscApi.load(std::memory_order_acquire);
}

// The fork gate's state. Plain pthread objects with static initialisers and a fixed table of the
// contexts that wait for card events, so that the fork handlers allocate nothing.
constexpr int kMaxWaits = 128;
pthread_mutex_t g_gateMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_gateChanged = PTHREAD_COND_INITIALIZER;
int g_inside = 0; // threads inside a call of the installed table
bool g_closed = false;
SCARDCONTEXT g_waits[kMaxWaits];
int g_waitCount = 0;
std::atomic<unsigned long> g_cancelledWaits{0};

bool isWaiting(SCARDCONTEXT context)
{
    for (int i = 0; i < g_waitCount; ++i)
        if (g_waits[i] == context)
            return true;
    return false;
}

// One call of the installed table: entered once the gate is open, left on every path. A wait
// for card events records its context while it runs, so that a fork can cancel it.
class GateHold {
public:
    explicit GateHold(SCARDCONTEXT waitContext = 0) : m_wait(waitContext)
    {
        pthread_mutex_lock(&g_gateMutex);
        while (g_closed)
            pthread_cond_wait(&g_gateChanged, &g_gateMutex);
        ++g_inside;
        if (m_wait != 0) {
            if (g_waitCount < kMaxWaits)
                g_waits[g_waitCount++] = m_wait;
            else
                m_wait = 0; // not cancellable: a fork waits for its time-out instead
        }
        pthread_mutex_unlock(&g_gateMutex);
    }
    ~GateHold()
    {
        pthread_mutex_lock(&g_gateMutex);
        --g_inside;
        if (m_wait != 0) {
            for (int i = 0; i < g_waitCount; ++i)
                if (g_waits[i] == m_wait) {
                    g_waits[i] = g_waits[--g_waitCount];
                    break;
                }
        }
        if (g_closed)
            pthread_cond_broadcast(&g_gateChanged);
        pthread_mutex_unlock(&g_gateMutex);
    }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;

private:
    SCARDCONTEXT m_wait;
};

// Waits on the gate's condition for at most ms (the condition runs on the real-time clock).
void waitOnGate(long ms)
{
    const timespec until = OSServices::RealTimeInMs(static_cast<unsigned long>(ms));
    pthread_cond_timedwait(&g_gateChanged, &g_gateMutex, &until);
}

const PcscApi kGated = {
    [](DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context) -> LONG {
        GateHold hold;
        return installed().establishContext(scope, r1, r2, context);
    },
    [](SCARDCONTEXT context) -> LONG {
        GateHold hold;
        return installed().releaseContext(context);
    },
    [](SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) -> LONG {
        GateHold hold;
        return installed().listReaders(context, groups, readers, length);
    },
    [](SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
       LPDWORD active) -> LONG {
        GateHold hold;
        return installed().connect(context, reader, share, protocols, card, active);
    },
    [](SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init, LPDWORD active) -> LONG {
        GateHold hold;
        return installed().reconnect(card, share, protocols, init, active);
    },
    [](SCARDHANDLE card, DWORD disposition) -> LONG {
        GateHold hold;
        return installed().disconnect(card, disposition);
    },
    [](SCARDHANDLE card) -> LONG {
        GateHold hold;
        return installed().beginTransaction(card);
    },
    [](SCARDHANDLE card, DWORD disposition) -> LONG {
        GateHold hold;
        return installed().endTransaction(card, disposition);
    },
    [](SCARDHANDLE card, LPSTR name, LPDWORD nameLength, LPDWORD state, LPDWORD protocol,
       LPBYTE atr, LPDWORD atrLength) -> LONG {
        GateHold hold;
        return installed().status(card, name, nameLength, state, protocol, atr, atrLength);
    },
    [](SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count) -> LONG {
        // Only a wait that can last is recorded for cancelling.
        GateHold hold(timeout != 0 ? context : 0);
        const LONG rv = installed().getStatusChange(context, timeout, states, count);
        if (rv == static_cast<LONG>(SCARD_E_CANCELLED))
            ++g_cancelledWaits;
        return rv;
    },
    [](SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
       SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLength) -> LONG {
        GateHold hold;
        return installed().transmit(card, sendPci, send, sendLength, recvPci, recv, recvLength);
    },
    [](SCARDCONTEXT context) -> LONG {
        GateHold hold;
        const auto cancel = installed().cancel;
        return cancel != nullptr ? cancel(context) : static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    },
};

void forkChild()
{
    openGateAfterFork(true);
}

void forkParent()
{
    openGateAfterFork(false);
}

const int s_forkHandlers = pthread_atfork(closeGateForFork, forkParent, forkChild);

} // namespace

const PcscApi& pcscLiteApi()
{
    return kPcscLite;
}

const PcscApi& pcscApi()
{
    (void)s_forkHandlers;
    return kGated;
}

bool cancelStatusChangeWait(SCARDCONTEXT context)
{
    if (context == 0)
        return false;
    pthread_mutex_lock(&g_gateMutex);
    const bool waiting = isWaiting(context);
    // While the gate is closed for a fork the closing thread cancels every wait itself.
    const bool send = waiting && !g_closed;
    if (send)
        ++g_inside;
    pthread_mutex_unlock(&g_gateMutex);
    if (send) {
        const auto cancel = installed().cancel;
        if (cancel != nullptr)
            cancel(context);
        pthread_mutex_lock(&g_gateMutex);
        --g_inside;
        if (g_closed)
            pthread_cond_broadcast(&g_gateChanged);
        pthread_mutex_unlock(&g_gateMutex);
    }
    return waiting;
}

int statusChangeWaitsInProgress()
{
    pthread_mutex_lock(&g_gateMutex);
    const int count = g_waitCount;
    pthread_mutex_unlock(&g_gateMutex);
    return count;
}

unsigned long cancelledStatusChangeWaits()
{
    return g_cancelledWaits.load();
}

void closeGateForFork()
{
    pthread_mutex_lock(&g_gateMutex);
    g_closed = true;
    const long long deadline = OSServices::MonotonicMs() + kForkDrainLimitMs;
    while (g_inside > 0 && OSServices::MonotonicMs() < deadline) {
        SCARDCONTEXT waits[kMaxWaits];
        const int count = g_waitCount;
        for (int i = 0; i < count; ++i)
            waits[i] = g_waits[i];
        pthread_mutex_unlock(&g_gateMutex);
        // A cancel sent before the wait reached the service can be lost: it is sent again on
        // every round until the wait has ended.
        const auto cancel = installed().cancel;
        for (int i = 0; i < count && cancel != nullptr; ++i)
            cancel(waits[i]);
        pthread_mutex_lock(&g_gateMutex);
        if (g_inside > 0)
            waitOnGate(20);
    }
    // Not held through the fork: the gate stays closed without it (a thread that comes to it
    // waits on its condition), and the locks of the other fork handlers are never taken in
    // the opposite order. The child makes its mutex anew.
    pthread_mutex_unlock(&g_gateMutex);
}

void openGateAfterFork(bool child)
{
    if (child) {
        // The child has this thread alone: what the parent's other threads were doing is not
        // its own.
        pthread_mutex_init(&g_gateMutex, nullptr);
        pthread_cond_init(&g_gateChanged, nullptr);
        g_inside = 0;
        g_waitCount = 0;
        g_closed = false;
        return;
    }
    pthread_mutex_lock(&g_gateMutex);
    g_closed = false;
    pthread_cond_broadcast(&g_gateChanged);
    pthread_mutex_unlock(&g_gateMutex);
}

const PcscApi* installPcscApi(const PcscApi* api)
{
    return g_pcscApi.exchange(api ? api : &kPcscLite, std::memory_order_acq_rel);
}

LONG zetSCardConnect(SCARDCONTEXT context, LPCSTR reader, unsigned char share, DWORD protocols,
                     LPSCARDHANDLE card, LPDWORD activeProtocol, bool)
{
    SCARDHANDLE handle = 0;
    const LONG rv =
        pcscApi().connect(context, reader, share ? SCARD_SHARE_SHARED : SCARD_SHARE_EXCLUSIVE,
                          protocols, &handle, activeProtocol);
    *card = rv == SCARD_S_SUCCESS ? handle : 0;
    return rv;
}

LONG zetSCardReconnect(SCARDHANDLE card, unsigned char share, DWORD protocols, void*,
                       LPDWORD activeProtocol, bool)
{
    return pcscApi().reconnect(card, share ? SCARD_SHARE_SHARED : SCARD_SHARE_EXCLUSIVE, protocols,
                               SCARD_LEAVE_CARD, activeProtocol);
}

LONG zetSCardDisconnect(SCARDHANDLE card, DWORD disposition, bool)
{
    return pcscApi().disconnect(card, disposition);
}

LONG zetSCardBeginTransaction(SCARDHANDLE card, bool)
{
    return pcscApi().beginTransaction(card);
}

LONG zetSCardEndTransaction(SCARDHANDLE card, DWORD disposition, bool)
{
    return pcscApi().endTransaction(card, disposition);
}

LONG zetSCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                             DWORD count, bool)
{
    return pcscApi().getStatusChange(context, timeout, states, count);
}

LONG zetSCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send,
                      DWORD sendLength, SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLength,
                      bool)
{
    return pcscApi().transmit(card, sendPci, send, sendLength, recvPci, recv, recvLength);
}

LONG zetSCardReleaseContext(SCARDCONTEXT context, bool)
{
    return pcscApi().releaseContext(context);
}

LONG zetSCardEstablishContext(DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context, bool)
{
    SCARDCONTEXT made = 0;
    const LONG rv = pcscApi().establishContext(scope, r1, r2, &made);
    *context = rv == SCARD_S_SUCCESS ? made : 0;
    return rv;
}

LONG zetSCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length, bool)
{
    return pcscApi().listReaders(context, groups, readers, length);
}

LONG zetSCardGetAttrib(SCARDHANDLE, DWORD, LPBYTE, LPDWORD, bool)
{
    return SCARD_S_SUCCESS;
}

LONG zetSCardFreeMemory(SCARDCONTEXT, LPCVOID, bool)
{
    return SCARD_S_SUCCESS;
}

} // namespace NIMBALib
