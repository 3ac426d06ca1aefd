// The vendor calls on the bench: pcscd with the virtual reader, a simulated token card in
// "Virtual PCD 00 00" and nothing in "Virtual PCD 00 01". C_Control's command table, its
// argument checks and who may ask; the card type; the cache-counter flag; the label, the
// diversification data and the signature switches as another process sees them. Each suite runs
// in a bench of its own card (see CMakeLists.txt); the administrator-card exchange is in
// test_admin_exchange_bench.cpp.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ChildGuard.h"
#include "VendorBench.h"
#include "api/Globals.h"
#include "api/VendorCalls.h"
#include "pindialog/zetControlCodes.h"
#include "services/zetPkcs11.h"

namespace {

using namespace vendorbench;

// What comes back when several things are wrong at once shows the order of C_Control's checks: a
// null length is reported before an unsupported command, and an unsupported command before a bad
// slot. Slot 9999 stands for one that does not exist, so a CKR_SLOT_ID_INVALID in the loop would
// mean the slot had been looked up too early.
TEST_F(VendorBench, CommandsNotCarriedOutAndANullLengthAreRefusedBeforeAnySlotIsLookedUp)
{
    unsigned char data[8] = {};
    CK_ULONG length = sizeof data;
    for (CK_ULONG code : {0x09UL, 0x11UL, 0x4AUL, 0x4DUL, 0x64UL, 0xFFFFFFFFUL}) {
        SCOPED_TRACE(code);
        // C_Control gets the length by pointer and may change it, so each round starts from the
        // full buffer size again.
        length = sizeof data;
        EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_Control(9999, code, data, &length));
        EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_Control(m_card, code, data, &length));
        EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Control(9999, code, data, nullptr));
    }
    for (CK_ULONG code : {0x00UL, 0x06UL, 0x32UL, 0x49UL})
        EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Control(m_card, code, data, nullptr)) << code;
    // The counterpart of the loop above: with a supported command and a length given, the same
    // slot number is now what gets refused.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_Control(9999, CONTROL_TOKEN_INITIALIZED, data, &length));
    // Only the low 32 bits select the command.
    const CK_ULONG wide = (CK_ULONG{1} << 32) + CONTROL_GET_DIVERSIFY_DATA;
    // An unsupported command would give CKR_FUNCTION_NOT_SUPPORTED, so CKR_ARGUMENTS_BAD for 16
    // bytes shows that the wide value was taken for the diversification read and met its length
    // check.
    length = 16;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Control(m_card, wide, data, &length));
    length = 8;
    // The two results are compared with each other, not with a fixed code, so the test holds
    // whatever the card answers to this read.
    EXPECT_EQ(C_Control(m_card, CONTROL_GET_DIVERSIFY_DATA, data, &length),
              C_Control(m_card, wide, data, &length));
    ExpectSlotListFree();
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    // The command is unsupported and the length is null, yet neither is reported: the check for an
    // initialised library comes before both.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Control(m_card, 0x09, data, nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED,
              C_Control(m_card, CONTROL_GET_FIPS_MODE, data, &length));
}

// A table of calls that must all end in CKR_ARGUMENTS_BAD. Several rows sit one below a limit,
// such as 151 bytes for the complexity record, and others give a plausible length with no buffer
// behind it. The two "user to PIN" rows go the other way: that command takes no data, so either a
// buffer or a length is refused.
TEST_F(VendorBench, BuffersShorterThanTheCommandReadsOrWritesAreRefused)
{
    struct Case {
        const char* name;
        CK_ULONG command;
        Bytes data; // empty: NULL
        // Kept apart from data.size() so that a row can declare less than it holds: Bytes(4) with
        // 3 offers four real bytes but tells the command of three.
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
        // Checked after each row, so that a failure is reported with the name of the command that
        // caused it.
        ExpectSlotListFree();
    }
}

// Counters are compared with the value read at the start, so the test does not depend on how many
// tries the card allows. The user's counter stays one lower at the end, as no correct user PIN
// follows the wrong one; the SO's is brought back by the correct PIN.
TEST_F(VendorBench, TheCardAnswersTheReadingCommandsInTheFormsTheToolReads)
{
    // PIN information: type 1, the tries the card counts; a wrong PIN lowers them.
    Bytes info(3, 0xEE);
    // The buffer was filled with 0xEE, so a byte the command failed to write cannot pass for the
    // expected type.
    CK_ULONG length = info.size();
    ASSERT_EQ(CKR_OK, C_Control(m_card, CONTROL_GET_USER_PIN_INFO, info.data(), &length));
    EXPECT_EQ(KEY_TYPE_PIN, info[0]);
    const unsigned char userTries = info[1];
    // At least one try must be left, or the userTries - 1 expected below would be -1, which no
    // counter can show.
    EXPECT_GT(userTries, 0);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK,
              C_OpenSession(m_card, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    Bytes wrong = Text("9999");
    EXPECT_EQ(CKR_PIN_INCORRECT, C_Login(h, CKU_USER, wrong.data(), wrong.size()));
    // If the first read gave 3 tries, this one must give 2.
    EXPECT_EQ(userTries - 1, Tries(CONTROL_GET_USER_PIN_INFO));

    info.assign(3, 0xEE);
    length = info.size();
    ASSERT_EQ(CKR_OK, C_Control(m_card, CONTROL_GET_SO_PIN_INFO, info.data(), &length));
    EXPECT_EQ(1, info[0]);
    const unsigned char soTries = info[1];
    Bytes wrongSO = Text("00000000");
    length = wrongSO.size();
    // Only a refusal is asked for here, not a particular code; that the card really judged the PIN
    // is shown by its counter going down on the next line.
    EXPECT_NE(CKR_OK, C_Control(m_card, CONTROL_VERIFY_SO_PIN, wrongSO.data(), &length));
    EXPECT_EQ(soTries - 1, Tries(CONTROL_GET_SO_PIN_INFO));
    Bytes rightSO = Text("87654321");
    length = rightSO.size();
    EXPECT_EQ(CKR_OK, C_Control(m_card, CONTROL_VERIFY_SO_PIN, rightSO.data(), &length));
    // The correct PIN puts the counter back to its first value, not just one up from the last.
    EXPECT_EQ(soTries, Tries(CONTROL_GET_SO_PIN_INFO));
    // The check grants nothing: the wipe still asks for the SO's login.
    Bytes none;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Control(CONTROL_WIPE_CARD_CONTENTS, none, 0));

    Bytes one(1, 0xEE);
    length = 1;
    ASSERT_EQ(CKR_OK, C_Control(m_card, CONTROL_GET_FIPS_MODE, one.data(), &length));
    EXPECT_EQ(0, one[0]);
    EXPECT_EQ(1u, length);
    // Filled again so that the 1 expected below must come from this command; length still holds
    // the 1 that the previous call left.
    one[0] = 0xEE;
    ASSERT_EQ(CKR_OK, C_Control(m_card, CONTROL_TOKEN_INITIALIZED, one.data(), &length));
    EXPECT_EQ(1, one[0]);

    // Neither PIN reaches the trace.
    const std::string trace = ReadTrace();
    EXPECT_EQ(std::string::npos, trace.find("87654321"));
    // These are the ASCII codes of the same PIN, 38 for '8' down to 31 for '1', so a hex dump of
    // the command would be caught as well as plain text.
    EXPECT_EQ(std::string::npos, trace.find("3837363534333231"));
    // Shows that the trace was being written at all; an empty trace would also pass the two
    // searches above.
    EXPECT_NE(std::string::npos, trace.find("\n C_Control - CONTROL_GET_SO_PIN_INFO"));
    C_CloseSession(h);
}

TEST_F(VendorBench, TheLabelIsWrittenToTheCardAndSeenByTheTokenInformation)
{
    // A PKCS#11 label is 32 characters padded with blanks and has no terminator. The text fills 18
    // of them and leaves 14 blanks, which have to come back too.
    Bytes label(32, ' ');
    std::memcpy(label.data(), "vendor bench label", 18);
    Bytes shortLabel(label.begin(), label.begin() + 31);
    // A label that is one byte short is a CKR_DATA_LEN_RANGE, unlike a missing buffer, which is
    // CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, Control(CONTROL_SET_TOKEN_LABEL, shortLabel, 31));
    // The token information file is the SO's to write: without a login the card refuses.
    EXPECT_EQ(CKR_DEVICE_ERROR, Control(CONTROL_SET_TOKEN_LABEL, label, 32));
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK,
              C_OpenSession(m_card, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    Bytes so = Text("87654321");
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, so.data(), so.size()));
    ASSERT_EQ(CKR_OK, Control(CONTROL_SET_TOKEN_LABEL, label, 32));
    // Logged out before the label is read, so the reads below also show that seeing it needs no
    // login.
    C_Logout(h);
    C_CloseSession(h);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(m_card, &info));
    EXPECT_EQ(0, std::memcmp(info.label, label.data(), 32));
    // A new initialisation reads it back from the card.
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    // C_Finalize ended the library under the fixture, so SetUp() is called by hand to start it
    // again before m_card is used.
    SetUp();
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(m_card, &info));
    EXPECT_EQ(0, std::memcmp(info.label, label.data(), 32));
}

// Both commands are tried without a login, then with the user's. The user's login gets the ticket
// command past its login check, while the wipe goes on being refused.
TEST_F(VendorBench, TheTicketAndTheWipeNeedTheirLoginsAndNothingIsSentWithout)
{
    Bytes ticket(72, 0);
    // The buffer has the full 72 bytes, so the refusal can only be about the login and not about
    // the length.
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
    // The ticket may still fail for reasons of the card, so the result is only required not to be
    // the login refusal.
    EXPECT_NE(CKR_USER_NOT_LOGGED_IN, rv);
    // The token's card is still there and still initialised.
    Bytes one(1, 0);
    ASSERT_EQ(CKR_OK, Control(CONTROL_TOKEN_INITIALIZED, one, 1));
    C_CloseSession(h);
}

TEST_F(VendorBench, CardTypeOfTheTokenAndOfTheEmptyReaderWhileTheCardComesAndGoes)
{
    unsigned char type = 0;
    // Both arguments are bad here, and the null pointer is the one reported: it is checked before
    // the slot.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetCardType(9999, nullptr));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetCardType(9999, &type));
    ASSERT_EQ(CKR_OK, C_GetCardType(m_card, &type));
    EXPECT_EQ(1, type);
    // Cleared so that the 0xFF for the empty reader has to be written by the call. An empty reader
    // is a successful answer, not an error.
    type = 0;
    ASSERT_EQ(CKR_OK, C_GetCardType(m_empty, &type));
    EXPECT_EQ(0xFF, type);

    const char* pid = std::getenv("ZET_BENCH_SIM0_PID");
    // Checked before the thread starts: an ASSERT returns from the test, and leaving with a
    // running std::thread would end the program.
    ASSERT_NE(nullptr, pid);
    std::atomic<bool> done{false};
    std::thread events([&] {
        // The flag is read only between rounds, so each SIGUSR1 is followed by its SIGUSR2 before
        // the thread ends. Two rounds of two 0.9 s pauses take about 3.6 s.
        for (int i = 0; i < 2 && !done; ++i) {
            kill(static_cast<pid_t>(std::atol(pid)), SIGUSR1);
            usleep(900000);
            kill(static_cast<pid_t>(std::atol(pid)), SIGUSR2);
            usleep(900000);
        }
    });
    // A thousand calls with 2 ms pauses last at least 2 s, long enough to meet the signals of the
    // first round, which takes about 1.8 s.
    for (int i = 0; i < 1000; ++i) {
        unsigned char t = 0;
        const CK_RV rv = C_GetCardType(m_card, &t);
        // While the card changes, a call may find it present, absent or not yet readable, so all
        // three outcomes are accepted and any other is a failure. EXPECT is used because an ASSERT
        // would return before the thread is joined.
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_TOKEN_NOT_RECOGNIZED) << std::hex << rv;
        if (rv == CKR_OK) {
            EXPECT_TRUE(t == 1 || t == 0xFF) << int(t);
        }
        usleep(2000);
    }
    done = true;
    // The thread uses pid and done by reference, so it has to end before they go out of scope.
    events.join();
}

TEST_F(VendorBench, SignatureSwitchesRefuseCodesNoKeyObjectHolds)
{
    Bytes code(17, '1');
    // Both functions have the same signature, so one loop puts them through the same refusals. The
    // lengths 0 and 17 and the null code are refused on a real slot; a six-byte code passes the
    // argument check and then meets the bad slot.
    for (auto call : {&C_ActivateDS, &C_DeactivateDS}) {
        EXPECT_EQ(CKR_ARGUMENTS_BAD, call(m_card, code.data(), 0));
        EXPECT_EQ(CKR_ARGUMENTS_BAD, call(m_card, code.data(), 17));
        EXPECT_EQ(CKR_ARGUMENTS_BAD, call(m_card, nullptr, 6));
        EXPECT_EQ(CKR_SLOT_ID_INVALID, call(9999, code.data(), 6));
        ExpectSlotListFree();
    }
    const std::string trace = ReadTrace();
    // The leading line break ties the match to the start of a trace line.
    EXPECT_NE(std::string::npos, trace.find("\nC_ActivateDS - Start "));
    EXPECT_NE(std::string::npos, trace.find("\nC_DeactivateDS - Start "));
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_ActivateDS(m_card, code.data(), 6));
    // Any writable byte will do for the type here, as the call is refused for want of an
    // initialisation.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetCardType(m_card, code.data()));
}

TEST_F(VendorBench, TheCacheCounterFlagOutlivesTheInitialisationAndNeedsNone)
{
    // The fixture has already initialised the library, so it is closed first to show that the flag
    // can be set without it.
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(CKR_OK, C_StartUsingMemoryCacheCounter());
    EXPECT_TRUE(g_useMemoryCacheCounter.load());
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    // Neither C_Initialize nor C_Finalize may reset the flag; only C_EndUsingMemoryCacheCounter
    // clears it in this test.
    EXPECT_TRUE(g_useMemoryCacheCounter.load());
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_TRUE(g_useMemoryCacheCounter.load());
    EXPECT_EQ(CKR_OK, C_EndUsingMemoryCacheCounter());
    EXPECT_FALSE(g_useMemoryCacheCounter.load());
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    // Ending when the flag is already off is not an error. This call is made with the library
    // initialised.
    EXPECT_EQ(CKR_OK, C_EndUsingMemoryCacheCounter());
    const std::string trace = ReadTrace();
    EXPECT_NE(std::string::npos, trace.find("<== C_EndUsingMemoryCacheCounter - End\n"));
}

// ---- what another process's token sees ----

// Runs this program again (a process of its own, with its own C_Initialize) on the peer test,
// which checks the token information against what the environment says; true when it passed.
bool AnotherProcessSees(const std::string& label, int dsDeactivated)
{
    // The fork is followed by an exec because a plain fork would inherit this process's library
    // state, and the check would then prove nothing about what is on the card.
    const pid_t child = fork();
    if (child == -1)
        return false;
    if (child == 0) {
        // Set in the child only, so the parent's environment stays as it was. Both variables are
        // needed: the peer test skips itself when one is missing, and a skipped test still ends
        // the program with 0.
        setenv("ZET_PEER_LABEL", label.c_str(), 1);
        setenv("ZET_PEER_DS", std::to_string(dsDeactivated).c_str(), 1);
        execl("/proc/self/exe", "peer", "--gtest_filter=VendorPeer.*", static_cast<char*>(nullptr));
        // Reached only when the exec failed. _exit leaves out the exit handlers and buffered
        // output copied from the parent, and 127 makes the parent return false.
        _exit(127);
    }
    testkit::ChildGuard childGuard(child);
    int status = -1;
    if (waitpid(child, &status, 0) != child)
        return false;
    // gtest programs exit with 0 only if no test failed; a child ended by a signal has no exit
    // status and counts as a failure too.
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
    // CK_TRUE lists only slots with a token in them, so ids[0] is the card and not the empty
    // reader.
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &count));
    ASSERT_GE(count, 1u);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(ids[0], &info));
    // An empty label means that the caller does not want the label compared, as in the
    // signature-switch test.
    if (*label != '\0') {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 32), label);
    }
    if (std::atoi(ds) >= 0) {
        // The top bit of the flags is set while the DS application is deactivated: "1" requires it
        // to be set, "0" requires it to be clear.
        EXPECT_EQ((info.flags & 0x80000000UL) != 0, std::atoi(ds) == 1);
    }
    C_Finalize(nullptr);
}

std::string PaddedLabel(const char* text)
{
    std::string label(text);
    // Fills with blanks up to 32: "first of two labels" has 19 characters and gets 13 blanks. A
    // longer text would be cut to 32.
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
    // Two labels are written in turn so that the second round fails if the other process is still
    // shown the first.
    for (const char* text : {"first of two labels", "the second label"}) {
        SCOPED_TRACE(text);
        const std::string label = PaddedLabel(text);
        Bytes bytes(label.begin(), label.end());
        ASSERT_EQ(CKR_OK, Control(CONTROL_SET_TOKEN_LABEL, bytes, 32));
        CK_TOKEN_INFO info{};
        ASSERT_EQ(CKR_OK, C_GetTokenInfo(m_card, &info));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 32), label);
        // The -1 leaves the DS state out of the check. This process still holds its session and
        // the SO's login while the other one reads the card.
        EXPECT_TRUE(AnotherProcessSees(label, -1));
    }
    // Proves that the peer check can fail. The test failure that the child prints at this point is
    // expected.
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
    // Read after the logout and with no session open, so the read needs neither.
    ASSERT_EQ(CKR_OK, C_Control(m_card, CONTROL_GET_DIVERSIFY_DATA, read.data(), &length));
    EXPECT_EQ(8u, length);
    EXPECT_EQ(written, read);
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    SetUp();
    // Cleared so that the bytes of the first read cannot pass for the result of the second.
    read.assign(8, 0);
    length = 8;
    ASSERT_EQ(CKR_OK, C_Control(m_card, CONTROL_GET_DIVERSIFY_DATA, read.data(), &length));
    EXPECT_EQ(written, read);
}

// A card whose DS application is active, with the activation code "111111" and the deactivation
// code "222222" (the bench's card of api.bench.VendorSignatureSwitches).
class VendorDSBench : public VendorBench {};

// Switches the signature application off and on again, checking the state after each step here
// and, after each successful switch, in a new process. The order matters because the card takes
// the deactivation code only once, so the test needs a card on which that code is unused.
TEST_F(VendorDSBench, SignatureSwitchesChangeTheStateHereAndInAnotherProcess)
{
    // Asks for the token information anew on each use, so every check sees the state of that
    // moment.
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
    // A wrong code of acceptable length gets as far as being judged, so the answer is
    // CKR_PIN_INCORRECT and not CKR_ARGUMENTS_BAD, and the state must not move.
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
