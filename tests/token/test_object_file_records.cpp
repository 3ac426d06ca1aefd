// Card files read into objects the way the loader reads them: the records of an object file
// bounded by the end its header declares and by the bytes the card gave, and the description file
// of a digital-signature key with its public key in two TLVs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objects/CodeOf.h"
#include "objects/PKCSObjectClasses.h"
#include "token/ObjectFileImage.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Record(unsigned int type, const Bytes& value, size_t room = 0)
{
    Bytes r = {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type), 0,
               static_cast<unsigned char>(value.size() >> 8),
               static_cast<unsigned char>(value.size())};
    r.insert(r.end(), value.begin(), value.end());
    if (room > value.size())
        r.insert(r.end(), room - value.size(), 0xFF);
    return r;
}

// A file of these records: header, records, the 4-byte counter.
Bytes File(const std::vector<Bytes>& records, unsigned short fid = 0x8601)
{
    Bytes body;
    for (const Bytes& r : records)
        body.insert(body.end(), r.begin(), r.end());
    const size_t declared = 7 + body.size();
    // Room reserved first: gcc 12 at -O2 warns (-Warray-bounds) about inserting into a vector that
    // was built from a short initializer list.
    Bytes f;
    f.reserve(7 + body.size() + 4);
    for (const size_t b : {size_t{0}, size_t{fid} >> 8, size_t{fid} >> 8, size_t{fid},
                           declared >> 8, declared, records.size()})
        f.push_back(static_cast<unsigned char>(b));
    f.insert(f.end(), body.begin(), body.end());
    f.insert(f.end(), {1, 0, 0, 0});
    return f;
}

Bytes Bytes_(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

std::string Text(const CAttribute* a)
{
    return a != nullptr && a->pValue != nullptr
               ? std::string(static_cast<const char*>(a->pValue), a->ulValueLen)
               : "<none>";
}

TEST(DSKeyDescription, IdLabelAndPublicKeyAreRead)
{
    const Bytes modulus(128, 0xC5);
    Bytes key = {0x81, 0x81, 0x80};
    key.insert(key.end(), modulus.begin(), modulus.end());
    key.insert(key.end(), {0x82, 0x03, 0x01, 0x00, 0x01});
    const Bytes file = File({Record(0x12, {0x01, 0x02}), Record(0x03, Bytes_("signing"), 20),
                             Record(0x44, Bytes_("skipped")), Record(0x11, key)});
    CRSAPrivateKeyPKCSObject obj(true, nullptr);
    ASSERT_NO_THROW(ObjectFileImage::RestoreDSKeyDescription(obj, file.data(), file.size()));
    EXPECT_EQ(Text(obj.GetAttribute(CKA_ID)), "\x01\x02");
    EXPECT_EQ(Text(obj.GetAttribute(CKA_LABEL)), "signing");
    EXPECT_EQ(Text(obj.GetAttribute(CKA_MODULUS)), std::string(128, '\xC5'));
    EXPECT_EQ(Text(obj.GetAttribute(CKA_PUBLIC_EXPONENT)), std::string("\x01\x00\x01", 3));
}

// Every length of a description is checked against what holds it; nothing past the bytes read.
TEST(DSKeyDescription, LengthsBeyondTheirBoundsAreRefused)
{
    const struct {
        const char* what;
        Bytes key; // the value of the public-key record
        CK_RV code;
    } cases[] = {
        {"modulus TLV longer than its record", {0x81, 0x81, 0x80, 1, 2, 3}, CKR_GENERAL_ERROR},
        {"a length byte missing", {0x81}, CKR_GENERAL_ERROR},
        {"a two-byte length cut", {0x81, 0x82, 0x00}, CKR_GENERAL_ERROR},
        {"no exponent TLV", {0x81, 0x01, 0xAA}, CKR_GENERAL_ERROR},
        {"both TLVs whole", {0x81, 0x01, 0xAA, 0x82, 0x01, 0x03}, CKR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = File({Record(0x11, c.key)});
        CRSAPrivateKeyPKCSObject obj(true, nullptr);
        EXPECT_EQ(CodeOf([&] {
                      ObjectFileImage::RestoreDSKeyDescription(obj, file.data(), file.size());
                  }),
                  c.code);
    }
    // The file itself cut short, or declaring its end inside the header.
    const Bytes whole = File({Record(0x12, {1, 2, 3, 4})});
    CRSAPrivateKeyPKCSObject obj(true, nullptr);
    EXPECT_EQ(CodeOf([&] { ObjectFileImage::RestoreDSKeyDescription(obj, whole.data(), 10); }),
              CKR_GENERAL_ERROR);
    EXPECT_EQ(CodeOf([&] { ObjectFileImage::RestoreDSKeyDescription(obj, whole.data(), 6); }),
              CKR_FUNCTION_FAILED);
    Bytes inside = whole;
    inside[4] = 0;
    inside[5] = 6;
    EXPECT_EQ(CodeOf([&] {
                  ObjectFileImage::RestoreDSKeyDescription(obj, inside.data(), inside.size());
              }),
              CKR_FUNCTION_FAILED);
}

} // namespace
