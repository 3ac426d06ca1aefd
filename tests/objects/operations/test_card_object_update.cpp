// Token objects changed, deleted and listed on the simulated Token card: a small object file
// rewritten by one reallocation, a large one through the area's backup file (and completed from
// it after an interruption), a deletion that removes the card key first, and the ids a token lists
// with and without a user login.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CardObjectsFixture.h"
#include "objects/CodeOf.h"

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
    std::string ValueOnCard(unsigned short fileId)
    {
        auto obj = std::make_unique<CDataPKCSObject>(true, token.get());
        BaseObjectId id(fileId, IObjectId::SCOPE_PUBLIC, "");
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
