// Cost of a trace statement, an exception, the lock kinds, the counters and random bytes.
// Benchmarks that touch files or IPC objects run only in builds whose fixed paths lie below a
// root of their own (test builds); a release build skips them rather than write to /tmp.
#include "services/Lockable.h"
#include "services/Logger.h"
#include "services/OSServices.h"
#include "services/ZetPaths.h"
#include "services/ckExcept.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// A private root below the build's root, made once; empty when the build has no root.
const std::string& BenchRoot()
{
    static const std::string root = [] {
        std::string base = std::string(ZET_PATH_ROOT);
        if (base.empty())
            return std::string();
        mkdir(base.c_str(), 0755);
        std::string pattern = base + "/bench-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr || !ZetPaths::SetRootForTests(pattern))
            return std::string();
        chmod(pattern.c_str(), 0755);
        mkdir((pattern + "/tmp").c_str(), 0755);
        return pattern;
    }();
    return root;
}

void BM_LogStatement(benchmark::State& state)
{
    if (BenchRoot().empty()) {
        state.SkipWithError("build without a path root");
        return;
    }
    CLogger logger;
    CLoggerPID tag;
    const CK_ULONG hSession = 0x10001;
    for (auto _ : state)
        logger << tag << "\n==> C_Sign - Start (hSession = " << std::hex << hSession << ")"
               << std::endl;
}
BENCHMARK(BM_LogStatement)->ThreadRange(1, 8)->UseRealTime();

void BM_LogStatementLogOff(benchmark::State& state)
{
    CDebugLogger logger;
    CLoggerPID tag;
    for (auto _ : state)
        logger << tag << "dropped " << 42 << std::endl;
}
BENCHMARK(BM_LogStatementLogOff);

void BM_ThrowAndCatchWithoutLogger(benchmark::State& state)
{
    CK_RV rv = 0;
    for (auto _ : state) {
        try {
            throw ckeArgumentsBad();
        } catch (const ckExcept& e) {
            rv = e.code;
        }
        benchmark::DoNotOptimize(rv);
    }
}
BENCHMARK(BM_ThrowAndCatchWithoutLogger);

void BM_UnnamedSharedHold(benchmark::State& state)
{
    static CLockable lock;
    static std::once_flag initialised;
    // Every thread waits until the lock is initialised (not merely until someone started to).
    std::call_once(initialised, [] { lock.Init(nullptr, 0xFFFFFFFF); });
    for (auto _ : state) {
        CSharedLocker hold(lock);
    }
}
BENCHMARK(BM_UnnamedSharedHold)->ThreadRange(1, 8)->UseRealTime();

void BM_UnnamedExclusiveHold(benchmark::State& state)
{
    CLockable lock;
    lock.Init(nullptr, 0xFFFFFFFF);
    for (auto _ : state) {
        CExclusiveLocker hold(lock);
    }
}
BENCHMARK(BM_UnnamedExclusiveHold);

void BM_NamedLockAndFree(benchmark::State& state)
{
    if (BenchRoot().empty()) {
        state.SkipWithError("build without a path root");
        return;
    }
    CLockable lock;
    lock.Init("bench named lock", 0xFFFFFFFF);
    for (auto _ : state) {
        CLocker hold(lock);
    }
    OSServices::SemaphoreRelease(lock.SemaphoreId());
}
BENCHMARK(BM_NamedLockAndFree);

void BM_NamedLockCreateOrOpen(benchmark::State& state)
{
    if (BenchRoot().empty()) {
        state.SkipWithError("build without a path root");
        return;
    }
    bool created = false;
    int id = -1;
    for (auto _ : state)
        id = OSServices::SemaphoreCreate("bench opened lock", created);
    OSServices::SemaphoreRelease(id);
}
BENCHMARK(BM_NamedLockCreateOrOpen);

void BM_CounterContended(benchmark::State& state)
{
    static std::atomic<long> counter{0};
    for (auto _ : state) {
        OSServices::FetchAndIncrement(&counter);
        OSServices::FetchAndDecrement(&counter);
    }
}
BENCHMARK(BM_CounterContended)->ThreadRange(1, 16)->UseRealTime();

void BM_GenerateRandom(benchmark::State& state)
{
    unsigned char buffer[4096];
    for (auto _ : state) {
        unsigned int length = static_cast<unsigned int>(state.range(0));
        OSServices::GenerateRandom(buffer, &length);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GenerateRandom)->Arg(8)->Arg(256)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
