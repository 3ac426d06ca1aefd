// TokenInitialized on the simulated Token card: the token information file is read once into the
// per-token block, which then answers without a card command; what the card holds that cannot be
// token information is refused and leaves the block's cache invalid.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BaseTokenFixture.h"
#include "token/FSTokenSharedMemory.h"

namespace {

// The cases rewrite the information file in the simulated card and watch the token's block and the
// wire. A block that has become valid keeps answering from its cache, so a case that needs another
// first read builds a fresh token on the same card.
class TokenInitializedTest : public BaseTokenOnSimulator {
protected:
    // The node belongs to the card model. The result is null when either the directory or the file
    // is missing.
    cardsim::Node* InfoFile()
    {
        cardsim::Node* p11 = card.model().mf().child(0x3000);
        return p11 != nullptr ? p11->child(0xC000) : nullptr;
    }
    CFSTokenSharedMemory& Block() { return *token->SharedForTest().GetTokenSharedMemeory(); }
    size_t Reads() const
    {
        size_t n = 0;
        // 0xB0 in the second byte is READ BINARY. Other commands sent on the way to the file, such
        // as selecting it, are not counted.
        for (const Bytes& c : talker.wire())
            if (c.size() >= 4 && c[1] == 0xB0)
                ++n;
        return n;
    }
};

// The flags word at offset 96, little-endian.
Bytes InfoWithFlags(size_t length, uint32_t flags)
{
    Bytes b(length, 0x20);
    // The flags word takes bytes 96 to 99, so a file under 100 bytes gets filler only.
    if (length >= 100)
        for (int i = 0; i < 4; ++i)
            b[96 + i] = static_cast<uint8_t>(flags >> (8 * i));
    return b;
}

// After the first call the block is valid and holds the length of the whole file. The second call
// must then send nothing at all, not even a select.
TEST_F(TokenInitializedTest, TheCardIsReadOnceThenTheBlockAnswers)
{
    ASSERT_NE(InfoFile(), nullptr);
    talker.clearWire();
    EXPECT_TRUE(token->TokenInitialized()) << "the Token card's file carries 0x400";
    EXPECT_EQ(Reads(), 1u);
    EXPECT_TRUE(Block().TokenInfoValid());
    EXPECT_EQ(Block().m_tokenInfoLength, InfoFile()->data.size());
    EXPECT_EQ(Block().m_dsDeactivated, 0) << "the Token card has no deactivated SSCD DF";

    talker.clearWire();
    EXPECT_TRUE(token->TokenInitialized());
    EXPECT_EQ(talker.wire().size(), 0u) << "the second call uses the cache";
}

// Only bit 0x400, CKF_TOKEN_INITIALIZED, decides: 0x40D contains it, 0x800 does not. 100 bytes is
// the shortest file that holds the complete flags word, so 99 is refused with a device error. A
// file of 300 bytes is still accepted, but just its first kCacheSize bytes count as cached.
TEST_F(TokenInitializedTest, WhatTheFileHoldsDecidesTheAnswer)
{
    struct Case {
        const char* what;
        Bytes file;
        CK_RV rv;
        bool initialized;
        size_t cached; // 0: the cache stays invalid
    };
    const Case cases[] = {
        {"flags with 0x400", InfoWithFlags(161, 0x40D), CKR_OK, true, 161},
        {"flags 0", InfoWithFlags(161, 0), CKR_OK, false, 161},
        {"the neighbouring bit 0x800", InfoWithFlags(100, 0x800), CKR_OK, false, 100},
        {"just the flags word", InfoWithFlags(100, 0x400), CKR_OK, true, 100},
        {"longer than the cache area", InfoWithFlags(300, 0x400), CKR_OK, true,
         CFSTokenSharedMemory::kCacheSize},
        {"ends before the flags word", InfoWithFlags(99, 0), CKR_DEVICE_ERROR, false, 0},
        {"empty", Bytes{}, CKR_DEVICE_ERROR, false, 0},
    };
    for (const Case& c : cases) {
        // Each round needs a token whose block is still invalid; otherwise the first file's answer
        // would be given for the later ones.
        CTestBaseToken fresh(slot, api, profile);
        fresh.SetTokenState(CBaseToken::TOKEN_STATE_VALID);
        CFSTokenSharedMemory& block = *fresh.SharedForTest().GetTokenSharedMemeory();
        InfoFile()->data = c.file;
        // This stays false when the call throws, which is what the refused cases expect.
        bool initialized = false;
        EXPECT_EQ(CodeOf([&] { initialized = fresh.TokenInitialized(); }), c.rv) << c.what;
        EXPECT_EQ(initialized, c.initialized) << c.what;
        EXPECT_EQ(block.TokenInfoValid(), c.cached != 0) << c.what;
        if (c.cached != 0) {
            EXPECT_EQ(block.m_tokenInfoLength, c.cached) << c.what;
        }
    }
}

TEST_F(TokenInitializedTest, TheBlockLearnsWhetherTheSignatureApplicationIsDeactivated)
{
    for (bool active : {false, true}) {
        cardsim::Node* p11 = card.model().mf().child(0x3000);
        // The DF is added in the first round only; the second round finds it there and just
        // switches it to active. The block's mark is 1 for a DF that is present but inactive, and
        // 0 for an active one.
        if (p11->child(0x3004) == nullptr) {
            auto sscd = std::make_unique<cardsim::Node>();
            sscd->kind = cardsim::NodeKind::DF;
            sscd->fid = 0x3004;
            sscd->sec = Bytes(12, 0);
            card.model().addNode(*p11, std::move(sscd));
        }
        p11->child(0x3004)->active = active;
        CTestBaseToken fresh(slot, api, profile);
        // The mark is filled in by this call, so the block is looked at only afterwards.
        EXPECT_TRUE(fresh.TokenInitialized());
        EXPECT_EQ(fresh.SharedForTest().GetTokenSharedMemeory()->m_dsDeactivated, active ? 0 : 1)
            << active;
    }
}

TEST_F(TokenInitializedTest, AFailedReadPassesOnAndTheNextCallReadsAgain)
{
    // 0x6982 is the card's "security status not satisfied". The failure must not be cached: the
    // block stays invalid, and the next call reads the file again and succeeds.
    card.injectStatus(0xB0, 1, 0x6982); // the card refuses the read
    EXPECT_NE(CodeOf([&] { token->TokenInitialized(); }), CKR_OK);
    EXPECT_FALSE(Block().TokenInfoValid());

    talker.clearWire();
    EXPECT_TRUE(token->TokenInitialized());
    EXPECT_EQ(Reads(), 1u);
    EXPECT_TRUE(Block().TokenInfoValid());

    // A card without the file.
    CTestBaseToken fresh(slot, api, profile);
    auto& files = card.model().mf().child(0x3000)->children;
    for (auto it = files.begin(); it != files.end(); ++it)
        if ((*it)->fid == 0xC000) {
            // Erasing makes the iterator invalid, so the loop must stop here.
            files.erase(it);
            break;
        }
    EXPECT_NE(CodeOf([&] { fresh.TokenInitialized(); }), CKR_OK);
    EXPECT_FALSE(fresh.SharedForTest().GetTokenSharedMemeory()->TokenInfoValid());
}

} // namespace
