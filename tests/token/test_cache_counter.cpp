// The card cache counter and the PIN freshness byte: the half-wise increment, "cardcf" and
// "CACHE" little-endian on the simulated Token card, the copies that spare card reads, and the
// backup that never fails.
#include <gtest/gtest.h>

#include "TokenFilesFixture.h"
#include "token/BaseObjectVersionData.h"

namespace {

constexpr uint8_t kReadBinary = 0xB0;
constexpr uint8_t kUpdateBinary = 0xD6;

TEST(CacheCounterIncrement, EachHalfOnItsOwn)
{
    const struct {
        unsigned long before, after;
    } cases[] = {
        {0x00020001UL, 0x00030002UL},
        {0x0000FFFFUL, 0x00010000UL}, // no carry from the low half into the high one
        {0xFFFF0000UL, 0x00000001UL},
        {0xFFFFFFFFUL, 0x00000000UL},
        {0x700020001UL, 0x00030002UL}, // bits above 32 are dropped
    };
    for (const auto& c : cases) {
        unsigned long counter = c.before;
        CCacheCounter::IncrementCacheCounter(counter);
        EXPECT_EQ(counter, c.after) << std::hex << c.before;
    }
}

TEST(ObjectVersionData, ConstructorsAndAccessors)
{
    BaseObjectVersionData none;
    EXPECT_EQ(none.GetCacheCounter(), 0u);
    EXPECT_EQ(none.GetUpdateCacheCounter(), 0u);
    EXPECT_FALSE(none.IsCacheCounterInFile());
    // The counters come first, the in-file flag last.
    BaseObjectVersionData v(0x10002UL, 0x30004UL, true);
    EXPECT_EQ(v.GetCacheCounter(), 0x10002u);
    EXPECT_EQ(v.GetUpdateCacheCounter(), 0x30004u);
    EXPECT_TRUE(v.IsCacheCounterInFile());
    BaseObjectVersionData copy(v);
    copy.SetCacheCounter(7);
    copy.SetUpdateCacheCounter(8);
    copy.SetCacheCounterInFile(false);
    EXPECT_EQ(v.GetCacheCounter(), 0x10002u) << "a copy is its own";
    EXPECT_EQ(copy.GetCacheCounter(), 7u);
    EXPECT_EQ(copy.GetUpdateCacheCounter(), 8u);
    EXPECT_FALSE(copy.IsCacheCounterInFile());
    IObjectVersionData* base = new BaseObjectVersionData(v);
    delete base; // the object model destroys version data through its interface
}

class CacheCounterTest : public TokenFilesOnSimulator {
protected:
    Bytes Cardcf() { return CardFile({0x3000, 0x3003, 0x4001}); }
    Bytes CacheBackup() { return CardFile({0x1001}); }
    void SetCardcf(const Bytes& eight) { PutFile({0x3000, 0x3003}, 0x4001, eight, "cardcf"); }
};

TEST_F(CacheCounterTest, CardcfLittleEndianAndTheIncrementWrittenBack)
{
    SetCardcf(hexBytes("00 06 00 05 01 00 02 00"));
    unsigned long c = 0;
    counter.ReadCacheCounter(c, true);
    EXPECT_EQ(c, 0x00020001u);
    EXPECT_EQ(block.m_cardCacheCounterValid, 1);
    EXPECT_EQ(block.m_cardCacheCounter, 0x00020001u);

    CCacheCounter::IncrementCacheCounter(c);
    counter.WriteCacheCounter(c);
    EXPECT_EQ(Cardcf(), hexBytes("00 06 00 05 02 00 03 00")) << "only bytes 4 to 7 change";
    EXPECT_EQ(block.m_cardCacheCounter, 0x00030002u);
    // Nobody is logged in: the first write is refused and the second transport key opens it.
    EXPECT_EQ(token.transport2Verifications, 1);
}

TEST_F(CacheCounterTest, AValidSharedCopyAnswersWithoutTheCard)
{
    block.m_cardCacheCounter = 0x00450044;
    block.m_cardCacheCounterValid = 1;
    talker.clearWire();
    unsigned long c = 0;
    counter.ReadCacheCounter(c, false);
    EXPECT_EQ(c, 0x00450044u);
    EXPECT_EQ(CardCommands(), 0u);
    EXPECT_TRUE(counter.MemoryCacheCounterValid());
    // Asked for the card, the card answers and both copies follow.
    counter.ReadCacheCounter(c, true);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(block.m_cardCacheCounter, 0u);
    EXPECT_GT(CardCommands(), 0u);
}

TEST_F(CacheCounterTest, MemoryModeNeverUsesTheSharedCopy)
{
    SetCardcf(hexBytes("00 06 00 00 09 00 00 00"));
    block.m_cardCacheCounter = 0x77;
    block.m_cardCacheCounterValid = 1;
    counter.SetUseMemoryCacheCounter(true);
    unsigned long c = 0;
    counter.ReadCacheCounter(c, false);
    EXPECT_EQ(c, 9u) << "no memory copy yet: the card";
    // Another process moves the card and the shared copy: this token stays on its own copy.
    SetCardcf(hexBytes("00 06 00 00 0A 00 00 00"));
    block.m_cardCacheCounter = 0x0A;
    talker.clearWire();
    counter.ReadCacheCounter(c, false);
    EXPECT_EQ(c, 9u);
    EXPECT_EQ(CardCommands(), 0u);
    counter.SetUseMemoryCacheCounter(false);
    counter.ReadCacheCounter(c, false);
    EXPECT_EQ(c, 0x0Au);
    counter.ForgetMemoryCacheCounter();
    counter.SetUseMemoryCacheCounter(true);
    counter.ReadCacheCounter(c, false);
    EXPECT_EQ(c, 0x0Au);
    EXPECT_GT(CardCommands(), 0u);
}

TEST_F(CacheCounterTest, FailuresArePassedOn)
{
    // A refused read leaves both copies as they were.
    card.injectStatus(kReadBinary, 1, 0x6581);
    unsigned long c = 0;
    EXPECT_NE(CodeOf([&] { counter.ReadCacheCounter(c, true); }), 0u);
    EXPECT_EQ(block.m_cardCacheCounterValid, 0);
    EXPECT_FALSE(counter.MemoryCacheCounterValid());
    // A write refused again after the transport key: passed on, nothing remembered.
    card.injectStatus(kUpdateBinary, 1, 0x6581);
    card.injectStatus(kUpdateBinary, 1, 0x6581);
    EXPECT_NE(CodeOf([&] { counter.WriteCacheCounter(0x00010001); }), 0u);
    EXPECT_EQ(token.transport2Verifications, 1);
    EXPECT_EQ(block.m_cardCacheCounterValid, 0);
    EXPECT_EQ(Cardcf(), hexBytes("00 06 00 00 00 00 00 00"));
}

TEST_F(CacheCounterTest, PinFreshnessSharedCopyFirst)
{
    SetCardcf(hexBytes("00 06 00 07 00 00 00 00"));
    unsigned char f = 0xEE;
    counter.ReadPinFreshness(f);
    EXPECT_EQ(f, 7);
    EXPECT_EQ(block.m_pinFreshnessValid, 1);
    EXPECT_EQ(block.m_pinFreshness, 7);
    SetCardcf(hexBytes("00 06 00 08 00 00 00 00"));
    talker.clearWire();
    counter.ReadPinFreshness(f);
    EXPECT_EQ(f, 7) << "the shared copy answers";
    EXPECT_EQ(CardCommands(), 0u);

    token.VerifyTransportation2Key();
    counter.WritePinFreshness(9);
    EXPECT_EQ(Cardcf(), hexBytes("00 06 00 09 00 00 00 00"));
    EXPECT_EQ(block.m_pinFreshness, 9);

    block.m_pinFreshnessValid = 0;
    card.injectStatus(kReadBinary, 1, 0x6581);
    EXPECT_NE(CodeOf([&] { counter.ReadPinFreshness(f); }), 0u);
    EXPECT_EQ(block.m_pinFreshnessValid, 0);
}

TEST_F(CacheCounterTest, BackupTakesTheCounterIntoCache)
{
    SetCardcf(hexBytes("00 06 00 00 04 03 02 01"));
    EXPECT_EQ(counter.BackupCacheCounter(), 0x01020304u);
    EXPECT_EQ(CacheBackup(), hexBytes("04 03 02 01"));
}

TEST_F(CacheCounterTest, BackupFallsBackToCacheWhenCardcfCannotBeRead)
{
    PutFile({}, 0x1001, hexBytes("05 00 01 00"), "CACHE");
    card.injectStatus(kReadBinary, 1, 0x6581);
    EXPECT_EQ(counter.BackupCacheCounter(), 0x00010005u);
    EXPECT_EQ(CacheBackup(), hexBytes("05 00 01 00"));
}

TEST_F(CacheCounterTest, BackupCreatesAMissingCacheHoldingZero)
{
    RemoveFile({0x1001});
    VerifySO(); // creation in the MF
    card.injectStatus(kReadBinary, 1, 0x6581);
    EXPECT_EQ(counter.BackupCacheCounter(), 0u);
    ASSERT_NE(Find({0x1001}), nullptr);
    EXPECT_EQ(CacheBackup(), hexBytes("00 00 00 00"));
    EXPECT_EQ(Find({0x1001})->name, Bytes({'C', 'A', 'C', 'H', 'E'}));
}

TEST_F(CacheCounterTest, BackupNeverFails)
{
    // Neither file can be read, nor "CACHE" written or created (nobody may create in the MF).
    RemoveFile({0x1001});
    card.injectStatus(kReadBinary, 1, 0x6581);
    EXPECT_EQ(counter.BackupCacheCounter(), 0u);
    EXPECT_EQ(Find({0x1001}), nullptr);
}

} // namespace
