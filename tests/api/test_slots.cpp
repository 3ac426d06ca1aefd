// The slot list without a reader service of its own: the reader-list answers that C_Initialize's
// build turns into results, and the reordering that puts the maker's readers first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ApiTestUtil.h"
#include "api/Slot.h"
#include "api/SlotVector.h"

namespace {

// Drives the slot calls through the public C interface with the reader-list answer injected in
// m_pcsc.listRv, so each C_Initialize builds its slots from that answer. The tests then look at
// the global state behind the calls, the init count, the slot vector and the function lock, which
// a failed start has to leave empty. The reordering of reader names is checked on plain buffers
// without initialising anything.
class SlotList : public apitest::RootFixture {};

TEST_F(SlotList, AReaderListThatCannotBeReadFailsTheStartAndLeavesNothingInitialised)
{
    const struct {
        LONG listRv;
        CK_RV expected;
    } cases[] = {
        {static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE), CKR_OK},
        {static_cast<LONG>(SCARD_E_NO_SERVICE), CKR_GENERAL_ERROR},
        {static_cast<LONG>(SCARD_F_INTERNAL_ERROR), CKR_GENERAL_ERROR},
    };
    // The rows share one process, so each has to end uninitialised: the good one by C_Finalize,
    // the failing ones by the start's own clean-up.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listRv);
        m_pcsc.listRv = c.listRv;
        ASSERT_EQ(c.expected, C_Initialize(nullptr));
        if (c.expected == CKR_OK) {
            EXPECT_EQ(CSlotVector::ms_pSlots->begin(), CSlotVector::ms_pSlots->end());
            EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
        } else {
            EXPECT_EQ(0, sInitCount.load());
            EXPECT_EQ(nullptr, CSlotVector::ms_pSlots);
            EXPECT_EQ(nullptr, g_functionLock);
        }
    }
}

TEST_F(SlotList, WaitingForASlotEventChecksItsArgumentsAndEndsWithTheLibrary)
{
    CK_SLOT_ID slot = 99;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    int reserved = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &reserved));
    // Flag bits beyond CKF_DONT_BLOCK are ignored, and without an event the caller's slot keeps
    // its 99.
    EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK | 0xF0, &slot, nullptr));
    EXPECT_EQ(99u, slot);
    CK_RV waited = CKR_OK;
    std::thread waiter([&] { waited = C_WaitForSlotEvent(0, &slot, nullptr); });
    // Gives the waiter time to be inside the blocking call before the library ends.
    usleep(300000);
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr)); // the wait holds no lock between its scans
    waiter.join();
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, waited);
}

// Walks the NUL-separated list until an empty name or the end: in "A\0B\0\0" the names start at 0
// and 2, and the NUL at 4 stops it.
std::vector<std::string> Names(const std::string& list)
{
    std::vector<std::string> names;
    for (size_t at = 0; at < list.size() && list[at] != '\0';) {
        names.emplace_back(list.c_str() + at);
        at += names.back().size() + 1;
    }
    return names;
}

TEST(ReaderOrder, TheMakersReadersComeFirstEachGroupInItsOrder)
{
    const struct {
        std::string list;
        std::vector<std::string> expected;
    } cases[] = {
        {std::string("A\0Korvel 1\0B\0Korvel 2\0\0", 24), {"Korvel 1", "Korvel 2", "A", "B"}},
        {std::string("A\0B\0\0", 5), {"A", "B"}},
        {std::string("korvel\0Korvel\0\0", 15), {"Korvel", "korvel"}}, // case matters
        {std::string("\0", 1), {}},
    };
    for (const auto& c : cases) {
        // The reordering works in place, so it gets a copy and the row stays for the comparison.
        std::string list = c.list;
        PrependKorvelReaderNames(&list[0], static_cast<uint32_t>(list.size()));
        EXPECT_EQ(c.expected, Names(list));
        EXPECT_EQ(c.list.size(), list.size());
    }
    PrependKorvelReaderNames(nullptr, 0); // nothing to do, nothing touched
}

} // namespace
