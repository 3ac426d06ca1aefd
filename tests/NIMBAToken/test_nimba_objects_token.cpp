// NimbaToken's operations on objects and card files: object ids to DFs and files, the map file
// id, backup files, and an object file created on the simulated card from the engine's image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NimbaTokenFixture.h"
#include "objects/PKCSObjectClasses.h"
#include "token/BaseObjectId.h"
#include "token/BaseObjectVersionData.h"
#include "token/DataBase.h"
#include "token/MapFile.h"
#include "token/ObjectFileImage.h"

namespace {

// The token under a reader name of this process alone: the shared block of a reader name is
// shared by every process, and the test programs run side by side.
class NimbaTokenObjects : public NimbaTokenOnSimulator {
protected:
    // Tests that need extra files on the card add them to the card model before calling this, so
    // that the token meets a finished card. The calls after it differ: tests that read the card go
    // on to CheckValidity, while the pure id lookups do without it.
    void MakeToken()
    {
        // Static storage keeps the name readable for as long as the token lives, not just until
        // this method returns. The prefix takes 21 characters and a 64-bit number at most 20, so
        // 64 bytes leave room for the terminator.
        static unsigned char name[64];
        std::snprintf(reinterpret_cast<char*>(name), sizeof name, "Sim Reader 0 objects %ld",
                      static_cast<long>(getpid()));
        token = std::make_unique<NimbaTokenProbe>(slot, name);
        // The session collection is a part of the token just built, so the registration has to
        // follow the assignment.
        CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
    }
};

// The scope of the object id picks the DF (SCOPE_DS gives SSCDFID, SCOPE_PRIVATE PrivateFID,
// SCOPE_PUBLIC PublicFID), while the file number comes from the second argument. The priv id is
// built with 0x0201, yet the lookups that pass 0x0244 and 0x0221 follow the argument.
TEST_F(NimbaTokenObjects, ObjectIdsNameTheirDFAndFile)
{
    MakeToken();
    const BaseObjectId ds(0x0201, IObjectId::SCOPE_DS, "");
    const BaseObjectId priv(0x0201, IObjectId::SCOPE_PRIVATE, "");
    const BaseObjectId pub(0x0601, IObjectId::SCOPE_PUBLIC, "");
    std::unique_ptr<IFID> id(token->GetFIDFromObjectId(ds, 0x0201, false));
    EXPECT_TRUE(*id == FidInNIMBAPathFID(SSCDFID(), 0x0201));
    // With the last argument true the result refers to a key object instead of a file. The low
    // byte is used as it stands, so 0x0244 becomes key object 0x44 without the conversion that
    // WEF2IEF makes below.
    id.reset(token->GetFIDFromObjectId(priv, 0x0244, true));
    EXPECT_TRUE(*id == KOInNIMBAPathFID(PrivateFID(), 0x44));
    id.reset(token->GetFIDFromObjectId(pub, 0x0601, false));
    EXPECT_TRUE(*id == FidInNIMBAPathFID(PublicFID(), 0x0601));
    const unsigned char name[] = "kss1";
    id.reset(token->GetFIDFromObjectId(priv, 0x0221, name));
    EXPECT_TRUE(*id == FidAndNameInNIMBAPathFID(PrivateFID(), 0x0221, "kss1"));
    // Here a flag instead of an object id picks the DF: true for the private one, false for the
    // public one. A null name gives a plain file path, a non-null one a path that carries the name
    // as well.
    id.reset(token->GetGeneralFID(true, 0x0601, nullptr));
    EXPECT_TRUE(*id == FidInNIMBAPathFID(PrivateFID(), 0x0601));
    id.reset(token->GetGeneralFID(false, 0x0601, name));
    EXPECT_TRUE(*id == FidAndNameInNIMBAPathFID(PublicFID(), 0x0601, "kss1"));
    id.reset(token->GetHPKCSFID(0x0701, true, "hp"));
    EXPECT_TRUE(*id == FidAndNameInNIMBAPathFID(SSCDFID(), 0x0701, "hp"));

    // The two ids differ in number, scope and name at once, so this pair tells the map file from
    // an ordinary data object without showing which of the three decides.
    BaseObjectId map(0x867F, IObjectId::SCOPE_KORVEL, "cmapfile");
    EXPECT_TRUE(token->IsMapfile(map));
    BaseObjectId data(0x0601, IObjectId::SCOPE_PUBLIC, "");
    EXPECT_FALSE(token->IsMapfile(data));

    ShortFID keyFile(0x0203);
    // Key numbers start one above the file index: 0x0203 has index 3, which gives key 4, and 4 |
    // 0x40 is 0x44.
    EXPECT_EQ(token->WEF2IEF(keyFile), 0x44);
}

TEST_F(NimbaTokenObjects, BackupFileFollowsTheWorkingFileType)
{
    MakeToken();
    // Without an access condition there is no file type to go by, and the result is the same
    // 0xD07E that types 1 and 2 get.
    std::unique_ptr<IFID> id(token->GetBackupId(nullptr));
    EXPECT_TRUE(*id == ShortFID(0xD07E));
    const struct {
        unsigned int type;
        unsigned short backup;
    } cases[] = {{1, 0xD07E}, {2, 0xD07E}, {3, 0xDD7E}};
    for (const auto& c : cases) {
        NimbaEFAccessCondition ac(c.type, CBaseToken::KEY_TYPE_PIN, 0);
        id.reset(token->GetBackupId(&ac));
        EXPECT_TRUE(*id == ShortFID(c.backup)) << c.type;
    }
}

// A public data object as a file of PUBLIC: the engine's image, marked valid or not by the flag.
TEST_F(NimbaTokenObjects, CreatesAnObjectFileFromTheImage)
{
    MakeToken();
    token->CheckValidity(true, true);
    ASSERT_TRUE(token->Valid());
    for (const bool valid : {true, false}) {
        SCOPED_TRACE(valid ? "valid" : "not yet valid");
        // Each pass uses its own file number, because the file created by the first pass is still
        // on the card during the second.
        const unsigned short fileId = valid ? 0x0611 : 0x0612;
        CDataPKCSObject obj(true, nullptr);
        const CK_ULONG cls = CKO_DATA;
        obj.GetAttribute(CKA_CLASS)->SetValue(&cls, sizeof cls);
        obj.GetAttribute(CKA_LABEL)->SetValue("label", 5);
        obj.SetIsPublic(true);
        obj.SetTokenType(TOKEN_OBJECT_DATA);
        obj.SetVersionData(new BaseObjectVersionData(5, 0, true));
        // The length is an unsigned short that goes in as 0xFFFF, the largest value it can hold,
        // and comes back as the size of the image. The buffer is one byte larger than that, and
        // the resize cuts it to the bytes written.
        cardsim::Bytes expected(0x10000);
        unsigned short len = 0xFFFF;
        ObjectFileImage::Dump(fileId, obj, expected.data(), &len);
        expected.resize(len);
        // The first byte of the file holds the state: 0x00 for a valid object, 0x01 for one not
        // yet valid. It is set here by hand because Dump is not told the flag that CreateWEFObject
        // gets.
        expected[0] = valid ? 0x00 : 0x01;

        FidInNIMBAPathFID fid(PublicFID(), fileId);
        token->BeginTokenTransaction(false, false);
        ASSERT_NO_THROW(token->CreateWEFObject(fid, &obj, valid, false));
        token->EndTokenTransaction(false);
        // The result is read from the card model and not through the token, so a mistake shared by
        // the token's writing and reading could not hide. 0x3000/0x3001 is the public DF.
        cardsim::Node* df = card->model().mf().child(0x3000)->child(0x3001);
        ASSERT_NE(df, nullptr);
        cardsim::Node* file = df->child(fileId);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->data, expected);
    }
}

// Whether a file exists in the MF: 1 or 0 in the first byte, a card error reported as 0.
TEST_F(NimbaTokenObjects, ChecksWhetherAFileExistsInTheMF)
{
    auto file = std::make_unique<cardsim::Node>();
    file->kind = cardsim::NodeKind::EF;
    file->fid = 0x2F11;
    file->sec = cardsim::Bytes(8, 0);
    file->data = cardsim::Bytes(4, 0);
    file->lcs = 0x04;
    card->model().addNode(card->model().mf(), std::move(file));
    MakeToken();
    token->CheckValidity(true, true);
    ASSERT_TRUE(token->Valid());

    // The buffer serves both ways: it carries the file id in, high byte first, and its first byte
    // is overwritten with the answer. That is why the second query needs a buffer of its own.
    unsigned char present[2] = {0x2F, 0x11};
    unsigned long len = 2;
    token->CheckIfFIDExists(present, &len);
    EXPECT_EQ(present[0], 1);
    unsigned char absent[2] = {0x2F, 0x12};
    token->CheckIfFIDExists(absent, &len);
    EXPECT_EQ(absent[0], 0);
    EXPECT_EQ(len, 2u);
    // Each transaction that the two queries opened on the reader must be closed again, also after
    // the one for the absent file.
    EXPECT_EQ(reader.openTransactions, 0);

    unsigned long one = 1;
    EXPECT_THROW(token->CheckIfFIDExists(present, &one), ckeArgumentsBad);
    EXPECT_THROW(token->CheckIfFIDExists(nullptr, &len), ckeArgumentsBad);
    // The card goes last because the checks before it need it. By now present holds 0x01 0x11, its
    // first byte having been replaced by the answer, but the expected exception depends on the
    // missing card and not on the file id.
    RemoveCard();
    EXPECT_THROW(token->CheckIfFIDExists(present, &len), ckeTokenNotPresent);
}

// File names that applications use, turned into object ids (no container map given).
TEST_F(NimbaTokenObjects, FileNamesBecomeObjectIds)
{
    // This key file lets "kss1" be found, while "kss2" has no file and yields nothing. It goes
    // into 0x3002, the private DF, before the token is made.
    auto key = std::make_unique<cardsim::Node>();
    key->kind = cardsim::NodeKind::EF;
    key->fid = 0x0221;
    key->name = {'k', 's', 's', '1'};
    key->sec = cardsim::Bytes(8, 0);
    key->data = cardsim::Bytes(16, 0);
    key->lcs = 0x04;
    card->model().addNode(*card->model().mf().child(0x3000)->child(0x3002), std::move(key));
    MakeToken();
    token->CheckValidity(true, true);
    ASSERT_TRUE(token->Valid());

    struct Case {
        const char* name;
        unsigned short number; // 0: nothing found
        IObjectId::ObjectScope_t scope;
        const char* idName;
        TokenObjectType_t type;
    };
    // The ksp and kxp names are computed from their hexadecimal index: "ksp1a" gives 0x0200 | 0x20
    // | 0x1A = 0x023A, and "kxp03", without the 0x20 of signature keys, gives 0x0203. The id then
    // carries the private key's name with leading zeros dropped, hence "kxs3". In rows with number
    // 0 the scope and name are not compared.
    const Case cases[] = {
        {"cmapfile", 0x867F, IObjectId::SCOPE_KORVEL, "cmapfile", TOKEN_OBJECT_DATA},
        {"ksp1a", 0x023A, IObjectId::SCOPE_PRIVATE, "kss1a", TOKEN_OBJECT_PRIVATE_KEY},
        {"kxp03", 0x0203, IObjectId::SCOPE_PRIVATE, "kxs3", TOKEN_OBJECT_PRIVATE_KEY},
        {"kss1", 0x0221, IObjectId::SCOPE_PRIVATE, "kss1", TOKEN_OBJECT_PRIVATE_KEY},
        {"kss2", 0, IObjectId::SCOPE_PRIVATE, "", TOKEN_OBJECT_NONE},    // no such file
        {"kss8000", 0, IObjectId::SCOPE_PRIVATE, "", TOKEN_OBJECT_NONE}, // beyond the index
        {"ksp20", 0, IObjectId::SCOPE_PRIVATE, "", TOKEN_OBJECT_NONE},   // index above 0x1F
        {"kspzz", 0, IObjectId::SCOPE_PRIVATE, "", TOKEN_OBJECT_NONE},   // not hexadecimal
        {"ksp", 0, IObjectId::SCOPE_PRIVATE, "", TOKEN_OBJECT_NONE},     // 3 characters
        {"cmapfile123456789", 0, IObjectId::SCOPE_PRIVATE, "", TOKEN_OBJECT_NONE}, // 17
        {"other", 0, IObjectId::SCOPE_PRIVATE, "", TOKEN_OBJECT_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The length leaves out the terminating zero, as is usual for a CK_ATTRIBUTE string, so
        // the lengths noted in the table are the ones the token sees.
        CK_ATTRIBUTE name{CKA_ZET_FILE_NAME, const_cast<char*>(c.name), std::strlen(c.name)};
        std::vector<IObjectId*> ids;
        TokenObjectType_t type = TOKEN_OBJECT_NONE;
        token->GetObjectIdsByFilename(nullptr, 0, &name, ids, type);
        EXPECT_EQ(type, c.type);
        if (c.number == 0) {
            EXPECT_TRUE(ids.empty());
        } else {
            ASSERT_EQ(ids.size(), 1u);
            const BaseObjectId& id = dynamic_cast<const BaseObjectId&>(*ids[0]);
            EXPECT_EQ(id.GetId(), c.number);
            EXPECT_EQ(id.GetScope(), c.scope);
            EXPECT_EQ(id.GetFileName(), c.idName);
        }
        // The ids come back as raw pointers that the caller has to delete.
        for (IObjectId* id : ids)
            delete id;
    }
}

// File names turned into object ids with a container map given, and the signature keys found
// through the existence map of the signature DF.
TEST_F(NimbaTokenObjects, FileNamesWithAContainerMapAndSignatureKeys)
{
    // The signature DF with its existence map: key 0x01 holds container 3, key 0x21 is listed for
    // container 7 but not in use.
    auto sscd = std::make_unique<cardsim::Node>();
    sscd->kind = cardsim::NodeKind::DF;
    sscd->fid = 0x3004;
    sscd->name = {'S', 'S', 'C', 'D'};
    sscd->sec = cardsim::Bytes(12, 0);
    auto existence = std::make_unique<cardsim::Node>();
    existence->kind = cardsim::NodeKind::EF;
    existence->fid = 0x4000;
    existence->name = {'e', 'x', 'i', 's', 't', 'm', 'a', 'p'};
    existence->sec = cardsim::Bytes(8, 0);
    // Two entries of four bytes: the key's number with the high byte first, the container and the
    // in-use flag. 00 21 07 00 is key 0x21 for container 7, not in use; 00 01 03 01 is key 0x01
    // for container 3, in use.
    existence->data = {0x00, 0x21, 0x07, 0x00, 0x00, 0x01, 0x03, 0x01};
    cardsim::Node& p11 = *card->model().mf().child(0x3000);
    // The existence map must go below the node now in the model, and sscd is empty after the move,
    // so the parent is taken from what addNode returns.
    cardsim::Node& sscdDF = *card->model().addNode(p11, std::move(sscd));
    card->model().addNode(sscdDF, std::move(existence));

    // The container map: 0x1A a signature key, 5 an exchange key, 3 a signature key made for the
    // signature application, 4 not valid.
    std::vector<unsigned char> map(27 * CMapFile::kRecordSize, 0);
    // Fills one record of the map. The key sizes and the DS field are 16-bit values with the low
    // byte first: 2048 is 0x0800 and is stored as 00 08. The vector has 27 records so that index
    // 0x1A, which is 26, is the last one.
    auto record = [&](unsigned int i, unsigned char flags, unsigned short sig, unsigned short exch,
                      unsigned short ds) {
        unsigned char* r = &map[i * CMapFile::kRecordSize];
        r[80] = flags;
        r[82] = sig & 0xFF;
        r[83] = sig >> 8;
        r[84] = exch & 0xFF;
        r[85] = exch >> 8;
        r[88] = ds & 0xFF;
        r[89] = ds >> 8;
    };
    record(0x1A, CMapFile::kFlagValid, 2048, 0, 0);
    record(5, CMapFile::kFlagValid, 0, 1024, 0);
    record(3, CMapFile::kFlagValid, 2048, 0, 1);
    // Both key sizes are set but the valid flag is not, so "kss4" finding nothing shows that the
    // flag counts before the sizes.
    record(4, 0, 2048, 1024, 0);

    struct Case {
        const char* name;
        unsigned short number; // 0: nothing found
        IObjectId::ObjectScope_t scope;
        const char* idName;
        TokenObjectType_t type;
        bool needsDS; // found only while the card has the signature application
    };
    // Container 3 is looked up through the existence map, so its ids carry the key number 0x01 and
    // not the container number: "kss3" gives 0x0001 and "ksp3" 0x8601, while the names keep the 3.
    const Case cases[] = {
        {"kss1a", 0x023A, IObjectId::SCOPE_PRIVATE, "kss1a", TOKEN_OBJECT_PRIVATE_KEY, false},
        {"ksp1a", 0x023A, IObjectId::SCOPE_PRIVATE, "kss1a", TOKEN_OBJECT_PRIVATE_KEY, false},
        {"kxs5", 0x0205, IObjectId::SCOPE_PRIVATE, "kxs5", TOKEN_OBJECT_PRIVATE_KEY, false},
        {"kxp05", 0x0205, IObjectId::SCOPE_PRIVATE, "kxs5", TOKEN_OBJECT_PRIVATE_KEY, false},
        {"kxs1a", 0, IObjectId::SCOPE_PRIVATE, "", TOKEN_OBJECT_NONE, false}, // no exchange key
        {"kss4", 0, IObjectId::SCOPE_PRIVATE, "", TOKEN_OBJECT_NONE, false},  // not valid
        {"kss3", 0x0001, IObjectId::SCOPE_DS, "kss3", TOKEN_OBJECT_PRIVATE_KEY, true},
        {"ksp3", 0x8601, IObjectId::SCOPE_DS, "ksp3", TOKEN_OBJECT_DATA, true},
        {"kxp3", 0, IObjectId::SCOPE_PRIVATE, "", TOKEN_OBJECT_NONE, false}, // no DS exchange
        {"kss7", 0, IObjectId::SCOPE_PRIVATE, "", TOKEN_OBJECT_NONE, false}, // entry not in use
        {"cmapfile", 0x867F, IObjectId::SCOPE_KORVEL, "cmapfile", TOKEN_OBJECT_DATA, false},
    };
    // The pass without the application has to come first, because the settings item added for the
    // other pass is not taken out again. The signature DF is on the card in both passes, so the
    // setting alone makes the difference.
    for (bool ds : {false, true}) {
        SCOPED_TRACE(ds ? "with the signature application" : "without it");
        // The old token goes before the card's settings change, and the one made below reads them
        // afresh.
        DropToken();
        if (ds) {
            // The settings file announces the signature application (item 723).
            cardsim::Node& eeee = *p11.child(0xEEEE);
            // Tag 0x02D3 is 723, followed by the length byte and the first byte of the value. The
            // resize pads with zeros to 3 header bytes plus the full record length, so that the
            // item's length byte is true and the items behind it can still be read.
            cardsim::Bytes item = {0x02, 0xD3, CDataBase::kDsRecordLength, 0x01};
            item.resize(3 + CDataBase::kDsRecordLength, 0);
            eeee.data.insert(eeee.data.begin(), item.begin(), item.end());
        }
        MakeToken();
        token->CheckValidity(true, true);
        ASSERT_TRUE(token->Valid());
        // Confirms that the settings item took effect; otherwise the needsDS rows would be judged
        // against the wrong state.
        ASSERT_EQ(token->IsDSSupported(), ds);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            CK_ATTRIBUTE name{CKA_ZET_FILE_NAME, const_cast<char*>(c.name), std::strlen(c.name)};
            std::vector<IObjectId*> ids;
            TokenObjectType_t type = TOKEN_OBJECT_NONE;
            token->GetObjectIdsByFilename(map.data(), map.size(), &name, ids, type);
            // The map given is not kept.
            EXPECT_EQ(token->GetMapFile()->GetSizeInBytes(), 0u);
            // "kss3" is expected to be missing in the first pass and found as 0x0001 in the
            // second; a row with number 0 stays not found in both.
            const bool found = c.number != 0 && (ds || !c.needsDS);
            EXPECT_EQ(type, found ? c.type : TOKEN_OBJECT_NONE);
            if (!found) {
                EXPECT_TRUE(ids.empty());
            } else if (ids.size() != 1u) {
                // A wrong count is recorded without leaving the test, so the ids are still deleted
                // below and the remaining names are still tried.
                ADD_FAILURE() << ids.size() << " ids";
            } else {
                const BaseObjectId& id = dynamic_cast<const BaseObjectId&>(*ids[0]);
                EXPECT_EQ(id.GetId(), c.number);
                EXPECT_EQ(id.GetScope(), c.scope);
                EXPECT_EQ(id.GetFileName(), c.idName);
            }
            for (IObjectId* id : ids)
                delete id;
        }
    }
}

} // namespace
