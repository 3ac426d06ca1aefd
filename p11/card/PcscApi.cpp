#include "card/PcscApi.h"

#include <atomic>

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
};

std::atomic<const PcscApi*> g_pcscApi{&kPcscLite};

} // namespace

const PcscApi& pcscLiteApi()
{
    return kPcscLite;
}

const PcscApi& pcscApi()
{
    return *g_pcscApi.load(std::memory_order_acquire);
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
