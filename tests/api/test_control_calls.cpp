// The vendor calls' own rules, with no reader: which C_Control codes are carried out (a carried-out
// code reaches the slot look-up, any other is refused before it) and their trace lines; the
// argument tests that come before the slot; the calls that need no initialisation.
#include <cstring>
#include <map>
#include <string>

#include "ApiTestUtil.h"
#include "api/VendorCalls.h"
#include "pindialog/zetControlCodes.h"

namespace {

class ControlCalls : public apitest::RootFixture {};

// The carried-out codes and the trace line each writes of its own (null: none).
const std::map<CK_ULONG, const char*> kCarriedOut = {
    {CONTROL_SET_COMPLEXITY, "CONTROL_SET_COMPLEXITY"},
    {CONTROL_GET_COMPLEXITY, "CONTROL_GET_COMPLEXITY"},
    {CONTROL_SET_USER_MUST_CHANGE, "CONTROL_SET_USER_MUST_CHANGE"},
    {CONTROL_GET_USER_PIN_INFO, "CONTROL_GET_USER_PIN_INFO"},
    {CONTROL_GET_SO_PIN_INFO, "CONTROL_GET_SO_PIN_INFO"},
    {CONTROL_SET_TOKEN_LABEL, "CONTROL_SET_TOKEN_LABEL"},
    {CONTROL_WIPE_CARD_CONTENTS, nullptr},
    {CONTROL_CHECK_IF_FID_EXISTS, nullptr},
    {CONTROL_VERIFY_SO_PIN, nullptr},
    {CONTROL_SET_USER_HOW_MANY_DAYS, "CONTROL_SET_USER_HOW_MANY_DAYS"},
    {CONTROL_SET_USER_HOW_MANY_MINUTES, "CONTROL_SET_USER_HOW_MANY_MINUTES"},
    {CONTROL_GET_FIPS_MODE, "CONTROL_GET_FIPS_MODE"},
    {CONTROL_GET_NUM_OF_FINGRES_ENROLLED, "CONTROL_GET_NUM_OF_FINGRES_ENROLLED"},
    {CONTROL_GET_DIVERSIFY_DATA, "CONTROL_GET_DIVERSIFY_DATA"},
    {CONTROL_SET_DIVERSIFY_DATA, "CONTROL_SET_DIVERSIFY_DATA"},
    {CONTROL_SET_TOKEN_WRITE_PROTECTED, nullptr},
    {CONTROL_GET_VERIFICATION_TYPE, "CONTROL_GET_VERIFICATION_TYPE"},
    {CONTROL_SET_VERIFICATION_TYPE, "CONTROL_SET_VERIFICATION_TYPE"},
    // The card's verification type writes the line of the token's.
    {CONTROL_GET_CARD_VERIFICATION_TYPE, "CONTROL_GET_VERIFICATION_TYPE"},
    {CONTROL_GET_BIOMETRIC_TICKET, "CONTROL_GET_BIOMETRIC_TICKET"},
    {CONTROL_CHECK_IF_PIN_EXPIRED, "CONTROL_CHECK_IF_PIN_EXPIRED"},
    {CONTROL_SET_USER_MUST_CHANGE_AFTER_UNLOCK, "CONTROL_SET_USER_MUST_CHANGE_AFTER_UNLOCK"},
    {CONTROL_SET_USER_TO_PIN, "CONTROL_SET_USER_TO_PIN"},
    {CONTROL_GET_INFO_STRUCT, "CONTROL_GET_INFO_STRUCT"},
    {CONTROL_GET_DS_PIN_INFO, "CONTROL_GET_DS_PIN_INFO"},
    {CONTROL_GET_DS_PUK_INFO, "CONTROL_GET_DS_PUK_INFO"},
    {CONTROL_CHECK_IF_DS_IS_SUPPORTED, nullptr},
    {CONTROL_GET_DS_SYNCH_OPTION, nullptr},
    {CONTROL_REFRESH_CACHE_COUNTER_FROM_CARD, nullptr},
    {CONTROL_START_USING_MEMORY_CACHE_COUNTER, nullptr},
    {CONTROL_END_USING_MEMORY_CACHE_COUNTER, nullptr},
    {CONTROL_TOKEN_INITIALIZED, "CONTROL_TOKEN_INITIALIZED"},
};

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(ControlCalls, ExactlyTheTableCodesReachTheSlotAndWriteTheirLines)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    ASSERT_EQ(32u, kCarriedOut.size());
    unsigned char data[160] = {};
    for (CK_ULONG code = 0; code <= 0x100; ++code) {
        SCOPED_TRACE(code);
        const size_t mark = Trace().size();
        CK_ULONG length = 8;
        const CK_RV rv = C_Control(12345, code, data, &length);
        const std::string lines = TraceSince(mark);
        EXPECT_EQ(1u, Count(lines, "\n C_Control - 1"));
        const auto carried = kCarriedOut.find(code);
        if (carried == kCarriedOut.end()) {
            EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, rv);
            EXPECT_EQ(0u, Count(lines, "\n C_Control - CONTROL_"));
            continue;
        }
        EXPECT_EQ(CKR_SLOT_ID_INVALID, rv);
        const size_t own = carried->second == nullptr ? 0u : 1u;
        EXPECT_EQ(own, Count(lines, "\n C_Control - CONTROL_")) << lines;
        if (carried->second != nullptr) {
            EXPECT_EQ(1u, Count(lines, std::string("\n C_Control - ") + carried->second)) << lines;
        }
        // The upper 32 bits are not looked at.
        EXPECT_EQ(CKR_SLOT_ID_INVALID, C_Control(12345, code | (CK_ULONG{7} << 32), data, &length));
    }
    // A NULL length comes first, for every code.
    for (CK_ULONG code : {0x00UL, 0x09UL, 0x32UL, 0x4AUL, 0xFFFFFFFFUL})
        EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Control(12345, code, data, nullptr)) << code;
}

TEST_F(ControlCalls, TheOtherVendorCallsCheckWhatTheyCanBeforeTheSlot)
{
    unsigned char type = 0;
    unsigned char code[6] = {'1', '1', '1', '1', '1', '1'};
    CK_ULONG length = 8;
    // Not initialised.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Control(0, 0x09, code, nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetCardType(0, &type));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_DeactivateDS(0, code, 6));
    // The cache-counter calls need nothing and write no trace without a logger.
    EXPECT_EQ(CKR_OK, C_StartUsingMemoryCacheCounter());
    EXPECT_TRUE(g_useMemoryCacheCounter.load());
    EXPECT_EQ(CKR_OK, C_EndUsingMemoryCacheCounter());
    EXPECT_FALSE(g_useMemoryCacheCounter.load());
    // C_Control2 without C_Initialize: its argument and connection rules, no trace.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Control2(nullptr, CONTROL_GET_CHALLENGE, code, &length));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Control2("Reader", CONTROL_GET_CHALLENGE, code, nullptr));
    EXPECT_EQ(CKR_FUNCTION_FAILED,
              C_Control2("Reader", CONTROL_EXTERNAL_AUTHENTICATE, code, &length));
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_Control2("Reader", CONTROL_END_TRANSACTION, nullptr, &length));
    EXPECT_NE(CKR_OK, C_Control2("Reader", CONTROL_GET_CHALLENGE, code, &length));
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_Control2("Reader", CONTROL_END_TRANSACTION, nullptr, &length));
    EXPECT_EQ(std::string::npos, Trace().find("C_Control2"));

    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetCardType(12345, nullptr));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetCardType(12345, &type));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_ActivateDS(12345, code, 0));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_ActivateDS(12345, code, 17));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_ActivateDS(12345, code, 6));
    EXPECT_EQ(CKR_FUNCTION_FAILED,
              C_Control2("Reader", CONTROL_EXTERNAL_AUTHENTICATE, code, &length));
    const std::string trace = Trace();
    EXPECT_NE(std::string::npos, trace.find("\n==> C_GetCardType - Start "));
    EXPECT_NE(std::string::npos, trace.find("\nC_ActivateDS - Start "));
    EXPECT_NE(std::string::npos, trace.find("\n==> C_Control2 - Start"));
    EXPECT_NE(std::string::npos, trace.find("<== C_Control2 - End (code = 6)\n"));
}

// The signature switches hand the code to the card as it is: 1 to 16 bytes, the most a key
// object holds, reach the slot; no code, an empty one and 17 bytes or more (also a length whose
// low 32 bits would fit) are refused before it. Both calls alike.
TEST_F(ControlCalls, TheSignatureSwitchesTakeCodesOfOneToSixteenBytes)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    unsigned char code[32];
    std::memset(code, '1', sizeof code);
    const struct {
        unsigned char* code;
        CK_ULONG length;
        CK_RV expected;
    } cases[] = {
        {code, 1, CKR_SLOT_ID_INVALID},  {code, 6, CKR_SLOT_ID_INVALID},
        {code, 15, CKR_SLOT_ID_INVALID}, {code, 16, CKR_SLOT_ID_INVALID},
        {code, 0, CKR_ARGUMENTS_BAD},    {code, 17, CKR_ARGUMENTS_BAD},
        {code, 32, CKR_ARGUMENTS_BAD},   {code, (CK_ULONG{1} << 32) | 6, CKR_ARGUMENTS_BAD},
        {nullptr, 6, CKR_ARGUMENTS_BAD}, {nullptr, 0, CKR_ARGUMENTS_BAD},
    };
    const struct {
        const char* name;
        CK_RV (*call)(CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG);
    } calls[] = {{"C_ActivateDS", &C_ActivateDS}, {"C_DeactivateDS", &C_DeactivateDS}};
    for (const auto& call : calls)
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << call.name << " " << (c.code ? "code" : "NULL") << "/" << c.length);
            EXPECT_EQ(c.expected, call.call(12345, c.code, c.length));
        }
}

} // namespace
