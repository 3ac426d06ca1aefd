// The token information file image (little-endian 32-bit fields, the reserved byte), the
// mechanism list with its counting and short-list answers, and the mechanism details table.
#include "HexText.h"
#include "NIMBAToken/NIMBATokenInfo.h"
#include "objects/CodeOf.h"
#include "services/ckExcept.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {
// Checks the NimbaTokenInfo functions purely on memory buffers, without a card or a slot.
// SampleInfo supplies one fully filled record; the file tests pack it, compare the bytes at fixed
// offsets, unpack it again and then vary the length. The mechanism tests hold the list and the
// details table against expected values written out here, and finally walk the library's own list
// to show that the two agree. Buffers are often prefilled with a marker pattern, so that a field
// left unwritten or a write too far shows up.
CK_TOKEN_INFO SampleInfo()
{
    CK_TOKEN_INFO info;
    // Clears the padding as well as the fields, since the round trip compares whole structures
    // byte by byte.
    std::memset(&info, 0, sizeof info);
    // Each text field gets its own letter, so a field stored at the wrong offset is visible in the
    // image.
    std::memset(info.label, 'L', sizeof info.label);
    std::memset(info.manufacturerID, 'M', sizeof info.manufacturerID);
    std::memset(info.model, 'O', sizeof info.model);
    std::memset(info.serialNumber, 'S', sizeof info.serialNumber);
    info.flags = 0x0000040DUL;
    // Four different bytes make the byte order visible: little-endian storage gives 04 03 02 01.
    info.ulMaxSessionCount = 0x01020304UL;
    info.ulSessionCount = 1;
    info.ulMaxRwSessionCount = 2;
    info.ulRwSessionCount = 3;
    info.ulMaxPinLen = 16;
    info.ulMinPinLen = 4;
    // With all 32 bits set, widening by sign extension instead of zeros would break the round
    // trip.
    info.ulTotalPublicMemory = 0xFFFFFFFFUL;
    info.ulFreePublicMemory = 0x00ABCDEFUL;
    info.ulTotalPrivateMemory = 0x12345678UL;
    info.ulFreePrivateMemory = 0x9UL;
    info.hardwareVersion = {1, 2};
    info.firmwareVersion = {3, 4};
    std::memset(info.utcTime, 'T', sizeof info.utcTime);
    return info;
}
} // namespace

TEST(NimbaTokenInfoFile, ImageLayoutAndRoundTrip)
{
    unsigned char image[NimbaTokenInfo::kFileSize];
    NimbaTokenInfo::Pack(SampleInfo(), 0x5A, image);
    // The text fields take 32 + 32 + 16 + 16 = 96 bytes, so the numbers start at 96. Eleven of
    // them at four bytes each make 44 and end at 140, in the order of the structure's members.
    EXPECT_EQ(hexString(image + 96, 44),
              hexString(hexBytes("0D 04 00 00  04 03 02 01  01 00 00 00  02 00 00 00"
                                 "03 00 00 00  10 00 00 00  04 00 00 00  FF FF FF FF"
                                 "EF CD AB 00  78 56 34 12  09 00 00 00")));
    // Hardware version 1.2 comes first, then firmware version 3.4, one byte for each part.
    EXPECT_EQ(hexString(image + 140, 4), "01 02 03 04");
    EXPECT_EQ(image[0], 'L');
    EXPECT_EQ(image[31], 'L');
    EXPECT_EQ(image[32], 'M');
    EXPECT_EQ(image[64], 'O');
    EXPECT_EQ(image[80], 'S');
    EXPECT_EQ(image[144], 'T');
    EXPECT_EQ(image[159], 'T');
    // The reserved byte follows the 16 time bytes at 144 to 159 and is the last of the 161 bytes.
    EXPECT_EQ(image[160], 0x5A);

    CK_TOKEN_INFO back;
    std::memset(&back, 0xCC, sizeof back);
    unsigned char reserved = 0;
    NimbaTokenInfo::Unpack(image, sizeof image, back, reserved);
    const CK_TOKEN_INFO sample = SampleInfo();
    // Compares padding too, so Unpack has to replace every byte of the 0xCC pattern, not just the
    // named members.
    EXPECT_EQ(std::memcmp(&back, &sample, sizeof back), 0);
    EXPECT_EQ(reserved, 0x5A);

    // Only the low 32 bits reach the file; read back, the fields are widened with zeros.
    CK_TOKEN_INFO wide = SampleInfo();
    wide.ulMaxPinLen = 0xDEAD000000000010UL;
    NimbaTokenInfo::Pack(wide, 0, image);
    // ulMaxPinLen is the sixth number, so it lies at 96 + 5 * 4 = 116; the 0xDEAD part above bit
    // 31 is dropped.
    EXPECT_EQ(hexString(image + 116, 4), "10 00 00 00");
    NimbaTokenInfo::Unpack(image, sizeof image, back, reserved);
    EXPECT_EQ(back.ulMaxPinLen, 0x10UL);
    // Byte 99 is the top byte of the little-endian word at 96, so 0x0000040D becomes 0x8000040D.
    // Sign extension would also set the upper half of the 64-bit field.
    image[99] = 0x80; // bit 31 of the flags word in the file
    NimbaTokenInfo::Unpack(image, sizeof image, back, reserved);
    EXPECT_EQ(back.flags, 0x8000040DUL);
}

// A file shorter than the record is refused; bytes after the record are not used.
TEST(NimbaTokenInfoFile, LengthRules)
{
    // The record's 161 bytes plus 40 extra bytes of filler.
    std::vector<unsigned char> image(201, 0x11);
    // Pack takes a reference to an array of exactly 161 bytes, hence the cast; the vector must
    // hold at least that many.
    NimbaTokenInfo::Pack(SampleInfo(), 7, *reinterpret_cast<unsigned char(*)[161]>(image.data()));
    CK_TOKEN_INFO info;
    unsigned char reserved = 0;
    EXPECT_EQ(CodeOf([&] { NimbaTokenInfo::Unpack(image.data(), 201, info, reserved); }), 0u);
    EXPECT_EQ(reserved, 7);
    // 160 is the boundary case, one byte short of the record.
    for (std::size_t length : {0u, 100u, 160u})
        EXPECT_EQ(CodeOf([&] { NimbaTokenInfo::Unpack(image.data(), length, info, reserved); }),
                  ckeDeviceError::kCode)
            << length;
    EXPECT_EQ(CodeOf([&] { NimbaTokenInfo::Unpack(nullptr, 161, info, reserved); }),
              ckeDeviceError::kCode);
    EXPECT_EQ(NimbaTokenInfo::kDSDeactivatedFlag, 0x80000000UL);
}

TEST(NimbaMechanisms, ListCountingAndShortLists)
{
    // Compared position by position, so reordering the library's list fails the test just as
    // adding or removing an entry does.
    const std::vector<CK_MECHANISM_TYPE> expected = {
        0x001,  0x003,  0x006,  0x040,  0x041, 0x042, 0x005, 0x000, 0x120, 0x130, 0x131, 0x121,
        0x132,  0x122,  0x124,  0x123,  0x133, 0x135, 0x134, 0x220, 0x221, 0x210, 0x211, 0x1080,
        0x1081, 0x1082, 0x1083, 0x1084, 0x250, 0x251, 0x260, 0x261, 0x270, 0x271};
    ASSERT_EQ(expected.size(), 34u);

    // A null list only asks for the count, and the starting 5 must be overwritten rather than
    // taken as a limit.
    CK_ULONG count = 5;
    EXPECT_EQ(CodeOf([&] { NimbaTokenInfo::GetMechanismList(nullptr, &count); }), ckeOK::kCode);
    EXPECT_EQ(count, 34u);

    struct Case {
        CK_ULONG room;
        CK_RV code;
        // Entries expected in the list after the call: the smaller of room and 34. A list that is
        // too short is still filled as far as it goes, along with the error.
        std::size_t filled;
    } cases[] = {{0, ckeBufferTooSmall::kCode, 0},
                 {1, ckeBufferTooSmall::kCode, 1},
                 {33, ckeBufferTooSmall::kCode, 33},
                 {34, 0, 34},
                 {40, 0, 34}};
    for (const Case& c : cases) {
        // One entry more than the largest room, so the element behind the last filled one exists
        // in each case. The marker 0xEEEE is not a listed mechanism.
        std::vector<CK_MECHANISM_TYPE> list(41, 0xEEEE);
        count = c.room;
        EXPECT_EQ(CodeOf([&] { NimbaTokenInfo::GetMechanismList(list.data(), &count); }), c.code)
            << c.room;
        // The count is the number needed, also for a list that was too short.
        EXPECT_EQ(count, 34u) << c.room;
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + c.filled, list.begin()))
            << c.room;
        // Catches a write past the allowed room: with room for 33, list[33] must still hold the
        // marker. With room 0 this is the only check on the contents, as the comparison above
        // covers an empty range.
        EXPECT_EQ(list[c.filled], 0xEEEEu) << c.room;
    }
    EXPECT_EQ(CodeOf([&] { NimbaTokenInfo::GetMechanismList(nullptr, nullptr); }),
              ckeArgumentsBad::kCode);
}

TEST(NimbaMechanisms, DetailsTable)
{
    // Sizes follow the mechanism's own unit: bits for RSA, bytes for DES and AES. Flags are
    // compared as a whole value, so one capability bit too many or too few fails the row.
    struct Row {
        CK_MECHANISM_TYPE type;
        CK_ULONG minimum, maximum;
        CK_FLAGS flags;
    } rows[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, 0x10001},
        {CKM_RSA_PKCS, 1024, 2048, 0x2B0B},
        {CKM_RSA_X_509, 1024, 2048, 0x230B},
        {CKM_SHA1_RSA_PKCS, 1024, 2048, 0x2801},
        {CKM_MD5_RSA_PKCS, 1024, 2048, 0x2801},
        {CKM_SHA256_RSA_PKCS, 1024, 2048, 0x2801},
        {CKM_SHA384_RSA_PKCS, 1024, 2048, 0x2801},
        {CKM_SHA512_RSA_PKCS, 1024, 2048, 0x2801},
        {CKM_DES_KEY_GEN, 8, 8, 0x8000},
        {CKM_DES2_KEY_GEN, 16, 16, 0x8000},
        {CKM_DES3_KEY_GEN, 24, 24, 0x8000},
        {CKM_DES_ECB, 8, 8, 0x40301},
        {CKM_DES_CBC, 8, 8, 0x40301},
        {CKM_DES_MAC_GENERAL, 8, 24, 0x2801},
        {CKM_DES_MAC, 8, 24, 0x2801},
        {CKM_DES3_ECB, 16, 24, 0x40301},
        {CKM_DES3_CBC, 16, 24, 0x40301},
        {CKM_DES3_MAC_GENERAL, 16, 24, 0x2801},
        {CKM_DES3_MAC, 16, 24, 0x2801},
        {CKM_AES_KEY_GEN, 16, 32, 0x8000},
        {CKM_AES_ECB, 16, 32, 0x40301},
        {CKM_AES_CBC, 16, 32, 0x40301},
        {CKM_AES_MAC, 16, 32, 0x2801},
        {CKM_AES_MAC_GENERAL, 16, 32, 0x2801},
        {CKM_SHA_1, 0, 0, 0x400},
        {CKM_MD5, 0, 0, 0x400},
        {CKM_SHA256, 0, 0, 0x400},
        {CKM_SHA384, 0, 0, 0x400},
        {CKM_SHA512, 0, 0, 0x400},
        {CKM_SHA_1_HMAC, 8, 24, 0x2800},
        {CKM_SHA256_HMAC, 8, 24, 0x2800},
        {CKM_SHA384_HMAC, 8, 24, 0x2800},
        {CKM_SHA512_HMAC, 8, 24, 0x2800},
        {CKM_MD5_HMAC, 8, 24, 0x2800},
    };
    for (bool fips : {false, true}) {
        for (const Row& r : rows) {
            CK_MECHANISM_INFO info{0xAA, 0xBB, 0xCC};
            // The fips switch turns away only the MD5 HMAC; plain MD5 and MD5 with RSA must still
            // answer with their usual rows.
            const bool refused = fips && r.type == CKM_MD5_HMAC;
            EXPECT_EQ(CodeOf([&] { NimbaTokenInfo::GetMechanismInfo(r.type, &info, fips); }),
                      refused ? ckeMechanismInvalid::kCode : 0u)
                << std::hex << r.type << " fips " << fips;
            if (refused)
                continue;
            EXPECT_EQ(info.ulMinKeySize, r.minimum) << std::hex << r.type;
            EXPECT_EQ(info.ulMaxKeySize, r.maximum) << std::hex << r.type;
            EXPECT_EQ(info.flags, r.flags) << std::hex << r.type;
        }
    }
    // Every listed mechanism has its row, and nothing else is answered.
    for (CK_MECHANISM_TYPE listed : NimbaTokenInfo::kMechanisms) {
        CK_MECHANISM_INFO info;
        // Asked with fips off, because the list includes the MD5 HMAC, which would otherwise be
        // refused.
        EXPECT_EQ(CodeOf([&] { NimbaTokenInfo::GetMechanismInfo(listed, &info, false); }), 0u)
            << std::hex << listed;
    }
    // Some of these fall in gaps between listed values, such as 0x002 between 0x001 and 0x003, so
    // a lookup by range would be caught.
    for (CK_MECHANISM_TYPE other : {0x002UL, 0x046UL, 0x255UL, 0x1041UL, 0x80000020UL}) {
        CK_MECHANISM_INFO info;
        EXPECT_EQ(CodeOf([&] { NimbaTokenInfo::GetMechanismInfo(other, &info, false); }),
                  ckeMechanismInvalid::kCode)
            << std::hex << other;
    }
    // The mechanism itself is a listed one, so the error can only come from the null output
    // pointer.
    EXPECT_EQ(CodeOf([&] { NimbaTokenInfo::GetMechanismInfo(CKM_SHA_1, nullptr, false); }),
              ckeArgumentsBad::kCode);
}
