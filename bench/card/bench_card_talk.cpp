// Overhead of the reader API on a card round trip: N exchanges through ZETTalkTransmit against
// the same exchanges through raw SCardTransmit, on the same card, in one run. Needs pcscd with
// the vpcd reader and the simulated card (run it inside tests/cardsim/bench.sh).
#include "card/PcscApi.h"
#include "card/ZETTalk.h"

#include <benchmark/benchmark.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const char* reader()
{
    return std::getenv("ZET_BENCH_READER") ? std::getenv("ZET_BENCH_READER") : "Virtual PCD 00 00";
}

// GET CAPABILITIES: a short case 2 command the card answers at once with data and 90 00.
const uint8_t kCommand[] = {0x80, 0xCB, 0x01, 0x14, 0x00};

struct Raw {
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE card = 0;
    bool ok = false;
    Raw()
    {
        DWORD proto = 0;
        ok = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS &&
             SCardConnect(ctx, reader(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &proto) ==
                 SCARD_S_SUCCESS;
    }
    ~Raw()
    {
        if (card)
            SCardDisconnect(card, SCARD_LEAVE_CARD);
        if (ctx)
            SCardReleaseContext(ctx);
    }
    bool once()
    {
        BYTE r[300];
        DWORD n = sizeof r;
        return SCardTransmit(card, SCARD_PCI_T1, kCommand, sizeof kCommand, nullptr, r, &n) ==
                   SCARD_S_SUCCESS &&
               n >= 2 && r[n - 2] == 0x90;
    }
};

struct Ours {
    void* h = nullptr;
    bool ok = false;
    Ours()
    {
        ok = ZETTalkCreateTalker(reader(), &h) == 0 && ZETTalkOpenReader(h, 2, 1) == 0 &&
             ZETTalkSetMaxTransmitLength(h, 600, 600) == 0;
    }
    // Over the raw path's own PC/SC connection, so both measure the same socket and card.
    explicit Ours(const Raw& raw)
    {
        ok = raw.ok &&
             ZETTalkCreateTalker2(reinterpret_cast<void*>(raw.ctx),
                                  reinterpret_cast<void*>(raw.card), &h) == 0 &&
             ZETTalkSetMaxTransmitLength(h, 600, 600) == 0;
    }
    ~Ours() { ZETTalkDestroyTalker(h); }
    bool once()
    {
        uint8_t r[300];
        uint64_t n = sizeof r;
        return ZETTalkTransmit(h, kCommand, sizeof kCommand, r, &n) == 0 && n >= 2 &&
               r[n - 2] == 0x90;
    }
};

template <class Path>
void roundTrips(benchmark::State& state)
{
    Path p;
    if (!p.ok) {
        state.SkipWithError("no card: run inside the card bench");
        return;
    }
    for (auto _ : state)
        if (!p.once()) {
            state.SkipWithError("exchange failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

// Both paths in turn over the same PC/SC connection, so drift of the bench hits both alike;
// reports the mean and median time of each and their ratios.
void alternating(benchmark::State& state)
{
    Raw raw;
    Ours ours(raw);
    if (!raw.ok || !ours.ok) {
        state.SkipWithError("no card: run inside the card bench");
        return;
    }
    using clock = std::chrono::steady_clock;
    double rawNs = 0, oursNs = 0;
    int64_t n = 0;
    std::vector<double> rawEach, oursEach;
    rawEach.reserve(state.max_iterations);
    oursEach.reserve(state.max_iterations);
    for (auto _ : state) {
        // Each goes first every other time, so neither always follows the other's traffic.
        const bool rawFirst = (n & 1) == 0;
        const auto t0 = clock::now();
        const bool a = rawFirst ? raw.once() : ours.once();
        const auto t1 = clock::now();
        const bool b = rawFirst ? ours.once() : raw.once();
        const auto t2 = clock::now();
        if (!a || !b) {
            state.SkipWithError("exchange failed");
            break;
        }
        const double first = std::chrono::duration<double, std::nano>(t1 - t0).count();
        const double second = std::chrono::duration<double, std::nano>(t2 - t1).count();
        rawNs += rawFirst ? first : second;
        oursNs += rawFirst ? second : first;
        rawEach.push_back(rawFirst ? first : second);
        oursEach.push_back(rawFirst ? second : first);
        ++n;
    }
    if (n) {
        state.counters["raw_us"] = rawNs / n / 1000.0;
        state.counters["ours_us"] = oursNs / n / 1000.0;
        state.counters["ratio"] = oursNs / rawNs;
        // Medians of the single exchanges: robust against the other load of a shared machine.
        auto median = [](std::vector<double>& v) {
            std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
            return v[v.size() / 2];
        };
        const double rawMedian = median(rawEach), oursMedian = median(oursEach);
        state.counters["raw_med_us"] = rawMedian / 1000.0;
        state.counters["ours_med_us"] = oursMedian / 1000.0;
        state.counters["median_ratio"] = oursMedian / rawMedian;
    }
}

// The library's own cost, without a card: a PC/SC layer that answers 90 00 at once, called
// straight and through ZETTalkTransmit.
LONG instantTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*,
                     LPBYTE recv, LPDWORD recvLength)
{
    recv[0] = 0x90;
    recv[1] = 0x00;
    *recvLength = 2;
    return SCARD_S_SUCCESS;
}

void libraryCost(benchmark::State& state)
{
    NIMBALib::PcscApi api = NIMBALib::pcscLiteApi();
    api.transmit = instantTransmit;
    const NIMBALib::PcscApi* before = NIMBALib::installPcscApi(&api);
    void* h = nullptr;
    ZETTalkCreateTalker2(reinterpret_cast<void*>(1), reinterpret_cast<void*>(2), &h);
    uint8_t r[300];
    const bool direct = state.range(0) == 0;
    for (auto _ : state) {
        uint64_t n = sizeof r;
        if (direct) {
            DWORD d = sizeof r;
            benchmark::DoNotOptimize(
                api.transmit(2, SCARD_PCI_T1, kCommand, sizeof kCommand, nullptr, r, &d));
        } else {
            benchmark::DoNotOptimize(ZETTalkTransmit(h, kCommand, sizeof kCommand, r, &n));
        }
    }
    ZETTalkDestroyTalker(h);
    NIMBALib::installPcscApi(before);
}

} // namespace

BENCHMARK(libraryCost)->Name("LibraryCostWithoutCard")->Arg(0)->Arg(1);
// A round trip mostly waits for pcscd and the card, so its rate comes from wall time
// (UseRealTime): counted in the few CPU microseconds the process itself spends per exchange, the
// items per second would be many times too high.
BENCHMARK_TEMPLATE(roundTrips, Raw)
    ->Name("RawSCardTransmit")
    ->Iterations(2000)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK_TEMPLATE(roundTrips, Ours)
    ->Name("ZETTalkTransmit")
    ->Iterations(2000)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(alternating)->Name("Alternating")->Iterations(5000)->Repetitions(5)->UseRealTime();

BENCHMARK_MAIN();
