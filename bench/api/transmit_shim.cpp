// A timing shim over pcsc-lite's SCardTransmit for the benchmarks, loaded with LD_PRELOAD ahead
// of pcsc-lite: every exchange is passed on unchanged to the real SCardTransmit and its wall time
// added up; while recording is on, each command's header, its data length and the status word
// are kept, so that a benchmark can list the APDUs one operation needs. Nothing is replayed.
// SCardBeginTransaction and SCardEndTransaction, round trips to pcscd without the card, are
// passed on and timed apart, and so is SCardStatus (the card-state check the talker makes after
// it begins a transaction: two round trips to pcscd in pcsc-lite's client).
#include <dlfcn.h>
#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using RealTransmit = LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD,
                              SCARD_IO_REQUEST*, LPBYTE, LPDWORD);

std::mutex g_lock;
unsigned long g_calls = 0;
double g_ns = 0;
unsigned long g_transactionCalls = 0;
double g_transactionNs = 0;
unsigned long g_statusCalls = 0;
double g_statusNs = 0;
bool g_recording = false;
std::vector<std::string> g_headers;

std::string Header(LPCBYTE send, DWORD length, LPCBYTE recv, DWORD recvLength)
{
    char text[96];
    int n = 0;
    for (DWORD i = 0; i < length && i < 4; ++i)
        n += std::snprintf(text + n, sizeof text - n, "%02X ", send[i]);
    n +=
        std::snprintf(text + n, sizeof text - n, "(%lu bytes)", static_cast<unsigned long>(length));
    if (recv != nullptr && recvLength >= 2)
        std::snprintf(text + n, sizeof text - n, " -> %02X %02X", recv[recvLength - 2],
                      recv[recvLength - 1]);
    return text;
}

// The real function of pcsc-lite with that name.
void* Real(const char* name)
{
    void* next = dlsym(RTLD_NEXT, name);
    if (next == nullptr) {
        // pcsc-lite came in with a library opened later: the same object, found by name.
        void* pcsc = dlopen("libpcsclite.so.1", RTLD_NOW);
        next = pcsc != nullptr ? dlsym(pcsc, name) : nullptr;
    }
    return next;
}

double Since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void AddTransactionCall(double ns)
{
    std::lock_guard<std::mutex> hold(g_lock);
    ++g_transactionCalls;
    g_transactionNs += ns;
}

void AddStatusCall(double ns)
{
    std::lock_guard<std::mutex> hold(g_lock);
    ++g_statusCalls;
    g_statusNs += ns;
}

} // namespace

SHIM_EXPORT LONG SCardBeginTransaction(SCARDHANDLE card)
{
    static const auto real = reinterpret_cast<LONG (*)(SCARDHANDLE)>(Real("SCardBeginTransaction"));
    if (real == nullptr)
        return SCARD_E_NO_SERVICE;
    const auto t0 = std::chrono::steady_clock::now();
    const LONG rv = real(card);
    AddTransactionCall(Since(t0));
    return rv;
}

SHIM_EXPORT LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition)
{
    static const auto real =
        reinterpret_cast<LONG (*)(SCARDHANDLE, DWORD)>(Real("SCardEndTransaction"));
    if (real == nullptr)
        return SCARD_E_NO_SERVICE;
    const auto t0 = std::chrono::steady_clock::now();
    const LONG rv = real(card, disposition);
    AddTransactionCall(Since(t0));
    return rv;
}

SHIM_EXPORT LONG SCardStatus(SCARDHANDLE card, LPSTR readerNames, LPDWORD readerLength,
                             LPDWORD state, LPDWORD protocol, LPBYTE atr, LPDWORD atrLength)
{
    using RealStatus = LONG (*)(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
    static const auto real = reinterpret_cast<RealStatus>(Real("SCardStatus"));
    if (real == nullptr)
        return SCARD_E_NO_SERVICE;
    const auto t0 = std::chrono::steady_clock::now();
    const LONG rv = real(card, readerNames, readerLength, state, protocol, atr, atrLength);
    AddStatusCall(Since(t0));
    return rv;
}

SHIM_EXPORT LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send,
                               DWORD sendLength, SCARD_IO_REQUEST* recvPci, LPBYTE recv,
                               LPDWORD recvLength)
{
    static const RealTransmit real = reinterpret_cast<RealTransmit>(Real("SCardTransmit"));
    if (real == nullptr)
        return SCARD_E_NO_SERVICE;
    const auto t0 = std::chrono::steady_clock::now();
    const LONG rv = real(card, sendPci, send, sendLength, recvPci, recv, recvLength);
    const double ns = Since(t0);
    std::lock_guard<std::mutex> hold(g_lock);
    ++g_calls;
    g_ns += ns;
    if (g_recording)
        g_headers.push_back(Header(send, sendLength, rv == SCARD_S_SUCCESS ? recv : nullptr,
                                   recvLength != nullptr ? *recvLength : 0));
    return rv;
}

// The exchanges and their summed wall time since the process started.
SHIM_EXPORT void ZetTransmitTotals(unsigned long* calls, double* ns)
{
    std::lock_guard<std::mutex> hold(g_lock);
    *calls = g_calls;
    *ns = g_ns;
}

// The transaction calls and their summed wall time since the process started.
SHIM_EXPORT void ZetTransactionTotals(unsigned long* calls, double* ns)
{
    std::lock_guard<std::mutex> hold(g_lock);
    *calls = g_transactionCalls;
    *ns = g_transactionNs;
}

// The SCardStatus calls and their summed wall time since the process started.
SHIM_EXPORT void ZetStatusTotals(unsigned long* calls, double* ns)
{
    std::lock_guard<std::mutex> hold(g_lock);
    *calls = g_statusCalls;
    *ns = g_statusNs;
}

// Recording on (the list emptied) or off.
SHIM_EXPORT void ZetTransmitRecord(int on)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_recording = on != 0;
    if (g_recording)
        g_headers.clear();
}

// The recorded command n as text, or null past the end.
SHIM_EXPORT const char* ZetTransmitRecorded(unsigned long n)
{
    std::lock_guard<std::mutex> hold(g_lock);
    return n < g_headers.size() ? g_headers[n].c_str() : nullptr;
}
