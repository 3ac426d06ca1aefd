// The search calls over the in-process simulated token card: the scope of a template with and
// without a user login and the order of what is found; the life cycle of a search (a second
// start refused with the first still readable, the end, a second end refused, a count of 0, a
// login ending it); the null arguments; the object calls working beside an open search, which
// goes on where it was; the vendor start's matching rules; and threads on one session's search
// and on searches of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ObjectTestUtil.h"

namespace {

using apitest::CardCertificate;
using apitest::CardData;
using apitest::Text;
using apitest::Value;
using L = std::vector<std::string>;

class SearchCalls : public apitest::ObjectCallsFixture {
protected:
    void SetUp() override
    {
        ObjectCallsFixture::SetUp();
        ASSERT_NO_THROW(Lay(*CardData("pub", "p", false), 0x0601));
        ASSERT_NO_THROW(Lay(*CardData("priv", "s", true), 0x0602, true));
        ASSERT_NO_THROW(Lay(*CardCertificate("cert", "abc#ZETARCH#", "c"), 0x0401));
        h = Open();
        ASSERT_NE(0u, CreateData(h, "session pub", "app"));
    }
    CK_SESSION_HANDLE h = 0;
};

TEST_F(SearchCalls, TheScopeOfATemplateWithAndWithoutALoginInTheSearchOrder)
{
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG certificate = CKO_CERTIFICATE;
    const struct {
        const char* what;
        std::vector<CK_ATTRIBUTE> templ;
        L nobody, user;
    } cases[] = {
        // Data before certificates, token objects by id, then the session's.
        {"empty template",
         {},
         L{"pub", "cert", "session pub"},
         L{"pub", "priv", "cert", "session pub", "session priv"}},
        {"private objects", {Value(CKA_PRIVATE, yes)}, L{}, L{"priv", "session priv"}},
        {"public objects",
         {Value(CKA_PRIVATE, no)},
         L{"pub", "cert", "session pub"},
         L{"pub", "cert", "session pub"}},
        {"token objects", {Value(CKA_TOKEN, yes)}, L{"pub", "cert"}, L{"pub", "priv", "cert"}},
        {"session objects",
         {Value(CKA_TOKEN, no)},
         L{"session pub"},
         L{"session pub", "session priv"}},
        {"one class", {Value(CKA_CLASS, certificate)}, L{"cert"}, L{"cert"}},
        {"a prefix of a marked id", {Text(CKA_ID, "ab")}, L{"cert"}, L{"cert"}},
        {"a label", {Text(CKA_LABEL, "priv")}, L{}, L{"priv"}},
    };
    for (bool user : {false, true}) {
        if (user) {
            ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
            CK_ULONG cls = CKO_DATA;
            ASSERT_NE(0u, Create(h, {Value(CKA_CLASS, cls), Value(CKA_TOKEN, no),
                                     Text(CKA_LABEL, "session priv")}));
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (user ? ", user" : ", nobody"));
            EXPECT_EQ(user ? c.user : c.nobody, Labels(h, c.templ));
        }
    }
    // The logout takes the private objects out of every search again.
    ASSERT_EQ(CKR_OK, C_Logout(h));
    EXPECT_EQ((L{"pub", "cert", "session pub"}), Labels(h, {}));
}

TEST_F(SearchCalls, TheLifeCycleOfASearch)
{
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 99;
    // A count of 0 is answered also without a search; any other count needs one.
    EXPECT_EQ(CKR_OK, C_FindObjects(h, nullptr, 0, &count));
    EXPECT_EQ(0u, count);
    count = 99;
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjects(h, found, 8, &count));
    EXPECT_EQ(99u, count);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjectsFinal(h));

    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
    ASSERT_EQ(CKR_OK, C_FindObjects(h, found, 1, &count));
    ASSERT_EQ(1u, count);
    const CK_OBJECT_HANDLE first = found[0];
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE priv = Value(CKA_PRIVATE, yes);
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_FindObjectsInit(h, &priv, 1));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_FindObjectsInit2(h, &priv, 1));
    // The first search goes on where it was, to its end, and stays open there.
    ASSERT_EQ(CKR_OK, C_FindObjects(h, found, 8, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(0, std::count(found, found + count, first));
    EXPECT_EQ(CKR_OK, C_FindObjects(h, found, 8, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjectsFinal(h));

    // A login in the session ends its search.
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
    ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjects(h, found, 8, &count));
    EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
}

TEST_F(SearchCalls, NullArgumentsWhereRoomIsAskedForAreRefused)
{
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_FindObjectsInit(h, nullptr, 1));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_FindObjectsInit2(h, nullptr, 1));
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_FindObjects(h, nullptr, 2, &count));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_FindObjects(h, found, 2, nullptr));
    // Nothing was handed out by the refused calls.
    EXPECT_EQ(CKR_OK, C_FindObjects(h, found, 2, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_FindObjectsInit(0x4242, nullptr, 0));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_FindObjects(0x4242, found, 2, &count));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_FindObjectsFinal(0x4242));
}

TEST_F(SearchCalls, ObjectCallsWorkBesideAnOpenSearchWhichGoesOnWhereItWas)
{
    const std::vector<CK_OBJECT_HANDLE> all = Find(h, {});
    ASSERT_EQ(3u, all.size());
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, C_FindObjects(h, found, 1, &count));
    ASSERT_EQ(all[0], found[0]);

    // Their container map lookup is skipped while the session's search is open.
    const CK_OBJECT_HANDLE made = CreateData(h, "made meanwhile");
    ASSERT_NE(0u, made);
    std::string renamed = "renamed";
    CK_ATTRIBUTE label = Text(CKA_LABEL, renamed);
    EXPECT_EQ(CKR_OK, C_SetAttributeValue(h, all[2], &label, 1));
    EXPECT_EQ(CKR_OK, C_SetAttributeValue2(h, all[2], &label, 1));
    EXPECT_EQ(CKR_OK, C_DestroyObject(h, made));

    ASSERT_EQ(CKR_OK, C_FindObjects(h, found, 8, &count));
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{all[1], all[2]}),
              std::vector<CK_OBJECT_HANDLE>(found, found + count));
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    EXPECT_EQ("renamed", Read(h, all[2], CKA_LABEL));
}

TEST_F(SearchCalls, TheVendorStartMatchesWithTheVendorRules)
{
    // A template application with a closing zero finds the stored name without it; the prefix
    // rule of marked ids is the standard search's.
    const struct {
        const char* what;
        std::vector<CK_ATTRIBUTE> templ;
        L standard, vendor;
    } cases[] = {
        {"application with its zero",
         {Text(CKA_APPLICATION, std::string("app\0", 4))},
         L{},
         L{"session pub"}},
        {"application as stored",
         {Text(CKA_APPLICATION, "app")},
         L{"session pub"},
         L{"session pub"}},
        {"prefix of a marked id", {Text(CKA_ID, "ab")}, L{"cert"}, L{}},
        {"a marked id whole", {Text(CKA_ID, "abc#ZETARCH#")}, L{"cert"}, L{"cert"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.standard, Labels(h, c.templ, false));
        EXPECT_EQ(c.vendor, Labels(h, c.templ, true));
    }
    const size_t mark = Trace().size();
    Labels(h, {}, true);
    const std::string trace = TraceSince(mark);
    EXPECT_NE(std::string::npos, trace.find("\n==> C_FindObjectsInit2t - Start "));
    EXPECT_NE(std::string::npos, trace.find("<== C_FindObjectsInit2 - End\n"));
}

// Two threads take handles from one session's search at once: each handle comes out once and
// none is lost.
TEST_F(SearchCalls, TwoThreadsOnOneSearchShareItsHandles)
{
    std::set<CK_OBJECT_HANDLE> made;
    for (int i = 0; i < 40; ++i)
        made.insert(CreateData(h, "many " + std::to_string(i)));
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE sessionOnly = Value(CKA_TOKEN, no);
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, &sessionOnly, 1));
    std::vector<CK_OBJECT_HANDLE> taken[2];
    std::atomic<bool> failed{false};
    const auto take = [&](std::vector<CK_OBJECT_HANDLE>& mine) {
        for (;;) {
            CK_OBJECT_HANDLE one = 0;
            CK_ULONG count = 0;
            if (C_FindObjects(h, &one, 1, &count) != CKR_OK) {
                failed = true;
                return;
            }
            if (count == 0)
                return;
            mine.push_back(one);
        }
    };
    std::thread a(take, std::ref(taken[0])), b(take, std::ref(taken[1]));
    a.join();
    b.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    std::multiset<CK_OBJECT_HANDLE> all(taken[0].begin(), taken[0].end());
    all.insert(taken[1].begin(), taken[1].end());
    made.insert(Find(h, {Text(CKA_LABEL, "session pub")}).at(0));
    EXPECT_EQ(std::multiset<CK_OBJECT_HANDLE>(made.begin(), made.end()), all);
}

// Threads that search in sessions of their own find what a search alone finds.
TEST_F(SearchCalls, ThreadsSearchingInTheirOwnSessionsFindTheSame)
{
    CK_BBOOL yes = CK_TRUE;
    const std::vector<CK_OBJECT_HANDLE> expected = Find(h, {Value(CKA_TOKEN, yes)});
    ASSERT_EQ(2u, expected.size());
    constexpr int kThreads = 16;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            CK_SESSION_HANDLE own = 0;
            if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) {
                ++mismatches;
                return;
            }
            CK_BBOOL tokenObjects = CK_TRUE;
            CK_ATTRIBUTE tokenOnly = Value(CKA_TOKEN, tokenObjects);
            for (int round = 0; round < 5; ++round) {
                std::vector<CK_OBJECT_HANDLE> got;
                if (C_FindObjectsInit(own, &tokenOnly, 1) != CKR_OK) {
                    ++mismatches;
                    break;
                }
                CK_OBJECT_HANDLE some[4];
                CK_ULONG n = 0;
                while (C_FindObjects(own, some, 4, &n) == CKR_OK && n != 0)
                    got.insert(got.end(), some, some + n);
                C_FindObjectsFinal(own);
                if (got != expected)
                    ++mismatches;
            }
            C_CloseSession(own);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, mismatches.load());
}

// A card without its container map file: the lookups find nothing and the calls go on without.
TEST_F(SearchCalls, ACardWithoutAContainerMapIsSearchedAndChangedAsUsual)
{
    auto& files = card->model().mf().child(0x3000)->child(0x3001)->children;
    const auto map =
        std::find_if(files.begin(), files.end(),
                     [](const std::unique_ptr<cardsim::Node>& n) { return n->fid == 0x867F; });
    ASSERT_NE(files.end(), map);
    files.erase(map);
    EXPECT_EQ((L{"pub", "cert", "session pub"}), Labels(h, {}));
    EXPECT_EQ((L{"session pub"}),
              Labels(h, {Text(CKA_APPLICATION, std::string("app\0", 4))}, true));
    const CK_OBJECT_HANDLE made = CreateData(h, "made");
    std::string renamed = "renamed";
    CK_ATTRIBUTE label = Text(CKA_LABEL, renamed);
    EXPECT_EQ(CKR_OK, C_SetAttributeValue(h, made, &label, 1));
    EXPECT_EQ(CKR_OK, C_SetAttributeValue2(h, made, &label, 1));
    EXPECT_EQ("renamed", Read(h, made, CKA_LABEL));
    EXPECT_EQ(CKR_OK, C_DestroyObject(h, made));
}

} // namespace

namespace {

// A search looks at the token's objects and at the searching session's own session objects: the
// session objects of another session of the application stay out of it, although their handles
// are good for the object calls of every session (a read, a destroy).
TEST_F(SearchCalls, ASearchFindsTheSessionObjectsOfItsOwnSessionOnly)
{
    const CK_SESSION_HANDLE other = Open();
    const CK_OBJECT_HANDLE mine = CreateData(h, "twin", "mine");
    const CK_OBJECT_HANDLE theirs = CreateData(other, "twin", "theirs");
    ASSERT_NE(0u, mine);
    ASSERT_NE(0u, theirs);
    const std::vector<CK_OBJECT_HANDLE> fixtures = Find(h, {Text(CKA_LABEL, "session pub")});
    ASSERT_EQ(1u, fixtures.size());
    CK_BBOOL no = CK_FALSE;
    CK_ULONG data = CKO_DATA;
    const struct {
        const char* what;
        std::vector<CK_ATTRIBUTE> templ;
        std::vector<CK_OBJECT_HANDLE> inMine, inTheirs;
    } cases[] = {
        {"by label", {Text(CKA_LABEL, "twin")}, {mine}, {theirs}},
        {"session objects", {Value(CKA_TOKEN, no)}, {fixtures[0], mine}, {theirs}},
        {"data objects", {Value(CKA_CLASS, data), Text(CKA_LABEL, "twin")}, {mine}, {theirs}},
        {"by application", {Text(CKA_APPLICATION, "theirs")}, {}, {theirs}},
    };
    auto check = [&](const char* when) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << when);
            EXPECT_EQ(c.inMine, Find(h, c.templ));
            EXPECT_EQ(c.inTheirs, Find(other, c.templ));
        }
        EXPECT_EQ((L{"pub", "cert", "session pub", "twin"}), Labels(h, {}));
        EXPECT_EQ((L{"pub", "cert", "twin"}), Labels(other, {}));
    };
    check("nobody logged in");
    // The other session's object is read through its handle from this session.
    EXPECT_EQ("theirs", Read(h, theirs, CKA_APPLICATION));
    // A user login (for every session of the token) changes nothing about whose they are.
    ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
    EXPECT_EQ((L{"pub", "priv", "cert", "session pub", "twin"}), Labels(h, {}));
    EXPECT_EQ((L{"pub", "priv", "cert", "twin"}), Labels(other, {}));
    ASSERT_EQ(CKR_OK, C_Logout(h));
    check("after the logout");

    // Destroyed from this session, the other session's object is gone from its own search; a
    // closed session takes its objects along, and their handles name nothing any more.
    ASSERT_EQ(CKR_OK, C_DestroyObject(h, theirs));
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{}, Find(other, {Text(CKA_LABEL, "twin")}));
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{mine}, Find(h, {Text(CKA_LABEL, "twin")}));
    const CK_OBJECT_HANDLE again = CreateData(other, "twin", "theirs");
    ASSERT_EQ(CKR_OK, C_CloseSession(other));
    EXPECT_EQ("<" + HexOf(CKR_OBJECT_HANDLE_INVALID) + ">", Read(h, again, CKA_APPLICATION));
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{mine}, Find(h, {Text(CKA_LABEL, "twin")}));
}

} // namespace
