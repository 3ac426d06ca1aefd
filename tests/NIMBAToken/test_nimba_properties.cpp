// The token's properties on the simulated Token card: the diversification data file created and
// read back, and the digital-signature application activated and deactivated on the SSCD DF with
// its codes (the cached state following, the caller's code left alone).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "NimbaTokenFixture.h"
#include "objects/CodeOf.h"
#include "token/FSTokenSharedMemory.h"

namespace {

using cardsim::Bytes;
using cardsim::CardProfile;

class TokenProperties : public NimbaTokenOnSimulator {
protected:
    void Start(CardProfile::Ds ds)
    {
        profile.ds = ds;
        card->loadProfile(profile);
        card->setStrict(true);
        MakeToken();
        token->CheckValidity(false, false);
        ASSERT_TRUE(token->Valid());
        CK_TOKEN_INFO info{};
        token->GetInfo(&info); // loads the token information cache of the shared block
    }
    cardsim::Node* P11() { return card->model().mf().child(0x3000); }
    cardsim::Node* SSCD() { return P11()->child(0x3004); }
    unsigned char CachedDeactivated() { return token->TokenBlock()->m_dsDeactivated; }
};

// Set on a card without the file: the SO's 8-byte file is created with the data; set again: it
// is updated; get returns the 8 bytes. Sizes other than 8 are refused before the card is asked.
TEST_F(TokenProperties, DiversificationDataRoundTrip)
{
    Start(CardProfile::Ds::None);
    ASSERT_EQ(CodeOf([&] { token->LoginAsSO(CKU_SO, profile.soPin.data(), profile.soPin.size()); }),
              CKR_OK);
    ASSERT_EQ(P11()->child(0xCCC0), nullptr);
    for (const Bytes& value : {Bytes{1, 2, 3, 4, 5, 6, 7, 8}, Bytes{8, 7, 6, 5, 4, 3, 2, 1}}) {
        Bytes data = value;
        ASSERT_EQ(CodeOf([&] { token->SetDiversifyData(data.data(), data.size()); }), CKR_OK);
        ASSERT_NE(P11()->child(0xCCC0), nullptr);
        EXPECT_EQ(P11()->child(0xCCC0)->data, value);
        unsigned char out[8] = {};
        unsigned long length = sizeof out;
        ASSERT_EQ(CodeOf([&] { token->GetDiversifyData(out, &length); }), CKR_OK);
        EXPECT_EQ(Bytes(out, out + length), value);
    }
    card->setApduLog(true);
    for (unsigned long size : {7UL, 9UL}) {
        SCOPED_TRACE(size);
        unsigned char buffer[9] = {};
        unsigned long length = size;
        EXPECT_EQ(CodeOf([&] { token->GetDiversifyData(buffer, &length); }), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(CodeOf([&] { token->SetDiversifyData(buffer, size); }), CKR_DATA_LEN_RANGE);
    }
    EXPECT_TRUE(card->apduLog().empty());
    EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
}

// The activation code activates the SSCD DF (where the state is read back from); a wrong code
// leaves it and the cached state as they were.
TEST_F(TokenProperties, ActivationActsOnTheSignatureDF)
{
    Start(CardProfile::Ds::Deactivated);
    ASSERT_FALSE(SSCD()->active);
    ASSERT_EQ(CachedDeactivated(), 1);
    Bytes wrong{'9', '9', '9', '9', '9', '9'};
    EXPECT_EQ(CodeOf([&] { token->ActivateDS(wrong.data(), wrong.size()); }), CKR_PIN_INCORRECT);
    EXPECT_FALSE(SSCD()->active);
    EXPECT_EQ(CachedDeactivated(), 1);

    Bytes code = profile.activationCode;
    EXPECT_EQ(CodeOf([&] { token->ActivateDS(code.data(), code.size()); }), CKR_OK);
    EXPECT_TRUE(SSCD()->active);
    EXPECT_EQ(CachedDeactivated(), 0);
    EXPECT_EQ(reader.openTransactions, 0);
    EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
}

// The deactivation code deactivates the SSCD DF and cannot be used again: the key's tries are
// used up with wrong codes made from a copy, the caller's code stays as it was.
TEST_F(TokenProperties, DeactivationUsesTheCodeOnceAndLeavesTheCallersCode)
{
    Start(CardProfile::Ds::Active);
    ASSERT_TRUE(SSCD()->active);
    const Bytes code = profile.deactivationCode;
    Bytes given = code;
    EXPECT_EQ(CodeOf([&] { token->DeactivateDS(given.data(), given.size()); }), CKR_OK);
    EXPECT_EQ(given, code);
    EXPECT_FALSE(SSCD()->active);
    EXPECT_EQ(CachedDeactivated(), 1);
    EXPECT_EQ(P11()->child(0x51)->key.remaining, 0);
    EXPECT_EQ(CodeOf([&] { token->DeactivateDS(given.data(), given.size()); }), CKR_PIN_LOCKED);
    EXPECT_EQ(reader.openTransactions, 0);
    EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
}

} // namespace
