// NimbaCardAPI: PIN, challenge-response, biometric and test objects; verification, tickets,
// attempt counters, changes, the resetting of verified states, the host-side PIN rules with the
// user PIN history, and the enrolled fingers.
#include <algorithm>
#include <cstring>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBACardAPIKinds.h"
#include "crypto/Des.h"
#include "crypto/SHA1.h"
#include "crypto/Wipe.h"
#include "services/OSServices.h"

using namespace NimbaKinds;

namespace {

// Bytes wiped when they go out of scope (PIN digests, challenges, cryptograms, tickets).
template <size_t N>
struct Secret {
    unsigned char b[N] = {};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { ZetWipe(b, N); }
};

const KOInNIMBAPathFID& Key(const IFID& id)
{
    const KOInNIMBAPathFID* ko = As<KOInNIMBAPathFID>(id);
    if (ko == nullptr)
        throw ckeFunctionFailed();
    return *ko;
}

NimbaIEFAccessCondition& NimbaKeyAC(IIEFAccessCondition& ac)
{
    NimbaIEFAccessCondition* nimba = dynamic_cast<NimbaIEFAccessCondition*>(&ac);
    if (nimba == nullptr)
        throw ckeFunctionFailed();
    return *nimba;
}

// FCI fields of key objects.
unsigned char RemainingByte(const _SelectEFResponseStruct& f)
{
    return f.proprietaryNibbles[0];
}
unsigned char MaxTriesByte(const _SelectEFResponseStruct& f)
{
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

const char kBioAlgorithm[] = "NimbaBio Matcher 2.0";

} // namespace

// ---- creation ----

void NimbaCardAPI::CreatePIN(IFID& pin, unsigned char tries, unsigned char* value,
                             unsigned long valueLen, IIEFAccessCondition* ac, unsigned char*,
                             unsigned long, unsigned char*, unsigned long, unsigned char second,
                             unsigned char* restrictions, unsigned int restrictionsLen)
{
    const KOInNIMBAPathFID& ko = Key(pin);
    if (restrictions == nullptr || restrictionsLen < 10)
        throw ckeFunctionFailed();
    NimbaIEFAccessCondition plain(10, m_userKeyType, 0, 0);
    NimbaIEFAccessCondition& condition = ac ? NimbaKeyAC(*ac) : plain;
    const unsigned char* sec = condition.getAC();
    PathOfShortFID path = ko.Path();
    SelectDF(path);
    const unsigned char* r = restrictions;
    const unsigned char number = ko.KeyObject().KeyObject();
    uint16_t sw = 0;
    // The user PIN takes the protected verification as well.
    auto create =
        number == 0x20 ? NIMBACardCreatePINWithTicketAndSecureVerify : NIMBACardCreatePINWithTicket;
    Keep(create(m_talker, number, nullptr, 0, tries, second, r[0], r[1], r[2], r[3], r[4], r[5],
                r[7], r[8], r[9], value, static_cast<uint32_t>(valueLen), sec, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::CreateChalRespPIN(IFID& key, unsigned char tries, unsigned char* value,
                                     unsigned long valueLen, IIEFAccessCondition& ac,
                                     unsigned char second)
{
    const KOInNIMBAPathFID& ko = Key(key);
    const unsigned char* sec = NimbaKeyAC(ac).getAC();
    PathOfShortFID path = ko.Path();
    SelectDF(path);
    uint16_t sw = 0;
    Keep(NIMBACardCreateDESKeyWithTicket(m_talker, ko.KeyObject().KeyObject(), 0x01, nullptr, 0,
                                         tries, second, value, static_cast<uint32_t>(valueLen), sec,
                                         &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::CreateDummyTicketKey(IFID&)
{
    throw ckeFunctionNotSupported();
}

void NimbaCardAPI::CreateBiometricKey(IFID&, unsigned char, unsigned char, IIEFAccessCondition&)
{
    throw ckeFunctionNotSupported();
}

void NimbaCardAPI::CreateBiometricKey2(IFID& key, unsigned char a, unsigned char b, unsigned char*,
                                       unsigned long, unsigned char*, unsigned long,
                                       IIEFAccessCondition& ac)
{
    const KOInNIMBAPathFID& ko = Key(key);
    const unsigned char* sec = NimbaKeyAC(ac).getAC();
    PathOfShortFID path = ko.Path();
    SelectDF(path);
    uint16_t sw = 0;
    Keep(NIMBACardCreateBiometricKey(m_talker, ko.KeyObject().KeyObject(), 0x01, nullptr, 0, a, b,
                                     reinterpret_cast<const uint8_t*>(kBioAlgorithm),
                                     sizeof kBioAlgorithm - 1, nullptr, 0, nullptr, 0, sec, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::CreateLogical(IFID& obj, const unsigned char* expression, size_t length,
                                 IIEFAccessCondition& ac)
{
    const KOInNIMBAPathFID& ko = Key(obj);
    const unsigned char* sec = NimbaKeyAC(ac).getAC();
    PathOfShortFID path = ko.Path();
    SelectDF(path);
    uint16_t sw = 0;
    Keep(NIMBACardCreateLogicalExpression(m_talker, ko.KeyObject().KeyObject(), nullptr, 0,
                                          expression, static_cast<uint32_t>(length), sec, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::CreateLogicalORTestObject(IFID& obj, unsigned char a, unsigned char b,
                                             unsigned char c, unsigned char d,
                                             IIEFAccessCondition& ac)
{
    const unsigned char e[12] = {0xE3, 0x0A, 0x89, 0x02, a, b, 0x89, 0x02, c, d, 0x88, 0x00};
    CreateLogical(obj, e, sizeof e, ac);
}

void NimbaCardAPI::CreateLogicalANDTestObject(IFID& obj, unsigned char a, unsigned char b,
                                              unsigned char c, unsigned char d,
                                              IIEFAccessCondition& ac)
{
    const unsigned char e[12] = {0xE3, 0x0A, 0x89, 0x02, a, b, 0x89, 0x02, c, d, 0x87, 0x00};
    CreateLogical(obj, e, sizeof e, ac);
}

namespace {

// Postfix operands and operators of the built-in test objects.
#define KO(k) 0x89, 0x02, 0x00, k
#define AND 0x87, 0x00
#define OR 0x88, 0x00

std::vector<unsigned char> AdminOrUserExpression(unsigned char userKeyType)
{
    switch (userKeyType) {
    case 1:
        return {0xE3, 0x0A, KO(0x10), KO(0x20), OR};
    case 3:
        return {0xE3, 0x0A, KO(0x10), KO(0x23), OR};
    case 4:
        return {0xE3, 0x10, KO(0x10), KO(0x20), KO(0x23), OR, OR};
    case 5:
        return {0xE3, 0x10, KO(0x10), KO(0x20), KO(0x23), AND, OR};
    default:
        throw ckeFunctionFailed();
    }
}

std::vector<unsigned char> AdminOrUserOrTransport2Expression(unsigned char userKeyType)
{
    switch (userKeyType) {
    case 1:
        return {0xE3, 0x10, KO(0x10), KO(0x20), KO(0x02), OR, OR};
    case 3:
        return {0xE3, 0x10, KO(0x10), KO(0x23), KO(0x02), OR, OR};
    case 4:
        return {0xE3, 0x16, KO(0x10), KO(0x20), KO(0x23), KO(0x02), OR, OR, OR};
    case 5:
        return {0xE3, 0x16, KO(0x10), KO(0x02), KO(0x20), KO(0x23), AND, OR, OR};
    default:
        throw ckeFunctionFailed();
    }
}

#undef KO
#undef AND
#undef OR

} // namespace

void NimbaCardAPI::CreateAdminOrUserTestObject(unsigned char userKeyType, IIEFAccessCondition& ac)
{
    const std::vector<unsigned char> e = AdminOrUserExpression(userKeyType);
    KOInNIMBAPathFID obj(NIMBAMFFID(), 0x30);
    CreateLogical(obj, e.data(), e.size(), ac);
}

void NimbaCardAPI::CreateAdminOrUserOrTransport2TestObject(unsigned char userKeyType,
                                                           IIEFAccessCondition& ac)
{
    const std::vector<unsigned char> e = AdminOrUserOrTransport2Expression(userKeyType);
    KOInNIMBAPathFID obj(NIMBAMFFID(), 0x32);
    CreateLogical(obj, e.data(), e.size(), ac);
}

// ---- verification and tickets ----

void NimbaCardAPI::VerifyPIN(IFID& pin, unsigned char* value, unsigned long len)
{
    SelectEF(pin, nullptr);
    uint16_t sw = 0;
    Keep(NIMBACardVerifyPIN(m_talker, 0, value, static_cast<uint32_t>(len), &sw), sw);
    // A plain verification answered "conditions not satisfied" is no wrong PIN.
    if (m_lastResult == 0 && m_lastSW == 0x6985)
        throw ckeFunctionFailed();
    CheckAuthResult();
}

void NimbaCardAPI::VerifyPINAndGetTicket(IFID& pin, unsigned char* value, unsigned long len,
                                         unsigned char* ticket, unsigned int* ticketLen)
{
    if (ticket == nullptr || ticketLen == nullptr)
        throw ckeArgumentsBad();
    try {
        SelectEF(pin, nullptr);
        uint32_t got = *ticketLen;
        uint16_t sw = 0;
        Keep(NIMBACardVerifyPINAndGetTicket(m_talker, 0, value, static_cast<uint32_t>(len), ticket,
                                            &got, &sw),
             sw);
        CheckAuthResult();
        *ticketLen = std::min<uint32_t>(got, *ticketLen);
    } catch (...) {
        *ticketLen = 0;
        throw;
    }
}

// The protected verification: the card's challenge and host random bytes under two-key
// triple DES keyed by the PIN's SHA-1, chained from a zero vector.
void NimbaCardAPI::SecureVerifyPIN(IFID& pin, unsigned char* value, unsigned long len)
{
    unsigned int ignored = 0;
    SecureVerifyPINAndGetTicket(pin, value, len, nullptr, &ignored);
}

void NimbaCardAPI::SecureVerifyPINAndGetTicket(IFID& pin, unsigned char* value, unsigned long len,
                                               unsigned char* ticket, unsigned int* ticketLen)
{
    const bool wantTicket = ticket != nullptr;
    if (ticketLen == nullptr || value == nullptr)
        throw ckeArgumentsBad();
    try {
        SelectEF(pin, nullptr);
        Secret<24> block;
        unsigned int randomLength = 8;
        OSServices::GenerateRandom(block.b + 8, &randomLength, false);
        GetRandom(8, block.b + 16);
        Secret<20> digest;
        {
            SHA1 sha;
            sha.ComputeDigest(reinterpret_cast<const char*>(value), static_cast<int>(len),
                              reinterpret_cast<char*>(digest.b));
        }
        Secret<16> cryptogram;
        Des des;
        des.DesEncrypt2CBC(
            reinterpret_cast<const char*>(digest.b), reinterpret_cast<const char*>(digest.b + 8),
            reinterpret_cast<const char*>(block.b), 24, reinterpret_cast<char*>(cryptogram.b));
        uint16_t sw = 0;
        if (!wantTicket) {
            Keep(NIMBACardSecureVerifyPIN(m_talker, 0, cryptogram.b, 16, &sw), sw);
            CheckAuthResult();
            return;
        }
        Secret<32> answer;
        uint32_t got = 24;
        Keep(NIMBACardSecureVerifyPINAndGetTicket(m_talker, 0, cryptogram.b, 16, answer.b + 8, &got,
                                                  &sw),
             sw);
        CheckAuthResult();
        if (got != 24)
            throw ckeFunctionFailed();
        if (*ticketLen < 20)
            throw ckeBufferTooSmall();
        Secret<24> plain;
        des.DesEncrypt2CBC(
            reinterpret_cast<const char*>(digest.b), reinterpret_cast<const char*>(digest.b + 8),
            reinterpret_cast<const char*>(answer.b), 32, reinterpret_cast<char*>(plain.b));
        std::memcpy(ticket, plain.b, 20);
        *ticketLen = 20;
    } catch (...) {
        *ticketLen = 0;
        throw;
    }
}

void NimbaCardAPI::ProveTicket(IFID& key, const unsigned char* ticket, Proof kind)
{
    SelectEF(key, nullptr);
    Secret<8> challenge;
    GetRandom(8, challenge.b);
    Secret<8> cryptogram;
    Des des;
    des.DesEncrypt2ECB(
        reinterpret_cast<const char*>(ticket + 4), reinterpret_cast<const char*>(ticket + 12),
        reinterpret_cast<const char*>(challenge.b), 8, reinterpret_cast<char*>(cryptogram.b));
    uint16_t sw = 0;
    int32_t result = 0;
    switch (kind) {
    case Proof::Pin:
        result = NIMBACardVerifyTicket(m_talker, 0, ticket, cryptogram.b, 8, &sw);
        break;
    case Proof::ExternalAuth:
        result = NIMBACardExternalAuthTicket(m_talker, 0, ticket, cryptogram.b, 8, &sw);
        break;
    case Proof::Bio:
        result = NIMBACardVerifyBioTicket(m_talker, 0, ticket, cryptogram.b, 8, &sw);
        break;
    }
    Keep(result, sw);
}

// The card byte that changes with every change of the card's contents: offset 3 of cardcf.
static bool CardcfDiffers(NimbaCardAPI& api, unsigned char expected)
{
    NameInNIMBAPathFID cardcf(MDFID(), "cardcf");
    unsigned char byte = 0;
    unsigned short len = 1;
    try {
        api.ReadBinary(cardcf, 3, &len, &byte);
    } catch (const ckExcept&) {
        return false;
    }
    return len == 1 && byte != expected;
}

void NimbaCardAPI::VerifyAndDeriveTicket(IFID& pin, unsigned char* value, unsigned int len,
                                         unsigned char* ticket, unsigned int* ticketLen,
                                         bool inSecureMessaging, bool checkCardcf,
                                         unsigned char cardcfByte)
{
    if (ticket == nullptr || ticketLen == nullptr)
        throw ckeArgumentsBad();
    if (*ticketLen != 0) {
        // A ticket is held: its proof is enough while the card accepts it.
        if (*ticketLen < 20)
            throw ckeArgumentsBad();
        ProveTicket(pin, ticket, Proof::Pin);
        if (m_lastResult == 0 && m_lastSW == 0x9000)
            return;
        if (m_lastResult != 0 || m_lastSW != 0x6985)
            CheckAuthResult();
        if (checkCardcf && CardcfDiffers(*this, cardcfByte))
            throw ckeZetTicketInvalid();
    }
    if (value == nullptr || len == 0)
        throw ckeZetTicketInvalid();
    *ticketLen = 24;
    if (!inSecureMessaging)
        StartSecureMessaging();
    try {
        VerifyPINAndGetTicket(pin, value, len, ticket, ticketLen);
    } catch (...) {
        if (!inSecureMessaging) {
            try {
                EndSecureMessaging();
            } catch (const ckExcept&) {
            }
        }
        throw;
    }
    if (!inSecureMessaging)
        EndSecureMessaging();
    if (*ticketLen < 20)
        throw ckeFunctionFailed();
    ProveTicket(pin, ticket, Proof::Pin);
    CheckAuthResult();
}

void NimbaCardAPI::ExternalAuthenticate(unsigned char* cryptogram, unsigned long len, IFID*)
{
    if (cryptogram == nullptr || len == 0)
        throw ckeArgumentsBad();
    uint16_t sw = 0;
    Keep(
        NIMBACardExternalAuth(m_talker, 0, cryptogram, static_cast<uint32_t>(len), nullptr, 0, &sw),
        sw);
    CheckAuthResult();
}

void NimbaCardAPI::ExternalAuthenticateAndGetTicket(unsigned char* cryptogram, unsigned long len,
                                                    unsigned char* ticket, unsigned int* ticketLen,
                                                    IFID*)
{
    if (cryptogram == nullptr || len == 0 || ticket == nullptr || ticketLen == nullptr) {
        if (ticketLen)
            *ticketLen = 0;
        throw ckeArgumentsBad();
    }
    uint32_t got = *ticketLen;
    uint16_t sw = 0;
    Keep(NIMBACardExternalAuthAndGetTicket(m_talker, 0, cryptogram, static_cast<uint32_t>(len),
                                           ticket, &got, &sw),
         sw);
    try {
        CheckAuthResult();
    } catch (...) {
        *ticketLen = 0;
        throw;
    }
    *ticketLen = std::min<uint32_t>(got, *ticketLen);
}

void NimbaCardAPI::ExternalAuthenticateAndDeriveTicket(IFID& key, unsigned char* cryptogram,
                                                       unsigned int len, unsigned char* ticket,
                                                       unsigned int* ticketLen,
                                                       unsigned char cardcfByte)
{
    if (ticket == nullptr || ticketLen == nullptr)
        throw ckeArgumentsBad();
    bool refused = true;
    if (*ticketLen >= 20) {
        ProveTicket(key, ticket, Proof::ExternalAuth);
        refused = m_lastResult == 0 && m_lastSW == 0x6985;
    }
    if (refused) {
        if (CardcfDiffers(*this, cardcfByte) || cryptogram == nullptr || len == 0)
            throw ckeZetTicketInvalid();
        SelectEF(key, nullptr);
        *ticketLen = 24;
        ExternalAuthenticateAndGetTicket(cryptogram, len, ticket, ticketLen, nullptr);
        if (*ticketLen < 20)
            throw ckeFunctionFailed();
        ProveTicket(key, ticket, Proof::ExternalAuth);
    }
    CheckAuthResult();
}

void NimbaCardAPI::VerifyBioTicket(IFID& key, unsigned char* ticket, unsigned int len)
{
    if (ticket == nullptr || len < 20)
        throw ckeZetTicketInvalid();
    ProveTicket(key, ticket, Proof::Bio);
    if (m_lastResult == 0 && m_lastSW == 0x6985)
        throw ckeZetTicketInvalid();
    CheckAuthResult();
}

void NimbaCardAPI::InvalidateAllTickets()
{
    uint16_t sw = 0;
    Keep(NIMBACardInvalidateAllTickets(m_talker, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::VerifyTicket(IFID&, unsigned char*, unsigned int)
{
    throw ckeFunctionNotSupported();
}

void NimbaCardAPI::VerifyBioWithTicket(IFID&, unsigned char*, unsigned int)
{
    throw ckeFunctionNotSupported();
}

void NimbaCardAPI::GetVerificationTicket(IFID&, unsigned char*, unsigned int*)
{
    throw ckeFunctionNotSupported();
}

void NimbaCardAPI::GetDummyTicket(unsigned char*, unsigned int*)
{
    throw ckeFunctionNotSupported();
}

// ---- state of authentication objects ----

bool NimbaCardAPI::PinIsVerified(IFID& pin)
{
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
        return RemainingByte(fci) == 0 && MaxTriesByte(fci) != 0;
    } catch (const ckExcept&) {
        return false;
    }
}

bool NimbaCardAPI::CanBeUnlocked(IFID& pin)
{
    const _SelectEFResponseStruct fci = ReadEFFCI(pin);
    const unsigned char done = fci.proprietaryNibbles[2], limit = fci.proprietaryNibbles[3];
    return !(limit != 0 && limit <= done);
}

bool NimbaCardAPI::IsSOPINChalResp()
{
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
    return length > 0 && (answer[0] & 0x80) != 0;
}

// ---- remaining attempts ----

unsigned char NimbaCardAPI::Remaining(const _SelectEFResponseStruct& fci)
{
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
    std::memset(&pin, 0, sizeof pin);
    std::memset(&bio, 0, sizeof bio);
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
    if (mode == 1) {
        out[0] = Remaining(pin);
        if (MaxTriesByte(bio) != 0 && RemainingByte(bio) < out[0])
            out[0] = RemainingByte(bio);
        return;
    }
    out[0] = Remaining(pin);
    out[1] = m_userKeyType == 1 ? 0 : Remaining(bio);
}

unsigned int NimbaCardAPI::GetPINRemainingAttempts(unsigned long user, bool)
{
    const unsigned int kNoCounter = 0xFFFFFFFF;
    auto value = [](const _SelectEFResponseStruct& f) -> unsigned int {
        return MaxTriesByte(f) == 0 ? 0xFFFFFFFF : RemainingByte(f);
    };
    if (user == 0) {
        KOInNIMBAPathFID so(NIMBAMFFID(), 0x10);
        return value(ReadEFFCI(so));
    }
    if (user != 1)
        throw ckeArgumentsBad();
    const unsigned char type = m_userKeyType;
    if (type != 1 && type != 3 && type != 4 && type != 5)
        throw ckeFunctionFailed();
    KOInNIMBAPathFID pinId(NIMBAMFFID(), 0x20), bioId(NIMBAMFFID(), 0x23);
    if (type == 1)
        return value(ReadEFFCI(pinId));
    if (type == 3)
        return value(ReadEFFCI(bioId));
    const unsigned char pin = Remaining(ReadEFFCI(pinId));
    const unsigned char bio = Remaining(ReadEFFCI(bioId));
    if (type == 4)
        return pin == 255 || bio == 255 ? kNoCounter : std::max(pin, bio);
    return pin == 255 && bio == 255 ? kNoCounter : std::min(pin, bio);
}

// ---- changes ----

void NimbaCardAPI::ChangePIN(IFID& pin, unsigned char* newValue, unsigned long newLen,
                             bool checkRestrictions, unsigned char*, unsigned long)
{
    const KOInNIMBAPathFID& ko = Key(pin);
    if (checkRestrictions) {
        if (ko.KeyObject().KeyObject() == 0x20)
            CheckUserPINRestrictions(newValue, newLen);
        else if (ko.KeyObject().KeyObject() == 0x10)
            CheckSOPINRestrictions(newValue, newLen);
    }
    const bool wasVerified = PinIsVerified(pin);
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
    if (user != 1) {
        const unsigned char so[4] = {0x00, 0x00, 0x00, 0x10};
        Keep(NIMBACardClearSecurityStatus(m_talker, so, 4, &sw), sw);
        CheckAPDUResults(0x90, 0x00);
        return;
    }
    // The user's objects: failures change nothing that a later verification needs.
    if (m_userKeyType != 3) {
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
    const KOInNIMBAPathFID& ko = Key(pin);
    const unsigned char data[4] = {0x00, p, 0x00, ko.KeyObject().KeyObject()};
    uint16_t sw = 0;
    Keep(NIMBACardClearSecurityStatus(m_talker, data, 4, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

// ---- PIN rules ----

unsigned int NimbaCardAPI::AscendingRunCount(const unsigned char* pin, unsigned long len)
{
    unsigned int run = 0, best = 0;
    for (unsigned long i = 1; i < len; ++i) {
        const unsigned char a = pin[i - 1], b = pin[i];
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
    if (minLength < 4 || len > maxLength || len < minLength || (len && pin == nullptr))
        throw ckePinInvalid();
    unsigned long letters = 0, upper = 0, digits = 0, others = 0;
    unsigned long occurrences[256] = {};
    for (unsigned long i = 0; i < len; ++i) {
        const unsigned char c = pin[i];
        if (IsLetter(c)) {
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
    if (maxRepeats != 0)
        for (unsigned long n : occurrences)
            if (n > maxRepeats)
                throw ckePinInvalid();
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
    FidInNIMBAPathFID history(P11FID(), 0xB000);
    for (unsigned int n = 0; n <= 255; ++n) {
        unsigned char record[20];
        unsigned short got = sizeof record;
        try {
            ReadRecord(history, static_cast<unsigned char>(n), false, &got, record);
        } catch (const ckExcept&) {
            break;
        }
        if (got == sizeof record && std::memcmp(record, digest.b, sizeof record) == 0)
            throw ckePinInvalid();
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
    const unsigned int capacity = *outLen;
    *outLen = 0;
    KOInNIMBAPathFID bio(NIMBAMFFID(), 0x23);
    SelectEF(bio, nullptr);
    std::vector<unsigned char> answer(1000);
    uint32_t length = static_cast<uint32_t>(answer.size());
    uint16_t sw = 0;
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
    if (enrolled == nullptr)
        throw ckeArgumentsBad();
    unsigned char list[10];
    uint32_t count = 0;
    for (unsigned char i = 0; i < 10; ++i)
        if (enrolled[i])
            list[count++] = static_cast<unsigned char>(i + 1);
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
    SelectEF(bio, nullptr);
    const unsigned char number = static_cast<unsigned char>(finger + 1);
    uint16_t sw = 0;
    Keep(NIMBACardDeleteBioFingers(m_talker, 0, &number, 1, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}
