// The administrator-card operations: the argument record, the SO key expansion and the
// freshness step on their own, then the exchange against the simulated token card whose SO key
// is a challenge-response DES key (the response computed here with OpenSSL, as an administrator
// card would).
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "crypto/OpenSslDesResponse.h"
#include "CardApiFixture.h"
#include "NIMBAToken/NIMBAAdminCard.h"
#include "NIMBAToken/NIMBATokenInfo.h"

namespace {

using testutil::DesResponse;

// The length is a single byte, so this holds only for values of at most 255 bytes; beyond 127 it
// would also read as a long-form prefix. Tag 0x82 with "4071" gives 82 04 34 30 37 31.
Bytes Element(uint8_t tag, const Bytes& value)
{
    Bytes out{tag, static_cast<uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Builds the argument of the combined operations: the challenge response under 0x80, then the
// secret under 0x82, which is the new user PIN or the new SO key depending on the operation.
Bytes Record(const Bytes& response, const Bytes& secret)
{
    Bytes out = Element(0x80, response);
    const Bytes second = Element(0x82, secret);
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

TEST(AdminCardArguments, ParsesBothTagsInAnyFormAndRefusesElementsPastTheEnd)
{
    // 300 is 0x012C, hence the header 80 82 01 2C: tag, two length bytes follow, length. Element()
    // cannot express this. In the second element, 82 81 02, the leading 82 is the tag and not a
    // length form.
    const Bytes big(300, 0x5A);
    Bytes longForm = hexBytes("80 82 01 2C");
    longForm.insert(longForm.end(), big.begin(), big.end());
    longForm.insert(longForm.end(), {0x82, 0x81, 0x02, 0x31, 0x32});
    // For refused records `response` and `secret` stay empty and are not compared.
    struct Case {
        const char* name;
        Bytes record;
        bool ok;
        Bytes response, secret;
    } cases[] = {
        {"response first", hexBytes("80 02 AA BB 82 01 31"), true, hexBytes("AA BB"),
         hexBytes("31")},
        {"secret first", hexBytes("82 01 31 80 02 AA BB"), true, hexBytes("AA BB"), hexBytes("31")},
        {"other tags skipped", hexBytes("01 01 FF 80 01 AA 99 00 82 01 31"), true, hexBytes("AA"),
         hexBytes("31")},
        {"repeated tag: the last counts", hexBytes("80 01 AA 82 01 31 80 01 BB"), true,
         hexBytes("BB"), hexBytes("31")},
        {"81 and 82 lengths", longForm, true, big, hexBytes("31 32")},
        {"empty values count", hexBytes("80 00 82 00"), true, Bytes{}, Bytes{}},
        {"only the response", hexBytes("80 02 AA BB"), false, {}, {}},
        {"only the secret", hexBytes("82 01 31"), false, {}, {}},
        {"value past the end", hexBytes("80 01 AA 82 05 31"), false, {}, {}},
        {"tag without length", hexBytes("80 01 AA 82 01 31 7F"), false, {}, {}},
        {"81 without its byte", hexBytes("80 01 AA 82 01 31 83 81"), false, {}, {}},
        {"82 with one byte", hexBytes("80 01 AA 82 01 31 83 82 00"), false, {}, {}},
        {"empty record", Bytes{}, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the record's bytes on the heap: a read past them is an ASan error.
        std::vector<uint8_t> exact(c.record);
        // data() of an empty vector may be null, so the empty record is passed as a valid pointer
        // with length 0. The case then tests the length and not the handling of null.
        const unsigned char* data =
            exact.empty() ? reinterpret_cast<const unsigned char*>("") : exact.data();
        AdminCard::CArguments args;
        const CK_RV rv = CodeOf([&] { args = AdminCard::ParseArguments(data, exact.size()); });
        if (!c.ok) {
            EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
            continue;
        }
        ASSERT_EQ(rv, 0u);
        EXPECT_EQ(Bytes(args.response.value, args.response.value + args.response.length),
                  c.response);
        EXPECT_EQ(Bytes(args.secret.value, args.secret.value + args.secret.length), c.secret);
    }
}

// Short DES keys are stored in 24-byte form by repeating their parts: K1 becomes K1 K1 K1, and K1
// K2 becomes K1 K2 K1. A 24-byte key stays as it is, and so does a length that is no DES key, such
// as the 3-byte one here.
TEST(AdminCardArguments, SOKeysExpandToThreeKeyForm)
{
    const Bytes k1 = hexBytes("0123456789ABCDEF"), k2 = hexBytes("FEDCBA9876543210"),
                k3 = hexBytes("89ABCDEF01234567");
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        Bytes key, stored;
    } cases[] = {{k1, cat({k1, k1, k1})},
                 {cat({k1, k2}), cat({k1, k2, k1})},
                 {cat({k1, k2, k3}), cat({k1, k2, k3})},
                 {hexBytes("01 02 03"), hexBytes("01 02 03")}};
    for (const Case& c : cases) {
        // Larger than the longest expected result of 24 bytes. The comparison runs over the
        // returned length, so a wrong length fails as well as a wrong byte.
        unsigned char out[32] = {};
        const size_t n = AdminCard::ExpandSOKey(c.key.data(), c.key.size(), out);
        EXPECT_EQ(Bytes(out, out + n), c.stored) << c.key.size();
    }
    // The freshness value is one byte that counts up by one and wraps from FF to 00.
    EXPECT_EQ(AdminCard::NextFreshness(0xFF), 0x00);
    EXPECT_EQ(AdminCard::NextFreshness(0x00), 0x01);
    EXPECT_EQ(AdminCard::NextFreshness(0x7E), 0x7F);
}

// The SO key has the two-part 16-byte form. The PIN history must be on for the tests that look for
// a new PIN's digest and that expect the current PIN to be refused as a repeat.
cardsim::CardProfile ChallengeKeyProfile()
{
    cardsim::CardProfile p = TokenProfile();
    p.soChallengeKey = hexBytes("0123456789ABCDEF FEDCBA9876543210");
    p.pinHistory = 5;
    return p;
}

// Puts the real card API and the Control2 operations on one simulated card. The members depend on
// their order of declaration: the card is built from the profile, the talker from the card and the
// API from the talker.
class AdminCardOnSimulator : public ::testing::Test {
protected:
    cardsim::CardProfile profile = ChallengeKeyProfile();
    cardsim::CardSim card{profile};
    CardSimTalker talker{card};
    NimbaCardAPI api{static_cast<NIMBALib::IApduTalker*>(&talker)};
    KOInNIMBAPathFID userPin{NIMBAMFFID(), 0x20};
    // The key the test answers challenges with. It does not follow the card: after an SO key
    // change it stays the old key until the test assigns the new one.
    Bytes m_key = profile.soChallengeKey;

    void SetUp() override
    {
        card.setStrict(true);
        // Sent() searches this log, so without it every "was it sent" question would be answered
        // with no.
        card.setApduLog(true);
        ASSERT_EQ(CodeOf([&] { api.SelectApplet(); }), 0u);
    }
    // The operations take a void*, so the pointer is converted to the interface first. A void*
    // made directly from CardSimTalker* could hold another address if the interface is not its
    // first base.
    void* Talker() { return static_cast<NIMBALib::IApduTalker*>(&talker); }
    Bytes Challenge()
    {
        Bytes challenge(8);
        CK_ULONG n = challenge.size();
        EXPECT_EQ(Control2GetChallenge(Talker(), challenge.data(), &n), 0u);
        return challenge;
    }
    // Draws a new challenge on each call, so a response belongs right before the operation that
    // uses it; a Challenge() in between would replace the one it answers.
    Bytes Response() { return DesResponse(m_key, Challenge()); }
    // No key object 0x10 of any DF stays verified on the card.
    bool SOStateLeft()
    {
        for (const auto& entry : card.model().verifiedSet())
            if (entry.second == 0x10)
                return true;
        return false;
    }
    // A wrong PIN costs a try on the card, which the unblock test uses to block the PIN. The
    // verification is dropped again in either case, so that later steps do not run with the user's
    // rights.
    bool UserPinWorks(const Bytes& pin)
    {
        Bytes value = pin;
        const CK_RV rv = CodeOf([&] { api.VerifyPIN(userPin, value.data(), value.size()); });
        CodeOf([&] { api.InvalidatePINByFID(userPin); });
        return rv == 0;
    }
    // Reads the single byte at offset 3 of file 0x4001, the one the unblock is expected to move on
    // by one step.
    unsigned char Freshness()
    {
        FidInNIMBAPathFID cardcf(MDFID(), 0x4001);
        unsigned char b = 0;
        unsigned short got = 1;
        api.ReadBinary(cardcf, 3, &got, &b);
        return b;
    }
    // A reader name of this process: the per-token block is keyed by it.
    const char* ReaderName()
    {
        // Static, so the returned pointer stays valid after the call and each call gives the same
        // name. The process id keeps test processes running at the same time from sharing a block.
        static const std::string name = "AdminCard Reader " + std::to_string(getpid());
        return name.c_str();
    }
    // Whether a command of this instruction reached the card since the log was cleared.
    bool Sent(uint8_t ins)
    {
        // The instruction is the second byte of a command header, after the class byte.
        for (const auto& entry : card.apduLog())
            if (entry.command.size() > 1 && entry.command[1] == ins)
                return true;
        return false;
    }
    CK_FLAGS TokenFlags()
    {
        FidInNIMBAPathFID file(P11FID(), NimbaTokenInfo::kFileId);
        // 1000 bytes is only room to read into; Unpack gets the number of bytes reported in `got`.
        std::vector<unsigned char> image(1000);
        unsigned short got = static_cast<unsigned short>(image.size());
        api.ReadBinary(file, 0, &got, image.data());
        CK_TOKEN_INFO info{};
        unsigned char trailing = 0;
        NimbaTokenInfo::Unpack(image.data(), got, info, trailing);
        return info.flags;
    }
};

TEST_F(AdminCardOnSimulator, TheChallengeIsTheCardsAndItsResponseGrantsTheSOUntilCleared)
{
    const Bytes a = Challenge();
    EXPECT_EQ(a.size(), 8u);
    // A repeated challenge would let an old response be used again.
    EXPECT_NE(a, Challenge());
    Bytes response = Response();
    CK_ULONG n = response.size();
    ASSERT_EQ(Control2ExtAuth(Talker(), response.data(), &n), 0u);
    EXPECT_TRUE(SOStateLeft());
    CK_ULONG zero = 0;
    EXPECT_EQ(Control2ClearExtAuth(Talker(), nullptr, &zero), 0u);
    EXPECT_FALSE(SOStateLeft());
}

TEST_F(AdminCardOnSimulator, UnblockSetsTheNewPinRecordsItAndLeavesNoSORights)
{
    // Block the user PIN first.
    for (int i = 0; i < 10 && UserPinWorks(hexBytes("39 39 39 39")) == false; ++i) {
        // The loop ends once no tries are left; ten rounds is only a bound that keeps it from
        // running on if the count never reaches zero.
        unsigned char tries[2] = {};
        api.GetUserPINRemainingAttempts(tries, 2);
        if (tries[0] == 0)
            break;
    }
    // Read after the blocking, so the later comparison covers the unblock alone.
    const unsigned char before = Freshness();
    const Bytes newPin{'4', '0', '7', '1'};
    Bytes record = Record(Response(), newPin);
    CK_ULONG n = record.size();
    ASSERT_EQ(Control2ExtAuthAndUnblockUserPIN(Talker(), record.data(), &n), 0u);
    EXPECT_FALSE(SOStateLeft());
    EXPECT_EQ(Freshness(), AdminCard::NextFreshness(before));
    EXPECT_FALSE(UserPinWorks(profile.userPin));
    // The history holds the new PIN's digest: the same PIN is refused as a repeat now.
    unsigned char digest[20];
    SHA1(newPin.data(), newPin.size(), digest);
    Bytes pin = newPin;
    // Verified directly and not through UserPinWorks(), which would drop the verification before
    // the history records are read.
    api.VerifyPIN(userPin, pin.data(), pin.size());
    FidInNIMBAPathFID history(P11FID(), 0xB000);
    bool found = false;
    // Eight numbers are more than the five entries of the profile's history; the first record that
    // cannot be read ends the search.
    for (unsigned n2 = 0; n2 < 8 && !found; ++n2) {
        unsigned char rec[20] = {};
        unsigned short got = sizeof rec;
        if (CodeOf([&] {
                api.ReadRecord(history, static_cast<unsigned char>(n2), false, &got, rec);
            }) != 0)
            break;
        found = got == 20 && std::equal(rec, rec + 20, digest);
    }
    EXPECT_TRUE(found);
    // Ends the verification made for the history, so the last check starts without it.
    api.InvalidatePINByFID(userPin);
    EXPECT_TRUE(UserPinWorks(newPin));
}

TEST_F(AdminCardOnSimulator, RefusalsChangeNothingAndLeaveNoSORights)
{
    struct Case {
        const char* name;
        bool wrongResponse;
        Bytes pin;
        CK_RV rv; // 0: any card code but 0
    } cases[] = {
        {"wrong response", true, Bytes{'4', '0', '7', '1'}, 0},
        {"PIN the rules refuse", false, Bytes{'1'}, CKR_PIN_INVALID},
        {"PIN of the history", false, profile.userPin, CKR_PIN_INVALID},
    };
    // The last two cases carry a correct response, so a refusal of the PIN must leave no SO rights
    // behind even if the card had already granted them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned char before = Freshness();
        Bytes response = Response();
        // One changed bit is enough to make the response wrong while its length stays right.
        if (c.wrongResponse)
            response[0] ^= 0x01;
        Bytes record = Record(response, c.pin);
        CK_ULONG n = record.size();
        const CK_RV rv = Control2ExtAuthAndUnblockUserPIN(Talker(), record.data(), &n);
        if (c.rv == 0)
            EXPECT_NE(rv, 0u);
        else
            EXPECT_EQ(rv, c.rv);
        EXPECT_FALSE(SOStateLeft());
        EXPECT_EQ(Freshness(), before);
        EXPECT_TRUE(UserPinWorks(profile.userPin));
    }
    // A record without the new PIN is refused before any card command.
    talker.clearWire();
    // The response has its proper eight bytes, so the absent 0x82 element is the only reason for
    // the refusal.
    Bytes onlyResponse = Element(0x80, hexBytes("0102030405060708"));
    CK_ULONG n = onlyResponse.size();
    EXPECT_EQ(Control2ExtAuthAndUnblockUserPIN(Talker(), onlyResponse.data(), &n),
              CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(talker.wire().empty());
}

// Runs through key lengths of 8, 16 and 24 bytes. Each round authorises the change with the key
// set by the round before, the first one with the profile's key.
TEST_F(AdminCardOnSimulator, ANewSOKeyAnswersTheNextChallengeAndTheOldOneNoLonger)
{
    const Bytes k1 = hexBytes("1122334455667788"), k2 = hexBytes("8877665544332211"),
                k3 = hexBytes("0F1E2D3C4B5A6978");
    Bytes k12 = k1;
    k12.insert(k12.end(), k2.begin(), k2.end());
    Bytes k123 = k12;
    k123.insert(k123.end(), k3.begin(), k3.end());
    for (const Bytes& next : {k1, k12, k123}) {
        SCOPED_TRACE(next.size());
        Bytes record = Record(Response(), next);
        CK_ULONG n = record.size();
        ASSERT_EQ(Control2ExtAuthAndChangeChalResSOPIN(Talker(), nullptr, record.data(), &n), 0u);
        EXPECT_FALSE(SOStateLeft());
        // m_key is still the previous key here, so this response must fail against the key just
        // stored.
        Bytes old = Response();
        CK_ULONG len = old.size();
        EXPECT_NE(Control2ExtAuth(Talker(), old.data(), &len), 0u);
        m_key = next;
        Bytes fresh = Response();
        len = fresh.size();
        EXPECT_EQ(Control2ExtAuth(Talker(), fresh.data(), &len), 0u);
        // Clears the SO rights, so the next round's change has to succeed by its own response.
        CK_ULONG zero = 0;
        Control2ClearExtAuth(Talker(), nullptr, &zero);
    }
}

TEST_F(AdminCardOnSimulator, InitSetsThePinAndMarksItInitialisedInTheTokenInformation)
{
    const Bytes newPin{'8', '3', '0', '6'};
    Bytes record = Record(Response(), newPin);
    CK_ULONG n = record.size();
    // No reader name is needed while the PIN object exists, since its value only has to be
    // changed.
    ASSERT_EQ(Control2ExtAuthAndInitUserPIN(Talker(), nullptr, record.data(), &n), 0u);
    EXPECT_FALSE(SOStateLeft());
    EXPECT_TRUE(UserPinWorks(newPin));
    const CK_FLAGS flags = TokenFlags();
    EXPECT_NE(flags & CKF_USER_PIN_INITIALIZED, 0u);
    EXPECT_EQ(flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);

    // A card error in the change is reported as it came and nothing is created instead.
    card.injectStatus(0x24, 1, 0x6581);
    record = Record(Response(), Bytes{'5', '1', '9', '2'});
    n = record.size();
    card.clearApduLog();
    // The reader name is given on purpose: creating the PIN would be possible with it, so the
    // absence of a create command shows that the card error itself stopped the operation.
    EXPECT_EQ(Control2ExtAuthAndInitUserPIN(Talker(), ReaderName(), record.data(), &n),
              CKR_DEVICE_ERROR);
    EXPECT_FALSE(Sent(0xE0)) << "an object was created";
    EXPECT_FALSE(SOStateLeft());
    // The PIN from the first initialisation is still in force, not the one from the failed
    // attempt.
    EXPECT_TRUE(UserPinWorks(newPin));
}

TEST_F(AdminCardOnSimulator, InitOnACardWithoutTheUserPinCreatesItWithTheGivenPin)
{
    // The card lost its user PIN object.
    cardsim::Node& mf = card.model().mf();
    auto pinObject = std::find_if(mf.children.begin(), mf.children.end(), [](const auto& node) {
        return node->kind == cardsim::NodeKind::Key && node->key.number == 0x20;
    });
    ASSERT_NE(pinObject, mf.children.end());
    // Copied now because erasing the node below destroys it. The value serves as the expected
    // number of tries for the object created later.
    const uint8_t settingsTries = (*pinObject)->key.maxTries;
    // Must come before the erase, as it takes a reference to the node.
    card.model().removeState(**pinObject);
    mf.children.erase(pinObject);
    ASSERT_FALSE(api.PinExists(userPin));

    const Bytes newPin{'7', '2', '9', '4'};
    Bytes record = Record(Response(), newPin);
    CK_ULONG n = record.size();
    card.clearApduLog();
    // The PIN object is absent, so the operation has to create it, and for that it needs the block
    // found by the reader name.
    ASSERT_EQ(Control2ExtAuthAndInitUserPIN(Talker(), ReaderName(), record.data(), &n), 0u);
    EXPECT_TRUE(Sent(0xE0));
    EXPECT_FALSE(SOStateLeft());
    ASSERT_TRUE(api.PinExists(userPin));
    EXPECT_TRUE(UserPinWorks(newPin));
    EXPECT_FALSE(UserPinWorks(profile.userPin));
    // The tries the settings give.
    const auto created = std::find_if(mf.children.begin(), mf.children.end(), [](const auto& node) {
        return node->kind == cardsim::NodeKind::Key && node->key.number == 0x20;
    });
    ASSERT_NE(created, mf.children.end());
    // The maximum is compared and not the tries left, so the wrong PIN tried above does not
    // matter.
    EXPECT_EQ((*created)->key.maxTries, settingsTries);
    const CK_FLAGS flags = TokenFlags();
    EXPECT_NE(flags & CKF_USER_PIN_INITIALIZED, 0u);
    EXPECT_EQ(flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);

    // Without the reader's block nothing can be set up: the card stays without the object.
    mf.children.erase(std::find_if(mf.children.begin(), mf.children.end(), [](const auto& node) {
        return node->kind == cardsim::NodeKind::Key && node->key.number == 0x20;
    }));
    record = Record(Response(), newPin);
    n = record.size();
    // The response is correct, yet the call fails for want of the block; the SO rights must be
    // gone after this failure too.
    EXPECT_EQ(Control2ExtAuthAndInitUserPIN(Talker(), nullptr, record.data(), &n),
              CKR_USER_PIN_NOT_INITIALIZED);
    EXPECT_FALSE(api.PinExists(userPin));
    EXPECT_FALSE(SOStateLeft());
}

} // namespace
