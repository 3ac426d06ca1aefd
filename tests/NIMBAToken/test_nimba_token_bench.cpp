// NimbaToken's recognition through a real pcscd, vpcd and the simulator program: each case runs
// inside its own card bench, whose simulated card the case's name describes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "NIMBAToken/NIMBAToken.h"
#include "objects/HandleCollection.h"
#include "token/doubles/TestDoubles.h"

namespace {

class NimbaTokenThroughPcscd : public ::testing::Test {
protected:
    CObjectModelGlobals globals;
    CTestSlot slot;
    std::unique_ptr<NimbaToken> token;

    void SetUp() override
    {
        if (!std::getenv("ZET_BENCH_DIR"))
            GTEST_SKIP() << "runs only inside the card bench";
        unsigned char name[] = "Virtual PCD 00 00";
        token = std::make_unique<NimbaToken>(slot, name);
        CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
        ASSERT_NO_THROW(token->CheckValidity(false, true));
    }
    void TearDown() override
    {
        if (!token)
            return;
        CSuperCollection::ms_pCollections->RemoveHandleCollection(&token->SessionCollection());
        token.reset();
    }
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
    EXPECT_EQ(token->CardType(), NimbaToken::kCardTypeListed);
    EXPECT_TRUE(token->Connected());
}

TEST_F(NimbaTokenThroughPcscd, CredentialProviderATR)
{
    EXPECT_EQ(token->TokenState(), CBaseToken::TOKEN_STATE_NONE);
    EXPECT_EQ(token->CardType(), NimbaToken::kCardTypeCredentialProvider);
    EXPECT_FALSE(token->Connected());
}

TEST_F(NimbaTokenThroughPcscd, UnsupportedCard)
{
    EXPECT_EQ(token->TokenState(), CBaseToken::TOKEN_STATE_NONE);
    EXPECT_FALSE(token->Connected());
}

} // namespace
