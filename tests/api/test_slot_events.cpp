// The card events of a slot as C_WaitForSlotEvent reports them, over the in-process simulated
// token card with a reader whose presence the test switches: a slot whose card did not change is
// never reported, and each change the slot's listener counts is reported once, also when
// several came before the call. And a card that another process holds in a transaction, which a
// connect waits for without end: the slot is busy, not blocked, and the token comes with an
// event when the card is free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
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

// The reader of the login tests whose connect waits, as pcsc-lite's does while another process
// holds the card in a transaction, for as long as the test holds the card. The reader's own
// connect and disconnect run one at a time (tries of the card run on threads of their own).
struct CardHold {
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false;                // under mutex
    int waiting = 0;                  // connects waiting for the hold, under mutex
    std::atomic<int> inConnect{0};    // threads in the reader's connect
    std::atomic<int> openContexts{0}; // contexts made and not yet released
    std::mutex readerMutex;

    void Hold(bool hold)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = hold;
        }
        freed.notify_all();
    }
    int Waiting()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return waiting;
    }
};

CardHold& TheHold()
{
    static CardHold hold;
    return hold;
}

const NIMBALib::PcscApi& HeldReaderApi()
{
    static const NIMBALib::PcscApi api = [] {
        NIMBALib::PcscApi a = CountingReaderApi();
        a.connect = [](SCARDCONTEXT context, LPCSTR name, DWORD share, DWORD protocols,
                       LPSCARDHANDLE card, LPDWORD active) -> LONG {
            CardHold& hold = TheHold();
            ++hold.inConnect;
            {
                std::unique_lock<std::mutex> lock(hold.mutex);
                ++hold.waiting;
                hold.freed.wait(lock, [&] { return !hold.held; });
                --hold.waiting;
            }
            LONG rv = 0;
            {
                std::lock_guard<std::mutex> one(hold.readerMutex);
                rv = CountingReaderApi().connect(context, name, share, protocols, card, active);
            }
            --hold.inConnect;
            return rv;
        };
        a.establishContext = [](DWORD scope, LPCVOID r1, LPCVOID r2,
                                LPSCARDCONTEXT context) -> LONG {
            const LONG rv = CountingReaderApi().establishContext(scope, r1, r2, context);
            if (rv == SCARD_S_SUCCESS)
                ++TheHold().openContexts;
            return rv;
        };
        a.releaseContext = [](SCARDCONTEXT context) -> LONG {
            const LONG rv = CountingReaderApi().releaseContext(context);
            --TheHold().openContexts;
            return rv;
        };
        a.disconnect = [](SCARDHANDLE card, DWORD disposition) -> LONG {
            std::lock_guard<std::mutex> one(TheHold().readerMutex);
            return CountingReaderApi().disconnect(card, disposition);
        };
        return a;
    }();
    return api;
}

class HeldCard : public SlotEvents {
protected:
    // Runs a call that must not wait for the held card; past 60 s the hold ends, so that the
    // test ends with the failure instead of hanging.
    bool Answers(const std::function<CK_RV()>& call, CK_RV expected = CKR_OK)
    {
        auto answer = std::async(std::launch::async, call);
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            TheHold().Hold(false);
            answer.wait();
            ADD_FAILURE() << "the call waited for the held card";
            return false;
        }
        const CK_RV rv = answer.get();
        EXPECT_EQ(expected, rv);
        return rv == expected;
    }
    const NIMBALib::PcscApi& ReaderApi() const override { return HeldReaderApi(); }
    void TearDown() override
    {
        // Every try of the card left behind ends, its context released, before the reader's
        // table goes.
        TheHold().Hold(false);
        while (sInitCount.load() > 0)
            C_Finalize(nullptr);
        EXPECT_TRUE(Eventually([] { return TheHold().openContexts.load() == 0; }))
            << TheHold().openContexts.load() << " contexts left";
        SlotEvents::TearDown();
    }
    // The busy form of the slot: listed, no token shown, CKR_TOKEN_NOT_PRESENT.
    void ExpectBusy()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo(slot, &info));
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_TOKEN_NOT_PRESENT,
                  C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
        CK_SLOT_INFO slotInfo{};
        ASSERT_EQ(CKR_OK, C_GetSlotInfo(slot, &slotInfo));
        EXPECT_EQ(0u, slotInfo.flags & CKF_TOKEN_PRESENT);
        CK_ULONG count = 9;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &count));
        EXPECT_EQ(0u, count);
    }
    // After the hold ends: one event for the slot, and a token the user logs in to.
    void ExpectTokenWithOneEvent()
    {
        CK_SLOT_ID reported = 99;
        EXPECT_TRUE(Eventually([&] { return Report(reported) == CKR_OK; }));
        EXPECT_EQ(slot, reported);
        CK_TOKEN_INFO info{};
        EXPECT_EQ(CKR_OK, C_GetTokenInfo(slot, &info));
        CK_SESSION_HANDLE h = Open();
        std::string pin = UserPin();
        EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, P(pin), pin.size()));
        EXPECT_EQ(CKR_OK, C_CloseSession(h));
        EXPECT_EQ(CKR_NO_EVENT, Report(reported)) << "one event for the token coming";
    }
};

// A start while the card is held answers, with the slot busy; the token comes when the hold
// ends. A C_Finalize while the start's try still waits does not wait for it, and a start after
// it shares that try.
TEST_F(HeldCard, AStartBesideAHeldCardAnswersAndTheTokenComesWithAnEvent)
{
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    TheHold().Hold(true);
    ASSERT_TRUE(Answers([] { return C_Initialize(nullptr); }));
    EXPECT_EQ(1, TheHold().Waiting());
    CK_ULONG count = 1;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, &slot, &count));
    ASSERT_EQ(1u, count);
    ASSERT_NO_FATAL_FAILURE(ExpectBusy());
    CK_SLOT_ID reported = 99;
    while (Report(reported) == CKR_OK) {
    }
    TheHold().Hold(false);
    ASSERT_NO_FATAL_FAILURE(ExpectTokenWithOneEvent());

    // Held again across a restart: C_Finalize leaves the new start's try behind.
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    TheHold().Hold(true);
    ASSERT_TRUE(Answers([] { return C_Initialize(nullptr); }));
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, &slot, &count));
    ASSERT_NO_FATAL_FAILURE(ExpectBusy());
    ASSERT_TRUE(Answers([] { return C_Finalize(nullptr); }));
    EXPECT_EQ(1, TheHold().Waiting());
    // A start again meanwhile shares the try that still waits.
    ASSERT_TRUE(Answers([] { return C_Initialize(nullptr); }));
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, &slot, &count));
    ASSERT_NO_FATAL_FAILURE(ExpectBusy());
    EXPECT_EQ(1, TheHold().Waiting()) << "a try more for every start";
    ASSERT_TRUE(Answers([] { return C_Finalize(nullptr); }));
    TheHold().Hold(false);
    EXPECT_TRUE(Eventually([] { return TheHold().inConnect.load() == 0; }));
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, &slot, &count));
    ASSERT_EQ(1u, count);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(slot, &info));
}

// A card put back while another process holds it: the listener does not wait for the card with
// the process's calls held up; the slot is busy until the card is free, then shows its token
// with an event. C_Finalize meanwhile ends the listener's wait for the card.
TEST_F(HeldCard, ACardPutInWhileHeldLeavesTheSlotBusyNotBlocked)
{
    Switch(false);
    TheHold().Hold(true);
    Switch(true);
    // The listener tries the card while the calls go on answering.
    ASSERT_TRUE(Eventually([] { return TheHold().Waiting() == 1; }));
    CK_SLOT_INFO slotInfo{};
    ASSERT_TRUE(Answers([&] { return C_GetSlotInfo(slot, &slotInfo); }));
    ASSERT_TRUE(Eventually([&] {
        CK_TOKEN_INFO info{};
        return C_GetTokenInfo(slot, &info) == CKR_TOKEN_NOT_PRESENT &&
               CSlotVector::ms_pSlots->Get(slot)->Busy();
    }));
    ASSERT_NO_FATAL_FAILURE(ExpectBusy());
    CK_SLOT_ID reported = 99;
    while (Report(reported) == CKR_OK) {
    }
    TheHold().Hold(false);
    ASSERT_NO_FATAL_FAILURE(ExpectTokenWithOneEvent());

    // Taken out and put back held once more, then the library ends while the listener waits.
    Switch(false);
    TheHold().Hold(true);
    Switch(true);
    ASSERT_TRUE(Eventually([] { return TheHold().Waiting() == 1; }));
    EXPECT_TRUE(Answers([] { return C_Finalize(nullptr); }));
}

} // namespace
