// What an application pays for a module's start and end, and for a session object, beside the
// other modules of the machine, run inside the card bench (pcscd, vpcd and the simulated token
// card in "Virtual PCD 00 00"):
//   StartStop           per process, C_Initialize + C_GetSlotList (the count, then the list) +
//                       C_Finalize of libZETP11, SoftHSM2 (a token of its own) and OpenSC's
//                       module (it lists the virtual readers), each in a fresh process, the three
//                       modules taking turns round by round, so that they share the machine's
//                       load; the whole process (start, loading, the calls, exit) is timed too;
//   SessionObject/<m>   one session object (a data object, CKA_TOKEN and CKA_PRIVATE false) made
//                       with C_CreateObject, read with C_GetAttributeValue and destroyed with
//                       C_DestroyObject, in a read-write session without a login, and for
//                       libZETP11 once more after the user's login (ZETP11+user); for libZETP11
//                       the card commands, transaction calls and card-state checks of each cycle
//                       are counted by the PC/SC shim (transmit_shim.cpp, preloaded: the program
//                       starts itself again with LD_PRELOAD set), and those of one cycle listed
//                       call by call.
// The figures and ratios are printed after the run; nothing is asserted on time.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchModules.h"
#include "services/zetPkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;
using ZetBench::Module;
using ZetBench::PcscTotals;

const char kOpenSc[] = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
const char kStartStop[] = "--start-stop";
constexpr int kRounds = 15;

double Ns(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::nano>(to - from).count();
}

// ---- start and end, one process each ----

// In the child: the three calls timed, "<rv> <initialize ns> <slot list ns> <finalize ns>
// <slots>" on stdout.
int RunStartStop(const char* path)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto get = handle != nullptr ? reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(
                                       dlsym(handle, "C_GetFunctionList"))
                                 : nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (get == nullptr || get(&f) != CKR_OK) {
        std::printf("%lu 0 0 0 0\n", static_cast<unsigned long>(CKR_GENERAL_ERROR));
        return 1;
    }
    const auto t0 = Clock::now();
    CK_RV rv = f->C_Initialize(nullptr);
    const auto t1 = Clock::now();
    CK_ULONG count = 0;
    std::vector<CK_SLOT_ID> slots;
    if (rv == CKR_OK)
        rv = f->C_GetSlotList(CK_FALSE, nullptr, &count);
    if (rv == CKR_OK) {
        slots.resize(count + 1);
        rv = f->C_GetSlotList(CK_FALSE, slots.data(), &count);
    }
    const auto t2 = Clock::now();
    const CK_RV finalized = f->C_Finalize(nullptr);
    const auto t3 = Clock::now();
    if (rv == CKR_OK)
        rv = finalized;
    std::printf("%lu %.0f %.0f %.0f %lu\n", static_cast<unsigned long>(rv), Ns(t0, t1), Ns(t1, t2),
                Ns(t2, t3), static_cast<unsigned long>(count));
    std::fflush(stdout);
    return rv == CKR_OK ? 0 : 1;
}

struct StartStopRun {
    double initialize = 0, slotList = 0, finalize = 0, process = 0;
    unsigned long slots = 0;
    double Calls() const { return initialize + slotList + finalize; }
};

// One child process for the module; false when it could not be run or a call failed.
bool StartStopOnce(const char* path, StartStopRun& run)
{
    int out[2];
    if (pipe(out) != 0)
        return false;
    const std::string preload = ZetBench::ProgramPreload();
    const auto t0 = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // The child loads no shim: each module pays only for itself.
        if (preload.empty())
            unsetenv("LD_PRELOAD");
        else
            setenv("LD_PRELOAD", preload.c_str(), 1);
        char self[] = "/proc/self/exe";
        char flag[sizeof kStartStop];
        std::memcpy(flag, kStartStop, sizeof flag);
        char* argv[] = {self, flag, const_cast<char*>(path), nullptr};
        execv(self, argv);
        _exit(127);
    }
    close(out[1]);
    std::string line;
    for (bool more = child > 0; more;) {
        pollfd p{out[0], POLLIN, 0};
        char c = 0;
        more = poll(&p, 1, 60000) > 0 && read(out[0], &c, 1) == 1 && c != '\n';
        if (more)
            line += c;
    }
    close(out[0]);
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    run.process = Ns(t0, Clock::now());
    unsigned long rv = 1;
    return child > 0 &&
           std::sscanf(line.c_str(), "%lu %lf %lf %lf %lu", &rv, &run.initialize, &run.slotList,
                       &run.finalize, &run.slots) == 5 &&
           rv == CKR_OK && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct StartStopModule {
    const char* name;
    const char* path;
    std::vector<StartStopRun> runs;
    bool failed = false;
};

std::vector<StartStopModule> g_startStop;

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <class Get>
double MedianOf(const StartStopModule& m, Get get)
{
    std::vector<double> values;
    for (const StartStopRun& r : m.runs)
        values.push_back(get(r));
    return Median(values);
}

void StartStop(benchmark::State& state)
{
    for (auto _ : state) {
        double ns = 0;
        for (StartStopModule& m : g_startStop) {
            if (m.failed)
                continue;
            StartStopRun run;
            if (!StartStopOnce(m.path, run)) {
                std::fprintf(stderr, "%s: the start-stop process failed\n", m.name);
                m.failed = true;
                continue;
            }
            m.runs.push_back(run);
            ns += run.Calls();
        }
        state.SetIterationTime(ns / 1e9);
    }
    for (const StartStopModule& m : g_startStop)
        state.counters[std::string(m.name) + "_ms"] =
            MedianOf(m, [](const StartStopRun& r) { return r.Calls(); }) / 1e6;
}

// ---- the session object ----

Module g_ours{"ZETP11"};
Module g_softhsm{"SoftHSM2"};

const char* const kCycleCalls[] = {"C_CreateObject", "C_GetAttributeValue", "C_DestroyObject"};
constexpr int kCycleCallCount = 3;

struct CycleFigures {
    double ns = 0, cycles = 0;
    PcscTotals pcsc;
    PcscTotals perCall[kCycleCallCount]; // one recorded cycle, call by call
    std::vector<std::string> commands[kCycleCallCount];
};
std::map<std::string, CycleFigures> g_cycles;

// One call of the cycle (0 create, 1 read, 2 destroy); false when it does not answer CKR_OK or
// the value read back is not the one written.
bool CycleCall(Module& m, int call, CK_OBJECT_HANDLE& object)
{
    static unsigned char value[32] = {0x5A, 0x45, 0x54};
    if (call == 0) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL no = CK_FALSE;
        char label[] = "zet bench session object";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &no, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, label, sizeof label - 1},
                            {CKA_VALUE, value, sizeof value}};
        return m.f->C_CreateObject(m.session, t, sizeof t / sizeof t[0], &object) == CKR_OK;
    }
    if (call == 1) {
        unsigned char read[sizeof value] = {};
        CK_ATTRIBUTE t[] = {{CKA_VALUE, read, sizeof read}};
        return m.f->C_GetAttributeValue(m.session, object, t, 1) == CKR_OK &&
               t[0].ulValueLen == sizeof value && std::memcmp(read, value, sizeof value) == 0;
    }
    return m.f->C_DestroyObject(m.session, object) == CKR_OK;
}

bool Cycle(Module& m)
{
    CK_OBJECT_HANDLE object = 0;
    for (int call = 0; call < kCycleCallCount; ++call)
        if (!CycleCall(m, call, object))
            return false;
    return true;
}

bool PrepareOurs()
{
    CK_SLOT_ID slot = 0;
    return ZetBench::Load(g_ours, ZET_BENCH_LIBZETP11) &&
           ZetBench::FirstSlotWithToken(g_ours, slot) &&
           g_ours.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &g_ours.session) == CKR_OK;
}

void SessionObject(benchmark::State& state, Module* m, std::string name, bool userLogin)
{
    // libZETP11 comes into this process only now, after the start-stop processes.
    if (m == &g_ours && m->f == nullptr && !PrepareOurs())
        std::fprintf(stderr, "libZETP11: no token (run inside the card bench)\n");
    if (m->session == 0) {
        state.SkipWithError("module not ready");
        return;
    }
    if (userLogin) {
        unsigned char pin[] = "1234";
        const CK_RV rv = m->f->C_Login(m->session, CKU_USER, pin, 4);
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            state.SkipWithError("C_Login failed");
            return;
        }
    }
    const ZetBench::Shim shim;
    CycleFigures& figures = g_cycles[name];
    // One cycle first, then one counted and listed call by call.
    CK_OBJECT_HANDLE object = 0;
    bool ok = Cycle(*m);
    for (int call = 0; ok && call < kCycleCallCount; ++call) {
        const PcscTotals before = shim.Totals();
        shim.Record(true);
        ok = CycleCall(*m, call, object);
        shim.Record(false);
        figures.perCall[call] = shim.Totals() - before;
        figures.commands[call] = shim.Recorded();
    }
    if (!ok) {
        state.SkipWithError("a call of the cycle failed");
        return;
    }
    const PcscTotals before = shim.Totals();
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ok = Cycle(*m);
        ns += Ns(t0, Clock::now());
        if (!ok) {
            state.SkipWithError("a call of the cycle failed");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        figures.ns += ns;
        figures.cycles += n;
        figures.pcsc += shim.Totals() - before;
        state.counters["cycle_us"] = ns / n / 1e3;
        state.counters["apdus"] = static_cast<double>(figures.pcsc.transmits) / figures.cycles;
        state.counters["transaction_calls"] =
            static_cast<double>(figures.pcsc.transactions) / figures.cycles;
    }
}

// ---- the summary ----

void StartStopSummary()
{
    const StartStopModule* ours = nullptr;
    std::printf("\n== C_Initialize + C_GetSlotList + C_Finalize, one process each (median of %d)\n",
                kRounds);
    for (const StartStopModule& m : g_startStop) {
        if (std::string(m.name) == "ZETP11")
            ours = &m;
        if (m.runs.empty()) {
            std::printf("%-9s not measured\n", m.name);
            continue;
        }
        std::printf("%-9s calls %8.3f ms (C_Initialize %.3f, C_GetSlotList %.3f, C_Finalize "
                    "%.3f), %lu slots; whole process %8.3f ms\n",
                    m.name, MedianOf(m, [](const StartStopRun& r) { return r.Calls(); }) / 1e6,
                    MedianOf(m, [](const StartStopRun& r) { return r.initialize; }) / 1e6,
                    MedianOf(m, [](const StartStopRun& r) { return r.slotList; }) / 1e6,
                    MedianOf(m, [](const StartStopRun& r) { return r.finalize; }) / 1e6,
                    m.runs.back().slots,
                    MedianOf(m, [](const StartStopRun& r) { return r.process; }) / 1e6);
    }
    if (ours == nullptr || ours->runs.empty())
        return;
    const double oursCalls = MedianOf(*ours, [](const StartStopRun& r) { return r.Calls(); });
    const double oursProcess = MedianOf(*ours, [](const StartStopRun& r) { return r.process; });
    for (const StartStopModule& m : g_startStop) {
        if (&m == ours || m.runs.empty())
            continue;
        const double calls = MedianOf(m, [](const StartStopRun& r) { return r.Calls(); });
        const double process = MedianOf(m, [](const StartStopRun& r) { return r.process; });
        std::printf("ZETP11 / %-9s calls %.2f x, whole process %.2f x\n", m.name,
                    calls > 0 ? oursCalls / calls : 0.0, process > 0 ? oursProcess / process : 0.0);
    }
}

void CycleSummary()
{
    std::printf("\n== session object: C_CreateObject + C_GetAttributeValue + C_DestroyObject\n");
    const char* const names[] = {"SoftHSM2", "ZETP11", "ZETP11+user"};
    for (const char* name : names) {
        const CycleFigures& f = g_cycles[name];
        if (f.cycles == 0)
            continue;
        const double n = f.cycles;
        const PcscTotals& p = f.pcsc;
        std::printf("%-12s %8.1f us per cycle over %g cycles; per cycle %.2f APDUs, %.2f "
                    "SCardBegin/EndTransaction calls, %.2f SCardStatus calls, %.1f us in them\n",
                    name, f.ns / n / 1e3, n, static_cast<double>(p.transmits) / n,
                    static_cast<double>(p.transactions) / n, static_cast<double>(p.statuses) / n,
                    (p.transmitNs + p.transactionNs + p.statusNs) / n / 1e3);
    }
    const CycleFigures& theirs = g_cycles["SoftHSM2"];
    for (const char* name : {names[1], names[2]}) {
        const CycleFigures& ours = g_cycles[name];
        if (ours.cycles == 0)
            continue;
        if (theirs.cycles > 0 && theirs.ns > 0)
            std::printf("%s / SoftHSM2 %.2f x\n", name,
                        (ours.ns / ours.cycles) / (theirs.ns / theirs.cycles));
        for (int call = 0; call < kCycleCallCount; ++call) {
            const PcscTotals& p = ours.perCall[call];
            std::printf("  %-20s %lu APDUs, %lu transaction calls, %lu SCardStatus calls\n",
                        kCycleCalls[call], p.transmits, p.transactions, p.statuses);
            for (const std::string& line : ours.commands[call])
                std::printf("    %s\n", line.c_str());
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], kStartStop) == 0)
        return RunStartStop(argv[2]);
    ZetBench::PreloadShim(argv, ZET_BENCH_TRANSMIT_SHIM);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // SoftHSM2's token first: the start-stop processes find it through SOFTHSM2_CONF. This
    // process loads libZETP11 only after them (the session-object benchmark), so that each of
    // them is the only user of the card.
    if (!ZetBench::PrepareSoftHsm(g_softhsm))
        std::fprintf(stderr, "SoftHSM2 is not ready\n");
    g_startStop = {{"ZETP11", ZET_BENCH_LIBZETP11, {}},
                   {"SoftHSM2", ZetBench::kSoftHsm, {}},
                   {"OpenSC", kOpenSc, {}}};
    benchmark::RegisterBenchmark("StartStop", StartStop)
        ->Iterations(kRounds)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // Public first: the login stays for the rest of the run.
    const struct {
        Module* module;
        const char* name;
        bool userLogin;
    } cycles[] = {{&g_softhsm, "SoftHSM2", false},
                  {&g_ours, "ZETP11", false},
                  {&g_ours, "ZETP11+user", true}};
    for (const auto& c : cycles)
        benchmark::RegisterBenchmark((std::string("SessionObject/") + c.name).c_str(),
                                     SessionObject, c.module, std::string(c.name), c.userLogin)
            ->Iterations(2000)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StartStopSummary();
    CycleSummary();
    for (Module* m : {&g_ours, &g_softhsm})
        if (m->f != nullptr)
            m->f->C_Finalize(nullptr);
    ZetBench::RemoveSoftHsmFolder();
    return 0;
}
