// The merge of the host's default PIN-complexity settings into the stored record: a field that
// is all ones leaves the stored value, any other value replaces it within the limits the card
// accepts.
#include "token/PinComplexity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "services/OSServices.h"

namespace {

// A record with every field not set.
PINsComplexityStruct NothingSet()
{
    // Left uninitialised here because the next step writes every byte of it.
    PINsComplexityStruct r;
    // Filling by bytes makes a field of any width all ones, so a one-byte field and a wider one
    // both read as not set. A test then sets just the field it is about, and the merge has to
    // leave the rest alone.
    std::memset(&r, 0xFF, sizeof r);
    return r;
}

// A stored record with distinct values, so that a field taken by mistake shows.
PINsComplexityStruct Stored()
{
    // The bytes run from 0x20 to 0x5F and then start again, so byte 63 is 0x5F and byte 64 is
    // 0x20. None is 0xFF, so no stored field can look like one that is not set.
    PINsComplexityStruct r;
    auto* bytes = reinterpret_cast<unsigned char*>(&r);
    for (size_t i = 0; i < sizeof r; ++i)
        bytes[i] = static_cast<unsigned char>(0x20 + i % 64);
    // The two key counts need small known values. The pattern gives at least 32, and against that
    // the 9 in the last row of the limit table would be fewer keys, not more.
    r.dsSettings[1] = 4;
    r.dsSettings[2] = 4;
    return r;
}

TEST(PinComplexityMerge, NothingSetLeavesTheStoredRecord)
{
    PINsComplexityStruct current = Stored();
    // The copy is taken before the merge because the merge changes its first argument in place.
    const PINsComplexityStruct before = current;
    MergePINsComplexity(current, NothingSet());
    // Comparing the whole record also catches a write to a field that has no row in the limit
    // table.
    EXPECT_EQ(std::memcmp(&current, &before, sizeof current), 0);
}

TEST(PinComplexityMerge, LimitTable)
{
    using Field = std::function<void(PINsComplexityStruct&)>;
    using Read = std::function<long(const PINsComplexityStruct&)>;
    // Each row sets one field of an otherwise unset record and reads one field back, which need
    // not be the same one: the validity row sets the days and reads the start date. Read returns
    // long so that byte fields and wider ones compare as one type.
    struct Case {
        std::string name;
        Field set; // the host's value
        Read read; // the field afterwards
        long expected;
    };
    // A value over its limit ends in one of three ways: it is capped (20 becomes 16), replaced by
    // a fixed value (128 user attempts become 10), or ignored (256 leaves the stored unblock
    // limit). Several limits are tested on both sides, such as 127 and 128 or 100 and 101. The
    // bytes 0x80 and 0xF0 are -128 and -16 when read as signed.
    const Case cases[] = {
        {"verification type taken", [](auto& r) { r.userKeyType = 3; },
         [](const auto& r) { return r.userKeyType; }, 3},
        {"verification type above 4 becomes 1", [](auto& r) { r.userKeyType = 5; },
         [](const auto& r) { return r.userKeyType; }, 1},
        {"user maximum length taken as it is", [](auto& r) { r.userMaxLength = 40; },
         [](const auto& r) { return r.userMaxLength; }, 40},
        {"user minimum length capped at 16", [](auto& r) { r.userMinLength = 20; },
         [](const auto& r) { return r.userMinLength; }, 16},
        {"user minimum letters capped at 16", [](auto& r) { r.userMinLetters = 17; },
         [](const auto& r) { return r.userMinLetters; }, 16},
        {"user minimum digits within the cap", [](auto& r) { r.userMinDigits = 2; },
         [](const auto& r) { return r.userMinDigits; }, 2},
        {"unblock limit 255 taken", [](auto& r) { r.userUnblockLimit = 255; },
         [](const auto& r) { return r.userUnblockLimit; }, 255},
        {"unblock limit above 255 not taken", [](auto& r) { r.userUnblockLimit = 256; },
         [](const auto& r) { return r.userUnblockLimit; }, Stored().userUnblockLimit},
        {"user attempts 127 taken", [](auto& r) { r.userRetryLimit = 127; },
         [](const auto& r) { return r.userRetryLimit; }, 127},
        {"user attempts above 127 become 10", [](auto& r) { r.userRetryLimit = 128; },
         [](const auto& r) { return r.userRetryLimit; }, 10},
        {"SO minimum length capped at 16", [](auto& r) { r.soMinLength = 99; },
         [](const auto& r) { return r.soMinLength; }, 16},
        {"SO minimum upper case capped at 16", [](auto& r) { r.soMinUpperCase = 30; },
         [](const auto& r) { return r.soMinUpperCase; }, 16},
        {"SO attempts above 127 become 255", [](auto& r) { r.soRetryLimit = 200; },
         [](const auto& r) { return r.soRetryLimit; }, 255},
        {"SO attempts taken", [](auto& r) { r.soRetryLimit = 5; },
         [](const auto& r) { return r.soRetryLimit; }, 5},
        {"image quality 100 taken", [](auto& r) { r.bioImageQuality = 100; },
         [](const auto& r) { return r.bioImageQuality; }, 100},
        {"image quality above 100 becomes 0", [](auto& r) { r.bioImageQuality = 101; },
         [](const auto& r) { return r.bioImageQuality; }, 0},
        {"fingers 10 taken", [](auto& r) { r.bioMaxFingers = 10; },
         [](const auto& r) { return r.bioMaxFingers; }, 10},
        {"fingers above 10 become 1", [](auto& r) { r.bioMaxFingers = 11; },
         [](const auto& r) { return r.bioMaxFingers; }, 1},
        {"validity 0 taken", [](auto& r) { r.userPinDays = 0; },
         [](const auto& r) { return r.userPinDays; }, 0},
        {"validity 0 keeps the start date", [](auto& r) { r.userPinDays = 0; },
         [](const auto& r) { return r.userPinStartDate[0]; }, Stored().userPinStartDate[0]},
        {"DS PIN rule capped at 16", [](auto& r) { r.dsSettings[4] = 40; },
         [](const auto& r) { return r.dsSettings[4]; }, 16},
        {"DS PUK rule capped at 16", [](auto& r) { r.dsSettings[24] = 17; },
         [](const auto& r) { return r.dsSettings[24]; }, 16},
        {"negative DS PIN retry count becomes 10", [](auto& r) { r.dsSettings[14] = 0x80; },
         [](const auto& r) { return r.dsSettings[14]; }, 10},
        {"negative DS PUK retry count becomes 10", [](auto& r) { r.dsSettings[26] = 0xF0; },
         [](const auto& r) { return r.dsSettings[26]; }, 10},
        {"DS retry count taken", [](auto& r) { r.dsSettings[14] = 5; },
         [](const auto& r) { return r.dsSettings[14]; }, 5},
        {"fewer DS keys taken", [](auto& r) { r.dsSettings[1] = 2; },
         [](const auto& r) { return r.dsSettings[1]; }, 2},
        {"more DS keys not taken", [](auto& r) { r.dsSettings[2] = 9; },
         [](const auto& r) { return r.dsSettings[2]; }, 4},
    };
    for (const Case& c : cases) {
        // The check below is shared by every row, so a failure needs the row's name to be traced.
        SCOPED_TRACE(c.name);
        // Both records are built anew for each row, so no row sees a field set or merged by an
        // earlier one.
        PINsComplexityStruct setting = NothingSet();
        c.set(setting);
        PINsComplexityStruct current = Stored();
        MergePINsComplexity(current, setting);
        EXPECT_EQ(c.read(current), c.expected);
    }
}

// A validity period that is set and not 0 counts from today.
TEST(PinComplexityMerge, ValidityPeriodStartsToday)
{
    PINsComplexityStruct setting = NothingSet();
    // 30 is neither 0 nor all ones, so the start date has to be rewritten. The limit table covers
    // 0, which keeps the stored date.
    setting.userPinDays = 30;
    PINsComplexityStruct current = Stored();
    MergePINsComplexity(current, setting);
    CK_DATE today;
    OSServices::GetTheCurrentTimeAsCKDATE(today);
    EXPECT_EQ(current.userPinDays, 30u);
    // The start date is eight characters with no terminator: year at 0, month at 4, day at 6.
    // CK_DATE holds its parts the same way, so they are compared by length and not as strings.
    EXPECT_EQ(std::memcmp(current.userPinStartDate, today.year, 4), 0);
    EXPECT_EQ(std::memcmp(current.userPinStartDate + 4, today.month, 2), 0);
    EXPECT_EQ(std::memcmp(current.userPinStartDate + 6, today.day, 2), 0);
}

// The activation codes come whole with their length, and only with a length that fits.
TEST(PinComplexityMerge, DSCodesTakenWholeWithAFittingLength)
{
    // 16 is the longest code that fits and 17 the first length that does not.
    for (unsigned char length : {6, 16, 17}) {
        // The cast makes the trace print a number and not a character.
        SCOPED_TRACE(int(length));
        PINsComplexityStruct setting = NothingSet();
        // The code fills bytes 29 to 44 and its length follows at 45, so a 17th character would
        // fall on the length byte itself.
        std::memset(setting.dsSettings + 29, 'A', 16);
        setting.dsSettings[45] = length;
        PINsComplexityStruct current = Stored();
        const PINsComplexityStruct before = current;
        MergePINsComplexity(current, setting);
        if (length <= 16) {
            EXPECT_EQ(current.dsSettings[45], length);
            EXPECT_EQ(current.dsSettings[29], 'A');
        } else {
            // A length that does not fit must leave the code untouched too, not only its length,
            // so bytes 0 to 62 are all compared.
            EXPECT_EQ(std::memcmp(current.dsSettings, before.dsSettings, 63), 0);
        }
        // Byte 62 is still all ones in the host's record, so it must stay as stored even when the
        // first code is taken.
        EXPECT_EQ(current.dsSettings[62], before.dsSettings[62]) << "the other code stays";
    }
}

} // namespace
