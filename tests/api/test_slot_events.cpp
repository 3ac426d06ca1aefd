// The card events of a slot as C_WaitForSlotEvent reports them, over the in-process simulated
// token card with a reader whose presence the test switches: a slot whose card did not change is
// never reported, and each change the slot's listener counts is reported once, also when
// several came before the call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "LoginTestUtil.h"
#include "api/Slot.h"
#include "api/SlotVector.h"

namespace {

std::atomic<int> g_statusWaits{0};

// The login tests' reader with its waits for card events counted. The test takes the card out
// and puts it back with the reader's dropped flag (the card itself stays in the simulator).
const NIMBALib::PcscApi& CountingReaderApi()
{
    static const NIMBALib::PcscApi api = [] {
        NIMBALib::PcscApi a = apitest::LoginReaderApi();
        a.getStatusChange = [](SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                               DWORD count) -> LONG {
            ++g_statusWaits;
            return apitest::LoginReaderApi().getStatusChange(context, timeout, states, count);
        };
        return a;
    }();
    return api;
}

// Polls every 10 ms, at most 60 s (a listener on a busy machine may be slow, never that slow).
bool Eventually(const std::function<bool()>& condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class SlotEvents : public apitest::LoginFixture {
protected:
    void SetUp() override
    {
        LoginFixture::SetUp();
        // What the start counted is reported and out of the way.
        CK_SLOT_ID ignored = 0;
        while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &ignored, nullptr) == CKR_OK) {
        }
    }
    const NIMBALib::PcscApi& ReaderApi() const override { return CountingReaderApi(); }

    uint32_t Events() { return CSlotVector::ms_pSlots->Get(slot)->m_eventCount.load(); }
    // The card goes or comes, and the slot's listener counts it.
    void Switch(bool present)
    {
        const uint32_t before = Events();
        reader.dropped = !present;
        ASSERT_TRUE(Eventually([&] { return Events() == before + 1; }))
            << "the listener did not count the change";
    }
    CK_RV Report(CK_SLOT_ID& reported)
    {
        reported = 99;
        return C_WaitForSlotEvent(CKF_DONT_BLOCK, &reported, nullptr);
    }
};

TEST_F(SlotEvents, EveryChangeIsReportedOnceAndNoneWithoutAChange)
{
    CK_SLOT_ID reported = 99;
    // Nothing changes while the listener waits ten times: nothing is counted, nothing reported.
    const uint32_t quiet = Events();
    const int waits = g_statusWaits.load();
    ASSERT_TRUE(Eventually([&] { return g_statusWaits.load() >= waits + 10; }));
    EXPECT_EQ(quiet, Events());
    EXPECT_EQ(CKR_NO_EVENT, Report(reported));
    EXPECT_EQ(99u, reported);

    // One removal: one report, then none.
    Switch(false);
    EXPECT_EQ(CKR_OK, Report(reported));
    EXPECT_EQ(slot, reported);
    EXPECT_EQ(CKR_NO_EVENT, Report(reported));

    // The card back and out again before anybody asks: one report for both.
    Switch(true);
    Switch(false);
    EXPECT_EQ(CKR_OK, Report(reported));
    EXPECT_EQ(slot, reported);
    EXPECT_EQ(CKR_NO_EVENT, Report(reported));

    // A blocking wait returns the next change, and only it.
    std::atomic<CK_RV> waited{CKR_GENERAL_ERROR};
    CK_SLOT_ID waitedSlot = 99;
    std::thread waiter([&] { waited = C_WaitForSlotEvent(0, &waitedSlot, nullptr); });
    Switch(true);
    waiter.join();
    EXPECT_EQ(CKR_OK, waited.load());
    EXPECT_EQ(slot, waitedSlot);
    EXPECT_EQ(CKR_NO_EVENT, Report(reported));
}

} // namespace
