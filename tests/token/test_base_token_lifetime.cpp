// The base token's construction and lifetime: initial state, the map of well-known files and its
// forms, what the token owns and frees, and the secrets it wipes on destruction.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "BaseTokenFixture.h"
#include "NIMBAToken/NIMBAFID.h"

namespace {

using LifetimeTest = BaseTokenOnSimulator;

TEST_F(LifetimeTest, ConstructionSetsTheInitialState)
{
    CTestBaseToken fresh(slot, api, profile);
    EXPECT_EQ(fresh.LoginUser(), static_cast<unsigned long>(TOKEN_LOGIN_NOBODY));
    EXPECT_EQ(fresh.TokenState(), CBaseToken::TOKEN_STATE_NONE);
    EXPECT_FALSE(fresh.Valid());
    EXPECT_FALSE(fresh.InTokenRecognition());
    EXPECT_FALSE(fresh.CardSupportedByLibrary());
    EXPECT_FALSE(fresh.FIPSMode());
    EXPECT_TRUE(fresh.PinsAreProtectedBySM());
    EXPECT_FALSE(fresh.PinIsLockedSpecificCard());
    EXPECT_EQ(fresh.CardTypeForInitPINData(), 0);
    EXPECT_FALSE(fresh.CardOSSupportX931RsaKeyGeneration());
    EXPECT_EQ(fresh.GetCardAPI(), &api);
    for (int c = 0; c < CBaseToken::CRED_COUNT; ++c)
        EXPECT_EQ(fresh.Credential(static_cast<CBaseToken::ECredential>(c)).length, 0u) << c;
    EXPECT_EQ(fresh.SessionCollection().Size(), 0u);
    EXPECT_EQ(fresh.ObjectCollection().Size(), 0u);
}

TEST_F(LifetimeTest, ConstructionTouchesNoCard)
{
    talker.clearWire();
    {
        CTestBaseToken fresh(slot, api, profile);
    }
    EXPECT_EQ(talker.wire().size(), 0u);
}

} // namespace
