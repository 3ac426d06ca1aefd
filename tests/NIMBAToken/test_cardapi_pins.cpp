// The NIMBA card API on PINs, tickets and biometrics over the simulated card (strict access
// conditions): the authentication answers, protected verification, tickets, attempt counters,
// lock state, changes, the host's PIN rules with the user PIN history, and the enrolled fingers.
#include "CardApiFixture.h"

#include <openssl/sha.h>

#include <cstring>

namespace {

cardsim::Node* KeyNode(cardsim::CardSim& card, std::initializer_list<uint16_t> dfPath, uint8_t key)
{
    // An empty DF path stays at the MF, where the card's own PINs 0x10 and 0x20 lie. A key that is
    // missing in its DF gives null. The node belongs to the live model, so changes made through it
    // take effect on the simulated card at once.
    cardsim::Node* n = &card.model().mf();
    for (uint16_t id : dfPath)
        n = n->child(id);
    return n ? n->child(key) : nullptr;
}

// A PIN object of 3 tries in the PUBLIC DF that anybody may verify.
class PinObjects : public CardApiOnSimulator {
protected:
    KOInNIMBAPathFID pin{PublicFID(), 0x11};
    Bytes value = {'2', '4', '6', '8'};
    // The first two bytes allow PINs of 4 to 8 characters, and the zeros set no further rule. The
    // array has 10 bytes because CreatePIN refuses other lengths, as the test of 9 bytes shows.
    unsigned char restrictions[10] = {4, 8, 0, 0, 0, 0, 0, 0, 0, 0};

    void SetUp() override
    {
        CardApiOnSimulator::SetUp();
        // No access condition is given and the creation still succeeds. The 3 after the identifier
        // is the number of tries that the counter tests start from.
        api.CreatePIN(pin, 3, value.data(), value.size(), nullptr, nullptr, 0, nullptr, 0, 0,
                      restrictions, sizeof restrictions);
    }
};

TEST_F(PinObjects, CountersAndTheAnswersOfPlainAndProtectedVerification)
{
    Bytes wrong = {'0', '0', '0', '0'};
    EXPECT_EQ(CodeOf([&] { api.VerifyPIN(pin, wrong.data(), wrong.size()); }),
              ckePinIncorrect::kCode);
    // The last digit of 63Cx is the number of tries left: 2 of 3 after the first wrong PIN. The
    // protected form then brings it to 1, so both forms use the same counter.
    EXPECT_EQ(api.LastStatusWord(), 0x63C2);
    EXPECT_EQ(CodeOf([&] { api.SecureVerifyPIN(pin, wrong.data(), wrong.size()); }),
              ckePinIncorrect::kCode);
    EXPECT_EQ(api.LastStatusWord(), 0x63C1);
    EXPECT_FALSE(api.IsPINLocked(pin));
    api.VerifyPIN(pin, value.data(), value.size()); // a right PIN restores the counter
    // The argument 0 asks for the SO PIN, which has its own counter. It is still at 10 after the
    // two failures on this PIN.
    EXPECT_EQ(api.GetPINRemainingAttempts(0, false), 10u);

    // Three wrong PINs are needed because the right one has just restored the counter. The lock
    // query runs between them to show that it does not reset the count; if it did, the PIN would
    // not be locked after the loop.
    for (int i = 0; i < 3; ++i)
        api.IsPINLocked(pin), CodeOf([&] { api.VerifyPIN(pin, wrong.data(), wrong.size()); });
    EXPECT_TRUE(api.IsPINLocked(pin));
    // Once the counter is used up, even the right PIN is refused, and the card's answer changes
    // from 63Cx to 6983.
    EXPECT_EQ(CodeOf([&] { api.VerifyPIN(pin, value.data(), value.size()); }), ckePinLocked::kCode);
    EXPECT_EQ(api.LastStatusWord(), 0x6983);

    // The same answers, whatever the PIN: plain and protected verification differ at 69 85.
    struct Answer {
        uint16_t sw;
        unsigned long plain, protectedForm;
    };
    // The statuses are injected, so the PIN sent does not matter and only the translation into
    // error codes is tested. The one row with two different results is 6985: a general failure for
    // the plain form, a wrong PIN for the protected form.
    const Answer answers[] = {
        {0x63C2, ckePinIncorrect::kCode, ckePinIncorrect::kCode},
        {0x6300, ckePinIncorrect::kCode, ckePinIncorrect::kCode},
        {0x63CF, ckePinIncorrect::kCode, ckePinIncorrect::kCode},
        {0x6983, ckePinLocked::kCode, ckePinLocked::kCode},
        {0x6985, ckeFunctionFailed::kCode, ckePinIncorrect::kCode},
        {0x6A88, ckeFunctionFailed::kCode, ckeFunctionFailed::kCode},
        {0x6502, ckeFunctionFailed::kCode, ckeFunctionFailed::kCode},
    };
    for (const Answer& a : answers) {
        card.injectStatus(0x20, 1, a.sw);
        EXPECT_EQ(CodeOf([&] { VerifyUser(); }), a.plain) << std::hex << a.sw;
        // The status is injected again because the plain verification has used the first one.
        // Without this the protected form would reach the card's real answer.
        card.injectStatus(0x20, 1, a.sw);
        Bytes p = profile.userPin;
        EXPECT_EQ(CodeOf([&] { api.SecureVerifyPIN(userPin, p.data(), p.size()); }),
                  a.protectedForm)
            << std::hex << a.sw;
    }
}

TEST_F(PinObjects, CreationFormsAndRefusals)
{
    // The user PIN number takes the protected verification; other numbers the plain form.
    KOInNIMBAPathFID user(PublicFID(), 0x20);
    api.CreatePIN(user, 3, value.data(), value.size(), nullptr, nullptr, 0, nullptr, 0, 0,
                  restrictions, sizeof restrictions);
    // Both PINs were created by the same function with the same arguments apart from the number:
    // 0x20 here and 0x11 in SetUp. The number alone decides whether the card demands the protected
    // form.
    EXPECT_TRUE(KeyNode(card, {0x3000, 0x3001}, 0x20)->key.secureVerify());
    EXPECT_FALSE(KeyNode(card, {0x3000, 0x3001}, 0x11)->key.secureVerify());
    // Restriction bytes 0-5 and 7-9 follow the tries in the proprietary data.
    unsigned char r[10] = {4, 9, 1, 2, 3, 4, 0xEE, 5, 6, 7};
    KOInNIMBAPathFID other(PublicFID(), 0x12);
    api.CreatePIN(other, 5, value.data(), value.size(), nullptr, nullptr, 0, nullptr, 0, 2, r,
                  sizeof r);
    // The fifth byte 0x52 combines the 5 tries with the 2 passed just before the restrictions. The
    // nine bytes after it are r without r[6], and the 0xEE placed there must not appear.
    EXPECT_EQ(hexString(KeyNode(card, {0x3000, 0x3001}, 0x12)->key.prop),
              "80 01 00 00 52 04 09 01 02 03 04 05 06 07");

    // The wire is cleared once for the refusals down to the check that it is empty. They cover 9
    // restriction bytes, an identifier without a DF, an unknown test object kind and a missing
    // length pointer.
    talker.clearWire();
    KOInNIMBAPathFID third(PublicFID(), 0x13);
    EXPECT_EQ(CodeOf([&] {
                  api.CreatePIN(third, 3, value.data(), value.size(), nullptr, nullptr, 0, nullptr,
                                0, 0, restrictions, 9);
              }),
              ckeFunctionFailed::kCode);
    ShortFID bare(0x0013);
    EXPECT_EQ(CodeOf([&] {
                  api.CreatePIN(bare, 3, value.data(), value.size(), nullptr, nullptr, 0, nullptr,
                                0, 0, restrictions, 10);
              }),
              ckeFunctionFailed::kCode);
    NimbaIEFAccessCondition ac(12, 1, 0, 0);
    EXPECT_EQ(CodeOf([&] { api.CreateAdminOrUserTestObject(2, ac); }), ckeFunctionFailed::kCode);
    unsigned char cryptogram[8] = {};
    EXPECT_EQ(CodeOf([&] { api.ExternalAuthenticate(cryptogram, 0, nullptr); }),
              ckeArgumentsBad::kCode);
    EXPECT_TRUE(talker.wire().empty());

    // Test objects carry their postfix expressions.
    KOInNIMBAPathFID orObject(PublicFID(), 0x31), andObject(PublicFID(), 0x33);
    api.CreateLogicalORTestObject(orObject, 0x00, 0x10, 0x00, 0x11, ac);
    api.CreateLogicalANDTestObject(andObject, 0x00, 0x10, 0x00, 0x11, ac);
    // The length 0A is 4 + 4 + 2: two operands of the form 89 02 with the key reference, then the
    // operator. It stands last because the expression is postfix. OR and AND differ in that
    // operator alone, 88 against 87.
    EXPECT_EQ(hexString(KeyNode(card, {0x3000, 0x3001}, 0x31)->key.value),
              "E3 0A 89 02 00 10 89 02 00 11 88 00");
    EXPECT_EQ(hexString(KeyNode(card, {0x3000, 0x3001}, 0x33)->key.value),
              "E3 0A 89 02 00 10 89 02 00 11 87 00");
    EXPECT_EQ(CodeOf([&] { api.CreateDummyTicketKey(pin); }), ckeFunctionNotSupported::kCode);
    EXPECT_EQ(CodeOf([&] { api.CreateBiometricKey(pin, 1, 1, ac); }),
              ckeFunctionNotSupported::kCode);
    EXPECT_EQ(CodeOf([&] { api.VerifyTicket(pin, nullptr, 0); }), ckeFunctionNotSupported::kCode);
    EXPECT_EQ(CodeOf([&] { api.SetUserPINMaxUnblockCount(3); }), ckeFunctionNotSupported::kCode);
}

TEST_F(CardApiOnSimulator, ProtectedVerificationAndTheVerifiedState)
{
    Bytes p = profile.userPin;
    EXPECT_FALSE(api.PinIsVerified(userPin));
    api.SecureVerifyPIN(userPin, p.data(), p.size());
    EXPECT_TRUE(api.PinIsVerified(userPin));
    // Entry 00 00 20 names key 0x20 whatever the DF of the identifier; other kinds never match.
    KOInNIMBAPathFID sameNumberElsewhere(PrivateFID(), 0x20);
    EXPECT_TRUE(api.PinIsVerified(sameNumberElsewhere));
    ShortFID bare(0x0020);
    EXPECT_FALSE(api.PinIsVerified(bare));

    // The argument 1 drops the user's state and the 0 used further down drops that of the SO. The
    // SO is verified again before each of its two checks, since the call before has just cleared
    // it.
    api.InvalidatePIN(1);
    EXPECT_FALSE(api.PinIsVerified(userPin));
    VerifySO();
    api.InvalidatePINByFID(soPin);
    EXPECT_FALSE(card.model().isVerified(card.model().mf(), 0x10));
    VerifySO();
    api.InvalidatePIN(0);
    EXPECT_FALSE(card.model().isVerified(card.model().mf(), 0x10));
    EXPECT_TRUE(api.PinExists(userPin));
    KOInNIMBAPathFID none(NIMBAMFFID(), 0x2E);
    EXPECT_FALSE(api.PinExists(none));
    EXPECT_FALSE(api.IsSOPINChalResp());

    // The ticket form derives a 20-byte ticket that proves itself to the card.
    unsigned char ticket[24];
    // The buffer is larger than the ticket. The length goes in as the capacity 24 and comes back
    // as 20.
    unsigned int ticketLen = sizeof ticket;
    api.SecureVerifyPINAndGetTicket(userPin, p.data(), p.size(), ticket, &ticketLen);
    EXPECT_EQ(ticketLen, 20u);
    api.InvalidatePIN(1);
    // The held ticket is passed with its length and without a PIN. The verified state was dropped
    // just before, so it can only return through the proof of the ticket.
    unsigned int held = ticketLen;
    api.VerifyAndDeriveTicket(userPin, nullptr, 0, ticket, &held, false, false, 0);
    EXPECT_TRUE(api.PinIsVerified(userPin));
}

TEST_F(CardApiOnSimulator, TicketDeriveProveInvalidateAllRefusedDeriveAgain)
{
    Bytes p = profile.userPin;
    unsigned char ticket[24] = {};
    // A length of 0 tells the function that no ticket is held. It is the state that makes the
    // first call take the PIN path.
    unsigned int ticketLen = 0;
    // No ticket held: the PIN is verified under secure messaging and the new ticket proved.
    api.VerifyAndDeriveTicket(userPin, p.data(), static_cast<unsigned>(p.size()), ticket,
                              &ticketLen, false, true, 0);
    EXPECT_EQ(ticketLen, 24u);
    EXPECT_FALSE(card.model().smOpen());
    EXPECT_EQ(card.model().ticketCount(), 1u);
    // The comparison after the renewal takes the first 20 of the 24 bytes, the same number that
    // the biometric ticket is verified with.
    const Bytes first(ticket, ticket + 20);

    // A held ticket that the card accepts: no PIN is sent.
    api.InvalidatePIN(1);
    // The PIN is passed along in the next call, so the wire is needed to see that it was not used:
    // a verification by PIN would show a P1 other than 03.
    talker.clearWire();
    api.VerifyAndDeriveTicket(userPin, p.data(), static_cast<unsigned>(p.size()), ticket,
                              &ticketLen, false, true, 0);
    EXPECT_TRUE(api.PinIsVerified(userPin));
    for (const Bytes& c : Sent(0x20))
        EXPECT_EQ(c[2], 0x03) << hexString(c); // only the ticket proof
    EXPECT_TRUE(api.LastStatusWord() == 0x9000);

    api.InvalidateAllTickets();
    // The verified state is dropped together with the tickets. Otherwise the later checks of
    // PinIsVerified would see the state from the earlier proof and say nothing about the refused
    // ticket.
    api.InvalidatePIN(1);
    EXPECT_EQ(card.model().ticketCount(), 0u);
    // Refused, and no PIN to derive a new one with.
    EXPECT_EQ(CodeOf([&] {
                  api.VerifyAndDeriveTicket(userPin, nullptr, 0, ticket, &ticketLen, false, true,
                                            0);
              }),
              ckeZetTicketInvalid::kCode);
    EXPECT_FALSE(api.PinIsVerified(userPin));
    // Refused and the card changed since (cardcf byte 3 is 0 on this card).
    EXPECT_EQ(CodeOf([&] {
                  api.VerifyAndDeriveTicket(userPin, p.data(), static_cast<unsigned>(p.size()),
                                            ticket, &ticketLen, false, true, 7);
              }),
              ckeZetTicketInvalid::kCode);
    // Refused, derived again with the PIN.
    api.VerifyAndDeriveTicket(userPin, p.data(), static_cast<unsigned>(p.size()), ticket,
                              &ticketLen, false, true, 0);
    EXPECT_EQ(ticketLen, 24u);
    // The card issues a fresh ticket and does not hand back the old one, so a caller must store
    // the new bytes after each derivation.
    EXPECT_NE(Bytes(ticket, ticket + 20), first);
    EXPECT_TRUE(api.PinIsVerified(userPin));

    // A wrong PIN inside the derivation closes the secure messaging it opened.
    api.InvalidateAllTickets();
    // The tickets have been invalidated, so the held one is refused and the function falls back to
    // this PIN, inside the channel that it opened itself.
    Bytes wrong = {'9', '9', '9', '9'};
    EXPECT_EQ(CodeOf([&] {
                  api.VerifyAndDeriveTicket(userPin, wrong.data(),
                                            static_cast<unsigned>(wrong.size()), ticket, &ticketLen,
                                            false, false, 0);
              }),
              ckePinIncorrect::kCode);
    // The length is reset to 0 on this failure. A caller that tries again with the same variables
    // therefore starts as one without a ticket.
    EXPECT_EQ(ticketLen, 0u);
    EXPECT_FALSE(card.model().smOpen());
}

// Attempt counters of the user by user key type: the PIN (0x20) and the biometric key (0x23).
TEST_F(CardApiOnSimulator, RemainingAttemptsMatrix)
{
    VerifySO();
    NimbaIEFAccessCondition free(0, 1, 0, 0);
    KOInNIMBAPathFID bio(NIMBAMFFID(), 0x23);
    api.CreateBiometricKey2(bio, 5, 0, nullptr, 0, nullptr, 0, free);
    // The counters are set directly in the card model through these references. This gives any mix
    // of values without sending wrong PINs, and it is also why the node itself is kept: its id is
    // changed in the loop.
    cardsim::KeyObject& pinKey = KeyNode(card, {}, 0x20)->key;
    cardsim::Node* bioNode = KeyNode(card, {}, 0x23);
    cardsim::KeyObject& bioKey = bioNode->key;

    // This value stands for a PIN without a counter. The byte-sized answers express the same with
    // 255.
    const unsigned int kNone = 0xFFFFFFFF;
    struct Case {
        unsigned char type;
        int pin, bioMax, bio; // bioMax 0: no counter; -1: no biometric key at all
        unsigned int overall; // GetPINRemainingAttempts(1); 0: fails
        unsigned char mode1;
        unsigned char both[2];
    };
    // The overall count depends on the type. With PIN 3 and finger 5, type 1 gives the PIN's 3,
    // type 4 the larger value 5 and type 5 the smaller value 3. Type 3 takes the finger's count
    // alone. A finger without a counter makes type 4 unlimited, but type 5 keeps the PIN's 3.
    const Case cases[] = {
        {1, 3, 5, 5, 3, 3, {3, 0}},  {3, 3, 5, 2, 2, 2, {255, 2}},     {4, 3, 5, 5, 5, 3, {3, 5}},
        {5, 3, 5, 5, 3, 3, {3, 5}},  {4, 3, 0, 0, kNone, 3, {3, 255}}, {5, 3, 0, 0, 3, 3, {3, 255}},
        {4, 5, -1, 0, 0, 3, {5, 3}}, // unreadable biometric key: 3 of 3
        {5, 1, 5, 4, 1, 1, {1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " pin " << c.pin << " bio "
                                        << c.bioMax << "/" << c.bio);
        unsigned char data[4] = {};
        // The user key type is read back from the card, so it has to be written there before each
        // query.
        api.SetNimbaData(c.type, data);
        pinKey.remaining = static_cast<uint8_t>(c.pin);
        // Changing the id hides the key from the api while the node stays in the model. Each round
        // sets the id anew, so the case after the hidden one finds the key again.
        bioNode->fid = c.bioMax < 0 ? 0x0F23 : 0x0023; // out of reach under another id
        bioKey.maxTries = static_cast<uint8_t>(c.bioMax < 0 ? 3 : c.bioMax);
        bioKey.remaining = static_cast<uint8_t>(c.bio);
        if (c.overall == 0)
            EXPECT_EQ(CodeOf([&] { api.GetPINRemainingAttempts(1, false); }),
                      ckeDeviceError::kCode);
        else
            EXPECT_EQ(api.GetPINRemainingAttempts(1, false), c.overall);
        // The preset 0xEE makes a byte that the function did not write stand out. In mode 1 only
        // the first byte is compared; mode 0 fills both, PIN first and finger second.
        unsigned char out[2] = {0xEE, 0xEE};
        api.GetUserPINRemainingAttempts(out, 1);
        EXPECT_EQ(out[0], c.mode1);
        api.GetUserPINRemainingAttempts(out, 0);
        EXPECT_EQ(out[0], c.both[0]);
        EXPECT_EQ(out[1], c.both[1]);
    }
    unsigned char data[4] = {};
    // Type 2 has no attempt count for the user, so that query fails. The SO query after it still
    // answers 10, because it does not depend on the user key type.
    api.SetNimbaData(2, data);
    EXPECT_EQ(CodeOf([&] { api.GetPINRemainingAttempts(1, false); }), ckeFunctionFailed::kCode);
    EXPECT_EQ(api.GetPINRemainingAttempts(0, false), 10u);
    unsigned char so = 0;
    api.GetSOPINRemainingAttempts(&so, 1, false);
    EXPECT_EQ(so, 10);
    // A maximum of 0 switches the counter off, and the answer becomes the unlimited value although
    // tries were counted before.
    KeyNode(card, {}, 0x10)->key.maxTries = 0;
    EXPECT_EQ(api.GetPINRemainingAttempts(0, false), kNone);
}

TEST_F(CardApiOnSimulator, LockAndUnblockStateFromTheCounters)
{
    cardsim::KeyObject& k = KeyNode(card, {}, 0x20)->key;
    struct Lock {
        uint8_t remaining, max;
        bool locked;
    };
    // Zero tries left means locked only if there is a maximum: 0 of 3 is locked, 0 of 0 is not.
    for (const Lock& l : {Lock{0, 3, true}, Lock{0, 0, false}, Lock{1, 3, false}}) {
        k.remaining = l.remaining, k.maxTries = l.max;
        EXPECT_EQ(api.IsPINLocked(userPin), l.locked) << int(l.remaining) << "/" << int(l.max);
    }
    KOInNIMBAPathFID missing(NIMBAMFFID(), 0x2E);
    // A missing key is simply not locked here, while CanBeUnlocked below reports a device error
    // for the same identifier. Callers can't treat the two queries alike.
    EXPECT_FALSE(api.IsPINLocked(missing));
    struct Unblock {
        uint8_t used, max;
        bool can;
    };
    // Two of two unblocks used leaves none, one of two leaves one. A maximum of 0 sets no limit,
    // so five uses still allow another.
    for (const Unblock& u : {Unblock{2, 2, false}, Unblock{1, 2, true}, Unblock{5, 0, true}}) {
        k.usedUnblocks = u.used, k.maxUnblocks = u.max;
        EXPECT_EQ(api.CanBeUnlocked(userPin), u.can) << int(u.used) << "/" << int(u.max);
    }
    EXPECT_EQ(CodeOf([&] { api.CanBeUnlocked(missing); }), ckeDeviceError::kCode);
}

TEST(PinRules, AscendingRunsAreCountedWithinUnbrokenRuns)
{
    struct Run {
        const char* pin;
        unsigned int count;
    };
    // The count is the number of steps in the longest run, not of characters: "1234" has 3, and
    // "123123" has 2 because the run breaks at the second 1. Steps count only between digits or
    // between letters. "89:;" therefore gives 1 for 8 to 9, although the colon follows 9 in ASCII.
    const Run runs[] = {{"1234", 3}, {"-1234", 3}, {"123123", 2}, {"1243", 1}, {"abcd", 3},
                        {"1235", 2}, {"1", 0},     {"1357", 0},   {"89:;", 1}, {"xyz9", 2},
                        {"", 0},     {"4321", 0},  {"a1b2c3", 0}, {"1212", 1}};
    for (const Run& r : runs)
        EXPECT_EQ(NimbaCardAPI::AscendingRunCount(reinterpret_cast<const unsigned char*>(r.pin),
                                                  std::strlen(r.pin)),
                  r.count)
            << r.pin;
}

TEST(PinRules, RestrictionsOfTheFci)
{
    struct Rule {
        unsigned char minLen, maxLen, upper, digits, letters, others, repeats, run;
        const char* pin;
        bool ok;
    };
    // The last two limits work differently. A repeat limit of 2 still allows two equal characters,
    // so "1122" passes and "1112" fails. A run limit of 3 already refuses a count of 3, so "1234"
    // fails, while "123123" with a count of 2 passes.
    const Rule rules[] = {
        {4, 8, 0, 0, 0, 0, 0, 0, "1234", true},
        {3, 8, 0, 0, 0, 0, 0, 0, "1234", false}, // a minimum below 4 refuses every PIN
        {4, 8, 0, 0, 0, 0, 0, 0, "123", false},
        {4, 5, 0, 0, 0, 0, 0, 0, "123456", false},
        {4, 8, 1, 0, 0, 0, 0, 0, "abcd", false},
        {4, 8, 1, 0, 0, 0, 0, 0, "aBcd", true},
        {4, 8, 0, 2, 0, 0, 0, 0, "ab1d", false},
        {4, 8, 0, 0, 2, 0, 0, 0, "a123", false},
        {4, 8, 0, 0, 0, 1, 0, 0, "a123", false},
        {4, 8, 0, 0, 0, 1, 0, 0, "a1-3", true},
        {4, 8, 0, 0, 0, 0, 2, 0, "1112", false},
        {4, 8, 0, 0, 0, 0, 2, 0, "1122", true},
        {4, 8, 0, 0, 0, 0, 0, 3, "1234", false},
        {4, 8, 0, 0, 0, 0, 0, 3, "1243", true},
        {4, 8, 0, 0, 0, 0, 0, 3, "123123", true},
        {4, 8, 0, 0, 0, 0, 0, 3, "-1234", false},
        {4, 8, 0, 0, 0, 1, 0, 0, "\xE9\xE9\xE9\xE9", true}, // bytes above 7F are other
    };
    // This card is built without the fixture and has no selected file. That is enough because the
    // rules come from the FCI passed in, which the empty wire at the end confirms.
    cardsim::CardSim card;
    CardSimTalker talker{card};
    NimbaCardAPI api{static_cast<NIMBALib::IApduTalker*>(&talker)};
    for (const Rule& r : rules) {
        _SelectEFResponseStruct fci;
        std::memset(&fci, 0, sizeof fci);
        // The order of these nine bytes is what the check depends on. The fourth has no column in
        // the table and stays 0, and the rest of the structure was cleared before.
        const unsigned char tail[9] = {r.minLen,  r.maxLen, r.upper,   0,    r.digits,
                                       r.letters, r.others, r.repeats, r.run};
        std::memcpy(fci.proprietaryTail, tail, sizeof tail);
        unsigned char pin[16];
        const size_t n = std::strlen(r.pin);
        // The characters are copied without the terminating zero; the length passed to the check
        // is the only mark of the end.
        std::memcpy(pin, r.pin, n);
        EXPECT_EQ(CodeOf([&] { api.CheckPINRestrictions(fci, pin, n); }),
                  r.ok ? 0u : ckePinInvalid::kCode)
            << r.pin;
    }
    EXPECT_TRUE(talker.wire().empty());
}

TEST_F(CardApiOnSimulator, UserPinHistoryAndTheChangeThatKeepsTheVerifiedState)
{
    // Three earlier PINs in the history file of the PKCS#11 DF.
    VerifySO();
    NimbaEFAccessCondition ac(1, 1, 0);
    FidAndNameInNIMBAPathFID history(P11FID(), 0xB000, nullptr);
    // The record size 20 is the length of a SHA-1 digest, and the file has room for 128 of them.
    // The history holds digests and not the PINs themselves.
    api.CreateRecord(history, 128 * 20, 20, ac);
    FidInNIMBAPathFID historyFile(P11FID(), 0xB000);
    for (const char* old : {"1111", "2222", "3333"}) {
        unsigned char digest[20];
        SHA1(reinterpret_cast<const unsigned char*>(old), 4, digest);
        api.AppendRecord(historyFile, 20, digest, false);
    }
    // The SO was needed to set the file up. Dropping that state shows that the history check can
    // read the file without it.
    api.InvalidatePIN(0);
    for (const char* old : {"1111", "2222", "3333"}) {
        Bytes p(old, old + 4);
        EXPECT_EQ(CodeOf([&] { api.CheckUserPINRestrictions(p.data(), p.size()); }),
                  ckePinInvalid::kCode)
            << old;
    }
    Bytes fresh = {'5', '7', '9', '1'};
    // The wire is cleared so that only the reads for the fresh PIN are counted. A PIN that is not
    // in the history makes the check go through all entries, and the header count of 3 ends it
    // long before the capacity of 128.
    talker.clearWire();
    EXPECT_EQ(CodeOf([&] { api.CheckUserPINRestrictions(fresh.data(), fresh.size()); }), 0u);
    // Each read takes the header and the record; the fourth read ends at the header.
    EXPECT_EQ(Sent(0xB0).size(), 2u * 3 + 1);

    // A changed user PIN (under secure messaging, as its condition asks) stays verified.
    VerifyUser();
    {
        IBaseCardAPI::CSecureMessaging sm(api);
        // The second of the old PINs is used again. It has to be refused by the history although
        // its length is allowed, and the change after it must still work in the same channel.
        Bytes repeated = {'2', '2', '2', '2'};
        EXPECT_EQ(CodeOf([&] {
                      api.ChangePIN(userPin, repeated.data(), repeated.size(), true, nullptr, 0);
                  }),
                  ckePinInvalid::kCode);
        api.ChangePIN(userPin, fresh.data(), fresh.size(), true, nullptr, 0);
    }
    EXPECT_TRUE(api.PinIsVerified(userPin));
    // The value is read from the card model, so the test does not rely on the verified state alone
    // to know that the new PIN was stored.
    EXPECT_EQ(KeyNode(card, {}, 0x20)->key.value, fresh);
    ShortFID bare(0x0020);
    EXPECT_EQ(CodeOf([&] { api.ChangePIN(bare, fresh.data(), fresh.size(), false, nullptr, 0); }),
              ckeFunctionFailed::kCode);
}

TEST_F(CardApiOnSimulator, EnrolledFingersOfTheBiometricKey)
{
    EXPECT_TRUE(api.CardOSSupportsBiometric());
    VerifySO();
    NimbaIEFAccessCondition free(10, 1, 0, 0); // every operation free
    KOInNIMBAPathFID bio(NIMBAMFFID(), 0x23);
    api.CreateBiometricKey2(bio, 3, 0, nullptr, 0, nullptr, 0, free);
    cardsim::KeyObject& k = KeyNode(card, {}, 0x23)->key;
    EXPECT_EQ(std::string(k.bioName.begin(), k.bioName.end()), "NimbaBio Matcher 2.0");
    // The card numbers fingers from 1 to 10, the api from 0 to 9. Card fingers 1, 4 and 10 must
    // therefore appear at the indexes 0, 3 and 9.
    k.fingers[1] = hexBytes("01 11");
    k.fingers[4] = hexBytes("04 44 44");
    k.fingers[10] = hexBytes("0A");

    bool enrolled[10];
    api.GetFinger(enrolled);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(enrolled[i], i == 0 || i == 3 || i == 9) << i;

    unsigned char data[8];
    // Index 3 is card finger 4, whose public data has 3 bytes. With room for 2 the call fails and
    // reports 3, and with enough room it returns 04 44 44.
    unsigned int len = 2;
    EXPECT_EQ(CodeOf([&] { api.GetBiometricKeyPublicData(3, data, &len); }),
              ckeBufferTooSmall::kCode);
    EXPECT_EQ(len, 3u);
    len = sizeof data;
    api.GetBiometricKeyPublicData(3, data, &len);
    EXPECT_EQ(Bytes(data, data + len), hexBytes("04 44 44"));

    api.RemoveFinger(0); // card finger 1
    EXPECT_EQ(k.fingers.count(1), 0u);
    // With no finger marked there is nothing to remove, and the function must not send any command
    // at all.
    bool none[10] = {};
    talker.clearWire();
    api.RemoveFingers(none);
    EXPECT_TRUE(talker.wire().empty());
    bool two[10] = {};
    // True marks a finger for removal: the indexes 3 and 9 are card fingers 4 and 10. Finger 1 is
    // already gone, so the list on the card ends up empty.
    two[3] = two[9] = true;
    api.RemoveFingers(two);
    EXPECT_TRUE(k.fingers.empty());

    // A biometric ticket the card does not know, then one it issued for a matching finger.
    unsigned char ticket[24] = {1, 2, 3, 4};
    EXPECT_EQ(CodeOf([&] { api.VerifyBioTicket(bio, ticket, 20); }), ckeZetTicketInvalid::kCode);
    k.fingers[2] = hexBytes("02 22");
    // The pointer is cast to the interface before it becomes void*, which carries no type. The
    // address handed over is then that of the IApduTalker and not of the derived class.
    void* handle = static_cast<NIMBALib::IApduTalker*>(&talker);
    // The C function below gets no key identifier, so the biometric key has to be selected first.
    api.SelectEF(bio, nullptr);
    const Bytes sample = hexBytes("02 22");
    uint32_t ticketLen = sizeof ticket;
    uint16_t sw = 0;
    ASSERT_EQ(NIMBACardVerifyBioAndGetTicket(handle, 0, 2, sample.data(),
                                             static_cast<uint32_t>(sample.size()), ticket,
                                             &ticketLen, &sw),
              0);
    // The return value and the card's status are separate results. Both must be good before the
    // ticket can be used, which is why these are assertions that stop the test.
    ASSERT_EQ(sw, 0x9000);
    ASSERT_EQ(ticketLen, 24u);
    // The matching finger has already verified the key. That state is dropped, so the check at the
    // end can only be satisfied by the ticket.
    api.InvalidatePINByFID(bio);
    EXPECT_FALSE(card.model().isVerified(card.model().mf(), 0x23));
    api.VerifyBioTicket(bio, ticket, 20);
    EXPECT_TRUE(card.model().isVerified(card.model().mf(), 0x23));

    // A finger list with a number the card cannot have.
    k.fingers[11] = hexBytes("0B");
    // The highest valid card number is 10, and the result array has 10 entries. Finger 11 must
    // give an error because there is no entry for it.
    EXPECT_EQ(CodeOf([&] { api.GetFinger(enrolled); }), ckeDeviceError::kCode);
    // The index 10 would be card finger 11. It is refused as a bad argument, unlike the same
    // number coming from the card, which counts as a device error.
    EXPECT_EQ(CodeOf([&] { api.RemoveFinger(10); }), ckeArgumentsBad::kCode);
}

} // namespace
