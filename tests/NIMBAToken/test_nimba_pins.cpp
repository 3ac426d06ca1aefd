// The NIMBA token's PINs over the simulated Token card in strict mode: the user PIN set up,
// unblocked and changed (the card's PIN value, tries, history and freshness afterwards), the
// dialog where no PIN is given (the stand-in dialog library of the test's own root), the PIN
// complexity record through the control operations, the user PIN information and the expiry of
// a time-limited login.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HexText.h"
#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NimbaTokenFixture.h"
#include "objects/CodeOf.h"
#include "pindialog/pkcsPinDialog.h"
#include "token/pindialog_standin/PinDialogStandIn.h"
#include "services/OSServices.h"
#include "services/ServicesTestUtil.h"
#include "token/BaseTokenFrame.h"
#include "token/DataBase.h"
#include "token/FSTokenSharedMemory.h"
#include "token/PinDialogBinding.h"

namespace {

using cardsim::Bytes;

const unsigned char kSOPin[] = {'8', '7', '6', '5', '4', '3', '2', '1'};

Bytes Sha1(const Bytes& b)
{
    Bytes d(SHA_DIGEST_LENGTH);
    SHA1(b.data(), b.size(), d.data());
    return d;
}

Bytes B(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

class PinsOnSimulator : public NimbaTokenOnSimulator {
protected:
    void SetUp() override
    {
        NimbaTokenOnSimulator::SetUp();
        // A root of its own: the dialog library a test installs is found there.
        const std::string base = std::string(ZET_PATH_ROOT) + "/cases";
        svctest::MakeDirs(base);
        std::string pattern = base + "/pins-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        chmod(pattern.c_str(), 0755);
        m_root = pattern;
        ASSERT_TRUE(ZetPaths::SetRootForTests(m_root));
        svctest::MakeDirs(m_root + "/tmp");
        PrepareCard();
        Recognise();
    }
    void TearDown() override
    {
        unsetenv("DS_SYNCH_POLICY");
        NimbaTokenOnSimulator::TearDown();
        ZetPaths::SetRootForTests("");
        svctest::RemoveTree(m_root);
    }

    // What the library's own card creation leaves and the Token profile lacks: the SO PIN
    // allows tickets, the settings files hold every item (a file's size is fixed, so a missing
    // item could not be added), and the user PIN history file (3F00/3000/B000, records of 20
    // bytes behind a 6-byte header).
    void PrepareCard(unsigned char changeAfterUnlock = 0, bool ds = false)
    {
        card->setStrict(true);
        Key(0x10)->key.prop[0] |= 0x80;
        Bytes eeee;
        auto item = [](Bytes& file, unsigned short tag, const Bytes& value) {
            file.push_back(static_cast<uint8_t>(tag >> 8));
            file.push_back(static_cast<uint8_t>(tag));
            file.push_back(static_cast<uint8_t>(value.size()));
            file.insert(file.end(), value.begin(), value.end());
        };
        item(eeee, 704, hexBytes("00 00 0A 0A 0A 00 01"));
        item(eeee, 705, {1});
        item(eeee, 706, hexBytes("00 04 10 00 00 00 00 00 00 01"));
        item(eeee, 707, hexBytes("00 04 10 00 00 00 00 00 00 00"));
        for (unsigned short tag : {709, 710, 714})
            item(eeee, tag, Bytes(4, 0));
        for (unsigned short tag : {712, 713, 716, 717})
            item(eeee, tag, {0});
        item(eeee, 715, {1}); // one finger
        item(eeee, 719, {changeAfterUnlock});
        item(eeee, 721, {0xFF, 0xFF});
        item(eeee, 722, {0xFF, 0xFF});
        // The DS application: DS PIN and PUK rules of 4 to 8 characters, 3 unblocks, 3 tries.
        Bytes dsSettings(63, 0xFF);
        dsSettings[0] = ds ? 1 : 0;
        const Bytes dsRules = hexBytes("08 04 00 00 00 00 00 00 00 00 03 03");
        std::copy(dsRules.begin(), dsRules.end(), dsSettings.begin() + 3);
        std::copy(dsRules.begin(), dsRules.end(), dsSettings.begin() + 15);
        item(eeee, 723, dsSettings);
        P11()->child(0xEEEE)->data = eeee;
        Bytes eeef;
        item(eeef, 708, {0});
        item(eeef, 711, B("20260101"));
        item(eeef, 718, Bytes(12, '0'));
        P11()->child(0xEEEF)->data = eeef;
        if (ds) {
            // The SSCD DF as card creation leaves it: DF type 6, no DS PIN and PUK yet.
            NimbaDFAccessCondition sscd(IDFAccessCondition::DF_SSCD_WITH_CODES, 1, false, 0);
            auto df = std::make_unique<cardsim::Node>();
            df->kind = cardsim::NodeKind::DF;
            df->fid = 0x3004;
            df->name = B("SSCD");
            df->sec = Bytes(sscd.getAC(), sscd.getAC() + NimbaDFAccessCondition::AC_LENGTH);
            df->lcs = 0x04;
            cardsim::Node* dsDF = card->model().addNode(*P11(), std::move(df));
            // 0x42: the DS PIN or the DS PUK (a logical OR of 02 40 and 02 41).
            auto either = std::make_unique<cardsim::Node>();
            either->kind = cardsim::NodeKind::Key;
            either->fid = 0x42;
            either->sec = hexBytes("00 00 00 FF 00 FF 00 10 00 00 00 00 00 00");
            either->lcs = 0x04;
            either->key.number = 0x42;
            either->key.kind = cardsim::KeyKind::Logical;
            either->key.prop = hexBytes("00 01 0F 00 A3");
            either->key.value = hexBytes("E3 0A 89 02 02 40 89 02 02 41 88 00");
            either->sizeField = static_cast<uint16_t>(either->key.value.size());
            card->model().addNode(*dsDF, std::move(either));
        }
        auto history = std::make_unique<cardsim::Node>();
        history->kind = cardsim::NodeKind::EF;
        history->fid = 0xB000;
        history->name = Bytes{'U', 's', 'e', 'r', 'H', 'i', 's', 't'};
        history->sec = hexBytes("00 00 00 30 00 30 00 30");
        history->lcs = 0x04;
        history->data = Bytes(6 + 10 * 20, 0);
        history->data[1] = 20;
        card->model().addNode(*P11(), std::move(history));
    }
    void Recognise()
    {
        DropToken();
        MakeToken();
        token->CheckValidity(false, false);
        ASSERT_TRUE(token->Valid());
    }
    cardsim::Node* Key(uint16_t number) { return card->model().mf().child(number); }
    cardsim::Node* P11() { return card->model().mf().child(0x3000); }
    Bytes UserPinValue() { return Key(0x20)->key.value; }
    uint8_t Freshness() { return P11()->child(0x3003)->child(0x4001)->data[3]; }
    // The history's records in use.
    std::vector<Bytes> History()
    {
        const Bytes& d = P11()->child(0xB000)->data;
        std::vector<Bytes> records;
        for (unsigned n = 0; n < d[5]; ++n)
            records.emplace_back(d.begin() + 6 + n * 20, d.begin() + 26 + n * 20);
        return records;
    }
    // The value of a settings item in the card's EEEE (or EEEF) file (empty when missing).
    Bytes CardSetting(unsigned short tag, uint16_t file = 0xEEEE)
    {
        const Bytes& d = P11()->child(file)->data;
        for (size_t at = 0; at + 3 <= d.size();) {
            const unsigned short t = static_cast<unsigned short>(d[at] << 8 | d[at + 1]);
            const size_t len = d[at + 2];
            if (t == tag)
                return Bytes(d.begin() + at + 3, d.begin() + at + 3 + len);
            at += 3 + len;
        }
        return {};
    }
    CK_RV LoginSO()
    {
        return CodeOf(
            [&] { token->LoginAsSO(CKU_SO, const_cast<unsigned char*>(kSOPin), sizeof kSOPin); });
    }
    void ExpectNoViolation()
    {
        const std::vector<std::string> v = card->acViolations();
        EXPECT_TRUE(v.empty()) << (v.empty() ? "" : v.front());
    }

    // ---- the stand-in dialog library ----
    void InstallDialogs()
    {
        const std::string dir = ZetPaths::LibDir();
        svctest::MakeDirs(dir);
        chmod(dir.c_str(), 0755);
        const std::string target = dir + "/libZetPinDialog.so";
        std::ifstream in(ZET_TEST_PINDIALOG_FULL, std::ios::binary);
        ASSERT_TRUE(in.good());
        std::ofstream(target, std::ios::binary) << in.rdbuf();
        chmod(target.c_str(), 0755);
        ASSERT_NE(CPinDialogLibrary::Process().Handle(), nullptr);
        Control<ZetStandInResetFn>("ZetStandInReset")();
    }
    template <class Fn>
    Fn Control(const char* name)
    {
        return reinterpret_cast<Fn>(dlsym(CPinDialogLibrary::Process().Handle(), name));
    }
    void DialogAnswers(int status, const std::string& pin)
    {
        ZetStandInScript s{};
        s.status = status;
        s.result = 1;
        std::memcpy(s.pin, pin.data(), pin.size());
        s.pinLength = static_cast<long>(pin.size());
        Control<ZetStandInSetScriptFn>("ZetStandInSetScript")(&s);
    }
    // Adds the biometric key object 0x23 (free access) with the fingers given (1..10) and makes
    // the token's user key type `type`.
    void AddBioKey(std::vector<int> fingers, uint8_t remaining, unsigned char type)
    {
        auto n = std::make_unique<cardsim::Node>();
        n->kind = cardsim::NodeKind::Key;
        n->fid = 0x0023;
        n->sec = Bytes(14, 0x00);
        n->key.number = 0x23;
        n->key.kind = cardsim::KeyKind::Bio;
        n->key.prop = Bytes{0x80, 0x01, 0x00, 0x00, 0x00};
        n->key.maxTries = 3;
        n->key.remaining = remaining;
        for (int f : fingers)
            n->key.fingers[f] = Bytes(40, static_cast<uint8_t>(0xA0 + f));
        card->model().addNode(card->model().mf(), std::move(n));
        token->SetUserKeyTypeForTest(type);
        token->CardAPI().SetNimbaData(type, nullptr);
    }
    int DialogCalls(const char* entry)
    {
        return Control<ZetStandInCallsFn>("ZetStandInCalls")(entry);
    }
    zetInitPINData LastInitRecord()
    {
        zetInitPINData r;
        std::memset(&r, 0, sizeof r);
        Control<ZetStandInLastInitRecordFn>("ZetStandInLastInitRecord")(&r);
        return r;
    }

    std::string m_root;
};

// ---- the user PIN set up by the SO ----

// C_InitPIN with a PIN: the card's user PIN takes the value (with its tries full), the history
// gains the PIN's SHA-1, the freshness advances, the token information says "initialised", and
// nothing broke the card's access rules.
TEST_F(PinsOnSimulator, InitPinSetsTheUserPinWithHistoryAndFreshness)
{
    ASSERT_EQ(LoginSO(), CKR_OK);
    Key(0x20)->key.remaining = 4;
    const uint8_t before = Freshness();
    Bytes pin = B("5678");
    EXPECT_EQ(CodeOf([&] { token->InitPIN(pin.data(), pin.size()); }), CKR_OK);
    EXPECT_EQ(UserPinValue(), pin);
    EXPECT_EQ(Key(0x20)->key.remaining, Key(0x20)->key.maxTries);
    ASSERT_EQ(History().size(), 1u);
    EXPECT_EQ(History()[0], Sha1(pin));
    EXPECT_EQ(Freshness(), static_cast<uint8_t>(before + 1));
    EXPECT_EQ(token->PinFreshnessCopy(), Freshness());
    const Bytes& info = P11()->child(0xC000)->data;
    EXPECT_NE(info[96] & CKF_USER_PIN_INITIALIZED, 0);
    ExpectNoViolation();
}

// The freshness byte wraps from 0xFF to 0x00.
TEST_F(PinsOnSimulator, FreshnessWrapsAround)
{
    P11()->child(0x3003)->child(0x4001)->data[3] = 0xFF;
    ASSERT_EQ(LoginSO(), CKR_OK);
    Bytes pin = B("2468");
    ASSERT_EQ(CodeOf([&] { token->InitPIN(pin.data(), pin.size()); }), CKR_OK);
    EXPECT_EQ(Freshness(), 0x00);
}

// PINs the card's rules or the history refuse change nothing on the card.
TEST_F(PinsOnSimulator, InitPinRefusesPinsAgainstTheRulesBeforeAnyChange)
{
    ASSERT_EQ(LoginSO(), CKR_OK);
    Bytes first = B("5678");
    ASSERT_EQ(CodeOf([&] { token->InitPIN(first.data(), first.size()); }), CKR_OK);
    struct Case {
        const char* name;
        Bytes pin;
    } cases[] = {
        {"too short", B("123")},
        {"too long", B("12345678901234567")},
        {"in the history", first},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t freshness = Freshness();
        EXPECT_EQ(CodeOf([&] { token->InitPIN(c.pin.data(), c.pin.size()); }), CKR_PIN_INVALID);
        EXPECT_EQ(UserPinValue(), first);
        EXPECT_EQ(History().size(), 1u);
        EXPECT_EQ(Freshness(), freshness);
    }
}

// After an unlock the PIN counts as changed (or, where the settings ask for it, must be changed
// at the next login).
TEST_F(PinsOnSimulator, UnblockingInitPinRecordsTheChangeOrTheMustChange)
{
    for (bool changeAfterUnlock : {false, true}) {
        SCOPED_TRACE(changeAfterUnlock ? "change asked after an unlock" : "no change asked");
        card = std::make_unique<cardsim::CardSim>(profile);
        reader.card = card.get();
        PrepareCard(changeAfterUnlock ? 1 : 0);
        Recognise();
        token->TokenBlock()->Reset();
        ASSERT_EQ(LoginSO(), CKR_OK);
        Key(0x20)->key.remaining = 0;
        Bytes pin = B("9753");
        EXPECT_EQ(CodeOf([&] { token->InitPIN(pin.data(), pin.size()); }), CKR_OK);
        EXPECT_EQ(UserPinValue(), pin);
        EXPECT_EQ(Key(0x20)->key.remaining, Key(0x20)->key.maxTries);
        const Bytes& eeef = P11()->child(0xEEEF)->data;
        // 708 (02 C4) is set to 1 only when a change is asked after the unlock.
        const Bytes mustChange = {0x02, 0xC4, 0x01, static_cast<uint8_t>(changeAfterUnlock)};
        EXPECT_NE(std::search(eeef.begin(), eeef.end(), mustChange.begin(), mustChange.end()),
                  eeef.end());
        ExpectNoViolation();
        DropToken();
    }
}

// The unblock-only form: the blocked PIN is unblocked and nothing else changes (no dialog, the
// same value, no history entry, the same freshness).
TEST_F(PinsOnSimulator, InitPin3UnblockOnlyLeavesValueHistoryAndFreshness)
{
    ASSERT_EQ(LoginSO(), CKR_OK);
    Key(0x20)->key.remaining = 0;
    const Bytes value = UserPinValue();
    const uint8_t freshness = Freshness();
    EXPECT_EQ(CodeOf([&] { token->InitPIN3(nullptr, 0, 1, 1); }), CKR_OK);
    EXPECT_EQ(Key(0x20)->key.remaining, Key(0x20)->key.maxTries);
    EXPECT_EQ(UserPinValue(), value);
    EXPECT_TRUE(History().empty());
    EXPECT_EQ(Freshness(), freshness);
    ExpectNoViolation();
}

// Unblock-only with nothing blocked on a token whose user PIN is not set up: nothing is written,
// and the token is not marked as having a user PIN.
TEST_F(PinsOnSimulator, InitPin3UnblockOnlyWithNothingBlockedWritesNothing)
{
    ASSERT_EQ(LoginSO(), CKR_OK);
    P11()->child(0xC000)->data[96] &= static_cast<uint8_t>(~CKF_USER_PIN_INITIALIZED);
    token->SetTokenInfoFlagsForTest(token->CachedTokenInfo().flags & ~CKF_USER_PIN_INITIALIZED);
    const Bytes info = P11()->child(0xC000)->data;
    const uint8_t freshness = Freshness();
    EXPECT_EQ(CodeOf([&] { token->InitPIN3(nullptr, 0, 1, 1); }), CKR_OK);
    EXPECT_EQ(P11()->child(0xC000)->data, info);
    EXPECT_EQ(Freshness(), freshness);
    EXPECT_EQ(token->CachedTokenInfo().flags & CKF_USER_PIN_INITIALIZED, 0u);
}

// The kinds of key asked for must be the card's: a fingerprint set-up on a PIN-only card is
// refused before anything changes, and "both" sets up the PIN alone there.
TEST_F(PinsOnSimulator, InitPin3KeyKindsFollowTheCard)
{
    ASSERT_EQ(LoginSO(), CKR_OK);
    Bytes pin = B("5678");
    const int connects = reader.connects;
    EXPECT_EQ(CodeOf([&] { token->InitPIN3(pin.data(), pin.size(), 3, 0); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(UserPinValue(), profile.userPin);
    EXPECT_EQ(CodeOf([&] { token->InitPIN3(pin.data(), pin.size(), 5, 0); }), CKR_OK);
    EXPECT_EQ(UserPinValue(), pin);
    EXPECT_EQ(reader.connects, connects) << "no second connection for a fingerprint";
    ExpectNoViolation();
}

// Nothing blocked and the user PIN already set: asking to set up the PIN alone without a PIN
// is refused.
TEST_F(PinsOnSimulator, InitPin3WithoutPinOnAnInitialisedTokenIsRefused)
{
    ASSERT_EQ(LoginSO(), CKR_OK);
    EXPECT_EQ(CodeOf([&] { token->InitPIN3(nullptr, 0, 1, 0); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(UserPinValue(), profile.userPin);
}

// Without a PIN the dialog supplies it: the card takes the dialog's PIN, the fingerprint dialog
// never opens on a PIN-only card, and the dialog saw the token's label and slot.
TEST_F(PinsOnSimulator, InitPinWithoutPinTakesTheDialogsPin)
{
    InstallDialogs();
    DialogAnswers(PB_STATUS_OK, "4826");
    ASSERT_EQ(LoginSO(), CKR_OK);
    Key(0x20)->key.remaining = 0; // an unblock: the PIN dialog is needed
    EXPECT_EQ(CodeOf([&] { token->InitPIN(nullptr, 0); }), CKR_OK);
    EXPECT_EQ(UserPinValue(), B("4826"));
    EXPECT_EQ(DialogCalls("zetInitPIN"), 1);
    const zetInitPINData r = LastInitRecord();
    EXPECT_EQ(r.pinType, 1);
    EXPECT_FALSE(r.isSO);
    EXPECT_EQ(r.slotID, slot.Id());
    EXPECT_EQ(r.label_size, 32);
    EXPECT_EQ(std::memcmp(r.label_data, token->CachedTokenInfo().label, 32), 0);
    ExpectNoViolation();
}

// Without a dialog library the set-up fails before the card changes. (The library, once loaded,
// stays loaded in the process: this case runs where no earlier test loaded it.)
TEST_F(PinsOnSimulator, InitPinWithoutDialogLibraryChangesNothing)
{
    if (CPinDialogLibrary::Process().Handle() != nullptr)
        GTEST_SKIP() << "a dialog library is already loaded in this process";
    ASSERT_EQ(LoginSO(), CKR_OK);
    Key(0x20)->key.remaining = 0;
    EXPECT_EQ(CodeOf([&] { token->InitPIN(nullptr, 0); }), CKR_FUNCTION_FAILED);
    EXPECT_EQ(UserPinValue(), profile.userPin);
    EXPECT_EQ(Key(0x20)->key.remaining, 0);
    EXPECT_TRUE(History().empty());
}

// A dialog that does not accept is a failure before the card changes.
TEST_F(PinsOnSimulator, InitPinDialogRefusalsChangeNothing)
{
    struct Case {
        const char* name;
        int status;
        CK_RV rv;
    } cases[] = {
        {"cancelled", PB_STATUS_ABORT, CKR_FUNCTION_CANCELED},
        {"card removed", PB_STATUS_REMOVED, CKR_DEVICE_REMOVED},
        {"status left as preset", -1, CKR_FUNCTION_FAILED},
        {"PIN entered with a change asked", PB_STATUS_OK_CHANGE, CKR_FUNCTION_FAILED},
    };
    InstallDialogs();
    ASSERT_EQ(LoginSO(), CKR_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogAnswers(c.status, "4826");
        Key(0x20)->key.remaining = 0;
        EXPECT_EQ(CodeOf([&] { token->InitPIN(nullptr, 0); }), c.rv);
        EXPECT_EQ(UserPinValue(), profile.userPin);
        EXPECT_EQ(Key(0x20)->key.remaining, 0);
        EXPECT_TRUE(History().empty());
    }
    EXPECT_EQ(DialogCalls("zetInitCleanup"), 4) << "each failed set-up cleans the dialog up";
}

// ---- SetPIN2 ----

// The user PIN changed with both PINs given: no dialog, the card's value, history and freshness
// follow; a wrong old PIN costs one try and changes nothing.
TEST_F(PinsOnSimulator, SetPin2ChangesTheUserPin)
{
    Bytes oldPin = profile.userPin, newPin = B("8642");
    const uint8_t freshness = Freshness();
    EXPECT_EQ(CodeOf([&] {
                  token->SetPIN2(oldPin.data(), oldPin.size(), newPin.data(), newPin.size(), 1);
              }),
              CKR_OK);
    EXPECT_EQ(UserPinValue(), newPin);
    ASSERT_EQ(History().size(), 1u);
    EXPECT_EQ(History()[0], Sha1(newPin));
    EXPECT_EQ(Freshness(), static_cast<uint8_t>(freshness + 1));
    EXPECT_TRUE(card->model().verifiedSet().empty()) << "the card's verification is cleared";

    Bytes wrong = B("0000"), other = B("1357");
    const uint8_t tries = Key(0x20)->key.remaining;
    EXPECT_EQ(
        CodeOf([&] { token->SetPIN2(wrong.data(), wrong.size(), other.data(), other.size(), 1); }),
        CKR_PIN_INCORRECT);
    EXPECT_EQ(Key(0x20)->key.remaining, tries - 1);
    EXPECT_EQ(UserPinValue(), newPin);
    ExpectNoViolation();
}

TEST_F(PinsOnSimulator, SetPin2RefusesUnknownUserTypes)
{
    Bytes a = B("1234"), b = B("4321");
    for (unsigned char type : {0, 2, 5}) {
        SCOPED_TRACE(int(type));
        EXPECT_EQ(CodeOf([&] { token->SetPIN2(a.data(), a.size(), b.data(), b.size(), type); }),
                  CKR_USER_TYPE_INVALID);
    }
    EXPECT_EQ(UserPinValue(), profile.userPin);
}

// An old PIN too long for the dialog record is not copied into it, and the given old PIN is
// still the one presented to the card.
TEST_F(PinsOnSimulator, SetPin2KeepsAnOversizedOldPinOutOfTheDialog)
{
    InstallDialogs();
    DialogAnswers(PB_STATUS_OK, "8642");
    Bytes oldPin(65, '1');
    const uint8_t tries = Key(0x20)->key.remaining;
    EXPECT_NE(CodeOf([&] { token->SetPIN2(oldPin.data(), oldPin.size(), nullptr, 0, 1); }), CKR_OK);
    EXPECT_EQ(DialogCalls("zetSetPIN"), 1);
    const zetInitPINData r = LastInitRecord();
    EXPECT_EQ(r.old_pin_data_size, 0);
    EXPECT_EQ(r.old_pin_data[0], 0);
    EXPECT_EQ(UserPinValue(), profile.userPin);
    EXPECT_LE(Key(0x20)->key.remaining, tries);
}

// ---- InitPIN4 ----

TEST_F(PinsOnSimulator, InitPin4ChecksTheUserTypeAndTheSOBeforeAnyDialog)
{
    InstallDialogs();
    Bytes pin = B("123456");
    token->SetLoginState(TOKEN_LOGIN_USER);
    EXPECT_EQ(CodeOf([&] { token->InitPIN4(nullptr, 0, nullptr, 0, 4, 0); }),
              CKR_USER_NOT_LOGGED_IN);
    token->SetLoginState(TOKEN_LOGIN_SO);
    EXPECT_EQ(CodeOf([&] { token->InitPIN4(pin.data(), pin.size(), nullptr, 0, 4, 0); }),
              CKR_ARGUMENTS_BAD);
    for (unsigned char type : {1, 2, 5})
        EXPECT_EQ(CodeOf([&] { token->InitPIN4(nullptr, 0, nullptr, 0, type, 0); }),
                  CKR_USER_TYPE_INVALID);
    EXPECT_EQ(DialogCalls("zetInitPIN"), 0);
    token->SetLoginState(TOKEN_LOGIN_NOBODY);
}

// ---- the DS PIN and PUK ----

// The DS application set up by the SO: the DS PUK is made (condition 16) with a random DS PIN
// (condition 14) and the SSCD DF leaves its creation state (type 6 -> 9); the DS PIN set with the
// PUK then takes its value and condition 15.
TEST_F(PinsOnSimulator, DSPukThenDSPinSetUp)
{
    card = std::make_unique<cardsim::CardSim>(profile);
    reader.card = card.get();
    PrepareCard(0, true);
    Recognise();
    token->TokenBlock()->Reset();
    ASSERT_EQ(LoginSO(), CKR_OK);
    cardsim::Node* sscd = P11()->child(0x3004);
    ASSERT_NE(sscd, nullptr);

    Bytes puk = B("24681357");
    EXPECT_EQ(CodeOf([&] { token->InitPIN4(nullptr, 0, puk.data(), puk.size(), 4, 0); }), CKR_OK);
    ASSERT_NE(sscd->child(0x41), nullptr);
    ASSERT_NE(sscd->child(0x40), nullptr);
    EXPECT_EQ(sscd->child(0x41)->key.value, puk);
    const Bytes randomPin = sscd->child(0x40)->key.value;
    EXPECT_EQ(randomPin.size(), 8u) << "the rule's longest PIN";
    auto keyType = [&](uint16_t key) {
        const Bytes& sec = sscd->child(key)->sec;
        return NimbaIEFAccessCondition::getMatchingType(sec.data(), sec.size(), 1, 0);
    };
    EXPECT_EQ(keyType(0x41), IIEFAccessCondition::IEF_DS_SET_UP_16);
    EXPECT_EQ(keyType(0x40), IIEFAccessCondition::IEF_DS_SET_UP_14);
    EXPECT_EQ(NimbaDFAccessCondition::getMatchingType(sscd->sec.data(), sscd->sec.size(), 1),
              IDFAccessCondition::DF_SSCD_SET_UP_WITH_CODES);

    Bytes dsPin = B("975310");
    EXPECT_EQ(
        CodeOf([&] { token->InitPIN4(puk.data(), puk.size(), dsPin.data(), dsPin.size(), 3, 0); }),
        CKR_OK);
    EXPECT_EQ(sscd->child(0x40)->key.value, dsPin);
    EXPECT_EQ(keyType(0x40), IIEFAccessCondition::IEF_DS_SET_UP_15);
    ExpectNoViolation();

    // The DS PIN changed with its own PIN; with no tries left the change is refused first.
    Bytes next = B("864200");
    EXPECT_EQ(
        CodeOf([&] { token->SetPIN2(dsPin.data(), dsPin.size(), next.data(), next.size(), 3); }),
        CKR_OK);
    EXPECT_EQ(sscd->child(0x40)->key.value, next);
    sscd->child(0x40)->key.remaining = 0;
    EXPECT_EQ(CodeOf([&] { token->SetPIN2(nullptr, 0, nullptr, 0, 3); }), CKR_PIN_LOCKED);
    ExpectNoViolation();
}

// Where the settings keep the DS PIN in step with the user PIN, a new user PIN set by the SO
// becomes the DS PIN too (the PUK verified with the SO's PIN); the PUK is presented only while
// it has a try to spare, so the synchronisation can never block it.
TEST_F(PinsOnSimulator, DSPinFollowsANewUserPinWhileThePukHasATryToSpare)
{
    card = std::make_unique<cardsim::CardSim>(profile);
    reader.card = card.get();
    PrepareCard(0, true);
    Recognise();
    token->TokenBlock()->Reset();
    ASSERT_EQ(LoginSO(), CKR_OK);
    Bytes puk(kSOPin, kSOPin + sizeof kSOPin), dsPin = B("975310");
    ASSERT_EQ(CodeOf([&] { token->InitPIN4(nullptr, 0, puk.data(), puk.size(), 4, 0); }), CKR_OK);
    ASSERT_EQ(
        CodeOf([&] { token->InitPIN4(puk.data(), puk.size(), dsPin.data(), dsPin.size(), 3, 0); }),
        CKR_OK);
    cardsim::Node* pukKey = P11()->child(0x3004)->child(0x41);
    cardsim::Node* dsKey = P11()->child(0x3004)->child(0x40);

    setenv("DS_SYNCH_POLICY", "1", 1);
    Bytes first = B("5678");
    EXPECT_EQ(CodeOf([&] { token->InitPIN(first.data(), first.size()); }), CKR_OK);
    EXPECT_EQ(UserPinValue(), first);
    EXPECT_EQ(dsKey->key.value, first);
    EXPECT_EQ(pukKey->key.remaining, pukKey->key.maxTries);

    pukKey->key.remaining = 1;
    Bytes second = B("6789");
    EXPECT_EQ(CodeOf([&] { token->InitPIN(second.data(), second.size()); }), CKR_OK);
    unsetenv("DS_SYNCH_POLICY");
    EXPECT_EQ(UserPinValue(), second);
    EXPECT_EQ(dsKey->key.value, first) << "not synchronised with the PUK's last try";
    EXPECT_EQ(pukKey->key.remaining, 1);
    ExpectNoViolation();
}

// A new card's user PIN: a random value of the rule's longest length (16 here) that the rules
// accept, with the user PIN's access condition; the start date waits in the process's copy of
// the settings for the restore that follows card creation.
TEST_F(PinsOnSimulator, NewCardUserPinIsRandomWithinTheRules)
{
    ASSERT_EQ(LoginSO(), CKR_OK);
    auto& mf = card->model().mf().children;
    mf.erase(std::remove_if(mf.begin(), mf.end(),
                            [](const std::unique_ptr<cardsim::Node>& n) {
                                return n->kind == cardsim::NodeKind::Key && n->fid == 0x20;
                            }),
             mf.end());
    const Bytes eeef = P11()->child(0xEEEF)->data;
    unsigned char header[] = "NimbaBio Matcher 3.0";
    EXPECT_EQ(CodeOf([&] {
                  CTokenFrame frame(*token, CTokenFrame::WRITE);
                  token->InitPINNoLock(header, 20, nullptr, 0, nullptr, 0);
                  frame.End();
              }),
              CKR_OK);
    cardsim::Node* pin = Key(0x20);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->key.value.size(), 16u);
    EXPECT_NE(pin->key.value, Bytes(16, pin->key.value[0]));
    EXPECT_EQ(
        NimbaIEFAccessCondition::getMatchingType(pin->sec.data(), pin->sec.size(), 1, 0x0A0A0000),
        IIEFAccessCondition::IEF_USER_PIN);
    EXPECT_EQ(Key(0x23), nullptr) << "a PIN-only card has no biometric key";
    EXPECT_EQ(P11()->child(0xEEEF)->data, eeef);
    ExpectNoViolation();
}

// ---- the PIN complexity record ----

// Only the SO sets the policy, and it is on the card before it counts: an older record is
// completed with the defaults of the newer fields.
TEST_F(PinsOnSimulator, SetComplexityNeedsTheSOAndWritesTheCard)
{
    PINsComplexityStruct r;
    std::memset(&r, 0, sizeof r);
    OSServices::GetRegistryPinComplexity(r);
    r.structVersion = 7;
    r.bioMaxFingers = 7;      // not in a version-7 record: the default 1 is taken
    r.bioThreshold = 99;      // likewise: 214748
    r.userMaxRepetitions = 3; // likewise: 0xFF
    unsigned char* data = reinterpret_cast<unsigned char*>(&r);
    const Bytes eeee = P11()->child(0xEEEE)->data;
    EXPECT_EQ(CodeOf([&] { token->SetPINsComplexity(data, 80); }), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(P11()->child(0xEEEE)->data, eeee);

    ASSERT_EQ(LoginSO(), CKR_OK);
    EXPECT_EQ(CodeOf([&] { token->SetPINsComplexity(data, 80); }), CKR_OK);
    EXPECT_EQ(CardSetting(CDataBase::TAG_BIO_MAX_FINGERS), Bytes{1});
    EXPECT_EQ(CardSetting(CDataBase::TAG_BIO_THRESHOLD), (Bytes{0x00, 0x03, 0x46, 0xDC}));
    ASSERT_EQ(CardSetting(CDataBase::TAG_USER_PIN_LIMITS).size(), 2u);
    EXPECT_EQ(CardSetting(CDataBase::TAG_USER_PIN_LIMITS)[0], 0xFF);
    EXPECT_EQ(r.structVersion, 7u) << "the caller's record keeps its own version";
    ExpectNoViolation();
}

TEST_F(PinsOnSimulator, SetComplexityRefusals)
{
    ASSERT_EQ(LoginSO(), CKR_OK);
    struct Case {
        const char* name;
        unsigned long length;
        void (*change)(PINsComplexityStruct&);
        CK_RV rv;
    } cases[] = {
        {"option bits 0x02 and 0x04", 152, [](PINsComplexityStruct& r) { r.cardType = 0x06; },
         CKR_DATA_INVALID},
        {"X9.31 keys on a card without them", 152,
         [](PINsComplexityStruct& r) { r.x931KeyGeneration = 1; }, CKR_ZET_X931_RSA_NOT_SUPPORTED},
        {"version 11 cut short", 151, [](PINsComplexityStruct&) {}, CKR_ARGUMENTS_BAD},
        {"version 7 shorter than its fields", 71,
         [](PINsComplexityStruct& r) { r.structVersion = 7; }, CKR_ARGUMENTS_BAD},
        {"no version", 3, [](PINsComplexityStruct&) {}, CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PINsComplexityStruct r;
        OSServices::GetRegistryPinComplexity(r);
        c.change(r);
        const Bytes eeee = P11()->child(0xEEEE)->data;
        EXPECT_EQ(CodeOf([&] {
                      token->SetPINsComplexity(reinterpret_cast<unsigned char*>(&r), c.length);
                  }),
                  c.rv);
        EXPECT_EQ(P11()->child(0xEEEE)->data, eeee);
    }
    EXPECT_EQ(CodeOf([&] { token->SetPINsComplexity(nullptr, 152); }), CKR_ARGUMENTS_BAD);
}

// GET_COMPLEXITY answers version 11 from the card's settings, whatever the caller's version.
TEST_F(PinsOnSimulator, GetComplexityAnswersVersion11)
{
    PINsComplexityStruct r;
    std::memset(&r, 0xEE, sizeof r);
    r.structVersion = 3;
    EXPECT_EQ(
        CodeOf([&] { token->GetPINsComplexity(reinterpret_cast<unsigned char*>(&r), sizeof r); }),
        CKR_OK);
    EXPECT_EQ(r.structVersion, 11u);
    EXPECT_EQ(r.userRetryLimit, 10) << "from the card's policy item";
    EXPECT_EQ(r.userKeyType, 1);
    RemoveCard();
    EXPECT_EQ(
        CodeOf([&] { token->GetPINsComplexity(reinterpret_cast<unsigned char*>(&r), sizeof r); }),
        CKR_TOKEN_NOT_PRESENT);
}

// ---- the PIN queries ----

// GetUserPINInfo: the verification type and the tries, as many bytes as the caller asks for
// (two or three), the length never changed.
TEST_F(PinsOnSimulator, UserPinInfoTable)
{
    Key(0x20)->key.remaining = 7;
    struct Case {
        unsigned long length;
        CK_RV rv;
        Bytes expected; // the first four bytes of the buffer afterwards
    } cases[] = {
        {0, CKR_ARGUMENTS_BAD, {0xEE, 0xEE, 0xEE, 0xEE}},
        {1, CKR_ARGUMENTS_BAD, {0xEE, 0xEE, 0xEE, 0xEE}},
        {2, CKR_OK, {1, 7, 0xEE, 0xEE}},
        {3, CKR_OK, {1, 7, 0, 0xEE}},
        {8, CKR_OK, {1, 7, 0, 0xEE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes data(8, 0xEE);
        unsigned long length = c.length;
        EXPECT_EQ(CodeOf([&] { token->GetUserPINInfo(data.data(), &length); }), c.rv);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), c.expected);
    }
    unsigned long two = 2;
    EXPECT_EQ(CodeOf([&] { token->GetUserPINInfo(nullptr, &two); }), CKR_ARGUMENTS_BAD);
    Bytes data(4);
    EXPECT_EQ(CodeOf([&] { token->GetUserPINInfo(data.data(), nullptr); }), CKR_ARGUMENTS_BAD);
    RemoveCard();
    EXPECT_EQ(CodeOf([&] { token->GetUserPINInfo(data.data(), &two); }), CKR_TOKEN_NOT_PRESENT);
}

// CheckIfPinHasExpired: 1 only for a logged-in user whose time-limited login has run out.
TEST_F(PinsOnSimulator, PinExpiryTable)
{
    struct Case {
        const char* name;
        unsigned long state;
        bool limited;
        long minutesAgo;
        unsigned char expected;
    } cases[] = {
        {"nobody, limit run out", TOKEN_LOGIN_NOBODY, true, 120, 0},
        {"SO, limit run out", TOKEN_LOGIN_SO, true, 120, 0},
        {"user, no limit", TOKEN_LOGIN_USER, false, 120, 0},
        {"user, within the limit", TOKEN_LOGIN_USER, true, 0, 0},
        {"user, limit run out", TOKEN_LOGIN_USER, true, 120, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        token->SetLoginState(c.state);
        token->SetLoginTimeLimitForTest(c.limited, 60, c.minutesAgo);
        unsigned char answer = 0xEE;
        unsigned long length = 1;
        EXPECT_EQ(CodeOf([&] { token->CheckIfPinHasExpired(&answer, &length); }), CKR_OK);
        EXPECT_EQ(answer, c.expected);
    }
    token->SetLoginState(TOKEN_LOGIN_NOBODY);
    unsigned char answer[2] = {};
    for (unsigned long length : {0ul, 2ul}) {
        EXPECT_EQ(CodeOf([&] { token->CheckIfPinHasExpired(answer, &length); }), CKR_ARGUMENTS_BAD);
    }
    unsigned long one = 1;
    EXPECT_EQ(CodeOf([&] { token->CheckIfPinHasExpired(nullptr, &one); }), CKR_ARGUMENTS_BAD);
    RemoveCard();
    EXPECT_EQ(CodeOf([&] { token->CheckIfPinHasExpired(answer, &one); }), CKR_TOKEN_NOT_PRESENT);
}

// The card's rules by key object: the user PIN's rules for the user PIN, none for the others.
TEST_F(PinsOnSimulator, PinRulesByKeyObject)
{
    Bytes shortPin = B("12");
    EXPECT_EQ(CodeOf([&] {
                  token->CheckPinRestrictions(CBaseToken::FID_USER_PIN, shortPin.data(),
                                              shortPin.size());
              }),
              CKR_PIN_INVALID);
    EXPECT_EQ(CodeOf([&] {
                  token->CheckPinRestrictions(CBaseToken::FID_SO_PIN, shortPin.data(),
                                              shortPin.size());
              }),
              CKR_PIN_INVALID);
    for (auto other : {CBaseToken::FID_TOKEN_INFO, CBaseToken::FID_TRANSPORT2_KEY})
        EXPECT_EQ(
            CodeOf([&] { token->CheckPinRestrictions(other, shortPin.data(), shortPin.size()); }),
            CKR_OK);
    EXPECT_FALSE(token->ShouldRetainBioFingerprint());
}

TEST_F(PinsOnSimulator, ClearCurrentPasswordsEmptiesEveryRecord)
{
    ASSERT_EQ(LoginSO(), CKR_OK);
    ASSERT_NE(token->Credential(CBaseToken::CRED_USER_PIN).length, 0u);
    token->ClearCurrentPasswords();
    for (int c = 0; c < CBaseToken::CRED_COUNT; ++c) {
        const auto& record = token->Credential(static_cast<CBaseToken::ECredential>(c));
        EXPECT_EQ(record.length, 0u);
        EXPECT_EQ(Bytes(record.data, record.data + 24), Bytes(24, 0));
    }
}

// The single policy values reach the card's settings; each needs the card, and the values are
// checked before the card is touched.
TEST_F(PinsOnSimulator, SinglePolicyValuesAreWrittenToTheCard)
{
    ASSERT_EQ(LoginSO(), CKR_OK);
    unsigned char one = 1;
    unsigned int days = 30, minutes = 15;
    EXPECT_EQ(CodeOf([&] { token->SetUserMustChange(); }), CKR_OK);
    EXPECT_EQ(CardSetting(CDataBase::TAG_MUST_CHANGE, 0xEEEF), Bytes{1});
    EXPECT_EQ(CodeOf([&] { token->SetUserMustChangeAfterUnlock(&one, 1); }), CKR_OK);
    EXPECT_EQ(CardSetting(CDataBase::TAG_CHANGE_AFTER_UNLOCK), Bytes{1});
    EXPECT_EQ(
        CodeOf([&] { token->SetUserHowManyDays(reinterpret_cast<unsigned char*>(&days), 4); }),
        CKR_OK);
    EXPECT_EQ(CardSetting(CDataBase::TAG_USER_PIN_DAYS), (Bytes{0, 0, 0, 30}));
    EXPECT_EQ(CodeOf([&] {
                  token->SetUserHowManyMinutes(reinterpret_cast<unsigned char*>(&minutes), 4);
              }),
              CKR_OK);
    EXPECT_EQ(CardSetting(CDataBase::TAG_USER_PIN_MINUTES), (Bytes{0, 0, 0, 15}));
    EXPECT_EQ(CodeOf([&] { token->SetUserToPIN(); }), CKR_OK);
    ExpectNoViolation();

    const Bytes eeee = P11()->child(0xEEEE)->data;
    EXPECT_EQ(CodeOf([&] { token->SetUserMustChangeAfterUnlock(nullptr, 1); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { token->SetUserMustChangeAfterUnlock(&one, 0); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(
        CodeOf([&] { token->SetUserHowManyDays(reinterpret_cast<unsigned char*>(&days), 3); }),
        CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { token->SetUserHowManyMinutes(nullptr, 4); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(P11()->child(0xEEEE)->data, eeee);

    RemoveCard();
    EXPECT_EQ(CodeOf([&] { token->SetUserMustChange(); }), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(CodeOf([&] { token->SetUserToPIN(); }), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(
        CodeOf([&] { token->SetUserHowManyDays(reinterpret_cast<unsigned char*>(&days), 4); }),
        CKR_TOKEN_NOT_PRESENT);
}

// The verification type: the user key type, and for an "either" card the card's own file.
TEST_F(PinsOnSimulator, CardVerificationTypeTable)
{
    struct Case {
        unsigned char keyType;
        uint8_t file;
        unsigned char expected;
    } cases[] = {
        {1, 4, 1}, {3, 4, 3}, {5, 1, 5}, {4, 1, 1}, {4, 3, 3}, {4, 4, 4}, {4, 7, 4}, {4, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.keyType) << " file " << int(c.file));
        token->SetUserKeyTypeForTest(c.keyType);
        card->model().mf().child(0x1000)->data = Bytes{c.file};
        for (bool cardOnly : {false, true}) {
            unsigned char type = 0;
            EXPECT_EQ(CodeOf([&] {
                          CTokenFrame frame(*token, CTokenFrame::READ);
                          type = token->GetCardVerificationType(cardOnly);
                          frame.End();
                      }),
                      CKR_OK);
            EXPECT_EQ(type, c.expected);
        }
    }
}

// The biometric key is unblocked over a second connection to the reader; the token's own
// connection is back afterwards, and nothing of the PIN changes.
TEST_F(PinsOnSimulator, BiometricUnblockUsesASecondConnection)
{
    ASSERT_EQ(LoginSO(), CKR_OK);
    AddBioKey({2}, 0, 3);
    void* const talker = token->Talker();
    const int connects = reader.connects, disconnects = reader.disconnects;
    const uint8_t freshness = Freshness();
    EXPECT_EQ(CodeOf([&] { token->InitPIN3(nullptr, 0, 3, 1); }), CKR_OK);
    cardsim::Node* bio = Key(0x23);
    EXPECT_EQ(bio->key.remaining, bio->key.maxTries);
    EXPECT_EQ(token->Talker(), talker);
    EXPECT_EQ(reader.connects, connects + 1);
    EXPECT_EQ(reader.disconnects, disconnects + 1);
    EXPECT_EQ(reader.openTransactions, 0);
    EXPECT_EQ(UserPinValue(), profile.userPin);
    EXPECT_EQ(Freshness(), freshness);
    EXPECT_EQ(CodeOf([&] {
                  CTokenFrame frame(*token, CTokenFrame::WRITE);
                  frame.End();
              }),
              CKR_OK)
        << "the token's own connection works again";
}

// Enrolling a finger needs the reader's enrolment, which this system does not have: the set-up
// fails with CKR_DEVICE_ERROR after the dialog, with the token's connection back, the dialog
// cleaned up and the loop ended.
TEST_F(PinsOnSimulator, FingerprintEnrolmentWithoutReaderSupportFails)
{
    InstallDialogs();
    DialogAnswers(PB_STATUS_OK, "");
    ASSERT_EQ(LoginSO(), CKR_OK);
    AddBioKey({}, 3, 3);
    void* const talker = token->Talker();
    EXPECT_EQ(CodeOf([&] { token->InitPIN3(nullptr, 0, 3, 0); }), CKR_DEVICE_ERROR);
    EXPECT_EQ(token->Talker(), talker);
    EXPECT_EQ(reader.openTransactions, 0);
    EXPECT_EQ(DialogCalls("zetInitPIN"), 1);
    EXPECT_EQ(LastInitRecord().pinType, 3);
    EXPECT_EQ(DialogCalls("zetInitCleanup"), 1);
    EXPECT_EQ(UserPinValue(), profile.userPin);
}

} // namespace
