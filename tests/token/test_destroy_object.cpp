// C_DestroyObject's functor: who may destroy what, and the card deletion of token objects.
#include <gtest/gtest.h>

#include <memory>

#include "objects/PKCSObjectClasses.h"
#include "services/ckExcept.h"
#include "token/DestroyObject.h"
#include "token/doubles/TestDoubles.h"

namespace {

// Rows fill this by position, and seven bools stand in a row: a field added or moved without
// changing every row still compiles but tests something else.
struct DestroyCase {
    const char* what;
    bool tokenObject;
    bool privateObject;
    bool protectedObject;
    bool readOnly;
    bool userLogin;
    bool writeProtected;
    // Makes the card's deletion fail; it only matters for a token object that has passed the
    // permission checks.
    bool failDelete;
    CK_RV expected;
};

class DestroyObjectTest : public ::testing::Test {
protected:
    CObjectModelGlobals globals;
    CTestSlot slot;
};

TEST_F(DestroyObjectTest, OnlyPermittedObjectsGoAndTokenObjectsLeaveTheCardFirst)
{
    // Each refused row has a single obstacle. The read-only and write-protected token rows log the
    // user in, so a missing login cannot be the cause. Which check wins when several apply is not
    // tested here.
    const DestroyCase cases[] = {
        {"session object", false, false, false, false, false, false, false, CKR_OK},
        {"session object, read-only session", false, false, false, true, false, false, false,
         CKR_OK},
        {"session object, write-protected token", false, false, false, false, false, true, false,
         CKR_OK},
        {"private session object, no login", false, true, false, false, false, false, false,
         CKR_USER_NOT_LOGGED_IN},
        {"private session object, user", false, true, false, false, true, false, false, CKR_OK},
        {"token object", true, false, false, false, false, false, false, CKR_OK},
        {"token object, read-only session", true, false, false, true, true, false, false,
         CKR_SESSION_READ_ONLY},
        {"token object, write-protected", true, false, false, false, true, true, false,
         CKR_TOKEN_WRITE_PROTECTED},
        {"private token object, no login", true, true, false, false, false, false, false,
         CKR_USER_NOT_LOGGED_IN},
        {"protected token object, no login", true, false, true, false, false, false, false,
         CKR_USER_NOT_LOGGED_IN},
        {"protected token object, user", true, false, true, false, true, false, false, CKR_OK},
        {"card refuses the deletion", true, false, false, false, true, false, true,
         CKR_DEVICE_ERROR},
    };
    for (const DestroyCase& c : cases) {
        // A new token for each row starts the transaction count and the list of deleted objects
        // afresh.
        CTestToken token(slot);
        token.m_writeProtected = c.writeProtected;
        token.m_failDelete = c.failDelete;
        CTestSession session(&token, c.readOnly, c.userLogin);
        // The victim must lie in the collection that is searched: the token's for token objects,
        // the session's for the others.
        CHandleCollection& coll = c.tokenObject ? token.ObjectCollection() : session.Objects();

        // A second object of the same kind, so that deleting the wrong element or clearing the
        // whole collection shows.
        CDataPKCSObject* keep =
            new CDataPKCSObject(c.tokenObject, c.tokenObject ? &token : nullptr);
        CDataPKCSObject* victim =
            new CDataPKCSObject(c.tokenObject, c.tokenObject ? &token : nullptr);
        // The attributes point at this variable, so it has to live until SetAttributesInMemory has
        // run.
        const CK_BBOOL t = CK_TRUE;
        std::vector<CK_ATTRIBUTE> flags;
        if (c.privateObject)
            flags.push_back({CKA_PRIVATE, const_cast<CK_BBOOL*>(&t), 1});
        if (c.protectedObject)
            flags.push_back({CKA_ZET_PROTECTED, const_cast<CK_BBOOL*>(&t), 1});
        victim->SetAttributesInMemory(flags.data(), flags.size());
        coll.AddHandleElement(keep);
        const CK_ULONG h = coll.AddHandleElement(victim);

        CK_RV rv = CKR_OK;
        try {
            // A refusal leaves the functor as a ckExcept, whose code is compared below; a normal
            // return counts as CKR_OK.
            DeleteAndClearCond(coll, DestroyObject(h, &session, 0x55));
        } catch (const ckExcept& e) {
            rv = e.code;
        }
        EXPECT_EQ(rv, c.expected) << c.what;
        // Two objects went in. A refusal by the card must leave both, which shows that the element
        // is removed only after the card's deletion succeeded.
        EXPECT_EQ(coll.Size(), rv == CKR_OK ? 1u : 2u) << c.what;
        EXPECT_NE(coll.GetElement(HandleKey(keep->GetHandle())), nullptr)
            << c.what << ": the other object stays";
        EXPECT_EQ(coll.Count(), 0) << c.what << ": the exclusive hold is given back";
        EXPECT_EQ(token.m_transactionDepth, 0) << c.what << ": every transaction was ended";
        // The card is reached on success or when it refuses itself: the failDelete row ends in
        // CKR_DEVICE_ERROR yet has one DeleteObject call and one transaction. The write-protected
        // row is stopped earlier and has none.
        const bool reachedCard = c.tokenObject && (rv == CKR_OK || c.failDelete);
        EXPECT_EQ(token.Called("DeleteObject"), reachedCard) << c.what;
        EXPECT_EQ(token.m_transactions, reachedCard ? 1 : 0) << c.what;
        if (rv == CKR_OK && c.tokenObject) {
            ASSERT_EQ(token.m_deleted.size(), 1u) << c.what;
            // The collection has already dropped the victim, so only its address is compared.
            EXPECT_EQ(token.m_deleted[0], static_cast<const IPKCSObject*>(victim)) << c.what;
        }
    }
}

TEST_F(DestroyObjectTest, OnlyTheCollectionThatHoldsTheHandleDeletes)
{
    CTestToken token(slot);
    CTestSession session(&token, false, true);
    token.ObjectCollection().AddHandleElement(new CDataPKCSObject(true, &token));
    const CK_ULONG sessionHandle =
        session.Objects().AddHandleElement(new CDataPKCSObject(false, nullptr));

    // As C_DestroyObject does it: the token's objects first, then the session's own.
    DestroyObject destroy(sessionHandle, &session, 0);
    // The handle is not in this collection. The miss raises nothing, so the same functor can go on
    // to the session's objects.
    DeleteAndClearCond(token.ObjectCollection(), destroy);
    DeleteAndClearCond(session.Objects(), destroy);
    EXPECT_EQ(token.ObjectCollection().Size(), 1u);
    EXPECT_EQ(session.Objects().Size(), 0u);
    EXPECT_FALSE(token.Called("DeleteObject"));

    DeleteAndClearCond(session.Objects(), DestroyObject(sessionHandle, &session, 0));
    EXPECT_EQ(session.Objects().Size(), 0u)
        << "an absent handle deletes nothing and raises nothing";
}

TEST_F(DestroyObjectTest, ElementsThatAreNoObjectsAndSessionsWithoutToken)
{
    CTestToken token(slot);
    CTestSession session(&token);
    CHandleCollection coll;
    // Registered by address, so it must be removed before coll goes out of scope. The checks in
    // between are EXPECTs, which let the removal run even when one fails.
    CSuperCollection::ms_pCollections->AddHandleCollection(&coll);
    // A session serves as an element that has a handle but is no PKCS object.
    const CK_ULONG h = coll.AddHandleElement(new CTestSession(&token));
    EXPECT_THROW(DeleteAndClearCond(coll, DestroyObject(h, &session, 0)), ckeGeneralError);
    EXPECT_EQ(coll.Size(), 1u);
    CSuperCollection::ms_pCollections->RemoveHandleCollection(&coll);

    // Logged in but without a token, so the refusal below comes from the missing token and not
    // from the login.
    CTestSession orphan(nullptr, false, true);
    CHandleCollection objects;
    CSuperCollection::ms_pCollections->AddHandleCollection(&objects);
    // The object itself still refers to a token; what counts is that the session has none.
    const CK_ULONG hToken = objects.AddHandleElement(new CDataPKCSObject(true, &token));
    EXPECT_THROW(DeleteAndClearCond(objects, DestroyObject(hToken, &orphan, 0)), ckeTokenNotPresent)
        << "a token object cannot go without its card";
    const CK_ULONG hSession = objects.AddHandleElement(new CDataPKCSObject(false, nullptr));
    DeleteAndClearCond(objects, DestroyObject(hSession, &orphan, 0));
    // The one left is the token object refused above.
    EXPECT_EQ(objects.Size(), 1u) << "a session object goes without a token";
    CSuperCollection::ms_pCollections->RemoveHandleCollection(&objects);
}

} // namespace
