#pragma once
// pcsc-lite is reached through one table of functions, so unit tests can script every PC/SC
// result without a daemon. The table in use is process-wide; tests install their own.
#include <winscard.h>

namespace NIMBALib {

// clang-format off
struct PcscApi {
    LONG (*establishContext)(DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context);
    LONG (*releaseContext)(SCARDCONTEXT context);
    LONG (*listReaders)(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length);
    LONG (*connect)(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols,
                    LPSCARDHANDLE card, LPDWORD activeProtocol);
    LONG (*reconnect)(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization,
                      LPDWORD activeProtocol);
    LONG (*disconnect)(SCARDHANDLE card, DWORD disposition);
    LONG (*beginTransaction)(SCARDHANDLE card);
    LONG (*endTransaction)(SCARDHANDLE card, DWORD disposition);
    LONG (*status)(SCARDHANDLE card, LPSTR readerName, LPDWORD readerLength, LPDWORD state,
                   LPDWORD protocol, LPBYTE atr, LPDWORD atrLength);
    LONG (*getStatusChange)(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                            DWORD count);
    LONG (*transmit)(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send,
                     DWORD sendLength, SCARD_IO_REQUEST* recvPci, LPBYTE recv,
                     LPDWORD recvLength);
    // Ends a getStatusChange that waits on the context (null in a table: nothing to end).
    LONG (*cancel)(SCARDCONTEXT context);
};
// clang-format on

// The table over the real pcsc-lite.
const PcscApi& pcscLiteApi();
// The table the talkers use: every entry passes the fork gate below, then calls the installed
// table (pcsc-lite unless a test installed another).
const PcscApi& pcscApi();
// Installs a table (null: back to pcsc-lite) and returns the one that was in use. For tests; not
// to be called while talkers are working on other threads.
const PcscApi* installPcscApi(const PcscApi* api);

// The fork gate. pcsc-lite keeps process-wide locks of its own; a child of a fork inherits one
// that another thread held at that moment as held for ever, and its first PC/SC call (its own
// C_Initialize's reader list) waits for it without end. So a fork never happens while a thread of
// this library may be in pcsc-lite's bookkeeping: before the fork the gate closes (new calls wait
// at it, outside pcsc-lite) and the fork waits for the calls in flight that may hold such a lock:
// the short ones (contexts made and released, reader lists) and those that are not yet seen
// waiting for the service. A call that waits for the card (a transmit, a transaction, a wait for
// card events) holds only its own context's lock meanwhile, which the child never uses: the fork
// does not wait for its answer. A call that is not seen waiting for the service (one that waits
// inside pcsc-lite for a context another thread uses, or a service that stopped answering) holds
// the fork back at most kForkDrainLimitMs; past that the fork goes ahead as it would without the
// gate. Several threads may fork at once: the gate opens
// when the last of them is through.
constexpr unsigned kForkDrainLimitMs = 10000;
// Cancels the wait for card events that runs on the context now, if one does. True when a wait
// was running (it may have ended meanwhile).
bool cancelStatusChangeWait(SCARDCONTEXT context);
// The gate as the fork handlers use it.
void closeGateForFork();
void openGateAfterFork(bool child);
// What the gate sees, for tests: waits for card events in progress now, and the waits that a
// cancel has ended so far.
int statusChangeWaitsInProgress();
unsigned long cancelledStatusChangeWaits();
// The calls inside pcsc-lite now that a fork would not wait for: those seen waiting for the
// service (a card's answer, card events), for tests.
int callsWaitingForTheService();

// Thin wrappers of the talker: same shape as the pcsc-lite call plus an unused trailing flag.
LONG zetSCardConnect(SCARDCONTEXT context, LPCSTR reader, unsigned char share, DWORD protocols,
                     LPSCARDHANDLE card, LPDWORD activeProtocol, bool flag);
LONG zetSCardReconnect(SCARDHANDLE card, unsigned char share, DWORD protocols, void* unused,
                       LPDWORD activeProtocol, bool flag);
LONG zetSCardDisconnect(SCARDHANDLE card, DWORD disposition, bool flag);
LONG zetSCardBeginTransaction(SCARDHANDLE card, bool flag);
LONG zetSCardEndTransaction(SCARDHANDLE card, DWORD disposition, bool flag);
LONG zetSCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                             DWORD count, bool flag);
LONG zetSCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send,
                      DWORD sendLength, SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLength,
                      bool flag);
LONG zetSCardReleaseContext(SCARDCONTEXT context, bool flag);
LONG zetSCardEstablishContext(DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context,
                              bool flag);
LONG zetSCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length,
                         bool flag);
// Kept for their callers' shape; they do nothing.
LONG zetSCardGetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE buffer, LPDWORD length, bool flag);
LONG zetSCardFreeMemory(SCARDCONTEXT context, LPCVOID memory, bool flag);

} // namespace NIMBALib
