// NimbaToken over the simulated card: recognition of what the reader holds, the reader
// connection and the token transactions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NimbaTokenFixture.h"
#include "objects/CodeOf.h"
#include "services/ATRList.h"
#include "services/ZetPaths.h"
#include "token/RecognitionWait.h"

namespace {

using cardsim::AtrKind;
using cardsim::Bytes;
using cardsim::CardProfile;
using cardsim::CardSim;

// The text fields of CK_TOKEN_INFO are padded with blanks and have no terminating zero, so the
// caller has to give the width.
std::string Text(const unsigned char* field, size_t size)
{
    return std::string(reinterpret_cast<const char*>(field), size);
}

// ---- recognition ----

struct RecognitionCase {
    const char* name;
    bool cardInReader;
    CardProfile::Kind kind;
    Bytes atr; // empty: the simulated card's own (the built-in masked ATR)
    // Compared with TokenState() as a plain number; 2 is TOKEN_STATE_VALID and 0 is
    // TOKEN_STATE_NONE.
    uint32_t state;
    // 0xFF is also what a token answers before any recognition, so it stands for a card that was
    // given no type.
    unsigned char cardType;
    bool connected;
    const char* listFile = nullptr; // the ATR list file of a test root of its own
};

// A test root of its own whose etc folder holds this library's ATR list file; the previous root
// comes back when it goes.
class ListFileRoot {
public:
    // A constructor cannot fail a test by itself, so an error leaves m_root empty. Ready reports
    // that to the test, and the destructor takes it as nothing to undo.
    explicit ListFileRoot(const char* listFile)
    {
        if (listFile == nullptr)
            return;
        const std::string base = ZetPaths::Root() + "/cases";
        // The x is only a last path component, there so that the cases folder itself counts among
        // the parents.
        ZetPaths::PrepareParentFolders(base + "/x");
        // The result is not looked at: the folder may exist from an earlier case, and one that is
        // really missing makes mkdtemp fail next.
        mkdir(base.c_str(), 0755);
        std::string pattern = base + "/atrlist-XXXXXX";
        // mkdtemp writes the final name over the X characters, so it needs the string's own
        // writable buffer.
        if (mkdtemp(&pattern[0]) == nullptr)
            return;
        // Has to be saved before the root is switched, or the destructor would restore the
        // temporary folder.
        m_previous = ZetPaths::Root();
        m_root = pattern;
        ZetPaths::SetRootForTests(m_root);
        ZetPaths::PrepareParentFolders(OSServices::GetATRListFile(OSServices::kTokenLibType));
        // The path is asked for only after the switch, so it lies under the new root. The stream
        // is a temporary that closes at the end of this statement, so the list is complete on disk
        // before a token is made.
        std::ofstream(OSServices::GetATRListFile(OSServices::kTokenLibType)) << listFile;
    }
    ~ListFileRoot()
    {
        if (m_root.empty())
            return;
        // The old root is put back before the folder goes, so the fixed paths never point into a
        // deleted folder.
        ZetPaths::SetRootForTests(m_previous);
        std::system(("rm -rf '" + m_root + "'").c_str());
    }
    // A case without a list file needs no root of its own and is ready at once.
    bool Ready(const char* listFile) const { return listFile == nullptr || !m_root.empty(); }

private:
    std::string m_root;
    std::string m_previous;
};

class RecognitionMatrix : public NimbaTokenOnSimulator,
                          public ::testing::WithParamInterface<RecognitionCase> {};

// Sets up card, ATR and reader from the parameter before the token exists, then runs one
// recognition. Besides the outcome it checks the bookkeeping of the simulated reader, so a case
// also fails when it leaves a transaction open or a connection the card does not deserve.
TEST_P(RecognitionMatrix, LeavesTheTokenInItsState)
{
    const RecognitionCase& c = GetParam();
    // Declared before the drop guard on purpose. Locals are destroyed in reverse order, so the
    // token goes first and the root it lives under is removed after it, also when an ASSERT leaves
    // early.
    ListFileRoot root(c.listFile);
    ASSERT_TRUE(root.Ready(c.listFile));
    // The token and its per-token block live under the root of the case.
    struct Drop {
        NimbaTokenOnSimulator& test;
        ~Drop() { test.DropTokenNow(); }
    } drop{*this};
    profile.kind = c.kind;
    card->loadProfile(profile);
    // This replaces only what the reader reports; the contents of the card stay those of the
    // profile. That is how an initialised card can show an ATR that is unknown.
    if (!c.atr.empty())
        reader.atr = c.atr;
    if (!c.cardInReader)
        RemoveCard();
    MakeToken();

    ASSERT_NO_THROW(token->CheckValidity(false, false));

    EXPECT_EQ(token->TokenState(), c.state);
    EXPECT_EQ(token->Valid(), c.state == CBaseToken::TOKEN_STATE_VALID);
    EXPECT_EQ(token->CardType(), c.cardType);
    EXPECT_EQ(token->Connected(), c.connected);
    // A connection is made only for a card of the lists and stays open only for it.
    EXPECT_EQ(reader.connects - reader.disconnects, c.connected ? 1 : 0);
    EXPECT_EQ(reader.openTransactions, 0);
    // Holds also for cases that never reach the card, where both counts are 0.
    EXPECT_EQ(reader.begins, reader.ends);
}

const Bytes kUnsupportedATR = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00};
// A card that only a list file names (one historical byte more than the built-in entry allows).
const Bytes kListedATR = {0x3B, 0xD6, 0x18, 0xFF, 0x81, 0x91, 0xFE, 0x1F,
                          0xC3, 0x80, 0x73, 0xC8, 0x21, 0x13, 0xAA, 0xA0};
// A mask of FF in each place lets every bit count, so the entry fits this one ATR and no other.
const char kListedATRFile[] = "# cards of this test\n"
                              "ATR: 3B,D6,18,FF,81,91,FE,1F,C3,80,73,C8,21,13,AA,A0\n"
                              "ATRMask: FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF\n";

// Several cases work as pairs. The two credential provider ATRs differ by a byte, and the longer
// one drops from type 4 to 0xFF. The last two show the same ATR with and without the list file, so
// the file alone makes the difference between state 2 and state 0. The uninitialised card shows
// that type and state are separate: its ATR is known, giving type 1 and an open connection, yet
// the token is not valid. The lambda turns the names into test names, so they must be unique and
// without blanks.
INSTANTIATE_TEST_SUITE_P(
    NimbaToken, RecognitionMatrix,
    ::testing::Values(
        RecognitionCase{"NoCard", false, CardProfile::Token, {}, 0, 0xFF, false},
        RecognitionCase{"CredentialProviderATR", true, CardProfile::Token,
                        CardSim::atrBytes(AtrKind::Special18), 0, 4, false},
        RecognitionCase{"CredentialProviderATRPlusOneByte", true, CardProfile::Token,
                        CardSim::atrBytes(AtrKind::Special19), 0, 0xFF, false},
        RecognitionCase{"UnsupportedCard", true, CardProfile::Token, kUnsupportedATR, 0, 0xFF,
                        false},
        RecognitionCase{"UninitialisedCard", true, CardProfile::Factory, {}, 0, 1, true},
        RecognitionCase{
            "InitialisedCardWithoutBackupFile", true, CardProfile::Token, {}, 2, 1, true},
        RecognitionCase{"ATRFromAListFile", true, CardProfile::Token, kListedATR, 2, 1, true,
                        kListedATRFile},
        RecognitionCase{"ATROfAListFileWithoutTheFile", true, CardProfile::Token, kListedATR, 0,
                        0xFF, false}),
    [](const ::testing::TestParamInfo<RecognitionCase>& info) { return info.param.name; });

using NimbaTokenRecognition = NimbaTokenOnSimulator;

TEST_F(NimbaTokenRecognition, AValidTokenHasReadItsTokenInformation)
{
    MakeToken();
    token->CheckValidity(true, true);
    ASSERT_TRUE(token->Valid());
    EXPECT_TRUE(token->CardSupportedByLibrary());
    EXPECT_NE(token->CachedTokenInfo().flags & CKF_TOKEN_INITIALIZED, 0u);
    // Compares only as many characters as the profile's label has, which leaves the padding behind
    // it out.
    EXPECT_EQ(Text(token->CachedTokenInfo().label, profile.label.size()), profile.label);
    EXPECT_FALSE(token->FIPSMode());
}

TEST_F(NimbaTokenRecognition, AFailureInsideTheTransactionFillsTheCardsDefaults)
{
    // A card with nothing but its MF: the token information cannot be read.
    profile.kind = CardProfile::Empty;
    card->loadProfile(profile);
    MakeToken();

    // The failed read must not reach the caller: recognition swallows it, fills in the defaults
    // and leaves the state at NONE.
    ASSERT_NO_THROW(token->CheckValidity(false, false));

    const CK_TOKEN_INFO& info = token->CachedTokenInfo();
    EXPECT_EQ(token->TokenState(), CBaseToken::TOKEN_STATE_NONE);
    // The expected texts include the blanks that fill the fixed fields: ten characters and six
    // blanks make the 16 of the model.
    EXPECT_EQ(Text(info.model, 16), "NIMBA Card      ");
    EXPECT_EQ(Text(info.manufacturerID, 32), "Korvel Smartcard Solutions      ");
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    EXPECT_EQ(reader.openTransactions, 0);
}

TEST_F(NimbaTokenRecognition, ABackupFileWithoutCompletionMarkIsDiscardedByTheRecovery)
{
    // A backup whose completion mark is 0 was never finished: the recovery at recognition
    // deletes it, touches no object file and the token is valid.
    MakeToken();
    token->CheckValidity(false, false);
    ASSERT_TRUE(token->Valid());
    token->BeginTransaction(nullptr, false, false);
    FidAndNameInNIMBAPathFID backup(PublicFID(), 0xD07E, nullptr);
    // CodeOf turns an exception into its code, so the transaction below is ended even when the
    // card refuses the file.
    const CK_RV created = CodeOf([&] {
        NimbaEFAccessCondition ac(IEFAccessCondition::EF_ALWAYS, 1, 0);
        token->CardAPI().CreateBinary(backup, 20, ac);
    });
    token->EndTransaction(nullptr, false);
    // Without the file there is nothing to recover, so the case is skipped instead of failing for
    // a reason it does not test.
    if (created != CKR_OK)
        GTEST_SKIP() << "the card refused the backup file: " << std::hex << created;
    // Taken after the backup was created, so that its later removal is the one difference to be
    // found.
    const std::string before = card->snapshot();

    // The recovery belongs to recognition, so a new token has to meet the card again.
    DropToken();
    MakeToken();
    token->CheckValidity(false, false);
    EXPECT_TRUE(token->Valid());
    EXPECT_EQ(reader.openTransactions, 0);
    const std::vector<std::string> changes = cardsim::CardSim::diff(before, card->snapshot());
    // Exactly one difference, a removal naming D07E: this proves both that the backup went and
    // that nothing else on the card was touched.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].substr(0, 2), "- ");
    EXPECT_NE(changes[0].find("D07E"), std::string::npos) << changes[0];
}

// The slot calls' wait for a token being recognised gives up instead of blocking for ever.
TEST_F(NimbaTokenRecognition, TheWaitForARecognisingTokenIsBounded)
{
    MakeToken();
    slot.SetToken(token.get());
    token->SetTokenStateForTest(CBaseToken::TOKEN_STATE_RECOGNISING);
    // Nothing in this test moves the token out of its state, so a wait without a limit would hang
    // here.
    EXPECT_EQ(CodeOf([&] { TokenRecognition::WaitWhileRecognising(slot, 50, 10); }),
              CKR_TOKEN_NOT_RECOGNIZED);

    // Nothing to wait for: a recognised token, a token not valid, no card, no token.
    token->SetTokenStateForTest(CBaseToken::TOKEN_STATE_VALID);
    EXPECT_EQ(CodeOf([&] { TokenRecognition::WaitWhileRecognising(slot, 0, 10); }), CKR_OK);
    token->SetTokenStateForTest(CBaseToken::TOKEN_STATE_NONE);
    EXPECT_EQ(CodeOf([&] { TokenRecognition::WaitWhileRecognising(slot, 0, 10); }), CKR_OK);
    // Back to recognising before the card is taken away, so that the missing card, and not the
    // state, ends the wait.
    token->SetTokenStateForTest(CBaseToken::TOKEN_STATE_RECOGNISING);
    slot.m_present = false;
    EXPECT_EQ(CodeOf([&] { TokenRecognition::WaitWhileRecognising(slot, 0, 10); }), CKR_OK);
    slot.m_present = true;
    // The token itself is still recognising and the card is present again; only the slot's empty
    // token pointer can end this wait.
    slot.SetToken(nullptr);
    EXPECT_EQ(CodeOf([&] { TokenRecognition::WaitWhileRecognising(slot, 0, 10); }), CKR_OK);
}

// ---- connection ----

using NimbaTokenConnection = NimbaTokenOnSimulator;

TEST_F(NimbaTokenConnection, OpensOnceAndClosesOnce)
{
    MakeToken();
    token->OpenConnection(1);
    // An open connection is kept: the second call must not reach the reader, just as the second
    // close below must not.
    token->OpenConnection(1);
    EXPECT_EQ(reader.connects, 1);
    EXPECT_TRUE(token->Connected());
    token->CloseConnection();
    token->CloseConnection();
    EXPECT_EQ(reader.disconnects, 1);
    EXPECT_FALSE(token->Connected());
}

TEST_F(NimbaTokenConnection, GivesThePcscHandleAndContextOfItsConnection)
{
    MakeToken();
    token->OpenConnection(1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(token->GetPCSCCardHandle()), 0x6100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(token->GetPCSCCardContext()), 0x61u);
}

TEST_F(NimbaTokenConnection, TheDestructorClosesTheConnection)
{
    MakeToken();
    token->CheckValidity(false, false);
    // Needed for the check at the end to mean something: without a connection both counters would
    // be 0 and equal anyway.
    ASSERT_TRUE(token->Connected());
    DropToken();
    EXPECT_EQ(reader.connects, reader.disconnects);
}

TEST_F(NimbaTokenConnection, AnEmptyReaderCannotBeOpened)
{
    RemoveCard();
    MakeToken();
    EXPECT_EQ(CodeOf([&] { token->OpenConnection(1); }), CKR_FUNCTION_FAILED);
    EXPECT_FALSE(token->Connected());
}

// The answers of a token that has not met its card: no CheckValidity and no connection come first.
// Card type and reserved byte are still 0xFF and the label is all blanks, while the type for the
// PIN data is already 1.
TEST_F(NimbaTokenConnection, SmallAnswers)
{
    MakeToken();
    EXPECT_STREQ(token->GetModelName(), "Calvorant");
    EXPECT_EQ(token->CardTypeForInitPINData(), 1);
    EXPECT_FALSE(token->FIPSMode());
    EXPECT_EQ(token->CardType(), 0xFF);
    EXPECT_EQ(token->TokenState(), CBaseToken::TOKEN_STATE_NONE);
    EXPECT_EQ(token->TokenInfoReservedByte(), 0xFF);
    EXPECT_EQ(Text(token->CachedTokenInfo().label, 32), std::string(32, ' '));
    EXPECT_STREQ(token->ReaderName(), reinterpret_cast<const char*>(TokenReaderName()));
}

// ---- transactions ----

using NimbaTokenTransactions = NimbaTokenOnSimulator;

TEST_F(NimbaTokenTransactions, BeginReconnectsOnceWhenTheReaderWasReset)
{
    MakeToken();
    token->OpenConnection(1);
    // One prepared answer: the first begin gets the reset, and the repeat after the reconnect
    // finds none left and succeeds.
    reader.beginResults = {SCARD_W_RESET_CARD};
    ASSERT_NO_THROW(token->BeginTokenTransaction(false, false));
    EXPECT_EQ(reader.reconnects, 1);
    EXPECT_EQ(reader.openTransactions, 1);
    token->EndTokenTransaction(false);
    EXPECT_EQ(reader.openTransactions, 0);
}

TEST_F(NimbaTokenTransactions, BeginFailingTwiceIsADeviceError)
{
    MakeToken();
    token->OpenConnection(1);
    // The second answer meets the repeat after the reconnect. The count of 1 below shows that the
    // token gives up then instead of reconnecting again.
    reader.beginResults = {SCARD_W_RESET_CARD, SCARD_E_SHARING_VIOLATION};
    EXPECT_EQ(CodeOf([&] { token->BeginTokenTransaction(false, false); }), CKR_DEVICE_ERROR);
    EXPECT_EQ(reader.reconnects, 1);
    EXPECT_EQ(reader.openTransactions, 0);
}

TEST_F(NimbaTokenTransactions, EndingFailsAsADeviceErrorAndAbortingAsAFunctionFailure)
{
    MakeToken();
    token->OpenConnection(1);
    token->BeginTokenTransaction(false, false);
    // Stays in force for both endings below, so the same reader error gives one code when ending
    // and another when aborting.
    reader.endResult = SCARD_E_NOT_TRANSACTED;
    EXPECT_EQ(CodeOf([&] { token->EndTokenTransaction(false); }), CKR_DEVICE_ERROR);
    // Beginning again must work although the previous end was reported as failed.
    token->BeginTokenTransaction(false, false);
    EXPECT_EQ(CodeOf([&] { token->AbortTokenTransaction(); }), CKR_FUNCTION_FAILED);
}

TEST_F(NimbaTokenTransactions, ThePcscTransactionEndsAlsoWhenClearingThePinFails)
{
    MakeToken();
    token->CheckValidity(false, false);
    ASSERT_TRUE(token->Valid());
    for (unsigned long state : {TOKEN_LOGIN_SO, TOKEN_LOGIN_USER}) {
        SCOPED_TRACE(state);
        // The previous pass took the card away, and the transaction has to begin with it in the
        // reader.
        reader.card = card.get();
        token->BeginTokenTransaction(false, false);
        ASSERT_EQ(reader.openTransactions, 1);
        // No PIN is verified on the card; the recorded state alone makes the token try to take one
        // back.
        token->SetLoginState(state);
        // The card leaves the reader: taking the PIN back on it fails.
        reader.card = nullptr;
        const int endsBefore = reader.ends;
        const CK_RV rv = CodeOf([&] { token->EndTokenTransaction(true); });
        // Only the security officer's failure has to be reported. For the user the code is left
        // open, and just the end of the transaction is required.
        if (state == TOKEN_LOGIN_SO) {
            EXPECT_NE(rv, CKR_OK);
        }
        EXPECT_EQ(reader.ends, endsBefore + 1);
        EXPECT_EQ(reader.openTransactions, 0);
        // Puts the state back, so that neither the next pass nor the teardown tries to take back a
        // PIN.
        token->SetLoginState(TOKEN_LOGIN_NOBODY);
    }
}

TEST_F(NimbaTokenTransactions, WithoutALoginNoPinIsTakenBack)
{
    MakeToken();
    token->CheckValidity(false, false);
    token->BeginTokenTransaction(true, true);
    reader.card = nullptr; // any card command would fail now
    EXPECT_EQ(CodeOf([&] { token->EndTokenTransaction(true); }), CKR_OK);
    EXPECT_EQ(reader.openTransactions, 0);
}

// ---- access-condition factories ----

TEST_F(NimbaTokenTransactions, TheFactoriesGiveTheTokensUserKeyType)
{
    MakeToken();
    for (unsigned char type : {1, 3, 4, 5}) {
        SCOPED_TRACE(static_cast<int>(type));
        token->SetUserKeyTypeForTest(type);
        // The factory returns a plain pointer that the caller has to delete, hence the unique_ptr.
        // The cast pointer below only borrows it and is good for this pass.
        std::unique_ptr<IEFAccessCondition> ef(
            token->CreateEFAccessCondition(IEFAccessCondition::EF_ALWAYS));
        auto* nef = dynamic_cast<NimbaEFAccessCondition*>(ef.get());
        ASSERT_NE(nef, nullptr);
        EXPECT_EQ(nef->GetUserKeyType(), type);
        EXPECT_EQ(nef->GetExtra(), 0u);
        std::unique_ptr<IDFAccessCondition> df(token->CreateDFAccessCondition(
            IDFAccessCondition::DF_PUBLIC, true, IBaseCardAPI::SM_NONE));
        auto* ndf = dynamic_cast<NimbaDFAccessCondition*>(df.get());
        ASSERT_NE(ndf, nullptr);
        EXPECT_EQ(ndf->GetUserKeyType(), type);
        EXPECT_TRUE(ndf->GetFlag());
    }
}

} // namespace
