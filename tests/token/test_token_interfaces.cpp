// The token interfaces: construction and destruction with the handle space, the defaults of both
// faces, the id predicates and the object model's road to its token.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "objects/CodeOf.h"
#include "objects/PKCSObjectClasses.h"
#include "services/ckExcept.h"
#include "token/doubles/TestDoubles.h"

namespace {

// Counts the objects alive, to see what a dropped token deletes.
struct CountedObject : CDataPKCSObject {
    // Being static, the count can still be read after the token has deleted the objects. It also
    // carries over between tests, so a test that uses it has to zero it first.
    static int alive;
    CountedObject(IToken* token) : CDataPKCSObject(true, token) { ++alive; }
    ~CountedObject() override { --alive; }
};
int CountedObject::alive = 0;

// The tests use CSuperCollection::ms_pCollections without creating it, so they depend on this
// fixture. globals is declared before slot and therefore is built first and destroyed last. A
// token local to a test body dies before both.
class TokenInterfaceTest : public ::testing::Test {
protected:
    CObjectModelGlobals globals;
    CTestSlot slot;
};

TEST_F(TokenInterfaceTest, ConstructionRegistersOnlyTheObjectCollection)
{
    CTestToken token(slot);
    EXPECT_EQ(token.CardType(), 0xFF);
    // A collection id of 0 means not yet in the handle space; registration gives it a nonzero one.
    EXPECT_NE(token.ObjectCollection().CollectionId(), 0u);
    EXPECT_EQ(token.SessionCollection().CollectionId(), 0u)
        << "the slot registers the session collection";
    EXPECT_EQ(&token.Slot(), &slot);
    EXPECT_FALSE(token.IsNamed());

    // The token lock is the first base; the IFileSystem face is a second one.
    void* asToken = &token;
    // Both sides are compared as void* to see the raw addresses. Typed pointers would be converted
    // to a common base first, which hides the offset between the two faces.
    EXPECT_EQ(static_cast<void*>(static_cast<CLockable*>(&token)), asToken);
    IFileSystem* face = &token;
    EXPECT_NE(static_cast<void*>(face), asToken);
    // The cast has to find the whole object from its second base, so it returns the token's start
    // and not the address of the face.
    EXPECT_EQ(dynamic_cast<IToken*>(face), &token);
}

TEST_F(TokenInterfaceTest, BothFacesReachTheSameToken)
{
    CTestToken token(slot);
    // The slot's address only serves as a recognisable non-null value; the test compares the
    // pointer and never calls through it.
    token.m_cardAPI = reinterpret_cast<IBaseCardAPI*>(&slot);
    IToken& t = token;
    IFileSystem& fs = token;
    EXPECT_EQ(t.GetCardAPI(), fs.GetCardAPI());
    EXPECT_EQ(fs.GetCardAPI(), reinterpret_cast<IBaseCardAPI*>(&slot));
    // Set through one face and read through the other, so a separate copy of the flag per face
    // would fail here.
    fs.SetTokenWriteProtected();
    EXPECT_TRUE(t.IsWriteProtected());
}

TEST_F(TokenInterfaceTest, DroppedTokenTakesItsHandlesAndObjectsWithIt)
{
    CountedObject::alive = 0;
    auto token = std::make_unique<CTestToken>(slot);
    // The collection takes ownership: the test never deletes the object and later expects the
    // count to be back at 0.
    const CK_ULONG h = token->ObjectCollection().AddHandleElement(new CountedObject(token.get()));
    // The lookup takes a hold that ReleaseObject has to give back, and this must happen before the
    // token is dropped.
    CHandleObject* found = CSuperCollection::ms_pCollections->GetObjectByHandleWithRef(h);
    ASSERT_NE(found, nullptr);
    CSuperCollection::ms_pCollections->ReleaseObject(found);

    // The token's constructor leaves this collection unregistered, so the test does the slot's
    // part. Without it the session would have no usable handle.
    CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
    CTestSession* session = new CTestSession(token.get());
    token->AddSession(session, CKF_SERIAL_SESSION);
    // The handle is copied because the session object can't be asked for it once the token is
    // gone.
    const CK_ULONG hSession = session->GetHandle();
    EXPECT_NE(hSession, 0u);
    // What the test registered by hand it also takes out, while the token that holds the
    // collection still exists.
    CSuperCollection::ms_pCollections->RemoveHandleCollection(&token->SessionCollection());

    token.reset();
    EXPECT_EQ(CountedObject::alive, 0) << "the object collection deleted its objects";
    EXPECT_EQ(CodeOf([&] { CSuperCollection::ms_pCollections->GetObjectByHandleWithRef(h); }),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(
        CodeOf([&] { CSuperCollection::ms_pCollections->GetObjectByHandleWithRef(hSession); }),
        CKR_OBJECT_HANDLE_INVALID);

    // If the new collection took over the old id, a stale handle could resolve to an object of the
    // wrong token.
    CTestToken next(slot);
    EXPECT_EQ(CodeOf([&] { CSuperCollection::ms_pCollections->GetObjectByHandleWithRef(h); }),
              CKR_OBJECT_HANDLE_INVALID)
        << "a new token's collection never takes the old id";
}

TEST_F(TokenInterfaceTest, TokenNeedsTheHandleSpace)
{
    // The pointer is cleared as well as deleted, since null is how the constructor sees that there
    // is no handle space. The check below is an EXPECT, so a failure still runs on to the line
    // that puts a new one back for the fixture's teardown.
    delete CSuperCollection::ms_pCollections;
    CSuperCollection::ms_pCollections = nullptr;
    EXPECT_EQ(CodeOf([&] { CTestToken token(slot); }), CKR_CRYPTOKI_NOT_INITIALIZED);
    CSuperCollection::ms_pCollections = new CSuperCollection;
}

TEST_F(TokenInterfaceTest, DefaultsOfBothFaces)
{
    CTestToken token(slot);
    IToken& t = token;
    IFileSystem& fs = token;
    unsigned char pin[4] = {'1', '2', '3', '4'};
    // The two PIN operations refuse with an exception, unlike the defaults below that silently do
    // nothing.
    EXPECT_EQ(CodeOf([&] { fs.InitPIN4(pin, 4, pin, 4, 0, 0); }), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(CodeOf([&] { fs.SetPIN2(pin, 4, pin, 4, 0); }), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(fs.SignaturePINDialogWasAlreadyOpened());
    EXPECT_NO_THROW(fs.ResetSignaturePINDialogOpenedOption());
    EXPECT_FALSE(fs.IsDSKey(nullptr, 0));
    EXPECT_TRUE(fs.IsLoginRequiredInFindByFilename(nullptr));
    EXPECT_TRUE(
        fs.IsLoginRequiredInGetObjectIds(TOKEN_OBJECT_PRIVATE_KEY, IObjectId::SCOPE_PRIVATE));

    std::vector<IObjectId*> ids;
    IFileSystem::ObjectType_t kind = TOKEN_OBJECT_DATA;
    CK_ATTRIBUTE name{CKA_ZET_FILE_NAME, pin, 4};
    fs.GetObjectIdsByFilename(nullptr, 0, &name, ids, kind);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(kind, TOKEN_OBJECT_DATA);

    // The 9s and the full length are markers: a default that wrote to the buffer or changed the
    // length would show.
    unsigned char buffer[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    unsigned long len = sizeof buffer;
    fs.GetDSPINInfo(buffer, &len);
    fs.GetDSPUKInfo(buffer, &len);
    fs.ActivateDS(buffer, len);
    fs.DeactivateDS(buffer, len);
    EXPECT_EQ(len, sizeof buffer);
    for (unsigned char b : buffer)
        EXPECT_EQ(b, 9);
    EXPECT_NO_THROW(t.VerifyTheToken());
    EXPECT_NO_THROW(t.UnverifyTheToken());
    EXPECT_NO_THROW(t.SignInit());
    EXPECT_NO_THROW(t.SignFinish());
    EXPECT_TRUE(token.Calls().empty()) << "none of the defaults reached the derived token";
}

TEST_F(TokenInterfaceTest, IdPredicatesAskTheId)
{
    CTestToken token(slot);
    const IObjectId::ObjectScope_t scopes[] = {IObjectId::SCOPE_PRIVATE, IObjectId::SCOPE_PUBLIC,
                                               IObjectId::SCOPE_KORVEL, IObjectId::SCOPE_DS};
    // Each scope is put to all four predicates, and exactly one may agree. For SCOPE_DS, IsDSId is
    // true and the other three are false.
    for (IObjectId::ObjectScope_t s : scopes) {
        CTestObjectId id(1, s);
        EXPECT_EQ(token.IsPrivateId(&id), s == IObjectId::SCOPE_PRIVATE) << s;
        EXPECT_EQ(token.IsPublicId(&id), s == IObjectId::SCOPE_PUBLIC) << s;
        EXPECT_EQ(token.IsKorvelId(&id), s == IObjectId::SCOPE_KORVEL) << s;
        EXPECT_EQ(token.IsDSId(&id), s == IObjectId::SCOPE_DS) << s;
    }
    EXPECT_EQ(CodeOf([&] { token.IsPrivateId(nullptr); }), CKR_GENERAL_ERROR)
        << "an object without id is no answer";
}

TEST_F(TokenInterfaceTest, TokenObjectsReachTheirTokenThroughTheLink)
{
    CTestToken token(slot);
    token.m_sizeOnToken = 1234;
    // Declared after the token, so it is destroyed first and its link never outlives the token.
    CDataPKCSObject obj(true, &token);
    EXPECT_EQ(obj.GetTokenSize(), 1234u);

    CAttribute* label = obj.GetAttribute(CKA_LABEL);
    // The first flag asks for a write to the token; the next two are secure messaging and backup.
    obj.SetAttributeValue(label, &token, "label", 5, true, false, true);
    EXPECT_EQ(label->ulValueLen, 5u);
    ASSERT_EQ(token.m_updatedTypes.size(), 1u);
    EXPECT_EQ(token.m_updatedTypes[0], CKA_LABEL);

    obj.SetAttributeValue(label, &token, "other", 5, false, false, false);
    EXPECT_EQ(token.m_updatedTypes.size(), 1u) << "a change in memory only does not reach the card";

    // The old length and both write options reach the token as they were given.
    const struct {
        bool secureMessaging, toBackup;
    } options[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    // The lengths 2, 7, 1 and 4 differ from their neighbours, so a stale or new length passed as
    // the old one is noticed. The expected old lengths are 5, 2, 7 and 1.
    const char* values[] = {"ab", "abcdefg", "a", "abcd"};
    unsigned long oldLength = label->ulValueLen;
    for (size_t i = 0; i < 4; ++i) {
        // Cleared each round so that entry 0 belongs to this round's write.
        token.m_updateOptions.clear();
        obj.SetAttributeValue(label, &token, values[i], std::strlen(values[i]), true,
                              options[i].secureMessaging, options[i].toBackup);
        ASSERT_EQ(token.m_updateOptions.size(), 1u) << i;
        EXPECT_EQ(token.m_updateOptions[0].oldLength, oldLength) << i;
        EXPECT_EQ(token.m_updateOptions[0].secureMessaging, options[i].secureMessaging) << i;
        EXPECT_EQ(token.m_updateOptions[0].toBackup, options[i].toBackup) << i;
        oldLength = std::strlen(values[i]);
    }

    const size_t updates = token.m_updatedTypes.size();
    CDataPKCSObject session(false, nullptr);
    // The token is passed and the write flag is set, so only the object's own kind, false at
    // construction, keeps the change off the card.
    session.SetAttributeValue(session.GetAttribute(CKA_LABEL), &token, "s", 1, true, false, true);
    EXPECT_EQ(token.m_updatedTypes.size(), updates) << "a session object never reaches the card";
}

} // namespace

namespace {

TEST_F(TokenInterfaceTest, SessionLookupHoldsTheSessionCollectionAndRefusesOtherHandles)
{
    CTestToken token(slot);
    CSuperCollection::ms_pCollections->AddHandleCollection(&token.SessionCollection());
    CTestSession* session = new CTestSession(&token);
    token.AddSession(session, CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE h = session->GetHandle();
    const CK_ULONG objectHandle =
        token.ObjectCollection().AddHandleElement(new CDataPKCSObject(true, &token));

    ISession* found = ISession::GetSession(h);
    EXPECT_EQ(found, session);
    // Count tells the holds, not the entries: the session is in the collection throughout, yet the
    // value goes from 0 to 1 and back to 0 on release.
    EXPECT_EQ(token.SessionCollection().Count(), 1) << "the lookup holds the session collection";
    ISession::ReleaseSession(found);
    EXPECT_EQ(token.SessionCollection().Count(), 0);

    // Three ways to be wrong: zero, a number beside a live session handle, and a live handle that
    // belongs to an object. The last one resolves, so the lookup must undo its hold before it
    // throws.
    const CK_SESSION_HANDLE refused[] = {0, h + 1, objectHandle};
    for (CK_SESSION_HANDLE r : refused)
        EXPECT_EQ(CodeOf([&] { ISession::GetSession(r); }), CKR_SESSION_HANDLE_INVALID)
            << std::hex << r;
    EXPECT_EQ(token.ObjectCollection().Count(), 0) << "an object handle's hold is given back";
    EXPECT_EQ(token.SessionCollection().Count(), 0);

    // The session's own collection is in the handle space while it lives.
    const CK_ULONG own = session->Objects().AddHandleElement(new CDataPKCSObject(false, nullptr));
    // A handle that didn't resolve would throw here, so this proves the object was reachable
    // before the session closes.
    CHandleObject* o = CSuperCollection::ms_pCollections->GetObjectByHandleWithRef(own);
    CSuperCollection::ms_pCollections->ReleaseObject(o);
    // From here on only the copied handle values are used, not the session pointer.
    token.CloseSession(session, h);
    EXPECT_EQ(CodeOf([&] { CSuperCollection::ms_pCollections->GetObjectByHandleWithRef(own); }),
              CKR_OBJECT_HANDLE_INVALID)
        << "a closed session's objects are gone with it";
    EXPECT_EQ(CodeOf([&] { ISession::GetSession(h); }), CKR_SESSION_HANDLE_INVALID);
    CSuperCollection::ms_pCollections->RemoveHandleCollection(&token.SessionCollection());
}

} // namespace
