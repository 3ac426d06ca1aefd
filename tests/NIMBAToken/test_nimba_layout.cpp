// NimbaToken's card creation on a factory simulated card in strict mode (the composites, the
// PKCS#11 DF tree, the minidriver and signature DFs), checked against golden listings of the
// card tree, and the wipe's steps up to the removal of the token's contents.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBATokenLayout.h"
#include "NIMBAToken/NIMBATransportCodes.h"
#include "CardCreationSteps.h"
#include "NimbaTokenFixture.h"
#include "objects/CodeOf.h"
#include "token/DataBase.h"

#ifndef ZET_NIMBA_GOLDEN_DIR
#error "ZET_NIMBA_GOLDEN_DIR names the folder of the golden listings"
#endif

namespace {

using cardsim::Bytes;
using cardsim::CardProfile;

using CardCreationSteps::DsSettings;

unsigned char kDsActivation[] = "ACT-2468";
unsigned char kDsDeactivation[] = "DEACT-1357";

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The card tree as the golden listings keep it: the simulator's snapshot, names shown as text,
// the random part of cardid (its last 8 bytes) masked.
std::string Listing(const cardsim::CardSim& card)
{
    static const std::regex cardId("(EF path=3F00/3000/3003/4000 .* data=0010[0-9A-F]{16})"
                                   "[0-9A-F]{16}");
    std::string text = std::regex_replace(card.snapshot(), cardId, "$1<random8>");
    static const std::regex name(" name=([0-9A-F]+) ");
    std::string out;
    std::sregex_iterator it(text.begin(), text.end(), name), end;
    size_t at = 0;
    for (; it != end; ++it) {
        const std::string hex = (*it)[1].str();
        std::string decoded;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            decoded += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        out += text.substr(at, static_cast<size_t>(it->position()) - at);
        out += " name=\"" + decoded + "\" ";
        at = static_cast<size_t>(it->position() + it->length());
    }
    return out + text.substr(at);
}

// The golden file without its comment lines.
std::string WithoutComments(const std::string& text)
{
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.empty() || line[0] != '#')
            out += line + "\n";
    return out;
}

class CardCreation : public NimbaTokenOnSimulator {
protected:
    // A factory card in strict mode, and the token recognised on it (connected, not valid),
    // set to the user key type.
    void FactoryToken(unsigned char keyType)
    {
        profile.kind = CardProfile::Factory;
        card->loadProfile(profile);
        card->setStrict(true);
        MakeToken();
        token->CheckValidity(false, false);
        ASSERT_TRUE(token->Connected());
        ASSERT_FALSE(token->Valid());
        token->SetUserKeyTypeForTest(keyType);
        unsigned char capabilities[4] = {};
        token->CardAPI().SetNimbaData(keyType, capabilities);
        m_keyType = keyType;
    }
    void WithDS(const std::vector<unsigned char>& settings)
    {
        token->DataBase().SetValue(CDataBase::TAG_DS_SETTINGS,
                                   static_cast<unsigned int>(settings.size()), settings.data(),
                                   false);
    }
    // The layout of card creation, inside one token transaction.
    void CreateLayout(unsigned long cacheCounter)
    {
        token->BeginTransaction(nullptr, false, false);
        const CK_RV rv =
            CodeOf([&] { CardCreationSteps::Layout(*token, m_keyType, cacheCounter); });
        token->EndTransaction(nullptr, false);
        ASSERT_EQ(rv, CKR_OK);
    }
    const cardsim::Node* NodeAt(std::initializer_list<uint16_t> path) const
    {
        const cardsim::Node* n = &card->model().mf();
        for (uint16_t id : path) {
            n = n->child(id);
            if (n == nullptr)
                return nullptr;
        }
        return n;
    }

    unsigned char m_keyType = 1;
};

// ---- card creation, golden listings ----

struct LayoutCase {
    const char* name;
    unsigned char keyType;
    bool ds;
};

class CardCreationListing : public CardCreation,
                            public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(CardCreationListing, MatchesTheGoldenCardTree)
{
    const LayoutCase& c = GetParam();
    FactoryToken(c.keyType);
    if (c.ds)
        WithDS(DsSettings(2, 1, kDsActivation, sizeof kDsActivation - 1, kDsDeactivation,
                          sizeof kDsDeactivation - 1));
    CreateLayout(5);
    EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
    EXPECT_EQ(reader.openTransactions, 0);

    // Transport key 2 (0x02) and the composite that admits it (0x32) open nothing but cardcf.
    std::vector<std::string> opened;
    std::function<void(const cardsim::Node&, const std::string&)> walk =
        [&](const cardsim::Node& n, const std::string& path) {
            for (size_t i = 0; i + 1 < n.sec.size(); i += 2)
                if (n.sec[i + 1] == 0x02 || n.sec[i + 1] == 0x32) {
                    opened.push_back(path);
                    break;
                }
            for (const auto& child : n.children) {
                char id[8];
                std::snprintf(id, sizeof id, "/%04X", child->fid);
                walk(*child, path + id);
            }
        };
    walk(card->model().mf(), "3F00");
    EXPECT_EQ(opened, std::vector<std::string>{"3F00/3000/3003/4001"});

    const std::string listing = Listing(*card);
    const std::string file = std::string(ZET_NIMBA_GOLDEN_DIR) + "/card_" + c.name + ".txt";
    if (std::getenv("ZET_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(file, std::ios::binary)
            << "# The card tree after card creation on a factory card: user key type "
            << int(c.keyType)
            << (c.ds ? ", with the digital-signature application (2 keys of 1024 bits, 1 of "
                       "2048, both codes).\n"
                     : ", without the digital-signature application.\n")
            << "# Before the layout the test made the SO PIN (0x10), the user PIN (0x20) and the\n"
            << "# fingerprint key (0x23) of the key type and transport key 2 (0x02). Secrets show "
               "as\n"
            << "# <length>. Written by nimbatoken_layout_tests with ZET_UPDATE_GOLDEN=1.\n"
            << listing;
        GTEST_SKIP() << "golden listing written: " << file;
    }
    const std::string golden = WithoutComments(ReadText(file));
    ASSERT_FALSE(golden.empty()) << "no golden listing " << file;
    const std::vector<std::string> changes = cardsim::CardSim::diff(golden, listing);
    EXPECT_TRUE(changes.empty()) << ::testing::PrintToString(changes);
}

INSTANTIATE_TEST_SUITE_P(
    NimbaToken, CardCreationListing,
    ::testing::Values(LayoutCase{"keytype1", 1, false}, LayoutCase{"keytype3", 3, false},
                      LayoutCase{"keytype4", 4, false}, LayoutCase{"keytype5", 5, false},
                      LayoutCase{"keytype1_ds", 1, true}, LayoutCase{"keytype3_ds", 3, true},
                      LayoutCase{"keytype4_ds", 4, true}, LayoutCase{"keytype5_ds", 5, true}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// ---- card creation, the contents that matter read back ----

TEST_F(CardCreation, FilesHoldTheirContents)
{
    FactoryToken(1);
    WithDS(DsSettings(2, 1, kDsActivation, sizeof kDsActivation - 1, kDsDeactivation,
                      sizeof kDsDeactivation - 1));
    CreateLayout(5);

    const cardsim::Node* cardcf = NodeAt({0x3000, 0x3003, 0x4001});
    ASSERT_NE(cardcf, nullptr);
    EXPECT_EQ(cardcf->data, (Bytes{0x00, 0x06, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}));
    const cardsim::Node* existence = NodeAt({0x3000, 0x3004, 0x4000});
    ASSERT_NE(existence, nullptr);
    EXPECT_EQ(existence->data,
              (Bytes{0x00, 0x01, 0xFF, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x21, 0xFF, 0x00}));

    // The container map's hash is the SHA-1 of its image with the hash field zero.
    const cardsim::Node* map = NodeAt({0x3000, 0x3001, 0x867F});
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->data.size(), kNimbaContainerMapSize);
    Bytes image = map->data;
    std::fill(image.begin() + kNimbaContainerMapHashOffset,
              image.begin() + kNimbaContainerMapHashOffset + 20, 0);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(image.data(), image.size(), digest);
    EXPECT_EQ(Bytes(map->data.begin() + kNimbaContainerMapHashOffset,
                    map->data.begin() + kNimbaContainerMapHashOffset + 20),
              Bytes(digest, digest + sizeof digest));
    EXPECT_EQ(Bytes(map->data.begin(), map->data.begin() + 7),
              (Bytes{0x00, 0x86, 0x86, 0x7F, 0x02, 0x7F, 0x0A}));

    // The private DF ends open to the user, the signature DF with both codes.
    unsigned char ac[14];
    unsigned short len = sizeof ac;
    PrivateFID privateDF;
    token->BeginTransaction(nullptr, false, false);
    token->CardAPI().GetDFAC(privateDF, ac, &len);
    EXPECT_EQ(NimbaDFAccessCondition::getMatchingType(ac, len, 1), IDFAccessCondition::DF_PRIVATE);
    SSCDFID sscd;
    len = sizeof ac;
    token->CardAPI().GetDFAC(sscd, ac, &len);
    EXPECT_EQ(NimbaDFAccessCondition::getMatchingType(ac, len, 1),
              IDFAccessCondition::DF_SSCD_WITH_CODES);
    token->EndTransaction(nullptr, false);
}

// More keys than the signature DF takes are cut to 30; without a deactivation code no codes are
// made and the DF says so; no keys of a size make no files of that size.
TEST_F(CardCreation, SignatureDFWithoutDeactivationCodeAndTooManyKeys)
{
    FactoryToken(1);
    WithDS(DsSettings(31, 0, kDsActivation, sizeof kDsActivation - 1, kDsDeactivation, 0));
    CreateLayout(0);
    EXPECT_TRUE(card->acViolations().empty());

    EXPECT_EQ(NodeAt({0x3000, 0x0050}), nullptr);
    EXPECT_EQ(NodeAt({0x3000, 0x0051}), nullptr);
    int keys = 0, containers = 0;
    const cardsim::Node* sscdNode = NodeAt({0x3000, 0x3004});
    ASSERT_NE(sscdNode, nullptr);
    for (const auto& child : sscdNode->children) {
        if (child->kind == cardsim::NodeKind::Key && child->fid >= 0x01 && child->fid <= 0x3E)
            ++keys;
        if (child->kind == cardsim::NodeKind::EF && (child->fid & 0xFF00) == 0x8600)
            ++containers;
    }
    EXPECT_EQ(keys, 30);
    EXPECT_EQ(containers, 30);
    EXPECT_NE(NodeAt({0x3000, 0x3004, 0x861E}), nullptr);
    EXPECT_EQ(NodeAt({0x3000, 0x3004, 0x861F}), nullptr);
    EXPECT_EQ(NodeAt({0x3000, 0x3004, 0x4000})->data.size(), 120u);

    unsigned char ac[14];
    unsigned short len = sizeof ac;
    SSCDFID sscd;
    token->BeginTransaction(nullptr, false, false);
    token->CardAPI().GetDFAC(sscd, ac, &len);
    token->EndTransaction(nullptr, false);
    EXPECT_EQ(NimbaDFAccessCondition::getMatchingType(ac, len, 1), IDFAccessCondition::DF_SSCD);
}

TEST_F(CardCreation, NoSignatureKeysMakeNoExistenceMap)
{
    FactoryToken(1);
    WithDS(DsSettings(0, 0, kDsActivation, sizeof kDsActivation - 1, kDsDeactivation,
                      sizeof kDsDeactivation - 1));
    CreateLayout(0);
    ASSERT_NE(NodeAt({0x3000, 0x3004}), nullptr);
    EXPECT_EQ(NodeAt({0x3000, 0x3004, 0x4000}), nullptr);
    EXPECT_NE(NodeAt({0x3000, 0x3004, 0x0042}), nullptr);
}

// Without transport key 1 the MF takes no creation: the first card error passes on.
TEST_F(CardCreation, AFactoryCardRefusesTheLayoutWithoutTheTransportKey)
{
    FactoryToken(1);
    token->BeginTransaction(nullptr, false, false);
    const CK_RV rv = CodeOf([&] { token->CreateZETPKCS(0); });
    token->EndTransaction(nullptr, false);
    EXPECT_EQ(rv, CKR_DEVICE_ERROR);
    EXPECT_EQ(NodeAt({0x3000}), nullptr);
}

// The whole creation runs through the engine: inside one token transaction, with transport key 1
// verified, BuildAll lays the card out, writes the token information and leaves the token valid.
TEST_F(CardCreation, TheWholeCreationRunsThroughTheEngine)
{
    FactoryToken(1);
    unsigned char label[32];
    std::memset(label, ' ', sizeof label);
    token->BeginTransaction(nullptr, true, true);
    token->VerifyTransportationKey();
    const CK_RV rv =
        CodeOf([&] { token->BuildAll(CardCreationSteps::SoPin(), 8, label, true, false, 0); });
    token->EndTransaction(nullptr, true);
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_TRUE(token->Valid());
    const cardsim::Node* info = NodeAt({0x3000, 0xC000});
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->data.size(), 161u);
    EXPECT_NE(info->data[97] & (CKF_TOKEN_INITIALIZED >> 8), 0);
    EXPECT_NE(NodeAt({0x0002}), nullptr); // transport key 2
    EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
    EXPECT_EQ(reader.openTransactions, 0);
}

// On a created card with nobody verified, the cache counter reaches cardcf through transport
// key 2: the code card creation gave the key, the composite 0x32 of the key type and cardcf's
// access condition fit together.
TEST_F(CardCreation, TheSecondTransportKeyOpensCardcfOfACreatedCard)
{
    for (unsigned char keyType : {1, 3, 4, 5}) {
        SCOPED_TRACE(int(keyType));
        DropToken();
        FactoryToken(keyType);
        CreateLayout(5);
        card->reset(); // nothing verified any more

        token->BeginTransaction(nullptr, false, false);
        const CK_RV rv = CodeOf([&] { token->WriteCacheCounter(9); });
        token->EndTransaction(nullptr, false);
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_TRUE(card->model().isVerified(card->model().mf(), 0x02));
        const cardsim::Node* cardcf = NodeAt({0x3000, 0x3003, 0x4001});
        ASSERT_NE(cardcf, nullptr);
        EXPECT_EQ(cardcf->data, (Bytes{0x00, 0x06, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00}));
        EXPECT_TRUE(card->acViolations().empty());
    }
}

// ---- the wipe ----

using CardWipe = CardCreation;

TEST_F(CardWipe, RefusesWithoutACard)
{
    MakeToken();
    RemoveCard();
    EXPECT_EQ(CodeOf([&] { token->WipeCard(); }), CKR_TOKEN_NOT_PRESENT);
}

// The wipe saves the cache counter in MF/1001 and resets the token's information, then removes
// the token's DFs and key objects; MF/1001 and transport key 1 stay. The transaction ends and
// gives the transport key back.
TEST_F(CardWipe, SavesTheCacheCounterAndRemovesTheContents)
{
    // The card's cache counter is 7, its PIN freshness 255, and MF/1001 holds something else
    // before the wipe.
    cardsim::Node* cardcf = card->model().mf().child(0x3000)->child(0x3003)->child(0x4001);
    ASSERT_NE(cardcf, nullptr);
    cardcf->data = {0x00, 0x06, 0x00, 0xFF, 0x07, 0x00, 0x00, 0x00};
    ASSERT_NE(card->model().mf().child(0x1001), nullptr);
    card->model().mf().child(0x1001)->data = {0xEE, 0xEE, 0xEE, 0xEE};
    MakeToken();
    token->CheckValidity(false, false);
    ASSERT_TRUE(token->Valid());
    // The wipe is asked for with the SO verified on the card (the control call requires the SO's
    // login); without it the freshness cannot be written, which the wipe ignores.
    token->BeginTransaction(nullptr, false, false);
    KOInNIMBAPathFID so(NIMBAMFFID(), 0x10);
    const CK_RV verified =
        CodeOf([&] { token->CardAPI().VerifyPIN(so, profile.soPin.data(), profile.soPin.size()); });
    token->EndTransaction(nullptr, false);
    ASSERT_EQ(verified, CKR_OK);

    EXPECT_EQ(CodeOf([&] { token->WipeCard(); }), CKR_OK);

    EXPECT_FALSE(token->Valid());
    const CK_TOKEN_INFO& info = token->CachedTokenInfo();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.model), 10),
              std::string("Calvorant\0", 10));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.manufacturerID), 32),
              "Korvel Smartcard Solutions      ");
    EXPECT_EQ(info.flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_EQ(info.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.hardwareVersion.major, 1);
    EXPECT_EQ(info.firmwareVersion.minor, 0);

    EXPECT_EQ(NodeAt({0x1001})->data, (Bytes{0x07, 0x00, 0x00, 0x00}));
    // The token's DFs and key objects are gone; transport key 1 stays, no longer verified.
    for (uint16_t gone : {0x3000, 0x0010, 0x0020, 0x0030, 0x0032, 0x0035, 0x0002, 0x1000}) {
        SCOPED_TRACE(gone);
        EXPECT_EQ(NodeAt({gone}), nullptr);
    }
    EXPECT_NE(NodeAt({0x0001}), nullptr);
    EXPECT_FALSE(card->model().isVerified(card->model().mf(), 0x01));
    EXPECT_EQ(reader.openTransactions, 0);
}

// ---- transport keys ----

class TransportKeys : public CardCreation {
protected:
    void SetUp() override
    {
        CardCreation::SetUp();
        unsetenv("TRANSPARENT");
    }
    void TearDown() override
    {
        unsetenv("TRANSPARENT");
        CardCreation::TearDown();
    }
    // The data of the VERIFY commands the card saw (the key object is selected before).
    std::vector<Bytes> Verifications()
    {
        std::vector<Bytes> out;
        for (const cardsim::ApduLogEntry& e : card->apduLog())
            if (e.command.size() >= 5 && e.command[1] == 0x20)
                out.emplace_back(e.command.begin() + 5, e.command.end());
        return out;
    }
};

TEST_F(TransportKeys, TheTransportPINComesFromTheSettingOrTheDefault)
{
    struct Case {
        const char* what;
        const char* cardCode;
        const char* setting; // null: TRANSPARENT not set
        bool verified;
        const char* sent;
    } cases[] = {
        {"default against the factory code", "9476", nullptr, true, "9476"},
        {"setting against its card", "24680", "24680", true, "24680"},
        {"wrong setting", "9476", "1111", false, "1111"},
        {"default against another code", "5555", nullptr, false, "9476"},
        {"empty setting: the default", "9476", "", true, "9476"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DropToken();
        profile.kind = CardProfile::Factory;
        profile.transportCode.assign(c.cardCode, c.cardCode + std::strlen(c.cardCode));
        card->loadProfile(profile);
        if (c.setting != nullptr)
            setenv("TRANSPARENT", c.setting, 1);
        else
            unsetenv("TRANSPARENT");
        MakeToken();
        token->CheckValidity(false, false);
        card->setApduLog(true);
        card->clearApduLog();

        token->BeginTransaction(nullptr, false, false);
        EXPECT_EQ(CodeOf([&] { token->VerifyTransportationKey(); }), CKR_OK);
        EXPECT_EQ(card->model().isVerified(card->model().mf(), 0x01), c.verified);
        // The code goes to the card as its text alone, without a terminator.
        EXPECT_EQ(Verifications(), std::vector<Bytes>{Bytes(c.sent, c.sent + std::strlen(c.sent))});

        // Once verified, the card is only asked.
        card->clearApduLog();
        token->VerifyTransportationKey();
        EXPECT_EQ(Verifications().size(), c.verified ? 0u : 1u);
        token->EndTransaction(nullptr, false);
        // The end of the transaction gives a verified key back.
        EXPECT_FALSE(card->model().isVerified(card->model().mf(), 0x01));
    }
}

TEST_F(TransportKeys, InvalidationSendsNothingWithoutAVerification)
{
    profile.kind = CardProfile::Factory;
    card->loadProfile(profile);
    MakeToken();
    token->CheckValidity(false, false);
    card->setApduLog(true);
    card->clearApduLog();
    token->BeginTransaction(nullptr, false, false);
    token->InvalidateTransportationKey();
    EXPECT_EQ(card->apduLog().size(), 0u);
    token->VerifyTransportationKey();
    EXPECT_TRUE(card->model().isVerified(card->model().mf(), 0x01));
    token->InvalidateTransportationKey();
    EXPECT_FALSE(card->model().isVerified(card->model().mf(), 0x01));
    // Once given back, a second invalidation sends nothing.
    card->clearApduLog();
    token->InvalidateTransportationKey();
    EXPECT_EQ(card->apduLog().size(), 0u);
    token->EndTransaction(nullptr, false);
}

// Transport key 2 is presented with the code card creation gives it; a card that holds another
// code refuses, and that failure passes on.
TEST_F(TransportKeys, TheSecondTransportKeyUsesTheCodeOfCardCreation)
{
    MakeToken();
    token->CheckValidity(false, false);
    ASSERT_TRUE(token->Valid());
    card->setApduLog(true);
    token->BeginTransaction(nullptr, false, false);
    EXPECT_EQ(CodeOf([&] { token->VerifyTransportation2Key(); }), CKR_OK);
    EXPECT_TRUE(card->model().isVerified(card->model().mf(), 0x02));
    const OSServices::WipedBytes code = NimbaTransportCodes::Transport2Code();
    EXPECT_EQ(Verifications(), std::vector<Bytes>{Bytes(code.begin(), code.end())});
    token->EndTransaction(nullptr, false);

    DropToken();
    profile.transport2Code = {'9', '9', '9', '9', '9', '9'};
    card->loadProfile(profile);
    MakeToken();
    token->CheckValidity(false, false);
    token->BeginTransaction(nullptr, false, false);
    EXPECT_EQ(CodeOf([&] { token->VerifyTransportation2Key(); }), CKR_PIN_INCORRECT);
    token->EndTransaction(nullptr, false);
}

} // namespace
