// Object files on the card: the byte image CBaseToken builds of a token object (header, records
// in order, padding, unused bytes, counter), reading the records back, the sizes and the digest.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "BaseTokenFixture.h"
#include "objects/PKCSObjectClasses.h"
#include "services/ckExcept.h"
#include "token/BaseObjectVersionData.h"
#include "token/IFID.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One expected record: the 16-bit record type, the flag byte, the value and the room (0: no
// padding, as for the CK_ULONG-valued types).
struct Rec {
    // The attribute type in 16 bits. The types seen here from 0x8000 up (0x8010, 0x8013) stand for
    // vendor attributes, the lower ones for the standard PKCS#11 numbers, such as 0x0003 for
    // CKA_LABEL.
    unsigned int type;
    unsigned char flags;
    Bytes value;
    // At least value.size(): Image subtracts the two as unsigned numbers and fills the difference
    // with 0xFF, so 5 bytes in a room of 64 are followed by 59 bytes of padding.
    size_t room;
};

Bytes Str(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Numbers inside records are stored most significant byte first, the reverse of the file's closing
// counter.
Bytes Be32(uint32_t v)
{
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

Rec Bool(unsigned int type, unsigned char flags, bool v)
{
    return {type, flags, {static_cast<unsigned char>(v ? 1 : 0)}, 1};
}

// A CK_ULONG takes 4 bytes in the file even where it has 8 in memory, so its whole record is 5 + 4
// = 9 bytes.
Rec ULong(unsigned int type, unsigned char flags, uint32_t v)
{
    return {type, flags, Be32(v), 4};
}

// The expected image: header, records, `unused` zero bytes, the counter (LSB first).
Bytes Image(unsigned short fid, const std::vector<Rec>& records, size_t unused, uint32_t counter)
{
    // The high byte of the identifier stands twice: 0x0401 gives 04 04 01. Bytes 4 and 5 stay zero
    // until the length is known, and the record count has a single byte, so a list may hold at
    // most 255 records.
    Bytes out = {0x00,
                 static_cast<unsigned char>(fid >> 8),
                 static_cast<unsigned char>(fid >> 8),
                 static_cast<unsigned char>(fid),
                 0,
                 0,
                 static_cast<unsigned char>(records.size())};
    for (const Rec& r : records) {
        out.push_back(static_cast<unsigned char>(r.type >> 8));
        out.push_back(static_cast<unsigned char>(r.type));
        out.push_back(r.flags);
        out.push_back(static_cast<unsigned char>(r.value.size() >> 8));
        out.push_back(static_cast<unsigned char>(r.value.size()));
        out.insert(out.end(), r.value.begin(), r.value.end());
        // The padding follows the value and is not part of the length written above it. The length
        // field alone therefore tells a value ending in 0xFF from its padding.
        out.insert(out.end(), r.room - r.value.size(), 0xFF);
    }
    out.insert(out.end(), unused, 0x00);
    // The declared end is taken after the unused bytes and before the counter. With 282 bytes of
    // records and 4 unused ones it is 7 + 282 + 4 = 293, stored as 01 25.
    const size_t d = out.size();
    out[4] = static_cast<unsigned char>(d >> 8);
    out[5] = static_cast<unsigned char>(d);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(counter >> (8 * i)));
    return out;
}

// The length stored is sizeof(T), so callers cast to CK_ULONG or CK_BBOOL; a plain int constant
// would store a value of the wrong size. ASSERT_NE needs a void function and leaves only this
// helper, so the calling test runs on after a missing attribute.
template <typename T>
void Set(IPKCSObject& obj, CK_ATTRIBUTE_TYPE type, const T& value)
{
    CAttribute* a = obj.GetAttribute(type);
    ASSERT_NE(a, nullptr) << std::hex << type;
    a->SetValue(&value, sizeof value);
}

void SetBytes(IPKCSObject& obj, CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    CAttribute* a = obj.GetAttribute(type);
    ASSERT_NE(a, nullptr) << std::hex << type;
    a->SetValue(value.data(), value.size());
}

// A missing attribute and one without a value both give an empty result, so comparing with an
// empty Bytes does not show that the attribute exists.
Bytes Value(const IPKCSObject& obj, CK_ATTRIBUTE_TYPE type)
{
    const CAttribute* a = obj.GetAttribute(type);
    if (a == nullptr || a->pValue == nullptr)
        return {};
    const auto* p = static_cast<const unsigned char*>(a->pValue);
    return Bytes(p, p + a->ulValueLen);
}

const unsigned char kM = 0x10; // ATTR_MODIFIABLE in the flag byte

class ObjectFiles : public BaseTokenOnSimulator {
protected:
    // Dumps obj as file fid into a buffer filled with a marker first, so that every byte of the
    // image that the dump does not write shows.
    Bytes Dump(unsigned short fid, const IPKCSObject& obj, Bytes* hash = nullptr)
    {
        Bytes buf(0x10000, 0xA5);
        // On entry the room in the buffer, on return the length of the image. 0xFFFF is the most
        // the type can say, and the buffer is one byte larger than that.
        unsigned short len = 0xFFFF;
        unsigned char digest[20] = {};
        unsigned short digestLen = 20;
        ShortFID id(fid);
        token->DumpWEFObjectAndCalculateHash(id, &obj, buf.data(), &len, digest, &digestLen);
        // Cuts the marker bytes behind the image off. A dump that reports length 0 gives an empty
        // result here.
        buf.resize(len);
        if (hash != nullptr)
            hash->assign(digest, digest + 20);
        return buf;
    }

    // Reads every record of image back into obj, as the loader does: count records from offset 7.
    void Restore(IPKCSObject& obj, Bytes image)
    {
        // The first record starts behind the 7 header bytes. RestoreAttribute moves the offset on
        // to the next record, so the loop only has to count.
        unsigned long offset = 7;
        // The end declared in the header, not image.size(), is the limit: it keeps the 4 counter
        // bytes from being read as part of a record.
        const unsigned long end = (static_cast<unsigned long>(image[4]) << 8) | image[5];
        for (int i = 0; i < image[6]; ++i)
            token->RestoreAttribute(&obj, image.data(), &offset, end);
    }

    // Gives the object the counter that closes its image. Dumping needs this: an object without
    // version data is refused with ckeGeneralError.
    static void Versioned(IPKCSObject& obj, uint32_t counter)
    {
        obj.SetVersionData(new BaseObjectVersionData(counter, 0, true));
    }

    // A data object with a label, an application, a value ending in 0xFF and no object id.
    static void FillData(CDataPKCSObject& obj)
    {
        Set(obj, CKA_CLASS, CK_ULONG(CKO_DATA));
        Set(obj, CKA_TOKEN, CK_BBOOL(CK_TRUE));
        SetBytes(obj, CKA_LABEL, Str("label"));
        SetBytes(obj, CKA_APPLICATION, Str("app"));
        SetBytes(obj, CKA_VALUE, {0x01, 0x02, 0xFF});
        // The file name is set but has no record in the expected images, since this attribute is
        // never stored.
        SetBytes(obj, CKA_ZET_FILE_NAME, Str("kpd0600"));
        obj.SetTokenType(TOKEN_OBJECT_DATA);
        Versioned(obj, 0x11223344);
    }
};

const Bytes kZeroHash(20, 0x00);

TEST_F(ObjectFiles, DataObjectImageIsByteExact)
{
    CDataPKCSObject obj(true, nullptr);
    FillData(obj);
    const Bytes image = Dump(0x0600, obj);
    // The hash record comes first, the others follow in rising order of type. Attributes that
    // FillData does not set still get records from their defaults, such as PRIVATE false and an
    // empty OBJECT_ID with 8 bytes of padding. The 4 unused bytes come from CKA_CLASS, which is
    // counted with 8 value bytes but written with 4.
    const Bytes expected = Image(0x0600,
                                 {{0x8013, kM, kZeroHash, 20},
                                  ULong(0x0000, 0, CKO_DATA),
                                  Bool(0x0001, 0, true),
                                  Bool(0x0002, 0, false),
                                  {0x0003, kM, Str("label"), 64},
                                  {0x0010, kM, Str("app"), 32},
                                  {0x0011, kM, {0x01, 0x02, 0xFF}, 100},
                                  {0x0012, kM, {}, 8},
                                  Bool(0x0170, 0, true),
                                  Bool(0x8010, 0, false)},
                                 4, 0x11223344);
    EXPECT_EQ(image, expected);
    // Size, counter offset and the fixed first bytes, spelled out.
    ASSERT_EQ(image.size(), 297u);
    // The records take 25 + 9 + 6 + 6 + 69 + 37 + 105 + 13 + 6 + 6 = 282 bytes, and the 4 unused
    // ones make 286. The 7 header bytes and the 4 counter bytes are not in this size; with them
    // the file has 297.
    EXPECT_EQ(token->CalcWEFObjectSize(&obj), 286u);
    // Identifier 0x0600 with its high byte doubled, declared end 0x0125 = 293, 10 records, then
    // the head of the hash record: type 0x8013, flag 0x10, length 0x14 = 20. The hash value thus
    // starts at byte 12.
    const Bytes head = {0x00, 0x06, 0x06, 0x00, 0x01, 0x25, 10, 0x80, 0x13, 0x10, 0x00, 0x14};
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 12), head);
    EXPECT_EQ(Bytes(image.end() - 4, image.end()), (Bytes{0x44, 0x33, 0x22, 0x11}));
}

TEST_F(ObjectFiles, CertificateImageIsByteExact)
{
    CX509CertificatePKCSObject obj(true, nullptr);
    Set(obj, CKA_CLASS, CK_ULONG(CKO_CERTIFICATE));
    Set(obj, CKA_TOKEN, CK_BBOOL(CK_TRUE));
    Set(obj, CKA_CERTIFICATE_TYPE, CK_ULONG(CKC_X_509));
    SetBytes(obj, CKA_SUBJECT, Str("CN=a"));
    SetBytes(obj, CKA_ID, {0xAB, 0xCD});
    SetBytes(obj, CKA_VALUE, {0x30, 0x03, 0x02, 0x01, 0x05});
    const Bytes hash(20, 0x77);
    SetBytes(obj, CKA_ZET_OBJECT_HASH, hash);
    obj.SetTokenType(TOKEN_OBJECT_X509_CERTIFICATE);
    Versioned(obj, 7);
    const Bytes image = Dump(0x0401, obj);
    // The stored hash never enters the image: its value bytes are zero.
    const Bytes expected = Image(0x0401,
                                 {{0x8013, kM, kZeroHash, 20},
                                  ULong(0x0000, 0, CKO_CERTIFICATE),
                                  Bool(0x0001, 0, true),
                                  Bool(0x0002, 0, false),
                                  {0x0003, kM, {}, 64},
                                  {0x0011, 0, {0x30, 0x03, 0x02, 0x01, 0x05}, 100},
                                  ULong(0x0080, 0, CKC_X_509),
                                  {0x0081, kM, {}, 64},
                                  {0x0082, kM, {}, 16},
                                  {0x0086, 0x50, {0x00}, 1},
                                  {0x0101, 0, Str("CN=a"), 32},
                                  {0x0102, kM, {0xAB, 0xCD}, 32},
                                  Bool(0x0170, 0, true),
                                  Bool(0x8010, 0, false)},
                                 8, 7);
    // The 8 unused bytes are 4 each for CKA_CLASS and CKA_CERTIFICATE_TYPE, the two numbers in
    // this image.
    EXPECT_EQ(image, expected);
}

TEST_F(ObjectFiles, RsaPrivateKeyImageLeavesOutTheNeverStoredAttributes)
{
    CRSAPrivateKeyPKCSObject obj(true, nullptr);
    Set(obj, CKA_CLASS, CK_ULONG(CKO_PRIVATE_KEY));
    Set(obj, CKA_TOKEN, CK_BBOOL(CK_TRUE));
    Set(obj, CKA_PRIVATE, CK_BBOOL(CK_TRUE));
    Set(obj, CKA_KEY_TYPE, CK_ULONG(CKK_RSA));
    SetBytes(obj, CKA_LABEL, Str("k"));
    SetBytes(obj, CKA_ID, Str("id1"));
    SetBytes(obj, CKA_MODULUS, Bytes(16, 0xC1));
    SetBytes(obj, CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01});
    // The secret parts get real values so that leaving them out is put to the test: the expected
    // list has no record for them, and one that reached the image would break the comparison.
    for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                CKA_EXPONENT_2, CKA_COEFFICIENT})
        SetBytes(obj, t, Bytes(8, 0x5A));
    SetBytes(obj, CKA_ZET_FILE_NAME, Str("kpr0201"));
    obj.SetTokenType(TOKEN_OBJECT_PRIVATE_KEY);
    Versioned(obj, 0x01020304);

    // A private key has no hash record, so CKA_CLASS comes first. The modulus and the public
    // exponent are set on the object but missing here, because they are stored only once they are
    // flagged for it.
    std::vector<Rec> records = {ULong(0x0000, 0, CKO_PRIVATE_KEY),
                                Bool(0x0001, 0, true),
                                Bool(0x0002, 0, true),
                                {0x0003, kM, Str("k"), 64},
                                ULong(0x0100, 0, CKK_RSA),
                                {0x0101, kM, {}, 32},
                                {0x0102, kM, Str("id1"), 32},
                                {0x0103, 0x30, {0x01}, 1},
                                Bool(0x0105, 0, true),
                                Bool(0x0107, 0, false),
                                Bool(0x0108, 0, true),
                                Bool(0x0109, 0, false),
                                {0x010C, kM, {0x00}, 1},
                                {0x0110, kM, {}, 8},
                                {0x0111, kM, {}, 8},
                                {0x0162, 0x50, {0x01}, 1},
                                Bool(0x0163, 0, false),
                                Bool(0x0164, 0, true),
                                Bool(0x0165, 0, true),
                                ULong(0x0166, 0, 0xFFFFFFFF),
                                Bool(0x0170, 0, true),
                                Bool(0x8010, 0, false)};
    // CKA_CLASS, CKA_KEY_TYPE and CKA_KEY_GEN_MECHANISM are counted with 8 value bytes.
    EXPECT_EQ(Dump(0x0201, obj), Image(0x0201, records, 12, 0x01020304));

    // Flagged, the modulus and the public exponent get their records (room = value length).
    obj.GetAttribute(CKA_MODULUS)->SetStoreInFile(true);
    obj.GetAttribute(CKA_PUBLIC_EXPONENT)->SetStoreInFile(true);
    // Index 15 is the record 0x0162, so the two new ones land behind 0x0111 and the types keep
    // rising. The unused bytes stay at 12, since byte strings are counted with the length they are
    // written with.
    records.insert(records.begin() + 15,
                   {{0x0120, 0, Bytes(16, 0xC1), 16}, {0x0122, 0, {0x01, 0x00, 0x01}, 3}});
    EXPECT_EQ(Dump(0x0201, obj), Image(0x0201, records, 12, 0x01020304));
}

// A secret key's value keeps its length; an extractable key's bytes are zeros, a sensitive key's
// are 0xFF. Neither carries the key.
TEST_F(ObjectFiles, SecretKeyValueIsBlanked)
{
    struct Case {
        bool sensitive;
        unsigned char fill;
    };
    for (const Case c : {Case{false, 0x00}, Case{true, 0xFF}}) {
        SCOPED_TRACE(c.sensitive ? "sensitive" : "extractable");
        CKorvelSecretKeyPKCSObject obj(true, nullptr);
        Set(obj, CKA_CLASS, CK_ULONG(CKO_SECRET_KEY));
        Set(obj, CKA_KEY_TYPE, CK_ULONG(CKK_DES3));
        Set(obj, CKA_SENSITIVE, CK_BBOOL(c.sensitive ? CK_TRUE : CK_FALSE));
        const Bytes key(24, 0x3C);
        SetBytes(obj, CKA_VALUE, key);
        obj.SetTokenType(TOKEN_OBJECT_SECRET_KEY);
        Versioned(obj, 1);
        const Bytes image = Dump(0x0301, obj);
        // CKA_VALUE (0x11) follows CLASS, TOKEN, PRIVATE and LABEL.
        const size_t at = 7 + 9 + 6 + 6 + 69;
        // The value record starts at 97, as a secret key has no hash record in front. Its 5 header
        // bytes and 24 value bytes end at 126, which must lie inside the image before the
        // iterators below may be formed.
        ASSERT_GT(image.size(), at + 29);
        // Type 0x0011, flag byte 0x01, length 0x18 = 24: the length of the key is kept although
        // its bytes are not.
        const Bytes header = {0x00, 0x11, 0x01, 0x00, 0x18};
        EXPECT_EQ(Bytes(image.begin() + at, image.begin() + at + 5), header);
        EXPECT_EQ(Bytes(image.begin() + at + 5, image.begin() + at + 29), Bytes(24, c.fill));
        // The key is one repeated byte, so a run of 8 such bytes anywhere in the image would
        // already show a piece of it.
        EXPECT_EQ(std::search(image.begin(), image.end(), key.begin(), key.begin() + 8),
                  image.end());
        // Blanking must happen in the image only; a dump that wiped the attribute would leave the
        // live object without its key.
        EXPECT_EQ(Value(obj, CKA_VALUE), key) << "the object in memory keeps its key";
    }
}

TEST_F(ObjectFiles, DigestIsSha1OfTheImageWithTheHashValueZero)
{
    CDataPKCSObject obj(true, nullptr);
    FillData(obj);
    // A hash left over from an earlier write must not feed into the new one, so the object starts
    // with a value that would change the digest if it were dumped.
    SetBytes(obj, CKA_ZET_OBJECT_HASH, Bytes(20, 0xEE));
    Bytes hash;
    const Bytes image = Dump(0x0600, obj, &hash);
    unsigned char reference[SHA_DIGEST_LENGTH];
    // The digest covers the whole image: header, padding, unused bytes and the closing counter. A
    // new counter alone therefore changes it.
    SHA1(image.data(), image.size(), reference);
    EXPECT_EQ(hash, Bytes(reference, reference + 20));

    // The same file read back (with the digest in place) and zeroed at 12..31 gives the digest.
    Bytes stored = image;
    // Byte 12 is 7 header bytes plus the 5 of the first record's own header. This works because
    // the hash record is the first in the file.
    std::copy(hash.begin(), hash.end(), stored.begin() + 12);
    std::fill(stored.begin() + 12, stored.begin() + 32, 0);
    SHA1(stored.data(), stored.size(), reference);
    EXPECT_EQ(hash, Bytes(reference, reference + 20));

    // 16 selects MD5 (16 bytes written); any other length computes nothing.
    Bytes buf(0x10000);
    unsigned char digest[20];
    // The marker shows how many digest bytes are written: with length 16 the byte at index 16 must
    // keep 0xA5.
    std::memset(digest, 0xA5, sizeof digest);
    unsigned short len = 0xFFFF, digestLen = 16;
    ShortFID id(0x0600);
    token->DumpWEFObjectAndCalculateHash(id, &obj, buf.data(), &len, digest, &digestLen);
    EXPECT_NE(Bytes(digest, digest + 16), Bytes(16, 0xA5));
    EXPECT_EQ(digest[16], 0xA5);
    std::memset(digest, 0xA5, sizeof digest);
    // The call before replaced len with the image length, so the full room is given again.
    len = 0xFFFF;
    digestLen = 32;
    token->DumpWEFObjectAndCalculateHash(id, &obj, buf.data(), &len, digest, &digestLen);
    EXPECT_EQ(Bytes(digest, digest + 20), Bytes(20, 0xA5));
}

TEST_F(ObjectFiles, BufferOneByteShortWritesNothing)
{
    CDataPKCSObject obj(true, nullptr);
    FillData(obj);
    // 286 + 11 = 297 bytes, the 11 being the header and the counter.
    const unsigned long size = token->CalcWEFObjectSize(&obj) + 11;
    Bytes buf(size - 1, 0xA5);
    unsigned short len = static_cast<unsigned short>(size - 1), digestLen = 20;
    unsigned char digest[20];
    std::memset(digest, 0xA5, sizeof digest);
    ShortFID id(0x0600);
    token->DumpWEFObjectAndCalculateHash(id, &obj, buf.data(), &len, digest, &digestLen);
    // A buffer that is too small is reported by length 0 and not by an exception, so callers have
    // to check the length. The size is tested before the first byte is written, which leaves
    // buffer and digest as they were.
    EXPECT_EQ(len, 0);
    EXPECT_EQ(buf, Bytes(size - 1, 0xA5));
    EXPECT_EQ(Bytes(digest, digest + 20), Bytes(20, 0xA5));

    // Exactly S fits.
    buf.assign(size, 0xA5);
    len = static_cast<unsigned short>(size);
    token->DumpWEFObjectAndCalculateHash(id, &obj, buf.data(), &len, digest, &digestLen);
    EXPECT_EQ(len, size);
}

TEST_F(ObjectFiles, DumpRefusesWhatItCannotWrite)
{
    CDataPKCSObject obj(true, nullptr);
    FillData(obj);
    Bytes buf(0x10000);
    unsigned short len = 0xFFFF;
    // Another kind of file identifier.
    struct OtherFID : IFID {
        bool operator==(const IFID&) const override { return false; }
    } other;
    // The dump takes the general IFID but accepts only identifiers it can write into the header;
    // this type carries no number.
    EXPECT_THROW(
        token->DumpWEFObjectAndCalculateHash(other, &obj, buf.data(), &len, nullptr, nullptr),
        ckeGeneralError);
    // No version data.
    obj.SetVersionData(nullptr);
    ShortFID id(0x0600);
    EXPECT_THROW(token->DumpWEFObjectAndCalculateHash(id, &obj, buf.data(), &len, nullptr, nullptr),
                 ckeGeneralError);
    // More than 65,535 bytes of records, and records that fit while the file does not (181
    // bytes of other records). The room of a value only grows, so each case has its own object.
    CDataPKCSObject tooLarge(true, nullptr);
    FillData(tooLarge);
    // 181 + 5 + 65400 = 65586, above 65535, so the size calculation itself refuses.
    SetBytes(tooLarge, CKA_VALUE, Bytes(65400, 0x42));
    EXPECT_THROW(token->CalcWEFObjectSize(&tooLarge), ckeGeneralError);
    CDataPKCSObject fileTooLarge(true, nullptr);
    FillData(fileTooLarge);
    SetBytes(fileTooLarge, CKA_VALUE, Bytes(65345, 0x42));
    // 181 + 5 + 65345 = 65531 still fits in 16 bits, but the 11 bytes of header and counter make
    // 65542. The dump has to test the whole file and not rely on the size calculation.
    EXPECT_EQ(token->CalcWEFObjectSize(&fileTooLarge), 65531u);
    len = 0xFFFF;
    EXPECT_THROW(
        token->DumpWEFObjectAndCalculateHash(id, &fileTooLarge, buf.data(), &len, nullptr, nullptr),
        ckeGeneralError);
}

TEST_F(ObjectFiles, ImagesRoundTrip)
{
    CDataPKCSObject data(true, nullptr);
    FillData(data);
    const Bytes image = Dump(0x0600, data);

    CDataPKCSObject back(true, nullptr);
    // The counter is not a record, so Restore does not bring it back. It is set by hand to the
    // same number, or the last dump would throw.
    Versioned(back, 0x11223344);
    back.SetTokenType(TOKEN_OBJECT_DATA);
    Restore(back, image);
    for (CK_ATTRIBUTE_TYPE t : {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_APPLICATION,
                                CKA_VALUE, CKA_MODIFIABLE, CKA_ZET_PROTECTED}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(Value(back, t), Value(data, t));
        // Writing and reading must agree on where a record lies in the file.
        EXPECT_EQ(back.GetAttribute(t)->RecordOffset(), data.GetAttribute(t)->RecordOffset());
        // Only the low 8 bits fit in a record's flag byte; higher bits cannot travel through the
        // file and are left out of the comparison.
        EXPECT_EQ(back.GetAttribute(t)->AccessFlags() & 0xFF,
                  data.GetAttribute(t)->AccessFlags() & 0xFF);
    }
    // The value whose last byte is 0xFF comes back whole; the room is the file's.
    EXPECT_EQ(Value(back, CKA_VALUE), (Bytes{0x01, 0x02, 0xFF}));
    EXPECT_EQ(back.GetAttribute(CKA_LABEL)->MaximumLength(), 64u);
    EXPECT_EQ(Value(back, CKA_OBJECT_ID), Bytes{});
    EXPECT_EQ(back.GetAttribute(CKA_OBJECT_ID)->MaximumLength(), 8u);
    // A CK_ULONG record comes back as the 8-byte number.
    EXPECT_EQ(back.GetAttribute(CKA_CLASS)->ulValueLen, sizeof(CK_ULONG));
    // Dumping the restored object must give the same bytes, which also covers the padding, the
    // record count and the unused bytes.
    EXPECT_EQ(Dump(0x0600, back), image);
}

TEST_F(ObjectFiles, OneRecordStoresAndRestores)
{
    CDataPKCSObject obj(true, nullptr);
    SetBytes(obj, CKA_LABEL, Str("hello"));
    Set(obj, CKA_ZET_PROTECTED, CK_BBOOL(CK_TRUE));
    // 32 differs from the default room of 64, so finding 32 after the restore proves that the room
    // came from the record's padding. It is set after the value.
    obj.GetAttribute(CKA_LABEL)->SetMaximumLength(32);
    Set(obj, CKA_CLASS, CK_ULONG(1));

    Bytes buf(64, 0xA5);
    unsigned long offset = 0;
    token->StoreAttribute(&obj, obj.GetAttribute(CKA_LABEL), buf.data(), &offset, buf.size(),
                          false);
    // 5 header bytes and the full room of 32, not the 5 bytes of text, move the offset.
    EXPECT_EQ(offset, 37u);
    token->StoreAttribute(&obj, obj.GetAttribute(CKA_CLASS), buf.data(), &offset, buf.size(),
                          false);
    token->StoreAttribute(&obj, obj.GetAttribute(CKA_ZET_PROTECTED), buf.data(), &offset,
                          buf.size(), false);
    // Never stored: nothing written, offset unchanged.
    token->StoreAttribute(&obj, obj.GetAttribute(CKA_ZET_FILE_NAME), buf.data(), &offset,
                          buf.size(), false);
    EXPECT_EQ(offset, 37u + 9 + 6);
    Bytes expected = {0x00, 0x03, kM, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
    expected.insert(expected.end(), 27, 0xFF);
    // CKA_CLASS as 9 bytes with the number 1 in 4 bytes, then CKA_ZET_PROTECTED as type 0x8010
    // with one value byte. Neither has padding.
    const Bytes rest = {0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                        0x01, 0x80, 0x10, 0x00, 0x00, 0x01, 0x01};
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + offset), expected);

    CDataPKCSObject back(true, nullptr);
    unsigned long in = 0;
    // The end passed is 52, the bytes written, not the 64 of the buffer, so the marker bytes
    // behind them stay out of reach. The 27 bytes of 0xFF behind the text count as room, which
    // puts the next record at 37.
    token->RestoreAttribute(&back, buf.data(), &in, offset);
    EXPECT_EQ(in, 37u);
    EXPECT_EQ(Value(back, CKA_LABEL), Str("hello"));
    EXPECT_EQ(back.GetAttribute(CKA_LABEL)->MaximumLength(), 32u);
    EXPECT_EQ(back.GetAttribute(CKA_LABEL)->RecordOffset(), 0u);
    token->RestoreAttribute(&back, buf.data(), &in, offset);
    CK_ULONG cls = 0;
    ASSERT_TRUE(ReadULongValue(*back.GetAttribute(CKA_CLASS), cls));
    EXPECT_EQ(cls, 1u);
    EXPECT_EQ(back.GetAttribute(CKA_CLASS)->ulValueLen, 8u);
    token->RestoreAttribute(&back, buf.data(), &in, offset);
    EXPECT_EQ(Value(back, CKA_ZET_PROTECTED), Bytes{0x01});
    EXPECT_EQ(in, offset);

    // A record that does not fit below the buffer size.
    offset = 30;
    // 30 + 37 = 67 is past the 64 bytes of the buffer. The text alone would fit (30 + 10 = 40), so
    // it is the padded length that has to be checked.
    EXPECT_THROW(token->StoreAttribute(&obj, obj.GetAttribute(CKA_LABEL), buf.data(), &offset,
                                       buf.size(), false),
                 ckeGeneralError);
}

// Damaged records are refused with ckeGeneralError and change nothing in the object.
TEST_F(ObjectFiles, DamagedRecordsAreRefused)
{
    struct Case {
        const char* what;
        Bytes record;
    };
    const Case cases[] = {
        {"shorter than a record header", {0x00, 0x03, 0x10, 0x00}},
        {"value past the end", {0x00, 0x03, 0x10, 0x00, 0x09, 'a', 'b'}},
        {"length 0xFFFF", {0x00, 0x03, 0x10, 0xFF, 0xFF, 'a'}},
        {"type the object lacks", {0x01, 0x20, 0x00, 0x00, 0x01, 0x00}},
        {"vendor type the object lacks", {0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00}},
        {"CK_ULONG record of 3 bytes", {0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01}},
        {"CK_ULONG record of 8 bytes", {0x00, 0x00, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"boolean of 2 bytes", {0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x01}},
        {"hash of 19 bytes", {0x80, 0x13, 0x10, 0x00, 0x13, 1,  2,  3,  4,  5,  6,  7,
                              8,    9,    10,   11,   12,   13, 14, 15, 16, 17, 18, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh object for each case, so that a change left by one damaged record cannot hide in
        // the next.
        CDataPKCSObject obj(true, nullptr);
        SetBytes(obj, CKA_LABEL, Str("keep"));
        Set(obj, CKA_CLASS, CK_ULONG(CKO_DATA));
        Bytes buf = c.record;
        unsigned long offset = 0;
        EXPECT_THROW(token->RestoreAttribute(&obj, buf.data(), &offset, buf.size()),
                     ckeGeneralError);
        // The offset stays on the refused record; a caller that caught the exception and went on
        // would read the same record again.
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(Value(obj, CKA_LABEL), Str("keep"));
        // These are the default rooms. The length has to be checked before a room is enlarged, or
        // the 2-byte boolean could leave CKA_TOKEN with a room of 2 although its value was
        // refused.
        EXPECT_EQ(obj.GetAttribute(CKA_LABEL)->MaximumLength(), 64u);
        EXPECT_EQ(obj.GetAttribute(CKA_TOKEN)->MaximumLength(), 1u);
        EXPECT_EQ(obj.GetAttribute(CKA_ZET_OBJECT_HASH)->MaximumLength(), 20u);
    }
    // An offset beyond the buffer.
    CDataPKCSObject obj(true, nullptr);
    Bytes buf(8, 0);
    unsigned long offset = 20;
    // The offset has to be compared with the end before the two are subtracted: as unsigned
    // numbers 8 - 20 wraps to a huge count of bytes left.
    EXPECT_THROW(token->RestoreAttribute(&obj, buf.data(), &offset, buf.size()), ckeGeneralError);
}

TEST_F(ObjectFiles, EnlargedFileSizeAppliesTheTemplate)
{
    CDataPKCSObject obj(true, nullptr);
    FillData(obj);
    const Bytes big(150, 0x42);
    // CK_ATTRIBUTE holds a pointer to non-const data, hence the cast.
    const CK_ATTRIBUTE templ[] = {{CKA_VALUE, const_cast<unsigned char*>(big.data()), big.size()}};
    // 11 + hash 25 + CLASS 9 + TOKEN, PRIVATE, MODIFIABLE, PROTECTED 4 * 6 + LABEL 69 +
    // APPLICATION 37 + VALUE 155 + OBJECT_ID 13.
    EXPECT_EQ(token->GetEnlargedFileSize(&obj, templ, 1), 11u + 25 + 9 + 24 + 69 + 37 + 155 + 13);
    // Asking for the size changes the object: the template's 150 bytes are now its value. A caller
    // that only wants the number must pass an object it can spare.
    EXPECT_EQ(Value(obj, CKA_VALUE), big);

    const CK_ATTRIBUTE missing[] = {{CKA_MODULUS, nullptr, 0}};
    // A template type that the object lacks has its own exception, unlike the ckeGeneralError used
    // for damaged records.
    EXPECT_THROW(token->GetEnlargedFileSize(&obj, missing, 1), ckeAttributeTypeInvalid);
}

} // namespace

namespace {

// A CK_ULONG record has no padding: 0xFF bytes behind it are not its room, and the record offset
// of what follows is right behind the 4 value bytes.
TEST_F(ObjectFiles, ULongRecordIsNeverPadded)
{
    CX509CertificatePKCSObject obj(true, nullptr);
    // Type 0x0080, length 4, value 00 FF FF FF, then three more bytes of 0xFF. Counted as padding,
    // those three would move the offset to 12 instead of 9.
    Bytes buf = {0x00, 0x80, 0x00, 0x00, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    unsigned long offset = 0;
    token->RestoreAttribute(&obj, buf.data(), &offset, buf.size());
    EXPECT_EQ(offset, 9u);
    CK_ULONG type = 0;
    ASSERT_TRUE(ReadULongValue(*obj.GetAttribute(CKA_CERTIFICATE_TYPE), type));
    // The value's own 0xFF bytes are kept, and the 4 bytes are read most significant first.
    EXPECT_EQ(type, 0x00FFFFFFu);
    EXPECT_EQ(obj.GetAttribute(CKA_CERTIFICATE_TYPE)->ulValueLen, sizeof(CK_ULONG));
}

} // namespace
