// A host that forks, over the scripted PC/SC layer: several threads forking at once beside calls
// that write the trace, and a thread forking back to back while another initialises and
// finalises the library (also while every C_Initialize fails for want of the service). Each child
// ends at once, as a child that goes on to exec does: what is tested is the parent, and that no
// fork handler ever waits for another's lock for good or touches what another thread deleted.
// A hang fails by the watchdog, with every thread's stack.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestUtil.h"
#include "ForkedPeer.h"
#include "HangWatchdog.h"

namespace {

using apitest::WaitUntil;

class Forks : public apitest::RootFixture {
protected:
    void SetUp() override
    {
        RootFixture::SetUp();
        m_pcsc.listRv = SCARD_S_SUCCESS;
        m_pcsc.readers = std::string("Virtual PCD 00 00\0", 18);
        m_pcsc.blockingWaits = true;
    }
};

// One fork whose child ends at once; false when the fork failed or the child did not end well.
bool ForkAChildThatEndsAtOnce()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    if (child < 0)
        return false;
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Forks, SeveralThreadsForkingAtOnceBesideTracingCallsNeverHang)
{
    testwatch::CHangWatchdog watchdog(std::chrono::seconds(100), "forks of several threads");
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    ASSERT_TRUE(WaitUntil([&] { return m_pcsc.waitsInProgress.load() > 0; }));
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            while (!stop.load()) {
                CK_ULONG count = 0;
                C_GetSlotList(CK_FALSE, nullptr, &count);
                CK_INFO info;
                C_GetInfo(&info);
            }
        });
    std::atomic<int> failed{0};
    std::vector<std::thread> forkers;
    for (int i = 0; i < 4; ++i)
        forkers.emplace_back([&] {
            for (int round = 0; round < 60; ++round)
                if (!ForkAChildThatEndsAtOnce())
                    ++failed;
        });
    for (std::thread& t : forkers)
        t.join();
    stop = true;
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(0, failed.load());
    // The parent goes on as before: its calls answer and trace, and it ends.
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, nullptr, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_NE(std::string::npos, Trace().find("==> C_Finalize - Start"));
    watchdog.Done();
}

struct ServiceCase {
    const char* name;
    LONG establish; // what the service answers to a new context
};

class ForksBesideStartAndEnd : public Forks, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ForksBesideStartAndEnd, TouchNothingThatTheOtherThreadDeletes)
{
    m_pcsc.establishRv = GetParam().establish;
    testwatch::CHangWatchdog watchdog(std::chrono::seconds(100), "forks beside C_Finalize");
    std::atomic<bool> stop{false};
    std::atomic<int> forks{0}, failed{0};
    std::thread forker([&] {
        while (!stop.load()) {
            if (!ForkAChildThatEndsAtOnce())
                ++failed;
            ++forks;
        }
    });
    const bool reachable = GetParam().establish == SCARD_S_SUCCESS;
    // Rounds until several hundred forks fell among them.
    for (int round = 0; round < 200 || forks.load() < 300; ++round) {
        const CK_RV started = C_Initialize(nullptr);
        if (reachable) {
            ASSERT_EQ(CKR_OK, started) << round;
            ASSERT_EQ(CKR_OK, C_Finalize(nullptr)) << round;
        } else {
            // Without the service the start fails and takes its globals down again.
            ASSERT_NE(CKR_OK, started) << round;
            ASSERT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Finalize(nullptr)) << round;
        }
    }
    stop = true;
    forker.join();
    EXPECT_EQ(0, failed.load());
    watchdog.Done();
}

INSTANTIATE_TEST_SUITE_P(Service, ForksBesideStartAndEnd,
                         ::testing::Values(ServiceCase{"Reachable", SCARD_S_SUCCESS},
                                           ServiceCase{"Unreachable", SCARD_E_NO_SERVICE}),
                         [](const ::testing::TestParamInfo<ServiceCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
