// Token objects loaded from the simulated card: object files read into objects in memory (bounded
// by the bytes read), refreshed when the card counter moves, invalid once their file changed or
// vanished, and repaired by the area's recovery when an update was interrupted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "objects/CodeOf.h"
#include "ObjectFilesFixture.h"

namespace {

std::string Text(const CAttribute* a)
{
    if (a == nullptr || a->pValue == nullptr)
        return "<none>";
    return std::string(static_cast<const char*>(a->pValue), a->ulValueLen);
}

class ObjectLoading : public NimbaTokenWithObjectFiles {
protected:
    // A new object of the token bound to the card object fileId of the public area, loaded now.
    std::unique_ptr<CDataPKCSObject> Load(unsigned short fileId)
    {
        auto obj = std::make_unique<CDataPKCSObject>(true, token.get());
        BaseObjectId id(fileId, IObjectId::SCOPE_PUBLIC, "");
        token->InitializeObject(obj.get(), TOKEN_OBJECT_DATA, id, nullptr, true);
        return obj;
    }
    static const BaseObjectVersionData& Version(const IPKCSObject& obj)
    {
        return dynamic_cast<const BaseObjectVersionData&>(*obj.GetVersionData());
    }
};

TEST_F(ObjectLoading, AnObjectFileBecomesTheObjectWithItsVersion)
{
    StartToken();
    const auto written = DataObject("a label", "some value", 0x00030002);
    CreatePublicObject(*written, 0x0641);
    unsigned long counter = 0;
    token->ReadCacheCounter(counter, false);

    const auto obj = Load(0x0641);
    EXPECT_EQ(Text(obj->GetAttribute(CKA_LABEL)), "a label");
    EXPECT_EQ(Text(obj->GetAttribute(CKA_VALUE)), "some value");
    EXPECT_TRUE(obj->AttribInited());
    EXPECT_TRUE(obj->IsToken());
    EXPECT_TRUE(obj->IsPublic());
    EXPECT_EQ(obj->TokenType(), TOKEN_OBJECT_DATA);
    const BaseObjectId& id = dynamic_cast<const BaseObjectId&>(*obj->TokenId());
    EXPECT_EQ(id.GetId(), 0x0641);
    EXPECT_EQ(Version(*obj).GetCacheCounter(), 0x00030002u);
    EXPECT_TRUE(Version(*obj).IsCacheCounterInFile());
    EXPECT_EQ(Version(*obj).GetUpdateCacheCounter(), counter);
    // What was read is the file: written back it gives the same bytes.
    EXPECT_EQ(Image(*obj, 0x0641), PublicFile(0x0641));
}

// An object bound to its card file without reading it is read at its first check, and is never
// refused for having been read late.
TEST_F(ObjectLoading, AnObjectBoundWithoutReadingIsReadAtItsFirstCheck)
{
    StartToken();
    const auto written = DataObject("read late", "value");
    CreatePublicObject(*written, 0x0642);
    CDataPKCSObject obj(true, token.get());
    BaseObjectId id(0x0642, IObjectId::SCOPE_PUBLIC, "");
    card->setApduLog(true);
    token->InitializeObject(&obj, TOKEN_OBJECT_DATA, id, nullptr, false);
    EXPECT_TRUE(Reads().empty()) << "nothing read yet";
    EXPECT_FALSE(obj.AttribInited());
    EXPECT_TRUE(obj.IsToken());
    EXPECT_TRUE(obj.IsPublic());
    EXPECT_TRUE(token->ShouldObjectBeUpdatedFromToken(&obj));
    ASSERT_NO_THROW(token->CheckAndUpdateObjectFromToken(&obj, false));
    card->setApduLog(false);
    EXPECT_TRUE(obj.IsValid());
    EXPECT_TRUE(obj.AttribInited());
    EXPECT_EQ(Text(obj.GetAttribute(CKA_LABEL)), "read late");
    EXPECT_FALSE(token->ShouldObjectBeUpdatedFromToken(&obj));
}

// One broken card object is refused with an error, never a crash, and never hides the others.
TEST_F(ObjectLoading, DamagedObjectFilesAreRefused)
{
    StartToken();
    const auto good = DataObject("a label of twenty b.", "some value");
    const cardsim::Bytes image = Image(*good, 0x0641);
    PutPublicFile(0x0641, image);
    // The second record (CKA_CLASS, a CK_ULONG) starts behind the 25-byte hash record.
    const size_t classRecord = ObjectFileImage::kHeaderSize + 25;
    ASSERT_EQ(image[classRecord + 1], 0x00);
    ASSERT_EQ(image[classRecord + 4], 0x04);

    struct Case {
        const char* what;
        size_t keep; // bytes of the image kept (0: all)
        size_t at;   // the byte changed (0: none)
        unsigned char value;
        unsigned short declared; // the record area's end written in the header (0: as it is)
        CK_RV code;
    };
    const Case cases[] = {
        {"shorter than its header", 5, 0, 0, 0, CKR_FUNCTION_FAILED},
        {"record area ending inside the header", 0, 0, 0, 3, CKR_FUNCTION_FAILED},
        {"records beyond the bytes on the card", image.size() / 2, 0, 0, 0, CKR_GENERAL_ERROR},
        {"a record running past the declared end", 0, 0, 0, 40, CKR_GENERAL_ERROR},
        {"more records than the file holds", 0, 6, 0xFF, 0, CKR_GENERAL_ERROR},
        {"a CK_ULONG record of 2 bytes", 0, classRecord + 4, 0x02, 0, CKR_GENERAL_ERROR},
        {"a type the object does not have", 0, classRecord + 1, 0x55, 0, CKR_GENERAL_ERROR},
        {"a file that names another file", 0, 3, 0x42, 0, CKR_FUNCTION_FAILED},
    };
    unsigned short fid = 0x0650;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cardsim::Bytes bytes = Image(*good, ++fid);
        if (c.keep != 0)
            bytes.resize(c.keep);
        if (c.at != 0)
            bytes[c.at] = c.value;
        if (c.declared != 0) {
            bytes[4] = static_cast<unsigned char>(c.declared >> 8);
            bytes[5] = static_cast<unsigned char>(c.declared);
        }
        PutPublicFile(fid, bytes);
        auto obj = std::make_unique<CDataPKCSObject>(true, token.get());
        BaseObjectId id(fid, IObjectId::SCOPE_PUBLIC, "");
        EXPECT_EQ(CodeOf([&] {
                      token->InitializeObject(obj.get(), TOKEN_OBJECT_DATA, id, nullptr, true);
                  }),
                  c.code);
    }
    // The intact object is still read whole.
    EXPECT_EQ(Text(Load(0x0641)->GetAttribute(CKA_LABEL)), "a label of twenty b.");
    EXPECT_EQ(reader.openTransactions, 0);
}

// A copy in memory against its card file after another writer raised the card counter: read
// again when the counter moved, and the handle given up when the file changed or vanished.
TEST_F(ObjectLoading, ARaisedCounterRereadsAndAChangedFileInvalidates)
{
    enum class Change { CounterOnly, FileRewritten, FileDeleted };
    const struct {
        const char* what;
        Change change;
        CK_RV code;
        bool valid;
    } cases[] = {
        {"counter raised, file as it was", Change::CounterOnly, CKR_OK, true},
        {"file rewritten by another writer", Change::FileRewritten, CKR_OBJECT_HANDLE_INVALID,
         false},
        {"file deleted by another writer", Change::FileDeleted, CKR_OBJECT_HANDLE_INVALID, false},
    };
    StartToken();
    unsigned short fid = 0x0660;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto written = DataObject("before", "value", 0x00010001);
        CreatePublicObject(*written, ++fid);
        auto obj = Load(fid);
        ASSERT_NO_THROW(token->CheckAndUpdateObjectFromToken(obj.get(), false));
        EXPECT_FALSE(token->ShouldObjectBeUpdatedFromToken(obj.get()));

        {
            CardFrame frame(*token);
            if (c.change == Change::FileRewritten) {
                const auto changed = DataObject("after!", "value", 0x00020002);
                cardsim::Bytes image = Image(*changed, fid);
                FidInNIMBAPathFID file(PublicFID(), fid);
                token->CardAPI().UpdateBinary(file, 0, static_cast<unsigned short>(image.size()),
                                              image.data(), false);
            } else if (c.change == Change::FileDeleted) {
                FidInNIMBAPathFID file(PublicFID(), fid);
                token->CardAPI().DeleteFile(file);
            }
            RaiseCounter();
        }

        if (c.change != Change::FileDeleted) {
            EXPECT_TRUE(token->ShouldObjectBeUpdatedFromToken(obj.get()));
        }
        card->setApduLog(true);
        card->clearApduLog();
        EXPECT_EQ(CodeOf([&] { token->CheckAndUpdateObjectFromToken(obj.get(), false); }), c.code);
        EXPECT_EQ(obj->IsValid(), c.valid);
        if (c.change == Change::CounterOnly) {
            EXPECT_FALSE(Reads().empty()) << "the stale copy was read again";
            EXPECT_FALSE(token->ShouldObjectBeUpdatedFromToken(obj.get()));
            card->clearApduLog();
            token->CheckAndUpdateObjectFromToken(obj.get(), false);
            EXPECT_TRUE(Reads().empty()) << "a current copy is not read again";
            EXPECT_EQ(Text(obj->GetAttribute(CKA_LABEL)), "before");
        }
        card->setApduLog(false);
    }
}

// A check made for an update raises the card counter, so that every other copy is read again,
// and leaves this copy current at the raised value.
TEST_F(ObjectLoading, ACheckForAnUpdateRaisesTheCardCounter)
{
    StartToken();
    const auto written = DataObject("to change", "value");
    CreatePublicObject(*written, 0x0674);
    auto obj = Load(0x0674);
    CardFrame frame(*token);
    VerifyUserPinOnCard();
    unsigned long before = 0;
    token->ReadCacheCounter(before, true);
    ASSERT_NO_THROW(token->CheckAndUpdateObjectFromToken(obj.get(), true));
    unsigned long after = 0;
    token->ReadCacheCounter(after, true);
    unsigned long expected = before;
    token->IncrementCacheCounter(expected);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(Version(*obj).GetUpdateCacheCounter(), after);
    EXPECT_FALSE(token->ShouldObjectBeUpdatedFromToken(obj.get()));
}

// A digital-signature key has no object file: its description file is read, and the DS existence
// map (not a directory listing) tells whether it is still on the card.
TEST_F(ObjectLoading, ADigitalSignatureKeyFollowsTheExistenceMap)
{
    cardsim::Node* p11 = card->model().mf().child(0x3000);
    auto df = std::make_unique<cardsim::Node>();
    df->kind = cardsim::NodeKind::DF;
    df->fid = 0x3004;
    df->sec = cardsim::Bytes(12, 0);
    df->lcs = 0x04;
    cardsim::Node* sscd = card->model().addNode(*p11, std::move(df));
    auto put = [&](unsigned short fid, const cardsim::Bytes& bytes) {
        auto file = std::make_unique<cardsim::Node>();
        file->kind = cardsim::NodeKind::EF;
        file->fid = fid;
        file->sec = cardsim::Bytes(8, 0);
        file->data = bytes;
        file->lcs = 0x04;
        card->model().addNode(*sscd, std::move(file));
    };
    // Slot 0: key 5, valid; slot 1: key 6, no longer valid; key 7 is in no slot.
    cardsim::Bytes map(240, 0);
    const unsigned char slots[] = {0, 0x05, 0x01, 0x01, 0, 0x06, 0x02, 0x00};
    std::copy(slots, slots + sizeof slots, map.begin());
    put(0x4000, map);
    for (unsigned char key : {0x05, 0x06, 0x07}) {
        // Header, an id record, a label record, the public key as two TLVs, the counter.
        cardsim::Bytes d = {0x00, 0x86, 0x86, key, 0x00, 0x00, 3};
        const cardsim::Bytes records = {0x00, 0x12, 0,    0x00, 0x01, key,  0x00, 0x03, 0,    0x00,
                                        0x04, 's',  'i',  'g',  'n',  0x00, 0x11, 0,    0x00, 0x08,
                                        0x81, 0x03, 0xC1, 0xC2, 0xC3, 0x82, 0x01, 0x03};
        d.insert(d.end(), records.begin(), records.end());
        d[5] = static_cast<unsigned char>(d.size());
        d.insert(d.end(), {9, 0, 0, 0});
        put(static_cast<unsigned short>(0x8600 | key), d);
    }
    StartToken();

    const struct {
        unsigned char key;
        CK_RV check;     // CheckAndUpdateObjectFromToken
        bool stillThere; // ShouldObjectBeUpdatedFromToken does not refuse it
    } cases[] = {{0x05, CKR_OK, true},
                 {0x06, CKR_OBJECT_HANDLE_INVALID, false},
                 {0x07, CKR_OBJECT_HANDLE_INVALID, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.key));
        CRSAPrivateKeyPKCSObject obj(true, token.get());
        BaseObjectId id(c.key, IObjectId::SCOPE_DS, "");
        ASSERT_NO_THROW(token->InitializeObject(&obj, TOKEN_OBJECT_PRIVATE_KEY, id, nullptr, true));
        EXPECT_EQ(Text(obj.GetAttribute(CKA_ID)), std::string(1, static_cast<char>(c.key)));
        EXPECT_EQ(Text(obj.GetAttribute(CKA_LABEL)), "sign");
        EXPECT_EQ(Text(obj.GetAttribute(CKA_MODULUS)), "\xC1\xC2\xC3");
        EXPECT_TRUE(obj.IsDS());
        EXPECT_FALSE(obj.IsPublic());
        EXPECT_EQ(Version(obj).GetCacheCounter(), 9u);
        EXPECT_EQ(CodeOf([&] { token->ShouldObjectBeUpdatedFromToken(&obj); }) == CKR_OK,
                  c.stillThere);
        obj.SetValid(true);
        EXPECT_EQ(CodeOf([&] { token->CheckAndUpdateObjectFromToken(&obj, false); }), c.check);
        EXPECT_EQ(obj.IsValid(), c.check == CKR_OK);
    }
}

// Objects by handle: held locked for an update and given back; an object the card no longer has
// or a handle that is no object is refused with CKR_OBJECT_HANDLE_INVALID.
TEST_F(ObjectLoading, ObjectsByHandleForAnUpdate)
{
    StartToken();
    const auto written = DataObject("held", "value");
    CreatePublicObject(*written, 0x0671);
    CDataPKCSObject* obj = Load(0x0671).release();
    const CK_ULONG handle = token->ObjectCollection().AddHandleElement(obj);

    IPKCSObject* held = token->GetObjectForUpdate(handle);
    EXPECT_EQ(held, obj);
    EXPECT_EQ(obj->Count(), -1) << "held exclusively";
    token->ReleaseObjectAfterUpdate(held);
    EXPECT_EQ(obj->Count(), 0);
    held = token->GetObjectForUpdateNoLockOnCollection(handle);
    token->ReleaseObjectAfterUpdateNoLockOnCollection(held);
    EXPECT_EQ(obj->Count(), 0);

    obj->SetValid(false);
    EXPECT_EQ(CodeOf([&] { token->GetObjectForUpdate(handle); }), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(obj->Count(), 0) << "a refused object is not left locked";
    EXPECT_EQ(CodeOf([&] { token->GetObjectForUpdate(handle + 1); }), CKR_OBJECT_HANDLE_INVALID);
}

// The object file's first byte marks it as being changed for the length of a card frame.
TEST_F(ObjectLoading, TheFrameMarksTheObjectFileWhileItRuns)
{
    StartToken();
    const auto written = DataObject("marked", "value");
    CreatePublicObject(*written, 0x0672);
    auto obj = Load(0x0672);
    token->BeginTransaction(obj.get(), false, false);
    EXPECT_EQ(PublicFile(0x0672)[0], 0x01);
    token->EndTransaction(obj.get(), false);
    EXPECT_EQ(PublicFile(0x0672)[0], 0x00);
    EXPECT_EQ(PublicFile(0x0672), Image(*written, 0x0672));
}

// One attribute rewritten in place: its length and value inside the room its record has in the
// file. A value beyond that room would overwrite the next records and is refused.
TEST_F(ObjectLoading, AnAttributeIsRewrittenInsideItsRecordsRoom)
{
    StartToken();
    const std::string twenty = "twenty bytes label..";
    const auto written = DataObject(twenty, "value");
    CreatePublicObject(*written, 0x0673);
    const cardsim::Bytes before = PublicFile(0x0673);
    const unsigned long room = Load(0x0673)->GetAttribute(CKA_LABEL)->RecordRoom();
    ASSERT_GE(room, twenty.size());

    const struct {
        const char* what;
        std::string label;
        CK_RV code;
    } cases[] = {
        {"shortened to 5 bytes", "short", CKR_OK},
        {"as long as the room", std::string(room, 'R'), CKR_OK},
        {"one byte beyond the room", std::string(room + 1, 'X'), CKR_GENERAL_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto obj = Load(0x0673);
        CAttribute* label = obj->GetAttribute(CKA_LABEL);
        const unsigned long oldLength = label->ulValueLen;
        const cardsim::Bytes fileBefore = PublicFile(0x0673);
        label->SetValue(c.label.data(), c.label.size());
        EXPECT_EQ(
            CodeOf([&] { token->UpdateAttribute(obj.get(), label, oldLength, false, false); }),
            c.code);
        const cardsim::Bytes after = PublicFile(0x0673);
        ASSERT_EQ(after.size(), before.size()) << "the file keeps its size";
        if (c.code != CKR_OK) {
            EXPECT_EQ(after, fileBefore) << "nothing written";
            continue;
        }
        EXPECT_EQ(Text(Load(0x0673)->GetAttribute(CKA_LABEL)), c.label);
        const size_t value = label->RecordOffset() + ObjectFileImage::kRecordHeaderSize;
        EXPECT_EQ(after[value - 2], 0);
        EXPECT_EQ(after[value - 1], c.label.size());
        for (size_t i = c.label.size(); i < room; ++i)
            EXPECT_EQ(after[value + i], 0xFF) << i;
        // Everything around the record stays.
        EXPECT_TRUE(
            std::equal(after.begin(), after.begin() + label->RecordOffset(), before.begin()));
        EXPECT_TRUE(
            std::equal(after.begin() + value + room, after.end(), before.begin() + value + room));
    }
}

TEST(ObjectFileNames, WhichNamesNeedALogin)
{
    const struct {
        const char* name;
        size_t length; // as given in the template
        bool login;
    } cases[] = {
        {"ksc01", 5, false},    {"kxc01", 5, false},
        {"kss1", 4, true},      {"kxs1", 4, true},
        {"ksp1", 4, false},     {"kxp1", 4, false},
        {"cmapfile", 8, false}, {"cmapfile", 7, true},
        {"abc", 3, true},       {"ksc0123456789abcd", 17, true},
        {"other", 5, true},
    };
    CObjectModelGlobals globals;
    CTestSlot slot;
    unsigned char readerName[] = "Sim Reader 0 names";
    NimbaToken token(slot, readerName);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CK_ATTRIBUTE name{CKA_ZET_FILE_NAME, const_cast<char*>(c.name), c.length};
        EXPECT_EQ(token.IsLoginRequiredInFindByFilename(&name), c.login);
    }
    EXPECT_TRUE(token.IsLoginRequiredInFindByFilename(nullptr));
    CK_ATTRIBUTE noValue{CKA_ZET_FILE_NAME, nullptr, 5};
    EXPECT_TRUE(token.IsLoginRequiredInFindByFilename(&noValue));
}

} // namespace
