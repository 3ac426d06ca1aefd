// TLV encoding and decoding, and the key-data records built on it.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "card/commands/TLV.h"
#include "card/commands/TLVRecords.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes the object into a fresh buffer and hands back a copy of the octets. It also compares the
// written size with GetSizeInOctets(), so a test that goes through here checks an object's
// announced size along with its bytes.
Bytes Encoded(const WritableObject& object)
{
    TLVBuffer buffer;
    object.Encode(buffer);
    EXPECT_EQ(buffer.GetSize(), object.GetSizeInOctets());
    return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetSize());
}

// Makes n bytes counting up from first: Seq(4, 0x10) is 10 11 12 13. The cast wraps after 0xFF, so
// in Seq(258) index 255 holds 00 and index 256 starts again at 01.
Bytes Seq(std::size_t n, uint8_t first = 1)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two primitive children of a constructed object, as a test record.
class TwoChildren : public TLVDataObject {
public:
    // Both children have a minimum of 0, so either may be set to an empty string. The maxima
    // default to 8 and are raised by tests that need long content.
    TwoChildren(int tagA, int tagB, int32_t maxA = 8, int32_t maxB = 8)
        : TLVDataObject(constructed), m_a(0, maxA), m_b(0, maxB), m_tagA(tagA), m_tagB(tagB)
    {
        SetTag(TLVTag(0x62));
        // This must run in the constructor body, once m_a, m_b and both tag numbers are
        // initialised, because AddElements() reads all four. A virtual call made here reaches this
        // class's own version, not one in a further derived class.
        AddElements();
    }
    void AddElements() override
    {
        // The order of these two calls is the order on the wire. Tests set m_a and m_b after
        // construction and expect the new values in the encoding, so the parent has to work on the
        // members themselves and not on copies taken here.
        AddElement(m_a, m_tagA);
        AddElement(m_b, m_tagB);
    }
    TLVDynamicStringObject m_a, m_b;
    int m_tagA, m_tagB;
};

TEST(TlvEncoding, TagsAndLengths)
{
    struct TagCase {
        int tag;
        Bytes bytes;
        uint32_t number;
    };
    // The numeric value alone decides the width: up to 0xFF a tag is one octet, from 0x100 it is
    // two with the high octet first. 0xFF and 0x100 sit on either side of that switch.
    for (const TagCase& c : std::vector<TagCase>{{0x83, {0x83}, 0x83},
                                                 {0x5F2D, {0x5F, 0x2D}, 0x5F2D},
                                                 {0x00, {0x00}, 0},
                                                 {0xFF, {0xFF}, 0xFF},
                                                 {0x100, {0x01, 0x00}, 0x100}}) {
        TLVTag tag(static_cast<int16_t>(c.tag));
        EXPECT_EQ(Encoded(tag), c.bytes) << std::hex << c.tag;
        EXPECT_EQ(tag.GetNumber(), c.number);
    }
    // Tags order by number, so the one-octet 0x83 comes before 0x5F2D. Both directions are
    // checked, since a comparison that returned true for everything would pass the first line.
    EXPECT_TRUE(TLVTag(0x83) < TLVTag(0x5F2D));
    EXPECT_FALSE(TLVTag(0x5F2D) < TLVTag(0x83));

    struct LengthCase {
        uint32_t length;
        Bytes bytes;
    };
    // The rows sit at the edges of each form: 127 is the last single octet, 128 to 254 take 81 and
    // one octet, and 255 already moves to 82 with two octets. The two-octet form carries the low
    // 16 bits, so 0x10102 is written as 01 02.
    for (const LengthCase& c : std::vector<LengthCase>{{0, {0x00}},
                                                       {127, {0x7F}},
                                                       {128, {0x81, 0x80}},
                                                       {254, {0x81, 0xFE}},
                                                       {255, {0x82, 0x00, 0xFF}},
                                                       {256, {0x82, 0x01, 0x00}},
                                                       {65535, {0x82, 0xFF, 0xFF}},
                                                       {0x10102, {0x82, 0x01, 0x02}}}) {
        EXPECT_EQ(Encoded(TLVLength(c.length)), c.bytes) << c.length;
    }
}

TEST(TlvEncoding, PrimitiveAndConstructedObjects)
{
    TLVDynamicStringObject primitive(0, 8);
    primitive.SetTag(TLVTag(0x81));
    EXPECT_EQ(Encoded(primitive),
              Bytes({0x81, 0x08, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20}))
        << "a value never set is its maximum in spaces";
    const Bytes three = {0xA1, 0xA2, 0xA3};
    // Setting three bytes shortens the object to length 03. The space filling seen above belongs
    // to a value that was never set and does not pad a short one up to the maximum.
    primitive.SetString(three.data(), 3);
    EXPECT_EQ(Encoded(primitive), Bytes({0x81, 0x03, 0xA1, 0xA2, 0xA3}));

    // Children in the order they were added, whatever their tag numbers.
    TwoChildren record(0x83, 0x81);
    const uint8_t v = 0x55, w[2] = {0x66, 0x77};
    record.m_a.SetString(&v, 1);
    record.m_b.SetString(w, 2);
    // The parent's length is the sum of its whole children, headers included: 83 01 55 is 3 octets
    // and 81 02 66 77 is 4, which gives 07.
    EXPECT_EQ(Encoded(record), Bytes({0x62, 0x07, 0x83, 0x01, 0x55, 0x81, 0x02, 0x66, 0x77}));

    // A duplicate tag is encoded twice; the parent's length counts both.
    TwoChildren twice(0x81, 0x81);
    twice.m_a.SetString(&v, 1);
    twice.m_b.SetString(w, 2);
    EXPECT_EQ(Encoded(twice), Bytes({0x62, 0x07, 0x81, 0x01, 0x55, 0x81, 0x02, 0x66, 0x77}));

    // Long content: the parent's length switches to two and three octets with its children.
    TwoChildren big(0x90, 0x91, 300, 300);
    const Bytes hundred = Seq(100), twoHundred = Seq(200);
    big.m_a.SetString(hundred.data(), 100);
    big.m_b.SetString(twoHundred.data(), 200);
    const Bytes bigBytes = Encoded(big);
    // The first child takes 1 + 1 + 100 = 102 octets. The second needs a two-octet length (81 C8),
    // so it takes 1 + 2 + 200 = 203. Together that is 305, or 0x0131, which no longer fits the 81
    // form.
    EXPECT_EQ(Bytes(bigBytes.begin(), bigBytes.begin() + 4), Bytes({0x62, 0x82, 0x01, 0x31}));
    EXPECT_EQ(bigBytes.size(), 4u + 2 + 100 + 3 + 200);
}

TEST(TlvEncoding, StringBounds)
{
    // The arguments are the minimum and the maximum. The minimum must be zero or more and strictly
    // below the maximum, so even an equal pair such as 5, 5 is refused.
    EXPECT_THROW(TLVDynamicStringValue(5, 5), TLVDynamicStringValue::IllegalSizeClass);
    EXPECT_THROW(TLVDynamicStringValue(-1, 4), TLVDynamicStringValue::IllegalSizeClass);
    EXPECT_THROW(TLVDynamicStringValue(6, 5), TLVDynamicStringValue::IllegalSizeClass);

    TLVDynamicStringValue value(1, 8);
    const Bytes good = Seq(4), nine = Seq(9);
    value.SetString(good.data(), 4);
    try {
        // Nine bytes exceed the maximum of 8. The length has to be tested before anything is
        // stored, or the four good bytes would be lost.
        value.SetString(nine.data(), 9);
        ADD_FAILURE() << "9 bytes accepted";
    } catch (const TLVError&) {
    }
    EXPECT_EQ(Encoded(value), good) << "a refused long string keeps the old value";
    // Zero bytes fall below the minimum of 1. Unlike the overlong case, the old value is gone once
    // this throws, so a caller that catches the error cannot go on using the earlier content.
    EXPECT_THROW(value.SetString(nullptr, 0), TLVDynamicStringValue::IllegalSizeClass);
    EXPECT_EQ(value.GetCurrentSize(), 0u) << "a short string is stored before it is refused";
    EXPECT_TRUE(Encoded(value).empty());
}

// Wraps a record's constructor in a plain function with one common signature, so that a table can
// hold a pointer for each record type. An exception from the constructor passes straight through
// to the caller.
template <class Record>
Bytes EncodeValue(const uint8_t* data, uint32_t length)
{
    return Encoded(Record(data, length));
}

// The value records: bounds and own tags.
TEST(TlvRecords, ValueRecordBounds)
{
    struct Case {
        const char* name;
        Bytes (*make)(const uint8_t*, uint32_t);
        uint32_t minimum, maximum;
        uint8_t tag;
    };
    // Each row gives the accepted minimum and maximum and the tag expected in the first octet.
    // Rows with 0x00 expect a literal 00 there; the tag octet is not left out.
    const std::vector<Case> cases = {
        {"PIN", EncodeValue<TLVPINKeyData>, 1, 16, 0x81},
        {"LE", EncodeValue<TLVLEKeyData>, 1, 65535, 0x81},
        {"DES", EncodeValue<TLVDESKeyData>, 8, 24, 0x82},
        {"AES", EncodeValue<TLVAESKeyData>, 16, 32, 0x82},
        {"FileName", EncodeValue<TLVFileNameData>, 1, 16, 0x84},
        {"Finger", EncodeValue<TLVBiometricFinger>, 0, 1, 0x00},
        {"DeviceName", EncodeValue<TLVBiometricDeviceNameData>, 1, 32, 0x00},
        {"BioPrivate", EncodeValue<TLVBiometricPrivateData>, 0, 10000, 0x00},
        {"BioPublic", EncodeValue<TLVBiometricPublicData>, 0, 10000, 0x00},
        {"EccPublic", EncodeValue<TLVPublicECCKeyData>, 0, 512, 0x00},
        {"EccPrivate", EncodeValue<TLVPrivateECCKeyData>, 0, 256, 0x00},
        {"RsaExponent", EncodeValue<TLVPublicRSAExponentData>, 1, 8, 0x00},
        {"RsaModulus", EncodeValue<TLVPublicRSAModulusData>, 0, 512, 0x00},
        {"RsaPrivateExponent", EncodeValue<TLVPrivateRSAExponentData>, 0, 512, 0x00},
        {"RsaPrimes", EncodeValue<TLVPrivateRSAPrimesData>, 0, 512, 0x00},
        {"RsaPartialPrimes", EncodeValue<TLVPrivateRSAPartialPrimesData>, 0, 768, 0x00},
    };
    // One byte more than the largest maximum in the table, 65535, so the maximum + 1 calls below
    // still point at real memory.
    const Bytes data = Seq(65536);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t n : {c.minimum, c.maximum}) {
            // A minimum of 0 is skipped here. Empty input is checked after the loop, with a null
            // pointer, for three of the records.
            if (n == 0)
                continue;
            const Bytes got = c.make(data.data(), n);
            // The expected header is built from TLVTag and TLVLength because its size varies: 16
            // PIN bytes need 81 10, while 65535 LE bytes need 81 82 FF FF.
            TLVBuffer header;
            TLVTag(c.tag).Encode(header);
            TLVLength(n).Encode(header);
            // A fatal check, because the iterator arithmetic below would run past the end of got
            // if it were shorter than the header.
            ASSERT_EQ(got.size(), header.GetSize() + n);
            EXPECT_EQ(Bytes(got.begin(), got.begin() + header.GetSize()),
                      Bytes(header.GetData(), header.GetData() + header.GetSize()));
            EXPECT_EQ(Bytes(got.begin() + header.GetSize(), got.end()),
                      Bytes(data.begin(), data.begin() + n));
        }
        EXPECT_THROW(c.make(data.data(), c.maximum + 1), TLVDynamicStringValue::IllegalSizeClass);
        // With a minimum of 0 the subtraction would wrap to a huge unsigned length. With a minimum
        // of 1 it would ask for zero bytes, which not every record refuses: the public exponent
        // accepts them.
        if (c.minimum > 1) {
            EXPECT_THROW(c.make(data.data(), c.minimum - 1),
                         TLVDynamicStringValue::IllegalSizeClass);
        }
    }
    // An absent public exponent goes to the card as 00 00 00; other absent values are refused or empty.
    EXPECT_EQ(EncodeValue<TLVPublicRSAExponentData>(nullptr, 0),
              Bytes({0x00, 0x03, 0x00, 0x00, 0x00}));
    // The minimum decides what absent data means: a PIN needs at least one byte and throws, while
    // a modulus may be empty and is encoded as tag 00 with length 00.
    EXPECT_THROW(EncodeValue<TLVPINKeyData>(nullptr, 0), TLVDynamicStringValue::IllegalSizeClass);
    EXPECT_EQ(EncodeValue<TLVPublicRSAModulusData>(nullptr, 0), Bytes({0x00, 0x00}));
}

// The constructed records: element tags in encoding order, and the record's own tag.
TEST(TlvRecords, ConstructedRecordLayouts)
{
    // Each component starts at a different value, so two that were swapped or put under the wrong
    // tag would show up in the comparison.
    const Bytes e = {0x01, 0x00, 0x01}, n = Seq(4, 0x10), d = Seq(4, 0x20), p = Seq(4, 0x30),
                q = Seq(4, 0x40);
    const TLVBytes E{e.data(), 3}, N{n.data(), 4}, D{d.data(), 4}, P{p.data(), 4}, Q{q.data(), 4};
    // Builds tag, length and content by hand, independently of the classes under test. The length
    // is a single octet, so this holds only for content below 128 bytes; the longest record here,
    // PrivateECC, has 41.
    auto obj = [](uint8_t tag, const Bytes& v) {
        return Cat({{tag, static_cast<uint8_t>(v.size())}, v});
    };
    auto rec = [](uint8_t tag, const Bytes& content) {
        return Cat({{tag, static_cast<uint8_t>(content.size())}, content});
    };
    struct Case {
        const char* name;
        Bytes got, want;
    };
    // PublicRSA, for example, is 71 0B 90 03 01 00 01 91 04 10 11 12 13. Element order follows
    // neither the tag numbers nor always the constructor arguments: PrivateRSA4 takes E, N, D but
    // writes 90, 92, 91. The encodings run while the table is being built, so a throwing
    // constructor ends the test before any row is compared.
    const std::vector<Case> cases = {
        {"PublicRSA", Encoded(TLVPublicRSAKeyData(E, N)),
         rec(0x71, Cat({obj(0x90, e), obj(0x91, n)}))},
        {"PublicRSA2", Encoded(TLVPublicRSAKeyData2(E, N)),
         rec(0x62, Cat({obj(0x90, e), obj(0x91, n)}))},
        {"PrivateRSA", Encoded(TLVPrivateRSAKeyData(E, P)),
         rec(0x71, Cat({obj(0x90, e), obj(0x93, p)}))},
        {"PrivateRSA2", Encoded(TLVPrivateRSAKeyData2(E, P)),
         rec(0x62, Cat({obj(0x90, e), obj(0x93, p)}))},
        {"PrivateRSA3", Encoded(TLVPrivateRSAKey3Data(D, N)),
         rec(0x71, Cat({obj(0x92, d), obj(0x91, n)}))},
        {"PrivateRSA3_2", Encoded(TLVPrivateRSAKey3Data2(D, N)),
         rec(0x62, Cat({obj(0x92, d), obj(0x91, n)}))},
        {"PrivateRSA4", Encoded(TLVPrivateRSAKey4Data(E, N, D)),
         rec(0x71, Cat({obj(0x90, e), obj(0x92, d), obj(0x91, n)}))},
        {"PrivateRSA5", Encoded(TLVPrivateRSAKey5Data(E, N, D)),
         rec(0x62, Cat({obj(0x90, e), obj(0x92, d), obj(0x91, n)}))},
        {"CRT", Encoded(TLVPrivateCRTRSAKeyData(E, N, P, Q)),
         rec(0x71, Cat({obj(0x90, e), obj(0x91, n), obj(0x93, p), obj(0x94, q)}))},
        {"CRTChange", Encoded(TLVPrivateCRTRSAChangeKeyData(E, N, P, Q)),
         rec(0x62, Cat({obj(0x90, e), obj(0x91, n), obj(0x93, p), obj(0x94, q)}))},
        {"BioVerify", Encoded(TLVBiometricVerificationData(0x02, D)),
         rec(0x62, Cat({obj(0x83, {0x02}), obj(0x81, d)}))},
        {"BioKey", Encoded(TLVBiometricKeyData(0x01, N, D, P)),
         rec(0xEA, Cat({obj(0x83, {0x01}), obj(0x84, n), obj(0x81, d), obj(0x82, p)}))},
        {"BioKey2", Encoded(TLVBiometricKeyData2(0x01, N, D, P)),
         rec(0x62, Cat({obj(0x83, {0x01}), obj(0x84, n), obj(0x81, d), obj(0x82, p)}))},
        {"EmptyBioKey", Encoded(TLVEmptyBiometricKeyData(0x01, N)),
         rec(0xEA, Cat({obj(0x84, n), obj(0x83, {0x01})}))},
        {"Curve", Encoded(TLVECCCurveData(0xE1, TLVCurve{N, D, P, Q, E})),
         rec(0xE1, Cat({obj(0x90, n), obj(0x91, d), obj(0x92, p), obj(0x93, q), obj(0x95, e)}))},
        {"PublicECC", Encoded(TLVPublicECCData(0xE1, TLVCurve{N, D, P, Q, E}, N)),
         rec(0xE1, Cat({obj(0x90, n), obj(0x91, d), obj(0x92, p), obj(0x93, q), obj(0x95, e),
                        obj(0x97, n)}))},
        {"PrivateECC", Encoded(TLVPrivateECCData(0xE1, TLVCurve{N, D, P, Q, E}, N, D)),
         rec(0xE1, Cat({obj(0x90, n), obj(0x91, d), obj(0x92, p), obj(0x93, q), obj(0x95, e),
                        obj(0x96, d), obj(0x97, n)}))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;

    // A curve parameter beyond its bound is refused (c5 may hold 257 bytes, c1 only 256).
    const Bytes big = Seq(258);
    // The remaining parameters are empty, which is accepted, so an exception in the next two
    // checks can only come from the one oversized parameter.
    EXPECT_NO_THROW(
        TLVECCCurveData(0xE1, TLVCurve{{big.data(), 256}, {}, {}, {}, {big.data(), 257}}));
    EXPECT_THROW(TLVECCCurveData(0xE1, TLVCurve{{big.data(), 257}, {}, {}, {}, {}}), TLVError);
    EXPECT_THROW(TLVECCCurveData(0xE1, TLVCurve{{}, {}, {}, {}, {big.data(), 258}}), TLVError);
}

// ---- decoding ----

struct Decoded {
    bool ok;
    uint32_t consumed;
};

// Decodes from the start of the bytes with the whole buffer as the limit, and checks that the
// iterator moved by exactly the count returned. Only the out-of-range error becomes ok = false;
// any other exception escapes and fails the calling test.
template <class Record>
Decoded DecodeInto(Record& record, const Bytes& bytes)
{
    TLVBuffer buffer(bytes.data(), bytes.size());
    ConstTLVBufferIterator it = buffer.const_begin();
    try {
        const uint32_t consumed = record.Decode(buffer, it, buffer.GetSize());
        EXPECT_EQ(it.position(), consumed);
        return {true, consumed};
    } catch (const TLVBuffer::TLVBufferOutOfRangeError&) {
        return {false, 0};
    }
}

TEST(TlvDecoding, TagsLengthsAndBufferEnd)
{
    struct Case {
        Bytes bytes;
        uint32_t length;
        uint32_t consumed;
    };
    // 81 and 82 announce one and two further length octets. 80 and 84 are taken as the lengths 128
    // and 132 themselves, so each consumes a single octet.
    for (const Case& c : std::vector<Case>{{{0x7F}, 127, 1},
                                           {{0x81, 0x80}, 128, 2},
                                           {{0x82, 0x01, 0x00}, 256, 3},
                                           {{0x84}, 132, 1},
                                           {{0x80}, 128, 1}}) {
        TLVBuffer buffer(c.bytes.data(), c.bytes.size());
        ConstTLVBufferIterator it = buffer.const_begin();
        TLVLength length;
        EXPECT_EQ(length.Decode(buffer, it, 10), c.consumed);
        EXPECT_EQ(length.GetLength(), c.length);
    }
    const Bytes twoOctetTag = {0x5F, 0x2D};
    TLVBuffer buffer(twoOctetTag.data(), 2);
    ConstTLVBufferIterator it = buffer.const_begin();
    TLVTag tag;
    EXPECT_EQ(tag.Decode(buffer, it, 2), 2u);
    EXPECT_EQ(tag.GetNumber(), 0x5F2Du);
    // After both tag octets the iterator stands exactly at the end, and one more read has to throw
    // instead of returning a byte.
    EXPECT_TRUE(it.equals(buffer.const_end()));
    EXPECT_THROW(buffer.ReadOneOctet(it), TLVBuffer::TLVBufferOutOfRangeError);

    const Bytes cut = {0x82, 0x01};
    TLVBuffer shortBuffer(cut.data(), cut.size());
    ConstTLVBufferIterator at = shortBuffer.const_begin();
    // 82 promises two length octets and only one is there. The limit of 3 would allow the read, so
    // it is the end of the buffer that must stop it.
    EXPECT_THROW(TLVLength().Decode(shortBuffer, at, 3), TLVBuffer::TLVBufferOutOfRangeError);
}

TEST(TlvDecoding, ConstructedRecords)
{
    // Known children are filled, each value up to the size it was prepared with; an unknown one
    // (tag 99) is passed over by its length.
    const Bytes placeholder(3, 0);
    // The three placeholder bytes give the modulus room for the three-byte value in the answer
    // below.
    TLVPublicRSAKeyData2 key(TLVBytes{}, TLVBytes{placeholder.data(), 3});
    // Length 0C covers 99 02 EE EE (4), 90 01 03 (3) and 91 03 A1 A2 A3 (5). The final 77 lies
    // outside the record and must stay unread, which is why 2 + 12 = 14 octets are consumed out of
    // 15.
    const Bytes answer = {0x62, 0x0C, 0x99, 0x02, 0xEE, 0xEE, 0x90, 0x01,
                          0x03, 0x91, 0x03, 0xA1, 0xA2, 0xA3, 0x77};
    const Decoded d = DecodeInto(key, answer);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.consumed, 14u);
    // The unknown element is not kept, so encoding again gives 3 + 5 = 08. Both values take the
    // length they were decoded with.
    EXPECT_EQ(Encoded(key), Bytes({0x62, 0x08, 0x90, 0x01, 0x03, 0x91, 0x03, 0xA1, 0xA2, 0xA3}));

    // Whatever tag the answer carries becomes the record's.
    TLVPublicRSAKeyData other(TLVBytes{}, TLVBytes{});
    // The answer holds no element 91, and decoding still succeeds: a known child may be missing.
    ASSERT_TRUE(DecodeInto(other, {0x71, 0x03, 0x90, 0x01, 0x05}).ok);
    EXPECT_EQ(other.GetTag().GetNumber(), 0x71u);
}

// Lengths that do not fit their parent or the buffer are errors, never reads beyond.
TEST(TlvDecoding, LengthsAreBoundedByTheirParent)
{
    // In every row the claimed bytes also run past the end of the buffer, so a check against the
    // buffer alone could catch them. The blocks after the loop add spare bytes to test the
    // parent's bound by itself.
    const std::vector<Bytes> hostile = {
        {0x62, 0x05, 0x90, 0x09, 0x01, 0x02, 0x03},       // child longer than the parent's rest
        {0x62, 0x10, 0x90, 0x01, 0x03},                   // parent longer than the buffer
        {0x62, 0x04, 0x99, 0x82, 0xFF, 0xFF},             // unknown child running past its parent
        {0x62, 0x82, 0xFF},                               // length cut short
        {0x62, 0x03, 0x1F},                               // two-octet tag cut by the parent
        {0x62},                                           // no length
        {0x62, 0x06, 0x90, 0x01, 0x03, 0x91, 0x84, 0x01}, // length 132 inside 2 octets
    };
    for (const Bytes& bytes : hostile) {
        // A new record for each row, so that whatever a failed decode leaves behind cannot affect
        // the next one.
        TLVPublicRSAKeyData2 key(TLVBytes{}, TLVBytes{});
        EXPECT_FALSE(DecodeInto(key, bytes).ok) << ::testing::PrintToString(bytes);
    }
    // Lengths that overrun the enclosing object but not the buffer: the bytes they claim belong
    // to what follows, and no value may take them.
    const uint8_t mark[2] = {0xAA, 0xBB};
    {
        TwoChildren record(0x83, 0x81);
        record.m_a.SetString(mark, 2);
        // The parent's 3 octets end after 83 05 01, which leaves one octet for a child that claims
        // five. All five are present in the buffer, so only the parent's length can reveal the
        // overrun.
        const Bytes childOverrunsParent = {0x62, 0x03, 0x83, 0x05, 1, 2, 3, 4, 5, 0x81, 0x00};
        EXPECT_FALSE(DecodeInto(record, childOverrunsParent).ok);
        // Encoding the value, and not the object, gives the bare content without tag and length.
        EXPECT_EQ(Encoded(record.m_a.GetValue()), Bytes(mark, mark + 2))
            << "the child took bytes from beyond its parent";
    }
    {
        // A top-level object is bounded by the limit it is decoded with, not by the buffer.
        TLVDynamicStringObject object(0, 8);
        object.SetString(mark, 2);
        const Bytes longerThanLimit = {0x83, 0x03, 1, 2, 3, 0x90};
        TLVBuffer buffer(longerThanLimit.data(), longerThanLimit.size());
        ConstTLVBufferIterator it = buffer.const_begin();
        // Called directly because DecodeInto() passes the whole buffer size as the limit. Four
        // octets cover 83 03 01 02, so two are left for a value of three, although the buffer
        // holds six.
        EXPECT_THROW(object.Decode(buffer, it, 4), TLVBuffer::TLVBufferOutOfRangeError);
        EXPECT_EQ(Encoded(object.GetValue()), Bytes(mark, mark + 2));
    }
    // A value shorter than its record allows is refused by the value itself.
    TLVDESKeyData des(Seq(8).data(), 8);
    const Bytes shortKey = {0x82, 0x04, 1, 2, 3, 4};
    TLVBuffer buffer(shortKey.data(), shortKey.size());
    ConstTLVBufferIterator it = buffer.const_begin();
    // Four bytes fit both the limit and the buffer, so the bounds checks pass and the record's
    // minimum of 8 is what refuses them. The error is therefore IllegalSizeClass, which
    // DecodeInto() would not catch.
    EXPECT_THROW(des.Decode(buffer, it, buffer.GetSize()), TLVDynamicStringValue::IllegalSizeClass);
}

} // namespace
