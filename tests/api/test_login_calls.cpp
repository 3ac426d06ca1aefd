// The login, logout and PIN calls over the simulated token card in-process, with no PIN dialog
// library installed: the PIN arguments each call refuses before the token (and the special
// "NULL" PIN), the token's login states as the calls answer them, the logout of every session,
// the vendor-code remap that logs a real session out, the logout-on-failure rule of C_Login2 and
// C_LoginWithTicket, the PIN change and initialisation calls, and the token initialisation's
// argument checks. No PIN reaches the trace.
#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/hmac.h>

#include <functional>
#include <string>
#include <vector>

#include "LoginTestUtil.h"
#include "api/CallFrame.h"
#include "api/LoginDialog.h"
#include "api/VendorCalls.h"
#include "objects/CodeOf.h"
#include "pindialog/zetControlCodes.h"

namespace {

using apitest::LoginFixture;

TEST(SpecialPin, OnlyTheFourLettersWithOrWithoutOneZeroByteStandForNoPin)
{
    const struct {
        const char* bytes;
        unsigned long length;
        bool special;
    } cases
        [] =
            {
                {"NULL", 4, true},   {"NULL\0", 5, true},  {nullptr, 0, false},
                {nullptr, 4, false}, {"NULL", 3, false},   {"NULL\0\0", 6, false},
                {"NULLx", 5, false}, // a fifth byte that is not zero
                {"null", 4, false},  {"Null\0", 5, false}, {"NULL", 0, false},
            };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.bytes ? c.bytes : "(null)") << "/" << c.length);
        EXPECT_EQ(c.special, CheckIfNULLPinWasPassed(
                                 reinterpret_cast<const unsigned char*>(c.bytes), c.length));
    }
}

TEST(FipsPinResponse, IsTheHmacSha1OfTheChallengeUnderThePinsKeyBlock)
{
    const unsigned char challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (unsigned int length : {0u, 1u, 4u, 8u, 24u, 63u, 64u}) {
        SCOPED_TRACE(length);
        Bytes pin(length);
        for (unsigned int i = 0; i < length; ++i)
            pin[i] = static_cast<uint8_t>('0' + i % 10);
        // The key block: the PIN, its length byte where there is room, zeros.
        Bytes block(64, 0);
        std::copy(pin.begin(), pin.end(), block.begin());
        if (length < 64)
            block[length] = static_cast<uint8_t>(length);
        unsigned char expected[20];
        unsigned int expectedLength = 0;
        ASSERT_NE(nullptr,
                  HMAC(EVP_sha1(), block.data(), 64, challenge, 8, expected, &expectedLength));
        unsigned char response[21];
        std::memset(response, 0xEE, sizeof response);
        PrepareFIPSPinResponse(challenge, pin.data(), length, response);
        EXPECT_EQ(Bytes(expected, expected + 20), Bytes(response, response + 20));
        EXPECT_EQ(0xEE, response[20]);
    }
    Bytes tooLong(65, '1');
    unsigned char response[20] = {};
    EXPECT_EQ(CKR_PIN_LEN_RANGE,
              CodeOf([&] { PrepareFIPSPinResponse(challenge, tooLong.data(), 65, response); }));
}

TEST(HostPseudoRandom, NeverWritesAZeroByteNorPastItsLength)
{
    Bytes out(4097, 0);
    GenerateHostPseudoRandom(4096, out.data());
    EXPECT_EQ(out.end() - 1, std::find(out.begin(), out.end(), 0));
    Bytes other(4096, 0);
    GenerateHostPseudoRandom(4096, other.data());
    EXPECT_NE(Bytes(out.begin(), out.end() - 1), other);
    GenerateHostPseudoRandom(0, nullptr);
}

class LoginCalls : public LoginFixture {
protected:
    void TearDown() override
    {
        ExpectNoPinInTrace();
        LoginFixture::TearDown();
    }
    void RestoreTries() { Key(0x20)->key.remaining = Key(0x20)->key.maxTries; }
};

using LoginCall = std::function<CK_RV(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)>;

TEST_F(LoginCalls, PinArgumentsAreRefusedBeforeTheCardAndTheSpecialPinAsksForADialog)
{
    const LoginCall login = [](CK_SESSION_HANDLE h, CK_BYTE_PTR p, CK_ULONG n) {
        return C_Login(h, CKU_USER, p, n);
    };
    const LoginCall login3 = [](CK_SESSION_HANDLE h, CK_BYTE_PTR p, CK_ULONG n) {
        return C_Login3(h, CKU_USER, p, n);
    };
    const LoginCall login2 = [](CK_SESSION_HANDLE h, CK_BYTE_PTR p, CK_ULONG n) {
        return C_Login2(h, CKU_USER, p, n);
    };
    const std::string wrong24(24, '5');
    const std::string long25(25, '5');
    const struct {
        const char* what;
        const LoginCall* call;
        bool nullPin;
        std::string pin;
        CK_ULONG length;
        CK_RV expected;
        bool tryUsed; // the card was asked (and counted a wrong PIN)
    } cases[] = {
        // C_Login: no dialog library, so every way of giving no PIN fails without the card.
        {"login, PIN of length 0", &login, false, "1", 0, CKR_ARGUMENTS_BAD, false},
        {"login, null PIN, length 30", &login, true, "", 30, CKR_PIN_LEN_RANGE, false},
        {"login, 25 bytes", &login, false, long25, 25, CKR_PIN_LEN_RANGE, false},
        {"login, 24 bytes reach the card", &login, false, wrong24, 24, CKR_PIN_INCORRECT, true},
        {"login, null PIN", &login, true, "", 0, CKR_FUNCTION_FAILED, false},
        {"login, NULL/4", &login, false, "NULL", 4, CKR_FUNCTION_FAILED, false},
        {"login, NULL/5", &login, false, std::string("NULL\0", 5), 5, CKR_FUNCTION_FAILED, false},
        {"login, null is a PIN", &login, false, "null", 4, CKR_PIN_INCORRECT, true},
        // C_Login3 never shows a dialog.
        {"login3, PIN of length 0", &login3, false, "1", 0, CKR_ARGUMENTS_BAD, false},
        {"login3, 25 bytes", &login3, false, long25, 25, CKR_PIN_LEN_RANGE, false},
        {"login3, null PIN", &login3, true, "", 0, CKR_FUNCTION_FAILED, false},
        {"login3, NULL/5", &login3, false, std::string("NULL\0", 5), 5, CKR_FUNCTION_FAILED, false},
        {"login3, 24 bytes reach the card", &login3, false, wrong24, 24, CKR_PIN_INCORRECT, true},
        // C_Login2 knows no special PIN: "NULL" is a PIN like any other.
        {"login2, PIN of length 0", &login2, false, "1", 0, CKR_ARGUMENTS_BAD, false},
        {"login2, 25 bytes", &login2, false, long25, 25, CKR_PIN_LEN_RANGE, false},
        {"login2, null PIN", &login2, true, "", 0, CKR_FUNCTION_FAILED, false},
        {"login2, NULL/4 is a PIN", &login2, false, "NULL", 4, CKR_PIN_INCORRECT, true},
    };
    const CK_SESSION_HANDLE h = Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreTries();
        const uint8_t before = UserTries();
        std::string pin = c.pin;
        EXPECT_EQ(c.expected, (*c.call)(h, c.nullPin ? nullptr : P(pin), c.length));
        EXPECT_EQ(c.tryUsed ? before - 1 : before, UserTries());
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    }
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Login3(h, CKU_SO, nullptr, 0)); // only the user
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, LoginUser(h + 0x77, UserPin()));
}

TEST_F(LoginCalls, TheTokensLoginStateDecidesWhatALoginAnswers)
{
    const CK_SESSION_HANDLE rw = Open();
    const uint8_t tries = UserTries();
    EXPECT_EQ(CKR_PIN_INCORRECT, LoginUser(rw, "000000"));
    EXPECT_EQ(tries - 1, UserTries()); // the card counted the wrong PIN
    ASSERT_EQ(CKR_OK, LoginUser(rw, UserPin()));
    EXPECT_EQ(tries, UserTries());
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(rw));
    const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, State(ro)); // the login is the token's

    std::string so = SoPin();
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, LoginUser(ro, UserPin()));
    EXPECT_EQ(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, C_Login(rw, CKU_SO, P(so), so.size()));
    std::string pin = UserPin();
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Login(rw, 3, P(pin), pin.size()));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(rw)); // refusals leave the login alone

    ASSERT_EQ(CKR_OK, C_Logout(rw));
    // The security officer cannot log in while a read-only session is open.
    EXPECT_EQ(CKR_SESSION_READ_ONLY_EXISTS, C_Login(rw, CKU_SO, P(so), so.size()));
    ASSERT_EQ(CKR_OK, C_CloseSession(ro));
    ASSERT_EQ(CKR_OK, C_Login(rw, CKU_SO, P(so), so.size()));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, State(rw));
    EXPECT_EQ(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, LoginUser(rw, UserPin()));
    ASSERT_EQ(CKR_OK, C_Logout(rw));

    Key(0x20)->key.remaining = 0;
    EXPECT_EQ(CKR_PIN_LOCKED, LoginUser(rw, UserPin()));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(rw));
}

TEST_F(LoginCalls, ALoginEndsTheSessionsSearchUnlessItServesTheOperationUnderWay)
{
    const CK_SESSION_HANDLE h = Open();
    std::string pin = UserPin();
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    // A context-specific login serves the operation under way: the search goes on, whatever
    // the token answers (this card has no signature PIN).
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
    EXPECT_NE(CKR_OK, C_Login(h, CKU_CONTEXT_SPECIFIC, P(pin), pin.size()));
    EXPECT_EQ(CKR_OK, C_FindObjects(h, found, 4, &count));
    // Every other login ends it, also one the token refuses.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Login(h, 3, P(pin), pin.size()));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjects(h, found, 4, &count));
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
    ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjects(h, found, 4, &count));
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
    ASSERT_EQ(CKR_OK, C_Logout(h));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjects(h, found, 4, &count));
}

TEST_F(LoginCalls, LogoutEndsTheLoginInEverySessionAndNeedsNoLogin)
{
    const CK_SESSION_HANDLE a = Open();
    const CK_SESSION_HANDLE b = Open(CKF_SERIAL_SESSION);
    EXPECT_EQ(CKR_OK, C_Logout(a)); // nobody logged in
    ASSERT_EQ(CKR_OK, LoginUser(a, UserPin()));
    ASSERT_EQ(CKS_RO_USER_FUNCTIONS, State(b));
    const size_t mark = Trace().size();
    EXPECT_EQ(CKR_OK, C_Logout(b));
    const std::string trace = TraceSince(mark);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(a));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, State(b));
    std::ostringstream start;
    start << "\n==> C_Logout - Start (hSession = " << std::hex << b << ")";
    EXPECT_EQ(0u, trace.find(start.str())) << trace;
    EXPECT_NE(std::string::npos, trace.find("<== C_Logout - End\n")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("<== End (")) << trace;
    EXPECT_EQ(CKR_OK, C_Logout(b));
    ASSERT_EQ(CKR_OK, C_CloseSession(b));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_Logout(b));
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Logout(a));
}

TEST_F(LoginCalls, AVendorCodeOfALoginEndingFailureLogsTheRealSessionOut)
{
    const struct {
        std::function<void()> raise;
        CK_RV expected;
        bool loggedOut;
    } cases[] = {
        {[] { throw ckeZetPinHasChanged(); }, CKR_PIN_INCORRECT, true},
        {[] { throw ckeZetTicketInvalid(); }, CKR_USER_NOT_LOGGED_IN, true},
        {[] { throw ckeZetDSPinIsLocked(); }, CKR_PIN_LOCKED, true},
        {[] { throw ckeDeviceError(); }, CKR_DEVICE_ERROR, false},
        {[] { throw std::bad_alloc(); }, CKR_HOST_MEMORY, false},
    };
    const CK_SESSION_HANDLE h = Open();
    const CK_SESSION_HANDLE other = Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        if (State(h) != CKS_RW_USER_FUNCTIONS) {
            ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
        }
        const ZetApi::CCallRule rule{"C_Test", ZetApi::EApiLock::Shared, ZetApi::ERemap::All,
                                     ZetApi::EOkLine::WithBlank};
        const size_t mark = Trace().size();
        EXPECT_EQ(c.expected, ZetApi::RunCall(rule, h, ZetApi::NoArguments,
                                              [&](ZetApi::CCallHolds& holds, ZetApi::CApiLock&) {
                                                  holds.HoldSession(ISession::GetSession(h));
                                                  c.raise();
                                              }));
        const CK_STATE expected = c.loggedOut ? CKS_RW_PUBLIC_SESSION : CKS_RW_USER_FUNCTIONS;
        EXPECT_EQ(expected, State(h));
        EXPECT_EQ(expected, State(other));
        const std::string trace = TraceSince(mark);
        EXPECT_EQ(c.loggedOut, trace.find("==> C_Logout - Start") != std::string::npos) << trace;
        if (c.loggedOut) {
            EXPECT_NE(std::string::npos, trace.find("<== C_Logout - End\n")) << trace;
        }
        EXPECT_EQ(0, g_functionLock->Count());
    }
}

TEST_F(LoginCalls, TheSecondSchemeLogsOutOnlyOnceItsLoginStepWasReached)
{
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
    std::string pin = UserPin();
    std::string so = SoPin();
    std::string long25(25, '1');
    // Refused before the token's login step: the user stays logged in.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Login2(h, 5, P(pin), pin.size()));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, C_Login2(h, CKU_USER, P(long25), long25.size()));
    EXPECT_EQ(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, C_Login2(h, CKU_SO, P(so), so.size()));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_Login2(h + 0x77, CKU_USER, P(pin), pin.size()));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(h));
    // The second scheme logs in again over its own login; a wrong PIN there ends the login.
    EXPECT_EQ(CKR_OK, C_Login2(h, CKU_USER, P(pin), pin.size()));
    std::string wrong = "000000";
    EXPECT_EQ(CKR_PIN_INCORRECT, C_Login2(h, CKU_USER, P(wrong), wrong.size()));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    // The security officer's login of the second scheme.
    ASSERT_EQ(CKR_OK, C_Login2(h, CKU_SO, P(so), so.size()));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, State(h));
    ASSERT_EQ(CKR_OK, C_Logout(h));

    // A ticket login is its login step from the start: its refusal logs out.
    ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
    unsigned char garbage[3] = {1, 2, 3};
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, C_LoginWithTicket(h, 1, garbage, sizeof garbage));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    EXPECT_NE(CKR_OK, C_LoginWithTicket(h, 1, garbage, sizeof garbage));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_LoginWithTicket(h + 0x77, 1, garbage, 3));
}

// A card whose settings keep no PIN history has no history file (a token initialisation makes
// one only for rules that keep PINs): the SO's setting of the user PIN and the user's own change
// succeed, and the token says the PIN is set.
TEST_F(LoginCalls, ACardWithoutAPinHistorySetsAndChangesTheUserPin)
{
    auto& files = card->model().mf().child(0x3000)->children;
    const auto before = files.size();
    files.erase(
        std::remove_if(files.begin(), files.end(),
                       [](const std::unique_ptr<cardsim::Node>& n) { return n->fid == 0xB000; }),
        files.end());
    ASSERT_EQ(before - 1, files.size());
    const CK_SESSION_HANDLE h = Open();
    std::string so = SoPin();
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, P(so), so.size()));
    std::string fresh = "615243";
    EXPECT_EQ(CKR_OK, C_InitPIN(h, P(fresh), fresh.size()));
    ASSERT_EQ(CKR_OK, C_Logout(h));
    CK_TOKEN_INFO info{};
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(slot, &info));
    EXPECT_NE(0u, info.flags & CKF_USER_PIN_INITIALIZED);
    ASSERT_EQ(CKR_OK, LoginUser(h, fresh));
    std::string next = "918273";
    EXPECT_EQ(CKR_OK, C_SetPIN(h, P(fresh), fresh.size(), P(next), next.size()));
    ASSERT_EQ(CKR_OK, C_Logout(h));
    EXPECT_EQ(CKR_PIN_INCORRECT, LoginUser(h, fresh));
    EXPECT_EQ(CKR_OK, LoginUser(h, next));
}

TEST_F(LoginCalls, APinChangeNeedsAWritableOrLoggedInSessionAndChangesTheCardsPin)
{
    const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    std::string old = UserPin();
    std::string next = "482915";
    std::string long25(25, '4');
    std::string long30(30, '4');
    EXPECT_EQ(CKR_SESSION_READ_ONLY, C_SetPIN(ro, P(old), old.size(), P(next), next.size()));
    EXPECT_EQ(CKR_SESSION_READ_ONLY, C_SetPIN2(ro, P(old), old.size(), P(next), next.size(), 1));
    const CK_SESSION_HANDLE rw = Open();
    const struct {
        CK_BYTE_PTR oldPin;
        CK_ULONG oldLen;
        CK_BYTE_PTR newPin;
        CK_ULONG newLen;
        CK_RV expected;
    } refused[] = {
        {P(old), 0, P(next), next.size(), CKR_ARGUMENTS_BAD},
        {P(old), old.size(), P(next), 0, CKR_ARGUMENTS_BAD},
        {P(old), old.size(), nullptr, 0, CKR_ARGUMENTS_BAD},
        {nullptr, 0, P(next), next.size(), CKR_ARGUMENTS_BAD},
        {P(old), old.size(), P(long25), 25, CKR_PIN_LEN_RANGE},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.expected, C_SetPIN(rw, c.oldPin, c.oldLen, c.newPin, c.newLen));
    }
    EXPECT_EQ(CKR_PIN_LEN_RANGE, C_SetPIN2(rw, P(old), old.size(), P(long25), 25, 1));
    // The old PIN's length is the token's business: a long one reaches it (and its user type
    // check answers).
    EXPECT_EQ(CKR_USER_TYPE_INVALID, C_SetPIN2(rw, P(long30), 30, P(next), next.size(), 9));
    EXPECT_EQ(Bytes(old.begin(), old.end()), Key(0x20)->key.value);

    // A read-only session with the user logged in changes the PIN.
    ASSERT_EQ(CKR_OK, LoginUser(ro, UserPin()));
    ASSERT_EQ(CKR_OK, C_SetPIN(ro, P(old), old.size(), P(next), next.size()));
    EXPECT_EQ(Bytes(next.begin(), next.end()), Key(0x20)->key.value);
    ASSERT_EQ(CKR_OK, C_Logout(ro));
    EXPECT_EQ(CKR_PIN_INCORRECT, LoginUser(ro, old));
    ASSERT_EQ(CKR_OK, LoginUser(ro, next));
    // The vendor change of the user PIN, back again.
    ASSERT_EQ(CKR_OK, C_SetPIN2(ro, P(next), next.size(), P(old), old.size(), 1));
    EXPECT_EQ(Bytes(old.begin(), old.end()), Key(0x20)->key.value);
}

// The vendor PIN change with user type 0 changes the SO's PIN, with or without an SO login: the
// old PIN proves the SO, the SO is not left verified on the card afterwards, and a user logged in
// keeps the login's own PIN (the next card step verifies the user with it, burning no try).
// Other user types than 0, 1, 3 and 4 stay refused before the card.
TEST_F(LoginCalls, TheVendorPinChangeOfUserTypeZeroChangesTheSecurityOfficersPin)
{
    const CK_SESSION_HANDLE h = Open();
    std::string so = SoPin(), next = "69314758", wrong = "11111111";
    auto soVerified = [&] { return card->model().isVerified(card->model().mf(), 0x10); };
    for (CK_BYTE type : {2, 5, 0x80})
        EXPECT_EQ(CKR_USER_TYPE_INVALID, C_SetPIN2(h, P(so), so.size(), P(next), next.size(), type))
            << static_cast<int>(type);
    const uint8_t soTries = Key(0x10)->key.remaining;
    EXPECT_EQ(CKR_PIN_INCORRECT, C_SetPIN2(h, P(wrong), wrong.size(), P(next), next.size(), 0));
    EXPECT_EQ(soTries - 1, Key(0x10)->key.remaining) << "the card counted the wrong PIN";
    EXPECT_EQ(Bytes(so.begin(), so.end()), Key(0x10)->key.value);

    // Nobody logged in.
    ASSERT_EQ(CKR_OK, C_SetPIN2(h, P(so), so.size(), P(next), next.size(), 0));
    EXPECT_EQ(Bytes(next.begin(), next.end()), Key(0x10)->key.value);
    EXPECT_EQ(soTries, Key(0x10)->key.remaining);
    EXPECT_FALSE(soVerified()) << "the SO is not left verified on the card";
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    EXPECT_EQ(CKR_PIN_INCORRECT, C_Login(h, CKU_SO, P(so), so.size()));
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, P(next), next.size()));
    ASSERT_EQ(CKR_OK, C_Logout(h));

    // The user logged in.
    const uint8_t userTries = UserTries();
    ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
    ASSERT_EQ(CKR_OK, C_SetPIN2(h, P(next), next.size(), P(so), so.size(), 0));
    EXPECT_EQ(Bytes(so.begin(), so.end()), Key(0x10)->key.value);
    EXPECT_FALSE(soVerified());
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(h));
    ASSERT_EQ(CKR_OK, C_SetPIN2(h, P(so), so.size(), P(next), next.size(), 0));
    EXPECT_EQ(userTries, UserTries()) << "the user was verified with the user's own PIN";
    ASSERT_EQ(CKR_OK, C_Logout(h));

    // The SO logged in: the change C_SetPIN makes.
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, P(next), next.size()));
    ASSERT_EQ(CKR_OK, C_SetPIN2(h, P(next), next.size(), P(so), so.size(), 0));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, State(h));
    EXPECT_EQ(Bytes(so.begin(), so.end()), Key(0x10)->key.value);
    std::string fresh = "615243";
    EXPECT_EQ(CKR_OK, C_InitPIN(h, P(fresh), fresh.size())) << "the SO's login goes on";
    ASSERT_EQ(CKR_OK, C_Logout(h));
    EXPECT_EQ(CKR_OK, C_Login(h, CKU_SO, P(so), so.size()));
}

TEST_F(LoginCalls, PinInitialisationWantsTheSecurityOfficerWhereTheFrontEndTestsIt)
{
    const CK_SESSION_HANDLE h = Open();
    std::string fresh = "615243";
    std::string long30(30, '6');
    std::string long25(25, '6');
    // Without an SO login: the standard call and the flags call refuse, also a PIN too long.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_InitPIN(h, P(fresh), fresh.size()));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_InitPIN(h, P(long30), long30.size()));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_InitPIN(h, P(fresh), 0));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_InitPIN2(h, P(fresh), fresh.size(), 0));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_InitPIN2(h, P(fresh), 0, 0));
    // The key-type and two-PIN calls leave the login to the card's access conditions.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_InitPIN3(h, P(fresh), 0, 1, 0));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, C_InitPIN3(h, P(long25), 25, 1, 0));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, C_InitPIN4(h, nullptr, 0, P(long25), 25, 3, 0));
    EXPECT_EQ(CKR_USER_TYPE_INVALID, C_InitPIN4(h, P(long30), 30, P(fresh), fresh.size(), 9, 0));
    EXPECT_EQ(Bytes(profile.userPin), Key(0x20)->key.value);

    std::string so = SoPin();
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, P(so), so.size()));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, C_InitPIN(h, P(long25), 25));
    // The special PIN passes no PIN on: the token refuses a PIN initialisation without a PIN
    // on a card whose user PIN is set up, before any dialog.
    std::string special = "NULL";
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_InitPIN(h, P(special), 4));
    EXPECT_EQ(Bytes(profile.userPin), Key(0x20)->key.value);
    ASSERT_EQ(CKR_OK, C_InitPIN(h, P(fresh), fresh.size()));
    EXPECT_EQ(Bytes(fresh.begin(), fresh.end()), Key(0x20)->key.value);
    ASSERT_EQ(CKR_OK, C_Logout(h));
    EXPECT_EQ(CKR_OK, LoginUser(h, fresh));
}

TEST_F(LoginCalls, TokenInitialisationChecksItsArgumentsBeforeTheToken)
{
    std::string pin24(24, '2');
    std::string pin25(25, '2');
    std::string special = "NULL";
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    const struct {
        const char* what;
        CK_SLOT_ID slot;
        CK_BYTE_PTR pin;
        CK_ULONG length;
        CK_UTF8CHAR_PTR label;
        CK_RV expected;
    } cases[] = {
        {"PIN of length 0", slot, P(pin24), 0, label, CKR_ARGUMENTS_BAD},
        {"no label", slot, P(pin24), 24, nullptr, CKR_ARGUMENTS_BAD},
        {"25 bytes", slot, P(pin25), 25, label, CKR_PIN_LEN_RANGE},
        {"no such slot", slot + 40, P(pin24), 24, label, CKR_SLOT_ID_INVALID},
    };
    const std::string before = card->snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, C_InitToken(c.slot, c.pin, c.length, c.label));
    }
    EXPECT_EQ(before, card->snapshot()); // nothing reached the card
    // Valid arguments reach the token: a wrong SO PIN is refused by the card, and no PIN asks a
    // dialog, which a process without the dialog library cannot show.
    EXPECT_EQ(CKR_PIN_INCORRECT, C_InitToken(slot, P(pin24), 24, label));
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_InitToken(slot, P(special), 4, label));
    EXPECT_EQ(0, g_functionLock->Count());
}

// The ticket is a reusable credential: C_Control hands it only to the user's login and refuses
// any other caller before the token is asked at all (the token's own answer to a buffer too
// short for a ticket would otherwise come first).
TEST_F(LoginCalls, TheTicketIsRefusedWithoutTheUsersLoginBeforeTheTokenIsAsked)
{
    Bytes ticket(72, 0);
    auto askWithShortBuffer = [&] {
        CK_ULONG length = 8;
        return C_Control(slot, CONTROL_GET_BIOMETRIC_TICKET, ticket.data(), &length);
    };
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, askWithShortBuffer());
    const CK_SESSION_HANDLE h = Open();
    std::string so = SoPin();
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, P(so), so.size()));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, askWithShortBuffer()) << "the SO's login is not the user's";
    ASSERT_EQ(CKR_OK, C_Logout(h));
    // Logged in as the user, the token itself answers: the buffer is too short for a ticket.
    ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, askWithShortBuffer());
    C_CloseSession(h);
}

} // namespace
