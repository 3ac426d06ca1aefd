// The attribute calls over the in-process simulated token card: the read table (lengths, short
// buffers, unknown and sensitive types, the identifier marker, the label's closing zero, the AES
// key length, the creation-data flag, the last failing entry deciding), the write checks in
// their order with nothing changed by a refused template, the vendor forms, and the rule that a
// private or maker-protected object is read only with a user login.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ObjectTestUtil.h"
#include "api/ObjectAccess.h"
#include "objects/CodeOf.h"
#include "token/doubles/TestDoubles.h"

namespace {

using apitest::CardCertificate;
using apitest::CardData;
using apitest::Text;
using apitest::Value;

// Zero could not serve as this mark: the read table also has an entry with a real buffer and room
// 0, which must fail as too small.
constexpr CK_ULONG kNullBuffer = ~0UL - 1; // the entry asks for the length only
constexpr CK_ULONG kModulus = CKA_MODULUS; // a type none of these objects has

// A test body starts with rw open, the user logged in and three objects made with CKA_TOKEN and
// CKA_PRIVATE false. A fatal assertion in SetUp keeps the body from running, so tests may use the
// handles unchecked.
class AttributeCalls : public apitest::ObjectCallsFixture {
protected:
    void SetUp() override
    {
        ObjectCallsFixture::SetUp();
        rw = Open();
        ASSERT_EQ(CKR_OK, LoginUser(rw, UserPin()));
        // A certificate of the maker's area whose label ends in a zero byte and whose id carries
        // the marker, one that says plainly it is not the maker's, a sensitive AES key.
        marked = Certificate(true, std::string("cert\0", 5), "abc#ZETARCH#");
        // The explicit length 6 keeps the closing zero, at which a string built from the literal
        // alone would stop.
        plain = Certificate(false, std::string("plain\0", 6), "#ZETARCH#");
        // A CK_ATTRIBUTE holds only a pointer and a length, so the values need variables that live
        // through the Create call.
        static CK_ULONG secret = CKO_SECRET_KEY, aes = CKK_AES;
        static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        // No CKA_VALUE_LEN is given here; the 16 that the read table expects follows from the
        // 16-byte value.
        aesKey =
            Create(rw, {Value(CKA_CLASS, secret), Value(CKA_KEY_TYPE, aes), Value(CKA_TOKEN, no),
                        Value(CKA_PRIVATE, no), Value(CKA_SENSITIVE, yes), Text(CKA_LABEL, "aes"),
                        Text(CKA_VALUE, std::string(16, '\x5A'))});
        ASSERT_NE(0u, marked);
        ASSERT_NE(0u, plain);
        ASSERT_NE(0u, aesKey);
    }
    // CKA_PRIVATE is false for both kinds, so when a read of such a certificate is refused for
    // want of a login, the maker flag is the reason.
    CK_OBJECT_HANDLE Certificate(bool maker, const std::string& label, const std::string& id)
    {
        static CK_ULONG cls = CKO_CERTIFICATE, type = CKC_X_509;
        static CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        return Create(rw, {Value(CKA_CLASS, cls), Value(CKA_CERTIFICATE_TYPE, type),
                           Value(CKA_TOKEN, no), Value(CKA_PRIVATE, no),
                           Value(CKA_ZET_PROTECTED, maker ? yes : no), Text(CKA_LABEL, label),
                           Text(CKA_ID, id), Text(CKA_SUBJECT, kSubject), Text(CKA_VALUE, "der")});
    }
    // What an entry holds after a read: "-1" unavailable, "#n" a length answered, else the bytes.
    static std::string Seen(const CK_ATTRIBUTE& a)
    {
        // This test must come first: an unavailable length is the largest CK_ULONG, and building a
        // string of that size from the buffer would throw.
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return "-1";
        if (a.pValue == nullptr)
            return "#" + std::to_string(a.ulValueLen);
        // Taking the length from the entry keeps embedded zeros, so "plain" with its closing zero
        // compares as six bytes.
        return std::string(static_cast<const char*>(a.pValue), a.ulValueLen);
    }

    // A DER name whose last byte is zero: never cut.
    const std::string kSubject = std::string("\x30\x02\x05\x00", 4);
    CK_SESSION_HANDLE rw = 0;
    CK_OBJECT_HANDLE marked = 0, plain = 0, aesKey = 0;
};

// Each row is one call with one template. An entry that fails is marked unavailable while the
// entries after it are still served.
TEST_F(AttributeCalls, TheReadTable)
{
    struct Entry {
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG room; // kNullBuffer: no buffer
    };
    // The raw bytes of a CK_ULONG of 16 in the host's byte order, as the read copies them. The
    // rows that use it expect a length of 8, so they hold only where CK_ULONG is eight bytes wide.
    const std::string aesLength = [] {
        const CK_ULONG sixteen = 16;
        return std::string(reinterpret_cast<const char*>(&sixteen), sizeof sixteen);
    }();
    // Failures are listed in both orders because one order alone could not tell "the last one
    // decides" from a fixed ranking of codes. Label room 2 for the four bytes of "cert", then an
    // unknown type, gives CKR_ATTRIBUTE_TYPE_INVALID; swapped, it gives CKR_BUFFER_TOO_SMALL.
    const struct {
        const char* what;
        CK_OBJECT_HANDLE object;
        // Decides which length the room is measured against. The id is stored as 12 bytes, "abc"
        // and the nine-byte marker: room 3 is enough for the standard read, which cuts the marker
        // first, but not for the vendor read.
        bool vendor;
        std::vector<Entry> entries;
        CK_RV rv;
        // One string per entry, in template order and in the notation of Seen.
        std::vector<std::string> seen;
    } cases[] = {
        {"lengths only",
         marked,
         false,
         {{CKA_LABEL, kNullBuffer}, {CKA_ID, kNullBuffer}, {CKA_SUBJECT, kNullBuffer}},
         CKR_OK,
         {"#4", "#3", "#4"}},
        {"the marker and the label's zero are cut, the subject is not",
         marked,
         false,
         {{CKA_LABEL, 16}, {CKA_ID, 16}, {CKA_SUBJECT, 16}},
         CKR_OK,
         {"cert", "abc", kSubject}},
        {"the vendor read gives them as stored",
         marked,
         true,
         {{CKA_LABEL, 16}, {CKA_ID, kNullBuffer}, {CKA_ID, 16}},
         CKR_OK,
         {std::string("cert\0", 5), "#12", "abc#ZETARCH#"}},
        {"three bytes hold the standard id", marked, false, {{CKA_ID, 3}}, CKR_OK, {"abc"}},
        {"but not the stored one", marked, true, {{CKA_ID, 3}}, CKR_BUFFER_TOO_SMALL, {"-1"}},
        {"a label the maker flag does not cover keeps its zero; the bare marker reads empty",
         plain,
         false,
         {{CKA_LABEL, 16}, {CKA_ID, 16}},
         CKR_OK,
         {std::string("plain\0", 6), ""}},
        {"the AES key length is a CK_ULONG",
         aesKey,
         false,
         {{CKA_VALUE_LEN, kNullBuffer}, {CKA_VALUE_LEN, 8}},
         CKR_OK,
         {"#8", aesLength}},
        {"seven bytes do not hold it",
         aesKey,
         false,
         {{CKA_VALUE_LEN, 7}},
         CKR_BUFFER_TOO_SMALL,
         {"-1"}},
        {"a sensitive value is unavailable, the others are served",
         aesKey,
         false,
         {{CKA_VALUE, 32}, {CKA_LABEL, 16}},
         CKR_ATTRIBUTE_SENSITIVE,
         {"-1", "aes"}},
        {"the creation-data flag",
         aesKey,
         false,
         {{CKA_ZET_CREATION_DATA, kNullBuffer}, {CKA_ZET_CREATION_DATA, 1}},
         CKR_OK,
         {"#1", std::string(1, '\0')}},
        {"no room for the flag",
         aesKey,
         false,
         {{CKA_ZET_CREATION_DATA, 0}},
         CKR_BUFFER_TOO_SMALL,
         {"-1"}},
        {"unknown, then sensitive: the later failure decides",
         aesKey,
         false,
         {{kModulus, 16}, {CKA_VALUE, 32}, {CKA_LABEL, 16}},
         CKR_ATTRIBUTE_SENSITIVE,
         {"-1", "-1", "aes"}},
        {"sensitive, then unknown",
         aesKey,
         false,
         {{CKA_VALUE, 32}, {kModulus, 16}, {CKA_LABEL, 16}},
         CKR_ATTRIBUTE_TYPE_INVALID,
         {"-1", "-1", "aes"}},
        {"short, then unknown",
         marked,
         false,
         {{CKA_LABEL, 2}, {kModulus, 16}},
         CKR_ATTRIBUTE_TYPE_INVALID,
         {"-1", "-1"}},
        {"unknown, then short",
         marked,
         false,
         {{kModulus, 16}, {CKA_LABEL, 2}},
         CKR_BUFFER_TOO_SMALL,
         {"-1", "-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All buffers exist before their addresses are taken, so the pointers in the template stay
        // valid. The '?' filling exposes a byte the call claims but did not write, such as the
        // expected zero of the creation-data flag. No room in the table exceeds 64.
        std::vector<std::string> buffers(c.entries.size(), std::string(64, '?'));
        std::vector<CK_ATTRIBUTE> templ;
        for (size_t i = 0; i < c.entries.size(); ++i) {
            const Entry& e = c.entries[i];
            // Room 0 still passes a real pointer, so it asks for the value and not for its length.
            templ.push_back({e.type, e.room == kNullBuffer ? nullptr : &buffers[i][0],
                             e.room == kNullBuffer ? 0 : e.room});
        }
        const CK_RV rv = c.vendor ? C_GetAttributeValue2(rw, c.object, templ.data(), templ.size())
                                  : C_GetAttributeValue(rw, c.object, templ.data(), templ.size());
        EXPECT_EQ(c.rv, rv);
        std::vector<std::string> seen;
        // The call reports through the template itself, overwriting each ulValueLen, which is why
        // the template is built anew for each row.
        for (const CK_ATTRIBUTE& a : templ)
            seen.push_back(Seen(a));
        EXPECT_EQ(c.seen, seen);
    }
}

TEST_F(AttributeCalls, TemplatesOfNoEntriesAndNullTemplates)
{
    // Noting the trace's size first limits the checks below to what this one call wrote.
    const size_t mark = Trace().size();
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(rw, marked, nullptr, 0));
    const std::string trace = TraceSince(mark);
    // The read always ends through the error clause, with the status 0 for success.
    EXPECT_NE(std::string::npos, trace.find("GetAttributeValueInternal - End (ckStatus = 0)"));
    // The position of the last match must be exactly one closing line before the end, so nothing
    // follows it. The text required just above is longer than that line, so the subtraction cannot
    // wrap when that check holds.
    EXPECT_EQ(trace.size() - std::strlen("<== End (Error = 0)\n"),
              trace.rfind("<== End (Error = 0)\n"));
    EXPECT_EQ(CKR_OK, C_GetAttributeValue2(rw, marked, nullptr, 0));
    for (auto call :
         {C_GetAttributeValue, C_GetAttributeValue2, C_SetAttributeValue, C_SetAttributeValue2}) {
        // A count of 1 promises an entry that a null template cannot supply; with a count of 0, as
        // above, null is accepted.
        EXPECT_EQ(CKR_ARGUMENTS_BAD, call(rw, marked, nullptr, 1));
    }
    EXPECT_EQ("cert", Read(rw, marked, CKA_LABEL));
    // Both handles are checked even when the template asks for nothing.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetAttributeValue(0x4242, marked, nullptr, 0));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(rw, 0x4242, nullptr, 0));
}

TEST_F(AttributeCalls, AWriteIsCheckedWholeBeforeAnythingChanges)
{
    static CK_ULONG cls = CKO_DATA;
    static CK_BBOOL no = CK_FALSE;
    const CK_OBJECT_HANDLE data = CreateData(rw, "before");
    // Here CKA_MODIFIABLE is false, so even a label that would be fine on the other object is
    // refused.
    const CK_OBJECT_HANDLE fixed =
        Create(rw, {Value(CKA_CLASS, cls), Value(CKA_TOKEN, no), Value(CKA_PRIVATE, no),
                    Value(CKA_MODIFIABLE, no), Text(CKA_LABEL, "fixed")});
    // These are named variables because the table's entries point at them long after the table is
    // built.
    std::string after = "after", wide = "xx";
    CK_ULONG other = CKO_CERTIFICATE;
    // In the first two rows a good label stands before the bad entry. A write that applied entries
    // as it went would leave "after" behind, which the reads after the loop would show.
    const struct {
        const char* what;
        CK_OBJECT_HANDLE object;
        std::vector<CK_ATTRIBUTE> templ;
        CK_RV rv;
    } refused[] = {
        {"a type the object lacks after a good entry",
         data,
         {Text(CKA_LABEL, after), Value(kModulus, other)},
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"a flag of two bytes (its length is checked before the modify rule)",
         data,
         {Text(CKA_LABEL, after), Text(CKA_TOKEN, wide)},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"an attribute that never changes",
         data,
         {Value(CKA_CLASS, other)},
         CKR_ATTRIBUTE_READ_ONLY},
        {"an object that may not be changed",
         fixed,
         {Text(CKA_LABEL, after)},
         CKR_ATTRIBUTE_READ_ONLY},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // The call takes a pointer to non-const entries while the rows are const. The copy is
        // shallow and still points at the same values.
        std::vector<CK_ATTRIBUTE> templ = c.templ;
        EXPECT_EQ(c.rv, C_SetAttributeValue(rw, c.object, templ.data(), templ.size()));
    }
    EXPECT_EQ("before", Read(rw, data, CKA_LABEL));
    EXPECT_EQ("fixed", Read(rw, fixed, CKA_LABEL));

    CK_ATTRIBUTE label = Text(CKA_LABEL, after);
    // The same label goes through on its own, which shows that the refusals above came from the
    // other entries.
    EXPECT_EQ(CKR_OK, C_SetAttributeValue(rw, data, &label, 1));
    EXPECT_EQ("after", Read(rw, data, CKA_LABEL));
}

// The exemption covers a template holding the id alone. Adding a label brings the modify rule back
// for the whole template, and the id then stays as it was too.
TEST_F(AttributeCalls, TheVendorWriteChangesAnIdTheModifyRuleRefuses)
{
    static CK_ULONG cls = CKO_CERTIFICATE, type = CKC_X_509;
    static CK_BBOOL no = CK_FALSE;
    const CK_OBJECT_HANDLE fixed =
        Create(rw, {Value(CKA_CLASS, cls), Value(CKA_CERTIFICATE_TYPE, type), Value(CKA_TOKEN, no),
                    Value(CKA_PRIVATE, no), Value(CKA_MODIFIABLE, no), Text(CKA_LABEL, "fixed"),
                    Text(CKA_ID, "old"), Text(CKA_SUBJECT, kSubject), Text(CKA_VALUE, "der")});
    ASSERT_NE(0u, fixed);
    std::string id = "new#ZETARCH#", label = "other";
    CK_ATTRIBUTE onlyId[] = {Text(CKA_ID, id)};
    CK_ATTRIBUTE idAndLabel[] = {Text(CKA_ID, id), Text(CKA_LABEL, label)};
    // The refused calls come before the accepted one, so that reading "old" afterwards proves they
    // changed nothing.
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, C_SetAttributeValue(rw, fixed, onlyId, 1));
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, C_SetAttributeValue2(rw, fixed, idAndLabel, 2));
    EXPECT_EQ("old", Read(rw, fixed, CKA_ID));
    EXPECT_EQ(CKR_OK, C_SetAttributeValue2(rw, fixed, onlyId, 1));
    // Twelve bytes were written, but the marker is cut on reading although this certificate was
    // created without the maker flag.
    EXPECT_EQ("new", Read(rw, fixed, CKA_ID));
    EXPECT_EQ("fixed", Read(rw, fixed, CKA_LABEL));
}

TEST_F(AttributeCalls, PrivateAndMakerObjectsNeedAUserLoginToBeReadOrWritten)
{
    // The maker's card object of the public DF (found by its flag without a login) and the
    // maker's session certificate, which survives the logout.
    auto maker = CardData("maker card", "m", false);
    const CK_BBOOL yes = CK_TRUE;
    // The flag has to be set before Lay is given the object, since the search below finds the card
    // object by it.
    maker->GetAttribute(CKA_ZET_PROTECTED)->SetValue(&yes, 1);
    ASSERT_NO_THROW(Lay(*maker, 0x8604));
    ASSERT_EQ(CKR_OK, C_Logout(rw));
    CK_BBOOL flag = CK_TRUE;
    // The session certificate carries the maker flag too; asking for CKA_TOKEN true leaves it out,
    // so exactly one object matches.
    const std::vector<CK_OBJECT_HANDLE> found =
        Find(rw, {Value(CKA_ZET_PROTECTED, flag), Value(CKA_TOKEN, flag)});
    // Fatal, because found[0] is used from here on.
    ASSERT_EQ(1u, found.size());
    std::string renamed = "renamed";
    for (CK_OBJECT_HANDLE o : {found[0], marked}) {
        SCOPED_TRACE(o);
        char room[32];
        CK_ATTRIBUTE label{CKA_LABEL, room, sizeof room};
        CK_ULONG size = 0;
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_GetAttributeValue(rw, o, &label, 1));
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_GetAttributeValue2(rw, o, &label, 1));
        // The size is guarded like the attributes, so it too stays hidden without a login.
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_GetObjectSize(rw, o, &size));
        CK_ATTRIBUTE change = Text(CKA_LABEL, renamed);
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_SetAttributeValue(rw, o, &change, 1));
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_SetAttributeValue2(rw, o, &change, 1));
    }
    ASSERT_EQ(CKR_OK, LoginUser(rw, UserPin()));
    // The handle found before the login still works after it, and the old label shows that the
    // refused writes left no trace.
    EXPECT_EQ("maker card", Read(rw, found[0], CKA_LABEL));
    EXPECT_EQ("cert", Read(rw, marked, CKA_LABEL));
    CK_ULONG size = 0;
    EXPECT_EQ(CKR_OK, C_GetObjectSize(rw, marked, &size));
    EXPECT_NE(0u, size);
}

// The rule itself, over every login state a session can have: a security officer's session is
// no user session.
TEST(ReadAccess, OnlyAUserSessionReadsPrivateOrMakerObjects)
{
    // Declared first, so it exists before the three objects are built and is destroyed after them.
    CObjectModelGlobals globals;
    CDataPKCSObject open(false, nullptr), priv(false, nullptr), maker(false, nullptr);
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    open.GetAttribute(CKA_PRIVATE)->SetValue(&no, 1);
    priv.GetAttribute(CKA_PRIVATE)->SetValue(&yes, 1);
    // Not private, so only the maker flag can cause its refusal in the table below.
    maker.GetAttribute(CKA_PRIVATE)->SetValue(&no, 1);
    maker.GetAttribute(CKA_ZET_PROTECTED)->SetValue(&yes, 1);
    // One row per login state, with the code expected for each of the three objects. Whether the
    // session is read-only or read-write makes no difference to reading.
    const struct {
        CK_STATE state;
        CK_RV open, priv, maker;
    } cases[] = {
        {CKS_RO_PUBLIC_SESSION, CKR_OK, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
        {CKS_RW_PUBLIC_SESSION, CKR_OK, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
        {CKS_RW_SO_FUNCTIONS, CKR_OK, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
        {CKS_RO_USER_FUNCTIONS, CKR_OK, CKR_OK, CKR_OK},
        {CKS_RW_USER_FUNCTIONS, CKR_OK, CKR_OK, CKR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // A new session per row keeps one state from carrying over into the next.
        CTestSession session(nullptr);
        session.SetState(c.state);
        EXPECT_EQ(c.open, CodeOf([&] { ZetApi::RequireReadAccess(session, open); }));
        EXPECT_EQ(c.priv, CodeOf([&] { ZetApi::RequireReadAccess(session, priv); }));
        EXPECT_EQ(c.maker, CodeOf([&] { ZetApi::RequireReadAccess(session, maker); }));
    }
}

TEST_F(AttributeCalls, ACardObjectIsRewrittenOnTheCardAndAReadOnlySessionIsRefused)
{
    ASSERT_NO_THROW(Lay(*CardData("card data", "v", false), 0x0601));
    CK_ULONG data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    const std::vector<CK_OBJECT_HANDLE> found =
        Find(rw, {Value(CKA_CLASS, data), Value(CKA_TOKEN, yes)});
    ASSERT_EQ(1u, found.size());
    // Without CKF_RW_SESSION the session is read-only. The login made on rw counts here as well,
    // since PKCS#11 shares it among an application's sessions on a token.
    const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    std::string renamed = "renamed";
    CK_ATTRIBUTE label = Text(CKA_LABEL, renamed);
    // The refusal comes from the session and not from the object: the same entry is accepted
    // through rw below.
    EXPECT_EQ(CKR_SESSION_READ_ONLY, C_SetAttributeValue(ro, found[0], &label, 1));
    EXPECT_EQ("card data", Read(ro, found[0], CKA_LABEL));
    ASSERT_EQ(CKR_OK, C_SetAttributeValue(rw, found[0], &label, 1));
    // Reading through the other session shows that the change belongs to the shared card object
    // and not to the session that wrote it.
    EXPECT_EQ("renamed", Read(ro, found[0], CKA_LABEL));
    // The card file holds the new label: the card's bytes carry it.
    const cardsim::Bytes& file =
        card->model().mf().child(0x3000)->child(0x3001)->child(0x0601)->data;
    // The label lies among other bytes of the file, so it is searched for anywhere; std::search
    // returns the end when there is no match.
    EXPECT_NE(file.end(), std::search(file.begin(), file.end(), renamed.begin(), renamed.end()));
}

// Threads that change one object's label while others read it: every read sees one whole value,
// the old or a new one, never a mix.
TEST_F(AttributeCalls, ReadersSeeAWholeValueWhileWritersChangeIt)
{
    // Both values have the same length and one repeated letter each, so a mixed read shows up as a
    // string equal to neither. Their 48 bytes fit the readers' 64-byte room.
    const std::string a(48, 'A'), b(48, 'B');
    const CK_OBJECT_HANDLE o = CreateData(rw, a);
    ASSERT_NE(0u, o);
    // The threads only count, and the expectations run after they are joined. The counters are
    // atomic because several threads may raise them at once.
    std::atomic<int> torn{0}, failed{0};
    std::vector<std::thread> threads;
    // Even numbers write and odd ones read: eight writers and eight readers with 30 rounds each,
    // all on the same session and object.
    for (int t = 0; t < 16; ++t) {
        // The thread number is captured by value because the loop changes it; the rest may be
        // captured by reference because the threads are joined before those variables go away.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30; ++round) {
                if (t % 2 == 0) {
                    // Adding t / 2 puts neighbouring writers out of step: in round 0 thread 0
                    // writes the A value and thread 2 the B value, and in round 1 they swap.
                    std::string value = (round + t / 2) % 2 == 0 ? a : b;
                    CK_ATTRIBUTE label{CKA_LABEL, &value[0], value.size()};
                    if (C_SetAttributeValue(rw, o, &label, 1) != CKR_OK)
                        ++failed;
                } else {
                    char room[64];
                    // Set up again in each round, because a read replaces the room of 64 with the
                    // length found, 48.
                    CK_ATTRIBUTE label{CKA_LABEL, room, sizeof room};
                    if (C_GetAttributeValue(rw, o, &label, 1) != CKR_OK) {
                        ++failed;
                        // After a failure the length may be the unavailable mark. Building a
                        // string of that size would throw, and an exception leaving a thread ends
                        // the whole program.
                        continue;
                    }
                    const std::string seen(room, label.ulValueLen);
                    if (seen != a && seen != b)
                        ++torn;
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Failed reads skip the comparison, so a torn count of zero covers all 240 reads only if this
    // count is zero too.
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, torn.load());
}

} // namespace
