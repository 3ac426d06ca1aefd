// The NIMBA access-condition encodings: every type against every user key type, decoding what was
// encoded, the attempts word, and the failures of unknown types and unsupported user key types.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "HexText.h"
#include "NIMBAToken/NIMBAAccessCondition.h"
#include "services/ckExcept.h"

namespace {

// Each value here has its own result in CondsFor, where 5 is served by the default branch. A type
// added to this list without a case there would be checked against the conditions of type 5.
const unsigned char kUserKeyTypes[] = {1, 3, 4, 5};
// The values between and just outside the supported ones, plus the largest byte. None of them has
// a user key object, so encodings and selectors that need one must throw ckeFunctionFailed.
const unsigned char kUnsupportedUserKeyTypes[] = {0, 2, 6, 0xFF};

// The user's key object (U), who may unblock the user PIN (P) and the fingerprint key (B), per
// supported user key type.
struct UserConds {
    // Each field is the second byte of a two-byte pair in the tables; the first byte of the pair
    // (00, C0 and so on) stands in the row itself.
    unsigned char u, p, b;
};
// The expected values are written out here instead of being asked of the class under test, so an
// error in its selectors cannot hide itself. The default branch answers for any other number too,
// so a caller with an unsupported type must first rule out rows that use these values.
UserConds CondsFor(unsigned char userKeyType)
{
    switch (userKeyType) {
    case 1:
        return {0x20, 0x30, 0x00};
    case 3:
        return {0x23, 0x00, 0x10};
    case 4:
        return {0x24, 0x35, 0x10};
    default:
        return {0x25, 0x35, 0x10};
    }
}

// A table row's bytes with the letters replaced: U, P, B as above; X is FF when bits 16-23 of the
// attempts word are FF, else 10; Y the same for bits 0-7.
std::vector<uint8_t> Expand(const std::string& pattern, unsigned char userKeyType,
                            unsigned int attempts)
{
    // Works by rewriting the pattern as hex text and converting that once at the end. With user
    // key type 4 and attempts 0x03FF0003, "00 FF C0 P 00 FF 00 10 00 FF 00 X 00 00" becomes "00 FF
    // C0 35 00 FF 00 10 00 FF 00 FF 00 00".
    const UserConds c = CondsFor(userKeyType);
    std::istringstream in(pattern);
    std::string token, hex;
    // Extraction splits on any run of white space, so the double blanks between pairs in the
    // tables only help the reader.
    while (in >> token) {
        if (token == "U") {
            hex += hexString(&c.u, 1);
        } else if (token == "P") {
            hex += hexString(&c.p, 1);
        } else if (token == "B") {
            hex += hexString(&c.b, 1);
        } else if (token == "X") {
            // Only equality with FF counts, not the number itself: 0x03050003 has 05 in bits 16-23
            // and gives 10, while 0x03FF0003 gives FF. The fallback word 0x3FF has 00 there and
            // also gives 10.
            hex += ((attempts >> 16) & 0xFF) == 0xFF ? "FF" : "10";
        } else if (token == "Y") {
            // The low byte decides here: 0x3FF ends in FF and gives FF, while 0x03FF0003 ends in
            // 03 and gives 10.
            hex += (attempts & 0xFF) == 0xFF ? "FF" : "10";
        } else {
            // Anything that is not a letter code is taken as literal hex, so a mistyped letter in
            // a table reaches hexBytes unchanged.
            hex += token;
        }
        hex += ' ';
    }
    return hexBytes(hex);
}

// Whether a row names the user's key object, which an unsupported user key type cannot give.
bool UsesUser(const std::string& pattern)
{
    // X and Y are left out on purpose: they follow from the attempts word, not from the user key
    // type. Whole tokens are compared, so hex digits such as the B in a byte would not count.
    std::istringstream in(pattern);
    std::string token;
    while (in >> token) {
        if (token == "U" || token == "P" || token == "B") {
            return true;
        }
    }
    return false;
}

// Pairs a type number with its expected encoding as a pattern for Expand. Within one table the
// expanded rows must differ from each other for every user key type, because the tests also decode
// the bytes and expect exactly this type back.
struct Row {
    unsigned int type;
    const char* bytes;
};

// Four pairs, 8 bytes. No row uses X or Y, so the attempts argument of Expand has no effect on
// this table.
const Row kEFRows[] = {
    {1, "00 00  00 00  00 00  00 00"}, {2, "00 U  00 U  00 U  00 U"},
    {3, "00 00  00 U  00 U  00 U"},    {4, "00 10  00 10  00 10  00 10"},
    {5, "00 00  00 30  00 30  00 30"}, {6, "00 00  00 32  00 32  00 32"},
    {7, "00 30  00 30  00 30  00 30"}, {8, "00 00  00 10  00 10  00 10"},
    {9, "00 00  00 00  00 FF  00 00"},
};
// Six pairs, 12 bytes. The numbers 4 and 8 are gaps, which UnlistedTypesFail relies on; a row
// added for one of them must be taken out of that test's list.
const Row kDFRows[] = {
    {0, "00 00  00 00  00 FF  00 10  00 00  00 10"},
    {1, "00 U   00 U   00 FF  00 10  00 00  00 10"},
    {2, "00 10  00 10  00 FF  00 10  00 00  00 10"},
    {3, "00 30  00 30  00 FF  00 30  00 00  00 FF"},
    {5, "00 00  00 00  00 00  00 00  00 00  00 00"},
    {6, "00 10  00 FF  00 10  00 10  01 50  01 51"},
    {7, "00 10  00 FF  00 10  00 10  01 50  00 FF"},
    {9, "00 FF  00 FF  00 FF  00 10  01 50  01 51"},
    {10, "00 FF  00 FF  00 FF  00 10  01 50  00 FF"},
};
// Seven pairs, 14 bytes. Rows 1, 3 and 4 depend on the user key type, and only 3 and 4 on the
// attempts word: row 3 through X, row 4 through Y. The gaps 5 to 9 and 11 are expected to fail in
// UnlistedTypesFail.
const Row kIEFRows[] = {
    {0, "00 00  00 FF  00 FF  00 00  00 00  00 00  00 00"},
    {1, "00 00  00 FF  00 FF  00 U   00 U   00 00  00 U"},
    {2, "00 FF  00 10  00 FF  00 10  00 FF  00 FF  00 00"},
    {3, "00 FF  C0 P   00 FF  00 10  00 FF  00 X   00 00"},
    {4, "00 00  C0 B   00 FF  00 10  00 FF  00 Y   00 00"},
    {10, "00 00  00 00  00 00  00 00  00 00  00 00  00 00"},
    {12, "00 00  00 FF  00 FF  00 10  00 00  00 00  00 00"},
    {13, "00 FF  C0 10  00 10  00 10  00 FF  00 FF  00 FF"},
    {14, "00 FF  C2 41  02 41  00 10  00 FF  00 FF  00 FF"},
    {15, "00 FF  C2 42  00 FF  00 10  00 FF  02 41  C0 00"},
    {16, "00 FF  C2 41  00 FF  00 10  00 FF  00 FF  00 00"},
    {17, "00 FF  00 FF  00 FF  00 10  00 FF  00 FF  00 00"},
    {18, "80 00  C2 40  00 FF  00 10  82 40  00 FF  C2 40"},
};

// Attempts words: unblock counts given, and FF (no unblocking) for the user PIN, the
// fingerprint key or both, and the database's fallback 0x3FF.
const unsigned int kAttempts[] = {0x03050003, 0x03FF0003, 0x030500FF, 0x03FFFFFF, 0x3FF, 0};

// Copies the bytes so that EXPECT_EQ compares contents rather than addresses. The pointer carries
// no length, so n must not exceed the size of the condition: 8 for working files, 12 for DFs, 14
// for key objects.
std::vector<uint8_t> Bytes(const unsigned char* p, size_t n)
{
    return std::vector<uint8_t>(p, p + n);
}

// Passes only when f throws ckeFunctionFailed or a type derived from it. Both failure paths are
// non-fatal, so a table loop goes on to its remaining rows, and the text in what tells which one
// failed.
template <typename F>
void ExpectFunctionFailed(F f, const std::string& what)
{
    try {
        f();
        ADD_FAILURE() << what << ": no exception";
    } catch (const ckeFunctionFailed&) {
    } catch (...) {
        ADD_FAILURE() << what << ": another exception";
    }
}

// Goes both ways for each of the 36 combinations: the type must encode to the table's bytes, and
// those bytes must decode to the same type under the same user key type.
TEST(AccessConditionTable, WorkingFileTypesForEveryUserKeyTypeAndBack)
{
    for (unsigned char ukt : kUserKeyTypes) {
        for (const Row& row : kEFRows) {
            SCOPED_TRACE(testing::Message() << "type " << row.type << " user key type " << +ukt);
            NimbaEFAccessCondition ac(row.type, ukt, 0);
            const unsigned char* bytes = ac.getAC();
            EXPECT_EQ(Bytes(bytes, 8), Expand(row.bytes, ukt, 0));
            // Compares pointers, not contents: a second call must return the same address. The
            // pointer in bytes therefore stays usable after later calls on ac, as long as ac
            // lives.
            EXPECT_EQ(ac.getAC(), bytes); // the object's own buffer, rewritten
            EXPECT_EQ(NimbaEFAccessCondition::getMatchingType(bytes, ukt),
                      static_cast<IEFAccessCondition::ETypes>(row.type));
            // The value the encoding does not read changes nothing.
            NimbaEFAccessCondition other(row.type, ukt, 0xDEADBEEF);
            EXPECT_EQ(Bytes(other.getAC(), 8), Bytes(bytes, 8));
            // The value must still be readable from the object, even though the encoding ignores
            // it.
            EXPECT_EQ(other.GetExtra(), 0xDEADBEEFu);
        }
    }
}

// The same round trip as for working files, over six pairs. Expand gets 0 as attempts because no
// DF row contains X or Y.
TEST(AccessConditionTable, DFTypesForEveryUserKeyTypeAndBack)
{
    for (unsigned char ukt : kUserKeyTypes) {
        for (const Row& row : kDFRows) {
            SCOPED_TRACE(testing::Message() << "type " << row.type << " user key type " << +ukt);
            NimbaDFAccessCondition ac(row.type, ukt, false, IBaseCardAPI::SM_NONE);
            const unsigned char* bytes = ac.getAC();
            EXPECT_EQ(Bytes(bytes, 12), Expand(row.bytes, ukt, 0));
            EXPECT_EQ(NimbaDFAccessCondition::getMatchingType(bytes, ukt),
                      static_cast<IDFAccessCondition::ETypes>(row.type));
            // The flag and the secure-messaging kind are kept and change nothing.
            NimbaDFAccessCondition other(row.type, ukt, true, IBaseCardAPI::SM_ENCRYPTED);
            EXPECT_EQ(Bytes(other.getAC(), 12), Bytes(bytes, 12));
            EXPECT_TRUE(other.GetFlag());
            EXPECT_EQ(other.GetSMType(), IBaseCardAPI::SM_ENCRYPTED);
        }
    }
}

TEST(AccessConditionTable, KeyObjectTypesForEveryUserKeyTypeAndAttemptsWordAndBack)
{
    for (unsigned char ukt : kUserKeyTypes) {
        // The six words cover all four outcomes of X and Y: 0x03050003 and 0 give 10 and 10,
        // 0x03FF0003 gives FF and 10, 0x030500FF and 0x3FF give 10 and FF, and 0x03FFFFFF gives FF
        // and FF.
        for (unsigned int attempts : kAttempts) {
            for (const Row& row : kIEFRows) {
                SCOPED_TRACE(testing::Message() << "type " << row.type << " user key type " << +ukt
                                                << " attempts " << std::hex << attempts);
                NimbaIEFAccessCondition ac(row.type, ukt, attempts, IBaseCardAPI::SM_NONE);
                const unsigned char* bytes = ac.getAC();
                EXPECT_EQ(Bytes(bytes, 14), Expand(row.bytes, ukt, attempts));
                // The decoder needs the attempts word as well, since the expected bytes of types 3
                // and 4 change with it.
                EXPECT_EQ(NimbaIEFAccessCondition::getMatchingType(bytes, ukt, attempts),
                          static_cast<IIEFAccessCondition::ETypes>(row.type));
                // Only the secure-messaging kind differs from ac, so equal bytes show that it does
                // not enter the encoding.
                NimbaIEFAccessCondition other(row.type, ukt, attempts, IBaseCardAPI::SM_MAC);
                EXPECT_EQ(Bytes(other.getAC(), 14), Bytes(bytes, 14));
                EXPECT_EQ(other.GetAttempts(), attempts);
            }
        }
    }
}

// Types that no table lists fail for every user key type, supported or not.
TEST(AccessConditionTable, UnlistedTypesFail)
{
    // Both lists are joined because an unknown type must fail whatever the user key type is.
    std::vector<unsigned char> ukts(std::begin(kUserKeyTypes), std::end(kUserKeyTypes));
    ukts.insert(ukts.end(), std::begin(kUnsupportedUserKeyTypes),
                std::end(kUnsupportedUserKeyTypes));
    for (unsigned char ukt : ukts) {
        for (unsigned int type : {0u, 10u, 11u, 0xFFFFFFFFu}) {
            // The constructor runs outside ExpectFunctionFailed: building a condition with an
            // unknown type must succeed, and only getAC may throw.
            NimbaEFAccessCondition ac(type, ukt, 0);
            ExpectFunctionFailed([&] { ac.getAC(); }, "working file " + std::to_string(type));
        }
        // 4 and 8 are gaps inside the table, 11 lies just past its last type, and 0x80000000 has
        // only the top bit set.
        for (unsigned int type : {4u, 8u, 11u, 0x80000000u}) {
            NimbaDFAccessCondition ac(type, ukt, false, 0);
            ExpectFunctionFailed([&] { ac.getAC(); }, "DF " + std::to_string(type));
        }
        // 5 to 9 and 11 are gaps inside the table; 19 and 0xFFFFFFFF lie beyond its last type, 18.
        for (unsigned int type : {5u, 6u, 7u, 8u, 9u, 11u, 19u, 0xFFFFFFFFu}) {
            NimbaIEFAccessCondition ac(type, ukt, 0, 0);
            ExpectFunctionFailed([&] { ac.getAC(); }, "key object " + std::to_string(type));
        }
    }
}

// With an unsupported user key type, the types that name the user's key object fail; the others
// encode as for any user key type. Decoding stops at the first type of its order that names the
// user: working files still recognise 1 and 9, DFs and key objects only 0.
TEST(AccessConditionTable, UnsupportedUserKeyTypesFailWhereTheUserIsNamed)
{
    for (unsigned char ukt : kUnsupportedUserKeyTypes) {
        SCOPED_TRACE(testing::Message() << "user key type " << +ukt);
        for (const Row& row : kEFRows) {
            NimbaEFAccessCondition ac(row.type, ukt, 0);
            // Rows that cannot be encoded leave no bytes to decode, so the loop moves on to the
            // next row.
            if (UsesUser(row.bytes)) {
                ExpectFunctionFailed([&] { ac.getAC(); }, "encode " + std::to_string(row.type));
                continue;
            }
            // User key type 1 is an arbitrary choice here: the rows that get this far contain no
            // U, P or B, so every type would expand to the same bytes.
            const std::vector<uint8_t> bytes = Expand(row.bytes, 1, 0);
            EXPECT_EQ(Bytes(ac.getAC(), 8), bytes) << row.type;
            // Encoding and decoding differ for the other rows: type 5, for example, encodes to 00
            // 00 00 30 00 30 00 30 under user key type 0, yet decoding those same bytes throws.
            if (row.type == 1 || row.type == 9) {
                EXPECT_EQ(NimbaEFAccessCondition::getMatchingType(bytes.data(), ukt),
                          static_cast<IEFAccessCondition::ETypes>(row.type));
            } else {
                ExpectFunctionFailed(
                    [&] { NimbaEFAccessCondition::getMatchingType(bytes.data(), ukt); },
                    "decode " + std::to_string(row.type));
            }
        }
        for (const Row& row : kDFRows) {
            NimbaDFAccessCondition ac(row.type, ukt, false, 0);
            if (UsesUser(row.bytes)) {
                ExpectFunctionFailed([&] { ac.getAC(); }, "encode " + std::to_string(row.type));
                continue;
            }
            const std::vector<uint8_t> bytes = Expand(row.bytes, 1, 0);
            EXPECT_EQ(Bytes(ac.getAC(), 12), bytes) << row.type;
            if (row.type == 0) {
                EXPECT_EQ(NimbaDFAccessCondition::getMatchingType(bytes.data(), ukt),
                          IDFAccessCondition::DF_PUBLIC);
            } else {
                ExpectFunctionFailed(
                    [&] { NimbaDFAccessCondition::getMatchingType(bytes.data(), ukt); },
                    "decode " + std::to_string(row.type));
            }
        }
        for (const Row& row : kIEFRows) {
            NimbaIEFAccessCondition ac(row.type, ukt, 0, 0);
            if (UsesUser(row.bytes)) {
                ExpectFunctionFailed([&] { ac.getAC(); }, "encode " + std::to_string(row.type));
                continue;
            }
            // Attempts 0 cannot influence the result, because the only rows with X or Y also
            // contain P or B and were skipped above.
            const std::vector<uint8_t> bytes = Expand(row.bytes, 1, 0);
            EXPECT_EQ(Bytes(ac.getAC(), 14), bytes) << row.type;
            if (row.type == 0) {
                EXPECT_EQ(NimbaIEFAccessCondition::getMatchingType(bytes.data(), ukt, 0),
                          IIEFAccessCondition::IEF_FREE);
            } else {
                ExpectFunctionFailed(
                    [&] { NimbaIEFAccessCondition::getMatchingType(bytes.data(), ukt, 0); },
                    "decode " + std::to_string(row.type));
            }
        }
    }
}

TEST(AccessConditionSelectors, UserKeyObjectsPerUserKeyType)
{
    struct Case {
        unsigned char ukt;
        // These are int rather than a byte so that -1 stays distinct from 0x00, which is a real
        // answer: forBio is 0x00 for user key type 1 and forPin is 0x00 for type 3.
        int user, forPin, forBio; // -1: fails
    };
    const Case cases[] = {
        {1, 0x20, 0x30, 0x00}, {3, 0x23, 0x00, 0x10}, {4, 0x24, 0x35, 0x10}, {5, 0x25, 0x35, 0x10},
        {0, -1, -1, -1},       {2, -1, -1, -1},       {6, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "user key type " << +c.ukt);
        // The types 1, 0 and 0 do not name the user, and getAC is not called, so a failure below
        // can come only from the selector being asked.
        const NimbaEFAccessCondition ef(1, c.ukt, 0);
        const NimbaDFAccessCondition df(0, c.ukt, false, 0);
        const NimbaIEFAccessCondition ief(0, c.ukt, 0, 0);
        // In the failing cases all three expected values are -1, so checking the first one is
        // enough.
        if (c.user < 0) {
            ExpectFunctionFailed([&] { ef.GetUserSecCond(); }, "EF user");
            ExpectFunctionFailed([&] { df.GetUserSecCond(); }, "DF user");
            ExpectFunctionFailed([&] { ief.GetUserSecCond(); }, "IEF user");
            ExpectFunctionFailed([&] { ief.GetUserOrAdminForPINSecCond(); }, "for PIN");
            ExpectFunctionFailed([&] { ief.GetUserOrAdminForBioSecCond(); }, "for bio");
        } else {
            EXPECT_EQ(ef.GetUserSecCond(), c.user);
            EXPECT_EQ(df.GetUserSecCond(), c.user);
            EXPECT_EQ(ief.GetUserSecCond(), c.user);
            EXPECT_EQ(ief.GetUserOrAdminForPINSecCond(), c.forPin);
            EXPECT_EQ(ief.GetUserOrAdminForBioSecCond(), c.forBio);
        }
        // The SO-or-user composites do not depend on the user key type.
        EXPECT_EQ(ef.GetUserOrAdminSecCond(), 0x30);
        EXPECT_EQ(df.GetUserOrAdminSecCond(), 0x30);
        // 0x32 is the byte that row 6 of kEFRows carries, as 0x30 is that of rows 5 and 7.
        EXPECT_EQ(ef.GetUserOrAdminOrTransportSecCond(), 0x32);
    }
}

TEST(AccessConditionEdges, ExamplesOfTheEncodings)
{
    // Row 3 is "00 00 00 U 00 U 00 U", and user key type 4 puts 0x24 in place of U.
    NimbaEFAccessCondition ef(3, 4, 0);
    EXPECT_EQ(Bytes(ef.getAC(), 8), hexBytes("00 00 00 24 00 24 00 24"));
    EXPECT_EQ(NimbaEFAccessCondition::getMatchingType(ef.getAC(), 4),
              IEFAccessCondition::EF_FIRST_FREE_USER);
    // The same bytes mean nothing for a user PIN token.
    ExpectFunctionFailed([&] { NimbaEFAccessCondition::getMatchingType(ef.getAC(), 1); },
                         "type 3 of user key type 4 read with 1");

    // Bytes 2 and 3 are the pair "C0 P" of row 3. P is 0x00 for user key type 3 and 0x30 for type
    // 1, so the same condition type gives C0 00 here and C0 30 below.
    NimbaIEFAccessCondition fingerprintOnly(3, 3, 0, 0);
    EXPECT_EQ(Bytes(fingerprintOnly.getAC() + 2, 2), hexBytes("C0 00"));
    NimbaIEFAccessCondition pinOnly(3, 1, 0, 0);
    EXPECT_EQ(Bytes(pinOnly.getAC() + 2, 2), hexBytes("C0 30"));

    // Bytes 10 to 13 are "00 X 00 00". Bits 16-23 are FF in this word, so X is FF; in the next one
    // they are 05, so X is 10 and the count 5 itself never appears in the bytes.
    NimbaIEFAccessCondition noUnblock(3, 1, 0x00FF0000, 0);
    EXPECT_EQ(Bytes(noUnblock.getAC() + 10, 4), hexBytes("00 FF 00 00"));
    NimbaIEFAccessCondition unblock(3, 1, 0x00050000, 0);
    EXPECT_EQ(Bytes(unblock.getAC() + 10, 4), hexBytes("00 10 00 00"));

    // All zeros is row 10 of kIEFRows. Row 0 also begins with 00 00 but has FF at byte 3, so the
    // two stay apart.
    const std::vector<uint8_t> zeros(14, 0);
    EXPECT_EQ(NimbaIEFAccessCondition::getMatchingType(zeros.data(), 1, 0),
              IIEFAccessCondition::IEF_NONE);
}

// A condition read from the card decodes only with the attempts word that produced it.
TEST(AccessConditionEdges, KeyObjectBytesDecodeOnlyWithAMatchingAttemptsWord)
{
    // This word encodes the pair at bytes 10 and 11 as 00 FF. Read with 0x03050003, the decoder
    // expects 00 10 there and no other type fits.
    NimbaIEFAccessCondition pin(3, 1, 0x03FF0003, 0);
    ExpectFunctionFailed(
        [&] { NimbaIEFAccessCondition::getMatchingType(pin.getAC(), 1, 0x03050003); },
        "user PIN without unblocking, read with an unblock count");
    // The low byte 05 gives 00 10 at bytes 10 and 11, while reading with 0xFF expects 00 FF.
    NimbaIEFAccessCondition finger(4, 3, 0x05, 0);
    ExpectFunctionFailed([&] { NimbaIEFAccessCondition::getMatchingType(finger.getAC(), 3, 0xFF); },
                         "fingerprint with unblocking, read without");
    // Bits the encoding does not read do not matter.
    EXPECT_EQ(NimbaIEFAccessCondition::getMatchingType(pin.getAC(), 1, 0x00FF0000),
              IIEFAccessCondition::IEF_USER_PIN);
}

TEST(AccessConditionEdges, BytesOfNoTypeFail)
{
    // 14 bytes are enough for the longest condition, so one buffer serves all three decoders. No
    // table has a row made of FF alone.
    const std::vector<uint8_t> never(14, 0xFF);
    ExpectFunctionFailed([&] { NimbaEFAccessCondition::getMatchingType(never.data(), 1); }, "EF");
    ExpectFunctionFailed([&] { NimbaDFAccessCondition::getMatchingType(never.data(), 1); }, "DF");
    ExpectFunctionFailed([&] { NimbaIEFAccessCondition::getMatchingType(never.data(), 1, 0); },
                         "key object");
    // A working-file condition whose last byte differs from type 1.
    const std::vector<uint8_t> almost = hexBytes("00 00 00 00 00 00 00 01");
    // Seven matching bytes are not enough: the decoder must compare the last byte too and must not
    // fall back to the nearest type.
    ExpectFunctionFailed([&] { NimbaEFAccessCondition::getMatchingType(almost.data(), 1); },
                         "EF near type 1");
}

// Bytes read from the card come with their length: fewer than a condition's bytes never match,
// and bytes after them are not compared.
TEST(AccessConditionEdges, DecodingCardBytesOfAGivenLength)
{
    std::vector<uint8_t> ef = hexBytes("00 00 00 30 00 30 00 30 EE EE");
    std::vector<uint8_t> df = hexBytes("00 10 00 10 00 FF 00 10 00 00 00 10 EE EE");
    std::vector<uint8_t> ief(14, 0);
    // The buffer holds 10 bytes, the 8 of row 5 and two EE. The full length and the exact length 8
    // must give the same type.
    EXPECT_EQ(NimbaEFAccessCondition::getMatchingType(ef.data(), ef.size(), 1),
              IEFAccessCondition::EF_FIRST_FREE_SO_OR_USER);
    EXPECT_EQ(NimbaEFAccessCondition::getMatchingType(ef.data(), 8, 1),
              IEFAccessCondition::EF_FIRST_FREE_SO_OR_USER);
    EXPECT_EQ(NimbaDFAccessCondition::getMatchingType(df.data(), df.size(), 1),
              IDFAccessCondition::DF_P11);
    EXPECT_EQ(NimbaIEFAccessCondition::getMatchingType(ief.data(), 14, 1, 0),
              IIEFAccessCondition::IEF_NONE);
    // 7 is one byte short of a condition. At length 0 a comparison of only the bytes present would
    // match every type, so the length has to be checked first.
    for (size_t length : {size_t(0), size_t(1), size_t(7)}) {
        ExpectFunctionFailed([&] { NimbaEFAccessCondition::getMatchingType(ef.data(), length, 1); },
                             "EF of " + std::to_string(length));
    }
    for (size_t length : {size_t(0), size_t(8), size_t(11)}) {
        ExpectFunctionFailed([&] { NimbaDFAccessCondition::getMatchingType(df.data(), length, 1); },
                             "DF of " + std::to_string(length));
    }
    // The buffer is all zeros, so 13 of its bytes agree with IEF_NONE as far as they go. The
    // failure must come from the length, not from a differing byte.
    for (size_t length : {size_t(0), size_t(8), size_t(13)}) {
        ExpectFunctionFailed(
            [&] { NimbaIEFAccessCondition::getMatchingType(ief.data(), length, 1, 0); },
            "key object of " + std::to_string(length));
    }
    // The length 8 would be sufficient, so this checks that a null pointer gives the same
    // exception instead of being read.
    ExpectFunctionFailed([] { NimbaEFAccessCondition::getMatchingType(nullptr, 8, 1); },
                         "no bytes");
}

// One working-file object serves the data-object face too, and every face reaches the encoding.
TEST(AccessConditionFaces, OneObjectBehindEveryInterface)
{
    std::unique_ptr<IAccessCondition> owned(new NimbaEFAccessCondition(2, 1, 0));
    IEFAccessCondition* ef = dynamic_cast<IEFAccessCondition*>(owned.get());
    IDOFAccessCondition* dof = dynamic_cast<IDOFAccessCondition*>(owned.get());
    // These assertions are fatal because the casts that follow start from the two pointers.
    ASSERT_NE(ef, nullptr);
    ASSERT_NE(dof, nullptr);
    NimbaEFAccessCondition* viaEF = dynamic_cast<NimbaEFAccessCondition*>(ef);
    NimbaEFAccessCondition* viaDOF = dynamic_cast<NimbaEFAccessCondition*>(dof);
    ASSERT_NE(viaEF, nullptr);
    // The two interface pointers may hold different addresses within one object, so identity is
    // compared only after both are cast back to the concrete class.
    EXPECT_EQ(viaEF, viaDOF);
    EXPECT_EQ(Bytes(viaDOF->getAC(), 8), hexBytes("00 20 00 20 00 20 00 20"));
    // A working-file condition must not pass as a DF or key-object condition, so code that picks
    // its path by dynamic_cast can tell the kinds apart.
    EXPECT_EQ(dynamic_cast<IDFAccessCondition*>(owned.get()), nullptr);
    EXPECT_EQ(dynamic_cast<IIEFAccessCondition*>(owned.get()), nullptr);

    std::unique_ptr<IAccessCondition> df(new NimbaDFAccessCondition(0, 1, false, 0));
    EXPECT_NE(dynamic_cast<NimbaDFAccessCondition*>(df.get()), nullptr);
    EXPECT_EQ(dynamic_cast<IEFAccessCondition*>(df.get()), nullptr);
    std::unique_ptr<IAccessCondition> ief(new NimbaIEFAccessCondition(0, 1, 0, 0));
    EXPECT_NE(dynamic_cast<NimbaIEFAccessCondition*>(ief.get()), nullptr);
}

} // namespace
