// The container map: records and their bytes, the size limits, container names found again, the
// edits of keys and certificates, and the map of the simulated Token card.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "NIMBAToken/CardApiFixture.h"
#include "NIMBAToken/NIMBAFID.h"
#include "services/ckExcept.h"
#include "token/MapFile.h"

namespace {

// The NIMBA numbering of a container's card files: entry | 0x20 for signature objects, 0x200 for
// keys or 0x400 for certificates, 0x8000 in the maker's area; the path form lies in the public DF.
unsigned short EntryId(int entry, bool exchange, bool certificate, bool makerScope)
{
    return static_cast<unsigned short>(entry | (exchange ? 0 : 0x20) |
                                       (certificate ? 0x400 : 0x200) | (makerScope ? 0x8000 : 0));
}

// A map file whose card files exist when the test says so (or, with onCard, when the card's
// selection finds them).
class TestMapFile : public CMapFile {
public:
    explicit TestMapFile(ICardAPI& card, bool onCard = false) : CMapFile(card), m_onCard(onCard) {}

    std::set<unsigned short> existing; // certificate file ids that FidExists finds
    std::vector<unsigned short> asked; // every id FidExists was asked about

    bool FidExists(const IFID& fid) override
    {
        const FidInNIMBAPathFID& f = dynamic_cast<const FidInNIMBAPathFID&>(fid);
        asked.push_back(f.FileId().Id());
        if (m_onCard)
            return CMapFile::FidExists(fid);
        return existing.count(f.FileId().Id()) != 0;
    }
    IFID* EntryToPathFID(int entry, bool exchange, bool certificate, bool makerScope) override
    {
        return new FidInNIMBAPathFID(PublicFID(),
                                     EntryId(entry, exchange, certificate, makerScope));
    }
    IFID* EntryToFID(int entry, bool exchange, bool certificate, bool makerScope) override
    {
        return new ShortFID(EntryId(entry, exchange, certificate, makerScope));
    }

private:
    bool m_onCard;
};

// A card interface for the tests that never reach the card.
class NoCard : public CardApiOnSimulator {
protected:
    void SetUp() override {}
};

// The attribute points into the caller's text, which must outlive it (literals do).
CK_ATTRIBUTE Attr(const std::string& value)
{
    return CK_ATTRIBUTE{0, const_cast<char*>(value.data()), value.size()};
}
CK_ATTRIBUTE Attr(const char* literal)
{
    return CK_ATTRIBUTE{0, const_cast<char*>(literal), std::strlen(literal)};
}

unsigned short Inserted(IFID* fid)
{
    std::unique_ptr<IFID> owned(fid);
    return dynamic_cast<ShortFID&>(*owned).Id();
}

std::string Name(const CMapFile::CMapFileRecord& r)
{
    std::string s;
    for (unsigned k = 0; k < r.m_containerNameLength && k < 40; ++k)
        s += static_cast<char>(r.m_containerName[2 * k + 1]);
    return s;
}

class MapFileTest : public NoCard {
protected:
    TestMapFile map{api};

    unsigned short Key(const std::string& id, bool exchange, unsigned short bits = 2048)
    {
        CK_ATTRIBUTE a = Attr(id);
        return Inserted(map.InsertPrivateKey(&a, exchange, bits, 0, false));
    }
    void DeleteKey(const std::string& fileName)
    {
        CK_ATTRIBUTE a = Attr(fileName);
        map.DeletePrivateKey(&a);
    }
    std::vector<unsigned char> Bytes() const
    {
        unsigned int length = map.GetSizeInBytes();
        std::vector<unsigned char> out(length);
        map.GetData(out.data(), &length);
        return out;
    }
};

TEST_F(MapFileTest, RecordCountsAndTheLengthQuery)
{
    std::vector<unsigned char> data(181, 0);
    map.SetData(data.data(), 180);
    EXPECT_EQ(map.GetSizeInBytes(), 180u);
    EXPECT_EQ(map.GetNumOfValidEntries(), 0u);
    EXPECT_EQ(CodeOf([&] { map.SetData(data.data(), 181); }), CKR_FUNCTION_FAILED);
    EXPECT_EQ(map.GetSizeInBytes(), 180u) << "a refused load keeps the list";

    data.resize(270);
    map.SetData(data.data(), 270);
    unsigned int length = 0;
    EXPECT_EQ(CodeOf([&] { map.GetData(nullptr, &length); }), CKR_OK);
    EXPECT_EQ(length, 270u);
    std::vector<unsigned char> small(200);
    length = 200;
    EXPECT_EQ(CodeOf([&] { map.GetData(small.data(), &length); }), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 270u);
    EXPECT_EQ(CodeOf([&] { map.GetData(small.data(), nullptr); }), CKR_ARGUMENTS_BAD);
    bool threwOk = false;
    try {
        map.GetData(nullptr, &length);
    } catch (const ckeOK&) {
        threwOk = true;
    }
    EXPECT_TRUE(threwOk) << "the length query ends with ckeOK";
}

TEST_F(MapFileTest, BytesRoundTripWithLittleEndianFields)
{
    std::vector<unsigned char> data(90, 0);
    data[1] = 'A';
    data[80] = 0x03;
    data[82] = 0x00; // signature key 2048 = 0x0800
    data[83] = 0x08;
    data[86] = 1; // name length 1
    map.SetData(data.data(), 90);
    EXPECT_FALSE(map.Changed());
    EXPECT_EQ(map.Record(0).m_sigKeySize, 2048);
    EXPECT_EQ(map.Record(0).m_containerNameLength, 1);
    EXPECT_TRUE(map.SignatureKeyExists(0));
    EXPECT_FALSE(map.ExchangeKeyExists(0));
    EXPECT_FALSE(map.SignatureKeyExists(1));
    EXPECT_EQ(Bytes(), data);
}

TEST_F(MapFileTest, FirstKeyMakesTheDefaultContainer)
{
    EXPECT_EQ(Key("sig-id", false), 0x0220);
    EXPECT_TRUE(map.Changed());
    EXPECT_EQ(map.Record(0).m_flags, 0x03);
    EXPECT_EQ(map.Record(0).m_sigKeySize, 2048);
    EXPECT_EQ(Name(map.Record(0)), "sig-id");
    // Names are written as 40 UTF-16 units 00 xx, the rest zero.
    EXPECT_EQ(map.Record(0).m_containerName[0], 0);
    EXPECT_EQ(map.Record(0).m_containerName[1], 's');
    EXPECT_EQ(map.Record(0).m_containerName[12], 0);

    TestMapFile other{api};
    CK_ATTRIBUTE a = Attr("exch-id");
    EXPECT_EQ(Inserted(other.InsertPrivateKey(&a, true, 1024, 0, false)), 0x0200);
    EXPECT_EQ(other.Record(0).m_exchKeySize, 1024);
}

TEST_F(MapFileTest, IdLengthsTheNameFieldHolds)
{
    const std::string forty(40, 'x'), fortyOne(41, 'y');
    CK_ATTRIBUTE a = Attr(fortyOne);
    EXPECT_THROW(map.InsertPrivateKey(&a, false, 2048, 0, false),
                 CMapFile::ckeObjectNotAddedToMapFile);
    CK_ATTRIBUTE empty{0, const_cast<char*>(""), 0}, none{0, nullptr, 4};
    EXPECT_THROW(map.InsertPrivateKey(&empty, false, 2048, 0, false),
                 CMapFile::ckeObjectNotAddedToMapFile);
    EXPECT_THROW(map.InsertPrivateKey(&none, false, 2048, 0, false),
                 CMapFile::ckeObjectNotAddedToMapFile);
    EXPECT_THROW(map.InsertPrivateKey(nullptr, false, 2048, 0, false),
                 CMapFile::ckeObjectNotAddedToMapFile);
    EXPECT_EQ(map.GetSizeInBytes(), 0u);
    EXPECT_EQ(Key(forty, false), 0x0220);
    EXPECT_EQ(Name(map.Record(0)), forty);
}

TEST_F(MapFileTest, ContainerFoundAgainByItsName)
{
    EXPECT_EQ(Key("pair-1", false), 0x0220);
    EXPECT_EQ(Key("pair-2", false), 0x0221);
    // The exchange key of the same id joins its container, also after the map went to the
    // card's bytes and came back.
    const std::vector<unsigned char> bytes = Bytes();
    TestMapFile reloaded{api};
    reloaded.SetData(bytes.data(), static_cast<unsigned int>(bytes.size()));
    CK_ATTRIBUTE a = Attr("pair-2");
    EXPECT_EQ(Inserted(reloaded.InsertPrivateKey(&a, true, 2048, 0, false)), 0x0201);
    EXPECT_EQ(reloaded.GetNumOfValidEntries(), 2u);
    EXPECT_TRUE(reloaded.EqualToGuid(1, "pair-2", false));
    EXPECT_FALSE(reloaded.EqualToGuid(1, "pair-", false)) << "a prefix is another name";
    EXPECT_FALSE(reloaded.EqualToGuid(1, "PAIR-2", false));
    EXPECT_TRUE(reloaded.EqualToGuid(1, "PAIR-2", true));
    EXPECT_FALSE(reloaded.EqualToGuid(2, "pair-2", false));
    // A second key of one kind has no place.
    EXPECT_THROW(reloaded.InsertPrivateKey(&a, true, 2048, 0, false),
                 CMapFile::ckeObjectNotAddedToMapFile);
    // Only the first valid record stays the default.
    EXPECT_EQ(reloaded.Record(0).m_flags, 0x03);
    EXPECT_EQ(reloaded.Record(1).m_flags, 0x01);
}

TEST_F(MapFileTest, ThirtyContainersThenAFreedRecordReused)
{
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(Key("id-" + std::to_string(i), true), 0x0200 + i);
    CK_ATTRIBUTE a = Attr("one-more");
    EXPECT_EQ(CodeOf([&] { map.InsertPrivateKey(&a, true, 2048, 0, false); }), CKR_DEVICE_MEMORY);
    EXPECT_EQ(map.GetSizeInBytes(), 30u * 90);

    DeleteKey("kxs7");
    EXPECT_EQ(map.Record(7).m_flags, 0);
    EXPECT_EQ(map.GetNumOfValidEntries(), 29u);
    EXPECT_EQ(Key("one-more", true), 0x0207);
    EXPECT_EQ(Name(map.Record(7)), "one-more");
    EXPECT_EQ(map.GetSizeInBytes(), 30u * 90) << "the list never grows past 30";
}

TEST_F(MapFileTest, CertificatesByFileName)
{
    for (int i = 0; i < 3; ++i)
        Key("id-" + std::to_string(i), true);
    CK_ATTRIBUTE id = Attr("cert-id");
    struct Case {
        const char* fileName;
        bool maker;
        long expected; // -1: refused
    } cases[] = {
        {"ksc1F", false, -1}, // container 31 lies beyond the 30
        {"kxc02", false, 0x0402}, {"kxc02", true, 0x8402},
        {"ksc01", false, 0x0421}, {"kxc05", false, -1}, // no such record
        {"ksc1e", false, -1}, // container 30: within the hex, beyond the list
    };
    for (const Case& c : cases) {
        CK_ATTRIBUTE name = Attr(c.fileName);
        if (c.expected < 0) {
            EXPECT_THROW(map.InsertCertificate(&id, &name, c.maker, false),
                         CMapFile::ckeObjectNotAddedToMapFile)
                << c.fileName;
        } else {
            EXPECT_EQ(Inserted(map.InsertCertificate(&id, &name, c.maker, false)), c.expected)
                << c.fileName;
        }
    }
}

TEST_F(MapFileTest, CertificatesByIdTakeTheFreePlace)
{
    Key("both", true);
    Key("both", false);
    Key("exchange-only", true);
    CK_ATTRIBUTE id = Attr("both");
    // Neither certificate on the card: the exchange place first.
    EXPECT_EQ(Inserted(map.InsertCertificate(&id, nullptr, false, false)), 0x0400);
    EXPECT_EQ(map.asked.size(), 4u) << "both places, with and without the maker's bit";
    map.existing = {0x8400}; // the exchange certificate in the maker's area
    EXPECT_EQ(Inserted(map.InsertCertificate(&id, nullptr, true, false)), 0x8420);
    map.existing = {0x0400, 0x0420};
    EXPECT_THROW(map.InsertCertificate(&id, nullptr, false, false),
                 CMapFile::ckeObjectNotAddedToMapFile);
    CK_ATTRIBUTE unknown = Attr("nobody");
    EXPECT_THROW(map.InsertCertificate(&unknown, nullptr, false, false),
                 CMapFile::ckeObjectNotAddedToMapFile);
    // An exchange-only container whose exchange certificate exists has no signature place.
    map.existing = {0x0401};
    CK_ATTRIBUTE later = Attr("exchange-only");
    EXPECT_THROW(map.InsertCertificate(&later, nullptr, false, false),
                 CMapFile::ckeObjectNotAddedToMapFile);
}

TEST_F(MapFileTest, DeletingTheDefaultMovesItToAnExchangeContainer)
{
    Key("a", false); // 0: default, signature only
    Key("b", false); // 1: signature only
    Key("c", true);  // 2: exchange
    ASSERT_EQ(map.Record(0).m_flags, 0x03);
    DeleteKey("kss0");
    EXPECT_EQ(map.Record(0).m_flags, 0);
    EXPECT_EQ(Name(map.Record(0)), "");
    EXPECT_EQ(map.Record(1).m_flags, 0x01);
    EXPECT_EQ(map.Record(2).m_flags, 0x03);

    // With no exchange container left the first other valid one takes it.
    DeleteKey("kxs2");
    EXPECT_EQ(map.Record(1).m_flags, 0x03);
}

TEST_F(MapFileTest, AContainerWithACertificateOnTheCardStays)
{
    Key("a", true);
    map.existing = {0x0400};
    DeleteKey("kxs0");
    EXPECT_EQ(map.Record(0).m_flags, 0x03);
    EXPECT_EQ(map.Record(0).m_exchKeySize, 0);
    // The certificate goes: its delete removes the keyless container.
    map.existing.clear();
    CK_ATTRIBUTE cert = Attr("kxc00");
    map.DeleteCertificate(&cert);
    EXPECT_EQ(map.Record(0).m_flags, 0);
}

TEST_F(MapFileTest, DeleteCertificateStopsWhileTheOtherCertificateExists)
{
    Key("a", true);
    map.existing = {0x0420, 0x0400};
    DeleteKey("kxs0"); // keyless, but both certificates on the card
    ASSERT_EQ(map.Record(0).m_flags, 0x03);
    map.existing = {0x0420}; // the signature certificate remains
    CK_ATTRIBUTE cert = Attr("kxc00");
    map.DeleteCertificate(&cert);
    EXPECT_EQ(map.Record(0).m_flags, 0x03);
    // A container that still holds a key is left alone.
    Key("b", true);
    map.existing.clear();
    CK_ATTRIBUTE certB = Attr("kxc01");
    map.DeleteCertificate(&certB);
    EXPECT_EQ(map.Record(1).m_flags, 0x01);
}

TEST_F(MapFileTest, DeletesAndRenamesOfOtherFormsChangeNothing)
{
    Key("a", false);
    const std::vector<unsigned char> before = Bytes();
    map.SetData(before.data(), static_cast<unsigned int>(before.size()));
    for (const char* name : {"kxz0", "abc0", "kss", "kss5", "KSS0", "ksc0"}) {
        CK_ATTRIBUTE a = Attr(name);
        map.DeletePrivateKey(&a);
        CK_ATTRIBUTE id = Attr("new");
        map.ChangeToNewId(&a, &id);
    }
    CK_ATTRIBUTE kxc = Attr("kxs0");
    map.DeleteCertificate(&kxc);
    map.DeletePrivateKey(nullptr);
    EXPECT_FALSE(map.Changed());
    EXPECT_EQ(Bytes(), before);
}

TEST_F(MapFileTest, RenameKeepsTheNameFieldAndIsFoundByTheNewId)
{
    Key("old-name-that-is-long", false);
    CK_ATTRIBUTE file = Attr("kss0");
    const std::string tooLong(41, 'z'), forty(40, 'n');
    CK_ATTRIBUTE longId = Attr(tooLong);
    map.ChangeToNewId(&file, &longId);
    EXPECT_EQ(Name(map.Record(0)), "old-name-that-is-long") << "an id past the field is ignored";

    CK_ATTRIBUTE shortId = Attr("new");
    map.ChangeToNewId(&file, &shortId);
    EXPECT_EQ(map.Record(0).m_containerNameLength, 3);
    EXPECT_TRUE(map.EqualToGuid(0, "new", false));
    EXPECT_EQ(map.Record(0).m_containerName[7], 0) << "the old name's tail is cleared";
    EXPECT_EQ(Key("new", true), 0x0200) << "the renamed container takes the pair's other key";

    CK_ATTRIBUTE fortyId = Attr(forty);
    map.ChangeToNewId(&file, &fortyId);
    EXPECT_TRUE(map.EqualToGuid(0, forty, false));
}

// ---- on the simulated card ----

// The attribute records of an object file: the value of one attribute type, found by walking the
// records (type, flag, length, value, 0xFF padding up to the next record).
std::vector<unsigned char> AttributeValue(const std::vector<unsigned char>& file,
                                          unsigned short type)
{
    size_t off = 7;
    const size_t end = file.size() >= 4 ? file.size() - 4 : 0;
    for (unsigned records = file[6]; records > 0 && off + 5 <= end; --records) {
        const unsigned short t = static_cast<unsigned short>(file[off] << 8 | file[off + 1]);
        const size_t len = static_cast<size_t>(file[off + 3] << 8 | file[off + 4]);
        if (off + 5 + len > end)
            break;
        if (t == type)
            return std::vector<unsigned char>(file.begin() + static_cast<long>(off + 5),
                                              file.begin() + static_cast<long>(off + 5 + len));
        off += 5 + len;
        while (off < end && file[off] == 0xFF)
            ++off;
    }
    return {};
}

class MapFileOnCard : public CardApiOnSimulator {};

TEST_F(MapFileOnCard, TheTokenCardsMapFileParsed)
{
    FidInNIMBAPathFID cmapfile(PublicFID(), 0x867F);
    std::vector<unsigned char> file(2000);
    unsigned short length = static_cast<unsigned short>(file.size());
    api.ReadBinary(cmapfile, 0, &length, file.data());
    file.resize(length);
    const std::vector<unsigned char> value = AttributeValue(file, 0x0011);
    ASSERT_EQ(value.size(), 450u);

    TestMapFile map{api, true};
    map.SetData(value.data(), static_cast<unsigned int>(value.size()));
    EXPECT_EQ(map.GetSizeInBytes(), 450u);
    EXPECT_EQ(map.GetNumOfValidEntries(), 0u);
    // The first key goes into the first free record; no record is appended.
    CK_ATTRIBUTE id = Attr("card-key");
    EXPECT_EQ(Inserted(map.InsertPrivateKey(&id, true, 2048, 0, false)), 0x0200);
    EXPECT_EQ(map.GetSizeInBytes(), 450u);
    // Certificate files are looked for on the card: none of the container exists there.
    EXPECT_EQ(Inserted(map.InsertCertificate(&id, nullptr, false, false)), 0x0400);
    EXPECT_TRUE(map.FidExists(cmapfile));
    EXPECT_FALSE(map.FidExists(FidInNIMBAPathFID(PublicFID(), 0x0400)));
}

} // namespace
