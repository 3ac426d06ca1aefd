// The per-token shared block as the token engine lays it out: a fresh block trusts nothing, a
// reset withdraws every part but keeps the bytes, the caches keep only what fits, and a writer in
// another process publishes data before its valid byte, so a reader that sees the byte sees the
// data.
#include "token/FSTokenSharedMemory.h"

#include "objects/CodeOf.h"
#include "services/FSSharedMemory.h"
#include "services/ServicesTestUtil.h"
#include "services/ckExcept.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

size_t OffsetIn(const void* base, const void* field)
{
    return static_cast<size_t>(static_cast<const unsigned char*>(field) -
                               static_cast<const unsigned char*>(base));
}

class TokenSharedMemoryTest : public svctest::IpcRootFixture {
protected:
    void SetUp() override
    {
        IpcRootFixture::SetUp();
        static std::atomic<int> serial{0};
        m_name = "Reader " + std::to_string(getpid()) + "-" + std::to_string(serial++);
    }
    char* Name() { return &m_name[0]; }
    std::string m_name;
};

bool AllValidBytesZero(const CFSTokenSharedMemory& b)
{
    return b.m_cardCacheCounterValid == 0 && b.m_pinFreshnessValid == 0 && b.m_eeeeValid == 0 &&
           b.m_eeefValid == 0 && b.m_tokenInfoValid == 0;
}

TEST_F(TokenSharedMemoryTest, AFreshBlockTrustsNothing)
{
    CFSSharedMemory shm(Name());
    ASSERT_TRUE(shm.IsShared());
    CFSTokenSharedMemory& b = *shm.GetTokenSharedMemeory();
    EXPECT_EQ(5u, b.m_version);
    EXPECT_TRUE(AllValidBytesZero(b));
    for (CSharedMemoryForDF* df : {&b.m_privateDF, &b.m_publicDF})
        for (const CAdminSharedMemory& admin : df->m_admin) {
            EXPECT_EQ(0, admin.m_initedFromCard);
            EXPECT_FALSE(admin.IsCurrent(0));
            for (const ObjectInfo& slot : admin.m_ids)
                ASSERT_EQ(0, slot.m_fid);
        }
    uint32_t flags = 0;
    EXPECT_FALSE(b.TokenInfoFlags(flags));
}

TEST_F(TokenSharedMemoryTest, DirectoryBlocksByObjectType)
{
    CFSSharedMemory shm(Name());
    CSharedMemoryForDF& df = shm.GetTokenSharedMemeory()->m_publicDF;
    struct Case {
        uint32_t type;
        long offset; // -1: refused
    };
    const std::vector<Case> cases = {
        {0x100, 0},     {0x200, 5136}, {0x300, 10272}, {0x400, 15408}, {0x500, 20544},
        {0x600, 25680}, {0x000, -1},   {0x0FF, -1},    {0x601, -1},    {0x700, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const auto type = static_cast<TokenObjectType_t>(c.type);
        if (c.offset < 0) {
            EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { df[type]; }));
        } else {
            EXPECT_EQ(static_cast<size_t>(c.offset), OffsetIn(&df, df[type]));
        }
    }
}

TEST_F(TokenSharedMemoryTest, ResetWithdrawsEveryPartAndKeepsTheBytes)
{
    CFSSharedMemory shm(Name());
    CFSTokenSharedMemory& b = *shm.GetTokenSharedMemeory();
    const Bytes settings(30, 0x5A);
    const Bytes info(161, 0x11);
    ASSERT_TRUE(b.FillEeee(settings.data(), settings.size()));
    ASSERT_TRUE(b.FillEeef(settings.data(), 4));
    ASSERT_TRUE(b.FillTokenInfo(info.data(), info.size(), true));
    b.m_cardCacheCounter = 0x00030002;
    CFSTokenSharedMemory::PublishValid(b.m_cardCacheCounterValid);
    b.m_pinFreshness = 7;
    CFSTokenSharedMemory::PublishValid(b.m_pinFreshnessValid);
    CAdminSharedMemory& certs = *b.m_privateDF[TOKEN_OBJECT_X509_CERTIFICATE];
    certs.m_ids[3].m_fid = 0x4403;
    certs.m_ids[3].m_nameLen = 3;
    std::memcpy(certs.m_ids[3].m_name, "ksc", 3);
    b.m_privateDF.InitFromCard(0x00030002);
    ASSERT_TRUE(certs.IsCurrent(0x00030002));

    shm.Lock();
    b.Reset();
    shm.Free();

    EXPECT_TRUE(AllValidBytesZero(b));
    EXPECT_EQ(5u, b.m_version);
    EXPECT_EQ(1, b.m_dsDeactivated);
    EXPECT_EQ(30, b.m_eeeeLength);
    EXPECT_EQ(0x5A, b.m_eeeeCache[29]);
    EXPECT_EQ(161, b.m_tokenInfoLength);
    EXPECT_EQ(0x11, b.m_tokenInfoCache[160]);
    EXPECT_EQ(0x00030002u, b.m_cardCacheCounter);
    EXPECT_EQ(7, b.m_pinFreshness);
    EXPECT_FALSE(certs.IsCurrent(0x00030002));
    EXPECT_EQ(0u, certs.m_cacheCounter);
    EXPECT_EQ(0, certs.m_ids[3].m_fid);
    EXPECT_EQ(0, certs.m_ids[3].m_nameLen);
    EXPECT_EQ(0, certs.m_ids[3].m_name[0]);
}

// Every process resets the block for a card event: only the first reset for one event (and one
// initialisation version) empties it; the later ones keep what was listed since.
TEST_F(TokenSharedMemoryTest, TheBlockIsResetOncePerCardEvent)
{
    CFSSharedMemory shm(Name());
    CFSTokenSharedMemory& b = *shm.GetTokenSharedMemeory();
    CAdminSharedMemory& data = *b.m_publicDF[TOKEN_OBJECT_DATA];
    const struct {
        const char* what;
        uint32_t event;
        unsigned char initVersion;
        bool reset;
    } steps[] = {
        {"a block never reset, event 0", 0, 0, true},
        {"the same event again", 0, 0, false},
        {"the next event", 1, 0, true},
        {"a late listener of that event", 1, 0, false},
        {"the token initialised anew", 1, 1, true},
        {"the event count wrapped to the same low bits", 0x1000001, 1, false},
        {"another event", 0xFFFFFF, 1, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // What a process listed since the last reset.
        data.m_ids[5].m_fid = 0x0605;
        b.m_publicDF.InitFromCard(0x21);
        CFSTokenSharedMemory::PublishValid(b.m_tokenInfoValid);
        shm.Lock();
        const bool reset = b.ResetForEvent(step.event, step.initVersion);
        shm.Free();
        EXPECT_EQ(step.reset, reset);
        EXPECT_EQ(!step.reset, data.IsCurrent(0x21));
        EXPECT_EQ(step.reset ? 0 : 0x0605, data.m_ids[5].m_fid);
        EXPECT_EQ(!step.reset, b.TokenInfoValid());
    }
    // A plain reset (the card wiped before an initialisation) keeps the stamp.
    shm.Lock();
    b.Reset();
    EXPECT_FALSE(b.ResetForEvent(0xFFFFFF, 1));
    shm.Free();
}

TEST_F(TokenSharedMemoryTest, ADirectoryIsTrustedOnlyWhenListedAtTheCardsCounter)
{
    CFSSharedMemory shm(Name());
    CAdminSharedMemory& keys = *shm.GetTokenSharedMemeory()->m_publicDF[TOKEN_OBJECT_PUBLIC_KEY];
    keys.m_ids[1].m_fid = 0x0101;
    EXPECT_FALSE(keys.IsCurrent(0)); // entries, but never listed
    keys.InitFromCard(0x00050004);
    EXPECT_TRUE(keys.IsCurrent(0x00050004));
    EXPECT_FALSE(keys.IsCurrent(0x00060005));
    keys.Reset();
    EXPECT_FALSE(keys.IsCurrent(0x00050004));
    EXPECT_FALSE(keys.IsCurrent(0));
}

TEST_F(TokenSharedMemoryTest, CachesHoldOnlyWhatFits)
{
    CFSSharedMemory shm(Name());
    CFSTokenSharedMemory& b = *shm.GetTokenSharedMemeory();
    const Bytes big(1000, 0xC3);

    // Settings files: whole or not at all.
    struct Case {
        size_t length;
        bool kept;
    };
    for (const Case& c :
         std::vector<Case>{{0, true}, {14, true}, {201, true}, {202, false}, {1000, false}}) {
        SCOPED_TRACE(c.length);
        ASSERT_TRUE(b.FillEeee(big.data(), 10)); // valid before: a refused fill withdraws it
        EXPECT_EQ(c.kept, b.FillEeee(big.data(), c.length));
        EXPECT_EQ(c.kept, b.EeeeValid());
        if (c.kept) {
            EXPECT_EQ(c.length, b.m_eeeeLength);
        }
        EXPECT_EQ(c.kept, b.FillEeef(big.data(), c.length));
        EXPECT_EQ(c.kept, b.EeefValid());
    }
    // Nothing beyond the area was written: the EEEF area right behind keeps its bytes.
    ASSERT_TRUE(b.FillEeef(nullptr, 0));
    b.m_eeefCache[0] = 0x42;
    EXPECT_FALSE(b.FillEeee(big.data(), 1000));
    EXPECT_EQ(0x42, b.m_eeefCache[0]);

    // Token information: fixed offsets, so a long read keeps the area's size; a short one that
    // stops before the flags word is refused.
    Bytes info(1000, 0);
    info[96] = 0x0D; // little-endian flags 0x0000040D: initialised, login required, ...
    info[97] = 0x04;
    ASSERT_TRUE(b.FillTokenInfo(info.data(), info.size(), false));
    EXPECT_EQ(201, b.m_tokenInfoLength);
    EXPECT_EQ(0, b.m_dsDeactivated);
    uint32_t flags = 0;
    ASSERT_TRUE(b.TokenInfoFlags(flags));
    EXPECT_EQ(0x40Du, flags);
    EXPECT_FALSE(b.FillTokenInfo(info.data(), 99, false));
    EXPECT_FALSE(b.TokenInfoValid());
    EXPECT_FALSE(b.TokenInfoFlags(flags));
    EXPECT_TRUE(b.FillTokenInfo(info.data(), 100, true));
    EXPECT_EQ(1, b.m_dsDeactivated);

    // A label and the DS state change a valid cache only.
    const unsigned char label[32] = {'N', 'e', 'w'};
    b.UpdateTokenInfoLabel(label, sizeof label);
    EXPECT_EQ('N', b.m_tokenInfoCache[0]);
    b.UpdateDsDeactivated(false);
    EXPECT_EQ(0, b.m_dsDeactivated);
    b.WithdrawTokenInfo();
    const unsigned char other[32] = {'O'};
    b.UpdateTokenInfoLabel(other, sizeof other);
    b.UpdateDsDeactivated(true);
    EXPECT_EQ('N', b.m_tokenInfoCache[0]);
    EXPECT_EQ(0, b.m_dsDeactivated);
}

// One round of the writer: what a process publishes and what the reader must find with it.
Bytes RoundData(int round)
{
    return Bytes(static_cast<size_t>(50 + round), static_cast<unsigned char>(round));
}

TEST_F(TokenSharedMemoryTest, AWriterInAnotherProcessPublishesDataBeforeItsValidByte)
{
    CFSSharedMemory shm(Name());
    ASSERT_TRUE(shm.IsShared());
    CFSTokenSharedMemory& b = *shm.GetTokenSharedMemeory();
    constexpr int kRounds = 20;
    svctest::Pipe ack;
    const std::string name = m_name;

    const pid_t writer = svctest::Spawn([&] {
        std::string own = name;
        CFSSharedMemory mine(&own[0]);
        if (!mine.IsShared())
            return false;
        CFSTokenSharedMemory& w = *mine.GetTokenSharedMemeory();
        for (int round = 1; round <= kRounds; ++round) {
            const Bytes data = RoundData(round);
            w.FillEeee(data.data(), data.size());
            // The directory: slots first, then the listing's counter and flag.
            CAdminSharedMemory& certs = *w.m_publicDF[TOKEN_OBJECT_X509_CERTIFICATE];
            certs.Reset();
            certs.m_ids[round].m_fid = static_cast<uint16_t>(0x4400 + round);
            certs.InitFromCard(static_cast<unsigned long>(round));
            w.m_cardCacheCounter = static_cast<uint64_t>(round);
            CFSTokenSharedMemory::PublishValid(w.m_cardCacheCounterValid);
            if (ack.Receive() != 'n') // the reader has checked this round
                return false;
            CFSTokenSharedMemory::WithdrawValid(w.m_cardCacheCounterValid);
            w.WithdrawEeee();
        }
        return true;
    });
    testkit::ChildGuard writerGuard(writer);
    ASSERT_GT(writer, 0);

    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        // Wait (bounded) for the round's valid bytes; whatever they vouch for must be there.
        bool seen = false;
        for (int i = 0; i < 200000 && !seen; ++i) {
            seen = b.EeeeValid() && CFSTokenSharedMemory::IsValid(b.m_cardCacheCounterValid) &&
                   b.m_cardCacheCounter == static_cast<uint64_t>(round);
            if (!seen)
                usleep(10);
        }
        ASSERT_TRUE(seen);
        const Bytes expected = RoundData(round);
        EXPECT_EQ(expected.size(), b.m_eeeeLength);
        EXPECT_EQ(expected, Bytes(b.m_eeeeCache, b.m_eeeeCache + b.m_eeeeLength));
        CAdminSharedMemory& certs = *b.m_publicDF[TOKEN_OBJECT_X509_CERTIFICATE];
        EXPECT_TRUE(certs.IsCurrent(static_cast<unsigned long>(round)));
        EXPECT_EQ(0x4400 + round, certs.m_ids[round].m_fid);
        ASSERT_TRUE(ack.Send('n'));
    }
    EXPECT_TRUE(svctest::Reap(writer));
}

} // namespace
