// The settings database's items on the simulated card: the item bytes, in-place changes, the
// defaults of missing items, the shared caches between processes, refused writes and the policy
// rules over an injected clock.
#include "DataBaseFixture.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Tag = CDataBase::ETags;

TEST_F(DataBaseOnSimulator, ItemChangesGoToTheCardAsTheseBytes)
{
    struct Case {
        const char* what;
        unsigned short file;
        const char* before;
        std::function<void(CDataBase&)> change;
        unsigned long code; // what the change raises (0: nothing)
        const char* after;
    };
    const std::vector<Case> cases = {
        {"32-bit value, most significant first", kEEEE, "02 C6 04 00 00 00 00",
         [](CDataBase& d) { d.SetUnsignedInt(CDataBase::TAG_USER_PIN_DAYS, 30, true); }, 0,
         "02 C6 04 00 00 00 1E"},
        {"a shorter value keeps the length byte and the old tail", kEEEE, "02 C5 04 11 22 33 44",
         [](CDataBase& d) {
             const unsigned char v[2] = {0xAA, 0xBB};
             d.SetValue(CDataBase::TAG_USER_PIN_MINUTES, 2, v, true);
         },
         0, "02 C5 04 AA BB 33 44"},
        {"a longer value is refused", kEEEE, "02 C5 04 11 22 33 44",
         [](CDataBase& d) {
             const unsigned char v[5] = {1, 2, 3, 4, 5};
             d.SetValue(CDataBase::TAG_USER_PIN_MINUTES, 5, v, true);
         },
         CKR_DATA_LEN_RANGE, "02 C5 04 11 22 33 44"},
        {"the item in the middle", kEEEE, "02 C1 01 01 02 C9 01 33 02 CB 01 01",
         [](CDataBase& d) { d.SetUnsignedChar(CDataBase::TAG_BIO_IMAGE_QUALITY, 0x40, true); }, 0,
         "02 C1 01 01 02 C9 01 40 02 CB 01 01"},
        {"user PIN changed", kEEEF, "02 C4 01 05",
         [](CDataBase& d) {
             bool mustChange = true;
             d.SetUserPINAsChanged(mustChange);
             EXPECT_FALSE(mustChange);
         },
         0, "02 C4 01 00"},
        {"user PIN changed without the item", kEEEF, "02 CF 01 00",
         [](CDataBase& d) {
             bool mustChange = true;
             d.SetUserPINAsChanged(mustChange);
             EXPECT_TRUE(mustChange);
         },
         0, "02 CF 01 00"},
        {"start date of the user PIN is today", kEEEF,
         "02 C4 01 00 02 C7 08 00 00 00 00 00 00 00 00",
         [](CDataBase& d) { d.SetUserPINStartDate(); }, 0,
         "02 C4 01 00 02 C7 08 32 30 32 36 30 33 30 31"},
        {"plain PIN policy", kEEEE, "02 C0 07 12 34 05 06 07 08 03",
         [](CDataBase& d) { d.SetCardUserToPIN(); }, 0, "02 C0 07 00 00 0A 00 FF 00 01"},
        {"default finger", kEEED, "02 D0 01 64", [](CDataBase& d) { d.SetDefaultFinger(3); }, 0,
         "02 D0 01 03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutCardFile(c.file, hexBytes(c.before));
        block.Reset();
        CDataBase fresh([this] { return now; });
        Bind(fresh, shared);
        EXPECT_EQ(c.code, CodeOf([&] { c.change(fresh); }));
        EXPECT_EQ(hexBytes(c.after), CardFile(c.file));
    }
}

TEST_F(DataBaseOnSimulator, ValuesReadBack)
{
    PutCardFile(kEEEE, hexBytes("02 C1 00 02 C6 03 01 02 03 02 C0 07 00 00 0A 0B 03 00 04"));
    unsigned int length = 99;
    EXPECT_EQ(CKR_DATA_INVALID, CodeOf([&] { db.GetUnsignedChar(CDataBase::TAG_CARD_TYPE); }));
    EXPECT_EQ(0u, db.GetUnsignedInt(CDataBase::TAG_CARD_TYPE));
    EXPECT_EQ(0x010203u, db.GetUnsignedInt(CDataBase::TAG_USER_PIN_DAYS));
    EXPECT_EQ(CKR_DATA_INVALID, CodeOf([&] { db.GetValue(CDataBase::TAG_DF_OPTION, length); }));
    EXPECT_EQ(CKR_DATA_INVALID,
              CodeOf([&] { db.GetUnsignedInt(CDataBase::TAG_USER_PIN_MINUTES); }));
    const unsigned char* policy = db.GetCharBuffer(CDataBase::TAG_PIN_POLICY, length);
    EXPECT_EQ(7u, length);
    EXPECT_EQ(hexBytes("00 00 0A 0B 03 00 04"), Bytes(policy, policy + length));
    EXPECT_EQ(0x0A0B0300u, db.GetPINsMaxAttemptsInfo());
    EXPECT_EQ(4, db.GetUserKeyType());

    // A value that runs past the end of the file is not there.
    PutCardFile(kEEEE, hexBytes("02 C1 05 01"));
    block.Reset();
    EXPECT_EQ(CKR_DATA_INVALID, CodeOf([&] { db.GetValue(CDataBase::TAG_CARD_TYPE, length); }));
    EXPECT_EQ(0, db.GetCardType(false));

    // An unbound database refuses.
    CDataBase unbound;
    EXPECT_EQ(CKR_GENERAL_ERROR,
              CodeOf([&] { unbound.GetValue(CDataBase::TAG_CARD_TYPE, length); }));
    EXPECT_EQ(CKR_GENERAL_ERROR,
              CodeOf([&] { unbound.SetUnsignedChar(CDataBase::TAG_CARD_TYPE, 1, false); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { unbound.BackupToMemory(); }));
    EXPECT_EQ(1, unbound.GetUserKeyType()); // the getters answer their defaults
}

TEST_F(DataBaseOnSimulator, MissingItemsGiveTheirDefaults)
{
    PutCardFile(kEEEE, Bytes());
    PutCardFile(kEEEF, Bytes());
    PutCardFile(kEEED, Bytes());
    EXPECT_EQ(1, db.GetUserKeyType());
    EXPECT_EQ(1, db.GetMaxBioFingers());
    EXPECT_EQ(100, db.GetDefaultFinger());
    unsigned char quality = 0;
    unsigned int threshold = 0;
    db.GetMatcherParams(quality, threshold);
    EXPECT_EQ(51, quality); // the host's setting
    EXPECT_EQ(214748u, threshold);
    EXPECT_FALSE(db.IsDSSupported());
    EXPECT_EQ(0u, db.GetPINsMaxAttemptsInfo());
    EXPECT_EQ(0, db.GetSOPINHistoryCount());
    EXPECT_EQ(0, db.GetBioMaxUnlock());
    EXPECT_EQ(0, db.GetCardType(true));
    EXPECT_FALSE(db.ShouldTheUserPINChangeAfterUnlock());
    EXPECT_FALSE(db.CheckIfUserPINMustBeChanged(true));
    EXPECT_FALSE(db.UserPINHasExpired(1));
    unsigned char first = 9, second = 9;
    db.GetDSMaxNumOfKeys(first, second);
    EXPECT_EQ(0, first);
    EXPECT_EQ(0, second);

    const Bytes restrictionDefaults = hexBytes("04 FF 00 00 00 00 00 00 FF FF");
    CDataBase::CPinsRestrictions r;
    std::memset(r.Bytes(), 0x77, 10);
    db.GetUserPINRestrictions(r);
    EXPECT_EQ(restrictionDefaults, Bytes(r.Bytes(), r.Bytes() + 10));
    std::memset(r.Bytes(), 0x77, 10);
    db.GetSOPINRestrictions(r);
    EXPECT_EQ(restrictionDefaults, Bytes(r.Bytes(), r.Bytes() + 10));
    unsigned char unblock = 0, retry = 0;
    db.GetDSPINRestrictions(r, unblock, retry);
    EXPECT_EQ(restrictionDefaults, Bytes(r.Bytes(), r.Bytes() + 10));
    EXPECT_EQ(3, unblock);
    EXPECT_EQ(3, retry);
    db.GetDSPUKRestrictions(r, unblock, retry);
    EXPECT_EQ(0, unblock);
    EXPECT_EQ(3, retry);

    // Rules and limits are taken each on their own.
    PutCardFile(kEEEE, hexBytes("02 C2 0A 00 06 0C 01 02 03 04 05 06 01  02 D2 02 03 05"));
    block.Reset();
    db.GetUserPINRestrictions(r);
    EXPECT_EQ(hexBytes("06 0C 03 04 05 01 02 06 FF FF"), Bytes(r.Bytes(), r.Bytes() + 10));
    db.GetSOPINRestrictions(r);
    EXPECT_EQ(hexBytes("04 FF 00 00 00 00 00 00 03 05"), Bytes(r.Bytes(), r.Bytes() + 10));
}

TEST_F(DataBaseOnSimulator, TheSharedCacheSparesCardReadsAndHoldsOnlyWhatIsOnTheCard)
{
    // This process fills the cache; another one (a database on the same block) reads nothing.
    talker.clearWire();
    EXPECT_EQ(1, db.GetCardType(false));
    EXPECT_EQ(1u, CardReads());
    EXPECT_TRUE(block.EeeeValid());
    CDataBase other;
    Bind(other, shared);
    talker.clearWire();
    EXPECT_EQ(1, other.GetCardType(false));
    EXPECT_EQ(1, other.GetUserKeyType());
    EXPECT_EQ(0u, CardReads());

    // A change kept from the card stays in this process: the cache and the other process keep
    // what the card holds.
    db.SetUnsignedChar(CDataBase::TAG_CARD_TYPE, 7, false);
    EXPECT_EQ(7, db.GetCardType(false));
    EXPECT_EQ(1, other.GetCardType(false));
    EXPECT_EQ(1, block.m_eeeeCache[13]);
    // Written to the card, it reaches the cache, and the other process sees it without a read.
    db.SetUnsignedChar(CDataBase::TAG_CARD_TYPE, 5, true);
    EXPECT_EQ(hexBytes("02 C0 07 00 00 0A 0A 0A 00 01 02 C1 01 05"), CardFile(kEEEE));
    talker.clearWire();
    EXPECT_EQ(5, other.GetCardType(false));
    EXPECT_EQ(0u, CardReads());

    // A file longer than the cache is served from the process's own copy; the cache stays
    // invalid and nothing is written past its area.
    Bytes big = hexBytes("02 C1 01 03");
    for (int i = 0; i < 3; ++i) {
        Bytes filler = {0x0F, static_cast<uint8_t>(0xF0 + i), 100};
        filler.resize(103, 0x5A);
        big.insert(big.end(), filler.begin(), filler.end());
    }
    big.insert(big.end(), {0x02, 0xCB, 0x01, 0x04});
    PutCardFile(kEEEE, big);
    block.Reset();
    const uint8_t eeefFirst = block.m_eeefCache[0];
    EXPECT_EQ(3, db.GetCardType(false));
    EXPECT_EQ(4, db.GetMaxBioFingers());
    EXPECT_FALSE(block.EeeeValid());
    EXPECT_EQ(eeefFirst, block.m_eeefCache[0]);
}

TEST_F(DataBaseOnSimulator, ARefusedWriteIsReportedAndLeavesTheSharedCacheInvalid)
{
    ASSERT_EQ(1, db.GetCardType(false));
    ASSERT_TRUE(block.EeeeValid());
    const Bytes before = CardFile(kEEEE);

    // The card refuses the write (injected status on UPDATE BINARY).
    card.injectStatus(0xD6, 1, 0x6581);
    EXPECT_EQ(CKR_DEVICE_ERROR,
              CodeOf([&] { db.SetUnsignedChar(CDataBase::TAG_CARD_TYPE, 2, true); }));
    EXPECT_FALSE(block.EeeeValid());
    EXPECT_EQ(before, CardFile(kEEEE));
    // Memory and card agree again: the next lookup reads the card.
    talker.clearWire();
    EXPECT_EQ(1, db.GetCardType(false));
    EXPECT_EQ(1u, CardReads());

    // A new item does not fit the card's file: the card refuses it the same way.
    EXPECT_EQ(CKR_DEVICE_ERROR,
              CodeOf([&] { db.SetUnsignedChar(CDataBase::TAG_DF_OPTION, 1, true); }));
    EXPECT_FALSE(block.EeeeValid());
    EXPECT_EQ(before, CardFile(kEEEE));
    unsigned int length = 0;
    EXPECT_EQ(CKR_DATA_INVALID, CodeOf([&] { db.GetValue(CDataBase::TAG_DF_OPTION, length); }));

    // EEEF the same; the default finger stays a preference whose write may fail quietly.
    card.injectStatus(0xD6, 1, 0x6581);
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { db.SetUserPINStartDate(); }));
    EXPECT_FALSE(block.EeefValid());
    card.injectStatus(0xD6, 1, 0x6581);
    EXPECT_EQ(0u, CodeOf([&] { db.SetDefaultFinger(5); }));
    EXPECT_EQ(hexBytes("02 D0 01 64"), CardFile(kEEED));
}

TEST_F(DataBaseOnSimulator, MustChangeAndGracePeriodFollowTheClock)
{
    struct Case {
        const char* eeef;
        int minutesLater;
        bool mustChange;
    };
    // 718 = 2026-03-01 12:00 (the fixture's "now").
    const char* start = "02 CE 0C 32 30 32 36 30 33 30 31 31 32 30 30";
    const std::vector<Case> cases = {
        {"02 C4 01 00", 0, false},
        {"02 C4 01 01", 0, true},      // no grace period: at once
        {"02 C4 01 A1", 0, true},      // grace period but no start moment
        {"02 C4 01 A1 ...", 9, false}, // nine minutes into ten
        {"02 C4 01 A1 ...", 11, true}, // eleven minutes: run out
        {"02 C4 01 30 ...", 2, false}, // a grace period alone counts as set
        {"02 C4 01 31 ...", 4, true},
        {"02 CE 0C 32 30 32 36 30 33 30 31 31 32 30 30", 60, false}, // no flag
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eeef);
        std::string text = c.eeef;
        const auto dots = text.find("...");
        if (dots != std::string::npos)
            text = text.substr(0, dots) + start;
        PutCardFile(kEEEF, hexBytes(text));
        block.Reset();
        now = LocalTime(2026, 3, 1, 12, c.minutesLater);
        EXPECT_EQ(c.mustChange, db.CheckIfUserPINMustBeChanged(false));
        EXPECT_EQ(c.mustChange, db.UserPINHasExpired(1));
        EXPECT_FALSE(db.UserPINHasExpired(3)); // a biometric-only user is never asked
    }
}

TEST_F(DataBaseOnSimulator, TheUserPINExpiresAfterItsValidity)
{
    struct Case {
        unsigned int days;
        int day;
        bool expired;
    };
    // The PIN was set on 2026-03-01, valid 30 days: from 2026-03-31 on it has expired.
    const std::vector<Case> cases = {
        {0, 30, false}, {30, 29, false}, {30, 30, false}, {30, 31, true}, {1, 2, true},
    };
    PutCardFile(kEEEF, hexBytes("02 C4 01 00 02 C7 08 32 30 32 36 30 33 30 31"));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.days << " days, March " << c.day);
        PutCardFile(kEEEE, hexBytes("02 C6 04 00 00 00 00"));
        block.Reset();
        db.SetUnsignedInt(CDataBase::TAG_USER_PIN_DAYS, c.days, true);
        now = LocalTime(2026, 3, c.day, 12, 0);
        EXPECT_EQ(c.expired, db.UserPINHasExpired(1));
        EXPECT_FALSE(db.UserPINHasExpired(3));
    }
    // Without a start date nothing expires.
    PutCardFile(kEEEF, hexBytes("02 C4 01 00"));
    block.Reset();
    now = LocalTime(2027, 1, 1, 0, 0);
    EXPECT_FALSE(db.UserPINHasExpired(1));
}

TEST_F(DataBaseOnSimulator, ActivationCodesNeverLeaveTheirField)
{
    struct Case {
        unsigned char storedLength;
        unsigned char room;
        unsigned char expectedLength;
    };
    const std::vector<Case> cases = {
        {5, 16, 5},    {16, 16, 16}, {5, 3, 0},
        {0, 16, 0},    {20, 16, 16}, // a stored length beyond the field is cut to it
        {200, 40, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.storedLength) << " in " << int(c.room));
        Bytes ds(63, 0);
        ds[0] = 1;
        for (int i = 0; i < 16; ++i) {
            ds[29 + i] = static_cast<uint8_t>(0xA0 + i);
            ds[46 + i] = static_cast<uint8_t>(0xD0 + i);
        }
        ds[45] = c.storedLength;
        ds[62] = c.storedLength;
        Bytes file = {0x02, 0xD3, 63};
        file.insert(file.end(), ds.begin(), ds.end());
        PutCardFile(kEEEE, file);
        block.Reset();
        ASSERT_TRUE(db.IsDSSupported());
        for (bool activation : {true, false}) {
            Bytes value(64, 0xEE);
            unsigned char length = c.room;
            if (activation)
                db.GetActivationPINValue(value.data(), &length);
            else
                db.GetDeactivationPINValue(value.data(), &length);
            EXPECT_EQ(c.expectedLength, length);
            for (int i = 0; i < 64; ++i) {
                const uint8_t expected = i < c.expectedLength
                                             ? static_cast<uint8_t>((activation ? 0xA0 : 0xD0) + i)
                                             : 0xEE;
                ASSERT_EQ(expected, value[static_cast<size_t>(i)]) << i;
            }
        }
    }
    // Without the record: nothing.
    PutCardFile(kEEEE, Bytes());
    block.Reset();
    unsigned char value[16];
    unsigned char length = 16;
    db.GetActivationPINValue(value, &length);
    EXPECT_EQ(0, length);
}

} // namespace
