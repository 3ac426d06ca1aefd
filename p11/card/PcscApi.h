#pragma once
// pcsc-lite is reached through one table of functions, so unit tests can script every PC/SC
// result without a daemon. The table in use is process-wide; tests install their own.
#include <winscard.h>

namespace NIMBALib {

struct PcscApi {
    LONG (*establishContext)(DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context);
    LONG (*releaseContext)(SCARDCONTEXT context);
    LONG (*listReaders)(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length);
    LONG(*connect)
    (SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
     LPDWORD activeProtocol);
    LONG(*reconnect)
    (SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization, LPDWORD activeProtocol);
    LONG (*disconnect)(SCARDHANDLE card, DWORD disposition);
    LONG (*beginTransaction)(SCARDHANDLE card);
    LONG (*endTransaction)(SCARDHANDLE card, DWORD disposition);
    LONG(*status)
    (SCARDHANDLE card, LPSTR readerName, LPDWORD readerLength, LPDWORD state, LPDWORD protocol,
     LPBYTE atr, LPDWORD atrLength);
    LONG(*getStatusChange)
    (SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count);
    LONG(*transmit)
    (SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
     SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLength);
};

// The table over the real pcsc-lite.
const PcscApi& pcscLiteApi();
// The table the talkers use (pcsc-lite unless a test installed another).
const PcscApi& pcscApi();
// Installs a table (null: back to pcsc-lite) and returns the one that was in use. For tests; not
// to be called while talkers are working on other threads.
const PcscApi* installPcscApi(const PcscApi* api);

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
