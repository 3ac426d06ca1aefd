// Attribute holders, the allowed-values table, the comparison helpers and the template check.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "objects/Attribute.h"
#include "objects/AttributeValueSet.h"
#include "objects/PKCSObjectClasses.h"
#include "objects/ValidatorAndInitiator.h"
#include "services/ckExcept.h"
#include "ObjectsFixture.h"

namespace {

// Checks attribute handling from the bottom up: single values against the allowed-values table,
// then holders and comparisons, then whole templates applied to objects. Most tests walk a local
// table of cases and name the failing row in the message. Refusals arrive as ckExcept, which
// CodeOf and Validate turn into return codes so that success and failure compare alike. Attr
// entries only borrow their bytes, so the variables behind them must outlive the calls. A
// recurring rule is that a null pointer means no value, while a non-null pointer with length 0 is
// an empty value.
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// Adds nothing to its base and serves as the suite name. The base builds the globals anew around
// each test, so a test may delete the table without affecting the next one.
class AttributeTest : public ObjectModelTest {};

TEST_F(AttributeTest, ValueSetHoldsSixtyFourRowsAndFreesThemAtFinalisation)
{
    // The 64 rows are the 15 type and value pairs plus the 49 free rows that
    // EachValueRowAdmitsItsNumberAndEachFreeRowAnyValue spells out.
    EXPECT_EQ(IPKCSObject::ms_valueSet->size(), 64u);
    delete IPKCSObject::ms_valueSet;
    // The pointer must be cleared after the delete: the check below reads it, and the fixture's
    // teardown deletes it again, which does nothing on null.
    IPKCSObject::ms_valueSet = nullptr;
    CK_ULONG data = CKO_DATA;
    CK_ATTRIBUTE a = Attr(CKA_CLASS, &data, sizeof data);
    // Without the table nothing passes.
    EXPECT_FALSE(IPKCSObject::CheckAttributeValue(&a));
}

struct ValueCase {
    const char* what;
    CK_ATTRIBUTE_TYPE type;
    std::vector<unsigned char> bytes; // the value as given
    // Passes a null pointer instead of the bytes, which is a different case from an empty list of
    // bytes.
    bool nullValue;
    bool admitted;
};

std::vector<unsigned char> U64(uint64_t v)
{
    // Copies the number in the machine's own byte order, just as a caller's CK_ULONG lies in
    // memory.
    return std::vector<unsigned char>((unsigned char*)&v, (unsigned char*)&v + 8);
}
std::vector<unsigned char> U32(uint32_t v)
{
    return std::vector<unsigned char>((unsigned char*)&v, (unsigned char*)&v + 4);
}

TEST_F(AttributeTest, AllowedValuesCheckAdmitsOnlyListedValuesOfAReadableLength)
{
    // Class 5 is the first number after CKO_SECRET_KEY (4) and has no row. The value 0x100000001
    // passes because only its low 32 bits count, which leaves 1, CKO_CERTIFICATE. A class of 0
    // bytes is refused while a class with no value passes, so the check tells the two apart by the
    // pointer alone.
    const ValueCase cases[] = {
        {"class data", CKA_CLASS, U64(CKO_DATA), false, true},
        {"class secret key", CKA_CLASS, U64(CKO_SECRET_KEY), false, true},
        {"vendor class", CKA_CLASS, U64(0x80000000UL), false, true},
        {"class 5", CKA_CLASS, U64(5), false, false},
        {"class 4 bytes", CKA_CLASS, U32(CKO_CERTIFICATE), false, true},
        {"class 1 byte", CKA_CLASS, {1}, false, false},
        {"class 2 bytes", CKA_CLASS, {1, 0}, false, false},
        {"class 0 bytes", CKA_CLASS, {}, false, false},
        {"class 16 bytes", CKA_CLASS, std::vector<unsigned char>(16, 0), false, false},
        {"class no value", CKA_CLASS, {}, true, true},
        {"class high bits ignored", CKA_CLASS, U64(0x100000001UL), false, true},
        {"key type AES", CKA_KEY_TYPE, U64(CKK_AES), false, true},
        {"key type vendor", CKA_KEY_TYPE, U64(0x80000021UL), false, true},
        {"key type EC refused", CKA_KEY_TYPE, U64(CKK_EC), false, false},
        {"key type DSA refused", CKA_KEY_TYPE, U64(CKK_DSA), false, false},
        {"certificate X.509", CKA_CERTIFICATE_TYPE, U64(CKC_X_509), false, true},
        {"certificate WTLS refused", CKA_CERTIFICATE_TYPE, U64(CKC_WTLS), false, false},
        {"modulus bits any 8-byte value", CKA_MODULUS_BITS, U64(2048), false, true},
        {"modulus bits 1 byte", CKA_MODULUS_BITS, {8}, false, false},
        {"value length 4 bytes", CKA_VALUE_LEN, U32(16), false, true},
        {"value length 2 bytes", CKA_VALUE_LEN, {16, 0}, false, false},
        {"label any bytes", CKA_LABEL, {'a', 'b', 'c'}, false, true},
        {"protection flag", CKA_ZET_PROTECTED, {1}, false, true},
        {"creation data", CKA_ZET_CREATION_DATA, {1, 2, 3}, false, true},
        {"unknown type", 0x1234, {1}, false, false},
        {"EC point is known", CKA_EC_POINT, {4, 1}, false, true},
        {"CKA_HW_FEATURE_TYPE unknown", CKA_HW_FEATURE_TYPE, U64(1), false, false},
    };
    for (const ValueCase& c : cases) {
        CK_ATTRIBUTE a = Attr(c.type, c.nullValue ? nullptr : c.bytes.data(), c.bytes.size());
        // No reader may look past ulValueLen: give the bytes a buffer of exactly that size.
        std::vector<unsigned char> exact(c.bytes);
        // An empty vector may return null from data(), which would turn the "0 bytes" case into
        // the "no value" case with the opposite result. The address of the vector itself serves as
        // a non-null pointer that must not be read, since the length is 0.
        if (!c.nullValue)
            a.pValue = exact.empty() ? static_cast<void*>(&exact) : exact.data();
        EXPECT_EQ(IPKCSObject::CheckAttributeValue(&a), c.admitted) << c.what;
    }
}

// Every row of the table, written with the raw type and value numbers so that a wrong constant
// behind a name shows too: each value row admits its number (as 8 and as 4 bytes) and no
// neighbouring number, each free row admits any value of its type, and nothing else is in the set.
TEST_F(AttributeTest, EachValueRowAdmitsItsNumberAndEachFreeRowAnyValue)
{
    const struct {
        CK_ATTRIBUTE_TYPE type;
        std::vector<CK_ULONG> values;
    } valueRows[] = {
        {0x0, {0x0, 0x1, 0x2, 0x3, 0x4, 0x80000000UL}},
        {0x80, {0x0, 0x1, 0x80000000UL}},
        {0x100, {0x0, 0x13, 0x14, 0x15, 0x1F, 0x80000021UL}},
    };
    const CK_ATTRIBUTE_TYPE freeRows[] = {
        0x80000010UL, 0x80000011UL, 0x80000012UL, 0x80000013UL, 0x1,   0x2,   0x170, 0x3,   0x10,
        0x12,         0x11,         0x86,         0x101,        0x102, 0x81,  0x82,  0x84,  0x83,
        0x85,         0x110,        0x111,        0x10C,        0x163, 0x166, 0x104, 0x10A, 0x10B,
        0x106,        0x120,        0x121,        0x122,        0x103, 0x105, 0x108, 0x109, 0x107,
        0x162,        0x165,        0x164,        0x123,        0x124, 0x125, 0x126, 0x127, 0x128,
        0x161,        0x180,        0x181,        0x202,
    };
    const CAttributeValueSet& set = *IPKCSObject::ms_valueSet;
    size_t rows = 0;
    for (const auto& r : valueRows) {
        for (CK_ULONG v : r.values) {
            // Both widths need a variable of their own, because the attributes keep pointers to
            // them. A cast in the call would leave nothing to point to.
            const uint64_t v64 = v;
            const uint32_t v32 = static_cast<uint32_t>(v);
            CK_ATTRIBUTE as8 = Attr(r.type, &v64, 8), as4 = Attr(r.type, &v32, 4);
            EXPECT_TRUE(IPKCSObject::CheckAttributeValue(&as8)) << std::hex << r.type << " = " << v;
            EXPECT_TRUE(IPKCSObject::CheckAttributeValue(&as4))
                << std::hex << r.type << " = " << v << " as 4 bytes";
            // Probing the set directly shows that the value has a row of its own, which the
            // admission checks above cannot prove.
            EXPECT_EQ(set.count(as4), 1u)
                << std::hex << r.type << " = " << v << ": its own row of length 4";
            const uint64_t next = v + 1;
            CK_ATTRIBUTE neighbour = Attr(r.type, &next, 8);
            // A neighbour that is itself listed has to be skipped: class 0 leads to 1, which is
            // allowed, while class 4 leads to 5, which must be refused.
            if (std::find(r.values.begin(), r.values.end(), next) == r.values.end()) {
                EXPECT_FALSE(IPKCSObject::CheckAttributeValue(&neighbour))
                    << std::hex << r.type << " = " << next;
            }
            ++rows;
        }
    }
    EXPECT_EQ(rows, 15u);
    for (CK_ATTRIBUTE_TYPE t : freeRows) {
        // A free row is stored as the type with no value, so this probe finds that row and not a
        // row for one particular number.
        EXPECT_EQ(set.count(Attr(t, nullptr, 0)), 1u) << std::hex << t << ": a free row";
        const unsigned char any[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
        // Number-valued types get 8 bytes because they are read as a CK_ULONG; the others take 5
        // bytes, a length no number could have. A free row lifts the limit on the value but not on
        // the width, as the 3-byte attempt below shows.
        CK_ATTRIBUTE value = Attr(t, any, IsULongAttributeType(t) ? 8 : 5);
        EXPECT_TRUE(IPKCSObject::CheckAttributeValue(&value)) << std::hex << t;
        if (IsULongAttributeType(t)) {
            CK_ATTRIBUTE odd = Attr(t, any, 3);
            EXPECT_FALSE(IPKCSObject::CheckAttributeValue(&odd))
                << std::hex << t << ": a CK_ULONG of 3 bytes";
        }
    }
    // The rows counted above (15) and the free rows (49) must add up to the set's size. A row
    // added to the table therefore fails here until it is listed in this test as well.
    EXPECT_EQ(rows + sizeof freeRows / sizeof freeRows[0], set.size()) << "no row besides these";
    // The first three types have value rows and the other three have free rows, so being a number
    // does not depend on having a list of allowed values.
    const CK_ATTRIBUTE_TYPE ulongTypes[] = {0x0, 0x80, 0x100, 0x166, 0x121, 0x161};
    for (CK_ATTRIBUTE_TYPE t : ulongTypes)
        EXPECT_TRUE(IsULongAttributeType(t)) << std::hex << t;
    EXPECT_FALSE(IsULongAttributeType(0x11));
}

TEST_F(AttributeTest, HolderKeepsItsOwnCopyAndReusesOrRenewsItsBuffer)
{
    const char label[] = "abcdefgh";
    // The last argument asks for a maximum of 4, but the initial value has 8 bytes, so the maximum
    // becomes 8.
    CAttribute a(CKA_LABEL, ATTR_MODIFIABLE, label, 8, 4);
    EXPECT_EQ(a.MaximumLength(), 8u) << "the maximum grows to the initial length";
    EXPECT_NE(a.pValue, static_cast<const void*>(label));
    EXPECT_EQ(std::memcmp(a.pValue, label, 8), 0);
    EXPECT_TRUE(a.StoreInFile());
    EXPECT_EQ(a.RecordOffset(), 0u);

    void* before = a.pValue;
    // SetValue returns the maximum length and not the new value's length, hence 8 for a 3-byte
    // value. The buffer still has 8 bytes, and those from index 3 on must be zero so that "defgh"
    // does not linger behind "xyz".
    EXPECT_EQ(a.SetValue("xyz", 3), 8u);
    EXPECT_EQ(a.pValue, before) << "a shorter value keeps the buffer";
    EXPECT_EQ(a.ulValueLen, 3u);
    const unsigned char* bytes = static_cast<const unsigned char*>(a.pValue);
    EXPECT_EQ(std::string(bytes, bytes + 3), "xyz");
    for (int i = 3; i < 8; ++i)
        EXPECT_EQ(bytes[i], 0) << "what the old value leaves behind is wiped, byte " << i;

    // Ten bytes exceed the maximum of 8, so the holder needs a larger buffer and the maximum
    // follows to 10.
    EXPECT_EQ(a.SetValue("0123456789", 10), 10u) << "a longer value raises the maximum";
    EXPECT_EQ(a.ulValueLen, 10u);
    EXPECT_EQ(std::memcmp(a.pValue, "0123456789", 10), 0);

    a.SetValue(nullptr, 0);
    EXPECT_EQ(a.pValue, nullptr) << "no value holds no buffer";
    EXPECT_EQ(a.ulValueLen, 0u);

    // Null is accepted only together with length 0. With length 4 there would be nothing to copy
    // from, so the call throws.
    EXPECT_EQ(CodeOf([&] { a.SetValue(nullptr, 4); }), CKR_ATTRIBUTE_VALUE_INVALID)
        << "a length without bytes";

    a.SetValue("copy me", 7);
    // Offset 40 and a cleared flag differ from what a new holder starts with (0 and true), so a
    // copy that merely used the defaults would fail the checks below.
    a.SetRecordOffset(40);
    a.SetStoreInFile(false);
    CAttribute copy(a);
    EXPECT_NE(copy.pValue, a.pValue) << "a copy owns its own buffer";
    EXPECT_EQ(std::memcmp(copy.pValue, "copy me", 7), 0);
    EXPECT_EQ(copy.ulValueLen, 7u);
    EXPECT_EQ(copy.MaximumLength(), a.MaximumLength());
    EXPECT_EQ(copy.RecordOffset(), 40u);
    EXPECT_FALSE(copy.StoreInFile()) << "the store-in-file flag travels with a copy";
    EXPECT_EQ(copy.AccessFlags(), ATTR_MODIFIABLE);

    // A null value with length 4 reserves four zero bytes here, whereas SetValue refuses the same
    // pair. The requested maximum of 0 does not prevent it.
    CAttribute reserved(CKA_VALUE, 0, nullptr, 4, 0);
    ASSERT_NE(reserved.pValue, nullptr);
    EXPECT_EQ(std::memcmp(reserved.pValue, "\0\0\0\0", 4), 0)
        << "no value given: the buffer stays zeroed";
}

// The two results are kept apart because the two calls can disagree on one length: an empty flag
// can be set but makes ShouldBeEnlarged throw, and a 2-byte class is refused by SetValue while
// ShouldBeEnlarged just returns false.
struct LengthCase {
    const char* what;
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG maximum;
    unsigned long length;
    CK_RV setValue; // result of CFixedAttribute::SetValue
    int enlarge;    // ShouldBeEnlarged: 0 false, 1 true, -1 ckeAttributeValueInvalid
};

TEST_F(AttributeTest, FixedHoldersRefuseLengthsTheyCannotHold)
{
    const LengthCase cases[] = {
        {"flag, one byte", CKA_TOKEN, 1, 1, CKR_OK, 0},
        {"flag, two bytes", CKA_TOKEN, 1, 2, CKR_ATTRIBUTE_VALUE_INVALID, -1},
        {"flag, empty", CKA_TOKEN, 1, 0, CKR_OK, -1},
        {"date, eight bytes", CKA_START_DATE, 8, 8, CKR_OK, 0},
        {"date, seven bytes", CKA_START_DATE, 8, 7, CKR_ATTRIBUTE_VALUE_INVALID, -1},
        {"hash, twenty bytes", CKA_ZET_OBJECT_HASH, 20, 20, CKR_OK, 0},
        {"hash, nineteen bytes", CKA_ZET_OBJECT_HASH, 20, 19, CKR_ATTRIBUTE_VALUE_INVALID, -1},
        {"class, eight bytes", CKA_CLASS, 8, 8, CKR_OK, 0},
        {"class, four bytes", CKA_CLASS, 8, 4, CKR_OK, 0},
        {"class, one byte", CKA_CLASS, 8, 1, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {"class, two bytes", CKA_CLASS, 8, 2, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {"class, sixteen bytes", CKA_CLASS, 8, 16, CKR_ATTRIBUTE_VALUE_INVALID, 0},
    };
    // The source is longer than any length in the table, so no case reads past it. Its ones differ
    // from the initial sevens, which lets the comparison below notice a refused value that was
    // written anyway.
    const unsigned char source[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (const LengthCase& c : cases) {
        const unsigned char initial[20] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                           7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
        // Each case starts with a new holder filled to its maximum, so an earlier result cannot
        // influence it.
        CFixedAttribute a(c.type, 0, initial, c.maximum, c.maximum);
        EXPECT_EQ(CodeOf([&] { a.SetValue(source, c.length); }), c.setValue) << c.what;
        if (c.setValue == CKR_OK) {
            EXPECT_EQ(a.ulValueLen, c.length) << c.what;
        } else {
            EXPECT_EQ(a.ulValueLen, c.maximum)
                << c.what << ": a refused length leaves the holder unchanged";
            EXPECT_EQ(std::memcmp(a.pValue, initial, c.maximum), 0) << c.what;
        }
        EXPECT_EQ(a.MaximumLength(), c.maximum)
            << c.what << ": the maximum of a fixed holder never changes";
        // The value -1 stands for a throw, so it cannot be compared as a bool like the other two
        // results.
        if (c.enlarge == -1)
            EXPECT_EQ(CodeOf([&] { a.ShouldBeEnlarged(c.length); }), CKR_ATTRIBUTE_VALUE_INVALID)
                << c.what;
        else
            EXPECT_EQ(a.ShouldBeEnlarged(c.length), c.enlarge == 1) << c.what;
    }

    // An open holder compares the length with its maximum: 4 bytes fit into 4, and 5 do not. A
    // number-valued type answers false even for 100 bytes, and it is SetValue that turns down a
    // wrong width.
    CAttribute open(CKA_LABEL, 0, nullptr, 0, 4);
    EXPECT_FALSE(open.ShouldBeEnlarged(4));
    EXPECT_TRUE(open.ShouldBeEnlarged(5));
    CAttribute bits(CKA_MODULUS_BITS, 0, nullptr, 0, 8);
    EXPECT_FALSE(bits.ShouldBeEnlarged(100)) << "CK_ULONG-valued types are never enlarged";
    EXPECT_EQ(CodeOf([&] { bits.SetValue(source, 3); }), CKR_ATTRIBUTE_VALUE_INVALID)
        << "open CK_ULONG holder, 3 bytes";
}

TEST_F(AttributeTest, ComparisonOrdersByTypeValueAndBytesAndMatchingReadsNumbers)
{
    unsigned char ab[] = {'a', 'b'}, ac[] = {'a', 'c'}, abc[] = {'a', 'b', 'c'};
    // The type decides first: CKA_LABEL (0x3) sorts before CKA_ID (0x102) with the same bytes.
    // Within a type, a missing value sorts before a present one, and two missing values are equal
    // whatever their lengths, here 3 and 7. In the last row only the first 2 bytes of "abc" count,
    // so it equals "ab".
    struct {
        CK_ATTRIBUTE a, b;
        int expected;
    } cmp[] = {
        {Attr(CKA_LABEL, ab, 2), Attr(CKA_ID, ab, 2), -1},
        {Attr(CKA_ID, ab, 2), Attr(CKA_LABEL, ab, 2), 1},
        {Attr(CKA_LABEL, nullptr, 3), Attr(CKA_LABEL, nullptr, 7), 0},
        {Attr(CKA_LABEL, nullptr, 0), Attr(CKA_LABEL, ab, 2), -1},
        {Attr(CKA_LABEL, ab, 2), Attr(CKA_LABEL, nullptr, 0), 1},
        {Attr(CKA_LABEL, ab, 2), Attr(CKA_LABEL, abc, 3), -1},
        {Attr(CKA_LABEL, ab, 2), Attr(CKA_LABEL, ac, 2), -1},
        {Attr(CKA_LABEL, ac, 2), Attr(CKA_LABEL, ab, 2), 1},
        {Attr(CKA_LABEL, ab, 2), Attr(CKA_LABEL, abc, 2), 0},
    };
    for (const auto& c : cmp) {
        // The operators are checked against the same expected sign, so they cannot drift away from
        // CompCkAttrib and give containers a different order.
        EXPECT_EQ(CompCkAttrib(c.a, c.b), c.expected);
        EXPECT_EQ(c.a < c.b, c.expected < 0);
        EXPECT_EQ(c.a == c.b, c.expected == 0);
        EXPECT_EQ(c.a != c.b, c.expected != 0);
    }

    uint32_t row32 = CKO_PRIVATE_KEY;
    uint64_t v64 = CKO_PRIVATE_KEY, other = CKO_PUBLIC_KEY;
    uint32_t v32 = CKO_PRIVATE_KEY;
    // Holds the same number as the row, so only its width can make the match fail. Reading it as 4
    // or 8 bytes would run past the variable.
    unsigned char oneByte = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE row = Attr(CKA_CLASS, &row32, 4);
    EXPECT_TRUE(Matching(Attr(CKA_CLASS, &v64, 8), row));
    EXPECT_TRUE(Matching(Attr(CKA_CLASS, &v32, 4), row)) << "a 4-byte CK_ULONG matches its row";
    EXPECT_FALSE(Matching(Attr(CKA_CLASS, &oneByte, 1), row))
        << "a 1-byte CK_ULONG is never read as 4 or 8";
    EXPECT_FALSE(Matching(Attr(CKA_CLASS, &other, 8), row));
    EXPECT_FALSE(Matching(Attr(CKA_KEY_TYPE, &v64, 8), row));
    EXPECT_TRUE(Matching(Attr(CKA_CLASS, nullptr, 0), row))
        << "the probe {type, no value} matches any row";
    EXPECT_TRUE(Matching(Attr(CKA_LABEL, ab, 2), Attr(CKA_LABEL, ab, 2)));
    EXPECT_FALSE(Matching(Attr(CKA_LABEL, ab, 2), Attr(CKA_LABEL, abc, 3)));
}

TEST_F(AttributeTest, ValueEqualNeedsAValueOfTheExactWidth)
{
    CK_BBOOL f = CK_FALSE;
    CK_ULONG n = 5;
    int i = 5;
    CK_ATTRIBUTE flag = Attr(CKA_SENSITIVE, &f, 1);
    EXPECT_TRUE(ValueEqual<unsigned char>(&flag, CK_FALSE));
    EXPECT_FALSE(ValueEqual<unsigned char>(&flag, CK_TRUE));
    EXPECT_FALSE(ValueEqual<unsigned char>(nullptr, CK_FALSE))
        << "a missing attribute is not FALSE";
    // Has a plausible length but no bytes; the comparison must return false without following the
    // pointer.
    CK_ATTRIBUTE empty = Attr(CKA_SENSITIVE, nullptr, 1);
    EXPECT_FALSE(ValueEqual<unsigned char>(&empty, CK_FALSE));
    CK_ATTRIBUTE ul = Attr(CKA_VALUE_LEN, &n, sizeof n);
    EXPECT_TRUE(ValueEqual<unsigned long>(&ul, 5UL));
    // The value is 5 in both, but the attribute has 8 bytes and an int has 4. On a little-endian
    // machine the first 4 bytes would even read as 5, so the width check is what makes this false.
    EXPECT_FALSE(ValueEqual<int>(&ul, 5));
    CK_ATTRIBUTE in = Attr(CKA_VALUE_LEN, &i, sizeof i);
    EXPECT_TRUE(ValueEqual<int>(&in, 5));
}

// Runs the template check over a fresh data object.
CK_RV Validate(CPKCSObject& obj, const std::vector<CK_ATTRIBUTE>& t, int mode,
               unsigned long* consumed = nullptr)
{
    try {
        // The count is passed on only when the call returns. After a throw the caller's variable
        // keeps its earlier value.
        unsigned long n = obj.ValidateAndInitialize(t.data(), t.size(), mode);
        if (consumed)
            *consumed = n;
    } catch (const ckExcept& e) {
        return e.code;
    }
    return CKR_OK;
}

TEST_F(AttributeTest, TemplatesWithMissingForbiddenConflictingOrInvalidEntriesAreRefused)
{
    // The variable data also serves as the key type in the public key cases: CKO_DATA and CKK_RSA
    // are both 0. Changing its value would break those rows too.
    CK_ULONG data = CKO_DATA, bad = 5, key = CKO_PUBLIC_KEY, bits = 1024;
    unsigned char two[2] = {1, 1};
    unsigned char mod[4] = {1, 2, 3, 4}, exp[3] = {1, 0, 1};
    // Mode 0 is creation and mode 1 is generation, and they demand different entries: creation
    // needs the class and the modulus, generation needs the modulus bits and the exponent and
    // forbids the modulus. Equal duplicates are each counted as consumed, hence 3, and a type
    // foreign to the object is left uncounted instead of refused, hence 1 of 2. Two empty classes
    // count as equal, so the result is an invalid value and not an inconsistent template.
    struct Case {
        const char* what;
        int objectKind; // 0 data object, 1 RSA public key
        std::vector<CK_ATTRIBUTE> templ;
        int mode;
        CK_RV expected;
        unsigned long consumed;
    } cases[] = {
        {"class only", 0, {Attr(CKA_CLASS, &data, 8)}, 0, CKR_OK, 1},
        {"class missing", 0, {Attr(CKA_LABEL, "l", 1)}, 0, CKR_TEMPLATE_INCOMPLETE, 0},
        {"duplicate equal",
         0,
         {Attr(CKA_CLASS, &data, 8), Attr(CKA_LABEL, "l", 1), Attr(CKA_LABEL, "l", 1)},
         0,
         CKR_OK,
         3},
        {"duplicate differing bytes",
         0,
         {Attr(CKA_CLASS, &data, 8), Attr(CKA_LABEL, "l", 1), Attr(CKA_LABEL, "m", 1)},
         0,
         CKR_TEMPLATE_INCONSISTENT,
         0},
        {"duplicate differing length",
         0,
         {Attr(CKA_CLASS, &data, 8), Attr(CKA_LABEL, "l", 1), Attr(CKA_LABEL, "ll", 2)},
         0,
         CKR_TEMPLATE_INCONSISTENT,
         0},
        {"class not admitted", 0, {Attr(CKA_CLASS, &bad, 8)}, 0, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {"class 2 bytes", 0, {Attr(CKA_CLASS, &data, 2)}, 0, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {"class 0 bytes", 0, {Attr(CKA_CLASS, &data, 0)}, 0, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {"class without value",
         0,
         {Attr(CKA_CLASS, nullptr, 0)},
         0,
         CKR_ATTRIBUTE_VALUE_INVALID,
         0},
        {"class twice, both empty",
         0,
         {Attr(CKA_CLASS, &data, 0), Attr(CKA_CLASS, &bad, 0)},
         0,
         CKR_ATTRIBUTE_VALUE_INVALID,
         0},
        {"flag 2 bytes",
         0,
         {Attr(CKA_CLASS, &data, 8), Attr(CKA_TOKEN, two, 2)},
         0,
         CKR_ATTRIBUTE_VALUE_INVALID,
         0},
        {"flag empty", 0, {Attr(CKA_CLASS, &data, 8), Attr(CKA_TOKEN, two, 0)}, 0, CKR_OK, 2},
        {"foreign type not consumed",
         0,
         {Attr(CKA_CLASS, &data, 8), Attr(CKA_MODULUS, mod, 4)},
         0,
         CKR_OK,
         1},
        {"create: modulus required",
         1,
         {Attr(CKA_CLASS, &key, 8), Attr(CKA_KEY_TYPE, &data, 8)},
         0,
         CKR_TEMPLATE_INCOMPLETE,
         0},
        {"create: modulus bits forbidden",
         1,
         {Attr(CKA_CLASS, &key, 8), Attr(CKA_KEY_TYPE, &data, 8), Attr(CKA_MODULUS, mod, 4),
          Attr(CKA_MODULUS_BITS, &bits, 8)},
         0,
         CKR_TEMPLATE_INCONSISTENT,
         0},
        {"create: local forbidden",
         1,
         {Attr(CKA_CLASS, &key, 8), Attr(CKA_KEY_TYPE, &data, 8), Attr(CKA_MODULUS, mod, 4),
          Attr(CKA_PUBLIC_EXPONENT, exp, 3), Attr(CKA_LOCAL, two, 1)},
         0,
         CKR_TEMPLATE_INCONSISTENT,
         0},
        {"generate: bits and exponent",
         1,
         {Attr(CKA_MODULUS_BITS, &bits, 8), Attr(CKA_PUBLIC_EXPONENT, exp, 3)},
         1,
         CKR_OK,
         2},
        {"generate: modulus bits 0 bytes",
         1,
         {Attr(CKA_MODULUS_BITS, &bits, 0), Attr(CKA_PUBLIC_EXPONENT, exp, 3)},
         1,
         CKR_ATTRIBUTE_VALUE_INVALID,
         0},
        {"generate: exponent required",
         1,
         {Attr(CKA_MODULUS_BITS, &bits, 8)},
         1,
         CKR_TEMPLATE_INCOMPLETE,
         0},
        {"generate: modulus forbidden",
         1,
         {Attr(CKA_MODULUS_BITS, &bits, 8), Attr(CKA_PUBLIC_EXPONENT, exp, 3),
          Attr(CKA_MODULUS, mod, 4)},
         1,
         CKR_TEMPLATE_INCONSISTENT,
         0},
    };
    for (Case& c : cases) {
        // The cast gives both branches of the conditional a common type; two unrelated derived
        // pointers would not compile. Each case gets a new object, since a successful template
        // changes it.
        CPKCSObject* obj = c.objectKind == 0
                               ? static_cast<CPKCSObject*>(new CDataPKCSObject(false, nullptr))
                               : new CRSAPublicKeyPKCSObject(false, nullptr);
        unsigned long consumed = 0;
        EXPECT_EQ(Validate(*obj, c.templ, c.mode, &consumed), c.expected) << c.what;
        // The count means something only on success, so refused rows carry a 0 that is not
        // compared.
        if (c.expected == CKR_OK) {
            EXPECT_EQ(consumed, c.consumed) << c.what;
        }
        delete obj;
    }
}

TEST_F(AttributeTest, FailedTemplateLeavesEveryHolderAsItWas)
{
    CDataPKCSObject obj(false, nullptr);
    CK_ULONG data = CKO_DATA, bad = 5;
    unsigned char two[2] = {1, 1};
    // The label sorts after the class, the token flag before the label: each failing entry is
    // met after some holders were already visited.
    const std::vector<std::vector<CK_ATTRIBUTE>> failing = {
        {Attr(CKA_LABEL, "new label", 9), Attr(CKA_CLASS, &bad, 8)},
        {Attr(CKA_CLASS, &data, 8), Attr(CKA_LABEL, "new label", 9),
         Attr(CKA_APPLICATION, "app", 3), Attr(CKA_ZET_OBJECT_HASH, two, 2)},
        {Attr(CKA_CLASS, &data, 8), Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_VALUE, "v", 1),
         Attr(CKA_VALUE, "w", 1)},
        {Attr(CKA_LABEL, "new label", 9), Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_CLASS, &data, 0)},
    };
    // The same object goes through all the failing templates, so a value left behind by one of
    // them would still show after the next.
    for (const auto& t : failing) {
        EXPECT_NE(Validate(obj, t, 0), CKR_OK);
        EXPECT_EQ(obj.GetAttribute(CKA_CLASS)->ulValueLen, 0u);
        EXPECT_EQ(obj.GetAttribute(CKA_LABEL)->ulValueLen, 0u);
        EXPECT_EQ(obj.GetAttribute(CKA_APPLICATION)->ulValueLen, 0u);
        // The token flag has a value from the start, so it is compared with its default FALSE; two
        // of the templates try to set it to TRUE.
        EXPECT_TRUE(ValueEqual<unsigned char>(&obj.GetAttribute(CKA_TOKEN)->ckAttrib(), CK_FALSE));
    }
    // The object must still accept a good template after all the refusals, which also proves that
    // the label could have been set.
    EXPECT_EQ(Validate(obj, {Attr(CKA_CLASS, &data, 8), Attr(CKA_LABEL, "new label", 9)}, 0),
              CKR_OK);
    EXPECT_EQ(obj.GetAttribute(CKA_LABEL)->ulValueLen, 9u);
}

TEST_F(AttributeTest, CreationTemplateRefusesAClassWithoutItsBytesAsTheValueCheckDoes)
{
    CK_ULONG data = CKO_DATA;
    const CK_ATTRIBUTE emptyClass = Attr(CKA_CLASS, &data, 0);
    ASSERT_FALSE(IPKCSObject::CheckAttributeValue(&emptyClass));
    // The value check by itself admits a class with a null pointer, as a search probe needs, but
    // creation has to know the class and refuses both forms. The label comes along to show that a
    // valid entry is not applied either.
    for (const CK_ATTRIBUTE& entry : {emptyClass, Attr(CKA_CLASS, nullptr, 0)}) {
        CDataPKCSObject obj(false, nullptr);
        EXPECT_EQ(Validate(obj, {entry, Attr(CKA_LABEL, "l", 1)}, 0), CKR_ATTRIBUTE_VALUE_INVALID)
            << "class value " << (entry.pValue ? "empty" : "missing");
        EXPECT_EQ(obj.GetAttribute(CKA_CLASS)->pValue, nullptr) << "the class stays unset";
        EXPECT_EQ(obj.GetAttribute(CKA_LABEL)->pValue, nullptr) << "and so does everything else";
    }
}

// One way of giving a holder a zero-length value.
struct EmptyingCase {
    const char* what;
    CK_ATTRIBUTE_TYPE type;
    std::function<CAttribute*(CDataPKCSObject&)> empty; // returns the emptied holder
};

TEST_F(AttributeTest, EmptiedValueStaysDistinctFromNoValue)
{
    // One real byte gives a non-null address to pair with length 0. Its value is not zero, so a
    // copied byte would be noticeable. Being static, it can be used in the lambdas without a
    // capture.
    static const unsigned char nothing[1] = {0xEE};
    CK_ULONG data = CKO_DATA;
    // Owns the holder made by the copy case, because the lambda returns a bare pointer that is
    // still used after it has ended. The other cases return holders that belong to the object.
    std::vector<std::unique_ptr<CAttribute>> copies;
    const EmptyingCase cases[] = {
        {"SetValue on a holder with a value", CKA_LABEL,
         [](CDataPKCSObject& o) {
             CAttribute* a = o.GetAttribute(CKA_LABEL);
             a->SetValue("abc", 3);
             a->SetValue(nothing, 0);
             return a;
         }},
        {"SetValue on a holder without a value", CKA_LABEL,
         [](CDataPKCSObject& o) {
             CAttribute* a = o.GetAttribute(CKA_LABEL);
             a->SetValue(nothing, 0);
             return a;
         }},
        {"SetValue on a flag", CKA_TOKEN,
         [](CDataPKCSObject& o) {
             CAttribute* a = o.GetAttribute(CKA_TOKEN);
             a->SetValue(nothing, 0);
             return a;
         }},
        {"SetAttributesInMemory", CKA_LABEL,
         [](CDataPKCSObject& o) {
             o.GetAttribute(CKA_LABEL)->SetValue("abc", 3);
             const CK_ATTRIBUTE t[] = {Attr(CKA_LABEL, nothing, 0)};
             o.SetAttributesInMemory(t, 1);
             return o.GetAttribute(CKA_LABEL);
         }},
        {"creation template", CKA_APPLICATION,
         [&data](CDataPKCSObject& o) {
             // The class entry is there only because a creation template is refused without it.
             const std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &data, sizeof data),
                                                  Attr(CKA_APPLICATION, nothing, 0)};
             EXPECT_EQ(Validate(o, t, 0), CKR_OK);
             return o.GetAttribute(CKA_APPLICATION);
         }},
        {"copy of an emptied holder", CKA_LABEL,
         [&copies](CDataPKCSObject& o) {
             CAttribute* a = o.GetAttribute(CKA_LABEL);
             a->SetValue(nothing, 0);
             copies.emplace_back(new CAttribute(*a));
             return copies.back().get();
         }},
    };
    for (const EmptyingCase& c : cases) {
        CDataPKCSObject obj(false, nullptr);
        CAttribute* a = c.empty(obj);
        const CK_ATTRIBUTE emptySearch = Attr(c.type, nothing, 0);
        const CK_ATTRIBUTE missing = Attr(c.type, nullptr, 0);
        const CK_ATTRIBUTE someValue = Attr(c.type, "x", 1);
        // The non-null pointer is the only thing that separates an empty value from a missing one,
        // since both have length 0. The checks below depend on it.
        EXPECT_NE(a->pValue, nullptr) << c.what;
        EXPECT_EQ(a->ulValueLen, 0u) << c.what;
        EXPECT_EQ(CompCkAttrib(a->ckAttrib(), emptySearch), 0) << c.what;
        EXPECT_TRUE(a->ckAttrib() == emptySearch) << c.what;
        // The result is 1 because a present value, even an empty one, sorts after a missing one.
        EXPECT_EQ(CompCkAttrib(a->ckAttrib(), missing), 1) << c.what;
        EXPECT_TRUE(a->ckAttrib() != missing) << c.what;
        // Matching treats a null pointer on the left as a probe that fits any value. If emptying a
        // holder dropped its pointer, the object would turn up in every search on this type.
        EXPECT_FALSE(Matching(a->ckAttrib(), someValue))
            << c.what << ": a search for a value does not find an empty one";
        EXPECT_TRUE(Matching(a->ckAttrib(), emptySearch)) << c.what;

        // The same length with a null pointer takes the holder back to no value, and it then
        // compares equal to the missing attribute.
        a->SetValue(nullptr, 0);
        EXPECT_EQ(a->pValue, nullptr) << c.what << ": a null value of length 0 is no value";
        EXPECT_EQ(CompCkAttrib(a->ckAttrib(), missing), 0) << c.what;
    }
}

TEST_F(AttributeTest, FunctorCountsThroughTheCopyTheIterationReturns)
{
    CDataPKCSObject obj(false, nullptr);
    CK_ULONG data = CKO_DATA;
    std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &data, 8), Attr(CKA_LABEL, "l", 1),
                                   Attr(CKA_MODULUS, "m", 1)};
    // std::for_each takes the functor by value and returns its own copy, so the count is found
    // only in the returned object. The last argument, false, makes this a pass that checks without
    // writing; leaving it out, as below, applies the values.
    CValidatorAndInitiator check =
        std::for_each(obj.begin(), obj.end(), CValidatorAndInitiator(t.data(), t.size(), 0, false));
    EXPECT_EQ(check.Consumed(), 2u) << "the modulus is no attribute of a data object";
    EXPECT_EQ(obj.GetAttribute(CKA_LABEL)->ulValueLen, 0u) << "checking changes nothing";
    CValidatorAndInitiator apply =
        std::for_each(obj.begin(), obj.end(), CValidatorAndInitiator(t.data(), t.size(), 0));
    // Both passes must count the same 2 entries, the class and the label, so a count from the
    // checking pass also holds for the applying one.
    EXPECT_EQ(apply.Consumed(), 2u);
    EXPECT_EQ(obj.GetAttribute(CKA_LABEL)->ulValueLen, 1u);
}

TEST_F(AttributeTest, SetAttributesInMemoryIsAllOrNothing)
{
    CDataPKCSObject obj(false, nullptr);
    obj.GetAttribute(CKA_LABEL)->SetValue("old", 3);
    unsigned char two[2] = {1, 1};
    unsigned char modulus[2] = {1, 2};
    struct {
        const char* what;
        std::vector<CK_ATTRIBUTE> templ;
        CK_RV expected;
    } failing[] = {
        {"type the class lacks",
         {Attr(CKA_LABEL, "new", 3), Attr(CKA_MODULUS, modulus, 2)},
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"flag of two bytes",
         {Attr(CKA_LABEL, "a much longer label", 19), Attr(CKA_PRIVATE, two, 2)},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"length without value",
         {Attr(CKA_VALUE, "v", 1), Attr(CKA_LABEL, nullptr, 5)},
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (auto& c : failing) {
        EXPECT_EQ(CodeOf([&] { obj.SetAttributesInMemory(c.templ.data(), c.templ.size()); }),
                  c.expected)
            << c.what;
        const CAttribute* label = obj.GetAttribute(CKA_LABEL);
        EXPECT_EQ(std::string(static_cast<const char*>(label->pValue), label->ulValueLen), "old")
            << c.what;
        EXPECT_EQ(obj.GetAttribute(CKA_VALUE)->ulValueLen, 0u) << c.what;
        // The second template tries to change the private flag; the object staying public shows
        // that the flag was not touched.
        EXPECT_TRUE(obj.IsPublic()) << c.what;
    }

    // The label appears twice with different values. A creation template is refused for that, but
    // here the entries take effect in order, and the 26-byte label replaces "first".
    std::vector<CK_ATTRIBUTE> ok = {Attr(CKA_LABEL, "first", 5), Attr(CKA_PRIVATE, &kTrue, 1),
                                    Attr(CKA_VALUE, "value", 5),
                                    Attr(CKA_LABEL, "a label longer than before", 26)};
    EXPECT_EQ(CodeOf([&] { obj.SetAttributesInMemory(ok.data(), ok.size()); }), CKR_OK);
    const CAttribute* label = obj.GetAttribute(CKA_LABEL);
    EXPECT_EQ(std::string(static_cast<const char*>(label->pValue), label->ulValueLen),
              "a label longer than before")
        << "the last entry of a type wins";
    EXPECT_TRUE(obj.IsPrivate());
    EXPECT_EQ(obj.GetAttribute(CKA_VALUE)->ulValueLen, 5u);
    (void)kFalse;
}

} // namespace
