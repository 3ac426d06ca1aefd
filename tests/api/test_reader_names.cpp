// Reader names longer than a slot description: a slot keeps the reader's full name, so two
// readers whose names agree in their first 64 characters (pcsc-lite tells identical readers
// apart only at the end of the name) get a slot each, found again by every rebuild, while each
// slotDescription is the name cut at 64 characters and padded with blanks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestUtil.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "card/PcscApi.h"

namespace {

// Readers without cards, safe to call from every listener thread at once: a first look at a
// reader answers "empty", every later wait times out after a short pause.
std::string g_readers;

const NIMBALib::PcscApi kEmptyReaders = {
    [](DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) -> LONG {
        *context = 0x51;
        return SCARD_S_SUCCESS;
    },
    [](SCARDCONTEXT) -> LONG { return SCARD_S_SUCCESS; },
    [](SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) -> LONG {
        const DWORD size = static_cast<DWORD>(g_readers.size() + 1);
        if (readers != nullptr) {
            if (*length < size)
                return SCARD_E_INSUFFICIENT_BUFFER;
            std::memcpy(readers, g_readers.c_str(), size);
        }
        *length = size;
        return SCARD_S_SUCCESS;
    },
    [](SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) -> LONG {
        return SCARD_E_NO_SMARTCARD;
    },
    [](SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) -> LONG { return SCARD_E_NO_SMARTCARD; },
    [](SCARDHANDLE, DWORD) -> LONG { return SCARD_S_SUCCESS; },
    [](SCARDHANDLE) -> LONG { return SCARD_E_NO_SMARTCARD; },
    [](SCARDHANDLE, DWORD) -> LONG { return SCARD_S_SUCCESS; },
    [](SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) -> LONG {
        return SCARD_E_NO_SMARTCARD;
    },
    [](SCARDCONTEXT, DWORD timeout, SCARD_READERSTATE* states, DWORD count) -> LONG {
        bool first = false;
        for (DWORD i = 0; i < count; ++i) {
            if (states[i].dwCurrentState == SCARD_STATE_UNAWARE) {
                states[i].dwEventState = SCARD_STATE_EMPTY | SCARD_STATE_CHANGED;
                first = true;
            } else {
                states[i].dwEventState = states[i].dwCurrentState & ~SCARD_STATE_CHANGED;
            }
            states[i].cbAtr = 0;
        }
        if (first)
            return SCARD_S_SUCCESS;
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 20 ? timeout : 20));
        return SCARD_E_TIMEOUT;
    },
    [](SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE,
       LPDWORD) -> LONG { return SCARD_E_NO_SMARTCARD; },
    [](SCARDCONTEXT) -> LONG { return SCARD_S_SUCCESS; },
};

class LongReaderNames : public apitest::RootFixture {
protected:
    void SetUp() override
    {
        apitest::RootFixture::SetUp();
        m_previous = NIMBALib::installPcscApi(&kEmptyReaders);
    }
    void TearDown() override
    {
        apitest::RootFixture::TearDown(); // the listeners end with the library
        NIMBALib::installPcscApi(m_previous);
    }
    const NIMBALib::PcscApi* m_previous = nullptr;
};

TEST_F(LongReaderNames, NamesAgreeingIn64CharactersGetTwoSlotsEachDescribedByItsCutName)
{
    // Per process, so that parallel test programs never share a reader's block.
    const std::string stem = "Reader of process " + std::to_string(getpid()) + " ";
    const std::string longStem = stem + std::string(70 - stem.size(), 'x');
    const std::vector<std::string> names = {longStem + " 00 00", longStem + " 00 01",
                                            stem + "short 00 00"};
    g_readers.clear();
    for (const std::string& name : names)
        g_readers.append(name).push_back('\0');

    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID ids[4];
    CK_ULONG count = 4;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, ids, &count));
    ASSERT_EQ(3u, count);
    std::map<CK_SLOT_ID, std::string> readerOf;
    {
        CSlotListLock hold(*CSlotVector::ms_pSlots);
        for (CSlot* slot : *CSlotVector::ms_pSlots)
            readerOf[slot->Id()] = slot->ReaderName();
    }
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(names[i], readerOf[ids[i]]) << "the slot keeps the full name";
        CK_SLOT_INFO info{};
        ASSERT_EQ(CKR_OK, C_GetSlotInfo(ids[i], &info));
        std::string expected = names[i].substr(0, 64);
        expected.resize(64, ' ');
        EXPECT_EQ(expected, std::string(reinterpret_cast<char*>(info.slotDescription), 64));
        EXPECT_EQ(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, info.flags);
    }

    // Every rebuild finds each reader's own slot again: no new slot, no slot lost.
    CK_SLOT_ID again[4];
    count = 4;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, again, &count));
    ASSERT_EQ(3u, count);
    EXPECT_TRUE(std::equal(ids, ids + 3, again));
    {
        CSlotListLock hold(*CSlotVector::ms_pSlots);
        EXPECT_EQ(3, std::distance(CSlotVector::ms_pSlots->begin(), CSlotVector::ms_pSlots->end()));
    }
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

} // namespace
