// Updates interrupted on the simulated card: a writer that rewrites an object file through the
// area's backup file is stopped by a card fault after the backup's completion mark, and the
// next access completes the update from the backup (which holds the new image) and removes it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ObjectFilesFixture.h"
#include "objects/CodeOf.h"

namespace {

constexpr unsigned short kObject = 0x0681;
constexpr unsigned short kBackup = 0xD07E;
constexpr uint16_t kFault = 0x6581; // memory failure

std::string Label(const IPKCSObject& obj)
{
    const CAttribute* a = obj.GetAttribute(CKA_LABEL);
    return a != nullptr && a->pValue != nullptr
               ? std::string(static_cast<const char*>(a->pValue), a->ulValueLen)
               : "<none>";
}

class InterruptedUpdate : public NimbaTokenWithObjectFiles {
protected:
    // Where the card refuses the writer's next command of this INS.
    struct Fault {
        bool beforeMark; // injected before the completion mark is written, else after it
        int ins;
        int nth;
    };

    // The backup route of a writer: the backup file made with the object file's access
    // condition, its header, the new image behind it, the completion mark, then the object file
    // deleted, made again and written, and the backup deleted. The card fault stops it where the
    // fault hits; the writer's process is gone from then on.
    void RewriteThroughBackup(const cardsim::Bytes& image, const Fault& fault,
                              const BaseObjectId& id = BaseObjectId(kObject,
                                                                    IObjectId::SCOPE_PUBLIC, ""))
    {
        const unsigned short fid = id.GetId();
        token->BeginTransaction(nullptr, false, false);
        try {
            std::unique_ptr<IFID> object(token->GetFIDFromObjectId(id, fid, false));
            std::unique_ptr<IEFAccessCondition> ac(token->GetFileAc(*object));
            std::unique_ptr<IFID> backupId(token->GetBackupId(ac.get()));
            const unsigned short number = dynamic_cast<ShortFID&>(*backupId).Id();
            std::unique_ptr<IFID> backup(token->GetFIDFromObjectId(id, number, false));
            NimbaCardAPI& api = token->CardAPI();
            const unsigned short size = static_cast<unsigned short>(image.size());
            api.CreateBinary(*backup, static_cast<unsigned short>(size + 20), *ac);
            unsigned char header[20] = {0x00, static_cast<unsigned char>(fid >> 8),
                                        static_cast<unsigned char>(fid)};
            api.UpdateBinary(*backup, 0, sizeof header, header, false);
            api.UpdateBinary(*backup, 20, size, image.data(), false);
            if (fault.beforeMark)
                card->injectStatus(fault.ins, fault.nth, kFault);
            const unsigned char mark = 0x01;
            api.UpdateBinary(*backup, 0, 1, &mark, false);
            if (!fault.beforeMark)
                card->injectStatus(fault.ins, fault.nth, kFault);
            api.DeleteFile(*object);
            api.CreateBinary(*object, size, *ac);
            api.UpdateBinary(*object, 0, size, image.data(), false);
            api.DeleteFile(*backup);
            ADD_FAILURE() << "the fault never hit the writer";
        } catch (const ckExcept&) {
            // The interruption.
        }
        token->EndTransaction(nullptr, false);
    }

    std::unique_ptr<CDataPKCSObject> Load()
    {
        auto obj = std::make_unique<CDataPKCSObject>(true, token.get());
        BaseObjectId id(kObject, IObjectId::SCOPE_PUBLIC, "");
        token->InitializeObject(obj.get(), TOKEN_OBJECT_DATA, id, nullptr, true);
        return obj;
    }
};

TEST_F(InterruptedUpdate, TheNextAccessCompletesTheUpdateFromTheBackup)
{
    enum class Access { Load, BeginUpdating, Recognition };
    const struct {
        const char* what;
        Fault fault;
        Access access;  // the next access after the interruption
        bool completed; // the object file holds the new image afterwards
    } cases[] = {
        {"stopped before the object file was deleted",
         {false, 0xE4, 1},
         Access::BeginUpdating,
         true},
        {"stopped before the object file was deleted, next token",
         {false, 0xE4, 1},
         Access::Recognition,
         true},
        {"stopped before the new image reached the object file",
         {false, 0xD6, 1},
         Access::Load,
         true},
        {"stopped before the backup was deleted", {false, 0xE4, 2}, Access::BeginUpdating, true},
        {"stopped before the completion mark", {true, 0xD6, 1}, Access::BeginUpdating, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartToken();
        const auto old = DataObject("the old label", "old value", 0x00010001);
        CreatePublicObject(*old, kObject);
        const cardsim::Bytes oldImage = PublicFile(kObject);
        const auto changed = DataObject("the new label", "a new and longer value", 0x00020002);
        const cardsim::Bytes newImage = Image(*changed, kObject);

        RewriteThroughBackup(newImage, c.fault);
        ASSERT_FALSE(PublicFile(kBackup).empty()) << "the backup stays after the interruption";

        switch (c.access) {
        case Access::Load:
            EXPECT_EQ(Label(*Load()), c.completed ? "the new label" : "the old label");
            break;
        case Access::BeginUpdating: {
            auto obj = Load();
            token->BeginTransaction(nullptr, false, false);
            EXPECT_NO_THROW(token->BeginObjectUpdating(obj.get(), true));
            token->EndTransaction(nullptr, false);
            break;
        }
        case Access::Recognition:
            DropToken();
            StartToken();
            break;
        }
        EXPECT_EQ(PublicFile(kObject), c.completed ? newImage : oldImage);
        EXPECT_TRUE(PublicFile(kBackup).empty()) << "the backup is gone";
        EXPECT_EQ(Label(*Load()), c.completed ? "the new label" : "the old label");
        EXPECT_EQ(reader.openTransactions, 0);

        {
            CardFrame frame(*token);
            FidInNIMBAPathFID file(PublicFID(), kObject);
            token->CardAPI().DeleteFile(file);
        }
        DropToken();
    }
}

// A backup that names no object file of this system, or whose image is of another file, is
// dropped without touching any file of the area.
TEST_F(InterruptedUpdate, ABackupForAnotherFileIsDroppedAndNothingElseTouched)
{
    StartToken();
    const auto old = DataObject("kept", "value");
    CreatePublicObject(*old, kObject);
    const cardsim::Bytes kept = PublicFile(kObject);
    const struct {
        const char* what;
        unsigned short named;   // the file the header names
        unsigned short imageOf; // the file the image says it is
    } cases[] = {
        {"a header naming a file of no object kind", 0x3001, 0x3001},
        {"an image of another object file", kObject, 0x0682},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cardsim::Bytes backup(20, 0);
        backup[0] = 0x01;
        backup[1] = static_cast<unsigned char>(c.named >> 8);
        backup[2] = static_cast<unsigned char>(c.named);
        const cardsim::Bytes image = Image(*DataObject("intruder", "value"), c.imageOf);
        backup.insert(backup.end(), image.begin(), image.end());
        PutPublicFile(kBackup, backup);
        const std::string before = card->snapshot();

        token->BeginTransaction(nullptr, false, false);
        EXPECT_NO_THROW(token->RecoverPublicObjectUpdating());
        token->EndTransaction(nullptr, false);
        const auto changes = cardsim::CardSim::diff(before, card->snapshot());
        ASSERT_EQ(changes.size(), 1u) << "only the backup goes";
        EXPECT_NE(changes[0].find("D07E"), std::string::npos) << changes[0];
        EXPECT_EQ(PublicFile(kObject), kept);
    }
}

// A private key file uses the backup of its own access condition (0xDD7E in the private DF): the
// private area's recovery completes it from there.
TEST_F(InterruptedUpdate, APrivateKeyFileIsCompletedFromItsOwnBackup)
{
    constexpr unsigned short kKeyFile = 0x0243;
    StartToken();
    VerifyUserPinOnCard();
    auto old = DataObject("old key file", "value");
    const CK_BBOOL yes = CK_TRUE;
    old->GetAttribute(CKA_PRIVATE)->SetValue(&yes, 1);
    old->SetIsPublic(false);
    {
        CardFrame frame(*token);
        FidInNIMBAPathFID file(PrivateFID(), kKeyFile);
        token->CreateWEFObject(file, old.get(), true, true);
    }
    auto changed = DataObject("new key file", "a new value");
    changed->GetAttribute(CKA_PRIVATE)->SetValue(&yes, 1);
    const cardsim::Bytes newImage = Image(*changed, kKeyFile);
    const BaseObjectId id(kKeyFile, IObjectId::SCOPE_PRIVATE, "");
    RewriteThroughBackup(newImage, {false, 0xD6, 1}, id);
    cardsim::Node* df = card->model().mf().child(0x3000)->child(0x3002);
    ASSERT_NE(df->child(0xDD7E), nullptr) << "the backup of the key file's access condition";

    {
        CardFrame frame(*token);
        EXPECT_NO_THROW(token->RecoverPrivateObjectUpdating());
    }
    EXPECT_EQ(df->child(0xDD7E), nullptr);
    ASSERT_NE(df->child(kKeyFile), nullptr);
    EXPECT_EQ(df->child(kKeyFile)->data, newImage);
}

// The maker's area holds protected objects that only a logged-in user may repair: without a user
// login a half-written file is read as it is (and refused), with one it is completed first.
TEST_F(InterruptedUpdate, AProtectedObjectIsRepairedOnlyWithAUserLogin)
{
    constexpr unsigned short kProtected = 0x8683;
    const BaseObjectId id(kProtected, IObjectId::SCOPE_KORVEL, "");
    ASSERT_TRUE(id.IsKorvel());
    StartToken();
    VerifyUserPinOnCard();
    auto make = [](const std::string& label) {
        auto obj = DataObject(label, "value");
        const CK_BBOOL yes = CK_TRUE;
        obj->GetAttribute(CKA_ZET_PROTECTED)->SetValue(&yes, 1);
        return obj;
    };
    const auto old = make("old protected");
    {
        CardFrame frame(*token);
        FidInNIMBAPathFID file(PublicFID(), kProtected);
        token->CreateWEFObject(file, old.get(), true, false);
    }
    const cardsim::Bytes newImage = Image(*make("new protected"), kProtected);
    RewriteThroughBackup(newImage, {false, 0xD6, 1}, id);
    ASSERT_FALSE(PublicFile(0xDD7E).empty()) << "the backup of protected object files";

    auto load = [&] {
        auto obj = std::make_unique<CDataPKCSObject>(true, token.get());
        BaseObjectId bound(id);
        token->InitializeObject(obj.get(), TOKEN_OBJECT_DATA, bound, nullptr, true);
        return obj;
    };
    EXPECT_EQ(CodeOf([&] { load(); }), CKR_FUNCTION_FAILED) << "nobody logged in";
    EXPECT_FALSE(PublicFile(0xDD7E).empty()) << "not repaired without a login";

    token->SetLoginState(TOKEN_LOGIN_USER);
    token->SetTokenVerifiedForTest(true);
    std::unique_ptr<CDataPKCSObject> obj;
    EXPECT_NO_THROW(obj = load());
    ASSERT_TRUE(obj);
    EXPECT_EQ(Label(*obj), "new protected");
    EXPECT_TRUE(PublicFile(0xDD7E).empty());
    EXPECT_EQ(PublicFile(kProtected), newImage);
    token->SetLoginState(TOKEN_LOGIN_NOBODY);
}

} // namespace
