// Token objects changed, deleted and listed on the simulated Token card: a small object file
// rewritten by one reallocation, a large one through the area's backup file (and completed from
// it after an interruption), a deletion that removes the card key first, and the ids a token lists
// with and without a user login.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CardObjectsFixture.h"
#include "objects/CodeOf.h"
#include "token/DestroyObject.h"
#include "token/MapFile.h"

namespace {

constexpr unsigned short kPublicBackup = 0xD07E;
constexpr unsigned short kPrivateBackup = 0xDD7E;

class CardObjectUpdate : public TokenObjectsOnCard {
protected:
    void SetUp() override
    {
        TokenObjectsOnCard::SetUp();
        StartSession();
        Login(true);
    }

    // A public data object on the card whose file is about `size` bytes.
    CK_ULONG PublicDataOfSize(unsigned short fileId, size_t size, char fill)
    {
        const auto written = DataObject("sized", std::string(size - 60, fill));
        CreatePublicObject(*written, fileId);
        return Adopt(TOKEN_OBJECT_DATA, fileId, IObjectId::SCOPE_PUBLIC);
    }
    // The object file as the card holds it against the image of the object in memory.
    void ExpectFileIsImageOf(CK_ULONG handle, unsigned short fileId)
    {
        CPKCSObject* obj = CPKCSObject::GetObjectForRead(handle, false);
        const cardsim::Bytes image = Image(*obj, fileId);
        CPKCSObject::ReleaseObject(obj);
        EXPECT_EQ(PublicFile(fileId), image);
    }
    // What a fresh reader of the card sees: a new object built from the file.
    std::string ValueOnCard(unsigned short fileId,
                            IObjectId::ObjectScope_t scope = IObjectId::SCOPE_PUBLIC)
    {
        auto obj = std::make_unique<CDataPKCSObject>(true, token.get());
        BaseObjectId id(fileId, scope, "");
        token->BeginTransaction(nullptr, true, true);
        try {
            token->InitializeObject(obj.get(), TOKEN_OBJECT_DATA, id, nullptr, true);
        } catch (...) {
            token->EndTransaction(nullptr, true);
            throw;
        }
        token->EndTransaction(nullptr, true);
        const CAttribute* value = obj->GetAttribute(CKA_VALUE);
        return std::string(static_cast<const char*>(value->pValue), value->ulValueLen);
    }
};

TEST_F(CardObjectUpdate, ASmallObjectFileIsRewrittenByOneReallocation)
{
    const CK_ULONG handle = PublicDataOfSize(0x0601, 2000, 'a');
    const std::string value(1990, 'b');
    card->setApduLog(true);
    SetAttributes(handle, {{CKA_VALUE, const_cast<char*>(value.data()), value.size()}});

    EXPECT_EQ(CommandsWith(kInsReallocate), 1u);
    EXPECT_EQ(CommandsWith(kInsCreate), 0u) << "no backup file";
    EXPECT_EQ(CommandsWith(kInsDelete), 0u);
    EXPECT_EQ(ValueOf(handle, CKA_VALUE), value);
    ExpectFileIsImageOf(handle, 0x0601);
    EXPECT_EQ(ValueOnCard(0x0601), value);
}

// The rewritten file is the one of the object's area: private objects in the private DF, the
// maker's objects in the public DF even when they are private.
TEST_F(CardObjectUpdate, TheFileOfTheObjectsAreaIsRewritten)
{
    const struct {
        const char* what;
        unsigned short fileId;
        bool isPrivate;
        bool isProtected;
        IObjectId::ObjectScope_t scope;
    } cases[] = {
        {"private", 0x0641, true, false, IObjectId::SCOPE_PRIVATE},
        {"the maker's, private", 0x8642, true, true, IObjectId::SCOPE_KORVEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto written = c.isPrivate ? PrivateDataObject("area", "old") : DataObject("area", "old");
        const CK_BBOOL flag = c.isProtected ? CK_TRUE : CK_FALSE;
        written->GetAttribute(CKA_ZET_PROTECTED)->SetValue(&flag, 1);
        ASSERT_EQ(CodeOf([&] {
                      CreatePrivateObject(*written, c.fileId, c.scope != IObjectId::SCOPE_PRIVATE);
                  }),
                  CKR_OK);
        CK_ULONG handle = 0;
        ASSERT_EQ(CodeOf([&] { handle = Adopt(TOKEN_OBJECT_DATA, c.fileId, c.scope); }), CKR_OK);
        const std::string value = "new value";
        ASSERT_EQ(
            CodeOf([&] {
                SetAttributes(handle, {{CKA_VALUE, const_cast<char*>(value.data()), value.size()}});
            }),
            CKR_OK);
        EXPECT_EQ(ValueOnCard(c.fileId, c.scope), value);
    }
}

TEST_F(CardObjectUpdate, ALargeObjectFileIsRewrittenThroughTheBackupFile)
{
    const struct {
        const char* what;
        size_t before;
        size_t after;
    } cases[] = {
        {"growing to 3001 bytes and more", 2500, 3100},
        {"already large", 3200, 3300},
    };
    unsigned short fileId = 0x0610;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CK_ULONG handle = PublicDataOfSize(fileId, c.before, 'a');
        const std::string value(c.after - 60, 'c');
        card->setApduLog(true);
        card->clearApduLog();
        SetAttributes(handle, {{CKA_VALUE, const_cast<char*>(value.data()), value.size()}});

        EXPECT_EQ(CommandsWith(kInsReallocate), 0u);
        EXPECT_EQ(CommandsWith(kInsCreate), 2u) << "the backup and the object file";
        EXPECT_EQ(CommandsWith(kInsDelete), 2u) << "the old object file and the backup";
        EXPECT_TRUE(PublicFile(kPublicBackup).empty()) << "the backup is gone";
        EXPECT_GE(PublicFile(fileId).size(), 3001u);
        EXPECT_EQ(ValueOf(handle, CKA_VALUE), value);
        ExpectFileIsImageOf(handle, fileId);
        EXPECT_EQ(ValueOnCard(fileId), value);
        ++fileId;
    }
}

// An update interrupted after the backup was marked complete is finished by the next update of
// the area; one interrupted before leaves the old file, and its backup is thrown away.
TEST_F(CardObjectUpdate, AnInterruptedBackupUpdateIsCompletedByTheNextAccessOfTheArea)
{
    const struct {
        const char* what;
        unsigned char ins;
        int nth;
        bool completed;
    } cases[] = {
        {"while the backup's image is written", kInsUpdateBinary, 2, false},
        {"deleting the old object file", kInsDelete, 1, true},
        {"creating the new object file", kInsCreate, 2, true},
    };
    unsigned short fileId = 0x0620;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string oldValue(2500, 'o');
        const std::string newValue(3100, 'n');
        const auto written = DataObject("interrupted", oldValue);
        CreatePublicObject(*written, fileId);
        const CK_ULONG handle = Adopt(TOKEN_OBJECT_DATA, fileId, IObjectId::SCOPE_PUBLIC);

        CPKCSObject* obj = CPKCSObject::GetObjectForUpdate(handle);
        card->injectStatus(c.ins, c.nth, 0x6F00);
        CK_ATTRIBUTE change{CKA_VALUE, const_cast<char*>(newValue.data()), newValue.size()};
        EXPECT_NE(CodeOf([&] { obj->SetAttributes(0, &change, 1); }), CKR_OK);
        CPKCSObject::ReleaseObjectAfterUpdate(obj);
        EXPECT_FALSE(PublicFile(kPublicBackup).empty()) << "the backup stays on the card";
        EXPECT_EQ(CodeOf([&] { ValueOf(handle, CKA_VALUE); }), CKR_OBJECT_HANDLE_INVALID)
            << "the half-updated object is refused";
        token->DestroyInvalidObjects();

        // The next update in the public area runs the recovery first.
        const CK_ULONG other = PublicDataOfSize(static_cast<unsigned short>(fileId + 1), 200, 'x');
        const std::string label = "next";
        SetAttributes(other, {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
        EXPECT_TRUE(PublicFile(kPublicBackup).empty());
        EXPECT_EQ(ValueOnCard(fileId), c.completed ? newValue : oldValue);
        fileId = static_cast<unsigned short>(fileId + 2);
    }
}

// A failed card write leaves the value the card still has in memory too, and says so.
TEST_F(CardObjectUpdate, AFailedCardUpdateLeavesTheOldValueInMemory)
{
    const std::string old = "kept label";
    const auto written = DataObject(old, "value");
    CreatePublicObject(*written, 0x0630);
    const CK_ULONG handle = Adopt(TOKEN_OBJECT_DATA, 0x0630, IObjectId::SCOPE_PUBLIC);

    CPKCSObject* obj = CPKCSObject::GetObjectForUpdate(handle);
    CAttribute* label = obj->GetAttribute(CKA_LABEL);
    const unsigned long maximum = label->MaximumLength();
    card->injectStatus(kInsUpdateBinary, 1, 0x6581);
    const std::string longer = "a label that is longer";
    EXPECT_NE(CodeOf([&] {
                  obj->SetAttributeValue(label, token.get(), longer.data(), longer.size(), true,
                                         false, false);
              }),
              CKR_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(label->pValue), label->ulValueLen), old);
    EXPECT_EQ(label->MaximumLength(), maximum);
    CPKCSObject::ReleaseObjectAfterUpdate(obj);
    EXPECT_EQ(ValueOnCard(0x0630).size(), 5u);
}

} // namespace

namespace {

class CardObjectDeletion : public CardObjectUpdate {
protected:
    // A DES2 token key generated on the card (key object and object file in the public DF), in
    // the token's collection.
    CK_ULONG GeneratedKey()
    {
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE templ[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1}};
        CPKCSObject* key = nullptr;
        CPKCSObject::GenerateSecretKeyObject(token.get(), &key, templ, 2, CKM_DES2_KEY_GEN);
        return token->ObjectCollection().AddHandleElement(key);
    }
    unsigned short FileOf(CK_ULONG handle)
    {
        CPKCSObject* obj = CPKCSObject::GetObjectForRead(handle, false);
        const unsigned short number = dynamic_cast<const BaseObjectId&>(*obj->TokenId()).GetId();
        CPKCSObject::ReleaseObject(obj);
        return number;
    }
    // The key object of a secret key's object file, as the card keeps it (00 kk).
    static unsigned short KeyObjectOf(unsigned short file)
    {
        return static_cast<unsigned short>(((file & 0x1F) + 1) | 0xC0);
    }
    std::vector<unsigned short> ListedSecretKeys()
    {
        std::vector<IObjectId*> ids;
        token->GetObjectIds(TOKEN_OBJECT_SECRET_KEY, ids, IObjectId::SCOPE_ALL);
        std::vector<unsigned short> numbers;
        for (IObjectId* id : ids) {
            numbers.push_back(dynamic_cast<BaseObjectId&>(*id).GetId());
            delete id;
        }
        return numbers;
    }
    // C_DestroyObject's road for a token object.
    CK_RV Destroy(CK_ULONG handle)
    {
        return CodeOf([&] {
            DeleteAndClearCond(token->ObjectCollection(), DestroyObject(handle, session.get(), 0));
        });
    }
};

TEST_F(CardObjectDeletion, ARefusedKeyDeletionKeepsTheObjectUnmarked)
{
    const struct {
        const char* what;
        bool removeKeyFirst;
        bool refuseKeyDeletion;
        bool deleted;
    } cases[] = {
        {"key object and object file on the card", false, false, true},
        {"key object already missing", true, false, true},
        {"the card refuses to delete the key object", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CK_ULONG handle = GeneratedKey();
        const unsigned short file = FileOf(handle);
        const unsigned short keyObject = KeyObjectOf(file);
        ASSERT_NE(PublicDF()->child(keyObject), nullptr);
        RaiseCounter();
        const std::vector<unsigned short> before = ListedSecretKeys();
        ASSERT_EQ(std::count(before.begin(), before.end(), file), 1);
        if (c.removeKeyFirst) {
            auto& children = PublicDF()->children;
            children.erase(std::remove_if(children.begin(), children.end(),
                                          [&](const auto& n) { return n->fid == keyObject; }),
                           children.end());
        }
        if (c.refuseKeyDeletion)
            card->injectStatus(kInsDelete, 1, 0x6982);

        const CK_RV rv = Destroy(handle);
        if (c.deleted) {
            EXPECT_EQ(rv, CKR_OK);
            EXPECT_TRUE(PublicFile(file).empty()) << "object file deleted";
            EXPECT_EQ(PublicDF()->child(keyObject), nullptr);
            EXPECT_EQ(CodeOf([&] { ValueOf(handle, CKA_LABEL); }), CKR_OBJECT_HANDLE_INVALID)
                << "gone from the collection";
            const std::vector<unsigned short> listed = ListedSecretKeys();
            EXPECT_EQ(std::count(listed.begin(), listed.end(), file), 0);
            continue;
        }
        EXPECT_NE(rv, CKR_OK) << "the key stays on the card";
        ASSERT_FALSE(PublicFile(file).empty());
        EXPECT_EQ(PublicFile(file)[0], 0x00) << "the object file is not marked";
        EXPECT_NE(PublicDF()->child(keyObject), nullptr);
        EXPECT_EQ(CodeOf([&] { ValueOf(handle, CKA_LABEL); }), CKR_OK) << "still usable";
        const std::vector<unsigned short> listed = ListedSecretKeys();
        EXPECT_EQ(std::count(listed.begin(), listed.end(), file), 1) << "still listed";
        EXPECT_EQ(Destroy(handle), CKR_OK) << "a later deletion succeeds";
    }
}

// Which ids a token lists for an area: the maker's area apart (public certificates besides),
// and private ids only while the user is logged in.
class CardObjectListing : public TokenObjectsOnCard {
protected:
    void SetUp() override
    {
        TokenObjectsOnCard::SetUp();
        StartSession();
        CreatePublicObject(*DataObject("public", "p"), 0x0601);
        auto maker = DataObject("maker", "m");
        const CK_BBOOL yes = CK_TRUE;
        maker->GetAttribute(CKA_ZET_PROTECTED)->SetValue(&yes, 1);
        CreatePublicObject(*maker, 0x8604);
        CreatePrivateObject(*PrivateDataObject("private", "s"), 0x0602);
        CreatePublicObject(*Certificate("cert", "c"), 0x0401);
        CreatePublicObject(*Certificate("maker cert", "k"), 0x8402);
    }
    std::vector<unsigned short> Listed(TokenObjectType_t type, int area)
    {
        std::vector<IObjectId*> ids;
        token->GetObjectIds(type, ids, area);
        std::vector<unsigned short> numbers;
        for (IObjectId* id : ids) {
            numbers.push_back(dynamic_cast<BaseObjectId&>(*id).GetId());
            delete id;
        }
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }
};

TEST_F(CardObjectListing, TheAreaTableWithAndWithoutALogin)
{
    // The card's own container map object lies in the maker's area.
    constexpr unsigned short kMapObject = 0x867F;
    using V = std::vector<unsigned short>;
    const struct {
        TokenObjectType_t type;
        int area;
        V loggedIn;
        V nobody;
    } cases[] = {
        {TOKEN_OBJECT_DATA, IObjectId::SCOPE_PRIVATE, V{0x0602}, V{}},
        {TOKEN_OBJECT_DATA, IObjectId::SCOPE_PUBLIC, V{0x0601}, V{0x0601}},
        {TOKEN_OBJECT_DATA, IObjectId::SCOPE_KORVEL, V{0x8604, kMapObject}, V{0x8604, kMapObject}},
        {TOKEN_OBJECT_DATA, IObjectId::SCOPE_ALL, V{0x0601, 0x0602}, V{0x0601}},
        {TOKEN_OBJECT_X509_CERTIFICATE, IObjectId::SCOPE_PUBLIC, V{0x0401, 0x8402},
         V{0x0401, 0x8402}},
        {TOKEN_OBJECT_X509_CERTIFICATE, IObjectId::SCOPE_KORVEL, V{0x8402}, V{0x8402}},
        {TOKEN_OBJECT_PUBLIC_KEY, IObjectId::SCOPE_ALL, V{}, V{}},
    };
    for (bool user : {true, false}) {
        Login(user);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << std::hex << c.type << " area " << c.area
                                            << (user ? " logged in" : " nobody"));
            EXPECT_EQ(Listed(c.type, c.area), user ? c.loggedIn : c.nobody);
        }
        for (int area : {0, 5, 7}) {
            std::vector<IObjectId*> ids;
            EXPECT_EQ(CodeOf([&] { token->GetObjectIds(TOKEN_OBJECT_DATA, ids, area); }),
                      CKR_GENERAL_ERROR);
            EXPECT_TRUE(ids.empty());
        }
    }
}

// The handles of a card object: only valid objects of that type and id, in key order.
TEST_F(CardObjectListing, ObjectsInMemoryOfACardObject)
{
    Login(true);
    const CK_ULONG first = Adopt(TOKEN_OBJECT_DATA, 0x0601, IObjectId::SCOPE_PUBLIC);
    const CK_ULONG second = Adopt(TOKEN_OBJECT_DATA, 0x0601, IObjectId::SCOPE_PUBLIC);
    const CK_ULONG other = Adopt(TOKEN_OBJECT_DATA, 0x8604, IObjectId::SCOPE_PUBLIC);
    BaseObjectId id(0x0601, IObjectId::SCOPE_PUBLIC, "");
    EXPECT_EQ(token->GetObjects(TOKEN_OBJECT_DATA, id),
              (std::vector<unsigned long>{first, second}));
    EXPECT_TRUE(token->GetObjects(TOKEN_OBJECT_X509_CERTIFICATE, id).empty()) << "another type";
    CPKCSObject* obj = CPKCSObject::GetObjectForRead(first, false);
    obj->SetValid(false);
    CPKCSObject::ReleaseObject(obj);
    EXPECT_EQ(token->GetObjects(TOKEN_OBJECT_DATA, id), (std::vector<unsigned long>{second}));
    BaseObjectId maker(0x8604, IObjectId::SCOPE_PUBLIC, "");
    EXPECT_EQ(token->GetObjects(TOKEN_OBJECT_DATA, maker), (std::vector<unsigned long>{other}));
}

} // namespace

namespace {

// The container map written back into its object on the card: only when it changed and somebody
// is logged in.
TEST_F(CardObjectUpdate, TheChangedContainerMapIsWrittenBackIntoItsObject)
{
    constexpr unsigned short kMapObject = 0x867F;
    const CK_ULONG handle = Adopt(TOKEN_OBJECT_DATA, kMapObject, IObjectId::SCOPE_KORVEL);
    const std::string before = ValueOf(handle, CKA_VALUE);
    // One valid container record; its name becomes the key's new id.
    std::vector<unsigned char> record(CMapFile::kRecordSize, 0);
    record[80] = CMapFile::kFlagValid;
    char keyFile[] = "kss0";
    char newId[] = "renamed";
    const CK_ATTRIBUTE fileName{CKA_ZET_FILE_NAME, keyFile, 4};
    const CK_ATTRIBUTE id{CKA_ID, newId, 7};
    CMapFile& map = *token->GetMapFile();
    ObjectFactory factory;

    const struct {
        const char* what;
        bool change;
        bool user;
        bool written;
    } cases[] = {
        {"unchanged", false, true, false},
        {"changed, nobody logged in", true, false, false},
        {"changed, the user logged in", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Login(c.user);
        map.SetData(record.data(), static_cast<unsigned int>(record.size()));
        if (c.change)
            map.ChangeToNewId(&fileName, &id);
        std::vector<unsigned char> expected(map.GetSizeInBytes());
        unsigned int len = static_cast<unsigned int>(expected.size());
        map.GetData(expected.data(), &len);

        Login(true);
        CPKCSObject* obj = CPKCSObject::GetObjectForUpdate(handle);
        Login(c.user);
        EXPECT_EQ(CodeOf([&] { token->UpdateMapFileObject(obj, factory, 9, false); }), CKR_OK);
        CPKCSObject::ReleaseObjectAfterUpdate(obj);
        map.ClearContents();
        Login(true);
        const std::string now = c.written ? std::string(expected.begin(), expected.end()) : before;
        EXPECT_EQ(ValueOf(handle, CKA_VALUE), now);
        EXPECT_EQ(ValueOnCard(kMapObject), now) << "the card's file";
    }
    token->DestroyInvalidObjects();
    EXPECT_EQ(CodeOf([&] { ValueOf(handle, CKA_VALUE); }), CKR_OK) << "the map object stays valid";
}

} // namespace

namespace {

// A private key's new CKA_ID renames its container in the map, which is written back into the
// map object; a certificate's new id leaves the map alone.
class CardKeyRename : public CardObjectUpdate {
protected:
    static constexpr unsigned short kMapObject = 0x867F;

    // An RSA key pair of the card for private key object file `number` (user only), its object
    // file in the private DF, the token object with its card file name.
    CK_ULONG PrivateKey(unsigned short number, const char* fileName)
    {
        NimbaIEFAccessCondition user(IIEFAccessCondition::IEF_USER, 1, 0, 0);
        const unsigned char key = static_cast<unsigned char>(0x40 | ((number & 0x1F) + 1));
        KOInNIMBAPathFID priv(PrivateFID(), key),
            pub(PublicFID(), static_cast<unsigned char>(0x80 | (key & 0x1F)));
        unsigned char e[] = {0x01, 0x00, 0x01};
        token->BeginTransaction(nullptr, false, false);
        VerifyUserPinOnCard();
        token->CardAPI().GenerateRSAKeyPair(pub, priv, 128, e, sizeof e, nullptr, 0, &user, &user);
        token->EndTransaction(nullptr, false);

        CRSAPrivateKeyPKCSObject image(true, nullptr);
        const CK_ULONG cls = CKO_PRIVATE_KEY, type = CKK_RSA;
        const CK_BBOOL yes = CK_TRUE;
        image.GetAttribute(CKA_CLASS)->SetValue(&cls, sizeof cls);
        image.GetAttribute(CKA_KEY_TYPE)->SetValue(&type, sizeof type);
        image.GetAttribute(CKA_TOKEN)->SetValue(&yes, 1);
        image.GetAttribute(CKA_PRIVATE)->SetValue(&yes, 1);
        image.GetAttribute(CKA_ID)->SetValue("old", 3);
        image.SetIsPublic(false);
        image.SetTokenType(TOKEN_OBJECT_PRIVATE_KEY);
        image.SetVersionData(new BaseObjectVersionData(7, 0, true));
        CreatePrivateObject(image, number);
        const CK_ULONG handle = Adopt(TOKEN_OBJECT_PRIVATE_KEY, number, IObjectId::SCOPE_PRIVATE);
        CPKCSObject* obj = CPKCSObject::GetObjectForRead(handle, false);
        obj->GetAttribute(CKA_ZET_FILE_NAME)->SetValue(fileName, std::strlen(fileName));
        CPKCSObject::ReleaseObject(obj);
        return handle;
    }
    // The map object with one valid container record named "old".
    CK_ULONG MapWithOneContainer()
    {
        const CK_ULONG handle = Adopt(TOKEN_OBJECT_DATA, kMapObject, IObjectId::SCOPE_KORVEL);
        std::vector<unsigned char> record(CMapFile::kRecordSize, 0);
        record[80] = CMapFile::kFlagValid;
        CMapFile& map = *token->GetMapFile();
        map.SetData(record.data(), static_cast<unsigned int>(record.size()));
        char keyFile[] = "kss0", name[] = "old";
        const CK_ATTRIBUTE fileName{CKA_ZET_FILE_NAME, keyFile, 4}, id{CKA_ID, name, 3};
        map.ChangeToNewId(&fileName, &id);
        CPKCSObject* obj = CPKCSObject::GetObjectForUpdate(handle);
        ObjectFactory factory;
        token->UpdateMapFileObject(obj, factory, 0, false);
        CPKCSObject::ReleaseObjectAfterUpdate(obj);
        map.ClearContents();
        return handle;
    }
    // Whether the map object's container 0 is named id (read from the card).
    bool ContainerNamed(const std::string& id)
    {
        const std::string value = ValueOnCard(kMapObject, IObjectId::SCOPE_KORVEL);
        CMapFile& map = *token->GetMapFile();
        map.SetData(reinterpret_cast<const unsigned char*>(value.data()),
                    static_cast<unsigned int>(value.size()));
        const bool named = map.EqualToGuid(0, id, false);
        map.ClearContents();
        return named;
    }
    // A change as C_SetAttributeValue makes it: the map object locked first, then the object
    // taken for update (its card transaction under the token lock).
    CK_RV TrySetWithMap(CK_ULONG handle, CK_ULONG map, std::vector<CK_ATTRIBUTE> templ)
    {
        const CMapObjectFirst mapFirst(map);
        CPKCSObject* obj = CPKCSObject::GetObjectForUpdate(handle);
        const CK_RV rv =
            CodeOf([&] { obj->SetAttributes(mapFirst.Handle(), templ.data(), templ.size()); });
        CPKCSObject::ReleaseObjectAfterUpdate(obj);
        return rv;
    }
    void SetWithMap(CK_ULONG handle, CK_ULONG map, std::vector<CK_ATTRIBUTE> templ)
    {
        EXPECT_EQ(TrySetWithMap(handle, map, std::move(templ)), CKR_OK);
    }
};

TEST_F(CardKeyRename, APrivateKeysNewIdRenamesItsContainer)
{
    const CK_ULONG map = MapWithOneContainer();
    ASSERT_TRUE(ContainerNamed("old"));
    CreatePublicObject(*Certificate("c", "v"), 0x0401);
    const CK_ULONG certificate =
        Adopt(TOKEN_OBJECT_X509_CERTIFICATE, 0x0401, IObjectId::SCOPE_PUBLIC);
    char certId[] = "cert id";
    SetWithMap(certificate, map, {{CKA_ID, certId, 7}});
    EXPECT_TRUE(ContainerNamed("old")) << "a certificate's id names no container";

    const CK_ULONG key = PrivateKey(0x0200, "kss0");
    char label[] = "label only";
    SetWithMap(key, map, {{CKA_LABEL, label, 10}});
    EXPECT_TRUE(ContainerNamed("old")) << "the id did not change";
    char keyId[] = "renamed";
    SetWithMap(key, map, {{CKA_ID, keyId, 7}});
    EXPECT_TRUE(ContainerNamed("renamed"));
    EXPECT_EQ(ValueOf(key, CKA_ID), "renamed");
}

// A thread that looks the object up for update and releases it again while busy holds, and at
// least rounds times; every lookup that fails counts in failures.
std::thread LookUpForUpdate(CK_ULONG handle, const std::atomic<bool>& busy, int rounds,
                            std::atomic<int>& failures)
{
    return std::thread([handle, &busy, rounds, &failures] {
        int done = 0;
        while (busy || done < rounds) {
            const CK_RV rv = CodeOf([&] {
                CPKCSObject* obj = CPKCSObject::GetObjectForUpdate(handle);
                CPKCSObject::ReleaseObjectAfterUpdate(obj);
            });
            if (rv != CKR_OK)
                ++failures;
            ++done;
        }
    });
}

// One thread renames the key again and again while another looks the map object up for update:
// both take the map object before the token lock, so neither waits for the other forever (and
// the lock-order checker of the thread-sanitizer build sees one order). Every rename lands in
// the map.
TEST_F(CardKeyRename, RenamesAndMapLookupsAtOnceKeepOneLockOrder)
{
    const CK_ULONG map = MapWithOneContainer();
    const CK_ULONG key = PrivateKey(0x0200, "kss0");
    constexpr int kRounds = 12;
    std::atomic<int> renameFailures{0}, lookupFailures{0};
    std::atomic<bool> renaming{true};
    std::thread renamer([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::string id = "id-" + std::to_string(i);
            if (TrySetWithMap(key, map, {{CKA_ID, id.data(), id.size()}}) != CKR_OK)
                ++renameFailures;
        }
        renaming = false;
    });
    std::thread lookups = LookUpForUpdate(map, renaming, kRounds, lookupFailures);
    renamer.join();
    lookups.join();
    EXPECT_EQ(renameFailures.load(), 0);
    EXPECT_EQ(lookupFailures.load(), 0);
    const std::string last = "id-" + std::to_string(kRounds - 1);
    EXPECT_EQ(ValueOf(key, CKA_ID), last);
    EXPECT_TRUE(ContainerNamed(last));
}

// Token objects created and destroyed with the map handle while another thread looks the map
// object up for update: creation and deletion lock the map object before their card transaction
// as the rename does, so the lock-order checker sees one order here too.
TEST_F(CardKeyRename, CreationsAndDeletionsBesideMapLookupsKeepOneLockOrder)
{
    const CK_ULONG map = MapWithOneContainer();
    constexpr int kRounds = 6;
    std::atomic<int> failures{0}, lookupFailures{0};
    std::atomic<bool> working{true};
    std::thread maker([&] {
        for (int i = 0; i < kRounds; ++i) {
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
            std::string label = "made " + std::to_string(i);
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &no, 1},
                                {CKA_LABEL, &label[0], label.size()}};
            CPKCSObject* made = nullptr;
            CK_RV rv = CodeOf([&] {
                CPKCSObject::CreateObject(token.get(), map, &made, t, 4, CPKCSObject::Create, 0,
                                          CPKCSObject::kNoRequirement, CPKCSObject::kNoRequirement,
                                          nullptr, 0);
            });
            if (rv != CKR_OK || made == nullptr) {
                ++failures;
                continue;
            }
            const CK_ULONG h = token->ObjectCollection().AddHandleElement(made);
            rv = CodeOf([&] {
                DeleteAndClearCond(token->ObjectCollection(), DestroyObject(h, session.get(), map));
            });
            if (rv != CKR_OK)
                ++failures;
        }
        working = false;
    });
    std::thread lookups = LookUpForUpdate(map, working, kRounds, lookupFailures);
    maker.join();
    lookups.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(lookupFailures.load(), 0);
    EXPECT_TRUE(ContainerNamed("old")) << "a data object names no container";
}

} // namespace

namespace {

// A signature key keeps everything but its id (40 bytes at most) and its label (64 bytes at
// most): any other change is refused before the card is touched, and the key stays usable.
TEST_F(CardObjectUpdate, ASignatureKeyRefusesAllButItsIdAndLabel)
{
    auto owned = std::make_unique<CRSAPrivateKeyPKCSObject>(true, token.get());
    CRSAPrivateKeyPKCSObject* key = owned.get();
    key->SetTokenType(TOKEN_OBJECT_PRIVATE_KEY);
    key->SetTokenId(*new BaseObjectId(0x0201, IObjectId::SCOPE_DS, ""));
    token->ObjectCollection().AddHandleElement(owned.release());
    const std::string label65(65, 'l'), id41(41, 'i');
    CK_BBOOL yes = CK_TRUE;
    const struct {
        const char* what;
        std::vector<CK_ATTRIBUTE> templ;
    } cases[] = {
        {"a label of 65 bytes", {{CKA_LABEL, const_cast<char*>(label65.data()), 65}}},
        {"an id of 41 bytes", {{CKA_ID, const_cast<char*>(id41.data()), 41}}},
        {"another attribute", {{CKA_SIGN, &yes, 1}}},
        {"a label with another attribute",
         {{CKA_LABEL, const_cast<char*>(label65.data()), 3}, {CKA_SIGN, &yes, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        card->setApduLog(true);
        card->clearApduLog();
        EXPECT_EQ(CodeOf([&] { key->SetAttributes(0, c.templ.data(), c.templ.size()); }),
                  CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_TRUE(key->IsValid());
        EXPECT_EQ(CommandsWith(kInsUpdateBinary) + CommandsWith(kInsReallocate) +
                      CommandsWith(kInsCreate) + CommandsWith(kInsDelete),
                  0u)
            << "nothing written";
    }
}

} // namespace
