// The hash file: which tables work (host-copy mask), hashes held per counter value and directory
// slot, written, erased and refreshed on the simulated Token card, the map file's own record.
#include <gtest/gtest.h>

#include <typeinfo>

#include "TokenFilesFixture.h"

namespace {

constexpr uint8_t kReadBinary = 0xB0;
constexpr uint8_t kUpdateBinary = 0xD6;
constexpr uint16_t kCertificate = 0x0440; // certificate at index 64 of the public DF
constexpr uint16_t kMapFile = 0x867F;

Bytes Hash(uint8_t seed)
{
    Bytes h(20);
    for (size_t i = 0; i < h.size(); ++i)
        h[i] = static_cast<uint8_t>(seed + i);
    return h;
}

class HashFileTest : public TokenFilesOnSimulator {
protected:
    CHashFile hashes{token, api, counter, block, 22, 128, IObjectId::SCOPE_PUBLIC, 1};
    BaseObjectId certificate{kCertificate, IObjectId::SCOPE_PUBLIC, ""};
    BaseObjectId mapFile{kMapFile, IObjectId::SCOPE_PUBLIC, "cmapfile"};

    void SetUp() override
    {
        TokenFilesOnSimulator::SetUp();
        PutObjectFile({0x3000, 0x3001}, kCertificate, Hash(1));
        SetCounter(5);
        ListInDirectory(TOKEN_OBJECT_X509_CERTIFICATE, kCertificate, 5);
        ListInDirectory(TOKEN_OBJECT_DATA, kMapFile, 5);
    }
    // The card cache counter as every process sees it.
    void SetCounter(unsigned long c)
    {
        block.m_cardCacheCounter = c;
        block.m_cardCacheCounterValid = 1;
    }
    void ListInDirectory(TokenObjectType_t type, uint16_t fid, unsigned long c)
    {
        CAdminSharedMemory* admin = block.m_publicDF[type];
        admin->InitFromCard(c);
        admin->m_ids[fid & 0x7F].m_fid = fid;
    }
    Bytes Read(IObjectId& id)
    {
        Bytes h(20, 0xEE);
        unsigned int length = 99;
        hashes.ReadHashValue(id, h.data(), &length);
        h.resize(length);
        return h;
    }
    Bytes HashOnCard(uint16_t fid, uint16_t df = 0x3001)
    {
        Bytes file = CardFile({0x3000, df, fid});
        return Bytes(file.begin() + 12, file.begin() + 32);
    }
    size_t Commands(uint8_t ins) const { return Sent(ins).size(); }
};

TEST_F(HashFileTest, TablesFollowTheHostCopyMask)
{
    const struct {
        IObjectId::ObjectScope_t scope;
        long mask;
        bool active;
    } cases[] = {
        {IObjectId::SCOPE_PUBLIC, 0, false},  {IObjectId::SCOPE_PUBLIC, 1, true},
        {IObjectId::SCOPE_PUBLIC, 2, true},   {IObjectId::SCOPE_PUBLIC, 3, true},
        {IObjectId::SCOPE_PUBLIC, 4, false},  {IObjectId::SCOPE_PRIVATE, 4, false},
        {IObjectId::SCOPE_PRIVATE, 7, false}, // no private host copies are kept
        {IObjectId::SCOPE_KORVEL, 7, false},
    };
    for (const auto& c : cases) {
        CHashFile table(token, api, counter, block, 22, 128, c.scope, c.mask);
        EXPECT_EQ(table.Active(), c.active) << c.scope << " " << c.mask;
        if (c.active)
            continue;
        talker.clearWire();
        Bytes h = Hash(9);
        unsigned int length = 99;
        table.ReadHashValue(certificate, h.data(), &length);
        EXPECT_EQ(length, 0u);
        table.WriteHashOfObject(certificate, h.data(), 20);
        table.EraseHashOfObject(certificate);
        EXPECT_EQ(CardCommands(), 0u) << "an inactive table never reaches the card";
        EXPECT_EQ(HashOnCard(kCertificate), Hash(1));
    }
    EXPECT_THROW(CHashFile(token, api, counter, block, 21, 128, IObjectId::SCOPE_PUBLIC, 1),
                 ckeArgumentsBad);
}

TEST_F(HashFileTest, AHeldHashServesWhileCounterAndDirectoryAgree)
{
    EXPECT_EQ(Read(certificate), Hash(1));
    EXPECT_EQ(Commands(kReadBinary), 1u);

    talker.clearWire();
    EXPECT_EQ(Read(certificate), Hash(1));
    EXPECT_EQ(CardCommands(), 0u) << "held at the current counter";

    // Another process rewrote the object and raised the counter: read again.
    PutObjectFile({0x3000, 0x3001}, kCertificate, Hash(2));
    SetCounter(6);
    ListInDirectory(TOKEN_OBJECT_X509_CERTIFICATE, kCertificate, 6);
    EXPECT_EQ(Read(certificate), Hash(2));
    EXPECT_EQ(Commands(kReadBinary), 1u);

    // The directory no longer lists it at this counter: not trusted, read again.
    talker.clearWire();
    block.m_publicDF[TOKEN_OBJECT_X509_CERTIFICATE]->m_ids[0x40].m_fid = 0;
    EXPECT_EQ(Read(certificate), Hash(2));
    EXPECT_EQ(Commands(kReadBinary), 1u);
    talker.clearWire();
    block.m_publicDF[TOKEN_OBJECT_X509_CERTIFICATE]->m_initedFromCard = 0;
    block.m_publicDF[TOKEN_OBJECT_X509_CERTIFICATE]->m_ids[0x40].m_fid = kCertificate;
    EXPECT_EQ(Read(certificate), Hash(2));
    EXPECT_EQ(Commands(kReadBinary), 1u);
}

TEST_F(HashFileTest, AZeroHashOnTheCardIsNoHash)
{
    PutObjectFile({0x3000, 0x3001}, kCertificate, Bytes(20, 0));
    EXPECT_EQ(Read(certificate), Bytes{});
    EXPECT_EQ(HashOnCard(kCertificate), Bytes(20, 0));
    talker.clearWire();
    EXPECT_EQ(Read(certificate), Bytes{});
    EXPECT_EQ(Commands(kReadBinary), 0u) << "the empty record is current at this counter";
}

TEST_F(HashFileTest, WrittenHashesAndTheirFailures)
{
    Bytes h = Hash(0x40);
    hashes.WriteHashOfObject(certificate, h.data(), 20);
    EXPECT_EQ(HashOnCard(kCertificate), h);
    talker.clearWire();
    EXPECT_EQ(Read(certificate), h);
    EXPECT_EQ(CardCommands(), 0u);

    // A hash of another length writes nothing and leaves the record empty.
    talker.clearWire();
    Bytes shortHash = Hash(0x70);
    shortHash.resize(16);
    hashes.WriteHashOfObject(certificate, shortHash.data(), 16);
    EXPECT_EQ(Commands(kUpdateBinary), 0u);
    EXPECT_EQ(HashOnCard(kCertificate), h);
    EXPECT_EQ(Read(certificate), Bytes{}) << "empty and stamped: no hash until written anew";

    // A refused card write: nothing held, no failure reported.
    card.injectStatus(kUpdateBinary, 1, 0x6581);
    Bytes other = Hash(0x90);
    EXPECT_NO_THROW(hashes.WriteHashOfObject(certificate, other.data(), 20));
    EXPECT_EQ(HashOnCard(kCertificate), h);
}

TEST_F(HashFileTest, EraseZeroesTheCardAndTheRecord)
{
    EXPECT_EQ(Read(certificate), Hash(1));
    hashes.EraseHashOfObject(certificate);
    EXPECT_EQ(HashOnCard(kCertificate), Bytes(20, 0));
    talker.clearWire();
    EXPECT_EQ(Read(certificate), Bytes{});
    EXPECT_EQ(CardCommands(), 0u);
}

TEST_F(HashFileTest, AFailedRefreshErasesTheHashOnTheCard)
{
    card.injectStatus(kReadBinary, 1, 0x6581);
    EXPECT_EQ(Read(certificate), Bytes{});
    EXPECT_EQ(HashOnCard(kCertificate), Bytes(20, 0))
        << "no copy is trusted until the object is written anew";

    // A missing object file: the refresh fails, nothing is raised.
    BaseObjectId gone{0x0441, IObjectId::SCOPE_PUBLIC, ""};
    ListInDirectory(TOKEN_OBJECT_X509_CERTIFICATE, 0x0441, 5);
    EXPECT_EQ(Read(gone), Bytes{});
}

TEST_F(HashFileTest, TheMapFileKeepsItsOwnRecord)
{
    const Bytes cardHash = HashOnCard(kMapFile);
    ASSERT_NE(cardHash, Bytes(20, 0));
    EXPECT_EQ(Read(mapFile), cardHash);
    // Record 127 of the table is not the map file's: an object at that index keeps its own.
    BaseObjectId at127{0x047F, IObjectId::SCOPE_PUBLIC, ""};
    PutObjectFile({0x3000, 0x3001}, 0x047F, Hash(3));
    ListInDirectory(TOKEN_OBJECT_X509_CERTIFICATE, 0x047F, 5);
    EXPECT_EQ(Read(at127), Hash(3));
    talker.clearWire();
    EXPECT_EQ(Read(mapFile), cardHash);
    EXPECT_EQ(CardCommands(), 0u);

    // Writing the map file's hash needs the card's update right (user or SO).
    VerifyUser();
    Bytes h = Hash(0x55);
    hashes.WriteHashOfObject(mapFile, h.data(), 20);
    EXPECT_EQ(HashOnCard(kMapFile), h);
    EXPECT_EQ(Read(mapFile), h);
    EXPECT_EQ(Read(at127), Hash(3));
    // The map file is trusted through the data-object directory.
    talker.clearWire();
    block.m_publicDF[TOKEN_OBJECT_DATA]->m_ids[0x7F].m_fid = 0;
    EXPECT_EQ(Read(mapFile), h);
    EXPECT_EQ(Commands(kReadBinary), 1u);
}

TEST_F(HashFileTest, RecordNumbersAndOtherIds)
{
    BaseObjectId maker{0x8445, IObjectId::SCOPE_KORVEL, ""};
    EXPECT_EQ(hashes.RecordNumber(certificate), 0x40u);
    EXPECT_EQ(hashes.RecordNumber(maker), 0x45u);
    EXPECT_EQ(hashes.RecordNumber(mapFile), 0x7Fu);
    class OtherId : public IObjectId {
        bool IsPrivate() const override { return false; }
        bool IsPublic() const override { return true; }
        bool IsKorvel() const override { return false; }
        bool IsDS() const override { return false; }
        unsigned char* ToChar() override { return nullptr; }
    } other;
    EXPECT_THROW(hashes.RecordNumber(other), std::bad_cast);
    unsigned int length = 0;
    EXPECT_THROW(hashes.ReadHashValue(other, nullptr, &length), std::bad_cast);
    // Without a counter the question cannot be answered.
    block.m_cardCacheCounterValid = 0;
    card.injectStatus(kReadBinary, 1, 0x6581);
    EXPECT_NE(CodeOf([&] { Read(certificate); }), 0u);
}

} // namespace
