// What an application pays for the front end's common calls on the card bench (pcscd, vpcd and
// the simulated token card in "Virtual PCD 00 00", its APDU trace in $ZET_BENCH_DIR/sim0.log):
//   RawSCardTransmit         one GET CAPABILITIES round trip on a PC/SC connection of its own,
//                            the unit the other figures are given in (x_raw);
//   OpenTokenInfoClose       C_OpenSession + C_GetTokenInfo + C_CloseSession in a process that
//                            has initialised the library;
//   SecondProcess            a fresh process while this one runs (its per-token block and host
//                            copies warm): C_Initialize, C_GetSlotList, C_OpenSession,
//                            C_GetTokenInfo, each step timed and its APDUs counted on its own.
// apdus counts what the card received per iteration, <call>_apdus per call; the APDUs of each
// call are listed after the run. Nothing is asserted on time.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "services/zetPkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kReader[] = "Virtual PCD 00 00";
const char kSecondProcess[] = "--second-process";

// The card's APDU trace: one "APDU CLA INS P1 P2 len ..." line per command.
std::vector<std::string> TraceLines()
{
    std::vector<std::string> lines;
    const char* dir = std::getenv("ZET_BENCH_DIR");
    if (dir == nullptr)
        return lines;
    std::ifstream in(std::string(dir) + "/sim0.log");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 5, "APDU ") == 0)
            lines.push_back(line.substr(5)); // header, lengths and status word
    return lines;
}

size_t ApduCount()
{
    return TraceLines().size();
}

// The trace lines of the APDUs from position from on, once per benchmark, for the listing after
// the run.
std::map<std::string, std::vector<std::string>> g_commands;
void NoteCommands(const std::string& what, size_t from)
{
    const std::vector<std::string> lines = TraceLines();
    if (g_commands.count(what) == 0 && from <= lines.size())
        g_commands[what].assign(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
}

double g_rawNs = 0; // mean of one raw round trip in this run

void SetMultiple(benchmark::State& state, const char* name, double ns)
{
    if (g_rawNs > 0)
        state.counters[name] = ns / g_rawNs;
}

void RawSCardTransmit(benchmark::State& state)
{
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS ||
        SCardConnect(ctx, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS) {
        state.SkipWithError("no card: run inside the card bench");
        if (ctx != 0)
            SCardReleaseContext(ctx);
        return;
    }
    const BYTE command[] = {0x80, 0xCB, 0x01, 0x14, 0x00}; // GET CAPABILITIES
    const size_t before = ApduCount();
    double totalNs = 0;
    for (auto _ : state) {
        BYTE reply[300];
        DWORD length = sizeof reply;
        const auto t0 = Clock::now();
        const LONG rv =
            SCardTransmit(card, SCARD_PCI_T1, command, sizeof command, nullptr, reply, &length);
        totalNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        if (rv != SCARD_S_SUCCESS || length < 2) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    if (state.iterations() > 0) {
        g_rawNs = totalNs / static_cast<double>(state.iterations());
        state.counters["raw_us"] = g_rawNs / 1000.0;
        state.counters["apdus"] =
            static_cast<double>(ApduCount() - before) / static_cast<double>(state.iterations());
    }
}

// The card reader's slot of this process, after C_Initialize.
bool CardSlot(CK_SLOT_ID& slot)
{
    CK_SLOT_ID ids[4];
    CK_ULONG count = 4;
    if (C_GetSlotList(CK_TRUE, ids, &count) != CKR_OK || count == 0)
        return false;
    slot = ids[0];
    return true;
}

// One pass of the three calls; with calls given, each call's APDUs are counted and listed.
bool OpenInfoClose(CK_SLOT_ID slot, size_t* calls)
{
    const char* const names[] = {"C_OpenSession", "C_GetTokenInfo", "C_CloseSession"};
    CK_SESSION_HANDLE h = 0;
    CK_TOKEN_INFO info;
    bool ok = true;
    for (int call = 0; call < 3 && ok; ++call) {
        const size_t mark = calls != nullptr ? ApduCount() : 0;
        ok = (call == 0   ? C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h)
              : call == 1 ? C_GetTokenInfo(slot, &info)
                          : C_CloseSession(h)) == CKR_OK;
        if (calls != nullptr) {
            calls[call] = ApduCount() - mark;
            NoteCommands(std::string("OpenTokenInfoClose ") + names[call], mark);
        }
    }
    return ok;
}

void OpenTokenInfoClose(benchmark::State& state)
{
    CK_SLOT_ID slot = 0;
    size_t calls[3] = {};
    // The first pass of the process reads what the token keeps from then on; the second is
    // counted call by call.
    if (!CardSlot(slot) || !OpenInfoClose(slot, nullptr) || !OpenInfoClose(slot, calls)) {
        state.SkipWithError("no token: run inside the card bench");
        return;
    }
    const size_t before = ApduCount();
    double totalNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool ok = OpenInfoClose(slot, nullptr);
        totalNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        if (!ok) {
            state.SkipWithError("a call failed");
            break;
        }
    }
    if (state.iterations() > 0) {
        const double n = static_cast<double>(state.iterations());
        state.counters["apdus"] = static_cast<double>(ApduCount() - before) / n;
        state.counters["C_OpenSession_apdus"] = static_cast<double>(calls[0]);
        state.counters["C_GetTokenInfo_apdus"] = static_cast<double>(calls[1]);
        state.counters["C_CloseSession_apdus"] = static_cast<double>(calls[2]);
        SetMultiple(state, "x_raw", totalNs / n);
    }
}

// ---- the second process ----

const char* const kSteps[] = {"C_Initialize", "C_GetSlotList", "C_OpenSession", "C_GetTokenInfo"};
constexpr int kStepCount = 4;

// In the second process: each step timed, "<ns>" reported on out, then it waits for a line on
// in before the next, so the first process can count that step's APDUs.
int RunSecondProcess(int in, int out)
{
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = 0;
    for (int step = 0; step < kStepCount; ++step) {
        const auto t0 = Clock::now();
        CK_RV rv = CKR_OK;
        switch (step) {
        case 0:
            rv = C_Initialize(nullptr);
            break;
        case 1:
            rv = CardSlot(slot) ? CKR_OK : CKR_SLOT_ID_INVALID;
            break;
        case 2:
            rv = C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
            break;
        default: {
            CK_TOKEN_INFO info;
            rv = C_GetTokenInfo(slot, &info);
        }
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        char line[64];
        const int n =
            std::snprintf(line, sizeof line, "%.0f %lu\n", ns, static_cast<unsigned long>(rv));
        char go = 0;
        if (write(out, line, static_cast<size_t>(n)) != n || read(in, &go, 1) != 1)
            return 1;
        if (rv != CKR_OK)
            return 1;
    }
    C_CloseSession(h);
    C_Finalize(nullptr);
    return 0;
}

// Reads one "<ns> <rv>" line of the second process; false when none comes within 60 s.
bool ReadStep(int fd, double& ns, unsigned long& rv)
{
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, 60000) <= 0 || read(fd, &c, 1) != 1)
            return false;
        if (c == '\n')
            break;
        line += c;
    }
    return std::sscanf(line.c_str(), "%lf %lu", &ns, &rv) == 2;
}

void SecondProcess(benchmark::State& state)
{
    CK_SLOT_ID slot = 0;
    if (!CardSlot(slot)) {
        state.SkipWithError("no token: run inside the card bench");
        return;
    }
    double stepNs[kStepCount] = {};
    size_t stepApdus[kStepCount] = {};
    for (auto _ : state) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        size_t mark = ApduCount();
        const pid_t child = fork();
        if (child == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            char self[] = "/proc/self/exe";
            char flag[sizeof kSecondProcess];
            std::memcpy(flag, kSecondProcess, sizeof flag);
            char* argv[] = {self, flag, nullptr};
            execv(self, argv);
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        double total = 0;
        bool ok = child > 0;
        for (int step = 0; ok && step < kStepCount; ++step) {
            double ns = 0;
            unsigned long rv = 0;
            ok = ReadStep(fromChild[0], ns, rv) && rv == CKR_OK;
            const size_t now = ApduCount();
            NoteCommands(std::string("SecondProcess ") + kSteps[step], mark);
            stepNs[step] += ns;
            stepApdus[step] += now - mark;
            mark = now;
            total += ns;
            ok = ok && write(toChild[1], "g", 1) == 1;
        }
        close(toChild[1]);
        close(fromChild[0]);
        int status = 0;
        if (child > 0)
            waitpid(child, &status, 0);
        if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the second process failed");
            break;
        }
        state.SetIterationTime(total / 1e9);
    }
    if (state.iterations() > 0) {
        const double n = static_cast<double>(state.iterations());
        double apdus = 0;
        for (int step = 0; step < kStepCount; ++step) {
            const std::string name = kSteps[step];
            state.counters[name + "_apdus"] = static_cast<double>(stepApdus[step]) / n;
            SetMultiple(state, (name + "_x_raw").c_str(), stepNs[step] / n);
            apdus += static_cast<double>(stepApdus[step]);
        }
        state.counters["apdus"] = apdus / n;
        double all = 0;
        for (double ns : stepNs)
            all += ns;
        SetMultiple(state, "x_raw", all / n);
    }
}

} // namespace

// A round trip mostly waits for pcscd and the card: wall time throughout.
BENCHMARK(RawSCardTransmit)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Every session takes one of the 4095 handle collections a process has in its life.
BENCHMARK(OpenTokenInfoClose)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SecondProcess)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], kSecondProcess) == 0)
        return RunSecondProcess(0, 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The first process: initialised, its token read, while the benchmarks run.
    const CK_RV rv = C_Initialize(nullptr);
    if (rv != CKR_OK)
        std::fprintf(stderr, "C_Initialize: 0x%lx\n", static_cast<unsigned long>(rv));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& entry : g_commands) {
        std::printf("APDUs of %s (%zu):\n", entry.first.c_str(), entry.second.size());
        for (const std::string& header : entry.second)
            std::printf("  %s\n", header.c_str());
    }
    C_Finalize(nullptr);
    return 0;
}
