#include "card/PcscApi.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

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

// The fork gate's state. Plain pthread objects with static initialisers and a fixed table, so
// that the fork handlers allocate nothing and never reach an object another thread deletes.
constexpr int kMaxCalls = 256; // calls inside pcsc-lite at once that the gate can follow
pthread_mutex_t g_gateMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_gateChanged = PTHREAD_COND_INITIALIZER;
int g_forks = 0; // forks in progress: no call enters while one is

// A call inside pcsc-lite: its thread, whether it can wait for a card and, for a wait for card
// events, its context (for cancelling).
struct Call {
    pid_t thread;
    bool canWait;
    SCARDCONTEXT waitContext;
};
Call g_calls[kMaxCalls];
int g_callCount = 0;
int g_untracked = 0; // calls inside that did not fit in the table: a fork waits for them
std::atomic<unsigned long> g_cancelledWaits{0};

// The thread, as the kernel names it in /proc.
pid_t currentThread()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Whether a thread inside a call that can wait for the card is blocked in the kernel waiting for
// the service (a socket read or write, a poll, a sleep): then it is certainly outside
// pcsc-lite's bookkeeping, whose locks are waited for in futex. A thread that runs, waits in a
// futex (perhaps for another thread's context), or cannot be looked at is not known to be
// outside.
bool waitsForTheService(pid_t thread)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(thread));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[32];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    if (text[0] < '0' || text[0] > '9')
        return false; // "running", or -1: not in a system call
    switch (std::atol(text)) {
    case SYS_read:
    case SYS_write:
    case SYS_poll:
    case SYS_ppoll:
    case SYS_select:
    case SYS_pselect6:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_sendto:
    case SYS_sendmsg:
    case SYS_nanosleep:
    case SYS_clock_nanosleep:
        return true;
    default:
        return false;
    }
}

// One call of the installed table: entered once no fork is in progress, left on every path.
// A call that cannot be followed (the table full) is counted, and a fork waits for it.
class GateHold {
public:
    explicit GateHold(bool canWait, SCARDCONTEXT waitContext = 0)
    {
        const pid_t thread = currentThread();
        pthread_mutex_lock(&g_gateMutex);
        while (g_forks > 0)
            pthread_cond_wait(&g_gateChanged, &g_gateMutex);
        m_tracked = g_callCount < kMaxCalls;
        if (m_tracked)
            g_calls[g_callCount++] = Call{thread, canWait, waitContext};
        else
            ++g_untracked;
        pthread_mutex_unlock(&g_gateMutex);
    }
    ~GateHold()
    {
        const pid_t thread = currentThread();
        pthread_mutex_lock(&g_gateMutex);
        if (m_tracked) {
            // The calls move in the table: this one is found by its thread.
            for (int i = 0; i < g_callCount; ++i)
                if (g_calls[i].thread == thread) {
                    g_calls[i] = g_calls[--g_callCount];
                    break;
                }
        } else {
            --g_untracked;
        }
        if (g_forks > 0)
            pthread_cond_broadcast(&g_gateChanged);
        pthread_mutex_unlock(&g_gateMutex);
    }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;

private:
    bool m_tracked = false;
};

// Waits on the gate's condition for at most ms (the condition runs on the real-time clock).
void waitOnGate(long ms)
{
    const timespec until = OSServices::RealTimeInMs(static_cast<unsigned long>(ms));
    pthread_cond_timedwait(&g_gateChanged, &g_gateMutex, &until);
}

// The calls that wait for the service's bookkeeping only (contexts made and released, reader
// lists, cancels) are short: a fork waits for them. The others can wait for a card.
const PcscApi kGated = {
    [](DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context) -> LONG {
        GateHold hold(false);
        return installed().establishContext(scope, r1, r2, context);
    },
    [](SCARDCONTEXT context) -> LONG {
        GateHold hold(false);
        return installed().releaseContext(context);
    },
    [](SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) -> LONG {
        GateHold hold(false);
        return installed().listReaders(context, groups, readers, length);
    },
    [](SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
       LPDWORD active) -> LONG {
        GateHold hold(true);
        return installed().connect(context, reader, share, protocols, card, active);
    },
    [](SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init, LPDWORD active) -> LONG {
        GateHold hold(true);
        return installed().reconnect(card, share, protocols, init, active);
    },
    [](SCARDHANDLE card, DWORD disposition) -> LONG {
        GateHold hold(true);
        return installed().disconnect(card, disposition);
    },
    [](SCARDHANDLE card) -> LONG {
        GateHold hold(true);
        return installed().beginTransaction(card);
    },
    [](SCARDHANDLE card, DWORD disposition) -> LONG {
        GateHold hold(true);
        return installed().endTransaction(card, disposition);
    },
    [](SCARDHANDLE card, LPSTR name, LPDWORD nameLength, LPDWORD state, LPDWORD protocol,
       LPBYTE atr, LPDWORD atrLength) -> LONG {
        GateHold hold(true);
        return installed().status(card, name, nameLength, state, protocol, atr, atrLength);
    },
    [](SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count) -> LONG {
        // Only a wait that can last is recorded for cancelling.
        GateHold hold(true, timeout != 0 ? context : 0);
        const LONG rv = installed().getStatusChange(context, timeout, states, count);
        if (rv == static_cast<LONG>(SCARD_E_CANCELLED))
            ++g_cancelledWaits;
        return rv;
    },
    [](SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
       SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLength) -> LONG {
        GateHold hold(true);
        return installed().transmit(card, sendPci, send, sendLength, recvPci, recv, recvLength);
    },
    [](SCARDCONTEXT context) -> LONG {
        GateHold hold(false);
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
    bool waiting = false;
    for (int i = 0; i < g_callCount && !waiting; ++i)
        waiting = g_calls[i].waitContext == context;
    pthread_mutex_unlock(&g_gateMutex);
    if (waiting)
        kGated.cancel(context);
    return waiting;
}

int statusChangeWaitsInProgress()
{
    pthread_mutex_lock(&g_gateMutex);
    int count = 0;
    for (int i = 0; i < g_callCount; ++i)
        count += g_calls[i].waitContext != 0;
    pthread_mutex_unlock(&g_gateMutex);
    return count;
}

unsigned long cancelledStatusChangeWaits()
{
    return g_cancelledWaits.load();
}

int callsWaitingForTheService()
{
    pthread_mutex_lock(&g_gateMutex);
    int count = 0;
    for (int i = 0; i < g_callCount; ++i)
        count += g_calls[i].canWait && waitsForTheService(g_calls[i].thread);
    pthread_mutex_unlock(&g_gateMutex);
    return count;
}

void closeGateForFork()
{
    pthread_mutex_lock(&g_gateMutex);
    ++g_forks;
    const long long deadline = OSServices::MonotonicMs() + kForkDrainLimitMs;
    for (;;) {
        bool pending = g_untracked > 0;
        for (int i = 0; i < g_callCount && !pending; ++i)
            pending = !(g_calls[i].canWait && waitsForTheService(g_calls[i].thread));
        if (!pending || OSServices::MonotonicMs() >= deadline)
            break;
        // A call in pcsc-lite's bookkeeping is out within microseconds; one that goes on to
        // wait for the card is seen waiting at the next look.
        waitOnGate(1);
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
        // its own, nor are the parent's contexts and handles, which the child never uses.
        pthread_mutex_init(&g_gateMutex, nullptr);
        pthread_cond_init(&g_gateChanged, nullptr);
        g_callCount = 0;
        g_untracked = 0;
        g_forks = 0;
        return;
    }
    // Each forking thread opens only its own closing: with several forks at once the gate
    // stays closed until the last is through.
    pthread_mutex_lock(&g_gateMutex);
    --g_forks;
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
