// The settings database as one PINsComplexityStruct on the simulated card: the "missing" values,
// clamping on write, the round trip through the card across token initialisation (back-up,
// wipe, restore with a grace period), and the complexity answer that applications get.
#include "DataBaseFixture.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Start values for a set. A test changes only the fields it is about, so the rest stays at what
// OSServices supplies.
PINsComplexityStruct Defaults()
{
    PINsComplexityStruct r;
    OSServices::GetRegistryPinComplexity(r);
    return r;
}

// Takes the object's full memory, padding and unset fields included. A comparison therefore also
// catches a field that was written but should have been left alone.
Bytes BytesOf(const PINsComplexityStruct& r)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return Bytes(p, p + sizeof r);
}

class ComplexityOnSimulator : public DataBaseOnSimulator {
protected:
    FidAndNameInNIMBAPathFID eeeeCreation{P11FID(), kEEEE, "EEEE"};
    FidAndNameInNIMBAPathFID eeefCreation{P11FID(), kEEEF, "EEEF"};
    FidAndNameInNIMBAPathFID eeedCreation{P11FID(), kEEED, "EEED"};
    NimbaEFAccessCondition access{5, 1, 0};

    // Token initialisation as it treats the database: back-up, the card wiped, restore (the SO
    // creates the files).
    void Reinitialise(CDataBase& base)
    {
        // The SO must be verified before the deletions and still be so when the restore creates
        // the files again.
        VerifySO();
        // Has to come before the deletions: once the files are gone, this process's memory is the
        // only source for the restore.
        base.BackupToMemory();
        for (unsigned short id : {kEEEE, kEEEF, kEEED}) {
            FidInNIMBAPathFID file(P11FID(), id);
            api.DeleteFile(file);
        }
        // The shared block still describes the deleted files. It is emptied under its lock so that
        // the restore does not start from their old contents.
        shared.Lock();
        block.Reset();
        shared.Free();
        base.RestoreFromMemory(eeeeCreation, eeefCreation, eeedCreation, access);
    }

    const unsigned char* Item(CDataBase& base, CDataBase::ETags tag, unsigned int& length)
    {
        return base.GetCharBuffer(tag, length);
    }
};

TEST_F(ComplexityOnSimulator, MissingItemsGiveTheMissingColumnAndLeaveTheRest)
{
    PutCardFile(kEEEE, Bytes());
    PutCardFile(kEEEF, Bytes());
    PINsComplexityStruct r;
    // Both structures get the same odd pattern, so a field that the read leaves alone stays 0xEE
    // on both sides and any unexpected write shows up in the byte comparison.
    std::memset(&r, 0xEE, sizeof r);
    PINsComplexityStruct expected;
    std::memset(&expected, 0xEE, sizeof expected);
    expected.userKeyType = 1;
    expected.userMaxLength = 16;
    expected.userMinLength = 4;
    expected.userMinDigits = expected.userHostOnlyRule = expected.userMinNonAlphanumeric = 0;
    expected.userCardRule = expected.userMinUpperCase = expected.userMinLetters = 0;
    expected.userUnblockLimit = 0;
    expected.userRetryLimit = 10;
    expected.mustChange = 0;
    expected.keyOption = 0;
    expected.soMaxLength = 16;
    expected.soMinLength = 4;
    expected.soMinDigits = expected.soHostOnlyRule = expected.soMinNonAlphanumeric = 0;
    expected.soCardRule = expected.soMinUpperCase = expected.soMinLetters = 0;
    expected.soRetryLimit = 255;
    expected.policyWordSet = 0;
    expected.policyWord = 0;
    expected.cardType = 0;
    expected.userPinMinutes = 0;
    expected.userPinDays = 0;
    std::memset(expected.userPinStartDate, 0, sizeof expected.userPinStartDate);
    expected.userPinHistory = 0;
    expected.soPinHistory = 0;
    expected.dfOption = 0;
    expected.bioImageQuality = 51;
    expected.bioThreshold = 214748;
    expected.bioMaxFingers = 1;
    expected.x931KeyGeneration = 0;
    expected.bioMaxUnlock = 0;
    expected.changeAfterUnlock = 0;
    expected.userMaxRepetitions = expected.userMaxSequence = 255;
    expected.soMaxRepetitions = expected.soMaxSequence = 255;
    // Only the first byte is expected to be cleared; the rest of the array keeps the 0xEE fill.
    expected.dsSettings[0] = 0;
    db.ReadPinComplexity(r);
    EXPECT_EQ(BytesOf(expected), BytesOf(r));

    // A policy record that is not exactly 7 bytes counts as missing.
    PutCardFile(kEEEE, hexBytes("02 C0 06 00 01 05 02 07 00"));
    // Drops the shared copy of the empty files, so the next read sees the record just put on the
    // card.
    block.Reset();
    db.ReadPinComplexity(r);
    // The short record carries 5 at the place of the user limit and 7 at that of the SO limit.
    // Getting 10 and 255 shows that no part of it is used.
    EXPECT_EQ(10, r.userRetryLimit);
    EXPECT_EQ(255, r.soRetryLimit);
    EXPECT_EQ(1, r.userKeyType);
    EXPECT_EQ(0, r.policyWordSet);
    EXPECT_EQ(1, db.GetUserKeyType());
}

TEST_F(ComplexityOnSimulator, ValuesAreClampedToWhatTheCardTakes)
{
    // One field change and the single byte it must lead to: `byte` is the offset within the value
    // of item `tag`, `stored` what is expected there.
    struct Case {
        const char* what;
        std::function<void(PINsComplexityStruct&)> set;
        CDataBase::ETags tag;
        size_t byte;
        uint8_t stored;
    };
    // Limits apply to the full value before it is cut to a byte: 300 is stored as 255, whereas its
    // low byte alone would be 44. The policy word is stored low byte first, so 0x1234 has 0x34 at
    // offset 1, and without its flag it leaves the flag byte 0.
    const std::vector<Case> cases = {
        {"user maximum length 40", [](auto& r) { r.userMaxLength = 40; },
         CDataBase::TAG_USER_PIN_RULES, 2, 16},
        {"user minimum length negative", [](auto& r) { r.userMinLength = 0xFFFF; },
         CDataBase::TAG_USER_PIN_RULES, 1, 0},
        {"SO minimum digits 17", [](auto& r) { r.soMinDigits = 17; }, CDataBase::TAG_SO_PIN_RULES,
         7, 16},
        {"user retry limit 0x0113", [](auto& r) { r.userRetryLimit = 0x0113; },
         CDataBase::TAG_PIN_POLICY, 2, 15},
        {"user retry limit 0", [](auto& r) { r.userRetryLimit = 0; }, CDataBase::TAG_PIN_POLICY, 2,
         0},
        {"user unblock limit 300", [](auto& r) { r.userUnblockLimit = 300; },
         CDataBase::TAG_PIN_POLICY, 3, 255},
        {"user unblock limit 254", [](auto& r) { r.userUnblockLimit = 254; },
         CDataBase::TAG_PIN_POLICY, 3, 254},
        {"SO retry limit 20", [](auto& r) { r.soRetryLimit = 20; }, CDataBase::TAG_PIN_POLICY, 4,
         15},
        {"user key type 0", [](auto& r) { r.userKeyType = 0; }, CDataBase::TAG_PIN_POLICY, 6, 1},
        {"policy word without its flag", [](auto& r) { r.policyWord = 0x1234; },
         CDataBase::TAG_PIN_POLICY, 0, 0},
        {"policy word", [](auto& r) { r.policyWordSet = 1, r.policyWord = 0x1234; },
         CDataBase::TAG_PIN_POLICY, 1, 0x34},
        {"SO history never kept", [](auto& r) { r.soPinHistory = 5; }, CDataBase::TAG_SO_PIN_RULES,
         9, 0},
        {"must-change keeps the whole byte", [](auto& r) { r.mustChange = 0xA1; },
         CDataBase::TAG_MUST_CHANGE, 0, 0xA1},
        {"the default finger is reset", [](auto&) {}, CDataBase::TAG_DEFAULT_FINGER, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new database for each case, so values pending from an earlier one cannot satisfy the
        // check.
        CDataBase fresh([this] { return now; });
        Bind(fresh, shared);
        PINsComplexityStruct r = Defaults();
        c.set(r);
        // With false the set stays in this process, and the encoded items can be inspected without
        // a card write.
        fresh.WritePinComplexity(r, false);
        unsigned int length = 0;
        const unsigned char* value = Item(fresh, c.tag, length);
        ASSERT_GT(length, c.byte);
        EXPECT_EQ(c.stored, value[c.byte]);
    }
}

TEST_F(ComplexityOnSimulator, TheSetSurvivesTokenInitialisationOnTheCard)
{
    PINsComplexityStruct written = Defaults();
    written.userPinDays = 90;
    written.userPinMinutes = 15;
    written.cardType = 3;
    written.mustChange = 0x01;
    std::memcpy(written.userPinStartDate, "20260215", 8);
    // A different value at each position, so a shifted or shortened copy cannot pass.
    for (int i = 0; i < 63; ++i)
        written.dsSettings[i] = static_cast<uint8_t>(i);
    db.WritePinComplexity(written, false);
    // Not on the card yet: the cache keeps the card's contents.
    EXPECT_EQ(1, block.m_eeeeCache[13]);

    // Set before the restore, which stamps this time as the start of the grace period.
    now = LocalTime(2026, 3, 1, 12, 0);
    Reinitialise(db);
    EXPECT_EQ(161u, CardFile(kEEEE).size());
    // Three records, each with a 3-byte header: the 8-character date (11), the one-byte flag (4)
    // and the 12-character time (15) make 30.
    EXPECT_EQ(30u, CardFile(kEEEF).size()); // with the grace period's start
    EXPECT_EQ(hexBytes("02 D0 01 64"), CardFile(kEEED));

    // Another process reads the card's files: the set as written, the flag with its grace period.
    CFSSharedMemory otherBlock{nullptr};
    time_t otherNow = LocalTime(2026, 3, 1, 12, 9);
    CDataBase other([&] { return otherNow; });
    Bind(other, otherBlock);
    PINsComplexityStruct read = Defaults();
    other.ReadPinComplexity(read);
    PINsComplexityStruct expected = written;
    EXPECT_EQ(BytesOf(expected), BytesOf(read));
    // The stored byte is 0xA1 although the structure read above gives the 1 that was written: the
    // restore's mark is visible only in the raw item.
    EXPECT_EQ(0xA1, other.GetUnsignedChar(CDataBase::TAG_MUST_CHANGE));
    unsigned int length = 0;
    const unsigned char* moment = other.GetCharBuffer(CDataBase::TAG_MUST_CHANGE_TIME, length);
    EXPECT_EQ("202603011200", std::string(reinterpret_cast<const char*>(moment), length));
    // Nine minutes after the start the change is not yet demanded; at eleven minutes it is.
    EXPECT_FALSE(other.CheckIfUserPINMustBeChanged(false));
    otherNow = LocalTime(2026, 3, 1, 12, 11);
    EXPECT_TRUE(other.CheckIfUserPINMustBeChanged(false));

    // Written with the card now: on the card, and seen at once by a process on this machine.
    written.cardType = 9;
    db.WritePinComplexity(written, true);
    CDataBase neighbour;
    Bind(neighbour, shared);
    talker.clearWire();
    EXPECT_EQ(9, neighbour.GetCardType(false));
    EXPECT_EQ(0u, CardReads());
    CDataBase elsewhere;
    Bind(elsewhere, otherBlock);
    // This block still holds what was read before card type 9 was written; emptying it makes the
    // new database go to the card.
    otherBlock.GetTokenSharedMemeory()->Reset();
    EXPECT_EQ(9, elsewhere.GetCardType(false));
}

TEST_F(ComplexityOnSimulator, ARestoreWithoutTheMustChangeItemGoesOn)
{
    PutCardFile(kEEEF, hexBytes("02 C7 08 32 30 32 36 30 31 30 31"));
    block.Reset();
    ASSERT_EQ(0u, CodeOf([&] { Reinitialise(db); }));
    EXPECT_EQ(hexBytes("02 C7 08 32 30 32 36 30 31 30 31"), CardFile(kEEEF));
    // EEED holds what this process stored, here nothing: the default finger is none again.
    EXPECT_EQ(Bytes(), CardFile(kEEED));
    EXPECT_EQ(100, db.GetDefaultFinger());
    // The policy record comes back with its full 7 bytes, 0A at offset 2 being the user retry
    // limit of 10.
    EXPECT_EQ(hexBytes("02 C0 07 00 00 0A 0A 0A 00 01 02 C1 01 01"), CardFile(kEEEE));
    EXPECT_FALSE(db.CheckIfUserPINMustBeChanged(false));
}

TEST_F(ComplexityOnSimulator, AFailedWriteOfTheSetIsReportedAndNothingOfItIsShared)
{
    PINsComplexityStruct written = Defaults();
    db.WritePinComplexity(written, false);
    // Puts the set on the card first, so the failing write below has real contents to leave
    // unchanged.
    Reinitialise(db);
    CDataBase other;
    Bind(other, shared);
    ASSERT_EQ(0, other.GetCardType(false));
    const Bytes before = CardFile(kEEEE);

    written.cardType = 6;
    // Refuses just the next UPDATE BINARY; later commands work normally.
    card.injectStatus(0xD6, 1, 0x6581);
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { db.WritePinComplexity(written, true); }));
    EXPECT_EQ(before, CardFile(kEEEE));
    // The shared copy is invalid after the failure, so other processes do not take the refused 6
    // from it.
    EXPECT_FALSE(block.EeeeValid());
    EXPECT_EQ(0, other.GetCardType(false));
    // The writing process does not keep the refused value either: it answers 0 again.
    EXPECT_EQ(0, db.GetCardType(false));
}

TEST_F(ComplexityOnSimulator, ApplicationsSeeTheSignatureCodesOnlyWithTheSO)
{
    PINsComplexityStruct written = Defaults();
    // Values run from 0x80 to 0xBE, none of them zero, so a zero in the result can only come from
    // blanking.
    for (int i = 0; i < 63; ++i)
        written.dsSettings[i] = static_cast<uint8_t>(0x80 + i);
    db.WritePinComplexity(written, false);

    for (bool so : {false, true}) {
        SCOPED_TRACE(so);
        PINsComplexityStruct r = Defaults();
        db.ReadPinComplexityForApplication(r, so);
        for (int i = 0; i < 63; ++i) {
            // Without the SO, positions 0 to 28 are passed on (the last is 0x9C) and 29 to 62 read
            // as zero; with the SO all 63 come through.
            const uint8_t expected = (!so && i >= 29) ? 0 : static_cast<uint8_t>(0x80 + i);
            ASSERT_EQ(expected, r.dsSettings[i]) << i;
        }
        EXPECT_EQ(written.userRetryLimit, r.userRetryLimit);
    }
    // The token's own reading keeps them.
    PINsComplexityStruct full = Defaults();
    db.ReadPinComplexity(full);
    // Position 45 lies in the range blanked for applications, yet here it keeps its 0xAD.
    EXPECT_EQ(0x80 + 45, full.dsSettings[45]);
}

} // namespace
