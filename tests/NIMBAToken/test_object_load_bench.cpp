// Token objects kept fresh across processes, through a real pcscd, vpcd and the simulator
// program: another process that changes an object's record in place and raises the card counter
// makes this process read the object again (the handle stays, the new value shows); another
// process that rewrites the object file with a new object counter makes the handle invalid.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChildGuard.h"
#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBAToken.h"
#include "objects/CodeOf.h"
#include "objects/HandleCollection.h"
#include "objects/PKCSObjectClasses.h"
#include "token/BaseObjectId.h"
#include "token/BaseObjectVersionData.h"
#include "token/ObjectFileImage.h"
#include "token/doubles/TestDoubles.h"

namespace {

// Plays two sides of one shared card. The test process holds a long-lived token and one loaded
// object, while InSecondProcess forks a child that builds its own token on the same reader,
// applies a change and raises the counter. The two sides share only the card, so whatever the
// parent notices must have come from there. Each side does its card work between BeginTransaction
// and EndTransaction, and the parent has ended its transaction before it starts a child. PIN
// verification comes before the counter is written.
unsigned char kReader[] = "Virtual PCD 00 00";
constexpr unsigned short kObject = 0x0641;

// Builds the object in memory with no token behind it, ready to be written or dumped to a file
// image. The counter goes into the version data, and the test passes 0x00010001 and later
// 0x00020002 so that the second image counts as a different version.
std::unique_ptr<CDataPKCSObject> DataObject(const std::string& label, unsigned long counter)
{
    auto obj = std::make_unique<CDataPKCSObject>(true, nullptr);
    const CK_ULONG cls = CKO_DATA;
    obj->GetAttribute(CKA_CLASS)->SetValue(&cls, sizeof cls);
    const CK_BBOOL no = CK_FALSE;
    obj->GetAttribute(CKA_PRIVATE)->SetValue(&no, 1);
    obj->GetAttribute(CKA_LABEL)->SetValue(label.data(), label.size());
    obj->GetAttribute(CKA_VALUE)->SetValue("value", 5);
    obj->SetIsPublic(true);
    obj->SetTokenType(TOKEN_OBJECT_DATA);
    obj->SetVersionData(new BaseObjectVersionData(counter, 0, true));
    return obj;
}

std::string Label(const IPKCSObject& obj)
{
    const CAttribute* a = obj.GetAttribute(CKA_LABEL);
    return a != nullptr && a->pValue != nullptr
               ? std::string(static_cast<const char*>(a->pValue), a->ulValueLen)
               : "<none>";
}

// The user PIN verified on the card, which opens the writes of the counter file.
void VerifyUserPin(NimbaToken& token)
{
    KOInNIMBAPathFID userPin(NIMBAMFFID(), 0x20);
    // The PIN is sent as the four ASCII characters, not as the numbers 1 to 4.
    unsigned char pin[] = {'1', '2', '3', '4'};
    token.CardAPI().VerifyPIN(userPin, pin, sizeof pin);
}

// What every writer does after changing the card.
void RaiseCounter(NimbaToken& token)
{
    // Read, increment and write are separate steps, so call this inside a transaction; otherwise
    // another process could raise the counter in between and one of the two raises would be lost.
    unsigned long counter = 0;
    token.ReadCacheCounter(counter, false);
    token.IncrementCacheCounter(counter);
    token.WriteCacheCounter(counter);
}

// Runs a change of the card in a second process with a token of its own; its exit status.
int InSecondProcess(const std::function<void(NimbaToken&)>& change)
{
    // Assertions made in the child would not reach the parent's test result, so the outcome
    // travels as an exit status: 0 done, 4 token not valid, 5 exception. The parent returns -1 if
    // the fork or the wait fails or the child ends abnormally.
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        int status = 3;
        {
            // The inner block makes these objects run their destructors before _exit, which does
            // not unwind the stack. The token lives in the try block and so goes before the slot
            // and the globals.
            CObjectModelGlobals globals;
            CTestSlot slot;
            try {
                NimbaToken token(slot, kReader);
                CSuperCollection::ms_pCollections->AddHandleCollection(&token.SessionCollection());
                token.CheckValidity(false, false);
                if (token.Valid()) {
                    token.BeginTransaction(nullptr, false, false);
                    VerifyUserPin(token);
                    change(token);
                    // Raised after the change and within the same transaction, so the new counter
                    // value announces content that is already on the card.
                    RaiseCounter(token);
                    token.EndTransaction(nullptr, false);
                    status = 0;
                } else {
                    status = 4;
                }
                CSuperCollection::ms_pCollections->RemoveHandleCollection(
                    &token.SessionCollection());
            } catch (...) {
                status = 5;
            }
        }
        // Using _exit keeps the child from returning into the test runner and from running exit
        // handlers or flushing output buffers copied from the parent.
        _exit(status);
    }
    testkit::ChildGuard childGuard(child);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(ObjectsThroughPcscd, AnotherProcessesChangeIsSeen)
{
    if (!std::getenv("ZET_BENCH_DIR"))
        GTEST_SKIP() << "runs only inside the card bench";
    CObjectModelGlobals globals;
    CTestSlot slot;
    auto token = std::make_unique<NimbaToken>(slot, kReader);
    CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
    token->CheckValidity(false, true);
    ASSERT_TRUE(token->Valid());

    const auto written = DataObject("first label", 0x00010001);
    token->BeginTransaction(nullptr, false, false);
    ASSERT_NO_THROW({
        VerifyUserPin(*token);
        FidInNIMBAPathFID file(PublicFID(), kObject);
        token->CreateWEFObject(file, written.get(), true, false);
        RaiseCounter(*token);
    });
    token->EndTransaction(nullptr, false);

    // A second, empty object bound to the token is used for reading, so the label checked below
    // can only come from the card and not from the object that was written.
    auto obj = std::make_unique<CDataPKCSObject>(true, token.get());
    BaseObjectId id(kObject, IObjectId::SCOPE_PUBLIC, "");
    token->InitializeObject(obj.get(), TOKEN_OBJECT_DATA, id, nullptr, true);
    token->BeginTransaction(nullptr, false, false);
    ASSERT_NO_THROW(token->CheckAndUpdateObjectFromToken(obj.get(), false));
    EXPECT_FALSE(token->ShouldObjectBeUpdatedFromToken(obj.get()));
    token->EndTransaction(nullptr, false);
    ASSERT_EQ(Label(*obj), "first label");
    // File offset of the label's first byte, taken from the loaded object so that the test does
    // not hard-code the record layout. The child gets the value through its copy of the parent's
    // memory.
    const unsigned long labelValue =
        obj->GetAttribute(CKA_LABEL)->RecordOffset() + ObjectFileImage::kRecordHeaderSize;

    // The label's bytes changed in place (the object's own counter stays).
    ASSERT_EQ(InSecondProcess([&](NimbaToken& other) {
                  FidInNIMBAPathFID file(PublicFID(), kObject);
                  // Five bytes replace the first five of the eleven in "first label", giving
                  // "FIRST label". The length is unchanged, so the record structure still holds.
                  const unsigned char changed[] = {'F', 'I', 'R', 'S', 'T'};
                  other.CardAPI().UpdateBinary(file, static_cast<unsigned short>(labelValue),
                                               sizeof changed, changed, false);
              }),
              0);
    token->BeginTransaction(nullptr, false, false);
    // Only the raised card counter can tell the parent that its copy is stale; after the reload
    // the same question must answer no.
    EXPECT_TRUE(token->ShouldObjectBeUpdatedFromToken(obj.get()));
    EXPECT_EQ(CodeOf([&] { token->CheckAndUpdateObjectFromToken(obj.get(), false); }), CKR_OK);
    EXPECT_FALSE(token->ShouldObjectBeUpdatedFromToken(obj.get()));
    token->EndTransaction(nullptr, false);
    EXPECT_TRUE(obj->IsValid());
    EXPECT_EQ(Label(*obj), "FIRST label") << "read again from the card";

    // The whole file rewritten as another version of the object.
    ASSERT_EQ(InSecondProcess([&](NimbaToken& other) {
                  const auto next = DataObject("second label", 0x00020002);
                  std::vector<unsigned char> image(ObjectFileImage::kMaxFileSize);
                  // Goes in as the buffer's capacity and is used afterwards as the image's real
                  // length, both for creating the file and for writing it. The capacity must fit
                  // in an unsigned short.
                  unsigned short len = static_cast<unsigned short>(image.size());
                  ObjectFileImage::Dump(kObject, *next, image.data(), &len);
                  FidInNIMBAPathFID file(PublicFID(), kObject);
                  // The new label has twelve characters instead of eleven, so the file is deleted
                  // and created again at its new length rather than overwritten.
                  other.CardAPI().DeleteFile(file);
                  NimbaEFAccessCondition ac(IEFAccessCondition::EF_ALWAYS, 1, 0);
                  other.CardAPI().CreateBinary(file, len, ac);
                  other.CardAPI().UpdateBinary(file, 0, len, image.data(), false);
              }),
              0);
    token->BeginTransaction(nullptr, false, false);
    EXPECT_EQ(CodeOf([&] { token->CheckAndUpdateObjectFromToken(obj.get(), false); }),
              CKR_OBJECT_HANDLE_INVALID);
    token->EndTransaction(nullptr, false);
    EXPECT_FALSE(obj->IsValid());

    // The order matters: the object points to the token, and the collection belongs to the token,
    // so the object goes first, then the registration, then the token itself.
    obj.reset();
    CSuperCollection::ms_pCollections->RemoveHandleCollection(&token->SessionCollection());
    token.reset();
}

} // namespace
