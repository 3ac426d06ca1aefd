// pcscd stopped and started again under two logged-in processes at once: libZETP11 loaded with
// dlopen in each (the bench's simulated token card in "Virtual PCD 00 00", user PIN 1234). Each
// process keeps a second thread searching on the card across the restart, so that each one's
// new slot is built while the other process has the card in a transaction. Both processes must
// find the token again by its label, log in on the new slot and search with success.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ChildGuard.h"
#include "LoadedModule.h"
#include "StackDump.h"

namespace {

using reliability::LoadedModule;

// What a process answers at the end (its exit status): 0 when it found the token again, logged
// in and searched; otherwise the step that never succeeded.
enum Outcome : int {
    kRecovered = 0,
    kNoStart = 10,
    kNoFirstLogin = 11,
    kNoSignal = 12,
    kTokenNotFoundAgain = 13,
    kNoLoginAgain = 14,
    kNoSearchAgain = 15,
    kStaleSlot = 16,
};

// Polls every 100 ms, at most 30 s.
template <class F>
bool Eventually(F condition)
{
    for (int i = 0; i < 300; ++i) {
        if (condition())
            return true;
        usleep(100000);
    }
    return false;
}

// A thread that keeps the card busy: its own session, a search of every object again and again,
// a new session on the slot of the next list whenever the old one went.
class BusySearcher {
public:
    explicit BusySearcher(const LoadedModule& p11) : m_p11(p11), m_thread([this] { Run(); }) {}
    ~BusySearcher()
    {
        m_stop = true;
        m_thread.join();
    }
    BusySearcher(const BusySearcher&) = delete;
    BusySearcher& operator=(const BusySearcher&) = delete;

private:
    void Run()
    {
        CK_SESSION_HANDLE h = 0;
        bool open = false;
        while (!m_stop) {
            CK_SLOT_ID slot = 0;
            if (!open) {
                open = m_p11.findSlot(slot) == CKR_OK && m_p11.openLoggedIn(slot, h) == CKR_OK;
                if (!open) {
                    usleep(20000);
                    continue;
                }
            }
            std::vector<CK_OBJECT_HANDLE> found;
            if (m_p11.find(h, {}, found) != CKR_OK) {
                m_p11->C_CloseSession(h);
                open = false;
            }
        }
        if (open)
            m_p11->C_CloseSession(h);
    }

    const LoadedModule& m_p11;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One process: logs in, tells the parent (ready), waits for the restart's end (go), then finds
// the token again.
int RunProcess(int ready, int go)
{
    LoadedModule p11(ZET_TEST_LIBZETP11);
    if (!p11.ok() || p11.initialize() != CKR_OK)
        return kNoStart;
    CK_SLOT_ID before = 0;
    CK_SESSION_HANDLE first = 0;
    if (p11.findSlot(before) != CKR_OK || p11.openLoggedIn(before, first) != CKR_OK)
        return kNoFirstLogin;
    int outcome = kRecovered;
    {
        BusySearcher busy(p11);
        char byte = 1;
        if (write(ready, &byte, 1) != 1 || read(go, &byte, 1) != 1) {
            outcome = kNoSignal;
        } else {
            // The whole way again until it holds: a card event counted meanwhile may still end
            // a session just opened, as it ends every session.
            outcome = kTokenNotFoundAgain;
            Eventually([&] {
                CK_SLOT_ID again = 0;
                CK_SESSION_HANDLE h = 0;
                CK_SESSION_INFO info{};
                std::vector<CK_OBJECT_HANDLE> found;
                if (p11.findSlot(again) != CKR_OK)
                    return false;
                if (again == before) {
                    outcome = kStaleSlot; // the old slot not yet seen gone
                    return false;
                }
                outcome = kNoLoginAgain;
                if (p11.openLoggedIn(again, h) != CKR_OK)
                    return false;
                outcome = p11->C_GetSessionInfo(h, &info) == CKR_OK &&
                                  info.state == CKS_RW_USER_FUNCTIONS &&
                                  p11.find(h, {}, found) == CKR_OK
                              ? kRecovered
                              : kNoSearchAgain;
                p11->C_CloseSession(h);
                return outcome == kRecovered;
            });
        }
    }
    p11->C_Finalize(nullptr);
    return outcome;
}

TEST(PcscdRestartTwoProcesses, BothProcessesFindTheTokenAgainAndLogIn)
{
    const char* restart = std::getenv("ZET_BENCH_RESTART_PCSCD");
    if (restart == nullptr)
        GTEST_SKIP() << "runs only inside the card bench";
    constexpr int kProcesses = 2;
    int ready[2], go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    std::vector<pid_t> children;
    std::vector<testkit::ChildGuard> guards; // each child ends with the test
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = fork();
        ASSERT_NE(-1, pid);
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            // _exit: the child never runs the parent's test framework on its way out.
            _exit(RunProcess(ready[1], go[0]));
        }
        children.push_back(pid);
        guards.emplace_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    int up = 0;
    char byte = 0;
    while (up < kProcesses && read(ready[0], &byte, 1) == 1)
        ++up;
    ASSERT_EQ(kProcesses, up) << "a process could not log in before the restart";

    const int restarted = std::system(restart);
    for (int i = 0; i < kProcesses; ++i)
        EXPECT_EQ(1, write(go[1], "g", 1));
    close(go[1]);
    close(ready[0]);
    EXPECT_EQ(0, restarted);

    // Each process gives up on its own after its waits of at most 30 s each.
    for (size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        ASSERT_TRUE(stackdump::WaitOrKillWithStacks(children[i], 180.0, &status,
                                                    "process " + std::to_string(i) +
                                                        " did not end within 180 s"))
            << "process " << i << " did not end within 180 s: its stacks are on stderr";
        ASSERT_TRUE(WIFEXITED(status)) << "process " << i << " ended by a signal";
        EXPECT_EQ(kRecovered, WEXITSTATUS(status))
            << "process " << i << " (13: token never found again, 14: no login on the new slot, "
            << "15: its session not logged in or its search failed, 16: the old slot id)";
    }
}

} // namespace
