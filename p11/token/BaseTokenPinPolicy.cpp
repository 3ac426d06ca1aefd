// CBaseToken: the PIN policy. The PIN complexity record read from and written to the settings
// database (older, shorter records completed with the defaults of the newer fields), the merge
// of the host's default settings into the stored record, the single policy values that the
// vendor control call sets, and the card's verification type.
#include <string.h>

#include <algorithm>
#include <cstring>

#include "services/EnvServices.h"
#include "services/OSServices.h"
#include "token/BaseToken.h"
#include "token/BaseTokenFrame.h"
#include "token/ISlot.h"
#include "token/PinComplexity.h"

namespace {

constexpr unsigned long kRecordSize = sizeof(PINsComplexityStruct);
constexpr uint32_t kRecordVersion = 11;
constexpr unsigned char kDefaultImageQuality = 51;

// The shortest record of a version: the bytes the completion does not set itself must come from
// the caller. Versions below 8 end before the history setting (72), 8 and 9 before the unlock
// limit (82), 10 before the further restrictions (85); version 11 is the whole record.
unsigned long ShortestRecord(uint32_t version)
{
    if (version < 8)
        return 72;
    if (version <= 9)
        return 82;
    if (version < kRecordVersion)
        return 85;
    return kRecordSize;
}

// A caller's complexity record in a 152-byte work record; the caller's buffer gets back its own
// length of the work record (CopyBack).
class CComplexityWork {
public:
    CComplexityWork(unsigned char* caller, unsigned long len) : m_caller(caller), m_len(len)
    {
        CompletePINsComplexity(caller, len, m_record);
    }

    PINsComplexityStruct& Record() { return m_record; }

    void CopyBack() const { std::memcpy(m_caller, &m_record, std::min(m_len, kRecordSize)); }

private:
    unsigned char* m_caller;
    unsigned long m_len;
    PINsComplexityStruct m_record;
};

// Image quality 0 means the host's default, and 51 when the host has none.
void DefaultImageQuality(PINsComplexityStruct& record)
{
    if (record.bioImageQuality != 0)
        return;
    record.bioImageQuality = OSServices::GetBioImageQuality();
    if (record.bioImageQuality == 0)
        record.bioImageQuality = kDefaultImageQuality;
}

// ---- the merge of the host's defaults ----
// A field of the host's record that is all ones is not set and leaves the stored value.

template <class T>
bool IsSet(T value)
{
    return value != static_cast<T>(~T(0));
}

template <class T>
void Take(T& current, T setting)
{
    if (IsSet(setting))
        current = setting;
}

template <class T>
void TakeCapped(T& current, T setting, T cap)
{
    if (IsSet(setting))
        current = std::min(setting, cap);
}

// Taken, but a value above `limit` is replaced by `replacement`.
template <class T>
void TakeLimited(T& current, T setting, T limit, T replacement)
{
    if (IsSet(setting))
        current = setting > limit ? replacement : setting;
}

// The digital-signature record (tag 723): byte 0 the application flag, 1 and 2 the numbers of
// DS keys the layout creates, 3-12 and 15-24 the single-byte rules of the DS PIN and PUK, 13/14
// and 25/26 their unblock and retry limits, 29-62 the activation and deactivation codes.
void MergeDsSettings(unsigned char* current, const unsigned char* setting)
{
    constexpr unsigned char kNotSet = 0xFF;
    auto take = [&](int at) {
        if (setting[at] != kNotSet)
            current[at] = setting[at];
    };
    take(0);
    // The key counts only shrink: the card layout made no more keys than it holds.
    for (int at : {1, 2})
        if (setting[at] != kNotSet && setting[at] <= current[at])
            current[at] = setting[at];
    for (int first : {3, 15})
        for (int at = first; at < first + 10; ++at)
            if (setting[at] != kNotSet)
                current[at] = std::min<unsigned char>(setting[at], 16);
    for (int at : {13, 25})
        take(at);
    // The retry limits are signed counts: a negative one becomes 10.
    for (int at : {14, 26})
        if (setting[at] != kNotSet)
            current[at] = static_cast<signed char>(setting[at]) < 0 ? 10 : setting[at];
    take(27);
    take(28);
    // A code is taken whole, with its length, when the host sets a length that fits.
    for (int value : {29, 46}) {
        const int length = value + 16;
        if (setting[length] != kNotSet && setting[length] <= 16) {
            std::memcpy(current + value, setting + value, 16);
            current[length] = setting[length];
        }
    }
}

} // namespace

void CompletePINsComplexity(const unsigned char* caller, unsigned long len,
                            PINsComplexityStruct& record)
{
    if (caller == nullptr || len < sizeof(uint32_t))
        throw ckeArgumentsBad();
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, caller, std::min(len, kRecordSize));
    const uint32_t version = record.structVersion;
    if (len < ShortestRecord(version))
        throw ckeArgumentsBad();
    if (len >= kRecordSize)
        return;
    if (version < kRecordVersion) {
        record.userMaxRepetitions = 0xFF;
        record.userMaxSequence = 0xFF;
        record.soMaxRepetitions = 0xFF;
        record.soMaxSequence = 0xFF;
        record.dsSettings[0] = 0;
    }
    if (version <= 9)
        record.changeAfterUnlock = 0;
    if (version < 8) {
        record.userPinHistory = 1;
        record.soPinHistory = 0;
        record.dfOption = 0;
        record.bioImageQuality = 0;
        record.bioThreshold = 214748;
        record.bioMaxFingers = 1;
        record.x931KeyGeneration = 0;
    }
    record.bioMaxUnlock = 0;
}

void MergePINsComplexity(PINsComplexityStruct& current, const PINsComplexityStruct& setting)
{
    TakeLimited<uint8_t>(current.userKeyType, setting.userKeyType, 4, 1);
    Take(current.userMaxLength, setting.userMaxLength);
    for (auto field :
         {&PINsComplexityStruct::userMinLength, &PINsComplexityStruct::userMinDigits,
          &PINsComplexityStruct::userHostOnlyRule, &PINsComplexityStruct::userMinNonAlphanumeric,
          &PINsComplexityStruct::userCardRule, &PINsComplexityStruct::userMinUpperCase,
          &PINsComplexityStruct::userMinLetters})
        TakeCapped<uint16_t>(current.*field, setting.*field, 16);
    if (IsSet(setting.userUnblockLimit) && setting.userUnblockLimit <= 255)
        current.userUnblockLimit = setting.userUnblockLimit;
    TakeLimited<uint16_t>(current.userRetryLimit, setting.userRetryLimit, 127, 10);
    Take(current.mustChange, setting.mustChange);
    Take(current.keyOption, setting.keyOption);
    Take(current.soMaxLength, setting.soMaxLength);
    for (auto field :
         {&PINsComplexityStruct::soMinLength, &PINsComplexityStruct::soMinDigits,
          &PINsComplexityStruct::soHostOnlyRule, &PINsComplexityStruct::soMinNonAlphanumeric,
          &PINsComplexityStruct::soCardRule, &PINsComplexityStruct::soMinUpperCase,
          &PINsComplexityStruct::soMinLetters})
        TakeCapped<uint16_t>(current.*field, setting.*field, 16);
    TakeLimited<uint16_t>(current.soRetryLimit, setting.soRetryLimit, 127, 255);
    Take(current.policyWordSet, setting.policyWordSet);
    Take(current.policyWord, setting.policyWord);
    Take(current.cardType, setting.cardType);
    Take(current.userPinMinutes, setting.userPinMinutes);
    if (IsSet(setting.userPinDays)) {
        current.userPinDays = setting.userPinDays;
        if (setting.userPinDays != 0) {
            // A validity period counts from today.
            CK_DATE today;
            OSServices::GetTheCurrentTimeAsCKDATE(today);
            std::memcpy(current.userPinStartDate, today.year, 4);
            std::memcpy(current.userPinStartDate + 4, today.month, 2);
            std::memcpy(current.userPinStartDate + 6, today.day, 2);
        }
    }
    Take(current.userPinHistory, setting.userPinHistory);
    Take(current.soPinHistory, setting.soPinHistory);
    Take(current.dfOption, setting.dfOption);
    TakeLimited<uint8_t>(current.bioImageQuality, setting.bioImageQuality, 100, 0);
    Take(current.bioThreshold, setting.bioThreshold);
    TakeLimited<uint8_t>(current.bioMaxFingers, setting.bioMaxFingers, 10, 1);
    Take(current.x931KeyGeneration, setting.x931KeyGeneration);
    Take(current.bioMaxUnlock, setting.bioMaxUnlock);
    Take(current.changeAfterUnlock, setting.changeAfterUnlock);
    Take(current.userMaxRepetitions, setting.userMaxRepetitions);
    Take(current.userMaxSequence, setting.userMaxSequence);
    Take(current.soMaxRepetitions, setting.soMaxRepetitions);
    Take(current.soMaxSequence, setting.soMaxSequence);
    MergeDsSettings(current.dsSettings, setting.dsSettings);
}

// ---- the complexity record ----

void CBaseToken::ReadPINsComplexity(unsigned char* record, unsigned long len, bool)
{
    CComplexityWork work(record, len);
    PINsComplexityStruct& r = work.Record();
    r.structVersion = kRecordVersion;
    DefaultImageQuality(r);
    // The activation codes go to the SO only.
    m_dataBase.ReadPinComplexityForApplication(r, LoginUser() == TOKEN_LOGIN_SO);
    work.CopyBack();
}

void CBaseToken::WritePINsComplexity(unsigned char* record, unsigned long len)
{
    CComplexityWork work(record, len);
    PINsComplexityStruct& r = work.Record();
    DefaultImageQuality(r);
    if ((r.cardType & 0x06) == 0x06)
        throw ckeDataInvalid();
    const bool biometric = r.userKeyType == KEY_TYPE_BIOMETRIC ||
                           r.userKeyType == KEY_TYPE_PIN_OR_BIOMETRIC ||
                           r.userKeyType == KEY_TYPE_PIN_AND_BIOMETRIC;
    if (biometric && !m_pCardAPI->CardOSSupportsBiometric())
        throw ckeZetBiometricNotSupported();
    if (r.x931KeyGeneration != 0 && !CardOSSupportX931RsaKeyGeneration())
        throw ckeZetX931RsaNotSupported();
    // The policy is shared by every process on the machine: it goes to the card first, and the
    // shared cache follows only what the card holds.
    m_dataBase.WritePinComplexity(r, true);
    work.CopyBack();
}

void CBaseToken::WritePINsComplexity2()
{
    PINsComplexityStruct setting;
    OSServices::GetRegistryPinComplexity(setting);
    // The whole stored record, the activation codes included (the application view hides them).
    PINsComplexityStruct current;
    std::memset(&current, 0, sizeof current);
    current.structVersion = kRecordVersion;
    DefaultImageQuality(current);
    m_dataBase.ReadPinComplexity(current);
    MergePINsComplexity(current, setting);
    WritePINsComplexity(reinterpret_cast<unsigned char*>(&current), kRecordSize);
    explicit_bzero(&current, sizeof current);
}

void CBaseToken::SetPINsComplexity(unsigned char* data, unsigned long len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    // The policy binds every user of the card: only the SO sets it.
    if (LoginUser() != TOKEN_LOGIN_SO)
        throw ckeUserNotLoggedIn();
    CTokenFrame frame(*this, CTokenFrame::WRITE);
    WritePINsComplexity(data, len);
    frame.End();
}

void CBaseToken::GetPINsComplexity(unsigned char* data, unsigned long len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    CTokenFrame frame(*this, CTokenFrame::READ);
    ReadPINsComplexity(data, len, false);
    frame.End();
}

// ---- single policy values ----

namespace {

// A 4-byte value of the caller in host order.
unsigned int HostValue(const unsigned char* data, unsigned long len)
{
    if (data == nullptr || len < sizeof(unsigned int))
        throw ckeArgumentsBad();
    unsigned int value = 0;
    std::memcpy(&value, data, sizeof value);
    return value;
}

} // namespace

void CBaseToken::SetUserMustChange()
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    CTokenFrame frame(*this, CTokenFrame::WRITE);
    m_dataBase.SetUnsignedChar(CDataBase::TAG_MUST_CHANGE, 1, true);
    frame.End();
}

void CBaseToken::SetUserMustChangeAfterUnlock(unsigned char* data, unsigned long len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (data == nullptr || len == 0)
        throw ckeArgumentsBad();
    CTokenFrame frame(*this, CTokenFrame::WRITE);
    m_dataBase.SetUnsignedChar(CDataBase::TAG_CHANGE_AFTER_UNLOCK, data[0], true);
    frame.End();
}

void CBaseToken::SetUserHowManyDays(unsigned char* data, unsigned long len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    const unsigned int days = HostValue(data, len);
    CTokenFrame frame(*this, CTokenFrame::WRITE);
    m_dataBase.SetUnsignedInt(CDataBase::TAG_USER_PIN_DAYS, days, true);
    frame.End();
}

void CBaseToken::SetUserHowManyMinutes(unsigned char* data, unsigned long len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    const unsigned int minutes = HostValue(data, len);
    CTokenFrame frame(*this, CTokenFrame::WRITE);
    m_dataBase.SetUnsignedInt(CDataBase::TAG_USER_PIN_MINUTES, minutes, true);
    frame.End();
}

void CBaseToken::SetUserToPIN()
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    CTokenFrame frame(*this, CTokenFrame::WRITE);
    m_dataBase.SetCardUserToPIN();
    frame.End();
}

// ---- the card's verification type ----

unsigned char CBaseToken::GetCardVerificationType(bool cardOnly)
{
    if (m_userKeyType != KEY_TYPE_PIN_OR_BIOMETRIC)
        return m_userKeyType;
    // "Either" cards: the host setting may fix the method, else the card's file decides.
    constexpr unsigned long kAskTheCard = 0x10;
    unsigned long value = kAskTheCard;
    if (!cardOnly) {
        char name[] = "verificationType";
        value = OSServices::GetBioKeyVal(false, name);
        if (value == 0xFFFFFFFFUL)
            value = kAskTheCard;
    }
    if (value != kAskTheCard)
        return static_cast<unsigned char>(value & 0xFF);
    unsigned char type = 0;
    unsigned short got = 1;
    m_pCardAPI->ReadBinary(*GetFileIdObject(FID_VERIFICATION_TYPE, false), 0, &got, &type);
    if (got == 1 &&
        (type == KEY_TYPE_PIN || type == KEY_TYPE_BIOMETRIC || type == KEY_TYPE_PIN_OR_BIOMETRIC))
        return type;
    return KEY_TYPE_PIN_OR_BIOMETRIC;
}

// ---- C_InitPIN's engine forms ----

void CBaseToken::InitPIN(unsigned char* pin, unsigned long len)
{
    InitPINImpl(pin, len, false, 0, true);
}

void CBaseToken::InitPIN2(unsigned char* pin, unsigned long len, unsigned char option)
{
    InitPINImpl(pin, len, false, option, false);
}

void CBaseToken::InitPIN3(unsigned char*, unsigned long, unsigned char, unsigned char)
{
    // Setting up single key kinds is the card token's.
    throw ckeFunctionNotSupported();
}

void CBaseToken::GetUserPINInfo(unsigned char*, unsigned long*)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::CheckIfPinHasExpired(unsigned char*, unsigned long*)
{
    throw ckeFunctionNotSupported();
}
