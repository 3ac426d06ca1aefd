// File identifiers and object identities: the equality of every identifier kind against every
// other in both directions, what each kind holds and owns, and the object identity with its area.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NIMBAToken/NIMBAFID.h"
#include "token/BaseObjectId.h"

namespace {

// One identifier of the matrix; identifiers of the same class are equal, all others unequal.
struct Item {
    // Used only in the failure message, so that a failing pair can be told apart from the many
    // others in the matrix.
    std::string what;
    // The expected answer is derived from this label alone: two items must compare equal exactly
    // when their labels are the same string. A new item therefore needs the exact label of its
    // equals, or one that no other item has.
    std::string equalClass;
    // Owned through the base class, which makes an item move-only; the comparisons then see an
    // IFID on both sides.
    std::unique_ptr<IFID> fid;
};

// Names built from buffers of their own, so that equal names never share storage.
std::unique_ptr<char[]> Text(const char* text)
{
    // One byte more than the length, for the terminator that strcpy writes. The argument must not
    // be null; items without a name pass nullptr straight to the constructor instead.
    std::unique_ptr<char[]> copy(new char[std::strlen(text) + 1]);
    std::strcpy(copy.get(), text);
    return copy;
}

std::vector<Item> MatrixItems()
{
    std::vector<Item> items;
    // Takes ownership of the raw pointer, so each call below hands over a fresh object and keeps
    // nothing.
    auto add = [&items](const char* what, const char* cls, IFID* fid) {
        items.push_back(Item{what, cls, std::unique_ptr<IFID>(fid)});
    };
    // A key object number equals the file id with the same value: 0x20 and 0x0020 share a label,
    // while 0x21 and 0x0021 form the next class.
    add("ShortFID(0020)", "id 0020", new ShortFID(0x0020));
    add("KOFID(20)", "id 0020", new KOFID(0x20));
    add("ShortFID(0021)", "id 0021", new ShortFID(0x0021));
    add("KOFID(21)", "id 0021", new KOFID(0x21));
    add("ShortFID(3000)", "id 3000", new ShortFID(0x3000));
    add("ShortFID(3F00)", "id 3F00", new ShortFID(0x3F00));

    // An absent name equals another absent name but not the empty one, so null and "" carry
    // different labels here and in the named kinds further down.
    add("StringFID(null)", "no name", new StringFID(nullptr));
    add("StringFID(null) again", "no name", new StringFID(nullptr));
    // The buffer from Text lives only until the end of this statement, so the matrix later
    // compares names whose source is already freed. This works only because the identifier copies
    // the text.
    add("StringFID(\"\")", "empty name", new StringFID(Text("").get()));
    add("StringFID(\"P11\")", "name P11", new StringFID(Text("P11").get()));
    add("StringFID(\"P11\") again", "name P11", new StringFID(Text("P11").get()));
    // "P1" is a prefix of "P11", and "P12" has the same length but another last character. A
    // comparison that stopped at the shorter name or looked only at lengths would fail on one of
    // them.
    add("StringFID(\"P1\")", "name P1", new StringFID(Text("P1").get()));
    add("StringFID(\"P12\")", "name P12", new StringFID(Text("P12").get()));

    // Equal to nothing but itself: neither to the path holding 3F00 nor to the plain file id 3F00.
    add("MFFID", "mf kind", new MFFID());
    add("NIMBAMFFID", "path 3F00", new NIMBAMFFID());
    add("path 3F00", "path 3F00", new PathOfShortFID{0x3F00});
    add("P11FID", "path 3F00/3000", new P11FID());
    add("path 3F00/3000", "path 3F00/3000", new PathOfShortFID{0x3F00, 0x3000});
    // The same two ids as the path above in reverse order, so order has to count and not just
    // content.
    add("path 3000/3F00", "path 3000/3F00", new PathOfShortFID{0x3000, 0x3F00});
    add("path 3000", "path 3000", new PathOfShortFID{0x3000});
    // A path of no elements must differ from the absent name and the empty name as well as from
    // the longer paths.
    add("empty path", "empty path", new PathOfShortFID());
    add("PublicFID", "path public", new PublicFID());
    add("path 3F00/3000/3001", "path public", new PathOfShortFID{0x3F00, 0x3000, 0x3001});
    add("PrivateFID", "path private", new PrivateFID());
    add("MDFID", "path md", new MDFID());
    add("SSCDFID", "path sscd", new SSCDFID());

    // The bare ids 20 and 0020 are equal, but inside a DF the kinds part: key object 20 in the
    // public path has another label than file id 0020 in the same path.
    add("KO 20 in public", "ko public 20", new KOInNIMBAPathFID(PublicFID(), 0x20));
    add("KO 20 in path 3F00/3000/3001", "ko public 20",
        new KOInNIMBAPathFID(PathOfShortFID{0x3F00, 0x3000, 0x3001}, 0x20));
    add("KO 21 in public", "ko public 21", new KOInNIMBAPathFID(PublicFID(), 0x21));
    add("KO 20 in private", "ko private 20", new KOInNIMBAPathFID(PrivateFID(), 0x20));
    add("KO 20 in MF", "ko mf 20", new KOInNIMBAPathFID(NIMBAMFFID(), 0x20));

    add("fid 0020 in public", "fid public 0020", new FidInNIMBAPathFID(PublicFID(), 0x0020));
    add("fid 0020 in public again", "fid public 0020", new FidInNIMBAPathFID(PublicFID(), 0x0020));
    add("fid 0021 in public", "fid public 0021", new FidInNIMBAPathFID(PublicFID(), 0x0021));
    add("fid 0020 in P11", "fid p11 0020", new FidInNIMBAPathFID(P11FID(), 0x0020));

    add("name kxc01 in public", "name public kxc01",
        new NameInNIMBAPathFID(PublicFID(), Text("kxc01").get()));
    // Built from a spelled-out path rather than PublicFID, so equality must rest on the path's
    // elements and not on the class that supplied them.
    add("name kxc01 in public again", "name public kxc01",
        new NameInNIMBAPathFID(PathOfShortFID{0x3F00, 0x3000, 0x3001}, Text("kxc01").get()));
    add("name kxc02 in public", "name public kxc02",
        new NameInNIMBAPathFID(PublicFID(), Text("kxc02").get()));
    add("name kxc01 in private", "name private kxc01",
        new NameInNIMBAPathFID(PrivateFID(), Text("kxc01").get()));
    add("no name in public", "name public none", new NameInNIMBAPathFID(PublicFID(), nullptr));
    add("name \"\" in public", "name public empty",
        new NameInNIMBAPathFID(PublicFID(), Text("").get()));

    // Even without a name this kind stays apart from the plain file id 0020 in the same path,
    // which has the label "fid public 0020".
    add("fid 0020 no name in public", "fan public 0020 none",
        new FidAndNameInNIMBAPathFID(PublicFID(), 0x0020, nullptr));
    add("fid 0020 no name in public again", "fan public 0020 none",
        new FidAndNameInNIMBAPathFID(PathOfShortFID{0x3F00, 0x3000, 0x3001}, 0x0020, nullptr));
    add("fid 0020 \"\" in public", "fan public 0020 empty",
        new FidAndNameInNIMBAPathFID(PublicFID(), 0x0020, Text("").get()));
    // From here each item differs from this one in a single part: the name (kxc02), the id (0021)
    // or the path (private). Ignoring any of the three parts would make an unequal pair compare
    // equal.
    add("fid 0020 kxc01 in public", "fan public 0020 kxc01",
        new FidAndNameInNIMBAPathFID(PublicFID(), 0x0020, Text("kxc01").get()));
    add("fid 0020 kxc01 in public again", "fan public 0020 kxc01",
        new FidAndNameInNIMBAPathFID(PublicFID(), 0x0020, Text("kxc01").get()));
    add("fid 0020 kxc02 in public", "fan public 0020 kxc02",
        new FidAndNameInNIMBAPathFID(PublicFID(), 0x0020, Text("kxc02").get()));
    add("fid 0021 kxc01 in public", "fan public 0021 kxc01",
        new FidAndNameInNIMBAPathFID(PublicFID(), 0x0021, Text("kxc01").get()));
    add("fid 0020 kxc01 in private", "fan private 0020 kxc01",
        new FidAndNameInNIMBAPathFID(PrivateFID(), 0x0020, Text("kxc01").get()));
    return items;
}

// Every pair, both ways round: equal exactly within a class. This covers a key object against a
// file id, a fixed path against a plain one, a file id against a path holding it, an identifier
// inside a DF against the bare id or name, and names that are absent, empty or prefixes.
TEST(IdentifierEquality, EveryKindAgainstEveryKindInBothDirections)
{
    const std::vector<Item> items = MatrixItems();
    // Both loops run over the whole list, so a pair is met as (a, b) and as (b, a), and each item
    // is also compared with itself.
    for (const Item& a : items) {
        for (const Item& b : items) {
            EXPECT_EQ(*a.fid == *b.fid, a.equalClass == b.equalClass) << a.what << " == " << b.what;
            // Checked on its own because != is a separate operator and could disagree with ==.
            EXPECT_EQ(*a.fid != *b.fid, a.equalClass != b.equalClass) << a.what << " != " << b.what;
        }
    }
}

TEST(IdentifierEquality, ShortIdsComparedDirectlyAndAsPathElements)
{
    // The operands have their concrete types here, not IFID as in the matrix. Overloads and the
    // conversion to unsigned short also take part in the choice of operator, so the answer is
    // checked again for these types.
    EXPECT_TRUE(ShortFID(0x0020) == KOFID(0x20));
    EXPECT_TRUE(KOFID(0x20) == ShortFID(0x0020));
    EXPECT_FALSE(ShortFID(0x3000) == P11FID());
    EXPECT_FALSE(P11FID() == ShortFID(0x3000));
    // A path whose only element has the id of a plain file id still is a path.
    EXPECT_FALSE(PathOfShortFID{0x3000} == ShortFID(0x3000));
}

// The kind tests the card API relies on: a test for a class succeeds for its subclasses.
TEST(IdentifierKinds, SubclassesPassTheKindTestOfTheirBase)
{
    const KOFID ko(0x20);
    // Going through the base reference makes the cast below a real run-time test; from a KOFID
    // pointer it would be a plain upcast that cannot fail.
    const IFID& asFid = ko;
    EXPECT_NE(dynamic_cast<const ShortFID*>(&asFid), nullptr);

    // A list initializer would have to copy its elements, which unique_ptr forbids. Filling the
    // vector in a lambda that is called at once still allows it to be const.
    const std::vector<std::unique_ptr<PathOfShortFID>> paths = [] {
        std::vector<std::unique_ptr<PathOfShortFID>> v;
        v.emplace_back(new NIMBAMFFID());
        v.emplace_back(new P11FID());
        v.emplace_back(new PublicFID());
        v.emplace_back(new PrivateFID());
        v.emplace_back(new MDFID());
        v.emplace_back(new SSCDFID());
        return v;
    }();
    for (const auto& path : paths) {
        const IFID& fid = *path;
        EXPECT_NE(dynamic_cast<const PathOfShortFID*>(&fid), nullptr);
        EXPECT_EQ(dynamic_cast<const ShortFID*>(&fid), nullptr);
        // This holds for NIMBAMFFID too: it is a path with one element, not an MFFID, so code
        // testing for MFFID does not catch it.
        EXPECT_EQ(dynamic_cast<const MFFID*>(&fid), nullptr);
    }
    const KOInNIMBAPathFID inPath(PublicFID(), 0x20);
    const IFID& inPathFid = inPath;
    // The identifier holds a key object and a path but is derived from neither class, so both kind
    // tests must fail.
    EXPECT_EQ(dynamic_cast<const ShortFID*>(&inPathFid), nullptr);
    EXPECT_EQ(dynamic_cast<const PathOfShortFID*>(&inPathFid), nullptr);
}

TEST(IdentifierLayout, FixedPathsHoldTheIdsFromTheMasterFileDown)
{
    struct Case {
        const char* what;
        // Held by value as the base class, so only the base part of each fixed path is copied. The
        // ids survive because that part stores them.
        PathOfShortFID path;
        std::vector<unsigned short> ids;
    };
    const Case cases[] = {
        {"MF", NIMBAMFFID(), {0x3F00}},
        {"PKCS#11 DF", P11FID(), {0x3F00, 0x3000}},
        {"PUBLIC DF", PublicFID(), {0x3F00, 0x3000, 0x3001}},
        {"PRIVATE DF", PrivateFID(), {0x3F00, 0x3000, 0x3002}},
        {"minidriver DF", MDFID(), {0x3F00, 0x3000, 0x3003}},
        {"SSCD DF", SSCDFID(), {0x3F00, 0x3000, 0x3004}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned short> held;
        for (const ShortFID& id : c.path) {
            // Relies on the implicit conversion of ShortFID to unsigned short. The vector
            // comparison afterwards checks count, order and values together.
            held.push_back(id);
        }
        EXPECT_EQ(held, c.ids) << c.what;
    }
}

TEST(IdentifierValues, ShortAndKeyObjectIdsConvertToTheirNumber)
{
    // The two bytes differ, so a swap would show as 0x7C4A and a cut to one byte as 0x007C.
    const ShortFID file(0x4A7C);
    EXPECT_EQ(static_cast<unsigned short>(file), 0x4A7C);
    // The largest one-byte number; if it were widened with its sign, the result would be 0xFFFF
    // instead of 0x00FF.
    const KOFID ko(0xFF);
    EXPECT_EQ(static_cast<unsigned short>(ko), 0x00FF);
    EXPECT_EQ(ko.KeyObject(), 0xFF);

    ShortFID assigned(0x0001);
    assigned = file;
    EXPECT_EQ(assigned.Id(), 0x4A7C);
}

TEST(IdentifierValues, NamesAreOwnedCopiesOrNone)
{
    StringFID none(nullptr);
    EXPECT_FALSE(none.HasName());
    // Without a name both pointer conversions give null and the length is 0, so callers must check
    // before they read through the pointer.
    EXPECT_EQ(static_cast<char*>(none), nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(none), nullptr);
    EXPECT_EQ(none.Length(), 0u);

    std::unique_ptr<char[]> source = Text("PUBLIC");
    StringFID name(source.get());
    source[0] = 'X'; // the identifier keeps its own copy
    EXPECT_STREQ(static_cast<char*>(name), "PUBLIC");
    EXPECT_EQ(name.Length(), 6u);
    // Seven bytes take in the six letters and the terminator, which Length does not count.
    EXPECT_EQ(std::memcmp(static_cast<unsigned char*>(name), "PUBLIC", 7), 0);

    StringFID copy(name);
    // The conversion gives writable access to the identifier's own storage, so a write through it
    // changes the value and later comparisons.
    static_cast<char*>(copy)[0] = 'Q'; // and every copy its own storage
    EXPECT_STREQ(name.Name(), "PUBLIC");
    EXPECT_STREQ(copy.Name(), "QUBLIC");
    EXPECT_FALSE(copy == name);

    StringFID assigned(nullptr);
    assigned = name;
    EXPECT_TRUE(assigned == name);
    // Assigning an identifier without a name has to clear the name held before, not leave it in
    // place.
    assigned = none;
    EXPECT_FALSE(assigned.HasName());
}

TEST(IdentifierValues, PathsCopyAndAssignElementByElement)
{
    PathOfShortFID path{0x3F00, 0x3000};
    PathOfShortFID copy(path);
    // Lengthening the source after the copy shows that the two share no elements: the copy must
    // stay at two.
    path.push_back(ShortFID(0x3001));
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_TRUE(copy == P11FID());

    // The target starts longer than the source. Overwriting only the first two elements would
    // leave 0x3333 and 0x4444 behind, which the size check would catch.
    PathOfShortFID assigned{0x1111, 0x2222, 0x3333, 0x4444};
    assigned = copy;
    EXPECT_TRUE(assigned == P11FID());
    EXPECT_EQ(assigned.size(), 2u);
}

// An identifier inside a DF keeps the path it was built from as it was then.
TEST(IdentifierValues, InPathKindsKeepTheirOwnPathAndName)
{
    PathOfShortFID path{0x3F00, 0x3000};
    std::unique_ptr<char[]> name = Text("cardapps");
    const KOInNIMBAPathFID ko(path, 0x20);
    const FidInNIMBAPathFID file(path, 0xA001);
    const NameInNIMBAPathFID named(path, name.get());
    const FidAndNameInNIMBAPathFID created(path, 0xA002, name.get());
    // Both sources change only after all four identifiers are built. The path now equals
    // PublicFID, so an identifier that merely referred to it would no longer match P11FID below.
    path.push_back(ShortFID(0x3001));
    name[0] = 'X';

    // Taking these addresses works because Path returns a reference; the pointers are valid as
    // long as the four identifiers live.
    for (const PathOfShortFID* held : {&ko.Path(), &file.Path(), &named.Path(), &created.Path()}) {
        EXPECT_TRUE(*held == P11FID());
    }
    EXPECT_EQ(ko.KeyObject().KeyObject(), 0x20);
    EXPECT_EQ(file.FileId().Id(), 0xA001);
    EXPECT_STREQ(named.Name().Name(), "cardapps");
    EXPECT_EQ(created.FileId().Id(), 0xA002);
    EXPECT_STREQ(created.Name().Name(), "cardapps");

    const FidInNIMBAPathFID copy(file);
    EXPECT_TRUE(copy == file);
    const FidAndNameInNIMBAPathFID unnamed(P11FID(), 0xA002, nullptr);
    EXPECT_FALSE(unnamed.Name().HasName());
}

TEST(ObjectIdentity, BitFifteenMovesEveryAreaButTheSignatureAreaToTheMaker)
{
    struct Case {
        unsigned short number;
        IObjectId::ObjectScope_t scope;
        IObjectId::ObjectScope_t expected;
    };
    // 0x8005 has bit fifteen set and ends up in SCOPE_KORVEL from any area but SCOPE_DS. 0x7FFF is
    // the largest number without the bit and keeps its area. The last row shows that SCOPE_KORVEL
    // can also be given directly, without the bit.
    const Case cases[] = {
        {0x8005, IObjectId::SCOPE_PUBLIC, IObjectId::SCOPE_KORVEL},
        {0x8005, IObjectId::SCOPE_PRIVATE, IObjectId::SCOPE_KORVEL},
        {0x8005, IObjectId::SCOPE_KORVEL, IObjectId::SCOPE_KORVEL},
        {0x8005, IObjectId::SCOPE_DS, IObjectId::SCOPE_DS},
        {0xFFFF, IObjectId::SCOPE_PUBLIC, IObjectId::SCOPE_KORVEL},
        {0x0005, IObjectId::SCOPE_PRIVATE, IObjectId::SCOPE_PRIVATE},
        {0x0005, IObjectId::SCOPE_PUBLIC, IObjectId::SCOPE_PUBLIC},
        {0x7FFF, IObjectId::SCOPE_DS, IObjectId::SCOPE_DS},
        {0x0005, IObjectId::SCOPE_KORVEL, IObjectId::SCOPE_KORVEL},
    };
    for (const Case& c : cases) {
        const BaseObjectId id(c.number, c.scope, "");
        SCOPED_TRACE(testing::Message() << std::hex << c.number << " scope " << c.scope);
        EXPECT_EQ(id.GetScope(), c.expected);
        // The four predicates are checked against the expected area, not the one passed in, so
        // exactly one of them may be true in each row.
        EXPECT_EQ(id.IsPrivate(), c.expected == IObjectId::SCOPE_PRIVATE);
        EXPECT_EQ(id.IsPublic(), c.expected == IObjectId::SCOPE_PUBLIC);
        EXPECT_EQ(id.IsKorvel(), c.expected == IObjectId::SCOPE_KORVEL);
        EXPECT_EQ(id.IsDS(), c.expected == IObjectId::SCOPE_DS);
        // Only the area moves; the number keeps bit fifteen and reads back as it was given.
        EXPECT_EQ(id.GetId(), c.number);
        EXPECT_EQ(static_cast<unsigned short>(id), c.number);
    }
}

TEST(ObjectIdentity, ToCharWritesTheNumberMostSignificantByteFirstIntoOneBuffer)
{
    BaseObjectId id(0x4A7C, IObjectId::SCOPE_PUBLIC, "");
    // The bytes belong to the identity, so the caller must not free them and may use them only
    // while the object lives.
    unsigned char* bytes = id.ToChar();
    EXPECT_EQ(bytes[0], 0x4A);
    EXPECT_EQ(bytes[1], 0x7C);
    EXPECT_EQ(id.ToChar(), bytes); // the same buffer on every call

    BaseObjectId maker(0x8001, IObjectId::SCOPE_PUBLIC, "");
    IObjectId& asInterface = maker;
    // Called through the interface, and with a number whose area has moved: the high byte must
    // still be written as 0x80.
    const unsigned char* makerBytes = asInterface.ToChar();
    EXPECT_EQ(makerBytes[0], 0x80);
    EXPECT_EQ(makerBytes[1], 0x01);
}

// A test double of the identity interface that is not a BaseObjectId.
class OtherId : public IObjectId {
public:
    bool IsPrivate() const override { return false; }
    bool IsPublic() const override { return true; }
    bool IsKorvel() const override { return false; }
    bool IsDS() const override { return false; }
    unsigned char* ToChar() override { return m_bytes; }

private:
    // The same number, 0x0005, and the same public area as the identity it is compared with below,
    // so a false answer cannot come from a difference in either.
    unsigned char m_bytes[2] = {0x00, 0x05};
};

TEST(ObjectIdentity, EqualNeedsNumberAreaAndFileName)
{
    // The cases change one of the three parts at a time, so each false answer is down to that part
    // alone.
    const BaseObjectId id(0x0005, IObjectId::SCOPE_PUBLIC, "kxc05");
    struct Case {
        const char* what;
        BaseObjectId other;
        bool equal;
    };
    const Case cases[] = {
        {"same", BaseObjectId(0x0005, IObjectId::SCOPE_PUBLIC, "kxc05"), true},
        {"other file name", BaseObjectId(0x0005, IObjectId::SCOPE_PUBLIC, "kxc06"), false},
        {"no file name", BaseObjectId(0x0005, IObjectId::SCOPE_PUBLIC, ""), false},
        {"other number", BaseObjectId(0x0006, IObjectId::SCOPE_PUBLIC, "kxc05"), false},
        {"other area", BaseObjectId(0x0005, IObjectId::SCOPE_PRIVATE, "kxc05"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(id.Equal(c.other), c.equal) << c.what;
        // Asked the other way round as well, because Equal is a member and each side runs it with
        // its own values.
        EXPECT_EQ(c.other.Equal(id), c.equal) << c.what;
    }
    EXPECT_FALSE(id.Equal(OtherId()));
    // The interface's own answer, which other identities keep, is false.
    EXPECT_FALSE(OtherId().Equal(id));
}

TEST(ObjectIdentity, CopiesAndRenamesKeepNumberAndArea)
{
    // The number has bit fifteen set, but SCOPE_DS is exempt from the move, so copying and
    // renaming must both leave the area as it is.
    BaseObjectId id(0x8010, IObjectId::SCOPE_DS, "ksc10");
    const BaseObjectId copy(id);
    EXPECT_TRUE(copy.Equal(id));
    EXPECT_EQ(copy.GetScope(), IObjectId::SCOPE_DS);

    id.SetFileName("ksc11");
    EXPECT_EQ(id.GetFileName(), "ksc11");
    // The copy still carries "ksc10", so the rename reached only the original, and the file name
    // alone is enough to make them unequal.
    EXPECT_FALSE(copy.Equal(id));
    EXPECT_EQ(id.GetId(), 0x8010);
    EXPECT_TRUE(id.IsDS());

    // Starts out different in number, area and file name, so the assignment has to carry over all
    // three for Equal to hold.
    BaseObjectId assigned(0x0001, IObjectId::SCOPE_PRIVATE, "");
    assigned = copy;
    EXPECT_TRUE(assigned.Equal(copy));
}

} // namespace
