/*
 * Brings PKCS#11 modules up for the benchmarks and reads the counters of a preloaded PC/SC shim.
 * PreloadShim has to run first, since it replaces the process and only the environment and
 * arguments carry over. Load fills in a Module's function list and initialises the library;
 * PrepareSoftHsm builds on it with a fresh token and an open session. The token folder's name
 * stays in g_softHsmFolder until RemoveSoftHsmFolder deletes the folder. Shim finds its functions
 * by name when constructed, and the difference of two Totals gives the calls and time of one
 * interval.
 */
#include "BenchModules.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace ZetBench {

const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

namespace {

// Survives execv in the environment and tells the restarted program not to start itself again;
// without it PreloadShim would loop.
const char kShimActive[] = "ZET_TRANSMIT_SHIM_ACTIVE";
std::string g_softHsmFolder;
const char kPreloadBefore[] = "ZET_BENCH_PRELOAD_BEFORE";

template <class F>
F Lookup(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

} // namespace

bool Load(Module& m, const char* path)
{
    // RTLD_LOCAL keeps the equally named C_ functions of two loaded modules apart; callers go
    // through m.f instead.
    m.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr) {
        std::fprintf(stderr, "%s: %s\n", m.name, dlerror());
        return false;
    }
    auto get =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(m.handle, "C_GetFunctionList"));
    if (get == nullptr || get(&m.f) != CKR_OK) {
        std::fprintf(stderr, "%s: no function list\n", m.name);
        return false;
    }
    const CK_RV rv = m.f->C_Initialize(nullptr);
    if (rv != CKR_OK)
        std::fprintf(stderr, "%s: C_Initialize 0x%lx\n", m.name, static_cast<unsigned long>(rv));
    return rv == CKR_OK;
}

bool FirstSlotWithToken(Module& m, CK_SLOT_ID& slot)
{
    CK_SLOT_ID ids[16];
    // Room in ids on the way in, slots found on the way out. With more than 16 slots the call
    // returns CKR_BUFFER_TOO_SMALL, which counts as failure here.
    CK_ULONG count = 16;
    if (m.f->C_GetSlotList(CK_TRUE, ids, &count) != CKR_OK || count == 0)
        return false;
    slot = ids[0];
    return true;
}

bool PrepareSoftHsm(Module& m)
{
    char pattern[] = "/tmp/zet-bench-softhsm-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return false;
    const std::string dir = pattern;
    // Noted before the remaining steps, so RemoveSoftHsmFolder can clean up even when one of them
    // fails.
    g_softHsmFolder = dir;
    const std::string tokens = dir + "/tokens";
    if (mkdir(tokens.c_str(), 0700) != 0)
        return false;
    std::ofstream(dir + "/softhsm2.conf") << "directories.tokendir = " << tokens
                                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    // Must be set before Load, because SoftHSM2 reads its configuration in C_Initialize.
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    if (!Load(m, kSoftHsm))
        return false;
    CK_SLOT_ID ids[4];
    CK_ULONG count = 4;
    if (m.f->C_GetSlotList(CK_FALSE, ids, &count) != CKR_OK || count == 0)
        return false;
    unsigned char so[] = "10203040";
    unsigned char label[32];
    // PKCS#11 labels are 32 bytes padded with blanks and have no terminating zero, so only the 9
    // letters are copied over the blanks.
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "zet bench", 9);
    if (m.f->C_InitToken(ids[0], so, 8, label) != CKR_OK)
        return false;
    // SoftHSM2 can give a token a new slot ID once it is initialised, so the slot is looked up
    // again instead of reusing ids[0].
    CK_SLOT_ID slot = 0;
    return FirstSlotWithToken(m, slot) &&
           m.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                              &m.session) == CKR_OK;
}

void RemoveSoftHsmFolder()
{
    if (g_softHsmFolder.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(g_softHsmFolder, ignored);
    g_softHsmFolder.clear();
}

void PreloadShim(char** argv, const char* shimPath)
{
    if (std::getenv(kShimActive) != nullptr)
        return;
    setenv(kShimActive, "1", 1);
    const char* before = std::getenv("LD_PRELOAD");
    setenv(kPreloadBefore, before != nullptr ? before : "", 1);
    std::string preload = shimPath;
    if (before != nullptr && *before != '\0')
        preload += std::string(":") + before;
    // The dynamic linker reads LD_PRELOAD only at program start, hence the execv. With "a.so" set
    // before, the value becomes "<shimPath>:a.so". If execv fails, the program carries on without
    // the shim.
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
}

std::string ProgramPreload()
{
    const char* before = std::getenv(kPreloadBefore);
    return before != nullptr ? before : "";
}

PcscTotals PcscTotals::operator-(const PcscTotals& earlier) const
{
    // The counts are unsigned, so the right-hand side must be the earlier reading or they wrap.
    PcscTotals d;
    d.transmits = transmits - earlier.transmits;
    d.transactions = transactions - earlier.transactions;
    d.statuses = statuses - earlier.statuses;
    d.transmitNs = transmitNs - earlier.transmitNs;
    d.transactionNs = transactionNs - earlier.transactionNs;
    d.statusNs = statusNs - earlier.statusNs;
    return d;
}

PcscTotals& PcscTotals::operator+=(const PcscTotals& more)
{
    transmits += more.transmits;
    transactions += more.transactions;
    statuses += more.statuses;
    transmitNs += more.transmitNs;
    transactionNs += more.transactionNs;
    statusNs += more.statusNs;
    return *this;
}

Shim::Shim()
    : m_transmits(Lookup<void (*)(unsigned long*, double*)>("ZetTransmitTotals")),
      m_transactions(Lookup<void (*)(unsigned long*, double*)>("ZetTransactionTotals")),
      m_statuses(Lookup<void (*)(unsigned long*, double*)>("ZetStatusTotals")),
      m_record(Lookup<void (*)(int)>("ZetTransmitRecord")),
      m_recorded(Lookup<const char* (*)(unsigned long)>("ZetTransmitRecorded"))
{}

bool Shim::Loaded() const
{
    // All five functions are required, so a partly matching library counts as not loaded.
    return m_transmits != nullptr && m_transactions != nullptr && m_statuses != nullptr &&
           m_record != nullptr && m_recorded != nullptr;
}

PcscTotals Shim::Totals() const
{
    PcscTotals t;
    if (!Loaded())
        return t;
    m_transmits(&t.transmits, &t.transmitNs);
    m_transactions(&t.transactions, &t.transactionNs);
    m_statuses(&t.statuses, &t.statusNs);
    return t;
}

void Shim::Record(bool on) const
{
    if (m_record != nullptr)
        m_record(on ? 1 : 0);
}

std::vector<std::string> Shim::Recorded() const
{
    std::vector<std::string> lines;
    // The list has no count of its own; the first null entry ends it.
    for (unsigned long i = 0; m_recorded != nullptr && m_recorded(i) != nullptr; ++i)
        lines.push_back(m_recorded(i));
    return lines;
}

} // namespace ZetBench
