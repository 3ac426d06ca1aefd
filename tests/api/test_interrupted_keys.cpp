// Key calls cut short at each of their card commands, over the simulated token card in strict
// mode: C_GenerateKeyPair, C_UnwrapKey and C_CreateObject of token keys. Once the card drops the
// connection in the middle (it comes back for the next process), once it refuses the command and
// stays. Afterwards no key is listed without its key (a zero or missing modulus, a secret key
// without its card key), a refused call left nothing of its own on the card, and the next call
// of the same kind succeeds with a key that works. C_InitToken cut short leaves a blank-padded
// label.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "CryptoCallsFixture.h"
#include "KeyCallsUtil.h"
#include "NIMBAToken/PinsFixture.h"

namespace {

using cryptotest::Bytes;
using cryptotest::CryptoCalls;
using cryptotest::Find;

enum class Cut { Drop, Refusal };

std::string HexOf(int ins)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X", ins);
    return text;
}

// A login fixture whose library starts anew (as the next process starts) on the card as it is,
// or on a fresh card of the fixture's profile, with the card's slot found.
template <class Fixture>
class Restarting : public Fixture {
protected:
    void Restart(bool freshCard)
    {
        while (sInitCount.load() > 0)
            C_Finalize(nullptr);
        if (freshCard) {
            this->card = std::make_unique<cardsim::CardSim>(this->profile);
            pintest::PrepareTokenCardForPins(*this->card, 0, this->dsApplication);
            this->reader.card = this->card.get();
        }
        this->reader.dropped = false;
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_ULONG count = 1;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, &this->slot, &count));
    }
};

class InterruptedKeys : public Restarting<CryptoCalls>,
                        public ::testing::WithParamInterface<std::tuple<int, Cut>> {
protected:
    // Restarted, the user logged in.
    void Restart(bool freshCard)
    {
        ASSERT_NO_FATAL_FAILURE(Restarting::Restart(freshCard));
        h = Open();
        ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
        made.clear();
    }

    // Every listed key holds its key: RSA keys a modulus other than zero, secret keys a card key
    // that encrypts. The number of keys listed.
    size_t ExpectListedKeysWhole()
    {
        size_t keys = 0;
        for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
            for (CK_OBJECT_HANDLE o : Find(h, cls)) {
                ++keys;
                Bytes modulus(512);
                CK_ATTRIBUTE a{CKA_MODULUS, modulus.data(), modulus.size()};
                EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1)) << "key " << o;
                modulus.resize(a.ulValueLen);
                EXPECT_NE(Bytes(modulus.size(), 0), modulus) << "a zero modulus, key " << o;
                EXPECT_FALSE(modulus.empty()) << "no modulus, key " << o;
            }
        }
        for (CK_OBJECT_HANDLE o : Find(h, CKO_SECRET_KEY)) {
            ++keys;
            CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
            Bytes in(8, 0x42), out(8);
            CK_ULONG len = out.size();
            EXPECT_EQ(CKR_OK, C_EncryptInit(h, &ecb, o)) << o;
            EXPECT_EQ(CKR_OK, C_Encrypt(h, in.data(), in.size(), out.data(), &len)) << o;
        }
        return keys;
    }

    // The key calls of the table; each leaves the handles it made in `made`.
    CK_RV GeneratePair()
    {
        CK_OBJECT_HANDLE a = 0, b = 0;
        const CK_RV rv =
            cryptotest::GenerateTokenPair(h, 1024, {0x01, 0x00, 0x01}, {'c', 'u', 't'}, a, b);
        made = {a, b};
        return rv;
    }
    CK_RV Unwrap()
    {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        unsigned char id[] = {'u', 'n', 'w'};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
                            {CKA_TOKEN, &yes, 1},          {CKA_PRIVATE, &yes, 1},
                            {CKA_SIGN, &yes, 1},           {CKA_DECRYPT, &yes, 1},
                            {CKA_ID, id, sizeof id}};
        CK_MECHANISM m{CKM_DES3_CBC_PAD, iv.data(), iv.size()};
        CK_OBJECT_HANDLE k = 0;
        const CK_RV rv = C_UnwrapKey(h, &m, wrappingKey, wrapped.data(), wrapped.size(), t, 7, &k);
        made = {k};
        return rv;
    }
    CK_RV CreatePrivateKey()
    {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> t = {
            {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
            {CKA_TOKEN, &yes, 1},          {CKA_PRIVATE, &yes, 1},
            {CKA_SIGN, &yes, 1},           {CKA_DECRYPT, &yes, 1}};
        const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                               OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                               OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                               OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
        const CK_ATTRIBUTE_TYPE types[] = {
            CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
            CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
        std::vector<Bytes> numbers;
        for (const char* name : names)
            numbers.push_back(cryptotest::BigNumber(rsaKey.get(), name));
        for (size_t i = 0; i < numbers.size(); ++i)
            t.push_back({types[i], numbers[i].data(), numbers[i].size()});
        CK_OBJECT_HANDLE k = 0;
        const CK_RV rv = C_CreateObject(h, t.data(), t.size(), &k);
        made = {k};
        return rv;
    }
    CK_RV CreateDes3Key()
    {
        CK_OBJECT_HANDLE k = 0;
        const CK_RV rv = cryptotest::CreateDes3(h, des3Value, k);
        made = {k};
        return rv;
    }

    // The key the last call made works: the card signs and the signature verifies (with the
    // pair's public key, or OpenSSL with the key that went in); the DES3 key encrypts as OpenSSL.
    void ExpectMadeKeyWorks(int call)
    {
        if (call == 3) {
            cryptotest::ExpectDes3Encrypts(h, made[0], des3Value);
            return;
        }
        if (call == 0) {
            cryptotest::ExpectPairSignsAndVerifies(h, made[0], made[1]);
            return;
        }
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes data = cryptotest::Random(100), sig(256);
        CK_ULONG len = sig.size();
        ASSERT_EQ(CKR_OK, C_SignInit(h, &mech, made[0]));
        ASSERT_EQ(CKR_OK, C_Sign(h, data.data(), data.size(), sig.data(), &len));
        sig.resize(len);
        EXPECT_TRUE(cryptotest::RsaVerifies(rsaKey.get(), EVP_sha256(), data, sig));
    }

    CK_RV Run(int call)
    {
        switch (call) {
        case 0:
            return GeneratePair();
        case 1:
            return Unwrap();
        case 2:
            return CreatePrivateKey();
        default:
            return CreateDes3Key();
        }
    }

    // The state a call starts from: a logged-in session, for C_UnwrapKey its session key.
    void Prepare(int call)
    {
        if (call == 1)
            wrappingKey = SecretKey(CKK_DES3, wrappingValue);
    }

    std::vector<CK_OBJECT_HANDLE> made;
    cryptotest::PKey rsaKey{EVP_RSA_gen(1024)};
    const Bytes wrappingValue = cryptotest::Random(24), des3Value = cryptotest::Random(24);
    Bytes iv = cryptotest::Random(8);
    Bytes wrapped = cryptotest::Ossl(EVP_des_ede3_cbc(), wrappingValue, iv,
                                     cryptotest::Pkcs8(rsaKey.get()), true, true);
    CK_OBJECT_HANDLE wrappingKey = 0;
};

const char* const kCallNames[] = {"C_GenerateKeyPair", "C_UnwrapKey", "C_CreateObject RSA",
                                  "C_CreateObject DES3"};

// Each card command of the call but the selections (a cut there is a cut at the command that
// follows), counted per instruction byte as the simulator counts them.
TEST_P(InterruptedKeys, TheCallCutAtEachCardCommandLeavesNoHalfKeyAndTheNextCallSucceeds)
{
    const int call = std::get<0>(GetParam());
    const Cut cut = std::get<1>(GetParam());
    // The reference run, from the state every cut run starts from.
    Restart(true);
    Prepare(call);
    ExpectListedKeysWhole();
    card->setApduLog(true);
    card->clearApduLog();
    ASSERT_EQ(CKR_OK, Run(call));
    std::vector<std::pair<int, int>> points;
    std::map<int, int> seen;
    for (const cardsim::ApduLogEntry& e : card->apduLog()) {
        const int ins = e.command[1];
        ++seen[ins];
        if (ins != 0xA4)
            points.push_back({ins, seen[ins]});
    }
    card->setApduLog(false);
    ASSERT_GT(points.size(), 5u);

    for (const auto& point : points) {
        SCOPED_TRACE(std::string(kCallNames[call]) + " cut at INS " + HexOf(point.first) + ":" +
                     std::to_string(point.second));
        Restart(true);
        Prepare(call);
        const size_t before = ExpectListedKeysWhole();
        const std::string cardBefore = card->snapshot();
        if (cut == Cut::Drop)
            card->injectDrop(point.first, point.second);
        else
            card->injectStatus(point.first, point.second, 0x6F00);
        const CK_RV rv = Run(call);
        ASSERT_TRUE(card->model().faults.empty()) << "the cut fell inside the call";
        if (cut == Cut::Drop) {
            // The next process, on the card as the cut left it.
            Restart(false);
            Prepare(call);
            ExpectListedKeysWhole();
        } else if (rv != CKR_OK) {
            // The card stayed: what the call made went again, only the cache counter moved on.
            EXPECT_EQ(ExpectListedKeysWhole(), before);
            for (const std::string& line : cardsim::CardSim::diff(cardBefore, card->snapshot()))
                EXPECT_NE(line.find("path=3F00/3000/3003/4001 "), std::string::npos) << line;
        }
        ASSERT_EQ(CKR_OK, Run(call));
        ExpectListedKeysWhole();
        ExpectMadeKeyWorks(call);
        EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
    }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<int, Cut>>& info)
{
    static const char* const names[] = {"GenerateKeyPair", "UnwrapKey", "CreateRsaKey",
                                        "CreateDes3Key"};
    return std::string(names[std::get<0>(info.param)]) +
           (std::get<1>(info.param) == Cut::Drop ? "Dropped" : "Refused");
}

INSTANTIATE_TEST_SUITE_P(KeyCalls, InterruptedKeys,
                         ::testing::Combine(::testing::Range(0, 4),
                                            ::testing::Values(Cut::Drop, Cut::Refusal)),
                         CaseName);

// C_InitToken cut short: the token information the next process shows has a blank-padded label
// (a token information file left unwritten holds zero bytes, none left shows the zeroed copy in
// memory), and a second C_InitToken makes the token with the label it is given. The cuts: the
// wipe's first deletion, the creation of the token information file, its first write.
class InterruptedInit : public Restarting<apitest::LoginFixture> {
protected:
    CK_RV Init()
    {
        std::string pin = SoPin();
        return C_InitToken(slot, P(pin), pin.size(), label);
    }
    unsigned char label[32];
};

TEST_F(InterruptedInit, TheLabelIsBlankPaddedAfterACutAndASecondInitialisationSetsIt)
{
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "cut short", 9);
    card->setApduLog(true);
    card->clearApduLog();
    ASSERT_EQ(CKR_OK, Init());
    card->setApduLog(false);
    // The points, counted per instruction byte as the simulator counts them.
    std::map<int, int> seen;
    std::pair<int, int> wipe{0, 0}, creation{0, 0}, write{0, 0};
    const Bytes tokenInfoFile = {0x83, 0x02, 0xC0, 0x00};
    for (const cardsim::ApduLogEntry& e : card->apduLog()) {
        const int ins = e.command[1];
        const std::pair<int, int> point{ins, ++seen[ins]};
        if (ins == 0xE4 && wipe.first == 0)
            wipe = point;
        if (creation.first != 0 && write.first == 0 && ins == 0xD6)
            write = point;
        if (ins == 0xE0 && std::search(e.command.begin(), e.command.end(), tokenInfoFile.begin(),
                                       tokenInfoFile.end()) != e.command.end())
            creation = point;
    }
    ASSERT_NE(0, wipe.first);
    ASSERT_NE(0, creation.first);
    ASSERT_NE(0, write.first);
    const struct {
        const char* what;
        std::pair<int, int> point;
    } cases[] = {{"the wipe", wipe},
                 {"the token information's creation", creation},
                 {"the token information's write", write}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("C_InitToken cut at ") + c.what);
        Restart(true);
        card->injectDrop(c.point.first, c.point.second);
        EXPECT_NE(CKR_OK, Init());
        ASSERT_TRUE(card->model().faults.empty()) << "the cut fell inside the call";
        Restart(false);
        CK_TOKEN_INFO info{};
        ASSERT_EQ(CKR_OK, C_GetTokenInfo(slot, &info));
        const std::string text(reinterpret_cast<const char*>(info.label), sizeof info.label);
        EXPECT_EQ(std::string::npos, text.find('\0')) << ::testing::PrintToString(text);
        ASSERT_EQ(CKR_OK, Init());
        ASSERT_EQ(CKR_OK, C_GetTokenInfo(slot, &info));
        EXPECT_EQ(0, std::memcmp(info.label, label, sizeof label));
        EXPECT_NE(0u, info.flags & CKF_TOKEN_INITIALIZED);
    }
}

// The card commands of a call, counted per instruction byte as the simulator counts them, but the
// selections (a cut there is a cut at the command that follows).
std::vector<std::pair<int, int>> CommandsOf(const std::vector<cardsim::ApduLogEntry>& log)
{
    std::vector<std::pair<int, int>> points;
    std::map<int, int> seen;
    for (const cardsim::ApduLogEntry& e : log) {
        const int ins = e.command[1];
        ++seen[ins];
        if (ins != 0xA4)
            points.push_back({ins, seen[ins]});
    }
    return points;
}

void Inject(cardsim::CardSim& card, Cut cut, const std::pair<int, int>& point)
{
    if (cut == Cut::Drop)
        card.injectDrop(point.first, point.second);
    else
        card.injectStatus(point.first, point.second, 0x6F00);
}

constexpr int kInitShards = 16;

// C_InitToken cut at each of its card commands (the writes of the settings files among them), by
// a drop (the next process goes on) and by a refusal (the same process goes on): a C_InitToken
// with the SO PIN of before makes a working token, whose SO sets the user PIN, and the user logs
// in. The commands are shared out over the shards (C_InitToken lets the card settle a second).
class InterruptedInitAtEachCommand : public InterruptedInit,
                                     public ::testing::WithParamInterface<std::tuple<int, Cut>> {
protected:
    void ExpectTheUserPinSetAndTheUserLogsIn()
    {
        const CK_SESSION_HANDLE h = Open();
        std::string so = SoPin(), user = UserPin();
        ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, P(so), so.size()));
        EXPECT_EQ(CKR_OK, C_InitPIN(h, P(user), user.size()));
        EXPECT_EQ(CKR_OK, C_Logout(h));
        EXPECT_EQ(CKR_OK, LoginUser(h, user));
        EXPECT_EQ(CKR_OK, C_Logout(h));
        EXPECT_EQ(CKR_OK, C_CloseSession(h));
    }
};

TEST_P(InterruptedInitAtEachCommand, ANextInitialisationMakesATokenTheUserLogsInTo)
{
    const int shard = std::get<0>(GetParam());
    const Cut cut = std::get<1>(GetParam());
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "cut short", 9);
    card->setApduLog(true);
    card->clearApduLog();
    ASSERT_EQ(CKR_OK, Init());
    card->setApduLog(false);
    const std::vector<std::pair<int, int>> points = CommandsOf(card->apduLog());
    ASSERT_GT(points.size(), 50u);
    for (size_t i = static_cast<size_t>(shard); i < points.size(); i += kInitShards) {
        const auto& point = points[i];
        SCOPED_TRACE(std::string("C_InitToken ") + (cut == Cut::Drop ? "dropped" : "refused") +
                     " at INS " + HexOf(point.first) + ":" + std::to_string(point.second) +
                     " (command " + std::to_string(i + 1) + " of " + std::to_string(points.size()) +
                     ")");
        Restart(true);
        Inject(*card, cut, point);
        const CK_RV first = Init();
        ASSERT_TRUE(card->model().faults.empty()) << "the cut fell inside the call";
        if (cut == Cut::Drop)
            Restart(false);
        ASSERT_EQ(CKR_OK, Init()) << "after the cut call's " << std::hex << first;
        ExpectTheUserPinSetAndTheUserLogsIn();
    }
}

std::string InitCaseName(const ::testing::TestParamInfo<std::tuple<int, Cut>>& info)
{
    return std::string(std::get<1>(info.param) == Cut::Drop ? "Dropped" : "Refused") +
           std::to_string(std::get<0>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Commands, InterruptedInitAtEachCommand,
                         ::testing::Combine(::testing::Range(0, kInitShards),
                                            ::testing::Values(Cut::Drop, Cut::Refusal)),
                         InitCaseName);

// A settings file left zero-filled (its creation done, its write cut short): a C_InitToken makes
// it the settings of an empty database again instead of copying the zeros back, and C_InitPIN
// works on the new token.
TEST_F(InterruptedInit, AZeroFilledSettingsFileIsReplacedByTheDefaults)
{
    std::memset(label, ' ', sizeof label);
    for (const uint16_t file : {0xEEEE, 0xEEEF}) {
        SCOPED_TRACE(testing::Message() << std::hex << file << " zero-filled");
        Restart(true);
        cardsim::Node* settings = card->model().mf().child(0x3000)->child(file);
        ASSERT_NE(nullptr, settings);
        settings->data.assign(settings->data.size(), 0);
        Restart(false);
        ASSERT_EQ(CKR_OK, Init());
        ASSERT_EQ(CKR_OK, Init()) << "and again";
        const cardsim::Bytes& now = card->model().mf().child(0x3000)->child(file)->data;
        ASSERT_FALSE(now.empty());
        EXPECT_NE(0, now[0] | now[1]) << "the file starts with an item";
        const CK_SESSION_HANDLE h = Open();
        std::string so = SoPin(), user = UserPin();
        ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, P(so), so.size()));
        EXPECT_EQ(CKR_OK, C_InitPIN(h, P(user), user.size()));
        EXPECT_EQ(CKR_OK, C_Logout(h));
        EXPECT_EQ(CKR_OK, LoginUser(h, user));
        EXPECT_EQ(CKR_OK, C_CloseSession(h));
    }
}

// The SO's set-up of the signature PIN's unblock key (C_InitPIN4, user type 4) cut at each of its
// card commands, by a drop (the next process goes on) and a refusal: a repeat of the set-up
// finishes what the cut one left, the signature application's folder ends with the conditions of
// a finished set-up (the SO's rights to create and delete in it gone), the keys with those of a
// set-up PUK and PIN, and the PUK sets the signature PIN without the SO.
class InterruptedPukSetUp : public Restarting<apitest::LoginFixture>,
                            public ::testing::WithParamInterface<Cut> {
protected:
    void SetUp() override
    {
        profile.ds = cardsim::CardProfile::Ds::Active;
        dsApplication = true;
        Restarting::SetUp();
    }
    CK_RV SetUpPuk(bool loginFirst = true)
    {
        h = Open();
        std::string so = SoPin(), puk = kPuk;
        if (loginFirst) {
            const CK_RV login = C_Login(h, CKU_SO, P(so), so.size());
            if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN)
                return login;
        }
        return C_InitPIN4(h, nullptr, 0, P(puk), puk.size(), 4, 0);
    }
    // The security attributes of the SSCD DF and of the DS PIN and PUK (empty when missing).
    std::vector<cardsim::Bytes> Conditions()
    {
        cardsim::Node* sscd = card->model().mf().child(0x3000)->child(0x3004);
        std::vector<cardsim::Bytes> out{sscd != nullptr ? sscd->sec : cardsim::Bytes{}};
        for (uint16_t key : {0x40, 0x41}) {
            cardsim::Node* n = sscd != nullptr ? sscd->child(key) : nullptr;
            out.push_back(n != nullptr ? n->sec : cardsim::Bytes{});
        }
        return out;
    }
    void ExpectThePukSetsTheSignaturePin()
    {
        C_CloseSession(h);
        const CK_SESSION_HANDLE s = Open();
        std::string puk = kPuk, ds = "864213";
        EXPECT_EQ(CKR_OK, C_InitPIN4(s, P(puk), puk.size(), P(ds), ds.size(), 3, 0));
        EXPECT_EQ(CKR_OK, C_CloseSession(s));
    }
    static constexpr const char* kPuk = "24681357";
    CK_SESSION_HANDLE h = 0;
};

TEST_P(InterruptedPukSetUp, ARepeatFinishesTheSetUp)
{
    const Cut cut = GetParam();
    const std::vector<cardsim::Bytes> before = Conditions();
    ASSERT_FALSE(before[0].empty());
    ASSERT_TRUE(before[1].empty() && before[2].empty()) << "no DS PIN and PUK yet";
    h = Open();
    std::string so = SoPin();
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, P(so), so.size()));
    card->setApduLog(true);
    card->clearApduLog();
    ASSERT_EQ(CKR_OK, SetUpPuk(false));
    card->setApduLog(false);
    const std::vector<cardsim::Bytes> finished = Conditions();
    ASSERT_NE(finished[0], before[0]) << "the folder's conditions change with the set-up";
    const std::vector<std::pair<int, int>> points = CommandsOf(card->apduLog());
    ASSERT_GE(points.size(), 8u);
    ExpectThePukSetsTheSignaturePin();

    for (const auto& point : points) {
        SCOPED_TRACE("C_InitPIN4 cut at INS " + HexOf(point.first) + ":" +
                     std::to_string(point.second));
        Restart(true);
        h = Open();
        ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, P(so), so.size()));
        Inject(*card, cut, point);
        const CK_RV first = SetUpPuk(false);
        ASSERT_TRUE(card->model().faults.empty()) << "the cut fell inside the call";
        if (cut == Cut::Drop)
            Restart(false);
        // A cut after the last step leaves a finished set-up, whose PUK only its holder changes.
        if (first != CKR_OK && Conditions() != finished) {
            EXPECT_EQ(CKR_OK, SetUpPuk()) << "the repeat, after " << std::hex << first;
        }
        EXPECT_EQ(Conditions(), finished);
        ExpectThePukSetsTheSignaturePin();
        EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, InterruptedPukSetUp, ::testing::Values(Cut::Drop, Cut::Refusal),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                             return std::string(info.param == Cut::Drop ? "Dropped" : "Refused");
                         });

} // namespace
