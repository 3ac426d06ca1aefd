// The reliability run: libZETP11 loaded with dlopen in several processes of several threads each,
// on the bench's simulated token card (reader "Virtual PCD 00 00", user PIN 1234), while the card
// is pulled and put back and pcscd restarts.
//
//   e2e_reliability_driver LIBZETP11.so [PROCESSES THREADS SECONDS]     (default 4 8 60)
//
// A first process lays the run's objects on the card: an RSA key pair and two data objects, one
// public and one private, and hands the public key to the others. Then every worker process
// loads the library and runs its threads, each with a session of its own: the even ones sign with
// the card's key (every signature checked against the public key, independently of the library),
// the odd ones search the data objects (exactly the two, with their values). A thread whose
// session, slot or login goes finds the token again by its label, opens a session, logs in and
// goes on. Meanwhile this program pulls the card at a third of the run and puts it back once
// pcsc-lite reports it gone, and restarts pcscd at two thirds ($ZET_BENCH_RESTART_PCSCD).
//
// Pass: the workers end by themselves with status 0 (no crash, no sanitizer report), after each
// disruption every thread completes operations again within 10 s ($ZET_RELIABILITY_WINDOW_S,
// which the ThreadSanitizer build widens: its code runs several times slower), no result is
// wrong, and every
// error is a code for a missing card, a closed session or a lost service. The counts of every
// process by call and result code are printed. A process that misses a bound (a thread that does
// not go on, a worker that does not end, the setup that does not finish) has every thread's stack
// printed to stderr first (StackDump.h), so that a hang leaves its evidence.
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoadedModule.h"
#include "RunChecks.h"
#include "StackDump.h"

namespace {

using reliability::Attr;
using reliability::LoadedModule;
using reliability::RvName;
using reliability::Text;
using Clock = std::chrono::steady_clock;

constexpr int kMaxProcesses = 8, kMaxThreads = 16;
const std::string kKeyLabel = "reliability key";
const std::string kPublicLabel = "reliability data", kPublicValue = "a public value";
const std::string kPrivateLabel = "reliability secret", kPrivateValue = "a private value";

// What the processes share (an anonymous shared mapping made before the forks).
struct Board {
    std::atomic<int> stop;
    // Raised when pcscd is about to stop and again once it is back with the card: odd while the
    // service is away.
    std::atomic<unsigned> outage;
    // The same for every disruption: from the card's pull until it goes back, from pcscd's stop
    // until it is back.
    std::atomic<unsigned> disruption;
    std::atomic<uint64_t> ops[kMaxProcesses][kMaxThreads];
    // The last failure of each thread (0 after a success), for the watchdog's message.
    std::atomic<unsigned long> last[kMaxProcesses][kMaxThreads];
    unsigned char modulus[512];
    unsigned char exponent[16];
    size_t modulusLength, exponentLength;
};
Board* gBoard = nullptr;

// The codes a lost card, session, login or service may give. CKR_GENERAL_ERROR is not one.
bool Allowed(CK_RV rv)
{
    switch (rv) {
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_KEY_HANDLE_INVALID:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED: // the card could not be read while it went or came back
    case CKR_SLOT_ID_INVALID:
    case CKR_DEVICE_ERROR:
        return true;
    default:
        return false;
    }
}

// ---- one worker process ----

class Worker {
public:
    Worker(const char* lib, int index, int threads) : m_p11(lib), m_index(index), m_threads(threads)
    {}

    int run()
    {
        if (!m_p11.ok() || m_p11.initialize() != CKR_OK) {
            std::printf("process %d: the library does not start\n", m_index);
            return 1;
        }
        std::vector<std::thread> pool;
        for (int t = 0; t < m_threads; ++t)
            pool.emplace_back([this, t] { thread(t); });
        for (auto& t : pool)
            t.join();
        const CK_RV fin = m_p11->C_Finalize(nullptr);
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string line =
            "process " + std::to_string(m_index) + " (pid " + std::to_string(getpid()) + "):";
        for (const auto& c : m_counts)
            line += " " + c.first + "=" + std::to_string(c.second);
        std::printf("%s\n", line.c_str());
        for (const auto& w : m_wrong)
            std::printf("process %d: WRONG %s\n", m_index, w.c_str());
        if (fin != CKR_OK)
            std::printf("process %d: C_Finalize answers %s\n", m_index, RvName(fin).c_str());
        std::fflush(stdout);
        return m_wrong.empty() && !m_refused && fin == CKR_OK ? 0 : 1;
    }

private:
    void count(const std::string& what, CK_RV rv, bool serviceAway = false)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts[what + ":" + RvName(rv)];
        if (rv != CKR_OK && !Allowed(rv) && !serviceAway && !m_refused) {
            m_refused = true;
            m_wrong.push_back(what + " answered " + RvName(rv) +
                              ", no code of a missing card, closed session or lost service");
        }
    }
    void wrong(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_wrong.size() < 20)
            m_wrong.push_back(what);
        m_refused = true;
    }

    // A search that ran while the card or the service went may miss objects (the card could not
    // be read); only a search wholly outside the disruptions must find exactly the expected ones.
    static bool Undisturbed(unsigned before)
    {
        return before % 2 == 0 && gBoard->disruption.load() == before;
    }

    struct State {
        CK_SLOT_ID slot = 0;
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE key = 0;
        bool open = false;
    };

    // Finds the token by its label, opens a session and logs in; false (and counted) on failure.
    bool reopen(State& s, int t)
    {
        const unsigned before = gBoard->outage.load();
        const char* call = "";
        CK_RV rv = m_p11.findSlot(s.slot, &call);
        if (rv != CKR_OK) {
            // The slot list has no reader to offer while pcscd is away: the listing's failure
            // is CKR_GENERAL_ERROR then, and only then.
            const unsigned after = gBoard->outage.load();
            const bool away = rv == CKR_GENERAL_ERROR && (before % 2 == 1 || before != after);
            count(std::string(call) + (away ? " (pcscd away)" : ""), rv, away);
            gBoard->last[m_index][t].store(rv);
            return false;
        }
        const unsigned beforeLogin = gBoard->disruption.load();
        rv = m_p11.openLoggedIn(s.slot, s.session);
        if (rv != CKR_OK) {
            // A PIN verification whose card exchange fails (the card or the service went during
            // it) answers CKR_FUNCTION_FAILED, as any failed authentication exchange does.
            const bool cut = rv == CKR_FUNCTION_FAILED && !Undisturbed(beforeLogin);
            count(cut ? "open and log in (cut short by a disruption)" : "open and log in", rv, cut);
            gBoard->last[m_index][t].store(rv);
            return false;
        }
        s.open = true;
        s.key = 0;
        return true;
    }

    CK_RV signOnce(State& s, uint64_t n, int t)
    {
        if (s.key == 0) {
            const unsigned before = gBoard->disruption.load();
            CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
            std::vector<CK_OBJECT_HANDLE> found;
            const CK_RV rv = m_p11.find(
                s.session, {Attr(CKA_CLASS, &cls, sizeof cls), Text(CKA_LABEL, kKeyLabel)}, found);
            if (rv != CKR_OK)
                return count("find key", rv), rv;
            if (found.size() != 1 && !Undisturbed(before)) {
                count("find key (cut short by a disruption)", CKR_OK);
                return CKR_DEVICE_REMOVED;
            }
            if (found.size() != 1) {
                CK_SESSION_INFO info{};
                const CK_RV state = m_p11->C_GetSessionInfo(s.session, &info);
                if (state != CKR_OK)
                    return count("C_GetSessionInfo", state), state;
                wrong("the key search of a logged-in session found " +
                      std::to_string(found.size()) + " keys (session state " +
                      std::to_string(info.state) + ")");
                return CKR_FUNCTION_FAILED;
            }
            s.key = found[0];
        }
        const std::string message = "process " + std::to_string(m_index) + " thread " +
                                    std::to_string(t) + " signature " + std::to_string(n);
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        // The token signs one signature at a time, for every session of the process: the
        // signing threads take turns, as an application that knows it does.
        std::unique_lock<std::mutex> turn(m_signing);
        CK_RV rv = m_p11->C_SignInit(s.session, &mech, s.key);
        if (rv == CKR_OPERATION_ACTIVE) {
            // Another session of this process still holds the token's signing turn although no
            // thread signs: counted (it fails the run) and the session replaced.
            count("C_SignInit", rv);
            return rv;
        }
        if (rv != CKR_OK)
            return count("C_SignInit", rv), rv;
        std::string sig(512, '\0');
        CK_ULONG len = sig.size();
        rv = m_p11->C_Sign(s.session,
                           reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(message.data())),
                           message.size(), reinterpret_cast<CK_BYTE_PTR>(&sig[0]), &len);
        turn.unlock();
        count("C_Sign", rv);
        if (rv != CKR_OK)
            return rv;
        sig.resize(len);
        if (!reliability::SignatureVerifies(message, sig, gBoard->modulus, gBoard->modulusLength,
                                            gBoard->exponent, gBoard->exponentLength))
            wrong("the signature of \"" + message + "\" does not verify");
        return CKR_OK;
    }

    CK_RV findOnce(State& s)
    {
        const unsigned before = gBoard->disruption.load();
        CK_OBJECT_CLASS cls = CKO_DATA;
        std::vector<CK_OBJECT_HANDLE> found;
        CK_RV rv = m_p11.find(s.session, {Attr(CKA_CLASS, &cls, sizeof cls)}, found);
        count("C_FindObjects", rv);
        if (rv != CKR_OK)
            return rv;
        std::map<std::string, std::string> seen;
        for (CK_OBJECT_HANDLE o : found) {
            std::string label, value;
            if ((rv = m_p11.read(s.session, o, CKA_LABEL, label)) != CKR_OK ||
                (rv = m_p11.read(s.session, o, CKA_VALUE, value)) != CKR_OK) {
                count("C_GetAttributeValue", rv);
                return rv;
            }
            seen[label] = value;
        }
        count("C_GetAttributeValue", CKR_OK);
        const std::map<std::string, std::string> expected{{kPublicLabel, kPublicValue},
                                                          {kPrivateLabel, kPrivateValue}};
        if ((found.size() != 2 || seen != expected) && !Undisturbed(before)) {
            count("C_FindObjects (cut short by a disruption)", CKR_OK);
            return CKR_DEVICE_REMOVED;
        }
        if (found.size() != 2 || seen != expected) {
            CK_SESSION_INFO info{};
            rv = m_p11->C_GetSessionInfo(s.session, &info);
            if (rv != CKR_OK)
                return count("C_GetSessionInfo", rv), rv;
            std::string got;
            for (const auto& e : seen)
                got += " [" + e.first + "=" + e.second + "]";
            wrong("the search found " + std::to_string(found.size()) + " objects:" + got +
                  " (session state " + std::to_string(info.state) + ")");
            return CKR_FUNCTION_FAILED;
        }
        return CKR_OK;
    }

    void thread(int t)
    {
        State s;
        uint64_t n = 0;
        while (!gBoard->stop.load()) {
            if (!s.open && !reopen(s, t)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            const CK_RV rv = t % 2 == 0 ? signOnce(s, n++, t) : findOnce(s);
            gBoard->last[m_index][t].store(rv);
            if (rv == CKR_OK) {
                gBoard->ops[m_index][t].fetch_add(1);
                continue;
            }
            // The session, its login or the card went: close what is left, start again.
            count("C_CloseSession", m_p11->C_CloseSession(s.session));
            s.open = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (s.open)
            count("C_CloseSession", m_p11->C_CloseSession(s.session));
    }

    LoadedModule m_p11;
    const int m_index, m_threads;
    std::mutex m_mutex, m_signing;
    std::map<std::string, uint64_t> m_counts;
    std::vector<std::string> m_wrong;
    bool m_refused = false;
};

// ---- the objects of the run, laid on the card by a process of their own ----

int LayObjects(const LoadedModule& p11);

int Setup(const char* lib)
{
    LoadedModule p11(lib);
    const int rc = LayObjects(p11);
    if (p11.ok())
        p11->C_Finalize(nullptr);
    return rc;
}

int LayObjects(const LoadedModule& p11)
{
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = 0;
    CK_RV rv = CKR_GENERAL_ERROR;
    if (!p11.ok() || (rv = p11.initialize()) != CKR_OK || (rv = p11.findSlot(slot)) != CKR_OK ||
        (rv = p11.openLoggedIn(slot, h)) != CKR_OK) {
        std::printf("setup: no logged-in session on the token (%s)\n", RvName(rv).c_str());
        return 1;
    }
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    const unsigned char f4[] = {0x01, 0x00, 0x01};
    const std::string id = "rel";
    std::vector<CK_ATTRIBUTE> pub{Attr(CKA_TOKEN, &yes, sizeof yes),
                                  Text(CKA_LABEL, kKeyLabel),
                                  Text(CKA_ID, id),
                                  Attr(CKA_MODULUS_BITS, &bits, sizeof bits),
                                  Attr(CKA_PUBLIC_EXPONENT, f4, sizeof f4),
                                  Attr(CKA_VERIFY, &yes, sizeof yes)};
    std::vector<CK_ATTRIBUTE> priv{Attr(CKA_TOKEN, &yes, sizeof yes),
                                   Attr(CKA_PRIVATE, &yes, sizeof yes),
                                   Text(CKA_LABEL, kKeyLabel),
                                   Text(CKA_ID, id),
                                   Attr(CKA_SENSITIVE, &yes, sizeof yes),
                                   Attr(CKA_SIGN, &yes, sizeof yes)};
    CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
    rv = p11->C_GenerateKeyPair(h, &gen, pub.data(), pub.size(), priv.data(), priv.size(), &pubKey,
                                &privKey);
    if (rv != CKR_OK) {
        std::printf("setup: C_GenerateKeyPair answers %s\n", RvName(rv).c_str());
        return 1;
    }
    std::string n, e;
    if (p11.read(h, pubKey, CKA_MODULUS, n) != CKR_OK ||
        p11.read(h, pubKey, CKA_PUBLIC_EXPONENT, e) != CKR_OK ||
        n.size() > sizeof gBoard->modulus || e.size() > sizeof gBoard->exponent) {
        std::printf("setup: the public key does not read back\n");
        return 1;
    }
    std::memcpy(gBoard->modulus, n.data(), n.size());
    gBoard->modulusLength = n.size();
    std::memcpy(gBoard->exponent, e.data(), e.size());
    gBoard->exponentLength = e.size();

    CK_OBJECT_CLASS data = CKO_DATA;
    for (const auto& o : {std::make_pair(kPublicLabel, kPublicValue),
                          std::make_pair(kPrivateLabel, kPrivateValue)}) {
        CK_BBOOL isPrivate = o.first == kPrivateLabel ? CK_TRUE : CK_FALSE;
        std::vector<CK_ATTRIBUTE> t{Attr(CKA_CLASS, &data, sizeof data),
                                    Attr(CKA_TOKEN, &yes, sizeof yes),
                                    Attr(CKA_PRIVATE, &isPrivate, sizeof isPrivate),
                                    Text(CKA_LABEL, o.first), Text(CKA_VALUE, o.second)};
        CK_OBJECT_HANDLE made = 0;
        if ((rv = p11->C_CreateObject(h, t.data(), t.size(), &made)) != CKR_OK) {
            std::printf("setup: C_CreateObject of %s answers %s\n", o.first.c_str(),
                        RvName(rv).c_str());
            return 1;
        }
    }
    std::vector<CK_OBJECT_HANDLE> found;
    rv = p11.find(h, {Attr(CKA_CLASS, &data, sizeof data)}, found);
    if (rv != CKR_OK || found.size() != 2) {
        std::printf("setup: the card holds other data objects (%zu found)\n", found.size());
        return 1;
    }
    p11->C_CloseSession(h);
    std::printf("setup: key pair (%zu-bit modulus) and two data objects on the card\n",
                n.size() * 8);
    return 0;
}

// ---- the conductor ----

// Until pcsc-lite reports the reader empty (at most 10 s).
bool WaitForRemoval()
{
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
        return false;
    SCARD_READERSTATE state{};
    state.szReader = "Virtual PCD 00 00";
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool gone = false;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!gone && Clock::now() < until) {
        const LONG rv = SCardGetStatusChange(ctx, 500, &state, 1);
        if (rv == SCARD_S_SUCCESS || rv == static_cast<LONG>(SCARD_E_TIMEOUT)) {
            gone = (state.dwEventState & SCARD_STATE_EMPTY) != 0;
            state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        }
    }
    SCardReleaseContext(ctx);
    return gone;
}

bool EveryThreadFailedLast(int processes, int threads)
{
    for (int p = 0; p < processes; ++p)
        for (int t = 0; t < threads; ++t)
            if (gBoard->last[p][t].load() == CKR_OK)
                return false;
    return true;
}

struct Watch {
    std::string what;
    Clock::time_point since;
    uint64_t base[kMaxProcesses][kMaxThreads];
};

// How long a thread may take to complete an operation again after a disruption.
double RecoveryWindowSeconds()
{
    const char* text = std::getenv("ZET_RELIABILITY_WINDOW_S");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 10.0;
}

// After a disruption every thread completes an operation again within the recovery window. A
// process with a thread that did not has its stacks printed (and runs on).
bool EveryThreadGoesOn(const Watch& w, const std::vector<pid_t>& workers, int threads)
{
    const double window = RecoveryWindowSeconds();
    const int processes = static_cast<int>(workers.size());
    for (;;) {
        std::string late;
        std::vector<int> lateProcesses;
        for (int p = 0; p < processes; ++p)
            for (int t = 0; t < threads; ++t)
                if (gBoard->ops[p][t].load() <= w.base[p][t]) {
                    late += " " + std::to_string(p) + "/" + std::to_string(t) + " (" +
                            RvName(gBoard->last[p][t].load()) + ")";
                    if (lateProcesses.empty() || lateProcesses.back() != p)
                        lateProcesses.push_back(p);
                }
        const double s = std::chrono::duration<double>(Clock::now() - w.since).count();
        if (late.empty()) {
            std::printf("after %s: every thread went on within %.1f s\n", w.what.c_str(), s);
            return true;
        }
        if (s > window) {
            std::printf("FAIL after %s: no operation completed within %.0f s by process/thread%s\n",
                        w.what.c_str(), window, late.c_str());
            std::fflush(stdout);
            for (int p : lateProcesses)
                stackdump::PrintStacks(workers[p], "process " + std::to_string(p) +
                                                       ": a thread missed its window after " +
                                                       w.what);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Watch Mark(const std::string& what, int processes, int threads)
{
    Watch w;
    w.what = what;
    w.since = Clock::now();
    for (int p = 0; p < processes; ++p)
        for (int t = 0; t < threads; ++t)
            w.base[p][t] = gBoard->ops[p][t].load();
    return w;
}

void SleepUntil(Clock::time_point t)
{
    while (Clock::now() < t && !gBoard->stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 5) {
        std::fprintf(stderr, "usage: %s LIBZETP11.so [PROCESSES THREADS SECONDS]\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* lib = argv[1];
    const int processes = argc == 5 ? std::atoi(argv[2]) : 4;
    const int threads = argc == 5 ? std::atoi(argv[3]) : 8;
    const int seconds = argc == 5 ? std::atoi(argv[4]) : 60;
    const char* simPid = std::getenv("ZET_BENCH_SIM0_PID");
    const char* restart = std::getenv("ZET_BENCH_RESTART_PCSCD");
    if (!simPid || !restart) {
        std::printf("runs only inside the card bench; skipped\n");
        return 77;
    }
    if (processes < 1 || processes > kMaxProcesses || threads < 2 || threads > kMaxThreads ||
        seconds < 6) {
        std::fprintf(stderr, "at most %d processes of 2 to %d threads, 6 s or more\n",
                     kMaxProcesses, kMaxThreads);
        return 2;
    }
    void* shared =
        mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return 1;
    gBoard = new (shared) Board();
    std::fflush(stdout);

    // The library is only ever loaded in children: this process forks them all.
    const pid_t setup = fork();
    // The children end with exit(), so that a sanitizer's exit status reaches this process.
    if (setup == 0) {
        const int rc = Setup(lib);
        std::fflush(stdout);
        std::exit(rc);
    }
    int status = 0;
    // A key pair and two objects: two minutes are ample even on a busy machine.
    if (!stackdump::WaitOrKillWithStacks(setup, 120.0, &status,
                                         "the setup process did not end within 120 s") ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("FAIL the run's objects could not be laid on the card\n");
        return 1;
    }
    std::vector<pid_t> workers;
    const auto start = Clock::now();
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            int rc;
            {
                Worker w(lib, p, threads);
                rc = w.run();
            }
            std::fflush(stdout);
            std::exit(rc);
        }
        workers.push_back(pid);
        std::printf("process %d: pid %d\n", p, static_cast<int>(pid));
    }
    std::fflush(stdout);
    bool pass = true;
    // Everybody at work first.
    pass &= EveryThreadGoesOn(Mark("the start", processes, threads), workers, threads);

    SleepUntil(start + std::chrono::seconds(seconds / 3));
    const pid_t sim = static_cast<pid_t>(std::atol(simPid));
    std::printf("%.1f s: the card is pulled\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    gBoard->disruption.fetch_add(1);
    kill(sim, SIGUSR1);
    if (!WaitForRemoval()) {
        std::printf("FAIL pcsc-lite does not report the card gone\n");
        pass = false;
    }
    // The card goes back once the library has seen it go too: every thread's last call failed
    // (at most 5 s; a thread that has not noticed meanwhile fails the watch below).
    for (int i = 0; i < 50 && !EveryThreadFailedLast(processes, threads); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("%.1f s: the card goes back\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    kill(sim, SIGUSR2);
    gBoard->disruption.fetch_add(1);
    pass &= EveryThreadGoesOn(Mark("the card came back", processes, threads), workers, threads);

    SleepUntil(start + std::chrono::seconds(2 * seconds / 3));
    std::printf("%.1f s: pcscd restarts\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    std::fflush(stdout);
    gBoard->outage.fetch_add(1);
    gBoard->disruption.fetch_add(1);
    if (std::system(restart) != 0) {
        std::printf("FAIL pcscd did not start again with the card\n");
        pass = false;
    }
    gBoard->outage.fetch_add(1);
    gBoard->disruption.fetch_add(1);
    pass &= EveryThreadGoesOn(Mark("pcscd restarted", processes, threads), workers, threads);

    SleepUntil(start + std::chrono::seconds(seconds));
    gBoard->stop.store(1);
    // The run ends by itself: every worker within 60 s of the stop, else its stacks are printed
    // and it is killed.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (size_t i = 0; i < workers.size(); ++i) {
        int st = 0;
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (!stackdump::WaitOrKillWithStacks(workers[i], left > 0 ? left : 0.0, &st,
                                             "process " + std::to_string(i) +
                                                 " did not end within 60 s of the stop")) {
            std::printf("FAIL process %zu does not end (deadlock?): its stacks are on stderr, "
                        "killed\n",
                        i);
            pass = false;
        } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::printf("FAIL process %zu ended with %s %d\n", i,
                        WIFEXITED(st) ? "status" : "signal",
                        WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st));
            pass = false;
        }
    }
    uint64_t total = 0;
    for (int p = 0; p < processes; ++p) {
        uint64_t sum = 0;
        for (int t = 0; t < threads; ++t)
            sum += gBoard->ops[p][t].load();
        std::printf("process %d: %llu operations completed\n", p,
                    static_cast<unsigned long long>(sum));
        total += sum;
    }
    std::printf("%s: %d processes x %d threads, %llu operations in %.1f s\n",
                pass ? "PASS" : "FAIL", processes, threads, static_cast<unsigned long long>(total),
                std::chrono::duration<double>(Clock::now() - start).count());
    return pass ? 0 : 1;
}
