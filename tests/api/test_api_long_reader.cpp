// On the bench with reader names longer than a slot description ("<long name> 00 00" with the
// simulated token card, "<long name> 00 01" empty; the names agree in their first 64
// characters): each reader has its slot, described by the cut name; the card's token works, and
// after the card was pulled and put back the rebuilt token again talks to the card's reader.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "api/Globals.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "services/zetPkcs11.h"

namespace {

// Waits until the slot shows the card as present (or absent) and, when present, answers token
// information; after 10 s it fails with what the slot showed last.
::testing::AssertionResult WaitForCard(CK_SLOT_ID slot, bool present)
{
    CK_FLAGS flags = 0;
    CK_RV rv = CKR_OK;
    for (int i = 0; i < 200; ++i) {
        CK_SLOT_INFO info{};
        rv = C_GetSlotInfo(slot, &info);
        flags = info.flags;
        if (rv == CKR_OK && ((info.flags & CKF_TOKEN_PRESENT) != 0) == present) {
            CK_TOKEN_INFO token{};
            rv = C_GetTokenInfo(slot, &token);
            if (present ? rv == CKR_OK : rv == CKR_TOKEN_NOT_PRESENT)
                return ::testing::AssertionSuccess();
        }
        usleep(50000);
    }
    std::ostringstream last;
    last << "slot flags 0x" << std::hex << flags << ", last answer 0x" << rv;
    return ::testing::AssertionFailure() << last.str();
}

TEST(LongReaderNameBench, EachReaderHasItsSlotAndTheCardsTokenSurvivesCardEvents)
{
    if (std::getenv("ZET_BENCH_DIR") == nullptr)
        GTEST_SKIP() << "runs only inside the card bench";
    const char* simPid = std::getenv("ZET_BENCH_SIM0_PID");
    ASSERT_NE(nullptr, simPid);
    const pid_t sim = static_cast<pid_t>(std::atol(simPid));

    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID ids[3];
    CK_ULONG count = 3;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, ids, &count));
    ASSERT_EQ(2u, count);
    std::vector<std::string> names;
    {
        CSlotListLock hold(*CSlotVector::ms_pSlots);
        for (CSlot* slot : *CSlotVector::ms_pSlots)
            names.push_back(slot->ReaderName());
    }
    ASSERT_EQ(2u, names.size());
    ASSERT_GT(names[0].size(), 64u) << "the bench gives long reader names";
    ASSERT_EQ(names[0].substr(0, 64), names[1].substr(0, 64));
    EXPECT_EQ(" 00 00", names[0].substr(names[0].size() - 6));
    EXPECT_EQ(" 00 01", names[1].substr(names[1].size() - 6));
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SLOT_INFO info{};
        ASSERT_EQ(CKR_OK, C_GetSlotInfo(ids[i], &info));
        EXPECT_EQ(names[0].substr(0, 64),
                  std::string(reinterpret_cast<char*>(info.slotDescription), 64));
    }
    const CK_SLOT_ID card = ids[0];
    ASSERT_TRUE(WaitForCard(card, true));
    CK_TOKEN_INFO token{};
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(card, &token));
    EXPECT_EQ(0, std::memcmp(token.label, "NIMBA test token", 16));
    CK_TOKEN_INFO empty{};
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo(ids[1], &empty));

    CK_SESSION_HANDLE old = 0;
    ASSERT_EQ(CKR_OK, C_OpenSession(card, CKF_SERIAL_SESSION, nullptr, nullptr, &old));
    ASSERT_EQ(0, kill(sim, SIGUSR1));
    ASSERT_TRUE(WaitForCard(card, false));
    ASSERT_EQ(0, kill(sim, SIGUSR2));
    ASSERT_TRUE(WaitForCard(card, true)) << "the rebuilt token reaches the card's reader";
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(old, &info));
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, C_OpenSession(card, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKR_OK, C_GetSessionInfo(h, &info));
    EXPECT_EQ(CKR_OK, C_CloseSession(h));
    count = 3;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, ids, &count));
    EXPECT_EQ(2u, count) << "no reader got a second slot";
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

} // namespace
