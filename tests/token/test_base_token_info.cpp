// The base token's information and administration requests over the simulated Token card: the
// token flags from the PIN tries, the default label of C_InitToken, the label length rule,
// random numbers fetched in one card frame, and the control requests' answer buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "BaseTokenFixture.h"
#include "pindialog_standin/PinDialogStandIn.h"
#include "services/ServicesTestUtil.h"
#include "services/ZetPaths.h"
#include "token/PinDialogBinding.h"

namespace {

using Calls = std::vector<std::string>;

// The cases change the simulated card behind the token's back, by editing its file nodes and PIN
// counters, then ask the token and compare. `token->calls` records each card frame as a Begin and
// End pair with its arguments, and `talker.wire()` holds the commands that reached the card. Both
// only grow, so a case clears them just before the step it measures. Setting `slot.m_present` to
// false plays a card taken out of the reader.
class BaseTokenInfo : public BaseTokenOnSimulator {
protected:
    // The base SetUp comes first because it provides the token. Without the supported mark GetInfo
    // ends in CKR_TOKEN_NOT_RECOGNIZED, as GetInfoRefusals shows.
    void SetUp() override
    {
        BaseTokenOnSimulator::SetUp();
        token->SetCardSupported(true);
    }

    // Sets the tries left of a PIN key object of the MF (0x10 SO, 0x20 user).
    void SetTries(uint16_t key, uint8_t remaining)
    {
        // The counter is written straight into the key object, so no wrong PIN has to be
        // presented. A failed ASSERT here leaves only this helper, and the calling case runs on.
        cardsim::Node* pin = card.model().mf().child(key);
        ASSERT_NE(pin, nullptr);
        pin->key.remaining = remaining;
    }
    // The flags word of the token information file (bytes 96 to 99, little-endian).
    void SetCardFlags(uint32_t flags)
    {
        cardsim::Node* p11 = card.model().mf().child(0x3000);
        ASSERT_NE(p11, nullptr);
        cardsim::Node* info = p11->child(0xC000);
        ASSERT_NE(info, nullptr);
        // The bytes are overwritten in place, so the file must already hold 100 of them. CKF_RNG |
        // CKF_LOGIN_REQUIRED is 0x05 and is stored as 05 00 00 00, which also clears every other
        // flag the card had.
        for (int i = 0; i < 4; ++i)
            info->data[96 + static_cast<size_t>(i)] = static_cast<uint8_t>(flags >> (8 * i));
    }
    // The structure starts zeroed, so a field GetInfo does not fill reads as zero and not as stack
    // garbage.
    CK_TOKEN_INFO Info()
    {
        CK_TOKEN_INFO info{};
        token->GetInfo(&info);
        return info;
    }
    // Token information fields are padded with blanks and have no terminating null, so the length
    // must be given.
    static std::string Text(const CK_UTF8CHAR* field, size_t n)
    {
        return std::string(reinterpret_cast<const char*>(field), n);
    }
};

// This mask splits the flags word in two: the bits that follow the PIN counters, and the rest,
// which must stay the same whatever the counters say.
constexpr CK_FLAGS kTriesFlags = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED |
                                 CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                                 CKF_USER_PIN_LOCKED;

// Two tries left give COUNT_LOW, one gives FINAL_TRY and none gives LOCKED, while three or more
// give no flag. The steps exclude each other: one try left does not also raise COUNT_LOW. The SO
// and user counters are judged separately, so SO 1 with user 2 yields one flag of each kind.
TEST_F(BaseTokenInfo, PinTriesLeftBecomeTheTokenFlags)
{
    struct Case {
        uint8_t so, user;
        CK_FLAGS flags;
    };
    const Case cases[] = {
        {10, 10, 0},
        {10, 2, CKF_USER_PIN_COUNT_LOW},
        {10, 1, CKF_USER_PIN_FINAL_TRY},
        {10, 0, CKF_USER_PIN_LOCKED},
        {2, 10, CKF_SO_PIN_COUNT_LOW},
        {1, 10, CKF_SO_PIN_FINAL_TRY},
        {0, 10, CKF_SO_PIN_LOCKED},
        {1, 2, CKF_SO_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW},
        {3, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "SO " << int(c.so) << " user " << int(c.user));
        SetTries(0x0010, c.so);
        SetTries(0x0020, c.user);
        token->calls.clear();
        const CK_TOKEN_INFO info = Info();
        EXPECT_EQ(info.flags & kTriesFlags, c.flags);
        // The card's own flags, with the two the token always adds.
        EXPECT_EQ(info.flags & ~kTriesFlags,
                  CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
        // Both counters and the information file are read within a single frame, and the lock is
        // free again afterwards.
        EXPECT_EQ(token->calls, (Calls{"Begin(0,1)", "End(0)"}));
        EXPECT_FALSE(token->IsLocked());
    }
}

// The answer is put together from three sources: label and flags from the card, model and PIN
// length from the token's cached structure, and the session counts from the sessions added here.
TEST_F(BaseTokenInfo, TokenInformationFromTheCardAndTheToken)
{
    CK_TOKEN_INFO& cached = token->TokenInfoForTest();
    // The cached label is blanked first, so finding the profile's label in the answer proves that
    // it did not come from the cache.
    std::memset(cached.label, ' ', sizeof cached.label);
    std::memcpy(cached.model, "Calvorant       ", 16);
    cached.ulMaxPinLen = 16;
    // Only the first session carries CKF_RW_SESSION, hence a total count of 2 and a read/write
    // count of 1 below.
    token->AddSession(new CTestSession(token.get()), CKF_SERIAL_SESSION | CKF_RW_SESSION);
    token->AddSession(new CTestSession(token.get(), true), CKF_SERIAL_SESSION);

    const CK_TOKEN_INFO info = Info();
    EXPECT_EQ(Text(info.label, 32), profile.label + std::string(32 - profile.label.size(), ' '));
    EXPECT_EQ(Text(info.model, 16), "Calvorant       "); // the cache's
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    EXPECT_EQ(info.ulSessionCount, 2u);
    EXPECT_EQ(info.ulRwSessionCount, 1u);
    EXPECT_EQ(info.ulMaxSessionCount, 1000u);
    EXPECT_EQ(info.ulMaxRwSessionCount, 1000u);
    EXPECT_EQ(info.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(info.ulTotalPrivateMemory, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(info.ulFreePublicMemory, info.ulFreePrivateMemory);
    EXPECT_EQ(info.hardwareVersion.major, 1);
    EXPECT_EQ(info.hardwareVersion.minor, 0);
    EXPECT_EQ(info.firmwareVersion.minor, 0);
    // The cache takes the card's flags.
    EXPECT_EQ(token->CachedTokenInfo().flags,
              CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
}

TEST_F(BaseTokenInfo, AnUninitialisedTokenAsksForANewSOPinAndSkipsTheExpiryTest)
{
    // The whole word is replaced, so both CKF_TOKEN_INITIALIZED and CKF_USER_PIN_INITIALIZED are
    // gone from the card. The token then asks for a new SO PIN and raises no change request for a
    // user PIN that is not set up.
    SetCardFlags(CKF_RNG | CKF_LOGIN_REQUIRED);
    const CK_TOKEN_INFO info = Info();
    EXPECT_NE(info.flags & CKF_SO_PIN_TO_BE_CHANGED, 0u);
    EXPECT_EQ(info.flags & (CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED), 0u);
}

TEST_F(BaseTokenInfo, AUserPinThatMustBeChangedIsFlaggedInTheAnswerAndTheCache)
{
    // EEEF's must-change item (708) set without a grace period.
    cardsim::Node* eeef = card.model().mf().child(0x3000)->child(0xEEEF);
    ASSERT_NE(eeef, nullptr);
    // The first two bytes, high byte first, are the item's number: 0x02C4 is 708.
    eeef->data = {0x02, 0xC4, 0x01, 0x01};
    const CK_TOKEN_INFO info = Info();
    EXPECT_NE(info.flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    EXPECT_NE(token->CachedTokenInfo().flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    EXPECT_EQ(info.flags & CKF_SO_PIN_TO_BE_CHANGED, 0u);
}

// The three refusals stop at different points. An unsupported card and a card failure are noticed
// after the frame has begun, so an End must follow; an absent card is noticed before it, so
// nothing is recorded.
TEST_F(BaseTokenInfo, GetInfoRefusals)
{
    token->SetCardSupported(false);
    token->calls.clear();
    CK_TOKEN_INFO info{};
    EXPECT_EQ(CodeOf([&] { token->GetInfo(&info); }), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(token->calls, (Calls{"Begin(0,1)", "End(0)"}));
    EXPECT_FALSE(token->IsLocked());

    // A card failure inside the frame: the frame ends, the token reads as not recognised.
    token->SetCardSupported(true);
    token->calls.clear();
    // The card's own status is not passed on to the caller: 0x6F00 in mid-frame comes out as
    // CKR_TOKEN_NOT_RECOGNIZED.
    card.injectStatus(-1, 1, 0x6F00);
    EXPECT_EQ(CodeOf([&] { token->GetInfo(&info); }), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(token->calls, (Calls{"Begin(0,1)", "End(0)"}));
    EXPECT_FALSE(token->IsLocked());

    slot.m_present = false;
    token->calls.clear();
    EXPECT_EQ(CodeOf([&] { token->GetInfo(&info); }), CKR_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(token->calls.empty());
}

// ---- random numbers ----

TEST_F(BaseTokenInfo, GenerateRandomAsksForAtMost128BytesAtATimeInOneFrame)
{
    // Card commands seen while the frame was open.
    size_t begunAt = 0, endedAt = 0;
    // Each hook notes how many commands have been sent so far. Command i therefore lies inside the
    // frame when begunAt <= i < endedAt. The wire is cleared before the request so that the
    // indices start from zero.
    token->onBegin = [&](bool, bool) { begunAt = talker.wire().size(); };
    token->onEnd = [&](bool) { endedAt = talker.wire().size(); };
    talker.clearWire();
    std::vector<unsigned char> out(300, 0);
    token->GenerateRandom(300, out.data());

    EXPECT_EQ(token->calls, (Calls{"Begin(0,1)", "End(0)"}));
    std::vector<unsigned int> asked;
    for (size_t i = 0; i < talker.wire().size(); ++i) {
        const Bytes& c = talker.wire()[i];
        // 0x84 in the second byte is GET CHALLENGE, and the last byte of the command is the number
        // of random bytes wanted. The size test keeps shorter commands from being indexed too far.
        if (c.size() >= 5 && c[1] == 0x84) {
            EXPECT_GE(i, begunAt);
            EXPECT_LT(i, endedAt);
            asked.push_back(c.back());
        }
    }
    // 300 bytes are split as 128 + 128 + 44, so the last request asks only for what is left.
    EXPECT_EQ(asked, (std::vector<unsigned int>{128, 128, 44}));
    // A buffer that is still all zero would mean that nothing was copied out; 300 random bytes
    // have no realistic chance of being all zero.
    EXPECT_NE(out, std::vector<unsigned char>(300, 0));
    EXPECT_FALSE(token->IsLocked());
}

// A refusal by the card must reach the caller, yet the frame still has to be closed and the lock
// released on the way out. Only the fact of a refusal is checked here, not its code.
TEST_F(BaseTokenInfo, AFailedRandomRequestEndsItsFrame)
{
    card.injectStatus(0x84, 2, 0x6A81);
    std::vector<unsigned char> out(300, 0);
    EXPECT_NE(CodeOf([&] { token->GenerateRandom(300, out.data()); }), 0u);
    EXPECT_EQ(token->calls, (Calls{"Begin(0,1)", "End(0)"}));
    EXPECT_FALSE(token->IsLocked());

    token->calls.clear();
    // A null buffer is refused only when bytes are wanted. A request for zero bytes with a null
    // buffer succeeds, and neither call opens a frame.
    EXPECT_EQ(CodeOf([&] { token->GenerateRandom(8, nullptr); }), CKR_ARGUMENTS_BAD);
    token->GenerateRandom(0, nullptr);
    EXPECT_TRUE(token->calls.empty());
}

// ---- labels ----

TEST_F(BaseTokenInfo, ALabelOfAnyLengthBut32IsRefusedBeforeTheCard)
{
    // The buffer has 40 bytes so that the longest tried length still lies within it. The lengths
    // 31 and 33 sit directly on either side of the one accepted value.
    unsigned char label[40];
    std::memset(label, 'x', sizeof label);
    for (unsigned long len : {0ul, 31ul, 33ul, 40ul}) {
        SCOPED_TRACE(len);
        talker.clearWire();
        EXPECT_EQ(CodeOf([&] { token->SetTokenLabel(label, len); }), CKR_DATA_LEN_RANGE);
        EXPECT_TRUE(token->calls.empty());
        EXPECT_TRUE(talker.wire().empty());
    }
}

// The label is the model, '#' and the serial number, cut at 31 characters and filled with blanks
// to 32, so the last byte is a blank in each case. "Calvorant" gives 9 + 1 + 16 = 26 characters
// and six blanks. The 26-character model leaves room for '#' and four serial digits: 26 + 1 + 4 =
// 31.
TEST_F(BaseTokenInfo, TheDefaultLabelIsTheModelAHashAndTheSerialNumber)
{
    const unsigned char serial[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                      '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    struct Case {
        const char* model;
        std::string label;
    };
    const Case cases[] = {
        {"Calvorant", "Calvorant#0123456789ABCDEF      "},
        {"", "#0123456789ABCDEF               "},
        {"A model name of twenty-two", "A model name of twenty-two#0123 "},
        {"A model name that is longer than the whole label", std::string(31, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        unsigned char label[32];
        // Zero bytes are put in first, so the blanks found afterwards must have been written by
        // the call.
        std::memset(label, 0, sizeof label);
        CBaseToken::DefaultTokenLabel(c.model, serial, label);
        std::string expected = c.label;
        // For a model longer than 31 characters the table's text is only a placeholder. The
        // expected label is the model's first 31 characters and a blank, with neither '#' nor
        // serial number.
        if (std::strlen(c.model) > 31)
            expected = std::string(c.model, 31) + " ";
        EXPECT_EQ(std::string(reinterpret_cast<char*>(label), 32), expected);
        EXPECT_EQ(label[31], ' ');
    }
}

TEST_F(BaseTokenInfo, AGivenSOPinNeedsNoDialog)
{
    unsigned char pin[] = "87654321";
    unsigned char label[32];
    std::memset(label, ' ', sizeof label);
    unsigned char out[64];
    // 99 is a marker. Here it must turn into 0, which tells the caller that no PIN came from a
    // dialog; the refused steps of the next test must leave it at 99.
    unsigned int outLen = 99;
    token->InitializeDialog(pin, 8, label, out, &outLen);
    EXPECT_EQ(outLen, 0u);
    slot.m_present = false;
    EXPECT_EQ(CodeOf([&] { token->InitializeDialog(pin, 8, label, out, &outLen); }),
              CKR_TOKEN_NOT_PRESENT);
}

// C_InitToken's dialog through the process's dialog library, a stand-in installed in a root of
// this test's own. The process keeps the library once loaded, so the steps run in this order in
// one test: no library, then the stand-in's answers.
TEST_F(BaseTokenInfo, TheSOPinDialogOfC_InitToken)
{
    const std::string base = std::string(ZET_PATH_ROOT) + "/cases";
    svctest::MakeDirs(base);
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    std::string root = base + "/t-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&root[0]));
    chmod(root.c_str(), 0755);
    ASSERT_TRUE(ZetPaths::SetRootForTests(root));
    // An ASSERT that fails returns from the test at once, and this destructor still runs then. It
    // moves the path root away before deleting the tree that the root named.
    struct CRootGone {
        std::string root;
        ~CRootGone()
        {
            ZetPaths::SetRootForTests("");
            svctest::RemoveTree(root);
        }
    } gone{root};

    unsigned char blank[32];
    std::memset(blank, ' ', sizeof blank);
    unsigned char out[64];
    unsigned int outLen = 99;
    // No dialog library: a failed step, never an accepted one.
    EXPECT_EQ(CodeOf([&] { token->InitializeDialog(nullptr, 0, blank, out, &outLen); }),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(outLen, 99u);

    const std::string lib = ZetPaths::LibDir();
    svctest::MakeDirs(lib);
    chmod(lib.c_str(), 0755);
    // The library is put in place only after the call above has met its absence. That first
    // failure is not kept by the process: the handle below is found once the file exists.
    const std::string target = lib + "/libZetPinDialog.so";
    {
        std::ifstream in(ZET_TEST_PINDIALOG_FULL, std::ios::binary);
        ASSERT_TRUE(in.good());
        // The output stream is a temporary, so it is flushed and closed at the end of this
        // statement and the file is complete before it is loaded.
        std::ofstream(target, std::ios::binary) << in.rdbuf();
    }
    chmod(target.c_str(), 0755);
    void* handle = CPinDialogLibrary::Process().Handle();
    ASSERT_NE(handle, nullptr);
    auto setScript = reinterpret_cast<ZetStandInSetScriptFn>(dlsym(handle, "ZetStandInSetScript"));
    auto statusOnEntry =
        reinterpret_cast<ZetStandInStatusOnEntryFn>(dlsym(handle, "ZetStandInStatusOnEntry"));
    ASSERT_NE(setScript, nullptr);
    ASSERT_NE(statusOnEntry, nullptr);

    struct Case {
        int status;
        int result;
        CK_RV rv;
    };
    // A PIN is accepted only when the status is PB_STATUS_OK and the result is 1. Either one alone
    // ends in CKR_FUNCTION_FAILED.
    const Case cases[] = {
        {PB_STATUS_OK, 1, CKR_OK},
        {PB_STATUS_ABORT, 1, CKR_FUNCTION_FAILED}, // a cancel too
        {PB_STATUS_REMOVED, 1, CKR_FUNCTION_FAILED},
        {PB_STATUS_OK_CHANGE, 1, CKR_FUNCTION_FAILED},
        {PB_STATUS_OK, 0, CKR_FUNCTION_FAILED},
        {-1, 1, CKR_FUNCTION_FAILED}, // the status left as the token preset it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " " << c.result);
        ZetStandInScript script{};
        script.status = c.status;
        script.result = c.result;
        std::memcpy(script.pin, "87654321", 8);
        script.pinLength = 8;
        setScript(&script);
        outLen = 99;
        talker.clearWire();
        EXPECT_EQ(CodeOf([&] { token->InitializeDialog(nullptr, 0, blank, out, &outLen); }), c.rv);
        // The token must preset the status to something other than OK. Otherwise a library that
        // never writes it, as in the -1 case, would pass for a confirmed dialog.
        EXPECT_NE(statusOnEntry(), PB_STATUS_OK);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(outLen, 8u);
            EXPECT_EQ(std::memcmp(out, "87654321", 8), 0);
        } else {
            EXPECT_EQ(outLen, 99u);
        }
        EXPECT_TRUE(talker.wire().empty());
    }
    // A dialog answer longer than the PIN room is refused.
    ZetStandInScript script{};
    script.status = PB_STATUS_OK;
    script.result = 1;
    // 65 is one more than the 64 bytes of `out`, the smallest answer that no longer fits.
    script.pinLength = 65;
    setScript(&script);
    EXPECT_EQ(CodeOf([&] { token->InitializeDialog(nullptr, 0, blank, out, &outLen); }),
              CKR_FUNCTION_FAILED);
}

// ---- control requests ----

TEST_F(BaseTokenInfo, PinInformationAnswers)
{
    unsigned char d[2] = {0xEE, 0xEE};
    // The answer takes two bytes, kind and tries left, so a length of 1 is too short. All three
    // bad argument sets are refused before a frame begins.
    unsigned long len = 1;
    EXPECT_EQ(CodeOf([&] { token->GetSOPINInfo(d, &len); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { token->GetSOPINInfo(nullptr, &len); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { token->GetSOPINInfo(d, nullptr); }), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(token->calls.empty());
    len = 2;
    SetTries(0x0010, 7);
    token->GetSOPINInfo(d, &len);
    EXPECT_EQ(d[0], 1); // a PIN, not a challenge/response key
    EXPECT_EQ(d[1], 7);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(token->calls, (Calls{"Begin(0,1)", "End(0)"}));
    EXPECT_FALSE(token->IsLocked());
}

// These requests share one rule: the caller's length must have room for the single byte, and this
// is checked before any card access. With a length of 1, each of the first two requests then opens
// and ends a frame of its own.
TEST_F(BaseTokenInfo, OneByteAnswers)
{
    unsigned char d = 0xEE;
    unsigned long len = 0;
    EXPECT_EQ(CodeOf([&] { token->TokenInitialized(&d, &len); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { token->CheckIfDSIsSupported(&d, &len); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { token->GetDSSynchOption(&d, &len); }), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(token->calls.empty());
    len = 1;
    token->TokenInitialized(&d, &len);
    EXPECT_EQ(d, 1);
    token->CheckIfDSIsSupported(&d, &len);
    EXPECT_EQ(d, 0); // the Token card has no signature application
    EXPECT_EQ(token->calls, (Calls{"Begin(0,1)", "End(0)", "Begin(0,1)", "End(0)"}));
    token->calls.clear();
    token->GetDSSynchOption(&d, &len); // no card access
    EXPECT_TRUE(token->calls.empty());
    EXPECT_FALSE(token->IsLocked());
    slot.m_present = false;
    EXPECT_EQ(CodeOf([&] { token->TokenInitialized(&d, &len); }), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(BaseTokenInfo, WriteProtectionIsKeptOnlyWhenTheCardTookIt)
{
    // Nobody verified: the card refuses the token information update, and the token does not
    // claim a protection the card does not carry.
    EXPECT_NE(CodeOf([&] { token->SetTokenWriteProtected(); }), 0u);
    EXPECT_FALSE(token->IsWriteProtected());
    EXPECT_EQ(token->calls, (Calls{"Begin(1,1)", "End(1)"}));
    EXPECT_FALSE(token->IsLocked());

    VerifyUser();
    // The refused attempt's Begin and End are still recorded, so they are cleared to count the
    // second attempt alone.
    token->calls.clear();
    token->SetTokenWriteProtected();
    EXPECT_TRUE(token->IsWriteProtected());
    EXPECT_EQ(token->calls, (Calls{"Begin(1,1)", "End(1)"}));
    // The flag is read back from the card into a separate structure, because IsWriteProtected only
    // tells what the token itself believes.
    CK_TOKEN_INFO onCard{};
    token->ReadTokenInfo(onCard);
    EXPECT_NE(onCard.flags & CKF_WRITE_PROTECTED, 0u);
}

TEST_F(BaseTokenInfo, TheUnblockChallengeIsNotOffered)
{
    // Fetching a challenge would have to leave the frame open for its answer.
    unsigned char d[8];
    EXPECT_EQ(CodeOf([&] { token->GetChallengeForUnblockPIN(d, sizeof d); }),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(CodeOf([&] { token->ExtAuth(d, sizeof d); }), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(token->calls.empty());
    EXPECT_FALSE(token->IsLocked());
}

TEST_F(BaseTokenInfo, TheSerialNumberFromTheCardIsShownInHexadecimal)
{
    const std::string serial = token->GetSerialNumber(true);
    ASSERT_EQ(serial.size(), 16u);
    unsigned char raw[128] = {};
    unsigned int len = sizeof raw;
    api.GetSerialNumber(raw, &len);
    char hex[17];
    // Eight raw bytes become 16 digits. Each snprintf writes two digits and a null, which the next
    // round overwrites; the last null lands in hex[16], hence the 17 bytes.
    for (int i = 0; i < 8; ++i)
        std::snprintf(hex + 2 * i, 3, "%02X", raw[i]);
    EXPECT_EQ(serial, std::string(hex, 16));
    EXPECT_EQ(Text(token->CachedTokenInfo().serialNumber, 16), serial);
    // The number read from the card has been kept in the token information, so asking without the
    // card gives the same text.
    EXPECT_EQ(token->GetSerialNumber(false), serial);
}

// The test token with a card that reports its serial number as text.
class CTextSerialToken : public CTestBaseToken {
public:
    using CTestBaseToken::CTestBaseToken;
    std::string serialText;
    // On entry `len` is the room in `out`, on return the number of bytes written, with no
    // terminating null. The result false marks the bytes as text to be shown as they are, not as
    // raw bytes to be turned into hexadecimal.
    bool GetSerialNumberFromCard(unsigned char* out, unsigned int* len) override
    {
        const unsigned int n = std::min<unsigned int>(*len, serialText.size());
        std::memcpy(out, serialText.data(), n);
        *len = n;
        return false;
    }
};

// The serial field has 16 bytes. Of the 26 letters only the first 16 may be stored, and the five
// of "SHORT" leave the other eleven bytes alone, which the 'x' filling makes visible.
TEST_F(BaseTokenInfo, ASerialNumberGivenAsTextFillsAtMostTheSerialField)
{
    CTextSerialToken textToken(slot, api, profile);
    struct Case {
        std::string text;
        std::string field; // the serial field afterwards, from a field of 16 'x'
    };
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOP"},
        {"SHORT", "SHORTxxxxxxxxxxx"}, // the rest of the field stays as it was
        {"", std::string(16, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CK_TOKEN_INFO& info = textToken.TokenInfoForTest();
        std::memset(info.serialNumber, 'x', sizeof info.serialNumber);
        textToken.serialText = c.text;
        EXPECT_EQ(textToken.GetSerialNumber(true), c.field);
        EXPECT_EQ(Text(textToken.CachedTokenInfo().serialNumber, 16), c.field);
    }
}

// The second answer differs after only the card's file was changed, so it follows the card and not
// an earlier reading.
TEST_F(BaseTokenInfo, ATokenFromTheFactoryHasNoInitialisedFlagOnTheCard)
{
    EXPECT_FALSE(token->IsFromFactory());
    SetCardFlags(CKF_RNG | CKF_LOGIN_REQUIRED);
    EXPECT_TRUE(token->IsFromFactory());
}

} // namespace
