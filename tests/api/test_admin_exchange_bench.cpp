// C_Control2 on the bench: the connection rules and the administrator-card exchange on a card
// whose SO key is a challenge-response DES key (the response computed here with OpenSSL, as an
// administrator card would), the PIN tool's road through C_InitPIN3, and the SO's rights an
// exchange leaves pending until a token transaction clears them.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildGuard.h"
#include "CardBenchTest.h"
#include "crypto/OpenSslDesResponse.h"
#include "NIMBAToken/NIMBAAdminCard.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "VendorBench.h"
#include "api/Globals.h"
#include "api/LoginCalls.h"
#include "api/SharedMemory.h"
#include "api/VendorCalls.h"
#include "pindialog/zetControlCodes.h"
#include "services/zetPkcs11.h"

namespace {

using namespace vendorbench;

// ---- the administrator-card exchange (the card's SO key is a challenge-response key) ----

const Bytes kSOKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                      0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

using testutil::DesResponse;

Bytes Record(const Bytes& response, const Bytes& secret)
{
    Bytes out{0x80, static_cast<unsigned char>(response.size())};
    out.insert(out.end(), response.begin(), response.end());
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(secret.size()));
    out.insert(out.end(), secret.begin(), secret.end());
    return out;
}

class AdminExchangeBench : public apitest::CardBenchTest {
protected:
    void TearDown() override
    {
        CK_ULONG zero = 0;
        C_Control2(kCardReader, CONTROL_END_TRANSACTION, nullptr, &zero);
        apitest::FinaliseAll();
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
    testkit::ChildGuard childGuard(child);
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

// What OnUserPinObject saw: the connection's and the transaction's results, and the step's
// (CKR_OK, or the code of the card error it raised).
struct CardStep {
    CK_RV connected = CKR_GENERAL_ERROR;
    CK_RV began = CKR_GENERAL_ERROR;
    CK_RV step = CKR_GENERAL_ERROR;
};

// Runs step on the card's user PIN object inside one card transaction, on a connection of its own
// outside any token, with the master file selected.
CardStep OnUserPinObject(const std::function<void(NimbaCardAPI&, KOInNIMBAPathFID&)>& step)
{
    CardStep seen;
    void* talker = nullptr;
    seen.connected = Control2CreateTalker(&talker, kCardReader, 600);
    if (seen.connected != CKR_OK) {
        if (talker != nullptr)
            Control2DestroyTalker(talker);
        return seen;
    }
    seen.began = Control2BeginTransaction(talker);
    try {
        NimbaCardAPI api(talker);
        unsigned char capabilities[4] = {};
        api.SetNimbaData(1, capabilities);
        api.SelectMF();
        KOInNIMBAPathFID user(NIMBAMFFID(), 0x20);
        step(api, user);
        seen.step = CKR_OK;
    } catch (const ckExcept& e) {
        seen.step = e.code;
    }
    Control2EndTransaction(talker);
    Control2DestroyTalker(talker);
    return seen;
}

// Whether the card still grants the SO's rights, asked on a connection of its own outside any
// token: a change of the user PIN (to `probe`) that only the SO may make.
bool SORightsOnCard(const char* probe)
{
    const CardStep seen = OnUserPinObject([probe](NimbaCardAPI& api, KOInNIMBAPathFID& user) {
        Bytes pin = Text(probe);
        IBaseCardAPI::CSecureMessaging sm(api);
        api.ChangePIN(user, pin.data(), pin.size(), false, nullptr, 0);
    });
    if (seen.connected != CKR_OK) {
        ADD_FAILURE() << "no connection to the card";
        return true;
    }
    EXPECT_EQ(CKR_OK, seen.began);
    return seen.step == CKR_OK;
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
            testkit::ChildGuard childGuard(child);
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
    const CardStep removed = OnUserPinObject([](NimbaCardAPI& api, KOInNIMBAPathFID& user) {
        api.DeleteFile(user);
        if (api.PinExists(user))
            throw ckeGeneralError();
    });
    ASSERT_EQ(CKR_OK, removed.connected);
    ASSERT_EQ(CKR_OK, removed.began);
    ASSERT_EQ(CKR_OK, removed.step);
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

} // namespace
