// NimbaToken's recognition through a real pcscd, vpcd and the simulator program: each case runs
// inside its own card bench, whose simulated card the case's name describes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "CardCreationSteps.h"
#include "NIMBAToken/NIMBAToken.h"
#include "objects/HandleCollection.h"
#include "services/ATRList.h"
#include "services/ZetPaths.h"
#include "token/doubles/TestDoubles.h"

namespace {

// Recognises whatever card the bench put into the virtual reader, with no way to change it from
// here: a test's name and its card belong together, so renaming a test needs the bench to follow.
// The token is declared last and is therefore destroyed before the slot and the globals it uses.
class NimbaTokenThroughPcscd : public ::testing::Test {
protected:
    CObjectModelGlobals globals;
    CTestSlot slot;
    std::unique_ptr<NimbaToken> token;

    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, but TearDown still runs; that is why
        // it checks for a missing token.
        if (!std::getenv("ZET_BENCH_DIR"))
            GTEST_SKIP() << "runs only inside the card bench";
        Recognise();
    }
    void Recognise()
    {
        // Has to match the name pcscd gives the first slot of vpcd, blanks and numbers included.
        // It is a writable array because the token takes a non-const pointer.
        unsigned char name[] = "Virtual PCD 00 00";
        token = std::make_unique<NimbaToken>(slot, name);
        CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
        ASSERT_NO_THROW(token->CheckValidity(false, true));
    }
    void TearDown() override
    {
        if (!token)
            return;
        // The registered collection is part of the token, so it is taken off the list before the
        // token is destroyed; otherwise the list would keep a dangling pointer.
        CSuperCollection::ms_pCollections->RemoveHandleCollection(&token->SessionCollection());
        token.reset();
    }
};

// The bench's card shows an ATR that only this library's list file names: the list file lies in
// a temporary folder that serves as the root of the fixed paths.
class NimbaTokenThroughPcscdWithListFile : public NimbaTokenThroughPcscd {
protected:
    // Does not call the base SetUp, which would recognise the card at once, before the list file
    // exists.
    void SetUp() override
    {
        if (!std::getenv("ZET_BENCH_DIR"))
            GTEST_SKIP() << "runs only inside the card bench";
        std::string pattern = std::string(std::getenv("ZET_BENCH_DIR")) + "/root-XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_root = pattern;
        // Has to come before the next line, because the path of the list file is formed from the
        // current root.
        ASSERT_TRUE(ZetPaths::SetRootForTests(m_root));
        const std::string list = OSServices::GetATRListFile(OSServices::kTokenLibType);
        ZetPaths::PrepareParentFolders(list);
        // The temporary stream closes at the end of the statement, so the list is complete when
        // Recognise reads it.
        std::ofstream(list) << "ATR: 3B,D6,18,FF,81,91,FE,1F,C3,80,73,C8,21,13,AA,A0\n"
                               "ATRMask: FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF\n";
        Recognise();
    }
    void TearDown() override
    {
        // The token goes first, while the root it was made under is still in place.
        NimbaTokenThroughPcscd::TearDown();
        // Empty when the test was skipped or no folder could be made, and then there is nothing to
        // remove.
        if (!m_root.empty()) {
            ZetPaths::SetRootForTests("");
            std::system(("rm -rf '" + m_root + "'").c_str());
        }
    }
    std::string m_root;
};

TEST_F(NimbaTokenThroughPcscd, InitialisedCardWithoutBackupFile)
{
    EXPECT_EQ(token->TokenState(), CBaseToken::TOKEN_STATE_VALID);
    EXPECT_EQ(token->CardType(), NimbaToken::kCardTypeListed);
    EXPECT_TRUE(token->Connected());
    // The token's card work is bracketed by a PC/SC transaction that ends.
    token->BeginTransaction(nullptr, false, false);
    token->EndTransaction(nullptr, false);
}

TEST_F(NimbaTokenThroughPcscd, UninitialisedCard)
{
    EXPECT_EQ(token->TokenState(), CBaseToken::TOKEN_STATE_NONE);
    // The type is known from the ATR alone, so it is set although the contents do not make a valid
    // token.
    EXPECT_EQ(token->CardType(), NimbaToken::kCardTypeListed);
    EXPECT_TRUE(token->Connected());
}

TEST_F(NimbaTokenThroughPcscd, CredentialProviderATR)
{
    EXPECT_EQ(token->TokenState(), CBaseToken::TOKEN_STATE_NONE);
    EXPECT_EQ(token->CardType(), NimbaToken::kCardTypeCredentialProvider);
    // An ATR of this type is recognised and still not connected to, unlike the uninitialised card.
    EXPECT_FALSE(token->Connected());
}

TEST_F(NimbaTokenThroughPcscd, NoCard)
{
    EXPECT_EQ(token->TokenState(), CBaseToken::TOKEN_STATE_NONE);
    EXPECT_FALSE(token->Connected());
}

TEST_F(NimbaTokenThroughPcscdWithListFile, ATRFromAListFile)
{
    EXPECT_EQ(token->TokenState(), CBaseToken::TOKEN_STATE_VALID);
    EXPECT_EQ(token->CardType(), NimbaToken::kCardTypeListed);
    EXPECT_TRUE(token->Connected());
}

TEST_F(NimbaTokenThroughPcscd, UnsupportedCard)
{
    EXPECT_EQ(token->TokenState(), CBaseToken::TOKEN_STATE_NONE);
    EXPECT_FALSE(token->Connected());
}

// Card creation on the bench's factory card (strict, through pcscd, the codes of the signature
// application under secure messaging): afterwards cardcf holds the counter and, with nobody
// verified, transport key 2 opens it.
TEST_F(NimbaTokenThroughPcscd, CardCreationOnAFactoryCard)
{
    // The starting point of a creation: a card that is reachable but holds no valid token yet.
    ASSERT_FALSE(token->Valid());
    ASSERT_TRUE(token->Connected());
    unsigned char capabilities[4] = {};
    token->CardAPI().SetNimbaData(CBaseToken::KEY_TYPE_PIN, capabilities);
    unsigned char activation[] = "ACT-2468";
    unsigned char deactivation[] = "DEACT-1357";
    const std::vector<unsigned char> ds =
        CardCreationSteps::DsSettings(1, 1, activation, 8, deactivation, 10);
    // Has to precede Layout, which is handed no settings as an argument.
    token->DataBase().SetValue(CDataBase::TAG_DS_SETTINGS, static_cast<unsigned int>(ds.size()),
                               ds.data(), false);

    token->BeginTransaction(nullptr, false, false);
    CK_RV rv = CKR_OK;
    // The exception is caught and kept as a code, so the transaction ends before an ASSERT can
    // leave the function.
    try {
        // The 5 comes back below as byte 4 of cardcf.
        CardCreationSteps::Layout(*token, CBaseToken::KEY_TYPE_PIN, 5);
    } catch (const ckExcept& e) {
        rv = e.code;
    }
    token->EndTransaction(nullptr, false);
    ASSERT_EQ(rv, CKR_OK);

    unsigned char cardcf[8] = {};
    // Goes in as the room in the buffer and comes back as the number of bytes read.
    unsigned short len = sizeof cardcf;
    unsigned char existence[8] = {};
    unsigned short existenceLen = sizeof existence;
    FidInNIMBAPathFID cardcfFile(MDFID(), 0x4001);
    FidInNIMBAPathFID existenceFile(SSCDFID(), 0x4000);
    token->BeginTransaction(nullptr, false, false);
    try {
        // Read before WriteCacheCounter, so the buffer shows the counter as Layout left it, 5 and
        // not 9.
        token->CardAPI().ReadBinary(cardcfFile, 0, &len, cardcf);
        token->CardAPI().ReadBinary(existenceFile, 0, &existenceLen, existence);
        // Withdraws the officer's PIN first, so that the counter is written with nobody verified.
        token->CardAPI().InvalidatePIN(TOKEN_LOGIN_SO);
        token->WriteCacheCounter(9);
    } catch (const ckExcept& e) {
        rv = e.code;
    }
    token->EndTransaction(nullptr, false);
    EXPECT_EQ(rv, CKR_OK);
    const unsigned char expected[8] = {0x00, 0x06, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
    // Built from the length that came back, so a short read fails here instead of passing on
    // leftover zeros.
    EXPECT_EQ(std::vector<unsigned char>(cardcf, cardcf + len),
              std::vector<unsigned char>(expected, expected + 8));
    const unsigned char map[8] = {0x00, 0x01, 0xFF, 0x00, 0x00, 0x21, 0xFF, 0x00};
    EXPECT_EQ(std::vector<unsigned char>(existence, existence + existenceLen),
              std::vector<unsigned char>(map, map + 8));

    // The counter was written through transport key 2.
    len = sizeof cardcf;
    bool transport2 = false;
    KOInNIMBAPathFID key2(NIMBAMFFID(), 0x02);
    token->BeginTransaction(nullptr, false, false);
    try {
        token->CardAPI().ReadBinary(cardcfFile, 0, &len, cardcf);
        transport2 = token->CardAPI().PinIsVerified(key2);
    } catch (const ckExcept& e) {
        rv = e.code;
    }
    token->EndTransaction(nullptr, false);
    // rv is not reset between the two transactions, so a failure in the first shows here as well.
    EXPECT_EQ(rv, CKR_OK);
    // Byte 4 went from 0x05 to 0x09, so the write reached the card.
    EXPECT_EQ(cardcf[4], 0x09);
    EXPECT_TRUE(transport2);
}

} // namespace
