// C_InitToken on a NimbaToken over the simulated card: a factory card becomes the token that card
// creation lays out (compared with the simulator's Token profiles of the same settings), an open
// session or a wrong SO PIN change nothing, and the label is the given or the default one.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "NimbaTokenFixture.h"
#include "objects/CodeOf.h"
#include "token/DataBase.h"
#include "token/ISession.h"

namespace {

using cardsim::Bytes;
using cardsim::CardProfile;

unsigned char kSoPin[] = "87654321";
constexpr unsigned long kSoPinLength = 8;

// The card tree with what depends on the host's PIN policy and on the card's history masked:
// the random part of cardid; the contents of the settings files, the token information (read
// back on its own below), the cache counter file and the PIN history; the tries, rules and values
// of the SO PIN, the user PIN (random until C_InitPIN) and the fingerprint key (enrolled by
// C_InitPIN). Every object, its kind, name, access condition and life cycle state stays.
std::string Masked(const std::string& snapshot)
{
    static const std::regex cardId("(EF path=3F00/3000/3003/4000 .* data=0010[0-9A-F]{16})"
                                   "[0-9A-F]{16}");
    static const std::regex contents(
        "^(EF path=3F00/3000/(3003/4001|C000|EEEE|EEEF|EEED|B000) .*) data=[0-9A-F]*$");
    static const std::regex credential("^(KEY path=3F00/00(10|20|23) kind=[a-z]+ name=[0-9A-F]*) "
                                       "prop=[0-9A-F]* (sec=[0-9A-F]* lcs=[0-9A-F]*) .*$");
    std::istringstream in(std::regex_replace(snapshot, cardId, "$1<random8>"));
    std::string line, out;
    while (std::getline(in, line)) {
        line = std::regex_replace(line, contents, "$1");
        line = std::regex_replace(line, credential, "$1 $3");
        out += line + "\n";
    }
    return out;
}

class InitToken : public NimbaTokenOnSimulator {
protected:
    void SetUp() override
    {
        NimbaTokenOnSimulator::SetUp();
        slot.m_shared.SetInitTokenVersion(7);
        slot.SetInitTokenVersion(7);
    }
    // A factory card in strict mode and its token, with the settings a card of `like` carries
    // given to the token's database (as an administrator's tool leaves them before C_InitToken).
    void FactoryCard(const CardProfile& like)
    {
        CardProfile factory = like;
        factory.kind = CardProfile::Factory;
        card->loadProfile(factory);
        card->setStrict(true);
        MakeToken();
        token->m_hostUserKeyType = like.userKeyType;
        token->CheckValidity(false, false);
        ASSERT_FALSE(token->Valid());
        Bytes policy{0x00, 0x00, 0x0A, 0x0A, 0x0A, 0x00, like.userKeyType};
        token->DataBase().SetValue(CDataBase::TAG_PIN_POLICY, 7, policy.data(), false);
        const Bytes cardType{0x01};
        token->DataBase().SetValue(CDataBase::TAG_CARD_TYPE, 1, cardType.data(), false);
        if (like.ds != CardProfile::Ds::None) {
            std::vector<unsigned char> ds(CDataBase::kDsRecordLength, 0);
            ds[0] = 1;
            ds[1] = like.dsKeys1024;
            ds[2] = like.dsKeys2048;
            ds[3] = 16, ds[4] = 6, ds[13] = 3, ds[14] = 3;
            ds[15] = 16, ds[16] = 8, ds[25] = 0, ds[26] = 3;
            std::copy(like.activationCode.begin(), like.activationCode.end(),
                      ds.begin() + CDataBase::kDsActivationValue);
            ds[CDataBase::kDsActivationLength] =
                static_cast<unsigned char>(like.activationCode.size());
            std::copy(like.deactivationCode.begin(), like.deactivationCode.end(),
                      ds.begin() + CDataBase::kDsDeactivationValue);
            ds[CDataBase::kDsDeactivationLength] =
                static_cast<unsigned char>(like.deactivationCode.size());
            token->DataBase().SetValue(CDataBase::TAG_DS_SETTINGS,
                                       static_cast<unsigned int>(ds.size()), ds.data(), false);
        }
    }
    CK_RV Init(unsigned char* label)
    {
        return CodeOf([&] { token->Initialize(kSoPin, kSoPinLength, label, nullptr, nullptr); });
    }
    static std::vector<unsigned char> Blanks() { return std::vector<unsigned char>(32, ' '); }
};

struct LayoutCase {
    const char* name;
    unsigned char keyType;
    bool ds;
};

class InitTokenLayout : public InitToken, public ::testing::WithParamInterface<LayoutCase> {};

// The factory card after C_InitToken holds what the simulator's Token profile of the same
// settings holds: every file, key object, access condition and content, but for random bytes.
TEST_P(InitTokenLayout, AFactoryCardBecomesTheTokenOfCardCreation)
{
    const LayoutCase& c = GetParam();
    CardProfile like;
    like.kind = CardProfile::Token;
    like.userKeyType = c.keyType;
    like.soPin.assign(kSoPin, kSoPin + kSoPinLength);
    like.ds = c.ds ? CardProfile::Ds::Active : CardProfile::Ds::None;
    like.pinHistory = 1; // the built-in host policy keeps one past user PIN
    FactoryCard(like);
    std::vector<unsigned char> label(32, ' ');
    std::memcpy(label.data(), like.label.data(), like.label.size());

    ASSERT_EQ(Init(label.data()), CKR_OK);
    EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
    EXPECT_EQ(reader.openTransactions, 0);
    EXPECT_TRUE(token->Valid());

    // The token information: the label given, the flags of a new token, the PIN lengths; a
    // token made afresh recognises the card as an initialised token.
    const CK_TOKEN_INFO& info = token->CachedTokenInfo();
    EXPECT_EQ(0, std::memcmp(info.label, label.data(), 32));
    EXPECT_EQ(info.flags & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED | CKF_RNG |
                            CKF_LOGIN_REQUIRED),
              CKF_TOKEN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED | CKF_RNG | CKF_LOGIN_REQUIRED);
    EXPECT_EQ((info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0, c.keyType != 1);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    DropToken();
    MakeToken();
    token->CheckValidity(false, false);
    EXPECT_TRUE(token->Valid());

    cardsim::CardSim expected(like);
    const std::vector<std::string> changes =
        cardsim::CardSim::diff(Masked(expected.snapshot()), Masked(card->snapshot()));
    EXPECT_TRUE(changes.empty()) << ::testing::PrintToString(changes);
}

INSTANTIATE_TEST_SUITE_P(
    NimbaToken, InitTokenLayout,
    ::testing::Values(LayoutCase{"keytype1", 1, false}, LayoutCase{"keytype3", 3, false},
                      LayoutCase{"keytype4", 4, false}, LayoutCase{"keytype5", 5, false},
                      LayoutCase{"keytype1_ds", 1, true}, LayoutCase{"keytype3_ds", 3, true},
                      LayoutCase{"keytype4_ds", 4, true}, LayoutCase{"keytype5_ds", 5, true}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// ---- what stops C_InitToken before anything changes ----

class InitTokenRefusals : public InitToken {
protected:
    void SetUp() override
    {
        InitToken::SetUp();
        profile.soPin.assign(kSoPin, kSoPin + kSoPinLength);
        card->loadProfile(profile);
        card->setStrict(true);
        MakeToken();
        token->CheckValidity(false, false);
        ASSERT_TRUE(token->Valid());
    }
};

// With a session open, a wrong SO PIN or a blocked SO PIN the card, the reader block's
// initialisation version and the token's validity stay as they were.
TEST_F(InitTokenRefusals, NothingChangesWithoutTheSOOrWithASessionOpen)
{
    struct Case {
        const char* name;
        bool session;
        const char* soPin;
        uint8_t soTriesLeft;
        CK_RV expected;
    } cases[] = {
        {"a session open", true, "87654321", 10, CKR_SESSION_EXISTS},
        {"a wrong SO PIN", false, "00000000", 10, CKR_PIN_INCORRECT},
        {"a blocked SO PIN", false, "87654321", 0, CKR_PIN_LOCKED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card->model().mf().child(0x10)->key.remaining = c.soTriesLeft;
        CTestSession* session = nullptr;
        if (c.session) {
            session = new CTestSession(nullptr, false);
            token->AddSession(session, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        }
        const std::string before = card->snapshot();
        std::vector<unsigned char> label = Blanks();
        unsigned char* pin = reinterpret_cast<unsigned char*>(const_cast<char*>(c.soPin));
        EXPECT_EQ(CodeOf([&] {
                      token->Initialize(pin, std::strlen(c.soPin), label.data(), nullptr, nullptr);
                  }),
                  c.expected);
        const std::vector<std::string> changes = cardsim::CardSim::diff(before, card->snapshot());
        // A wrong PIN costs the SO key one try, nothing else.
        if (c.expected == CKR_PIN_INCORRECT) {
            ASSERT_EQ(changes.size(), 2u) << ::testing::PrintToString(changes);
            EXPECT_NE(changes[0].find("KEY path=3F00/0010"), std::string::npos);
        } else {
            EXPECT_TRUE(changes.empty()) << ::testing::PrintToString(changes);
        }
        EXPECT_EQ(slot.m_shared.GetInitTokenVersion(), 7);
        EXPECT_EQ(slot.InitTokenVersion(), 7);
        EXPECT_EQ(reader.openTransactions, 0);
        (void)session;
        card->model().mf().child(0x10)->key.remaining = 10;
        DropToken();
        MakeToken();
        token->CheckValidity(false, false);
        ASSERT_TRUE(token->Valid());
    }
}

// The right SO PIN on an initialised token: the card is rebuilt, the initialisation version
// moves on once, and a blank label becomes the model name, '#' and the serial number.
TEST_F(InitTokenRefusals, TheSOReinitialisesWithTheDefaultLabel)
{
    std::vector<unsigned char> label = Blanks();
    ASSERT_EQ(Init(label.data()), CKR_OK);
    EXPECT_EQ(slot.m_shared.GetInitTokenVersion(), 8);
    EXPECT_EQ(slot.InitTokenVersion(), 8);
    const CK_TOKEN_INFO& info = token->CachedTokenInfo();
    const std::string expected = "Calvorant#" +
                                 std::string(reinterpret_cast<const char*>(info.serialNumber), 16) +
                                 std::string(6, ' ');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 32), expected);
    // The token information file holds it too.
    const cardsim::Node* file = card->model().mf().child(0x3000)->child(0xC000);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::string(file->data.begin(), file->data.begin() + 32), expected);
    EXPECT_TRUE(card->acViolations().empty());
}

// A challenge-response SO: C_InitToken answers the card's challenge with the given key before it
// changes anything; a wrong key changes nothing, the right one rebuilds the token with the SO key
// widened to 24 bytes: an 8-byte key K as K K K, a 16-byte key K1 K2 as K1 K2 K1, a 24-byte key as
// given. Only the caller's bytes are read (an 8-byte key in a buffer of its own size).
TEST_F(InitToken, AChallengeResponseSOAnswersBeforeTheWipe)
{
    const Bytes k1 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const Bytes k2 = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    const Bytes k3 = {0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const struct {
        const char* name;
        Bytes key;
        Bytes widened;
    } cases[] = {
        {"8 bytes: K K K", k1, join({k1, k1, k1})},
        {"16 bytes: K1 K2 K1", join({k1, k2}), join({k1, k2, k1})},
        {"24 bytes as given", join({k1, k2, k3}), join({k1, k2, k3})},
    };
    std::vector<unsigned char> label = Blanks();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropToken();
        profile.soChallengeKey = c.key;
        card->loadProfile(profile);
        card->setStrict(true);
        slot.m_shared.SetInitTokenVersion(7);
        slot.SetInitTokenVersion(7);
        MakeToken();
        token->CheckValidity(false, false);
        ASSERT_TRUE(token->Valid());

        // The keys go in heap buffers of their own length, so a read past one shows.
        std::unique_ptr<unsigned char[]> wrong(new unsigned char[c.key.size()]);
        std::copy(c.key.begin(), c.key.end(), wrong.get());
        wrong[0] ^= 0x80; // not the parity bit, which DES ignores
        const std::string before = card->snapshot();
        EXPECT_EQ(CodeOf([&] {
                      token->Initialize(wrong.get(), c.key.size(), label.data(), nullptr, nullptr);
                  }),
                  CKR_PIN_INCORRECT);
        for (const std::string& line : cardsim::CardSim::diff(before, card->snapshot()))
            EXPECT_NE(line.find("KEY path=3F00/0010 "), std::string::npos) << line;
        EXPECT_EQ(slot.m_shared.GetInitTokenVersion(), 7);

        std::unique_ptr<unsigned char[]> right(new unsigned char[c.key.size()]);
        std::copy(c.key.begin(), c.key.end(), right.get());
        ASSERT_EQ(CodeOf([&] {
                      token->Initialize(right.get(), c.key.size(), label.data(), nullptr, nullptr);
                  }),
                  CKR_OK);
        EXPECT_EQ(slot.m_shared.GetInitTokenVersion(), 8);
        const cardsim::Node* so = card->model().mf().child(0x10);
        ASSERT_NE(so, nullptr);
        EXPECT_EQ(so->key.value, c.widened);
        EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
    }
}

} // namespace
