// NimbaCardAPI: PIN, challenge-response, biometric and test objects; verification, external
// authentication and tickets.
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

// Turns the interface reference into the concrete class whose getAC() bytes the create commands
// take. A condition of another class throws here, before the caller has selected a directory or
// sent its create command. The result refers to the caller's own object.
NimbaIEFAccessCondition& NimbaKeyAC(IIEFAccessCondition& ac)
{
    NimbaIEFAccessCondition* nimba = dynamic_cast<NimbaIEFAccessCondition*>(&ac);
    if (nimba == nullptr)
        throw ckeFunctionFailed();
    return *nimba;
}

// Sent by length without its terminating zero. It must stay an array, since sizeof on a pointer
// would give the pointer's size instead of the text's.
const char kBioAlgorithm[] = "NimbaBio Matcher 2.0";

} // namespace

// ---- creation ----

void NimbaCardAPI::CreatePIN(IFID& pin, unsigned char tries, unsigned char* value,
                             unsigned long valueLen, IIEFAccessCondition* ac, unsigned char*,
                             unsigned long, unsigned char*, unsigned long, unsigned char second,
                             unsigned char* restrictions, unsigned int restrictionsLen)
{
    const KOInNIMBAPathFID& ko = KeyObjectId(pin);
    // Indexes 0 to 5 and 7 to 9 are read below, so a shorter buffer would be read past its end.
    // Index 6 is not passed on.
    if (restrictions == nullptr || restrictionsLen < 10)
        throw ckeFunctionFailed();
    // Used when the caller gives no access condition. It lives until the method returns, so the
    // bytes taken from it remain usable during the create call.
    NimbaIEFAccessCondition plain(10, m_userKeyType, 0, 0);
    NimbaIEFAccessCondition& condition = ac ? NimbaKeyAC(*ac) : plain;
    const unsigned char* sec = condition.getAC();
    PathOfShortFID path = ko.Path();
    // The create command carries the object's number but no path, so the directory that is to hold
    // it has to be selected first. The other create methods keep the same order.
    SelectDF(path);
    const unsigned char* r = restrictions;
    const unsigned char number = ko.KeyObject().KeyObject();
    uint16_t sw = 0;
    // The user PIN takes the protected verification as well.
    auto create =
        number == 0x20 ? NIMBACardCreatePINWithTicketAndSecureVerify : NIMBACardCreatePINWithTicket;
    // Both create functions share one signature, so a single call serves either choice. Keep
    // records the result and status word that the check after it judges.
    Keep(create(m_talker, number, nullptr, 0, tries, second, r[0], r[1], r[2], r[3], r[4], r[5],
                r[7], r[8], r[9], value, static_cast<uint32_t>(valueLen), sec, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
}

// Stores the value as a DES key object, not as a PIN. The access condition is a reference here, so
// there is no default as in CreatePIN.
void NimbaCardAPI::CreateChalRespPIN(IFID& key, unsigned char tries, unsigned char* value,
                                     unsigned long valueLen, IIEFAccessCondition& ac,
                                     unsigned char second)
{
    const KOInNIMBAPathFID& ko = KeyObjectId(key);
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

// Neither of the two unnamed buffers is used: the object is created with the matcher name and
// null, zero-length data.
void NimbaCardAPI::CreateBiometricKey2(IFID& key, unsigned char a, unsigned char b, unsigned char*,
                                       unsigned long, unsigned char*, unsigned long,
                                       IIEFAccessCondition& ac)
{
    const KOInNIMBAPathFID& ko = KeyObjectId(key);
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

// Shared last step of the test object creators. The expression is sent exactly as given, so its
// length byte and the order of its operands are the caller's responsibility.
void NimbaCardAPI::CreateLogical(IFID& obj, const unsigned char* expression, size_t length,
                                 IIEFAccessCondition& ac)
{
    const KOInNIMBAPathFID& ko = KeyObjectId(obj);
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
    // The second byte counts what follows it: two operands of four bytes and one operator of two,
    // 4 + 4 + 2 = 0x0A. The first operand's value is a, b and the second's is c, d.
    const unsigned char e[12] = {0xE3, 0x0A, 0x89, 0x02, a, b, 0x89, 0x02, c, d, 0x88, 0x00};
    CreateLogical(obj, e, sizeof e, ac);
}

void NimbaCardAPI::CreateLogicalANDTestObject(IFID& obj, unsigned char a, unsigned char b,
                                              unsigned char c, unsigned char d,
                                              IIEFAccessCondition& ac)
{
    // Same layout as the OR object; only the closing operator differs, 0x87 instead of 0x88.
    const unsigned char e[12] = {0xE3, 0x0A, 0x89, 0x02, a, b, 0x89, 0x02, c, d, 0x87, 0x00};
    CreateLogical(obj, e, sizeof e, ac);
}

namespace {

// Postfix operands and operators of the built-in test objects.
#define KO(k) 0x89, 0x02, 0x00, k
#define AND 0x87, 0x00
#define OR 0x88, 0x00

// The user key type decides which key objects count as the user. In postfix order an operator
// joins the two results just before it. A type without a case, such as 2, throws.
std::vector<unsigned char> AdminOrUserExpression(unsigned char userKeyType)
{
    switch (userKeyType) {
    case 1:
        return {0xE3, 0x0A, KO(0x10), KO(0x20), OR};
    case 3:
        return {0xE3, 0x0A, KO(0x10), KO(0x23), OR};
    case 4:
        // Three operands and two operators give 3 * 4 + 2 * 2 = 16, hence 0x10. It reads as 0x10
        // OR (0x20 OR 0x23), so one of the three is enough.
        return {0xE3, 0x10, KO(0x10), KO(0x20), KO(0x23), OR, OR};
    case 5:
        // AND comes first and takes 0x20 and 0x23, then OR adds 0x10. Swapping the two operators
        // would turn this into 0x10 AND (0x20 OR 0x23), a different rule of the same length.
        return {0xE3, 0x10, KO(0x10), KO(0x20), KO(0x23), AND, OR};
    default:
        throw ckeFunctionFailed();
    }
}

// The same rules with key object 0x02 as one more alternative. The user part of each case has to
// stay in step with AdminOrUserExpression.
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
        // 0x02 stands before the user pair so that AND still finds 0x20 and 0x23 directly before
        // it. The result is 0x10 OR (0x02 OR (0x20 AND 0x23)), and the length is 4 * 4 + 3 * 2 =
        // 0x16.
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
    // Built before anything is sent, so an unsupported key type throws without touching the card.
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
    // The verify call has no argument that names the PIN, so this selection decides which one is
    // tested.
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
        // Goes in as the room in ticket and comes back as the answer's length. The length reported
        // is capped at the caller's size.
        uint32_t got = *ticketLen;
        uint16_t sw = 0;
        Keep(NIMBACardVerifyPINAndGetTicket(m_talker, 0, value, static_cast<uint32_t>(len), ticket,
                                            &got, &sw),
             sw);
        CheckAuthResult();
        *ticketLen = std::min<uint32_t>(got, *ticketLen);
    } catch (...) {
        *ticketLen = 0;
        // Whatever failed, the caller is left with length zero and cannot take old buffer contents
        // for a ticket. VerifyAndDeriveTicket reads zero as "no ticket held".
        throw;
    }
}

// The protected verification: the card's challenge and host random bytes under two-key
// triple DES keyed by the PIN's SHA-1, chained from a zero vector.
void NimbaCardAPI::SecureVerifyPIN(IFID& pin, unsigned char* value, unsigned long len)
{
    // The shared method insists on a length pointer even when no ticket is wanted; it is the null
    // ticket that picks the plain form.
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
        // Bytes 0 to 7 are the chaining start, 8 to 15 the host's random bytes and 16 to 23 the
        // card's challenge.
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
        // The first 16 digest bytes serve as the two keys and the last four are unused. Of the 24
        // bytes given, the first eight only start the chain, so two blocks, 16 bytes, come out.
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
        // The answer is stored from offset 8 so that the eight bytes before it can start the chain
        // below: 32 bytes go in and 24 come out.
        Keep(NIMBACardSecureVerifyPINAndGetTicket(m_talker, 0, cryptogram.b, 16, answer.b + 8, &got,
                                                  &sw),
             sw);
        CheckAuthResult();
        // The step below always works on three full blocks, so a shorter answer would mix unset
        // bytes into the ticket.
        if (got != 24)
            throw ckeFunctionFailed();
        if (*ticketLen < 20)
            throw ckeBufferTooSmall();
        Secret<24> plain;
        des.DesEncrypt2CBC(
            reinterpret_cast<const char*>(digest.b), reinterpret_cast<const char*>(digest.b + 8),
            reinterpret_cast<const char*>(answer.b), 32, reinterpret_cast<char*>(plain.b));
        // The ticket is the first 20 bytes of the result; the last four are dropped.
        std::memcpy(ticket, plain.b, 20);
        *ticketLen = 20;
    } catch (...) {
        *ticketLen = 0;
        throw;
    }
}

// Shows the card that the host holds a ticket by encrypting a fresh challenge with keys taken from
// it. The ticket must have at least 20 bytes, which the callers check beforehand.
void NimbaCardAPI::ProveTicket(IFID& key, const unsigned char* ticket, Proof kind)
{
    SelectEF(key, nullptr);
    Secret<8> challenge;
    GetRandom(8, challenge.b);
    Secret<8> cryptogram;
    Des des;
    // Ticket bytes 4 to 11 and 12 to 19 are the two keys. The first four bytes are no key
    // material, but the card function below still receives the ticket from its start.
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
    // The outcome is only recorded, not judged, because the callers treat 0x6985 as a refused
    // ticket rather than as a plain failure.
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
        // An unreadable cardcf counts as unchanged, so a read error alone does not make a ticket
        // invalid.
        return false;
    }
    return len == 1 && byte != expected;
}

// Tries a held ticket first and falls back to the PIN when the card refuses it. A *ticketLen of
// zero means no ticket is held. On the PIN path up to 24 bytes are written, so the buffer needs
// that room whatever length was passed in.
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
        // Only 0x6985, a refused ticket, leads on to the PIN; other failures are judged at once.
        if (m_lastResult != 0 || m_lastSW != 0x6985)
            CheckAuthResult();
        if (checkCardcf && CardcfDiffers(*this, cardcfByte))
            throw ckeZetTicketInvalid();
    }
    // Without a PIN no new ticket can be fetched, so the caller learns that it has to supply one.
    if (value == nullptr || len == 0)
        throw ckeZetTicketInvalid();
    *ticketLen = 24;
    // The PIN travels in the clear within the verify command, so a session is opened around it
    // unless the caller already has one, which is then left open.
    if (!inSecureMessaging)
        StartSecureMessaging();
    try {
        VerifyPINAndGetTicket(pin, value, len, ticket, ticketLen);
    } catch (...) {
        if (!inSecureMessaging) {
            try {
                // A failure to close is swallowed so that the caller sees the original error.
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
    // The new ticket is proved as well, so both ways end with a proof the card has accepted.
    ProveTicket(pin, ticket, Proof::Pin);
    CheckAuthResult();
}

// Selects nothing and ignores the file argument: the key has to be selected already.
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
        // The length is cleared for bad arguments too, as far as there is a pointer to clear.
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
    // Stays true when no usable ticket is held. A length below 20 counts as none here, whereas
    // VerifyAndDeriveTicket rejects lengths from 1 to 19.
    bool refused = true;
    if (*ticketLen >= 20) {
        ProveTicket(key, ticket, Proof::ExternalAuth);
        refused = m_lastResult == 0 && m_lastSW == 0x6985;
    }
    if (refused) {
        // The cardcf byte is compared even if no ticket was held, and a difference stops the
        // method before the cryptogram is used.
        if (CardcfDiffers(*this, cardcfByte) || cryptogram == nullptr || len == 0)
            throw ckeZetTicketInvalid();
        // Reading cardcf went to another file, and the call below ignores its file argument, so
        // the key is selected again.
        SelectEF(key, nullptr);
        *ticketLen = 24;
        ExternalAuthenticateAndGetTicket(cryptogram, len, ticket, ticketLen, nullptr);
        if (*ticketLen < 20)
            throw ckeFunctionFailed();
        ProveTicket(key, ticket, Proof::ExternalAuth);
    }
    // Judges the last proof, whether of the held ticket or of the new one.
    CheckAuthResult();
}

void NimbaCardAPI::VerifyBioTicket(IFID& key, unsigned char* ticket, unsigned int len)
{
    if (ticket == nullptr || len < 20)
        throw ckeZetTicketInvalid();
    ProveTicket(key, ticket, Proof::Bio);
    // A refused ticket gets its own exception, so the caller can tell it from other authentication
    // failures.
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
