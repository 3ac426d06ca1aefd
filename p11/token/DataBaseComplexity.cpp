// The settings database as one PINsComplexityStruct: read item by item with the "missing" value
// of each field, and written clamped to what the card accepts; a settings file that holds no
// item list gets the items of an empty database.
#include "token/DataBase.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "services/ckExcept.h"

namespace {
// The 2-byte fields of the record up to offset 44 are signed.
int Signed(uint16_t value)
{
    return static_cast<int16_t>(value);
}

// A length or count byte of the PIN rules: nothing below 1, at most 16.
unsigned char RuleByte(uint16_t value)
{
    const int v = Signed(value);
    return v <= 0 ? 0 : static_cast<unsigned char>(std::min(v, 16));
}

// A retry limit: nothing below 1, at most 15 (the low byte counts).
unsigned char RetryByte(uint16_t value)
{
    if (Signed(value) <= 0)
        return 0;
    return std::min<unsigned char>(static_cast<unsigned char>(value & 0xFF), 15);
}

// The unblock limit: 255 forbids unblocking.
unsigned char UnblockByte(uint16_t value)
{
    const int v = Signed(value);
    if (v <= 0)
        return 0;
    return v > 254 ? 255 : static_cast<unsigned char>(v);
}
} // namespace

void CDataBase::ReadPinComplexity(PINsComplexityStruct& r)
{
    unsigned int length = 0;
    const unsigned char* v = nullptr;

    // 704, the PIN policy: used only when it has exactly its 7 bytes.
    v = Item(TAG_PIN_POLICY, 7, length);
    if (v != nullptr && length == 7) {
        r.policyWordSet = (v[0] != 0 || v[1] != 0) ? 1 : 0;
        r.policyWord = static_cast<uint32_t>(v[0] << 8 | v[1]);
        r.userRetryLimit = v[2];
        r.userUnblockLimit = v[3];
        r.soRetryLimit = v[4];
        r.keyOption = v[5];
        r.userKeyType = v[6] == 0 ? 1 : v[6];
    } else {
        r.policyWordSet = 0;
        r.policyWord = 0;
        r.userRetryLimit = 10;
        r.userUnblockLimit = 0;
        r.soRetryLimit = 255;
        r.keyOption = 0;
        r.userKeyType = 1;
    }

    // 706 and 707, the PIN rules: bytes 1 to 7, byte 8 and byte 9 each need their length.
    struct Rules {
        uint16_t* minLength;
        uint16_t* maxLength;
        uint16_t* minLetters;
        uint16_t* hostOnlyRule;
        uint16_t* minUpperCase;
        uint16_t* cardRule;
        uint16_t* minDigits;
        uint16_t* minNonAlphanumeric;
    };
    const Rules user = {&r.userMinLength,    &r.userMaxLength,         &r.userMinLetters,
                        &r.userHostOnlyRule, &r.userMinUpperCase,      &r.userCardRule,
                        &r.userMinDigits,    &r.userMinNonAlphanumeric};
    const Rules so = {&r.soMinLength,    &r.soMaxLength, &r.soMinLetters, &r.soHostOnlyRule,
                      &r.soMinUpperCase, &r.soCardRule,  &r.soMinDigits,  &r.soMinNonAlphanumeric};
    for (const auto& [tag, rules] :
         {std::make_pair(TAG_USER_PIN_RULES, user), std::make_pair(TAG_SO_PIN_RULES, so)}) {
        v = Item(tag, 8, length);
        *rules.minLength = v != nullptr ? v[1] : 4;
        *rules.maxLength = v != nullptr ? v[2] : 16;
        *rules.minLetters = v != nullptr ? v[3] : 0;
        *rules.hostOnlyRule = v != nullptr ? v[4] : 0;
        *rules.minUpperCase = v != nullptr ? v[5] : 0;
        *rules.cardRule = v != nullptr ? v[6] : 0;
        *rules.minDigits = v != nullptr ? v[7] : 0;
        *rules.minNonAlphanumeric = v != nullptr && length >= 9 ? v[8] : 0;
    }
    v = Item(TAG_USER_PIN_RULES, 10, length);
    r.userPinHistory = v != nullptr ? v[9] : 0;
    r.soPinHistory = 0; // never kept for the SO

    r.cardType = ByteOr(TAG_CARD_TYPE, 0);
    r.userPinMinutes = UnsignedIntOr(TAG_USER_PIN_MINUTES, 0);
    r.userPinDays = UnsignedIntOr(TAG_USER_PIN_DAYS, 0);
    v = Item(TAG_USER_PIN_START_DATE, 8, length);
    if (v != nullptr)
        std::memcpy(r.userPinStartDate, v, sizeof r.userPinStartDate);
    else
        std::memset(r.userPinStartDate, 0, sizeof r.userPinStartDate);
    r.dfOption = ByteOr(TAG_DF_OPTION, 0);
    r.bioImageQuality = ByteOr(TAG_BIO_IMAGE_QUALITY, 51);
    r.bioThreshold = UnsignedIntOr(TAG_BIO_THRESHOLD, 214748);
    r.bioMaxFingers = ByteOr(TAG_BIO_MAX_FINGERS, 1);
    r.x931KeyGeneration = ByteOr(TAG_X931_KEY_GENERATION, 0);
    r.bioMaxUnlock = ByteOr(TAG_BIO_MAX_UNLOCK, 0);
    r.changeAfterUnlock = ByteOr(TAG_CHANGE_AFTER_UNLOCK, 0);
    r.mustChange = ByteOr(TAG_MUST_CHANGE, 0) & 0x0F;

    v = Item(TAG_USER_PIN_LIMITS, 2, length);
    r.userMaxRepetitions = v != nullptr ? v[0] : 255;
    r.userMaxSequence = v != nullptr ? v[1] : 255;
    v = Item(TAG_SO_PIN_LIMITS, 2, length);
    r.soMaxRepetitions = v != nullptr ? v[0] : 255;
    r.soMaxSequence = v != nullptr ? v[1] : 255;

    v = Item(TAG_DS_SETTINGS, kDsRecordLength, length);
    if (v != nullptr)
        std::memcpy(r.dsSettings, v, kDsRecordLength);
    else
        r.dsSettings[0] = 0; // not supported; the other bytes stay
}

void CDataBase::ReadPinComplexityForApplication(PINsComplexityStruct& record, bool soLoggedIn)
{
    ReadPinComplexity(record);
    if (!soLoggedIn) {
        // The codes that guard the signature application are the SO's business.
        std::memset(record.dsSettings + kDsActivationValue, 0,
                    kDsRecordLength - kDsActivationValue);
    }
}

void CDataBase::WritePinComplexity(const PINsComplexityStruct& r, bool writeToCard)
{
    // The last item of each file writes the whole file.
    StoreComplexity(r, [&](ETags tag, unsigned int length, const void* value, bool lastOfFile) {
        SetValue(tag, length, value, writeToCard && lastOfFile);
    });
    BackupToMemory();
}

void CDataBase::FillWithDefaults(EFile file)
{
    // The file's copy is empty: the record holds the "missing" value of each of its items.
    PINsComplexityStruct r;
    std::memset(&r, 0, sizeof r);
    ReadPinComplexity(r);
    StoreComplexity(r, [&](ETags tag, unsigned int length, const void* value, bool) {
        if (FileOf(tag) == file)
            SetValue(tag, length, value, false);
    });
    explicit_bzero(&r, sizeof r);
}

void CDataBase::StoreComplexity(const PINsComplexityStruct& r, const ItemSink& set)
{
    // 704: the PIN policy.
    const unsigned char policy[7] = {
        static_cast<unsigned char>(r.policyWordSet ? (r.policyWord >> 8) & 0xFF : 0),
        static_cast<unsigned char>(r.policyWordSet ? r.policyWord & 0xFF : 0),
        RetryByte(r.userRetryLimit),
        UnblockByte(r.userUnblockLimit),
        RetryByte(r.soRetryLimit),
        r.keyOption,
        static_cast<unsigned char>(r.userKeyType == 0 ? 1 : r.userKeyType),
    };
    set(TAG_PIN_POLICY, sizeof policy, policy, false);

    // 706 and 707: the PIN rules.
    const unsigned char userRules[10] = {
        0,
        RuleByte(r.userMinLength),
        RuleByte(r.userMaxLength),
        RuleByte(r.userMinLetters),
        RuleByte(r.userHostOnlyRule),
        RuleByte(r.userMinUpperCase),
        RuleByte(r.userCardRule),
        RuleByte(r.userMinDigits),
        RuleByte(r.userMinNonAlphanumeric),
        r.userPinHistory,
    };
    set(TAG_USER_PIN_RULES, sizeof userRules, userRules, false);
    const unsigned char soRules[10] = {
        0,
        RuleByte(r.soMinLength),
        RuleByte(r.soMaxLength),
        RuleByte(r.soMinLetters),
        RuleByte(r.soHostOnlyRule),
        RuleByte(r.soMinUpperCase),
        RuleByte(r.soCardRule),
        RuleByte(r.soMinDigits),
        RuleByte(r.soMinNonAlphanumeric),
        0,
    };
    set(TAG_SO_PIN_RULES, sizeof soRules, soRules, false);

    auto byte = [&](ETags tag, unsigned char value, bool last) { set(tag, 1, &value, last); };
    auto number = [&](ETags tag, unsigned int value) {
        const unsigned char bytes[4] = {
            static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
        set(tag, sizeof bytes, bytes, false);
    };
    byte(TAG_CARD_TYPE, r.cardType, false);
    number(TAG_USER_PIN_MINUTES, r.userPinMinutes);
    number(TAG_USER_PIN_DAYS, r.userPinDays);
    byte(TAG_DF_OPTION, r.dfOption, false);
    byte(TAG_BIO_IMAGE_QUALITY, r.bioImageQuality, false);
    number(TAG_BIO_THRESHOLD, r.bioThreshold);
    byte(TAG_BIO_MAX_FINGERS, r.bioMaxFingers, false);
    byte(TAG_X931_KEY_GENERATION, r.x931KeyGeneration, false);
    byte(TAG_BIO_MAX_UNLOCK, static_cast<unsigned char>(r.bioMaxUnlock & 0xFF), false);
    byte(TAG_CHANGE_AFTER_UNLOCK, r.changeAfterUnlock, false);
    const unsigned char userLimits[2] = {r.userMaxRepetitions, r.userMaxSequence};
    set(TAG_USER_PIN_LIMITS, sizeof userLimits, userLimits, false);
    const unsigned char soLimits[2] = {r.soMaxRepetitions, r.soMaxSequence};
    set(TAG_SO_PIN_LIMITS, sizeof soLimits, soLimits, false);
    set(TAG_DS_SETTINGS, sizeof r.dsSettings, r.dsSettings, true);

    byte(TAG_MUST_CHANGE, r.mustChange, false);
    set(TAG_USER_PIN_START_DATE, sizeof r.userPinStartDate, r.userPinStartDate, true);

    byte(TAG_DEFAULT_FINGER, 100, true);
}
