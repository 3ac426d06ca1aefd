// The front end on the bench: pcscd with the virtual reader, a simulated token card in "Virtual
// PCD 00 00" and nothing in "Virtual PCD 00 01". Slot lists and their buffer rules, slot and token
// information, the session table, a card pulled and put back mid-session, slot ids across
// re-initialisation, and threads racing card events.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VendorBench.h"
#include "api/Globals.h"
#include "services/ZetPaths.h"
#include "services/zetPkcs11.h"

namespace {

// Takes the simulator's process id from the environment and gives 0 when the variable is unset or
// doesn't start with a number. Callers assert that the result is above 0 before they signal it,
// because kill with 0 would send the signal to the test's own process group.
pid_t SimPid()
{
    const char* pid = std::getenv("ZET_BENCH_SIM0_PID");
    return pid != nullptr ? static_cast<pid_t>(std::atol(pid)) : 0;
}

// The library initialised over the bench's two slots (the fixture finds them again for each
// test: slot ids go on across initialisations of a process).
class ApiBench : public vendorbench::VendorBench {
protected:
    // Waits until the first slot shows the card as present (or absent) and, when present,
    // answers token information; false after 10 s.
    bool WaitForCard(bool present) const
    {
        // 200 tries with 50 ms between them make up the 10 seconds. A failing C_GetSlotInfo counts
        // as "not yet" and is tried again, so a passing error while the card changes doesn't end
        // the wait.
        for (int i = 0; i < 200; ++i) {
            CK_SLOT_INFO info{};
            if (C_GetSlotInfo(m_card, &info) == CKR_OK &&
                ((info.flags & CKF_TOKEN_PRESENT) != 0) == present) {
                CK_TOKEN_INFO token{};
                const CK_RV rv = C_GetTokenInfo(m_card, &token);
                // The slot flag alone isn't enough: the token call has to agree, with CKR_OK for a
                // present card and CKR_TOKEN_NOT_PRESENT for an absent one. Tests can then open
                // sessions straight after a true result without racing the card's start-up.
                if (present ? rv == CKR_OK : rv == CKR_TOKEN_NOT_PRESENT)
                    return true;
            }
            usleep(50000);
        }
        return false;
    }
};

// Relies on the slot order of the bench, with the card's slot first and the empty one second, and
// on both slots being listed when the presence filter is off.
TEST_F(ApiBench, SlotListsFollowTheBufferRulesAndThePresenceFilter)
{
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, nullptr, &count));
    EXPECT_EQ(2u, count);
    // 77 marks entries the library hasn't written. The later checks use it to see where writing
    // stopped, both in a buffer that is too small and past the end of a full list.
    CK_SLOT_ID ids[5] = {77, 77, 77, 77, 77};
    // With room for one of two slots the call fails, yet it sets count to the 2 that are needed
    // and fills the one entry that fits. ids[1] must stay 77, which shows that nothing is written
    // past the room given.
    count = 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetSlotList(CK_FALSE, ids, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(m_card, ids[0]);
    EXPECT_EQ(77u, ids[1]);
    count = 5;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, ids, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(m_card, ids[0]);
    EXPECT_EQ(m_empty, ids[1]);
    EXPECT_EQ(77u, ids[2]);
    // count goes in as the buffer's room and comes back as the number of slots, so it is set again
    // before each call. With CK_TRUE the empty slot drops out and 1 remains.
    count = 5;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(m_card, ids[0]);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetSlotList(CK_FALSE, ids, nullptr));

    CK_SLOT_INFO slot{};
    ASSERT_EQ(CKR_OK, C_GetSlotInfo(m_card, &slot));
    // The description is a fixed field of 64 characters, padded with blanks and without a
    // terminating zero. The name has 17 characters, so 47 blanks fill it, and the string is built
    // with an explicit length of 64.
    EXPECT_EQ(std::string("Virtual PCD 00 00").append(47, ' '),
              std::string(reinterpret_cast<char*>(slot.slotDescription), 64));
    EXPECT_EQ(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, slot.flags);
    ASSERT_EQ(CKR_OK, C_GetSlotInfo(m_empty, &slot));
    EXPECT_EQ(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, slot.flags);
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetSlotInfo(m_empty + 100, &slot));
    // Both arguments are wrong here, and the answer shows the order of the checks: the null
    // pointer is refused before the slot id is looked up. The token information calls below keep
    // the same order.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetSlotInfo(m_empty + 100, nullptr));

    CK_TOKEN_INFO token{};
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(m_card, &token));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo(m_empty, &token));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetTokenInfo(m_empty + 100, nullptr));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetTokenInfo(m_empty + 100, &token));
}

TEST_F(ApiBench, SessionsOpenInTheirStateAndEndOnce)
{
    // One row for each C_OpenSession call, with the answer it must give. The state column counts
    // only for rows that expect CKR_OK; the others leave the loop before it is read. The third row
    // is refused because it lacks CKF_SERIAL_SESSION, which the standard requires on every open.
    struct {
        CK_SLOT_ID slot;
        CK_FLAGS flags;
        CK_RV expected;
        CK_STATE state;
    } cases[] = {
        {m_card, CKF_SERIAL_SESSION, CKR_OK, CKS_RO_PUBLIC_SESSION},
        {m_card, CKF_SERIAL_SESSION | CKF_RW_SESSION, CKR_OK, CKS_RW_PUBLIC_SESSION},
        {m_card, CKF_RW_SESSION, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0},
        {m_empty, CKF_RW_SESSION, CKR_TOKEN_NOT_PRESENT, 0}, // the card is checked first
        {m_empty + 100, CKF_SERIAL_SESSION, CKR_SLOT_ID_INVALID, 0},
    };
    std::vector<CK_SESSION_HANDLE> open;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(c.expected, C_OpenSession(c.slot, c.flags, nullptr, nullptr, &h));
        if (c.expected != CKR_OK)
            continue;
        CK_SESSION_INFO info{};
        ASSERT_EQ(CKR_OK, C_GetSessionInfo(h, &info));
        EXPECT_EQ(c.state, info.state);
        EXPECT_EQ(c.flags, info.flags);
        EXPECT_EQ(m_card, info.slotID);
        EXPECT_EQ(0u, info.ulDeviceError);
        // The two sessions that opened are kept, read-only first and read-write second. The checks
        // after the loop close one by itself and leave the other to C_CloseAllSessions.
        open.push_back(h);
    }
    ASSERT_EQ(2u, open.size());
    EXPECT_EQ(CKR_ARGUMENTS_BAD,
              C_OpenSession(m_card, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetSessionInfo(0x12345, nullptr));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_GetOperationState(open[0], nullptr, nullptr));
    // Handle 0 and null buffers still get CKR_FUNCTION_NOT_SUPPORTED, so this call answers before
    // it looks at its arguments.
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_SetOperationState(0, nullptr, 0, 0, 0));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(0x12345));

    EXPECT_EQ(CKR_OK, C_CloseSession(open[0]));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(open[0]));
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(open[0], &info));
    // Closing the first session must leave its neighbour on the same slot usable.
    EXPECT_EQ(CKR_OK, C_GetSessionInfo(open[1], &info));
    EXPECT_EQ(CKR_OK, C_CloseAllSessions(m_card));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(open[1], &info));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(open[1]));
    EXPECT_EQ(CKR_OK, C_CloseAllSessions(m_card)); // no sessions: still done
    // Looks past the API at the handle table itself: an entry left behind after the closes would
    // not show in the return values above.
    EXPECT_TRUE(s_sessionHandles->empty());
}

// What an application that uses the token for days does within one initialisation: 100,000
// sessions opened and closed, and 70,000 session objects made, read and destroyed in one session.
// Every call succeeds; the handle space uses its keys and ids again, yet the first session's and
// the first object's handles stay refused, also while their key names a live element again.
// Every handle stays below 2^32 over this many.
TEST_F(ApiBench, HundredThousandSessionsAndSeventyThousandObjectsNeverRunOutOfHandles)
{
    ASSERT_TRUE(WaitForCard(true));
    // A session open throughout: the closes below are never the token's last.
    CK_SESSION_HANDLE resident = 0;
    ASSERT_EQ(CKR_OK, C_OpenSession(m_card, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                    &resident));
    CK_SESSION_HANDLE firstSession = 0;
    int sameSessionKeyLater = 0;
    int failures = 0;
    CK_RV firstFailure = CKR_OK;
    // Counts failures and keeps only the first code, since later ones are often just its
    // consequences. It returns whether the call succeeded, so a loop can stop at once instead of
    // reporting the same failure thousands of times.
    auto note = [&](CK_RV rv) {
        if (rv != CKR_OK && failures++ == 0)
            firstFailure = rv;
        return rv == CKR_OK;
    };
    std::set<CK_ULONG> sessions;
    for (int round = 1; round <= 100000; ++round) {
        CK_SESSION_HANDLE h = 0;
        if (!note(C_OpenSession(m_card, CKF_SERIAL_SESSION, nullptr, nullptr, &h)))
            break;
        if (round == 1) {
            firstSession = h;
        } else {
            // The first handle isn't put into the set, so it is compared separately. A failed
            // insert means that an earlier handle was given out a second time.
            if (!sessions.insert(h).second || h == firstSession || h >= (1UL << 32))
                ADD_FAILURE() << "round " << round << ": handle " << std::hex << h;
            // The low 28 bits of a handle are its key and the bits above them the generation. An
            // equal key under a different generation is the case where a stale handle could reach
            // the new session, so the old handle is tried while the new session is still open.
            if ((h & 0xFFFFFFF) == (firstSession & 0xFFFFFFF)) {
                ++sameSessionKeyLater;
                CK_SESSION_INFO info{};
                EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(firstSession, &info))
                    << "the first session's handle while its key is in use again";
            }
        }
        if (!note(C_CloseSession(h)))
            break;
    }
    EXPECT_EQ(0, failures) << "first failure 0x" << std::hex << firstFailure;
    // Exactly one return within 100,000 rounds means that the keys repeat after at least 50,000
    // and at most 99,999 opens. A change to the key range or to the order of reuse may need a new
    // round count here and in the object loop.
    EXPECT_EQ(1, sameSessionKeyLater) << "the first key came back once, under the next generation";
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(firstSession, &info));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(firstSession));

    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_ULONG value = 0;
    // The template holds pointers, not values, so setting value in each round changes what the
    // next C_CreateObject stores without building the array again. CKA_TOKEN is false, which makes
    // these session objects that belong to the resident session.
    CK_ATTRIBUTE made[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_TOKEN, &no, 1},
                           {CKA_PRIVATE, &no, 1},
                           {CKA_VALUE, &value, sizeof value}};
    CK_OBJECT_HANDLE firstObject = 0;
    int sameKeyLater = 0;
    failures = 0;
    std::set<CK_ULONG> objects;
    for (CK_ULONG round = 1; round <= 70000; ++round) {
        value = round;
        CK_OBJECT_HANDLE o = 0;
        if (!note(C_CreateObject(resident, made, 4, &o)))
            break;
        if (round == 1) {
            firstObject = o;
        } else {
            if (!objects.insert(o).second || o == firstObject || o >= (1UL << 32))
                ADD_FAILURE() << "round " << round << ": handle " << std::hex << o;
            // The same test as for sessions, made before the new object is destroyed: the first
            // object's handle must be refused although its key names a live object.
            if ((o & 0xFFFFFFF) == (firstObject & 0xFFFFFFF)) {
                ++sameKeyLater;
                CK_ULONG old = 0;
                CK_ATTRIBUTE read{CKA_VALUE, &old, sizeof old};
                EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID,
                          C_GetAttributeValue(resident, firstObject, &read, 1))
                    << "the first object's handle while its key is in use again";
            }
        }
        // Reading the value back shows that the new handle leads to this round's object and not to
        // one that held the key earlier.
        CK_ULONG back = 0;
        CK_ATTRIBUTE read{CKA_VALUE, &back, sizeof back};
        if (!note(C_GetAttributeValue(resident, o, &read, 1)))
            break;
        if (back != round)
            ADD_FAILURE() << "round " << round << " read " << back;
        if (!note(C_DestroyObject(resident, o)))
            break;
    }
    EXPECT_EQ(0, failures) << "first failure 0x" << std::hex << firstFailure;
    EXPECT_EQ(1, sameKeyLater) << "the first key came back once, under the next generation";
    CK_ATTRIBUTE read{CKA_VALUE, &value, sizeof value};
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(resident, firstObject, &read, 1));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(resident, firstObject));
    EXPECT_EQ(CKR_OK, C_CloseSession(resident));
}

// A card whose SO key is a challenge-response key (ZET_BENCH_SO_KEY, in hex), started to refuse
// the CLEAR SECURITY STATUS with which the last close resets the SO's verified state: the close
// reports the card's refusal instead of CKR_OK, and the session and the login are gone all the
// same.
TEST_F(ApiBench, ARefusedSOResetAtTheLastCloseIsReported)
{
    const char* keyHex = std::getenv("ZET_BENCH_SO_KEY");
    if (keyHex == nullptr)
        GTEST_SKIP() << "needs the card with the SO key and the refused reset";
    std::vector<CK_BYTE> key;
    // Takes two hex digits for each byte, so "0A1B" becomes the bytes 0x0A and 0x1B. The loop ends
    // at the terminating zero, and a single digit left at the end is not used.
    for (const char* p = keyHex; p[0] != '\0' && p[1] != '\0'; p += 2)
        key.push_back(static_cast<CK_BYTE>(std::stoul(std::string(p, 2), nullptr, 16)));
    ASSERT_TRUE(WaitForCard(true));
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK,
              C_OpenSession(m_card, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    // The SO can log in only while a read-write session is open and no read-only one exists, hence
    // the flags above. The key is passed as raw bytes with its length, as it may contain zeros.
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, key.data(), key.size()));
    CK_SESSION_INFO info{};
    ASSERT_EQ(CKR_OK, C_GetSessionInfo(h, &info));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, info.state);

    // This is the token's only session, so closing it also ends the login and triggers the reset
    // that the card refuses. The error doesn't mean that the session is still open: the handle is
    // already invalid in the next two calls.
    EXPECT_EQ(CKR_DEVICE_ERROR, C_CloseSession(h));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(h, &info));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(h));
    ASSERT_EQ(CKR_OK, C_OpenSession(m_card, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    ASSERT_EQ(CKR_OK, C_GetSessionInfo(h, &info));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, info.state) << "nobody is logged in any more";
    EXPECT_EQ(CKR_OK, C_CloseSession(h));
}

// SIGUSR1 makes the simulator take its card out and SIGUSR2 puts it back. After each signal the
// test waits until the library has noticed, because the signal itself returns at once.
TEST_F(ApiBench, APulledCardEndsItsSessionsAndAReturnedOneWorksAgain)
{
    const pid_t sim = SimPid();
    ASSERT_GT(sim, 0);
    ASSERT_TRUE(WaitForCard(true));
    CK_SESSION_HANDLE old = 0;
    ASSERT_EQ(CKR_OK, C_OpenSession(m_card, CKF_SERIAL_SESSION, nullptr, nullptr, &old));

    ASSERT_EQ(0, kill(sim, SIGUSR1));
    ASSERT_TRUE(WaitForCard(false));
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(old, &info));
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT,
              C_OpenSession(m_card, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &count));
    EXPECT_EQ(0u, count);

    ASSERT_EQ(0, kill(sim, SIGUSR2));
    ASSERT_TRUE(WaitForCard(true));
    ASSERT_EQ(CKR_OK, C_OpenSession(m_card, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKR_OK, C_GetSessionInfo(h, &info));
    // The card's return doesn't revive the old session. An application has to open a new one, even
    // though slot and card are the same.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(old, &info));
    EXPECT_EQ(CKR_OK, C_CloseSession(h));
}

// If the slots are 4 and 5 before C_Finalize, they are 6 and 7 after the next C_Initialize, and 4
// is refused. An id kept from an earlier initialisation therefore can't name a slot by mistake.
// m_card and m_empty are out of date from that point on, so the rest of the test uses ids.
TEST_F(ApiBench, SlotIdsGoOnAcrossReinitialisation)
{
    CK_SLOT_ID ids[4];
    CK_ULONG count = 4;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, ids, &count));
    ASSERT_EQ(2u, count);
    const CK_SLOT_ID first = ids[0];
    EXPECT_EQ(first + 1, ids[1]);
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    count = 4;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, ids, &count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(first + 2, ids[0]);
    EXPECT_EQ(first + 3, ids[1]);
    CK_SLOT_INFO slot{};
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetSlotInfo(first, &slot));
}

TEST_F(ApiBench, ThreadsRacingCardEventsSeeOnlyTheCallsOwnAnswers)
{
    const pid_t sim = SimPid();
    ASSERT_GT(sim, 0);
    ASSERT_TRUE(WaitForCard(true));
    // The answers a call may give when the card vanishes before or during it. Anything else counts
    // as unexpected, such as CKR_GENERAL_ERROR or CKR_ARGUMENTS_BAD, since the arguments are valid
    // throughout.
    const std::set<CK_RV> allowed = {CKR_OK,
                                     CKR_SESSION_HANDLE_INVALID,
                                     CKR_TOKEN_NOT_PRESENT,
                                     CKR_TOKEN_NOT_RECOGNIZED,
                                     CKR_DEVICE_REMOVED,
                                     CKR_DEVICE_ERROR,
                                     CKR_SESSION_CLOSED};
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::atomic<CK_RV> firstUnexpected{0};
    auto note = [&](CK_RV rv) {
        // Runs in 17 threads at once. The atomic increment gives the old value 0 to just one of
        // them, so a single thread stores the first unexpected code.
        if (allowed.count(rv) == 0 && unexpected++ == 0)
            firstUnexpected = rv;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            for (int round = 0; round < 100 && !stop.load(); ++round) {
                CK_SESSION_HANDLE h = 0;
                const CK_RV rv = C_OpenSession(m_card, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
                note(rv);
                CK_TOKEN_INFO token;
                note(C_GetTokenInfo(m_card, &token));
                // Without a session there is no handle to ask about or close. After a successful
                // open the card may still go at any moment, so the two calls below may also answer
                // that the handle is invalid.
                if (rv != CKR_OK)
                    continue;
                CK_SESSION_INFO info;
                note(C_GetSessionInfo(h, &info));
                note(C_CloseSession(h));
            }
        });
    // Lists the present slots without a pause until stop is set, so slot queries overlap with the
    // card events and with the session calls of the other 16 threads.
    threads.emplace_back([&] {
        while (!stop.load()) {
            CK_ULONG count = 0;
            note(C_GetSlotList(CK_TRUE, nullptr, &count));
        }
    });
    // Three rounds of card out and card in, 1.5 seconds each, make 9 seconds of events. The pauses
    // give the library time to take in each change and the workers time to meet both states.
    for (int round = 0; round < 3; ++round) {
        kill(sim, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(sim, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    // The threads use locals of this test by reference, so they are all joined before the test
    // reads the counters and before C_Finalize takes the library down.
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, unexpected.load())
        << "first unexpected answer " << std::hex << firstUnexpected.load();
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

TEST_F(ApiBench, CardEventsAreReportedOnceAndTheMechanismCallsAskTheToken)
{
    const pid_t sim = SimPid();
    ASSERT_GT(sim, 0);
    ASSERT_TRUE(WaitForCard(true));
    CK_SLOT_ID slot = 99;
    // Events stay pending until they are fetched, so those left by earlier tests are drained
    // first. Otherwise the blocking call below could return for one of them.
    while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
    } // earlier tests' events
    EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    // Two events (out and in) before the call are reported once.
    ASSERT_EQ(0, kill(sim, SIGUSR1));
    ASSERT_TRUE(WaitForCard(false));
    ASSERT_EQ(0, kill(sim, SIGUSR2));
    ASSERT_TRUE(WaitForCard(true));
    slot = 99;
    // Flag 0 makes this a blocking call. It returns here because the event is already pending;
    // both waits above have confirmed that the library saw the card go and come back.
    EXPECT_EQ(CKR_OK, C_WaitForSlotEvent(0, &slot, nullptr));
    EXPECT_EQ(m_card, slot);
    EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));

    CK_ULONG count = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetMechanismList(m_card, nullptr, nullptr));
    ASSERT_EQ(CKR_OK, C_GetMechanismList(m_card, nullptr, &count));
    ASSERT_GT(count, 0u);
    std::vector<CK_MECHANISM_TYPE> list(count);
    // The assertion that count is above 0 also protects this subtraction, as CK_ULONG is unsigned
    // and 0 - 1 would wrap to a huge room. The call must fail and set room to the full count.
    CK_ULONG room = count - 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetMechanismList(m_card, list.data(), &room));
    EXPECT_EQ(count, room);
    ASSERT_EQ(CKR_OK, C_GetMechanismList(m_card, list.data(), &count));
    EXPECT_NE(list.end(), std::find(list.begin(), list.end(), CKM_RSA_PKCS));
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(CKR_OK, C_GetMechanismInfo(m_card, CKM_RSA_PKCS, &info));
    EXPECT_NE(0u, info.ulMaxKeySize);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetMechanismInfo(m_empty + 100, CKM_RSA_PKCS, nullptr));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetMechanismInfo(m_empty + 100, CKM_RSA_PKCS, &info));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetMechanismList(m_empty, nullptr, &count));
}

// Last on the bench: it stops the bench's pcscd.
TEST_F(ApiBench, WithThePcscServiceGoneSlotsAreDisconnectedAndTheRebuildFails)
{
    // The service's process id comes from the environment as well. It is asserted first because
    // std::atol must not be given a null pointer.
    const char* pid = std::getenv("ZET_BENCH_PCSCD_PID");
    ASSERT_NE(nullptr, pid);
    const pid_t pcscd = static_cast<pid_t>(std::atol(pid));
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, C_OpenSession(m_card, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    ASSERT_EQ(0, kill(pcscd, SIGTERM));
    bool gone = false;
    // Waits up to 10 seconds, 100 tries with 100 ms between them, until both slots are refused in
    // the same pass. The library notices the loss of the service in its own time, not when the
    // signal is sent.
    for (int i = 0; i < 100 && !gone; ++i) {
        CK_SLOT_INFO info{};
        gone = C_GetSlotInfo(m_card, &info) == CKR_SLOT_ID_INVALID &&
               C_GetSlotInfo(m_empty, &info) == CKR_SLOT_ID_INVALID;
        if (!gone)
            usleep(100000);
    }
    EXPECT_TRUE(gone);
    CK_SESSION_INFO info{};
    // The session opened before the service stopped ends with its slot, although nobody closed it.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(h, &info));
    CK_ULONG count = 0;
    // A null buffer asks for the count and makes the library look for the readers again. Without
    // the service that fails as an error and isn't reported as an empty list.
    EXPECT_EQ(CKR_GENERAL_ERROR, C_GetSlotList(CK_FALSE, nullptr, &count));
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr)); // the listeners have ended
}

} // namespace
