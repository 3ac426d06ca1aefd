#pragma once
// What the vendor-call bench tests share: the bench's readers (a simulated token card in
// "Virtual PCD 00 00", nothing in "Virtual PCD 00 01"), the trace, and the fixture of a library
// initialised over the two slots.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "CardBenchTest.h"
#include "api/Globals.h"
#include "api/VendorCalls.h"
#include "services/ZetPaths.h"
#include "services/zetPkcs11.h"

namespace vendorbench {

using Bytes = std::vector<unsigned char>;

constexpr char kCardReader[] = "Virtual PCD 00 00";
constexpr char kEmptyReader[] = "Virtual PCD 00 01";

inline Bytes Text(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}

inline std::string ReadTrace()
{
    std::ifstream in(ZetPaths::LogFile(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class VendorBench : public apitest::CardBenchTest {
protected:
    void SetUp() override
    {
        CardBenchTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_SLOT_ID ids[2];
        CK_ULONG count = 2;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, ids, &count));
        ASSERT_EQ(2u, count);
        m_card = ids[0];
        m_empty = ids[1];
    }
    CK_RV Control(CK_ULONG command, Bytes& data, CK_ULONG length)
    {
        return C_Control(m_card, command, data.empty() ? nullptr : data.data(), &length);
    }
    // The slot list is free again: another thread's slot call comes back.
    void ExpectSlotListFree()
    {
        auto other = std::async(std::launch::async, [this] {
            CK_SLOT_INFO info{};
            return C_GetSlotInfo(m_card, &info);
        });
        ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(60)))
            << "the slot list stayed locked";
        EXPECT_EQ(CKR_OK, other.get());
    }
    unsigned char Tries(CK_ULONG command)
    {
        Bytes info(3, 0xEE);
        CK_ULONG length = info.size();
        EXPECT_EQ(CKR_OK, C_Control(m_card, command, info.data(), &length));
        return info[1];
    }
    CK_SLOT_ID m_card = 0;
    CK_SLOT_ID m_empty = 0;
};

} // namespace vendorbench
