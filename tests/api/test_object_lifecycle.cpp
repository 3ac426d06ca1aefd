// The object calls over the in-process simulated token card: session objects created, read,
// changed, sized and destroyed; C_CreateObject's refusals in their order; the creation data left
// out wherever it stands; C_DestroyObject through the collection the handle names (a session
// object of another session included), refusing what it may not destroy and answering
// CKR_OBJECT_HANDLE_INVALID when nothing was destroyed; card objects destroyed on the card; and a
// session that ends while it signs giving the token's signing bracket back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ObjectTestUtil.h"
#include "api/Session.h"
#include "objects/CodeOf.h"
#include "operations/Signer.h"

namespace {

using apitest::CardCertificate;
using apitest::CardData;
using apitest::Text;
using apitest::Value;

// Drives the C_ object calls and then checks their effect from two sides: through the library
// again with Find and Read, and underneath it through the two helpers here, one reaching into the
// simulated card's files and one into a live session's own collection. A test that only asked the
// library could not tell an object dropped from memory from one deleted on the card.
class ObjectCalls : public apitest::ObjectCallsFixture {
protected:
    // child() answers null for a file that is not there, and the first result is used at once, so
    // directory 0x3000 must exist on the card before this is called.
    cardsim::Node* PublicDF() { return card->model().mf().child(0x3000)->child(0x3001); }
    // The id of the collection that holds a session's own objects.
    static CK_ULONG CollectionOfSession(CK_SESSION_HANDLE h)
    {
        // The reference lives only for this call, so the helper keeps no hold on a session that a
        // test closes later.
        CSessionRef session(h);
        return session->Objects().CollectionId();
    }
};

TEST_F(ObjectCalls, ASessionObjectIsCreatedReadChangedSizedAndDestroyed)
{
    const CK_SESSION_HANDLE h = Open();
    const CK_OBJECT_HANDLE o = CreateData(h, "first");
    ASSERT_NE(0u, o);
    // A handle carries the id of its collection. It must be that of the creating session's
    // collection, because C_DestroyObject finds the object by it.
    EXPECT_EQ(CollectionOfSession(h), HandleCollectionId(o));
    EXPECT_EQ("first", Read(h, o, CKA_LABEL));
    CK_ULONG size = 0;
    ASSERT_EQ(CKR_OK, C_GetObjectSize(h, o, &size));
    EXPECT_NE(0u, size);
    std::string label = "second";
    CK_ATTRIBUTE change = Text(CKA_LABEL, label);
    ASSERT_EQ(CKR_OK, C_SetAttributeValue(h, o, &change, 1));
    EXPECT_EQ("second", Read(h, o, CKA_LABEL));
    ASSERT_EQ(CKR_OK, C_DestroyObject(h, o));
    // The dead handle is refused the same way by a read call and by a second destroy, so a
    // repeated destroy is an error and not a silent success.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetObjectSize(h, o, &size));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(h, o));
    EXPECT_TRUE(Find(h, {}).empty());
}

TEST_F(ObjectCalls, CreationRefusesInItsOrder)
{
    const CK_SESSION_HANDLE rw = Open(), ro = Open(CKF_SERIAL_SESSION);
    CK_ULONG cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // A marker value: each refused call must leave the caller's handle variable as it was, so 0x77
    // has to survive the whole table.
    CK_OBJECT_HANDLE made = 0x77;
    CK_ATTRIBUTE publicData[] = {Value(CKA_CLASS, cls), Value(CKA_PRIVATE, no)};
    // Several rows break more than one rule, and the expected code shows which check comes first.
    // The maker's object without CKA_PRIVATE also lacks a login, yet answers
    // CKR_TEMPLATE_INCONSISTENT; with CKA_PRIVATE set to FALSE added, the same template gets as
    // far as CKR_USER_NOT_LOGGED_IN.
    const struct {
        const char* what;
        CK_SESSION_HANDLE session;
        std::vector<CK_ATTRIBUTE> templ;
        bool nullTemplate, nullHandle;
        CK_RV rv;
    } cases[] = {
        {"an unknown session before a missing handle",
         0x4242,
         {},
         false,
         true,
         CKR_SESSION_HANDLE_INVALID},
        {"no room for the handle",
         rw,
         {publicData[0], publicData[1]},
         false,
         true,
         CKR_ARGUMENTS_BAD},
        {"a null template of one entry", rw, {publicData[0]}, true, false, CKR_ARGUMENTS_BAD},
        {"a token object in a read-only session",
         ro,
         {Value(CKA_CLASS, cls), Value(CKA_TOKEN, yes), Value(CKA_PRIVATE, no)},
         false,
         false,
         CKR_SESSION_READ_ONLY},
        {"the maker's object that does not say it is public",
         rw,
         {Value(CKA_CLASS, cls), Value(CKA_ZET_PROTECTED, yes)},
         false,
         false,
         CKR_TEMPLATE_INCONSISTENT},
        {"the maker's object without a login",
         rw,
         {Value(CKA_CLASS, cls), Value(CKA_ZET_PROTECTED, yes), Value(CKA_PRIVATE, no)},
         false,
         false,
         CKR_USER_NOT_LOGGED_IN},
        {"a private object (CKA_PRIVATE left out) without a login",
         rw,
         {Value(CKA_CLASS, cls)},
         false,
         false,
         CKR_USER_NOT_LOGGED_IN},
        {"CKA_PRIVATE of two bytes counts as TRUE",
         rw,
         {Value(CKA_CLASS, cls), Text(CKA_PRIVATE, std::string(2, '\0'))},
         false,
         false,
         CKR_USER_NOT_LOGGED_IN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The row is const but the call takes a non-const template pointer, hence the copy. With
        // nullTemplate the count still comes from the copy, so the call sees a null pointer with a
        // count of 1.
        std::vector<CK_ATTRIBUTE> templ = c.templ;
        EXPECT_EQ(c.rv, C_CreateObject(c.session, c.nullTemplate ? nullptr : templ.data(),
                                       templ.size(), c.nullHandle ? nullptr : &made));
        EXPECT_EQ(0x77u, made);
    }
    // A read-only session makes session objects.
    const CK_OBJECT_HANDLE session = Create(ro, {publicData[0], publicData[1]});
    EXPECT_EQ(CollectionOfSession(ro), HandleCollectionId(session));
    // An empty template finds this one object alone, so the refused token object left nothing
    // behind in the read-only session.
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{session}, Find(ro, {}));
}

TEST_F(ObjectCalls, ASecurityOfficerCreatesNoPrivateObject)
{
    const CK_SESSION_HANDLE so = Open();
    std::string pin = SoPin();
    ASSERT_EQ(CKR_OK, C_Login(so, CKU_SO, P(pin), pin.size()));
    CK_ULONG cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_RV rv = CKR_OK;
    // A security officer's login does not count as a user login: private objects and the maker's
    // objects are both refused as if nobody had logged in. The plain public object at the end
    // shows that the session itself is able to create.
    Create(so, {Value(CKA_CLASS, cls), Value(CKA_PRIVATE, yes)}, &rv);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, rv);
    Create(so, {Value(CKA_CLASS, cls), Value(CKA_PRIVATE, no), Value(CKA_ZET_PROTECTED, yes)}, &rv);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, rv);
    EXPECT_NE(0u, Create(so, {Value(CKA_CLASS, cls), Value(CKA_PRIVATE, no)}));
}

TEST_F(ObjectCalls, CreationDataIsLeftOutWhereverItStands)
{
    const CK_SESSION_HANDLE h = Open();
    CK_ULONG cls = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    // The creation data stands in the middle here and at the end in the second template. If it cut
    // the template short, the label and application behind it would be lost.
    const CK_OBJECT_HANDLE o = Create(h, {Value(CKA_CLASS, cls), Value(CKA_PRIVATE, no),
                                          Text(CKA_ZET_CREATION_DATA, "key data"),
                                          Text(CKA_LABEL, "label"), Text(CKA_APPLICATION, "app")});
    ASSERT_NE(0u, o);
    // The entries after it are the object's; a session object is never written with the data.
    EXPECT_EQ("label", Read(h, o, CKA_LABEL));
    EXPECT_EQ("app", Read(h, o, CKA_APPLICATION));
    // Reading the attribute back gives a single zero byte, not the "key data" that was passed in.
    EXPECT_EQ(std::string(1, '\0'), Read(h, o, CKA_ZET_CREATION_DATA));
    const CK_OBJECT_HANDLE last =
        Create(h, {Value(CKA_CLASS, cls), Value(CKA_PRIVATE, no), Text(CKA_LABEL, "last"),
                   Text(CKA_ZET_CREATION_DATA, "key data")});
    EXPECT_EQ("last", Read(h, last, CKA_LABEL));
}

TEST_F(ObjectCalls, DestroyingGoesThroughTheCollectionTheHandleNames)
{
    ASSERT_NO_THROW(Lay(*CardData("card data", "v", false), 0x0601));
    auto maker = CardData("maker card", "m", false);
    const CK_BBOOL yes = CK_TRUE;
    // The flag must be set before the object is laid on the card, as the later search for the
    // maker's objects selects by it.
    maker->GetAttribute(CKA_ZET_PROTECTED)->SetValue(&yes, 1);
    ASSERT_NO_THROW(Lay(*maker, 0x8604));
    const CK_SESSION_HANDLE rw = Open(), ro = Open(CKF_SERIAL_SESSION), other = Open();
    CK_BBOOL token = CK_TRUE, flag = CK_TRUE;
    std::vector<CK_OBJECT_HANDLE> cardObjects = Find(rw, {Value(CKA_TOKEN, token)});
    ASSERT_EQ(1u, cardObjects.size());
    const CK_OBJECT_HANDLE cardData = cardObjects[0];
    // Two objects are on the card, but the search for token objects above gave one. The maker's
    // object comes out only when the template asks for CKA_ZET_PROTECTED, so it needs a search of
    // its own.
    const std::vector<CK_OBJECT_HANDLE> makers = Find(rw, {Value(CKA_ZET_PROTECTED, flag)});
    ASSERT_EQ(1u, makers.size());

    // Refusals leave the object where it was.
    EXPECT_EQ(CKR_SESSION_READ_ONLY, C_DestroyObject(ro, cardData));
    // This session is read/write, so the missing login alone is the reason for the refusal.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_DestroyObject(rw, makers[0]));
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{cardData}), Find(rw, {Value(CKA_TOKEN, token)}));
    EXPECT_EQ(makers, Find(rw, {Value(CKA_ZET_PROTECTED, flag)}));
    // Handles that name no object: a session's, one never given out.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(rw, ro));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(rw, 0x4242));

    // A session object goes from a read-only session, and from another session.
    const CK_OBJECT_HANDLE mine = CreateData(ro, "ro object");
    EXPECT_EQ(CKR_OK, C_DestroyObject(ro, mine));
    const CK_OBJECT_HANDLE theirs = CreateData(other, "other's object");
    // The calling session does not own this object. The handle leads to the other session's
    // collection, and afterwards the owner cannot use the handle either.
    EXPECT_EQ(CKR_OK, C_DestroyObject(rw, theirs));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(other, theirs));
    CK_BBOOL sessionOnly = CK_FALSE;
    // The search runs in the owning session because a search covers only its own session's
    // objects; an empty result from rw would prove nothing.
    EXPECT_TRUE(Find(other, {Value(CKA_TOKEN, sessionOnly)}).empty());

    // A card object goes from the card too.
    ASSERT_NE(nullptr, PublicDF()->child(0x0601));
    ASSERT_EQ(CKR_OK, LoginUser(rw, UserPin()));
    EXPECT_EQ(CKR_OK, C_DestroyObject(rw, cardData));
    // Looks at the card's file itself, since a search would also come back empty if only the
    // library's copy had gone.
    EXPECT_EQ(nullptr, PublicDF()->child(0x0601));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(rw, cardData));
    // The maker's object was never destroyed, yet even after the user login this template does not
    // bring it up.
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{}), Find(rw, {Value(CKA_TOKEN, token)}));
}

TEST_F(ObjectCalls, SizesAndTheUnsupportedCopy)
{
    CK_ULONG size = 0;
    const CK_SESSION_HANDLE h = Open();
    const CK_OBJECT_HANDLE o = CreateData(h, "sized");
    // Both the session and the size pointer are bad here; the session is checked first.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetObjectSize(0x4242, o, nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetObjectSize(h, o, nullptr));
    ASSERT_NO_THROW(Lay(*CardData("card data", "v", false), 0x0601));
    CK_BBOOL yes = CK_TRUE;
    const std::vector<CK_OBJECT_HANDLE> card = Find(h, {Value(CKA_TOKEN, yes)});
    ASSERT_EQ(1u, card.size());
    CK_ULONG cardSize = 0;
    EXPECT_EQ(CKR_OK, C_GetObjectSize(h, card[0], &cardSize));
    EXPECT_EQ(CKR_OK, C_GetObjectSize(h, o, &size));
    EXPECT_NE(0u, cardSize);
    EXPECT_NE(0u, size);

    CK_OBJECT_HANDLE copy = 0x77;
    // Unsupported is the answer even for an unknown session, so the session handle is not judged,
    // and the output handle stays untouched.
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_CopyObject(0x4242, o, nullptr, 0, &copy));
    EXPECT_EQ(0x77u, copy);
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    // Once the library is finalized that state outranks every other answer: C_CopyObject no longer
    // says unsupported, and the handles from before are not looked at.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_CopyObject(h, o, nullptr, 0, &copy));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetObjectSize(h, o, &size));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_CreateObject(h, nullptr, 0, &copy));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_DestroyObject(h, o));
}

// The token runs one signing operation at a time; a session closed in the middle of one must not
// keep the others from signing for the rest of the token's life.
TEST_F(ObjectCalls, ASessionClosedWhileSigningLetsTheTokensOtherSessionsSign)
{
    CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};
    // Starts the operation on the session's signer directly and hands back the outcome as a return
    // code. The session reference ends with the lambda, so none is held when C_CloseSession runs
    // below.
    const auto startSigning = [&](CK_SESSION_HANDLE h) {
        CSessionRef session(h);
        return CodeOf([&] { CSession::Of(session.Get()).Signer().Init(0, 0, false, &hmac); });
    };
    const CK_SESSION_HANDLE first = Open(), second = Open();
    ASSERT_EQ(CKR_OK, startSigning(first));
    // The second session has no operation of its own; it is refused because the first one holds
    // the token's signing bracket.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, startSigning(second));
    // The signature is never finished, so closing the session is the only thing that can give the
    // bracket back. Were it kept, the next start would answer CKR_OPERATION_ACTIVE again.
    ASSERT_EQ(CKR_OK, C_CloseSession(first));
    EXPECT_EQ(CKR_OK, startSigning(second));
}

} // namespace
