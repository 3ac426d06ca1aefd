// The settings database's policy questions and small setters. Every getter answers its default
// when the item is missing or shorter than it needs; none throws for a missing item.
#include "token/DataBase.h"

#include <algorithm>
#include <cstring>

#include "services/EnvServices.h"
#include "services/OSServices.h"
#include "services/ckExcept.h"

// The item is looked up with a needed length of 0, so even an empty 708 counts as present. When it
// is absent, nothing is written and the caller's mustChange keeps its value.
void CDataBase::SetUserPINAsChanged(bool& mustChange)
{
    if (Item(TAG_MUST_CHANGE, 0) == nullptr)
        return;
    SetUnsignedChar(TAG_MUST_CHANGE, 0, true);
    // Reached only once the write has succeeded: a failed write raises ckeDeviceError first, so
    // the caller's flag stays as it was while the card still holds the old 708.
    mustChange = false;
}

// Restarts the validity period that UserPINHasExpired measures. Now also yields the hour and
// minute, but 711 holds the date alone.
void CDataBase::SetUserPINStartDate()
{
    unsigned char date[8];
    unsigned char hour[2];
    unsigned char minute[2];
    Now(date, hour, minute);
    SetValue(TAG_USER_PIN_START_DATE, sizeof date, date, true);
}

void CDataBase::SetCardUserToPIN()
{
    // No validity word, user retry limit 10, no unblocking, SO retry limit 255, no key option,
    // user key type PIN; a card without the item gets a record with the key type only.
    static const unsigned char reset[7] = {0x00, 0x00, 0x0A, 0x00, 0xFF, 0x00, 0x01};
    // Read back through GetPINsMaxAttemptsInfo, the reset record gives 0x0A00FF00 and this one
    // gives 0.
    static const unsigned char fresh[7] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    const bool present = Item(TAG_PIN_POLICY, 7) != nullptr;
    SetValue(TAG_PIN_POLICY, 7, present ? reset : fresh, true);
}

// Two independent reasons are tested, must-change first and then age in days. Key type 3 skips the
// first and is turned away before the second, so its answer is false whatever the items hold.
bool CDataBase::UserPINHasExpired(unsigned char userKeyType)
{
    constexpr unsigned char kBiometricOnly = 3;
    if (userKeyType != kBiometricOnly && CheckIfUserPINMustBeChanged(true))
        return true;
    const unsigned char* start = Item(TAG_USER_PIN_START_DATE, 8);
    if (start == nullptr)
        return false;
    CK_DATE date;
    // CK_DATE is eight characters, year, month and day, the same layout as 711, so the bytes are
    // copied without conversion.
    std::memcpy(&date, start, sizeof date);
    const unsigned int days = UnsignedIntOr(TAG_USER_PIN_DAYS, 0);
    if (days == 0 || userKeyType == kBiometricOnly)
        return false;
    return OSServices::TimeHasElapsedAt(date, days, m_clock());
}

// The whole byte decides whether a change is pending, and its high nibble delays it by 0 to 15
// minutes. For example, 0x01 is due at once, while 0xA1 is due when 10 minutes have passed since
// the moment in 718.
bool CDataBase::CheckIfUserPINMustBeChanged(bool)
{
    const unsigned char mustChange = ByteOr(TAG_MUST_CHANGE, 0);
    if (mustChange == 0)
        return false;
    const unsigned int grace = mustChange >> 4;
    if (grace == 0)
        return true;
    // Without a start moment the grace period cannot be measured, so the change is due
    // immediately.
    const unsigned char* moment = Item(TAG_MUST_CHANGE_TIME, 12);
    if (moment == nullptr)
        return true;
    CK_DATE date;
    std::memcpy(&date, moment, sizeof date);
    try {
        return OSServices::TimeHasElapsedAt(date, moment + 8, moment + 10, grace, m_clock());
    } catch (const ckExcept&) {
        return false;
    }
}

// Gives a yes or no as 1 or 0, not the stored number: a byte 9 of 5 answers 1. StoreComplexity
// puts 0 there for the SO.
unsigned char CDataBase::GetSOPINHistoryCount()
{
    const unsigned char* rules = Item(TAG_SO_PIN_RULES, 10);
    return rules != nullptr && rules[9] != 0 ? 1 : 0;
}

bool CDataBase::ShouldTheUserPINChangeAfterUnlock()
{
    return ByteOr(TAG_CHANGE_AFTER_UNLOCK, 0) != 0;
}

unsigned int CDataBase::GetPINsMaxAttemptsInfo()
{
    const unsigned char* policy = Item(TAG_PIN_POLICY, 6);
    if (policy == nullptr)
        return 0;
    // The casts come first because a byte promotes to signed int, where a value of 128 or more
    // shifted left by 24 would not fit.
    return static_cast<unsigned int>(policy[2]) << 24 | static_cast<unsigned int>(policy[3]) << 16 |
           static_cast<unsigned int>(policy[4]) << 8 | policy[5];
}

namespace {
// Bytes 0 to 7 of the restrictions from a PIN rules record (706 or 707, at least 9 bytes) and
// bytes 8 and 9 from its limits (721 or 722, 2 bytes), each part on its own.
void FillRestrictions(const unsigned char* rules, const unsigned char* limits,
                      CDataBase::CPinsRestrictions& r)
{
    // The rules record and the card's order differ, so the fields are assigned one by one; a block
    // copy would, for instance, put the letters count where the upper-case count belongs.
    if (rules != nullptr) {
        r.minLength = rules[1];
        r.maxLength = rules[2];
        r.minUpperCase = rules[5];
        r.cardRule = rules[6];
        r.minDigits = rules[7];
        r.minLetters = rules[3];
        r.hostOnlyRule = rules[4];
        r.minNonAlphanumeric = rules[8];
    }
    if (limits != nullptr) {
        r.maxRepetitions = limits[0];
        r.maxSequence = limits[1];
    }
}
} // namespace

void CDataBase::PinRestrictions(ETags rulesTag, ETags limitsTag, CPinsRestrictions& restrictions)
{
    // Resetting first keeps the caller's old values from surviving when an item is missing. The
    // defaults are lengths 4 to 255, whereas ReadPinComplexity reports a maximum of 16 for missing
    // rules.
    restrictions = CPinsRestrictions();
    // Nine bytes suffice because the history count in byte 9 is not part of the restrictions.
    FillRestrictions(Item(rulesTag, 9), Item(limitsTag, 2), restrictions);
}

void CDataBase::GetUserPINRestrictions(CPinsRestrictions& restrictions)
{
    PinRestrictions(TAG_USER_PIN_RULES, TAG_USER_PIN_LIMITS, restrictions);
}

void CDataBase::GetSOPINRestrictions(CPinsRestrictions& restrictions)
{
    PinRestrictions(TAG_SO_PIN_RULES, TAG_SO_PIN_LIMITS, restrictions);
}

bool CDataBase::IsDSSupported()
{
    const unsigned char* ds = Item(TAG_DS_SETTINGS, kDsRecordLength);
    return ds != nullptr && ds[0] != 0;
}

void CDataBase::CodeValue(unsigned int valueOffset, unsigned int lengthOffset, unsigned char* value,
                          unsigned char* length)
{
    if (length == nullptr)
        return;
    const unsigned char* ds = Item(TAG_DS_SETTINGS, kDsRecordLength);
    // The stored length byte is not trusted beyond the code's 16-byte field.
    const unsigned char n =
        ds != nullptr ? std::min<unsigned char>(ds[lengthOffset], kDsCodeSize) : 0;
    // With a stored length of 8, room for 16 copies 8 bytes and sets *length to 8; room for 4
    // copies nothing and sets it to 0. A result of 0 therefore does not tell a missing code from
    // one that did not fit.
    if (ds == nullptr || value == nullptr || *length < n) {
        *length = 0;
        return;
    }
    *length = n;
    std::memcpy(value, ds + valueOffset, n);
}

void CDataBase::GetActivationPINValue(unsigned char* value, unsigned char* length)
{
    CodeValue(kDsActivationValue, kDsActivationLength, value, length);
}

void CDataBase::GetDeactivationPINValue(unsigned char* value, unsigned char* length)
{
    CodeValue(kDsDeactivationValue, kDsDeactivationLength, value, length);
}

void CDataBase::GetDSMaxNumOfKeys(unsigned char& first, unsigned char& second)
{
    const unsigned char* ds = Item(TAG_DS_SETTINGS, kDsRecordLength);
    first = ds != nullptr ? ds[1] : 0;
    second = ds != nullptr ? ds[2] : 0;
}

// Each block is 12 bytes: the PIN's starts at 3 and ends at 14, the PUK's runs from 15 to 26, both
// ahead of the activation code at 29.
void CDataBase::DsRestrictions(unsigned int first, CPinsRestrictions& r,
                               unsigned char& unblockLimit, unsigned char& retryLimit,
                               unsigned char defaultUnblock)
{
    r = CPinsRestrictions();
    unblockLimit = defaultUnblock;
    retryLimit = 3;
    const unsigned char* ds = Item(TAG_DS_SETTINGS, kDsRecordLength);
    if (ds == nullptr)
        return;
    // The DS rules: maximum length, minimum length, digits, host-only rule, non-alphanumeric,
    // card rule, upper-case, letters, repetitions, sequence; then the unblock and retry limits.
    const unsigned char* p = ds + first;
    // Maximum comes before minimum here, the reverse of 706 and 707, so FillRestrictions cannot
    // read this block.
    r.maxLength = p[0];
    r.minLength = p[1];
    r.minDigits = p[2];
    r.hostOnlyRule = p[3];
    r.minNonAlphanumeric = p[4];
    r.cardRule = p[5];
    r.minUpperCase = p[6];
    r.minLetters = p[7];
    r.maxRepetitions = p[8];
    r.maxSequence = p[9];
    unblockLimit = p[10];
    retryLimit = p[11];
}

void CDataBase::GetDSPINRestrictions(CPinsRestrictions& restrictions, unsigned char& unblockLimit,
                                     unsigned char& retryLimit)
{
    DsRestrictions(3, restrictions, unblockLimit, retryLimit, 3);
}

void CDataBase::GetDSPUKRestrictions(CPinsRestrictions& restrictions, unsigned char& unblockLimit,
                                     unsigned char& retryLimit)
{
    DsRestrictions(15, restrictions, unblockLimit, retryLimit, 0);
}

void CDataBase::GetMatcherParams(unsigned char& quality, unsigned int& threshold)
{
    quality = OSServices::GetBioImageQuality();
    // A nonzero quality from OSServices takes precedence over the card's 713; the threshold comes
    // from the card's item or its default only.
    if (quality == 0)
        quality = ByteOr(TAG_BIO_IMAGE_QUALITY, 51);
    threshold = UnsignedIntOr(TAG_BIO_THRESHOLD, 214748);
}

unsigned char CDataBase::GetBioMaxUnlock()
{
    return ByteOr(TAG_BIO_MAX_UNLOCK, 0);
}

unsigned char CDataBase::GetMaxBioFingers()
{
    return ByteOr(TAG_BIO_MAX_FINGERS, 1);
}

void CDataBase::SetDefaultFinger(unsigned char finger)
{
    // After a failed write the change is dropped, so GetDefaultFinger does not go on to report a
    // finger that was never stored.
    try {
        SetUnsignedChar(TAG_DEFAULT_FINGER, finger, true);
    } catch (const ckExcept&) {
    }
}

unsigned char CDataBase::GetDefaultFinger()
{
    return ByteOr(TAG_DEFAULT_FINGER, 100);
}

unsigned char CDataBase::GetCardType(bool)
{
    return ByteOr(TAG_CARD_TYPE, 0);
}

unsigned char CDataBase::GetUserKeyType()
{
    const unsigned char* policy = Item(TAG_PIN_POLICY, 7);
    // ReadPinComplexity replaces only 0, so a stored 6 appears as 6 in the record but as 1 here.
    if (policy == nullptr || policy[6] == 0 || policy[6] > 5)
        return 1;
    return policy[6];
}
