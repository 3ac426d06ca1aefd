// A process's start and end on the bench (pcscd, the simulated token card in "Virtual PCD 00 00",
// nothing in "Virtual PCD 00 01"), with the processes around it: a child forked while the
// listeners wait and other threads run calls, a stopped process that holds a reader's shared
// lock, and C_Finalize while the listeners wait (card in, card pulled, the service stopped).
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CardBenchTest.h"
#include "ChildGuard.h"
#include "ForkedPeer.h"
#include "HangWatchdog.h"
#include "StackDump.h"
#include "api/Globals.h"
#include "api/SharedMemory.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "card/PcscApi.h"
#include "services/ZetPaths.h"
#include "services/zetPkcs11.h"

namespace {

using apitest::WaitUntil;

constexpr char kCardReader[] = "Virtual PCD 00 00";

pid_t PidOf(const char* variable)
{
    const char* pid = std::getenv(variable);
    return pid != nullptr ? static_cast<pid_t>(std::atol(pid)) : 0;
}

// The two slots of the bench, the card's first (the readers' order).
bool Slots(CK_SLOT_ID& card, CK_SLOT_ID& empty)
{
    CK_SLOT_ID ids[2];
    CK_ULONG count = 2;
    if (C_GetSlotList(CK_FALSE, ids, &count) != CKR_OK || count != 2)
        return false;
    card = ids[0];
    empty = ids[1];
    return true;
}

bool TokenAnswers(CK_SLOT_ID slot)
{
    CK_TOKEN_INFO info{};
    return C_GetTokenInfo(slot, &info) == CKR_OK;
}

// Both listeners inside their wait for card events.
bool ListenersWait()
{
    return WaitUntil([] { return NIMBALib::statusChangeWaitsInProgress() >= 2; });
}

class LifecycleBench : public apitest::CardBenchTest {};

// What a child of a fork checks, one bit per fault; it runs under an alarm, so a child that
// waits for a lock it inherited as held dies of it instead of hanging the test.
int ChildStartsOnItsOwn(bool finaliseFirst)
{
    alarm(60);
    int faults = 0;
    if (finaliseFirst) {
        CK_ULONG count = 0;
        if (C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED)
            faults |= 1;
        if (C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED)
            faults |= 2;
    }
    if (C_Initialize(nullptr) != CKR_OK)
        return faults | 4;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    if (C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1)
        faults |= 8;
    else if (!TokenAnswers(slot))
        faults |= 16;
    if (C_Finalize(nullptr) != CKR_OK)
        faults |= 32;
    return faults;
}

void ExpectChildSucceeds(pid_t child)
{
    ASSERT_NE(-1, child);
    int status = 0;
    // Before its alarm, a child that still runs has its stacks printed: the evidence of a hang.
    ASSERT_TRUE(stackdump::WaitOrKillWithStacks(child, 50, &status)) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status)) << "the child died: " << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(LifecycleBench, AChildsFinaliseForgetsTheParentsLibraryAndItsOwnStartWorks)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID card = 0, empty = 0;
    ASSERT_TRUE(Slots(card, empty));
    ASSERT_TRUE(WaitUntil([&] { return TokenAnswers(card); }));
    ASSERT_TRUE(ListenersWait());
    const pid_t child = fork();
    if (child == 0)
        _exit(ChildStartsOnItsOwn(true));
    ASSERT_NO_FATAL_FAILURE(ExpectChildSucceeds(child));
    // The parent's library is its own still.
    EXPECT_TRUE(TokenAnswers(card));
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

TEST_F(LifecycleBench, ForksWhileTheListenersWaitAndCallsRunLeaveEveryChildAbleToStart)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID card = 0, empty = 0;
    ASSERT_TRUE(Slots(card, empty));
    ASSERT_TRUE(WaitUntil([&] { return TokenAnswers(card); }));
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&, i] {
            while (!stop.load()) {
                CK_ULONG count = 0;
                C_GetSlotList(i % 2 == 0 ? CK_TRUE : CK_FALSE, nullptr, &count);
                CK_SESSION_HANDLE h = 0;
                if (C_OpenSession(card, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK)
                    C_CloseSession(h);
                TokenAnswers(card);
            }
        });
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        if (child == 0)
            _exit(ChildStartsOnItsOwn(round % 2 == 0));
        ExpectChildSucceeds(child);
        if (HasFatalFailure())
            break; // the callers are stopped and joined all the same
    }
    stop = true;
    for (std::thread& t : callers)
        t.join();
    EXPECT_TRUE(TokenAnswers(card));
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

// A token RSA pair for signing (the bench card's user PIN is 1234), made once per process.
bool LoginAndMakeAPair(CK_SLOT_ID card, CK_SESSION_HANDLE& h, CK_OBJECT_HANDLE& priv)
{
    if (C_OpenSession(card, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
        return false;
    std::string pin = "1234";
    if (C_Login(h, CKU_USER, reinterpret_cast<CK_BYTE_PTR>(&pin[0]), pin.size()) != CKR_OK)
        return false;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_BYTE id[] = {0x46, 0x4B};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1},
                           {CKA_VERIFY, &yes, 1},
                           {CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                           {CKA_ID, id, sizeof id}};
    CK_ATTRIBUTE privT[] = {
        {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, id, sizeof id}};
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0;
    return C_GenerateKeyPair(h, &m, pubT, 5, privT, 4, &pub, &priv) == CKR_OK;
}

// What a child forked beside the parent's work does with a library of its own: it starts, lists
// the token, opens a session, searches and ends. One bit per fault; under an alarm, so that a
// child that waits for a lock it inherited as held dies of it.
int ChildWorksOnItsOwn()
{
    alarm(60);
    if (C_Initialize(nullptr) != CKR_OK)
        return 1;
    int faults = 0;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE h = 0;
    if (C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1)
        faults |= 2;
    else if (!TokenAnswers(slot))
        faults |= 4;
    else if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK)
        faults |= 8;
    else {
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        if (C_FindObjectsInit(h, nullptr, 0) != CKR_OK ||
            C_FindObjects(h, found, 4, &n) != CKR_OK || C_FindObjectsFinal(h) != CKR_OK)
            faults |= 16;
    }
    if (C_Finalize(nullptr) != CKR_OK)
        faults |= 32;
    return faults;
}

// Several threads fork at once, again and again, while others sign on the card, search and wait
// for slot events, all of them writing the trace: no fork hangs, and every child starts, works
// and ends with a library of its own.
TEST_F(LifecycleBench, ThreadsForkingAtOnceBesideSignersFindersAndAWaiterLeaveEveryChildWorking)
{
    testwatch::CHangWatchdog watchdog(std::chrono::seconds(200), "forks beside card calls");
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID card = 0, empty = 0;
    ASSERT_TRUE(Slots(card, empty));
    ASSERT_TRUE(WaitUntil([&] { return TokenAnswers(card); }));
    CK_SESSION_HANDLE loginSession = 0;
    CK_OBJECT_HANDLE priv = 0;
    ASSERT_TRUE(LoginAndMakeAPair(card, loginSession, priv));

    std::atomic<bool> stop{false};
    std::atomic<int> signatures{0}, signFailures{0}, searches{0}, searchFailures{0};
    std::atomic<CK_RV> waitEnd{CKR_OK};
    std::thread signer([&] {
        CK_SESSION_HANDLE s = 0;
        if (C_OpenSession(card, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
            ++signFailures;
            return;
        }
        CK_BYTE text[] = "fork beside a signature";
        while (!stop.load()) {
            CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
            CK_BYTE signature[256];
            CK_ULONG length = sizeof signature;
            if (C_SignInit(s, &m, priv) == CKR_OK &&
                C_Sign(s, text, sizeof text - 1, signature, &length) == CKR_OK && length == 128)
                ++signatures;
            else
                ++signFailures;
        }
    });
    std::thread finder([&] {
        CK_SESSION_HANDLE s = 0;
        if (C_OpenSession(card, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
            ++searchFailures;
            return;
        }
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
        while (!stop.load()) {
            CK_OBJECT_HANDLE found[8];
            CK_ULONG n = 0;
            if (C_FindObjectsInit(s, &t, 1) == CKR_OK && C_FindObjects(s, found, 8, &n) == CKR_OK &&
                C_FindObjectsFinal(s) == CKR_OK && n >= 1)
                ++searches;
            else
                ++searchFailures;
        }
    });
    // Blocks in the library until C_Finalize ends its wait.
    std::thread waiter([&] {
        CK_SLOT_ID reported = 0;
        CK_RV rv;
        while ((rv = C_WaitForSlotEvent(0, &reported, nullptr)) == CKR_OK) {
        }
        waitEnd = rv;
    });
    ASSERT_TRUE(WaitUntil([&] { return signatures.load() > 0 && searches.load() > 0; }));

    std::atomic<int> children{0}, failedChildren{0};
    std::vector<std::thread> forkers;
    for (int i = 0; i < 3; ++i)
        forkers.emplace_back([&] {
            for (int round = 0; round < 8; ++round) {
                const pid_t child = fork();
                if (child == 0)
                    _exit(ChildWorksOnItsOwn());
                int status = 0;
                if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                    WEXITSTATUS(status) != 0) {
                    std::fprintf(stderr, "child %d: status %d\n", static_cast<int>(child), status);
                    ++failedChildren;
                }
                ++children;
            }
        });
    for (std::thread& t : forkers)
        t.join();
    const int signedDuringForks = signatures.load();
    stop = true;
    signer.join();
    finder.join();
    EXPECT_EQ(24, children.load());
    EXPECT_EQ(0, failedChildren.load());
    EXPECT_EQ(0, signFailures.load());
    EXPECT_EQ(0, searchFailures.load());
    EXPECT_LT(0, signedDuringForks);
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    waiter.join();
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, waitEnd.load());
    watchdog.Done();
}

// True when cond holds at every look over a stretch of looks (a state that lasts, not one a
// thread passes through).
bool HoldsOn(const std::function<bool()>& cond)
{
    for (int look = 0; look < 20; ++look) {
        if (!cond())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A fork while another thread waits for a card that holds its answer (the simulated card is
// stopped) goes ahead without that answer, and the child's own start works once the card
// answers again. Should a fork wait for the card, the card is let go on after a while (before
// the gate's own bound), the fork returns only after that, and the test fails instead of
// hanging.
TEST_F(LifecycleBench, AForkBesideACardThatHoldsItsAnswerGoesAheadAndTheChildStarts)
{
    const pid_t sim = PidOf("ZET_BENCH_SIM0_PID");
    ASSERT_GT(sim, 0);
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID card = 0, empty = 0;
    ASSERT_TRUE(Slots(card, empty));
    ASSERT_TRUE(WaitUntil([&] { return TokenAnswers(card); }));
    ASSERT_TRUE(ListenersWait());
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, C_OpenSession(card, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    const int waitingBefore = NIMBALib::callsWaitingForTheService();

    ASSERT_EQ(0, kill(sim, SIGSTOP));
    auto login = std::async(std::launch::async, [h] {
        std::string pin = "1234";
        return C_Login(h, CKU_USER, reinterpret_cast<CK_BYTE_PTR>(&pin[0]), pin.size());
    });
    const bool held = WaitUntil([&] {
        return HoldsOn([&] { return NIMBALib::callsWaitingForTheService() > waitingBefore; });
    });
    std::promise<void> forked;
    std::future<void> forkedSeen = forked.get_future();
    std::atomic<bool> letGo{false};
    std::thread fallback([&] {
        if (forkedSeen.wait_for(std::chrono::seconds(8)) != std::future_status::ready) {
            letGo = true;
            kill(sim, SIGCONT);
        }
    });
    pid_t child = -1;
    testkit::ChildGuard childGuard;
    bool answeredFirst = true;
    if (held) {
        child = fork();
        if (child == 0)
            _exit(ChildStartsOnItsOwn(false));
        answeredFirst = letGo.load();
        childGuard = testkit::ChildGuard(child);
    }
    forked.set_value();
    fallback.join();
    kill(sim, SIGCONT);
    ASSERT_TRUE(held) << "the login never waited for the card";
    EXPECT_FALSE(answeredFirst) << "the fork waited for the card's answer";
    EXPECT_EQ(CKR_OK, login.get());
    ASSERT_NO_FATAL_FAILURE(ExpectChildSucceeds(child));
    EXPECT_TRUE(TokenAnswers(card));
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

// What a stopped process of the user holds. The card reader's shared lock (the library's own
// named lock, which a key generation or a token initialisation holds throughout):
struct ReaderBlockHold {
    CSharedMemory block{kCardReader, sizeof(ReaderBlock), 1};
    ReaderBlockHold() { block.LockSM(); }
    ~ReaderBlockHold() { block.UnlockSM(); }
    bool Holds() const { return true; }
};

// A PC/SC transaction on the card, as a process inside a card call holds it (C_Login's
// verification, a signature), taken with pcsc-lite directly: the library's named lock is not
// held.
struct CardTransactionHold {
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    bool holds = false;
    CardTransactionHold()
    {
        DWORD active = 0;
        holds = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) ==
                    SCARD_S_SUCCESS &&
                SCardConnect(context, kCardReader, SCARD_SHARE_SHARED,
                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                             &active) == SCARD_S_SUCCESS &&
                SCardBeginTransaction(card) == SCARD_S_SUCCESS;
    }
    ~CardTransactionHold()
    {
        if (holds)
            SCardEndTransaction(card, SCARD_LEAVE_CARD);
        if (card != 0)
            SCardDisconnect(card, SCARD_LEAVE_CARD);
        if (context != 0)
            SCardReleaseContext(context);
    }
    bool Holds() const { return holds; }
};

// A process of the user that takes a Hold and is stopped (or killed) while it holds it. Its
// guard kills it whatever way the test leaves, so that a failing case never leaves a stopped
// holder behind. Made while this process has no PC/SC call running (the library not initialised,
// or between calls), so the child's own PC/SC calls start from a quiet client library.
template <class Hold>
class StoppedHolder {
public:
    StoppedHolder()
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            try {
                Hold hold;
                if (!hold.Holds())
                    _exit(3);
                if (write(ready[1], "x", 1) != 1)
                    _exit(1);
                raise(SIGSTOP);
            } catch (...) {
                _exit(2);
            }
            _exit(0);
        }
        m_child.Reset(pid);
        close(ready[1]);
        char c = 0;
        m_holds = pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        int status = 0;
        m_stopped = m_holds && waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
    }
    bool Stopped() const { return m_stopped; }
    // SIGCONT (it gives its hold back and ends) or SIGKILL (the kernel, or pcscd for a
    // transaction, takes its hold back).
    void End(int signal)
    {
        const pid_t pid = m_child.Pid();
        if (pid <= 0)
            return;
        kill(pid, signal);
        if (signal == SIGCONT)
            kill(pid, SIGCONT);
        int status = 0;
        stackdump::WaitOrKillWithStacks(pid, 60.0, &status,
                                        "the holder did not end within 60 s of its signal");
        m_child.Reaped();
    }

private:
    testkit::ChildGuard m_child;
    bool m_holds = false;
    bool m_stopped = false;
};

// The System V segments this process has attached (the lines of /proc/self/maps that map one).
int AttachedSegments()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line))
        if (line.find("/SYSV") != std::string::npos)
            ++count;
    return count;
}

// The mappings of the card reader's block in this process: its segment's key is the one the
// user's key registry records for the block's name.
int CardBlockMappings()
{
    std::string name = std::string(kReaderBlockPrefix) + kCardReader;
    for (char& c : name)
        if (c == ' ')
            c = '_';
    std::ifstream registry(ZetPaths::IpcDir() + "/@key-registry");
    std::string line, key;
    while (std::getline(registry, line))
        if (line.size() > 11 && line[0] == 'M' && line.substr(11) == name)
            key = line.substr(2, 8);
    if (key.empty())
        return 0;
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    while (std::getline(maps, line))
        if (line.find("/SYSV" + key) != std::string::npos)
            ++count;
    return count;
}

// The next slot event, without blocking; ~0 when there is none.
CK_SLOT_ID NextSlotEvent()
{
    CK_SLOT_ID slot = ~CK_SLOT_ID{0};
    return C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK ? slot : ~CK_SLOT_ID{0};
}

// The threads of this process now.
int Threads()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

// The busy form of the card's slot while its token cannot be built: listed, no token shown,
// CKR_TOKEN_NOT_PRESENT for the token's calls; the empty reader's slot as always.
void ExpectCardSlotBusy(CK_SLOT_ID card, CK_SLOT_ID empty)
{
    CK_TOKEN_INFO info{};
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo(card, &info));
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_OpenSession(card, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(CKR_OK, C_GetSlotInfo(card, &slotInfo));
    EXPECT_EQ(0u, slotInfo.flags & CKF_TOKEN_PRESENT) << "a busy slot shows no token";
    CK_ULONG present = 9;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &present));
    EXPECT_EQ(0u, present);
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo(empty, &info));
}

// C_Initialize beside a stopped holder: it must answer (CKR_OK) without waiting for the holder;
// past 60 s the holder is killed, so that the test ends with the failure instead of hanging.
template <class Holder>
bool StartsBeside(Holder& holder)
{
    auto start = std::async(std::launch::async, [] { return C_Initialize(nullptr); });
    const bool answered = start.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!answered)
        holder.End(SIGKILL);
    EXPECT_TRUE(answered) << "C_Initialize waits for the stopped process";
    const CK_RV rv = start.get();
    EXPECT_EQ(CKR_OK, rv);
    return answered && rv == CKR_OK;
}

// After the holder's end: a slot event for the card's slot, and its token shown and working.
void ExpectTokenComesWithAnEvent(CK_SLOT_ID card)
{
    CK_SLOT_ID event = ~CK_SLOT_ID{0};
    EXPECT_TRUE(WaitUntil([&] { return (event = NextSlotEvent()) != ~CK_SLOT_ID{0}; }));
    EXPECT_EQ(card, event);
    EXPECT_TRUE(TokenAnswers(card));
    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(CKR_OK, C_GetSlotInfo(card, &slotInfo));
    EXPECT_NE(0u, slotInfo.flags & CKF_TOKEN_PRESENT);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, C_OpenSession(card, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKR_OK, C_CloseSession(h));
}

// A stopped holder of the card reader's lock stands for a process in a long card operation (a
// key generation or a token initialisation holds that lock throughout) as well as for one held in
// a debugger. A start meanwhile is not held up, and its busy slot does not claim that the device
// failed: it shows no token and answers CKR_TOKEN_NOT_PRESENT, having attached nothing of the
// reader (its failed try of the block's lock leaves nothing attached or held). When the holder
// goes on (or is killed) the listener attaches the block once, builds the token and raises a slot
// event; the slot then idles without attaching the block again on its passes.
TEST_F(LifecycleBench, AStoppedHolderOfTheReadersLockHoldsUpNoStartAndItsEndFreesTheSlot)
{
    for (int signal : {SIGCONT, SIGKILL}) {
        SCOPED_TRACE(signal);
        StoppedHolder<ReaderBlockHold> holder;
        ASSERT_TRUE(holder.Stopped());
        ASSERT_TRUE(StartsBeside(holder));

        // The card's slot is listed and busy; the other reader is not touched by it.
        CK_SLOT_ID card = 0, empty = 0;
        ASSERT_TRUE(Slots(card, empty));
        ASSERT_NO_FATAL_FAILURE(ExpectCardSlotBusy(card, empty));
        const int busy = AttachedSegments();
        EXPECT_EQ(0, CardBlockMappings()) << "the failed try left the reader's block attached";
        while (NextSlotEvent() != ~CK_SLOT_ID{0}) {
        }

        // Once the holder goes on (or is killed), the slot gets its block and its token, and
        // the caller learns it from a slot event.
        holder.End(signal);
        ASSERT_NO_FATAL_FAILURE(ExpectTokenComesWithAnEvent(card));

        // The slot idles: three passes of its listener (each waits up to 1 s for a card event)
        // attach nothing more.
        const int usable = AttachedSegments();
        EXPECT_GT(usable, busy);
        EXPECT_EQ(1, CardBlockMappings());
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        EXPECT_EQ(usable, AttachedSegments()) << "the block is attached again on every pass";
        EXPECT_EQ(1, CardBlockMappings());
        EXPECT_EQ(~CK_SLOT_ID{0}, NextSlotEvent()) << "one event for the slot becoming usable";
        EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    }
}

// C_Finalize while another process holds the card reader's lock (stopped): the listener's step
// that waits for the lock ends at the finalisation, not after the 60 s a token call waits, and
// the library starts again afterwards.
TEST_F(LifecycleBench, FinaliseWhileAnotherProcessHoldsTheReadersLockEndsWithinItsBound)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID card = 0, empty = 0;
    ASSERT_TRUE(Slots(card, empty));
    ASSERT_TRUE(WaitUntil([&] { return TokenAnswers(card); }));
    StoppedHolder<ReaderBlockHold> holder;
    ASSERT_TRUE(holder.Stopped());
    // A listener pass that meets the held lock (each pass looks at the block).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto end = std::async(std::launch::async, [] { return C_Finalize(nullptr); });
    const bool ended = end.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended)
        holder.End(SIGKILL); // lets the finalisation go, so the test can end
    ASSERT_TRUE(ended) << "C_Finalize waits for the other process's lock";
    EXPECT_EQ(CKR_OK, end.get());
    EXPECT_EQ(0, NIMBALib::statusChangeWaitsInProgress());
    holder.End(SIGKILL);
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    ASSERT_TRUE(Slots(card, empty));
    CK_RV last = 0;
    EXPECT_TRUE(WaitUntil([&] {
        CK_TOKEN_INFO info{};
        return (last = C_GetTokenInfo(card, &info)) == CKR_OK;
    })) << last;
}

// A process stopped inside a card transaction (in a card call, not holding the library's named
// lock): pcsc-lite's connect to the card waits for that transaction without a time limit. A start
// meanwhile answers, its card's slot busy; when the process goes on (or is killed, and pcscd ends
// its transaction) the listener builds the token and raises a slot event, and the token works.
TEST_F(LifecycleBench, AProcessStoppedInACardTransactionHoldsUpNoStartAndItsEndBringsTheToken)
{
    for (int signal : {SIGCONT, SIGKILL}) {
        SCOPED_TRACE(signal);
        StoppedHolder<CardTransactionHold> holder;
        ASSERT_TRUE(holder.Stopped());
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(StartsBeside(holder));
        std::printf(
            "the start answered after %.2f s\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());

        CK_SLOT_ID card = 0, empty = 0;
        ASSERT_TRUE(Slots(card, empty));
        ASSERT_NO_FATAL_FAILURE(ExpectCardSlotBusy(card, empty));
        while (NextSlotEvent() != ~CK_SLOT_ID{0}) {
        }

        holder.End(signal);
        ASSERT_NO_FATAL_FAILURE(ExpectTokenComesWithAnEvent(card));
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(CKR_OK, C_OpenSession(card, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
        std::string pin = "1234";
        EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, reinterpret_cast<CK_BYTE_PTR>(&pin[0]), pin.size()));
        EXPECT_EQ(CKR_OK, C_CloseSession(h));
        EXPECT_EQ(~CK_SLOT_ID{0}, NextSlotEvent()) << "one event for the slot becoming usable";
        EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    }
}

// While the stopped process keeps its transaction, the library ends and starts again as often as
// the application likes: C_Finalize does not wait for the start's unanswered try of the card, a
// new start answers as the first did and shares the try still waiting (no thread more per
// start), and once the process is gone the try ends (its thread with it) and the last start's
// slot gets its token.
TEST_F(LifecycleBench, FinaliseAndStartAgainBesideAProcessStoppedInACardTransaction)
{
    const int threadsBefore = Threads();
    StoppedHolder<CardTransactionHold> holder;
    ASSERT_TRUE(holder.Stopped());
    CK_SLOT_ID card = 0, empty = 0;
    int threadsStarted = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(StartsBeside(holder));
        ASSERT_TRUE(Slots(card, empty));
        ASSERT_NO_FATAL_FAILURE(ExpectCardSlotBusy(card, empty));
        // The listeners and the one try (the start's own thread may still be ending).
        if (round == 0)
            threadsStarted = Threads();
        else
            EXPECT_TRUE(WaitUntil([&] { return Threads() <= threadsStarted; }))
                << Threads() - threadsStarted << " threads more than after the first start";
        if (round == 2)
            break;
        auto end = std::async(std::launch::async, [] { return C_Finalize(nullptr); });
        const bool answered = end.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!answered)
            holder.End(SIGKILL);
        ASSERT_TRUE(answered) << "C_Finalize waits for the stopped process's transaction";
        EXPECT_EQ(CKR_OK, end.get());
    }
    holder.End(SIGKILL);
    CK_RV last = 0;
    EXPECT_TRUE(WaitUntil([&] {
        CK_TOKEN_INFO info{};
        return (last = C_GetTokenInfo(card, &info)) == CKR_OK;
    })) << last;
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_TRUE(WaitUntil([&] { return Threads() <= threadsBefore; }))
        << "threads left: " << Threads() - threadsBefore;
}

// An application that loads the library at run time (as browsers and p11-kit do) and unloads it
// after C_Finalize while the start's try of the card still waits for the stopped process: the
// try ends later, in the library's code, which stays loaded for it. Run in a child that loads
// its own copy of libZETP11.so.
TEST_F(LifecycleBench, ALibraryUnloadedWhileItsTryOfTheCardWaitsStaysLoadedForIt)
{
    StoppedHolder<CardTransactionHold> holder;
    ASSERT_TRUE(holder.Stopped());
    int ready[2], go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    const pid_t child = fork();
    if (child == 0) {
        alarm(120);
        close(ready[0]);
        close(go[1]);
        void* lib = dlopen(ZET_TEST_LIBZETP11, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            _exit(10);
        const auto init = reinterpret_cast<CK_C_Initialize>(dlsym(lib, "C_Initialize"));
        const auto end = reinterpret_cast<CK_C_Finalize>(dlsym(lib, "C_Finalize"));
        if (init == nullptr || end == nullptr || init(nullptr) != CKR_OK)
            _exit(11);
        if (end(nullptr) != CKR_OK)
            _exit(12);
        if (dlclose(lib) != 0)
            _exit(13);
        const int withTheTry = Threads();
        char c = 0;
        if (write(ready[1], "x", 1) != 1 || read(go[0], &c, 1) != 1)
            _exit(14);
        // The holder is gone: the try's connect answers, and its thread ends in the library.
        for (int i = 0; i < 6000 && Threads() >= withTheTry; ++i)
            usleep(10000);
        _exit(Threads() < withTheTry ? 0 : 15);
    }
    testkit::ChildGuard guard(child);
    close(ready[1]);
    close(go[0]);
    char c = 0;
    const bool unloaded = read(ready[0], &c, 1) == 1;
    holder.End(SIGKILL);
    EXPECT_EQ(1, write(go[1], "x", 1));
    close(ready[0]);
    close(go[1]);
    int status = 0;
    ASSERT_TRUE(stackdump::WaitOrKillWithStacks(child, 90, &status)) << "the child hung";
    guard.Reaped();
    EXPECT_TRUE(unloaded) << "the child's start, end or unload failed";
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// The end of a listener at C_Finalize does not rest on the first cancel of its wait: a cancel
// can be spent before the listener is told to end (here: asked while the library is not being
// finalised, the listener's wait ends and it waits again). The join then cancels the new wait
// itself, and the listener ends by that cancel, not by its wait's time-out.
TEST_F(LifecycleBench, TheListenersEndIsJoinedWhenTheFirstCancelIsMissed)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID card = 0, empty = 0;
    ASSERT_TRUE(Slots(card, empty));
    ASSERT_TRUE(WaitUntil([&] { return TokenAnswers(card); }));
    ASSERT_TRUE(ListenersWait());
    CSlot* slot = nullptr;
    {
        CSlotListLock hold(*CSlotVector::ms_pSlots);
        slot = CSlotVector::ms_pSlots->Get(card);
    }
    const unsigned long before = NIMBALib::cancelledStatusChangeWaits();
    slot->AskListenerToStop();
    // Seen for a while: the cancelled wait is counted before it leaves the gate's table, and the
    // listener then goes on to a card check before it waits again.
    ASSERT_TRUE(WaitUntil([&] {
        return NIMBALib::cancelledStatusChangeWaits() > before &&
               HoldsOn([] { return NIMBALib::statusChangeWaitsInProgress() >= 2; });
    })) << "the listener waits again after the spent cancel";
    EXPECT_FALSE(slot->ListenerEnded());
    const unsigned long spent = NIMBALib::cancelledStatusChangeWaits();
    CSlotVector::ms_finalize = true;
    slot->JoinStoppedListener();
    EXPECT_TRUE(slot->ListenerEnded());
    EXPECT_LT(spent, NIMBALib::cancelledStatusChangeWaits())
        << "the listener's wait ended by its time-out, not by the join's cancel";
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(0, NIMBALib::statusChangeWaitsInProgress());
}

// The bench's pcscd as it runs now (a restart records its new pid in the bench folder).
pid_t CurrentPcscd()
{
    std::ifstream in(std::string(std::getenv("ZET_BENCH_DIR")) + "/pcscd.pid");
    pid_t pid = 0;
    in >> pid;
    return pid > 0 ? pid : PidOf("ZET_BENCH_PCSCD_PID");
}

// Last: its last case stops the bench's pcscd.
TEST_F(LifecycleBench, FinaliseEndsTheListenersWaitsAtOnceAndJoinsThem)
{
    const pid_t sim = PidOf("ZET_BENCH_SIM0_PID");
    ASSERT_GT(sim, 0);
    enum class Reader { CardIn, CardPulled, ServiceStopped };
    for (Reader reader : {Reader::CardIn, Reader::CardPulled, Reader::ServiceStopped}) {
        SCOPED_TRACE(static_cast<int>(reader));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_SLOT_ID card = 0, empty = 0;
        ASSERT_TRUE(Slots(card, empty));
        ASSERT_TRUE(WaitUntil([&] { return TokenAnswers(card); }));
        if (reader == Reader::CardPulled) {
            ASSERT_EQ(0, kill(sim, SIGUSR1));
            ASSERT_TRUE(WaitUntil([&] {
                CK_ULONG count = 0;
                return C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK && count == 0;
            }));
        }
        if (reader == Reader::ServiceStopped) {
            const pid_t pcscd = CurrentPcscd();
            ASSERT_GT(pcscd, 0);
            ASSERT_EQ(0, kill(pcscd, SIGTERM));
            ASSERT_TRUE(WaitUntil([&] { return kill(pcscd, 0) != 0; }));
            // Without the service the listeners' waits fail, and they end on their own.
            EXPECT_TRUE(WaitUntil([] { return NIMBALib::statusChangeWaitsInProgress() == 0; }));
        } else {
            ASSERT_TRUE(ListenersWait());
        }
        const unsigned long cancelled = NIMBALib::cancelledStatusChangeWaits();
        EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
        // Joined: no wait is left running, and the waits running ended by their cancel, not by
        // their time-out.
        EXPECT_EQ(0, NIMBALib::statusChangeWaitsInProgress());
        if (reader != Reader::ServiceStopped) {
            EXPECT_LT(cancelled, NIMBALib::cancelledStatusChangeWaits());
        }
        if (reader == Reader::CardPulled) {
            ASSERT_EQ(0, kill(sim, SIGUSR2));
        }
    }
}

} // namespace
