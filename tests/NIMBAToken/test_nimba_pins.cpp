// The NIMBA token's PINs over the simulated Token card in strict mode: the user PIN and the
// fingerprint key set up, unblocked and changed (the card's PIN value, tries, history and
// freshness afterwards), the dialog where no PIN is given, the DS PIN and PUK set-up, and a new
// card's user PIN.
#include "PinsFixture.h"

namespace {

using namespace pintest;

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

// C_InitPIN without a PIN on a PIN card whose PIN is set and not blocked has nothing to do:
// refused, no dialog, nothing changed.
TEST_F(PinsOnSimulator, InitPinWithoutPinOnASetUpPinCardIsRefused)
{
    InstallDialogs();
    ASSERT_EQ(LoginSO(), CKR_OK);
    EXPECT_EQ(CodeOf([&] { token->InitPIN(nullptr, 0); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(DialogCalls("zetInitPIN"), 0);
    EXPECT_EQ(UserPinValue(), profile.userPin);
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

// User type 0 is the SO's PIN (its current PIN checked by the card); 2, 5 and the others are
// refused before the card.
TEST_F(PinsOnSimulator, SetPin2RefusesUnknownUserTypesAndTypeZeroIsTheSOPin)
{
    Bytes a = B("1234"), b = B("4321");
    for (unsigned char type : {2, 5, 0x80}) {
        SCOPED_TRACE(int(type));
        EXPECT_EQ(CodeOf([&] { token->SetPIN2(a.data(), a.size(), b.data(), b.size(), type); }),
                  CKR_USER_TYPE_INVALID);
    }
    EXPECT_EQ(UserPinValue(), profile.userPin);
    EXPECT_EQ(CodeOf([&] { token->SetPIN2(a.data(), a.size(), b.data(), b.size(), 0); }),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(Key(0x10)->key.value, profile.soPin);
    Bytes so = profile.soPin, next = B("86429753");
    EXPECT_EQ(CodeOf([&] { token->SetPIN2(so.data(), so.size(), next.data(), next.size(), 0); }),
              CKR_OK);
    EXPECT_EQ(Key(0x10)->key.value, next);
    EXPECT_EQ(UserPinValue(), profile.userPin);
    ExpectNoViolation();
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

// A PIN-or-fingerprint card whose PIN is blocked: C_InitPIN without a PIN prefers the PIN (the
// blocked one), asks only the PIN dialog, sets the PIN and leaves the fingerprint key alone.
TEST_F(PinsOnSimulator, PinOrFingerprintCardWithBlockedPinSetsThePin)
{
    InstallDialogs();
    DialogAnswers(PB_STATUS_OK, "3579");
    ASSERT_EQ(LoginSO(), CKR_OK);
    AddBioKey({4}, 3, 4);
    card->model().mf().child(0x1000)->data = Bytes{4};
    Key(0x20)->key.remaining = 0;
    const int connects = reader.connects;
    EXPECT_EQ(CodeOf([&] { token->InitPIN(nullptr, 0); }), CKR_OK);
    EXPECT_EQ(UserPinValue(), B("3579"));
    EXPECT_EQ(Key(0x20)->key.remaining, Key(0x20)->key.maxTries);
    EXPECT_EQ(DialogCalls("zetInitPIN"), 1);
    EXPECT_EQ(LastInitRecord().pinType, 1);
    EXPECT_EQ(Key(0x23)->key.fingers.count(4), 1u);
    EXPECT_EQ(reader.connects, connects) << "no fingerprint work";
    ExpectNoViolation();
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
