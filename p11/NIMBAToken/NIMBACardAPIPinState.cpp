// NimbaCardAPI: the state of authentication objects, attempt counters, PIN changes, the
// resetting of verified states, the host-side PIN rules with the user PIN history, and the
// enrolled fingers of the biometric key.
#include <algorithm>
#include <cstring>

#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBACardAPIKinds.h"
#include "crypto/SHA1.h"

using namespace NimbaKinds;

namespace {

// The user PIN history (records of 20 bytes in the PKCS#11 DF).
constexpr unsigned short kUserPinHistoryFile = 0xB000;

// FCI fields of key objects.
unsigned char RemainingByte(const _SelectEFResponseStruct& f)
{
    // Attempts left. The value means something only when the maximum in the next nibble is not 0.
    return f.proprietaryNibbles[0];
}
unsigned char MaxTriesByte(const _SelectEFResponseStruct& f)
{
    // A maximum of 0 marks an object without an attempt counter, and the methods below test for it
    // before they use the remaining count.
    return f.proprietaryNibbles[1];
}

// Character classes of the "C" locale, each byte taken as unsigned.
bool IsLower(unsigned char c)
{
    return c >= 'a' && c <= 'z';
}
bool IsLetter(unsigned char c)
{
    return IsLower(c) || (c >= 'A' && c <= 'Z');
}
bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}
bool IsAlnum(unsigned char c)
{
    return IsLetter(c) || IsDigit(c);
}

} // namespace

// ---- state of authentication objects ----

bool NimbaCardAPI::PinIsVerified(IFID& pin)
{
    // The status is fetched before the kind of the id is looked at, so a card error throws even
    // for an id that would give false. Only the key number is compared with the answer; the DF in
    // the id is not passed on.
    std::vector<unsigned char> answer(1000);
    uint32_t length = static_cast<uint32_t>(answer.size());
    uint16_t sw = 0;
    Keep(NIMBACardGetSecurityStatus(m_talker, answer.data(), &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    const KOInNIMBAPathFID* ko = As<KOInNIMBAPathFID>(pin);
    if (ko == nullptr)
        return false;
    return NimbaAnswers::SecurityStatusHolds(answer.data(), std::min<size_t>(length, answer.size()),
                                             ko->KeyObject().KeyObject());
}

bool NimbaCardAPI::PinExists(IFID& pin)
{
    // A ckExcept of whatever cause counts as "does not exist", so false is no proof that the card
    // lacks the file. On success the file stays selected.
    try {
        SelectEF(pin, nullptr);
    } catch (const ckExcept&) {
        return false;
    }
    return true;
}

bool NimbaCardAPI::IsPINLocked(IFID& pin)
{
    try {
        const _SelectEFResponseStruct fci = ReadEFFCI(pin);
        // Zero attempts left means locked only if there is a counter at all. An object that cannot
        // be read is reported as not locked.
        return RemainingByte(fci) == 0 && MaxTriesByte(fci) != 0;
    } catch (const ckExcept&) {
        return false;
    }
}

bool NimbaCardAPI::CanBeUnlocked(IFID& pin)
{
    const _SelectEFResponseStruct fci = ReadEFFCI(pin);
    const unsigned char done = fci.proprietaryNibbles[2], limit = fci.proprietaryNibbles[3];
    // A limit of 0 means unlimited. With a limit of 5, four unlocks done still allow another and
    // five do not. Unlike in IsPINLocked, a failed read reaches the caller.
    return !(limit != 0 && limit <= done);
}

bool NimbaCardAPI::IsSOPINChalResp()
{
    // The two values 0x10 are unrelated: here it is the key number in the master file, below it is
    // a value of the key class byte, the same byte that holds 0x20 for RSA keys.
    KOInNIMBAPathFID so(NIMBAMFFID(), 0x10);
    return ReadEFFCI(so).proprietary[2] == 0x10;
}

bool NimbaCardAPI::CardOSSupportsBiometric()
{
    unsigned char answer[8] = {};
    uint32_t length = sizeof answer;
    uint16_t sw = 0;
    Keep(NIMBACardGetCapabilities(m_talker, 0x0180, answer, &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    // The length is tested first, so an empty answer means no support. The top bit of the first
    // byte is the flag.
    return length > 0 && (answer[0] & 0x80) != 0;
}

// ---- remaining attempts ----

unsigned char NimbaCardAPI::Remaining(const _SelectEFResponseStruct& fci)
{
    // 255 stands for "no counter". As the highest byte value it also loses against a real count
    // when the smaller of two is taken.
    return MaxTriesByte(fci) == 0 ? 255 : RemainingByte(fci);
}

void NimbaCardAPI::GetSOPINRemainingAttempts(unsigned char* out, unsigned long, bool)
{
    if (out == nullptr)
        throw ckeArgumentsBad();
    KOInNIMBAPathFID so(NIMBAMFFID(), 0x10);
    out[0] = Remaining(ReadEFFCI(so));
}

void NimbaCardAPI::GetDSPINRemainingAttempts(unsigned char& out)
{
    KOInNIMBAPathFID pin(SSCDFID(), 0x40);
    out = Remaining(ReadEFFCI(pin));
}

void NimbaCardAPI::GetDSPUKRemainingAttempts(unsigned char& out)
{
    SSCDFID df;
    // The PUK is addressed by a short id without a path, so its DF has to be selected before the
    // FCI is read.
    SelectDF(df);
    ShortFID puk(0x0041);
    out = Remaining(ReadEFFCI(puk));
}

void NimbaCardAPI::GetUserPINRemainingAttempts(unsigned char* out, unsigned long mode)
{
    if (out == nullptr)
        throw ckeArgumentsBad();
    _SelectEFResponseStruct pin;
    _SelectEFResponseStruct bio;
    // A zeroed structure has a maximum of 0 and so reads as "no counter". That is the state an
    // object keeps when the user key type leaves it out.
    std::memset(&pin, 0, sizeof pin);
    std::memset(&bio, 0, sizeof bio);
    // Type 3 skips the PIN and type 1 skips the biometric key; the other types read both. A failed
    // PIN read throws, while a failed biometric read is replaced by 3 of 3.
    if (m_userKeyType != 3) {
        KOInNIMBAPathFID id(NIMBAMFFID(), 0x20);
        pin = ReadEFFCI(id);
    }
    if (m_userKeyType != 1) {
        KOInNIMBAPathFID id(NIMBAMFFID(), 0x23);
        try {
            bio = ReadEFFCI(id);
        } catch (const ckExcept&) {
            // A biometric key that cannot be read counts as untouched.
            bio.proprietaryNibbles[0] = 3;
            bio.proprietaryNibbles[1] = 3;
        }
    }
    // Mode 1 writes one byte, the lower of the two counts: PIN 3 and biometric 2 give 2. A
    // biometric key without a counter is left out of the comparison.
    if (mode == 1) {
        out[0] = Remaining(pin);
        if (MaxTriesByte(bio) != 0 && RemainingByte(bio) < out[0])
            out[0] = RemainingByte(bio);
        return;
    }
    // The other modes write two bytes, so the caller's buffer needs room for both.
    out[0] = Remaining(pin);
    // Type 1 has no biometric key and reports 0. The zeroed structure alone would have given 255,
    // the mark for "no counter".
    out[1] = m_userKeyType == 1 ? 0 : Remaining(bio);
}

unsigned int NimbaCardAPI::GetPINRemainingAttempts(unsigned long user, bool)
{
    const unsigned int kNoCounter = 0xFFFFFFFF;
    auto value = [](const _SelectEFResponseStruct& f) -> unsigned int {
        // The mark for "no counter" is 0xFFFFFFFF here, not the 255 that Remaining uses.
        return MaxTriesByte(f) == 0 ? 0xFFFFFFFF : RemainingByte(f);
    };
    if (user == 0) {
        KOInNIMBAPathFID so(NIMBAMFFID(), 0x10);
        return value(ReadEFFCI(so));
    }
    if (user != 1)
        throw ckeArgumentsBad();
    const unsigned char type = m_userKeyType;
    // Types outside this list are refused before a read, so the last return below is reached only
    // for type 5.
    if (type != 1 && type != 3 && type != 4 && type != 5)
        throw ckeFunctionFailed();
    KOInNIMBAPathFID pinId(NIMBAMFFID(), 0x20), bioId(NIMBAMFFID(), 0x23);
    if (type == 1)
        return value(ReadEFFCI(pinId));
    if (type == 3)
        return value(ReadEFFCI(bioId));
    const unsigned char pin = Remaining(ReadEFFCI(pinId));
    const unsigned char bio = Remaining(ReadEFFCI(bioId));
    // Type 4 takes the larger count, and one object without a counter makes the whole result "no
    // counter". Type 5 takes the smaller, so 255 gives way to a real count: PIN 3 with biometric
    // 255 gives 0xFFFFFFFF for type 4 and 3 for type 5.
    if (type == 4)
        return pin == 255 || bio == 255 ? kNoCounter : std::max(pin, bio);
    return pin == 255 && bio == 255 ? kNoCounter : std::min(pin, bio);
}

// ---- changes ----

void NimbaCardAPI::ChangePIN(IFID& pin, unsigned char* newValue, unsigned long newLen,
                             bool checkRestrictions, unsigned char*, unsigned long)
{
    const KOInNIMBAPathFID& ko = KeyObjectId(pin);
    if (checkRestrictions) {
        // Only the user PIN (0x20) and the SO PIN (0x10) have host-side rules here; other key
        // numbers go on unchecked even when checks are asked for. The user check reads the PIN
        // history, but this method adds nothing to it.
        if (ko.KeyObject().KeyObject() == 0x20)
            CheckUserPINRestrictions(newValue, newLen);
        else if (ko.KeyObject().KeyObject() == 0x10)
            CheckSOPINRestrictions(newValue, newLen);
    }
    // Has to be asked before the change, since it decides whether the new value is verified
    // afterwards.
    const bool wasVerified = PinIsVerified(pin);
    // The change command names no key, so the file is selected after the checks above, which read
    // other files.
    SelectEF(pin, nullptr);
    uint16_t sw = 0;
    Keep(NIMBACardChangePIN(m_talker, 0, newValue, static_cast<uint32_t>(newLen), &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    // The verified state survives the change.
    if (wasVerified)
        VerifyPIN(pin, newValue, newLen);
}

void NimbaCardAPI::UnlockPIN(IFID& pin)
{
    SelectEF(pin, nullptr);
    uint16_t sw = 0;
    Keep(NIMBACardUnlockKey(m_talker, 0, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::SetUserPINMaxUnblockCount(unsigned char)
{
    throw ckeFunctionNotSupported();
}

// ---- resetting verified states ----

void NimbaCardAPI::InvalidatePIN(unsigned long user)
{
    uint16_t sw = 0;
    // Values other than 1 are treated as the SO, and there a refused command throws.
    if (user != 1) {
        const unsigned char so[4] = {0x00, 0x00, 0x00, 0x10};
        Keep(NIMBACardClearSecurityStatus(m_talker, so, 4, &sw), sw);
        CheckAPDUResults(0x90, 0x00);
        return;
    }
    // The user's objects: failures change nothing that a later verification needs.
    if (m_userKeyType != 3) {
        // Four bytes with the key number in the last one. The two objects are cleared by separate
        // commands, so a refusal of the first does not keep the second from being sent.
        const unsigned char pin[4] = {0x00, 0x00, 0x00, 0x20};
        Keep(NIMBACardClearSecurityStatus(m_talker, pin, 4, &sw), sw);
    }
    if (m_userKeyType != 1) {
        const unsigned char bio[4] = {0x00, 0x00, 0x00, 0x23};
        Keep(NIMBACardClearSecurityStatus(m_talker, bio, 4, &sw), sw);
    }
}

void NimbaCardAPI::InvalidatePINByFID(IFID& pin)
{
    InvalidatePINByFID2(0x00, pin);
}

void NimbaCardAPI::InvalidatePINByFID2(unsigned char p, IFID& pin)
{
    const KOInNIMBAPathFID& ko = KeyObjectId(pin);
    // p goes into the second byte and the key number into the last: key 0x40 with p 0 gives 00 00
    // 00 40. The DF of the id is not sent.
    const unsigned char data[4] = {0x00, p, 0x00, ko.KeyObject().KeyObject()};
    uint16_t sw = 0;
    Keep(NIMBACardClearSecurityStatus(m_talker, data, 4, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

// ---- PIN rules ----

unsigned int NimbaCardAPI::AscendingRunCount(const unsigned char* pin, unsigned long len)
{
    // Counts steps, not characters: "1234" gives 3 and "12a" gives 1. Values of length 0 or 1 give
    // 0.
    unsigned int run = 0, best = 0;
    for (unsigned long i = 1; i < len; ++i) {
        const unsigned char a = pin[i - 1], b = pin[i];
        // Both characters have to be letters or digits, so '9' followed by ':' ends a run although
        // the codes are neighbours.
        if (IsAlnum(a) && IsAlnum(b) && b == a + 1) {
            best = std::max(best, ++run);
        } else {
            run = 0;
        }
    }
    return best;
}

void NimbaCardAPI::CheckPINRestrictions(_SelectEFResponseStruct& fci, unsigned char* pin,
                                        unsigned long len)
{
    const unsigned char* r = fci.proprietaryTail; // FCI bytes 54..62
    const unsigned char minLength = r[0], maxLength = r[1], minUpper = r[2], minDigits = r[4],
                        minLetters = r[5], minOthers = r[6], maxRepeats = r[7], maxRun = r[8];
    // A minimum below 4 in the FCI refuses the PIN whatever its length. Past this line the PIN has
    // at least 4 bytes and its pointer is not null.
    if (minLength < 4 || len > maxLength || len < minLength || (len && pin == nullptr))
        throw ckePinInvalid();
    unsigned long letters = 0, upper = 0, digits = 0, others = 0;
    unsigned long occurrences[256] = {};
    for (unsigned long i = 0; i < len; ++i) {
        const unsigned char c = pin[i];
        if (IsLetter(c)) {
            // Capitals count twice, as letters and as upper case. "Ab1!" gives 2 letters, 1 upper,
            // 1 digit and 1 other; bytes above 0x7F are others.
            ++letters;
            if (!IsLower(c))
                ++upper;
        } else if (IsDigit(c)) {
            ++digits;
        } else {
            ++others;
        }
        ++occurrences[c];
    }
    if (letters < minLetters || upper < minUpper || digits < minDigits || others < minOthers)
        throw ckePinInvalid();
    // Counts how often a character occurs in the whole PIN, not only side by side: with a limit of
    // 1, "1213" is refused for its two '1's. A limit of 0 turns the rule off.
    if (maxRepeats != 0)
        for (unsigned long n : occurrences)
            if (n > maxRepeats)
                throw ckePinInvalid();
    // The limit is the first count that is refused: with 3, "1234" (3 steps) fails and "123" (2
    // steps) passes this rule. A limit of 0 turns it off.
    if (maxRun != 0 && AscendingRunCount(pin, len) >= maxRun)
        throw ckePinInvalid();
}

void NimbaCardAPI::CheckUserPINRestrictions(unsigned char* pin, unsigned long len)
{
    KOInNIMBAPathFID id(NIMBAMFFID(), 0x20);
    _SelectEFResponseStruct fci = ReadEFFCI(id);
    CheckPINRestrictions(fci, pin, len);
    // The PIN history: SHA-1 digests of earlier PINs, one per record, until the first record
    // that cannot be read.
    Secret<20> digest;
    {
        SHA1 sha;
        sha.ComputeDigest(reinterpret_cast<const char*>(pin), static_cast<int>(len),
                          reinterpret_cast<char*>(digest.b));
    }
    FidInNIMBAPathFID history(P11FID(), kUserPinHistoryFile);
    // The counter is wider than a byte on purpose: an unsigned char would wrap from 255 to 0 and
    // the loop condition would stay true.
    for (unsigned int n = 0; n <= 255; ++n) {
        unsigned char record[20];
        unsigned short got = sizeof record;
        try {
            ReadRecord(history, static_cast<unsigned char>(n), false, &got, record);
        } catch (const ckExcept&) {
            break;
        }
        // Only records of the full 20 bytes are compared. AppendUserPINHistory writes the same
        // plain SHA-1 digest, so the two methods have to change together.
        if (got == sizeof record && std::memcmp(record, digest.b, sizeof record) == 0)
            throw ckePinInvalid();
    }
}

void NimbaCardAPI::AppendUserPINHistory(const unsigned char* pin, unsigned long len)
{
    Secret<20> digest;
    {
        SHA1 sha;
        sha.ComputeDigest(reinterpret_cast<const char*>(pin), static_cast<int>(len),
                          reinterpret_cast<char*>(digest.b));
    }
    FidInNIMBAPathFID history(P11FID(), kUserPinHistoryFile);
    try {
        AppendRecord(history, sizeof digest.b, digest.b, false);
    } catch (const ckExcept&) {
        // A card without the history file keeps no history, and that is not an error. The test has
        // to follow the failed append directly, as it looks at the last answer.
        if (LastAnswerWasNotFound())
            return;
        throw;
    }
}

void NimbaCardAPI::CheckSOPINRestrictions(unsigned char* pin, unsigned long len)
{
    KOInNIMBAPathFID id(NIMBAMFFID(), 0x10);
    _SelectEFResponseStruct fci = ReadEFFCI(id);
    CheckPINRestrictions(fci, pin, len);
}

void NimbaCardAPI::CheckDSPINRestrictions(unsigned char* pin, unsigned long len)
{
    KOInNIMBAPathFID id(SSCDFID(), 0x40);
    _SelectEFResponseStruct fci = ReadEFFCI(id);
    CheckPINRestrictions(fci, pin, len);
}

void NimbaCardAPI::CheckDSPUKRestrictions(unsigned char* pin, unsigned long len)
{
    KOInNIMBAPathFID id(SSCDFID(), 0x41);
    _SelectEFResponseStruct fci = ReadEFFCI(id);
    CheckPINRestrictions(fci, pin, len);
}

// ---- the biometric key ----

void NimbaCardAPI::GetFinger(bool* enrolled)
{
    if (enrolled == nullptr)
        throw ckeArgumentsBad();
    // The caller's array needs ten entries. They are cleared before the card is asked, so after a
    // card error they read as not enrolled.
    for (int i = 0; i < 10; ++i)
        enrolled[i] = false;
    KOInNIMBAPathFID bio(NIMBAMFFID(), 0x23);
    SelectEF(bio, nullptr);
    std::vector<unsigned char> answer(1000);
    uint32_t length = static_cast<uint32_t>(answer.size());
    uint16_t sw = 0;
    Keep(NIMBACardGetBioPublicData(m_talker, 0, 0, answer.data(), &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    NimbaAnswers::ParseFingers(answer.data(), std::min<size_t>(length, answer.size()), enrolled);
}

void NimbaCardAPI::GetBiometricKeyPublicData(unsigned char finger, unsigned char* out,
                                             unsigned int* outLen)
{
    if (out == nullptr || outLen == nullptr || finger > 9)
        throw ckeArgumentsBad();
    // The capacity is saved and the length set to 0, so a card error leaves 0 behind. If the
    // buffer is too small, the length holds the size needed instead.
    const unsigned int capacity = *outLen;
    *outLen = 0;
    KOInNIMBAPathFID bio(NIMBAMFFID(), 0x23);
    SelectEF(bio, nullptr);
    std::vector<unsigned char> answer(1000);
    uint32_t length = static_cast<uint32_t>(answer.size());
    uint16_t sw = 0;
    // Fingers count from 0 in this interface and from 1 on the card: finger 0 is sent as 1 and
    // finger 9 as 10.
    Keep(NIMBACardGetBioPublicData(m_talker, 0, static_cast<uint8_t>(finger + 1), answer.data(),
                                   &length, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
    const NimbaAnswers::Span value =
        NimbaAnswers::ParseBioPublicData(answer.data(), std::min<size_t>(length, answer.size()));
    if (value.size > capacity) {
        *outLen = static_cast<unsigned int>(value.size);
        throw ckeBufferTooSmall();
    }
    if (value.size)
        std::memcpy(out, value.data, value.size);
    *outLen = static_cast<unsigned int>(value.size);
}

void NimbaCardAPI::RemoveFingers(bool* enrolled)
{
    // A true entry here means "delete this finger". With entries 0 and 9 set, the list is 1, 10
    // and the count 2.
    if (enrolled == nullptr)
        throw ckeArgumentsBad();
    unsigned char list[10];
    uint32_t count = 0;
    for (unsigned char i = 0; i < 10; ++i)
        if (enrolled[i])
            list[count++] = static_cast<unsigned char>(i + 1);
    // With no finger marked, the method returns without sending a card command.
    if (count == 0)
        return;
    KOInNIMBAPathFID bio(NIMBAMFFID(), 0x23);
    SelectEF(bio, nullptr);
    uint16_t sw = 0;
    Keep(NIMBACardDeleteBioFingers(m_talker, 0, list, count, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::RemoveFinger(unsigned char finger)
{
    if (finger > 9)
        throw ckeArgumentsBad();
    KOInNIMBAPathFID bio(NIMBAMFFID(), 0x23);
    // The delete command carries finger numbers but no key number, so the biometric key has to be
    // the selected file.
    SelectEF(bio, nullptr);
    const unsigned char number = static_cast<unsigned char>(finger + 1);
    uint16_t sw = 0;
    Keep(NIMBACardDeleteBioFingers(m_talker, 0, &number, 1, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}
