// The vendor calls on the bench: pcscd with the virtual reader, a simulated token card in
// "Virtual PCD 00 00" and nothing in "Virtual PCD 00 01". C_Control's command table, its
// argument checks and who may ask; the card type; the cache-counter flag; and C_Control2's
// connection rules and the administrator-card exchange on a card whose SO key is a
// challenge-response DES key (the response computed here with OpenSSL, as an administrator card
// would). Each suite runs in a bench of its own card (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NIMBAToken/NIMBAAdminCard.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "api/Globals.h"
#include "api/LoginCalls.h"
#include "api/SharedMemory.h"
#include "api/VendorCalls.h"
#include "pindialog/zetControlCodes.h"
#include "services/ZetPaths.h"
#include "services/zetPkcs11.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kCardReader[] = "Virtual PCD 00 00";
const char kEmptyReader[] = "Virtual PCD 00 01";

Bytes Text(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}

std::string ReadTrace()
{
    std::ifstream in(ZetPaths::LogFile(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class VendorBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("ZET_BENCH_DIR") == nullptr)
            GTEST_SKIP() << "runs only inside the card bench";
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_SLOT_ID ids[2];
        CK_ULONG count = 2;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, ids, &count));
        ASSERT_EQ(2u, count);
        m_card = ids[0];
        m_empty = ids[1];
    }
    void TearDown() override
    {
        while (sInitCount.load() > 0)
            C_Finalize(nullptr);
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

TEST_F(VendorBench, CommandsNotCarriedOutAndANullLengthAreRefusedBeforeAnySlotIsLookedUp)
{
    unsigned char data[8] = {};
    CK_ULONG length = sizeof data;
    for (CK_ULONG code : {0x09UL, 0x11UL, 0x4AUL, 0x4DUL, 0x64UL, 0xFFFFFFFFUL}) {
        SCOPED_TRACE(code);
        length = sizeof data;
        EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_Control(9999, code, data, &length));
        EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_Control(m_card, code, data, &length));
        EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Control(9999, code, data, nullptr));
    }
    for (CK_ULONG code : {0x00UL, 0x06UL, 0x32UL, 0x49UL})
        EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Control(m_card, code, data, nullptr)) << code;
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_Control(9999, CONTROL_TOKEN_INITIALIZED, data, &length));
    // Only the low 32 bits select the command.
    const CK_ULONG wide = (CK_ULONG{1} << 32) + CONTROL_GET_DIVERSIFY_DATA;
    length = 16;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Control(m_card, wide, data, &length));
    length = 8;
    EXPECT_EQ(C_Control(m_card, CONTROL_GET_DIVERSIFY_DATA, data, &length),
              C_Control(m_card, wide, data, &length));
    ExpectSlotListFree();
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Control(m_card, 0x09, data, nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED,
              C_Control(m_card, CONTROL_GET_FIPS_MODE, data, &length));
}

TEST_F(VendorBench, BuffersShorterThanTheCommandReadsOrWritesAreRefused)
{
    struct Case {
        const char* name;
        CK_ULONG command;
        Bytes data; // empty: NULL
        CK_ULONG length;
    } cases[] = {
        {"complexity of 151 bytes", CONTROL_SET_COMPLEXITY, Bytes(152), 151},
        {"complexity without data", CONTROL_SET_COMPLEXITY, {}, 152},
        {"days of 3 bytes", CONTROL_SET_USER_HOW_MANY_DAYS, Bytes(4), 3},
        {"days without data", CONTROL_SET_USER_HOW_MANY_DAYS, {}, 4},
        {"minutes of 3 bytes", CONTROL_SET_USER_HOW_MANY_MINUTES, Bytes(4), 3},
        {"info record of 3 bytes", CONTROL_GET_INFO_STRUCT, Bytes(4), 3},
        {"info record 1 in 23 bytes", CONTROL_GET_INFO_STRUCT, Bytes{1, 0, 0, 0}, 23},
        {"info record 2 in 88 bytes", CONTROL_GET_INFO_STRUCT, Bytes{2, 0, 0, 0}, 88},
        {"user PIN info of 1 byte", CONTROL_GET_USER_PIN_INFO, Bytes(3), 1},
        {"SO PIN info without data", CONTROL_GET_SO_PIN_INFO, {}, 3},
        {"label without data", CONTROL_SET_TOKEN_LABEL, {}, 32},
        {"diversification data of 16", CONTROL_GET_DIVERSIFY_DATA, Bytes(16), 16},
        {"FIPS mode into 0 bytes", CONTROL_GET_FIPS_MODE, Bytes(1), 0},
        {"verification type into 2", CONTROL_GET_VERIFICATION_TYPE, Bytes(2), 2},
        {"card verification type into 2", CONTROL_GET_CARD_VERIFICATION_TYPE, Bytes(2), 2},
        {"ticket without data", CONTROL_GET_BIOMETRIC_TICKET, {}, 72},
        {"expiry into 2", CONTROL_CHECK_IF_PIN_EXPIRED, Bytes(2), 2},
        {"user to PIN with data", CONTROL_SET_USER_TO_PIN, Bytes(1), 0},
        {"user to PIN with a length", CONTROL_SET_USER_TO_PIN, {}, 1},
        {"DS PIN info of 1 byte", CONTROL_GET_DS_PIN_INFO, Bytes(2), 1},
        {"initialised into 2", CONTROL_TOKEN_INITIALIZED, Bytes(2), 2},
        {"must change after unlock without data", CONTROL_SET_USER_MUST_CHANGE_AFTER_UNLOCK, {}, 1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CKR_ARGUMENTS_BAD, Control(c.command, c.data, c.length));
        ExpectSlotListFree();
    }
}

TEST_F(VendorBench, TheCardAnswersTheReadingCommandsInTheFormsTheToolReads)
{
    // PIN information: type 1, the tries the card counts; a wrong PIN lowers them.
    Bytes info(3, 0xEE);
    CK_ULONG length = info.size();
    ASSERT_EQ(CKR_OK, C_Control(m_card, CONTROL_GET_USER_PIN_INFO, info.data(), &length));
    EXPECT_EQ(KEY_TYPE_PIN, info[0]);
    const unsigned char userTries = info[1];
    EXPECT_GT(userTries, 0);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK,
              C_OpenSession(m_card, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    Bytes wrong = Text("9999");
    EXPECT_EQ(CKR_PIN_INCORRECT, C_Login(h, CKU_USER, wrong.data(), wrong.size()));
    EXPECT_EQ(userTries - 1, Tries(CONTROL_GET_USER_PIN_INFO));

    info.assign(3, 0xEE);
    length = info.size();
    ASSERT_EQ(CKR_OK, C_Control(m_card, CONTROL_GET_SO_PIN_INFO, info.data(), &length));
    EXPECT_EQ(1, info[0]);
    const unsigned char soTries = info[1];
    Bytes wrongSO = Text("00000000");
    length = wrongSO.size();
    EXPECT_NE(CKR_OK, C_Control(m_card, CONTROL_VERIFY_SO_PIN, wrongSO.data(), &length));
    EXPECT_EQ(soTries - 1, Tries(CONTROL_GET_SO_PIN_INFO));
    Bytes rightSO = Text("87654321");
    length = rightSO.size();
    EXPECT_EQ(CKR_OK, C_Control(m_card, CONTROL_VERIFY_SO_PIN, rightSO.data(), &length));
    EXPECT_EQ(soTries, Tries(CONTROL_GET_SO_PIN_INFO));
    // The check grants nothing: the wipe still asks for the SO's login.
    Bytes none;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Control(CONTROL_WIPE_CARD_CONTENTS, none, 0));

    Bytes one(1, 0xEE);
    length = 1;
    ASSERT_EQ(CKR_OK, C_Control(m_card, CONTROL_GET_FIPS_MODE, one.data(), &length));
    EXPECT_EQ(0, one[0]);
    EXPECT_EQ(1u, length);
    one[0] = 0xEE;
    ASSERT_EQ(CKR_OK, C_Control(m_card, CONTROL_TOKEN_INITIALIZED, one.data(), &length));
    EXPECT_EQ(1, one[0]);

    // Neither PIN reaches the trace.
    const std::string trace = ReadTrace();
    EXPECT_EQ(std::string::npos, trace.find("87654321"));
    EXPECT_EQ(std::string::npos, trace.find("3837363534333231"));
    EXPECT_NE(std::string::npos, trace.find("\n C_Control - CONTROL_GET_SO_PIN_INFO"));
    C_CloseSession(h);
}

TEST_F(VendorBench, TheLabelIsWrittenToTheCardAndSeenByTheTokenInformation)
{
    Bytes label(32, ' ');
    std::memcpy(label.data(), "vendor bench label", 18);
    Bytes shortLabel(label.begin(), label.begin() + 31);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, Control(CONTROL_SET_TOKEN_LABEL, shortLabel, 31));
    // The token information file is the SO's to write: without a login the card refuses.
    EXPECT_EQ(CKR_DEVICE_ERROR, Control(CONTROL_SET_TOKEN_LABEL, label, 32));
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK,
              C_OpenSession(m_card, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    Bytes so = Text("87654321");
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, so.data(), so.size()));
    ASSERT_EQ(CKR_OK, Control(CONTROL_SET_TOKEN_LABEL, label, 32));
    C_Logout(h);
    C_CloseSession(h);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(m_card, &info));
    EXPECT_EQ(0, std::memcmp(info.label, label.data(), 32));
    // A new initialisation reads it back from the card.
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    SetUp();
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(m_card, &info));
    EXPECT_EQ(0, std::memcmp(info.label, label.data(), 32));
}

TEST_F(VendorBench, TheTicketAndTheWipeNeedTheirLoginsAndNothingIsSentWithout)
{
    Bytes ticket(72, 0);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Control(CONTROL_GET_BIOMETRIC_TICKET, ticket, 72));
    Bytes none;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Control(CONTROL_WIPE_CARD_CONTENTS, none, 0));
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK,
              C_OpenSession(m_card, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    Bytes pin = Text("1234");
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin.data(), pin.size()));
    // A user's login is not the SO's.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Control(CONTROL_WIPE_CARD_CONTENTS, none, 0));
    CK_ULONG length = ticket.size();
    const CK_RV rv = C_Control(m_card, CONTROL_GET_BIOMETRIC_TICKET, ticket.data(), &length);
    EXPECT_NE(CKR_USER_NOT_LOGGED_IN, rv);
    // The token's card is still there and still initialised.
    Bytes one(1, 0);
    ASSERT_EQ(CKR_OK, Control(CONTROL_TOKEN_INITIALIZED, one, 1));
    C_CloseSession(h);
}

TEST_F(VendorBench, CardTypeOfTheTokenAndOfTheEmptyReaderWhileTheCardComesAndGoes)
{
    unsigned char type = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetCardType(9999, nullptr));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetCardType(9999, &type));
    ASSERT_EQ(CKR_OK, C_GetCardType(m_card, &type));
    EXPECT_EQ(1, type);
    type = 0;
    ASSERT_EQ(CKR_OK, C_GetCardType(m_empty, &type));
    EXPECT_EQ(0xFF, type);

    const char* pid = std::getenv("ZET_BENCH_SIM0_PID");
    ASSERT_NE(nullptr, pid);
    std::atomic<bool> done{false};
    std::thread events([&] {
        for (int i = 0; i < 2 && !done; ++i) {
            kill(static_cast<pid_t>(std::atol(pid)), SIGUSR1);
            usleep(900000);
            kill(static_cast<pid_t>(std::atol(pid)), SIGUSR2);
            usleep(900000);
        }
    });
    for (int i = 0; i < 1000; ++i) {
        unsigned char t = 0;
        const CK_RV rv = C_GetCardType(m_card, &t);
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_TOKEN_NOT_RECOGNIZED) << std::hex << rv;
        if (rv == CKR_OK) {
            EXPECT_TRUE(t == 1 || t == 0xFF) << int(t);
        }
        usleep(2000);
    }
    done = true;
    events.join();
}

TEST_F(VendorBench, SignatureSwitchesRefuseCodesNoKeyObjectHolds)
{
    Bytes code(17, '1');
    for (auto call : {&C_ActivateDS, &C_DeactivateDS}) {
        EXPECT_EQ(CKR_ARGUMENTS_BAD, call(m_card, code.data(), 0));
        EXPECT_EQ(CKR_ARGUMENTS_BAD, call(m_card, code.data(), 17));
        EXPECT_EQ(CKR_ARGUMENTS_BAD, call(m_card, nullptr, 6));
        EXPECT_EQ(CKR_SLOT_ID_INVALID, call(9999, code.data(), 6));
        ExpectSlotListFree();
    }
    const std::string trace = ReadTrace();
    EXPECT_NE(std::string::npos, trace.find("\nC_ActivateDS - Start "));
    EXPECT_NE(std::string::npos, trace.find("\nC_DeactivateDS - Start "));
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_ActivateDS(m_card, code.data(), 6));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetCardType(m_card, code.data()));
}

TEST_F(VendorBench, TheCacheCounterFlagOutlivesTheInitialisationAndNeedsNone)
{
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(CKR_OK, C_StartUsingMemoryCacheCounter());
    EXPECT_TRUE(g_useMemoryCacheCounter.load());
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    EXPECT_TRUE(g_useMemoryCacheCounter.load());
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_TRUE(g_useMemoryCacheCounter.load());
    EXPECT_EQ(CKR_OK, C_EndUsingMemoryCacheCounter());
    EXPECT_FALSE(g_useMemoryCacheCounter.load());
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    EXPECT_EQ(CKR_OK, C_EndUsingMemoryCacheCounter());
    const std::string trace = ReadTrace();
    EXPECT_NE(std::string::npos, trace.find("<== C_EndUsingMemoryCacheCounter - End\n"));
}

// ---- the administrator-card exchange (the card's SO key is a challenge-response key) ----

const Bytes kSOKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                      0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

Bytes DesResponse(const Bytes& key, const Bytes& challenge)
{
    Bytes full = key;
    while (full.size() < 24)
        full.insert(full.end(), key.begin(), key.begin() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, full.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(16);
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, challenge.data(), 8);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(8);
    return out;
}

Bytes Record(const Bytes& response, const Bytes& secret)
{
    Bytes out{0x80, static_cast<unsigned char>(response.size())};
    out.insert(out.end(), response.begin(), response.end());
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(secret.size()));
    out.insert(out.end(), secret.begin(), secret.end());
    return out;
}

class AdminExchangeBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("ZET_BENCH_DIR") == nullptr)
            GTEST_SKIP() << "runs only inside the card bench";
    }
    void TearDown() override
    {
        CK_ULONG zero = 0;
        C_Control2(kCardReader, CONTROL_END_TRANSACTION, nullptr, &zero);
        while (sInitCount.load() > 0)
            C_Finalize(nullptr);
    }
    CK_RV Send(CK_ULONG command, Bytes data, CK_ULONG length)
    {
        return C_Control2(kCardReader, command, data.empty() ? nullptr : data.data(), &length);
    }
    CK_RV Send(CK_ULONG command, Bytes data) { return Send(command, data, data.size()); }
    Bytes Challenge()
    {
        Bytes challenge(8, 0);
        CK_ULONG length = challenge.size();
        EXPECT_EQ(CKR_OK,
                  C_Control2(kCardReader, CONTROL_GET_CHALLENGE, challenge.data(), &length));
        return challenge;
    }
};

TEST_F(AdminExchangeBench, TheKeptConnectionFollowsItsRules)
{
    const Bytes eight(8, 0x11);
    struct Step {
        CK_ULONG command;
        Bytes data;
        CK_ULONG length;
        CK_RV rv;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"9 without 5", {{CONTROL_EXTERNAL_AUTHENTICATE, eight, 8, CKR_FUNCTION_FAILED}}},
        {"0x11 without 5", {{CONTROL_END_TRANSACTION, {}, 0, CKR_FUNCTION_FAILED}}},
        {"5 of 129 bytes releases",
         {{CONTROL_GET_CHALLENGE, Bytes(129), 129, CKR_ARGUMENTS_BAD},
          {CONTROL_END_TRANSACTION, {}, 0, CKR_FUNCTION_FAILED}}},
        {"5 of 0 bytes",
         {{CONTROL_GET_CHALLENGE, Bytes(8), 0, CKR_ARGUMENTS_BAD},
          {CONTROL_END_TRANSACTION, {}, 0, CKR_FUNCTION_FAILED}}},
        {"5 then 0x11 twice",
         {{CONTROL_GET_CHALLENGE, Bytes(8), 8, CKR_OK},
          {CONTROL_END_TRANSACTION, {}, 0, CKR_OK},
          {CONTROL_END_TRANSACTION, {}, 0, CKR_FUNCTION_FAILED}}},
        {"6 with only the new PIN",
         {{CONTROL_GET_CHALLENGE, Bytes(8), 8, CKR_OK},
          {CONTROL_EXTERNAL_AUTHENTICATE_AND_UNBLOCK_USER_PIN,
           {0x82, 0x01, 0x31},
           3,
           CKR_ARGUMENTS_BAD},
          {CONTROL_END_TRANSACTION, {}, 0, CKR_FUNCTION_FAILED}}},
        {"9 with no data",
         {{CONTROL_GET_CHALLENGE, Bytes(8), 8, CKR_OK},
          {CONTROL_EXTERNAL_AUTHENTICATE, {}, 8, CKR_ARGUMENTS_BAD},
          {CONTROL_END_TRANSACTION, {}, 0, CKR_FUNCTION_FAILED}}},
        {"a code not carried out",
         {{CONTROL_GET_CHALLENGE, Bytes(8), 8, CKR_OK},
          {0x0A, {}, 0, CKR_FUNCTION_NOT_SUPPORTED},
          {CONTROL_END_TRANSACTION, {}, 0, CKR_FUNCTION_FAILED}}},
        {"a second 5 replaces the first",
         {{CONTROL_GET_CHALLENGE, Bytes(8), 8, CKR_OK},
          {CONTROL_GET_CHALLENGE, Bytes(8), 8, CKR_OK},
          {CONTROL_END_TRANSACTION, {}, 0, CKR_OK}}},
        {"0x10 with data",
         {{CONTROL_CLEAR_EXTERNAL_AUTHENTICATE, Bytes(1), 1, CKR_ARGUMENTS_BAD},
          {CONTROL_END_TRANSACTION, {}, 0, CKR_FUNCTION_FAILED}}},
        {"0x10 alone",
         {{CONTROL_CLEAR_EXTERNAL_AUTHENTICATE, {}, 0, CKR_OK},
          {CONTROL_END_TRANSACTION, {}, 0, CKR_FUNCTION_FAILED}}},
        {"a wrong response",
         {{CONTROL_GET_CHALLENGE, Bytes(8), 8, CKR_OK},
          {CONTROL_EXTERNAL_AUTHENTICATE, eight, 8, CKR_PIN_INCORRECT},
          {CONTROL_END_TRANSACTION, {}, 0, CKR_FUNCTION_FAILED}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step& s : c.steps)
            EXPECT_EQ(s.rv, Send(s.command, s.data, s.length)) << std::hex << s.command;
    }
    unsigned char data[8];
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Control2(nullptr, CONTROL_GET_CHALLENGE, data, nullptr));
    CK_ULONG length = 8;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Control2(nullptr, CONTROL_GET_CHALLENGE, data, &length));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Control2(kCardReader, CONTROL_GET_CHALLENGE, data, nullptr));
    EXPECT_NE(CKR_OK, C_Control2(kEmptyReader, CONTROL_GET_CHALLENGE, data, &length));
    // No C_Initialize, so no trace was written.
    EXPECT_EQ(std::string::npos, ReadTrace().find("C_Control2"));
}

TEST_F(AdminExchangeBench, UnblockThroughTheLibraryThenTheUserLogsInWithTheNewPin)
{
    const Bytes challenge = Challenge();
    const Bytes newPin = Text("4071");
    ASSERT_EQ(CKR_OK, Send(CONTROL_EXTERNAL_AUTHENTICATE_AND_UNBLOCK_USER_PIN,
                           Record(DesResponse(kSOKey, challenge), newPin)));
    // The kept connection is gone.
    EXPECT_EQ(CKR_FUNCTION_FAILED, Send(CONTROL_END_TRANSACTION, {}, 0));

    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID ids[2];
    CK_ULONG count = 2;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &count));
    ASSERT_GE(count, 1u);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK,
              C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    Bytes old = Text("1234");
    EXPECT_EQ(CKR_PIN_INCORRECT, C_Login(h, CKU_USER, old.data(), old.size()));
    Bytes pin = newPin;
    EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, pin.data(), pin.size()));
    // Through C_Control2 under the trace now: no response or PIN bytes in it.
    const Bytes again = Challenge();
    const Bytes response = DesResponse(kSOKey, again);
    EXPECT_EQ(CKR_PIN_INVALID, Send(CONTROL_EXTERNAL_AUTHENTICATE_AND_UNBLOCK_USER_PIN,
                                    Record(response, Text("1"))));
    const std::string trace = ReadTrace();
    EXPECT_NE(std::string::npos, trace.find("C_Control2 - CONTROL_GET_CHALLENGE"));
    std::ostringstream hex;
    for (unsigned char b : response)
        hex << std::hex << (b >> 4) << (b & 15);
    EXPECT_EQ(std::string::npos, trace.find(hex.str()));
    EXPECT_EQ(std::string::npos, trace.find("4071"));
}

TEST_F(AdminExchangeBench, InitialiseThePinAndTheTokenInformationSaysSo)
{
    const Bytes newPin = Text("8306");
    ASSERT_EQ(CKR_OK, Send(CONTROL_EXTERNAL_AUTHENTICATE_AND_INIT_USER_PIN,
                           Record(DesResponse(kSOKey, Challenge()), newPin)));
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID ids[2];
    CK_ULONG count = 2;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &count));
    ASSERT_GE(count, 1u);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(ids[0], &info));
    EXPECT_NE(0u, info.flags & CKF_USER_PIN_INITIALIZED);
    EXPECT_EQ(0u, info.flags & CKF_USER_PIN_TO_BE_CHANGED);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK,
              C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    Bytes pin = newPin;
    EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, pin.data(), pin.size()));
}

TEST_F(AdminExchangeBench, ANewSOKeyServesTheNextExchangeAndTheOldOneNoLonger)
{
    const Bytes next = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    ASSERT_EQ(CKR_OK, Send(CONTROL_EXTERNAL_AUTHENTICATE_AND_CHANGE_CHAL_RESP_SO_PIN,
                           Record(DesResponse(kSOKey, Challenge()), next)));
    EXPECT_EQ(CKR_PIN_INCORRECT,
              Send(CONTROL_EXTERNAL_AUTHENTICATE, DesResponse(kSOKey, Challenge())));
    // Back to the first key, authenticated under the new one.
    ASSERT_EQ(CKR_OK, Send(CONTROL_EXTERNAL_AUTHENTICATE_AND_CHANGE_CHAL_RESP_SO_PIN,
                           Record(DesResponse(next, Challenge()), kSOKey)));
    EXPECT_EQ(CKR_OK, Send(CONTROL_EXTERNAL_AUTHENTICATE, DesResponse(kSOKey, Challenge())));
}

TEST_F(AdminExchangeBench, BetweenChallengeAndResponseNoOtherProcessReachesTheCard)
{
    Bytes challenge = Challenge();
    int done[2];
    ASSERT_EQ(0, pipe(done));
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // Its own exchange waits for the card's transaction to end.
        unsigned char own[8];
        CK_ULONG length = sizeof own;
        CK_RV rv = C_Control2(kCardReader, CONTROL_GET_CHALLENGE, own, &length);
        CK_ULONG zero = 0;
        if (rv == CKR_OK)
            rv = C_Control2(kCardReader, CONTROL_END_TRANSACTION, nullptr, &zero);
        const unsigned char answer = rv == CKR_OK ? 1 : 2;
        (void)!write(done[1], &answer, 1);
        _exit(0);
    }
    close(done[1]);
    pollfd wait{done[0], POLLIN, 0};
    EXPECT_EQ(0, poll(&wait, 1, 700)) << "the other process reached the card";
    EXPECT_EQ(CKR_PIN_INCORRECT, Send(CONTROL_EXTERNAL_AUTHENTICATE, Bytes(8, 0x5A)));
    unsigned char answer = 0;
    wait.revents = 0;
    ASSERT_EQ(1, poll(&wait, 1, 60000)) << "the other process never got the card";
    ASSERT_EQ(1, read(done[0], &answer, 1));
    EXPECT_EQ(1, answer);
    close(done[0]);
    int status = 0;
    waitpid(child, &status, 0);
}

TEST_F(AdminExchangeBench, TwoThreadsExchangeOneAtATime)
{
    std::atomic<int> failures{0};
    auto exchange = [&] {
        for (int i = 0; i < 10; ++i) {
            Bytes challenge(8, 0);
            CK_ULONG length = 8;
            if (C_Control2(kCardReader, CONTROL_GET_CHALLENGE, challenge.data(), &length) != CKR_OK)
                continue; // the other thread's 5 may have replaced this one's: start again
            CK_ULONG zero = 0;
            const CK_RV rv = C_Control2(kCardReader, CONTROL_END_TRANSACTION, nullptr, &zero);
            if (rv != CKR_OK && rv != CKR_FUNCTION_FAILED)
                ++failures;
        }
    };
    std::thread a(exchange), b(exchange);
    a.join();
    b.join();
    EXPECT_EQ(0, failures.load());
}

// Whether the card still grants the SO's rights, asked on a connection of its own outside any
// token: a change of the user PIN (to `probe`) that only the SO may make.
bool SORightsOnCard(const char* probe)
{
    void* talker = nullptr;
    if (Control2CreateTalker(&talker, kCardReader, 600) != CKR_OK) {
        ADD_FAILURE() << "no connection to the card";
        if (talker != nullptr)
            Control2DestroyTalker(talker);
        return true;
    }
    EXPECT_EQ(CKR_OK, Control2BeginTransaction(talker));
    bool changed = false;
    try {
        NimbaCardAPI api(talker);
        unsigned char capabilities[4] = {};
        api.SetNimbaData(1, capabilities);
        api.SelectMF();
        KOInNIMBAPathFID user(NIMBAMFFID(), 0x20);
        Bytes pin = Text(probe);
        IBaseCardAPI::CSecureMessaging sm(api);
        api.ChangePIN(user, pin.data(), pin.size(), false, nullptr, 0);
        changed = true;
    } catch (const ckExcept&) {
    }
    Control2EndTransaction(talker);
    Control2DestroyTalker(talker);
    return changed;
}

// The reader's "SO authentication pending" mark, as every process's token reads it.
bool MarkedPending()
{
    CSharedMemory block(kCardReader, sizeof(ReaderBlock), 1);
    return block.SOAuthenticationPending();
}

CK_SLOT_ID InitialisedCardSlot()
{
    EXPECT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID ids[2];
    CK_ULONG count = 2;
    EXPECT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &count));
    EXPECT_GE(count, 1u);
    return ids[0];
}

// The PIN tool's road: 5, 9 (the SO's rights stay on the card while the connection goes), then
// the PIN change through the token calls, which uses those rights and clears them at its end.
TEST_F(AdminExchangeBench, ChallengeAuthenticateThenInitPin3SetsThePinAndLeavesNoSORights)
{
    const CK_SLOT_ID slot = InitialisedCardSlot();
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK,
              C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    ASSERT_EQ(CKR_OK, Send(CONTROL_EXTERNAL_AUTHENTICATE, DesResponse(kSOKey, Challenge())));
    EXPECT_TRUE(MarkedPending());
    Bytes pin = Text("5317");
    ASSERT_EQ(CKR_OK, C_InitPIN3(h, pin.data(), pin.size(), KEY_TYPE_PIN, 0));
    // Right after the call, before any other token transaction: nothing left.
    EXPECT_FALSE(MarkedPending());
    EXPECT_FALSE(SORightsOnCard("2468"));
    EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, pin.data(), pin.size()));
    C_Logout(h);
    // Without the exchange the same call is the card's to refuse.
    Bytes again = Text("6420");
    EXPECT_NE(CKR_OK, C_InitPIN3(h, again.data(), again.size(), KEY_TYPE_PIN, 0));
    EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, pin.data(), pin.size()));
    C_CloseSession(h);
    // A PIN the rules refuse ends the step all the same: no rights left.
    ASSERT_EQ(CKR_OK, C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    ASSERT_EQ(CKR_OK, Send(CONTROL_EXTERNAL_AUTHENTICATE, DesResponse(kSOKey, Challenge())));
    Bytes refused = Text("1");
    EXPECT_EQ(CKR_PIN_INVALID, C_InitPIN3(h, refused.data(), refused.size(), KEY_TYPE_PIN, 0));
    EXPECT_FALSE(MarkedPending());
    EXPECT_FALSE(SORightsOnCard("2468"));
    C_CloseSession(h);
}

// 5 and 9 alone: the rights stay on the card until a token's next transaction on the reader
// (of this process or another), or until 0x10, clears them.
TEST_F(AdminExchangeBench, RightsLeftByAnExternalAuthenticationGoWithTheNextTokenTransaction)
{
    const CK_SLOT_ID slot = InitialisedCardSlot();
    struct Case {
        const char* name;
        bool inChild; // 5 and 9 run by another process that ends without clearing
        std::function<void()> next;
    } cases[] = {
        {"a token transaction of this process", false,
         [&] {
             Bytes info(3, 0);
             CK_ULONG length = info.size();
             EXPECT_EQ(CKR_OK, C_Control(slot, CONTROL_GET_USER_PIN_INFO, info.data(), &length));
         }},
        {"after another process's exchange", true,
         [&] {
             CK_TOKEN_INFO info{};
             EXPECT_EQ(CKR_OK, C_GetTokenInfo(slot, &info));
             CK_SESSION_HANDLE h = 0;
             EXPECT_EQ(CKR_OK, C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
             Bytes wrong = Text("0000");
             C_Login(h, CKU_USER, wrong.data(), wrong.size());
             C_CloseSession(h);
         }},
        {"command 0x10", false,
         [&] { EXPECT_EQ(CKR_OK, Send(CONTROL_CLEAR_EXTERNAL_AUTHENTICATE, {}, 0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.inChild) {
            const pid_t child = fork();
            ASSERT_NE(-1, child);
            if (child == 0) {
                Bytes challenge(8);
                CK_ULONG length = 8;
                CK_RV rv =
                    C_Control2(kCardReader, CONTROL_GET_CHALLENGE, challenge.data(), &length);
                Bytes response = DesResponse(kSOKey, challenge);
                length = response.size();
                if (rv == CKR_OK)
                    rv = C_Control2(kCardReader, CONTROL_EXTERNAL_AUTHENTICATE, response.data(),
                                    &length);
                _exit(rv == CKR_OK ? 0 : 1);
            }
            int status = -1;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else {
            ASSERT_EQ(CKR_OK,
                      Send(CONTROL_EXTERNAL_AUTHENTICATE, DesResponse(kSOKey, Challenge())));
        }
        EXPECT_TRUE(MarkedPending());
        // The rights are there (the probe uses them: the PIN becomes 2468).
        EXPECT_TRUE(SORightsOnCard("2468"));
        c.next();
        EXPECT_FALSE(MarkedPending());
        EXPECT_FALSE(SORightsOnCard("1357"));
    }
}

// 5 then 8 on a card that lost its user PIN object: the object is made with the given PIN, and
// the token of a new initialisation logs in with it.
TEST_F(AdminExchangeBench, InitialisingOnACardWithoutTheUserPinCreatesIt)
{
    // The SO's rights of an exchange remove the object (on a connection outside any token).
    ASSERT_EQ(CKR_OK, Send(CONTROL_EXTERNAL_AUTHENTICATE, DesResponse(kSOKey, Challenge())));
    void* talker = nullptr;
    ASSERT_EQ(CKR_OK, Control2CreateTalker(&talker, kCardReader, 600));
    ASSERT_EQ(CKR_OK, Control2BeginTransaction(talker));
    CK_RV removed = CKR_OK;
    try {
        NimbaCardAPI api(talker);
        unsigned char capabilities[4] = {};
        api.SetNimbaData(1, capabilities);
        api.SelectMF();
        KOInNIMBAPathFID user(NIMBAMFFID(), 0x20);
        api.DeleteFile(user);
        if (api.PinExists(user))
            removed = CKR_GENERAL_ERROR;
    } catch (const ckExcept& e) {
        removed = e.code;
    }
    Control2EndTransaction(talker);
    Control2DestroyTalker(talker);
    ASSERT_EQ(CKR_OK, removed);
    ASSERT_EQ(CKR_OK, Send(CONTROL_CLEAR_EXTERNAL_AUTHENTICATE, {}, 0));

    const Bytes newPin = Text("9182");
    ASSERT_EQ(CKR_OK, Send(CONTROL_EXTERNAL_AUTHENTICATE_AND_INIT_USER_PIN,
                           Record(DesResponse(kSOKey, Challenge()), newPin)));
    EXPECT_FALSE(SORightsOnCard("2468"));
    const CK_SLOT_ID slot = InitialisedCardSlot();
    CK_TOKEN_INFO info{};
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(slot, &info));
    EXPECT_NE(0u, info.flags & CKF_USER_PIN_INITIALIZED);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    Bytes pin = newPin;
    EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, pin.data(), pin.size()));
    C_CloseSession(h);
}

// ---- what another process's token sees ----

// Runs this program again (a process of its own, with its own C_Initialize) on the peer test,
// which checks the token information against what the environment says; true when it passed.
bool AnotherProcessSees(const std::string& label, int dsDeactivated)
{
    const pid_t child = fork();
    if (child == -1)
        return false;
    if (child == 0) {
        setenv("ZET_PEER_LABEL", label.c_str(), 1);
        setenv("ZET_PEER_DS", std::to_string(dsDeactivated).c_str(), 1);
        execl("/proc/self/exe", "peer", "--gtest_filter=VendorPeer.*", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    if (waitpid(child, &status, 0) != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The other process: the label (32 characters) and, unless ZET_PEER_DS is -1, the DS application's
// state in the flags, as C_GetTokenInfo of a new initialisation gives them.
TEST(VendorPeer, TheTokenInformationAsAnotherProcessSeesIt)
{
    const char* label = std::getenv("ZET_PEER_LABEL");
    const char* ds = std::getenv("ZET_PEER_DS");
    if (label == nullptr || ds == nullptr)
        GTEST_SKIP() << "started by the bench tests only";
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID ids[2];
    CK_ULONG count = 2;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &count));
    ASSERT_GE(count, 1u);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(ids[0], &info));
    if (*label != '\0') {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 32), label);
    }
    if (std::atoi(ds) >= 0) {
        EXPECT_EQ((info.flags & 0x80000000UL) != 0, std::atoi(ds) == 1);
    }
    C_Finalize(nullptr);
}

std::string PaddedLabel(const char* text)
{
    std::string label(text);
    label.resize(32, ' ');
    return label;
}

TEST_F(VendorBench, LabelAndDiversificationDataAreSeenByAnotherProcess)
{
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK,
              C_OpenSession(m_card, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    Bytes so = Text("87654321");
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, so.data(), so.size()));
    for (const char* text : {"first of two labels", "the second label"}) {
        SCOPED_TRACE(text);
        const std::string label = PaddedLabel(text);
        Bytes bytes(label.begin(), label.end());
        ASSERT_EQ(CKR_OK, Control(CONTROL_SET_TOKEN_LABEL, bytes, 32));
        CK_TOKEN_INFO info{};
        ASSERT_EQ(CKR_OK, C_GetTokenInfo(m_card, &info));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 32), label);
        EXPECT_TRUE(AnotherProcessSees(label, -1));
    }
    EXPECT_FALSE(AnotherProcessSees(PaddedLabel("a label never written"), -1))
        << "the peer check passes whatever it sees";

    // Diversification data: written, read back here and by a new initialisation.
    const Bytes written = {0xD1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    Bytes data = written;
    Bytes seven(written.begin(), written.begin() + 7);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, Control(CONTROL_SET_DIVERSIFY_DATA, seven, 7));
    ASSERT_EQ(CKR_OK, Control(CONTROL_SET_DIVERSIFY_DATA, data, 8));
    C_Logout(h);
    C_CloseSession(h);
    Bytes read(8, 0);
    CK_ULONG length = 8;
    ASSERT_EQ(CKR_OK, C_Control(m_card, CONTROL_GET_DIVERSIFY_DATA, read.data(), &length));
    EXPECT_EQ(8u, length);
    EXPECT_EQ(written, read);
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    SetUp();
    read.assign(8, 0);
    length = 8;
    ASSERT_EQ(CKR_OK, C_Control(m_card, CONTROL_GET_DIVERSIFY_DATA, read.data(), &length));
    EXPECT_EQ(written, read);
}

// A card whose DS application is active, with the activation code "111111" and the deactivation
// code "222222" (the bench's card of api.bench.VendorSignatureSwitches).
class VendorDSBench : public VendorBench {};

TEST_F(VendorDSBench, SignatureSwitchesChangeTheStateHereAndInAnotherProcess)
{
    auto deactivated = [&] {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(CKR_OK, C_GetTokenInfo(m_card, &info));
        return (info.flags & 0x80000000UL) != 0;
    };
    ASSERT_FALSE(deactivated());
    Bytes code(17, '2');
    for (auto call : {&C_ActivateDS, &C_DeactivateDS}) {
        EXPECT_EQ(CKR_ARGUMENTS_BAD, call(m_card, code.data(), 0));
        EXPECT_EQ(CKR_ARGUMENTS_BAD, call(m_card, code.data(), 17));
    }
    Bytes wrong = Text("999999");
    EXPECT_EQ(CKR_PIN_INCORRECT, C_DeactivateDS(m_card, wrong.data(), wrong.size()));
    EXPECT_FALSE(deactivated());
    Bytes deactivation = Text("222222");
    ASSERT_EQ(CKR_OK, C_DeactivateDS(m_card, deactivation.data(), deactivation.size()));
    EXPECT_TRUE(deactivated());
    EXPECT_TRUE(AnotherProcessSees("", 1));

    EXPECT_EQ(CKR_PIN_INCORRECT, C_ActivateDS(m_card, wrong.data(), wrong.size()));
    EXPECT_TRUE(deactivated());
    Bytes activation = Text("111111");
    ASSERT_EQ(CKR_OK, C_ActivateDS(m_card, activation.data(), activation.size()));
    EXPECT_FALSE(deactivated());
    EXPECT_TRUE(AnotherProcessSees("", 0));
    // The deactivation code serves once: the card refuses it now.
    EXPECT_EQ(CKR_PIN_LOCKED, C_DeactivateDS(m_card, deactivation.data(), deactivation.size()));
    EXPECT_FALSE(deactivated());
    // A new initialisation reads the state from the card.
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    SetUp();
    EXPECT_FALSE(deactivated());
}

} // namespace
