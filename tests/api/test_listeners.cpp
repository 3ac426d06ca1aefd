// The slots' listeners at the library's end and across a fork, over a scripted PC/SC layer whose
// waits for card events block as pcsc-lite's do: C_Finalize cancels the wait it finds running
// and joins the listener; a fork neither cancels nor waits for the listener's wait, and the child,
// which did not initialise the library, is answered "not initialised" until its own
// C_Initialize, which works.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ChildGuard.h"
#include "ApiTestUtil.h"
#include "ForkedPeer.h"
#include "api/SlotVector.h"

namespace {

using apitest::WaitUntil;

class Listeners : public apitest::RootFixture {
protected:
    void SetUp() override
    {
        RootFixture::SetUp();
        m_pcsc.listRv = SCARD_S_SUCCESS;
        m_pcsc.readers = std::string("Virtual PCD 00 00\0", 18);
        m_pcsc.blockingWaits = true;
        m_pcsc.blockingWaitMs = 120000; // a wait that is seen running still runs when cancelled
    }
    // The library initialised, its listener inside its wait for card events.
    void StartAndWaitForTheListener()
    {
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        ASSERT_TRUE(WaitUntil([&] { return m_pcsc.waitsInProgress.load() > 0; }));
    }
};

TEST_F(Listeners, FinaliseCancelsTheWaitInProgressAndJoinsTheListener)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int cancelledBefore = m_pcsc.cancelledWaits.load();
        ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheListener());
        EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
        // Joined: no thread is left in the PC/SC layer, and the wait ended by its cancel, not by
        // its time-out.
        EXPECT_EQ(0, m_pcsc.callsInProgress.load());
        EXPECT_EQ(0, m_pcsc.waitsInProgress.load());
        EXPECT_LT(cancelledBefore, m_pcsc.cancelledWaits.load());
    }
    // The listener's own wait is still the full second: only its end came sooner.
    for (DWORD timeout : m_pcsc.statusChangeTimeouts)
        EXPECT_TRUE(timeout == 0 || timeout == 1000u) << timeout;
}

// The child's answers, one bit per check that failed.
enum ChildFault {
    kInheritedCallAnswered = 2,
    kFinaliseNotRefused = 4,
    kFinaliseTalkedToPcsc = 8,
    kOwnStartFailed = 16,
    kOwnSlotListWrong = 32,
    kOwnFinaliseFailed = 64,
};

// ThreadSanitizer ends a child of a multi-threaded fork that starts a thread: under it the
// child's own start lists no reader, so that it makes no listener.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildMayStartThreads = false;
#else
constexpr bool kChildMayStartThreads = true;
#endif

int RunChild(FakePcsc& pcsc)
{
    alarm(60); // a child that waits for a lock it inherited as held ends here, failed
    int faults = 0;
    CK_ULONG count = 0;
    CK_INFO info;
    if (C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED ||
        C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED)
        faults |= kInheritedCallAnswered;
    const int calls =
        pcsc.releaseCalls + pcsc.disconnectCalls + pcsc.statusChangeCalls + pcsc.cancelCalls.load();
    if (C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED ||
        C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED)
        faults |= kFinaliseNotRefused;
    if (pcsc.releaseCalls + pcsc.disconnectCalls + pcsc.statusChangeCalls +
            pcsc.cancelCalls.load() !=
        calls)
        faults |= kFinaliseTalkedToPcsc;
    if (C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED)
        faults |= kInheritedCallAnswered;
    if (!kChildMayStartThreads)
        pcsc.listRv = SCARD_E_NO_READERS_AVAILABLE;
    if (C_Initialize(nullptr) != CKR_OK)
        faults |= kOwnStartFailed;
    count = 0;
    if (C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK ||
        count != (kChildMayStartThreads ? 1u : 0u))
        faults |= kOwnSlotListWrong;
    if (C_Finalize(nullptr) != CKR_OK)
        faults |= kOwnFinaliseFailed;
    return faults;
}

// Only the listener runs beside the forking thread: under AddressSanitizer a thread that
// allocates at the fork can leave the child's allocator locked (its allocator is not fork-safe),
// which would hang the child for a reason of the test build. The calls running beside forks are
// the bench's (api.bench.ForksUnderLoad).
TEST_F(Listeners, AForkWhileTheListenerWaitsLeavesTheChildNothingOfTheParents)
{
    ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheListener());
    const int cancelledBefore = m_pcsc.cancelledWaits.load();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(WaitUntil([&] { return m_pcsc.waitsInProgress.load() > 0; }));
        const pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0)
            _exit(RunChild(m_pcsc));
        testkit::ChildGuard childGuard(child);
        // The fork went ahead beside the wait, which goes on: it was neither cancelled nor
        // waited for.
        EXPECT_EQ(1, m_pcsc.waitsInProgress.load());
        EXPECT_EQ(cancelledBefore, m_pcsc.cancelledWaits.load());
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status)) << "the child hung or died: " << status;
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    // The parent goes on: its listener waits again and its calls answer.
    EXPECT_TRUE(WaitUntil([&] { return m_pcsc.waitsInProgress.load() > 0; }));
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, nullptr, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

} // namespace
