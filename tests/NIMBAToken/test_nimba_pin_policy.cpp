// The NIMBA token's PIN policy over the simulated Token card: the PIN complexity record through
// the control operations (SO only, on the card first, older records completed), the single
// policy values, the user PIN information, the expiry of a time-limited login, the card's
// verification type, the PIN rules by key object and the credential records.
#include "NIMBAToken/NIMBAFID.h"
#include "PinsFixture.h"

namespace {

using namespace pintest;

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

// The host's defaults merged into the stored record: the set defaults replace the card's values,
// and the DS settings the host leaves unset stay, activation code included (the merge works on
// the whole record, not on the view applications get).
TEST_F(PinsOnSimulator, HostDefaultsMergeIntoTheCardsRecord)
{
    Bytes& eeee = P11()->child(0xEEEE)->data;
    const Bytes fingers = {0x02, 0xCB, 0x01};
    auto at = std::search(eeee.begin(), eeee.end(), fingers.begin(), fingers.end());
    ASSERT_NE(at, eeee.end());
    at[3] = 5; // 715: five fingers
    const Bytes dsTag = {0x02, 0xD3, 0x3F};
    auto ds = std::search(eeee.begin(), eeee.end(), dsTag.begin(), dsTag.end()) + 3;
    std::fill(ds + 29, ds + 35, '7'); // an activation code of 6 characters
    ds[45] = 6;
    Recognise();
    token->TokenBlock()->Reset();
    // As C_InitToken's preparation runs it: nobody logged in, the SO PIN verified on the card.
    EXPECT_EQ(CodeOf([&] {
                  CTokenFrame frame(*token, CTokenFrame::WRITE);
                  KOInNIMBAPathFID so(NIMBAMFFID(), 0x10);
                  Bytes pin(kSOPin, kSOPin + sizeof kSOPin);
                  token->CardAPI().VerifyPIN(so, pin.data(), pin.size());
                  token->WritePINsComplexity2();
                  frame.End();
              }),
              CKR_OK);
    PINsComplexityStruct defaults;
    OSServices::GetRegistryPinComplexity(defaults);
    EXPECT_EQ(CardSetting(CDataBase::TAG_BIO_MAX_FINGERS), Bytes{defaults.bioMaxFingers});
    const Bytes dsNow = CardSetting(CDataBase::TAG_DS_SETTINGS);
    ASSERT_EQ(dsNow.size(), 63u);
    EXPECT_EQ(Bytes(dsNow.begin() + 29, dsNow.begin() + 35), Bytes(6, '7'));
    EXPECT_EQ(dsNow[45], 6);
    ExpectNoViolation();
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

// On a card with a fingerprint key the third byte is the fingerprint's tries.
TEST_F(PinsOnSimulator, UserPinInfoOfAFingerprintCard)
{
    AddBioKey({1}, 2, 5);
    Key(0x20)->key.remaining = 6;
    Bytes data(4, 0xEE);
    unsigned long length = 3;
    EXPECT_EQ(CodeOf([&] { token->GetUserPINInfo(data.data(), &length); }), CKR_OK);
    EXPECT_EQ(data, (Bytes{5, 6, 2, 0xEE}));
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

} // namespace
