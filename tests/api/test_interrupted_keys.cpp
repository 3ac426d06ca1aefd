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
            pintest::PrepareTokenCardForPins(*this->card);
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

} // namespace
