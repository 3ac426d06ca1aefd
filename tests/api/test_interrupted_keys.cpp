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
#include <set>
#include <sstream>

#include "CryptoCallsFixture.h"
#include "DsSignFixture.h"
#include "KeyCallsUtil.h"
#include "NIMBAToken/PinsFixture.h"

namespace {

using cryptotest::Bytes;
using cryptotest::CryptoCalls;
using cryptotest::Find;

enum class Cut { Drop, Refusal };

const char* CutName(Cut cut)
{
    return cut == Cut::Drop ? "Dropped" : "Refused";
}

// Both cuts of a command: the card drops it (it goes away) or refuses it.
auto BothCuts()
{
    return ::testing::Values(Cut::Drop, Cut::Refusal);
}

// Every entry of a table of n, with both cuts.
auto EachEntryWithBothCuts(int n)
{
    return ::testing::Combine(::testing::Range(0, n), BothCuts());
}

// The name of a case of BothCuts alone.
std::string CutCaseName(const ::testing::TestParamInfo<Cut>& info)
{
    return CutName(info.param);
}

// The name of a case of a table of (what, cut): the what's name and the cut's.
template <size_t N>
std::string TableCaseName(const char* const (&names)[N],
                          const ::testing::TestParamInfo<std::tuple<int, Cut>>& info)
{
    return std::string(names[std::get<0>(info.param)]) + CutName(std::get<1>(info.param));
}

// The objects of a class whose CKA_ID is id.
std::vector<CK_OBJECT_HANDLE> FindWithId(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, const Bytes& id)
{
    Bytes v = id;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, v.data(), v.size()}};
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, t, 2));
    EXPECT_EQ(CKR_OK, C_FindObjects(h, found.data(), found.size(), &n));
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    found.resize(n);
    return found;
}

// Whether the card's DES3 encryption of one block with the key equals OpenSSL's with value.
bool Des3Encrypts(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, const Bytes& value)
{
    CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
    Bytes in = cryptotest::Random(8), out(8);
    CK_ULONG len = out.size();
    if (C_EncryptInit(h, &ecb, key) != CKR_OK)
        return false;
    if (C_Encrypt(h, in.data(), in.size(), out.data(), &len) != CKR_OK)
        return false;
    return cryptotest::Ossl(EVP_des_ede3_ecb(), value, {}, in, true) == out;
}

// The paths of the card files and key objects that are in the snapshot after but not in before.
std::set<std::string> NewOnCard(const std::string& before, const std::string& after)
{
    std::set<std::string> added, removed;
    for (const std::string& line : cardsim::CardSim::diff(before, after)) {
        const size_t at = line.find("path=");
        if (at == std::string::npos)
            continue;
        const std::string path = line.substr(at, line.find(' ', at) - at);
        (line[0] == '+' ? added : removed).insert(path);
    }
    std::set<std::string> made;
    for (const std::string& path : added)
        if (removed.count(path) == 0)
            made.insert(path);
    return made;
}

// The commands of the card's log but the selections (a cut there is a cut at the command that
// follows), as (instruction byte, its number among the commands of that byte).
std::vector<std::pair<int, int>> CutPoints(const std::vector<cardsim::ApduLogEntry>& log)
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
    const Bytes wrappingValue = cryptotest::Random(24), des3Value = cryptotest::Random(24),
                oldValue = cryptotest::Random(24);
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
    // The reference run, from the state every cut run starts from, with a key from before.
    Restart(true);
    CK_OBJECT_HANDLE old = 0;
    ASSERT_EQ(CKR_OK, cryptotest::CreateDes3(h, oldValue, old));
    Prepare(call);
    ExpectListedKeysWhole();
    const std::string fresh = card->snapshot();
    card->setApduLog(true);
    card->clearApduLog();
    ASSERT_EQ(CKR_OK, Run(call));
    const std::vector<std::pair<int, int>> points = CutPoints(card->apduLog());
    card->setApduLog(false);
    // The card files and key objects the call makes (their numbers and containers).
    const std::set<std::string> madeOnCard = NewOnCard(fresh, card->snapshot());
    ASSERT_FALSE(madeOnCard.empty());
    ASSERT_GT(points.size(), 5u);
    // The keys one call makes, and the id they carry (none for the imported RSA and DES3 keys).
    const size_t made = call == 0 ? 2 : 1;
    const Bytes id = call == 0 ? Bytes{'c', 'u', 't'} : call == 1 ? Bytes{'u', 'n', 'w'} : Bytes{};

    for (const auto& point : points) {
        SCOPED_TRACE(std::string(kCallNames[call]) + " cut at INS " + HexOf(point.first) + ":" +
                     std::to_string(point.second));
        Restart(true);
        // A key from before, which every cut leaves as it is.
        ASSERT_EQ(CKR_OK, cryptotest::CreateDes3(h, oldValue, old));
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
        } else if (rv != CKR_OK) {
            // The card stayed: what the call made went again, only the cache counter moved on.
            for (const std::string& line : cardsim::CardSim::diff(cardBefore, card->snapshot()))
                EXPECT_NE(line.find("path=3F00/3000/3003/4001 "), std::string::npos) << line;
        }
        // A call that answered an error left nothing of its own; one that answered CKR_OK
        // made its keys whole.
        const size_t after = before + (rv == CKR_OK ? made : 0);
        EXPECT_EQ(after, ExpectListedKeysWhole()) << "the call answered " << rv;
        if (!id.empty()) {
            EXPECT_EQ(rv == CKR_OK ? 1u : 0u, FindWithId(h, CKO_PRIVATE_KEY, id).size());
            EXPECT_EQ(rv == CKR_OK && call == 0 ? 1u : 0u,
                      FindWithId(h, CKO_PUBLIC_KEY, id).size());
        }
        const std::vector<CK_OBJECT_HANDLE> secret = Find(h, CKO_SECRET_KEY);
        const auto oldKeys = std::count_if(secret.begin(), secret.end(), [&](CK_OBJECT_HANDLE o) {
            return Des3Encrypts(h, o, oldValue);
        });
        EXPECT_EQ(1, oldKeys) << "the key from before";
        // What a failed call made is gone from the card once the token was read: no directory
        // entry, no key object of it stays.
        if (rv != CKR_OK) {
            EXPECT_TRUE(NewOnCard(cardBefore, card->snapshot()).empty())
                << ::testing::PrintToString(NewOnCard(cardBefore, card->snapshot()));
        }

        // The retry: one more of what the call makes, never a second one of a call that failed.
        ASSERT_EQ(CKR_OK, Run(call));
        EXPECT_EQ(after + made, ExpectListedKeysWhole());
        if (rv != CKR_OK) {
            if (!id.empty()) {
                EXPECT_EQ(1u, FindWithId(h, CKO_PRIVATE_KEY, id).size());
                EXPECT_EQ(call == 0 ? 1u : 0u, FindWithId(h, CKO_PUBLIC_KEY, id).size());
            }
            // The retry takes the numbers and the container the failed call had.
            EXPECT_EQ(madeOnCard, NewOnCard(cardBefore, card->snapshot()));
        }
        ExpectMadeKeyWorks(call);
        EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
    }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<int, Cut>>& info)
{
    static const char* const names[] = {"GenerateKeyPair", "UnwrapKey", "CreateRsaKey",
                                        "CreateDes3Key"};
    return TableCaseName(names, info);
}

INSTANTIATE_TEST_SUITE_P(KeyCalls, InterruptedKeys, EachEntryWithBothCuts(4), CaseName);

// The label and the CKA_ID of either half of a token pair changed, cut short at each card
// command: an interrupted update never takes a key away. After every cut the token lists one
// public and one private key, both whole, and the pair signs and verifies.
class InterruptedPairUpdates : public InterruptedKeys {
protected:
    CK_RV Change(int which)
    {
        const CK_OBJECT_HANDLE target = which % 2 == 0 ? pub : priv;
        Bytes value = which < 2 ? Bytes{'n', 'e', 'w', ' ', 'l', 'a', 'b', 'e', 'l'}
                                : Bytes{'n', 'e', 'w', 'i', 'd'};
        CK_ATTRIBUTE a{which < 2 ? CKA_LABEL : CKA_ID, value.data(), value.size()};
        return C_SetAttributeValue(h, target, &a, 1);
    }
    void MakePair()
    {
        ASSERT_EQ(CKR_OK, cryptotest::GenerateTokenPair(h, 1024, {0x01, 0x00, 0x01}, {'p', 'r'},
                                                        pub, priv));
    }
    CK_OBJECT_HANDLE pub = 0, priv = 0;
};

TEST_P(InterruptedPairUpdates, EveryKeyStaysListedAndSigningAfterEachCut)
{
    const int which = std::get<0>(GetParam());
    const Cut cut = std::get<1>(GetParam());
    Restart(true);
    MakePair();
    card->setApduLog(true);
    card->clearApduLog();
    ASSERT_EQ(CKR_OK, Change(which));
    const std::vector<std::pair<int, int>> points = CutPoints(card->apduLog());
    card->setApduLog(false);
    ASSERT_FALSE(points.empty());
    for (const auto& point : points) {
        SCOPED_TRACE("update " + std::to_string(which) + " cut at INS " + HexOf(point.first) + ":" +
                     std::to_string(point.second));
        Restart(true);
        MakePair();
        if (cut == Cut::Drop)
            card->injectDrop(point.first, point.second);
        else
            card->injectStatus(point.first, point.second, 0x6F00);
        Change(which);
        ASSERT_TRUE(card->model().faults.empty()) << "the cut fell inside the call";
        Restart(false);
        EXPECT_EQ(2u, ExpectListedKeysWhole());
        const std::vector<CK_OBJECT_HANDLE> pubs = Find(h, CKO_PUBLIC_KEY),
                                            privs = Find(h, CKO_PRIVATE_KEY);
        ASSERT_EQ(1u, pubs.size());
        ASSERT_EQ(1u, privs.size());
        cryptotest::ExpectPairSignsAndVerifies(h, pubs[0], privs[0]);
        EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
    }
}

// An update that stopped after marking the files of a pair as being changed (both, or either):
// the keys hold their key material, so a later process lists both and they sign.
TEST_F(InterruptedPairUpdates, KeysMarkedAsBeingChangedStayListedAndSigning)
{
    const struct {
        const char* what;
        bool publicMarked, privateMarked;
    } cases[] = {
        {"both", true, true}, {"the public key", true, false}, {"the private key", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Restart(true);
        MakePair();
        cardsim::Node& tokenDF = *card->model().mf().child(0x3000);
        cardsim::Node* publicFile = tokenDF.child(0x3001)->child(0x0140);
        cardsim::Node* privateFile = tokenDF.child(0x3002)->child(0x0200);
        ASSERT_NE(nullptr, publicFile);
        ASSERT_NE(nullptr, privateFile);
        if (c.publicMarked)
            publicFile->data[0] = 0x01;
        if (c.privateMarked)
            privateFile->data[0] = 0x01;
        Restart(false);
        EXPECT_EQ(2u, ExpectListedKeysWhole());
        const std::vector<CK_OBJECT_HANDLE> pubs = Find(h, CKO_PUBLIC_KEY),
                                            privs = Find(h, CKO_PRIVATE_KEY);
        ASSERT_EQ(1u, pubs.size());
        ASSERT_EQ(1u, privs.size());
        cryptotest::ExpectPairSignsAndVerifies(h, pubs[0], privs[0]);
    }
}

std::string UpdateName(const ::testing::TestParamInfo<std::tuple<int, Cut>>& info)
{
    static const char* const names[] = {"PublicLabel", "PrivateLabel", "PublicId", "PrivateId"};
    return TableCaseName(names, info);
}

INSTANTIATE_TEST_SUITE_P(PairUpdates, InterruptedPairUpdates, EachEntryWithBothCuts(4), UpdateName);

// C_DestroyObject of a data object, a certificate and a public key cut short at each card
// command: a later process never sees an object whose destruction answered CKR_OK, and one it
// still sees is whole (the data and the certificate keep their value, the public key verifies
// what its private key signs). Destroying it again succeeds.
class InterruptedDestroy : public InterruptedKeys {
protected:
    // The object of the table, made on a fresh token (with its private key for a public key).
    void Make(int what)
    {
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        if (what == 2) {
            ASSERT_EQ(CKR_OK, cryptotest::GenerateTokenPair(h, 1024, {0x01, 0x00, 0x01},
                                                            {'d', 'e', 'l'}, target, partner));
            return;
        }
        CK_OBJECT_CLASS cls = what == 0 ? CKO_DATA : CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        std::string label = "to go", subject = "subject";
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                       {CKA_TOKEN, &yes, 1},
                                       {CKA_PRIVATE, &no, 1},
                                       {CKA_LABEL, label.data(), label.size()},
                                       {CKA_VALUE, value.data(), value.size()}};
        if (what == 1) {
            t.push_back({CKA_CERTIFICATE_TYPE, &x509, sizeof x509});
            t.push_back({CKA_SUBJECT, subject.data(), subject.size()});
        }
        ASSERT_EQ(CKR_OK, C_CreateObject(h, t.data(), t.size(), &target));
    }
    // The object as a later process sees it: 0 when it is gone, else its handle (checked whole).
    CK_OBJECT_HANDLE Seen(int what)
    {
        if (what == 2) {
            const std::vector<CK_OBJECT_HANDLE> pubs =
                FindWithId(h, CKO_PUBLIC_KEY, {'d', 'e', 'l'});
            const std::vector<CK_OBJECT_HANDLE> privs =
                FindWithId(h, CKO_PRIVATE_KEY, {'d', 'e', 'l'});
            EXPECT_EQ(1u, privs.size()) << "the private key stays";
            EXPECT_GE(1u, pubs.size());
            if (pubs.empty() || privs.empty())
                return 0;
            cryptotest::ExpectPairSignsAndVerifies(h, pubs[0], privs[0]);
            return pubs[0];
        }
        const std::vector<CK_OBJECT_HANDLE> found = Find(h, what == 0 ? CKO_DATA : CKO_CERTIFICATE);
        EXPECT_GE(1u, found.size());
        if (found.empty())
            return 0;
        EXPECT_EQ(value, cryptotest::Attribute(h, found[0], CKA_VALUE));
        return found[0];
    }
    CK_OBJECT_HANDLE target = 0, partner = 0;
    Bytes value = cryptotest::Random(40);
};

TEST_P(InterruptedDestroy, NoLaterProcessSeesAnObjectReportedDestroyedAndWhatStaysIsWhole)
{
    const int what = std::get<0>(GetParam());
    const Cut cut = std::get<1>(GetParam());
    Restart(true);
    Make(what);
    card->setApduLog(true);
    card->clearApduLog();
    ASSERT_EQ(CKR_OK, C_DestroyObject(h, target));
    const std::vector<std::pair<int, int>> points = CutPoints(card->apduLog());
    card->setApduLog(false);
    ASSERT_FALSE(points.empty());
    for (const auto& point : points) {
        SCOPED_TRACE("destruction " + std::to_string(what) + " cut at INS " + HexOf(point.first) +
                     ":" + std::to_string(point.second));
        Restart(true);
        Make(what);
        if (cut == Cut::Drop)
            card->injectDrop(point.first, point.second);
        else
            card->injectStatus(point.first, point.second, 0x6F00);
        const CK_RV rv = C_DestroyObject(h, target);
        ASSERT_TRUE(card->model().faults.empty()) << "the cut fell inside the call";
        // Two later processes: the first may take away what the cut left, the second sees the
        // card as the first left it.
        for (int process = 0; process < 2; ++process) {
            Restart(false);
            const CK_OBJECT_HANDLE seen = Seen(what);
            if (rv == CKR_OK) {
                EXPECT_EQ(0u, seen) << "destroyed with CKR_OK and seen again";
            }
        }
        const CK_OBJECT_HANDLE seen = Seen(what);
        if (seen != 0) {
            EXPECT_EQ(CKR_OK, C_DestroyObject(h, seen));
            Restart(false);
            EXPECT_EQ(0u, Seen(what));
        }
        // The next object of its kind takes the place.
        Make(what);
        if (what == 2)
            cryptotest::ExpectPairSignsAndVerifies(h, target, partner);
        else
            EXPECT_NE(0u, Seen(what));
        EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
    }
}

std::string DestroyName(const ::testing::TestParamInfo<std::tuple<int, Cut>>& info)
{
    static const char* const names[] = {"Data", "Certificate", "PublicKey"};
    return TableCaseName(names, info);
}

INSTANTIATE_TEST_SUITE_P(Destructions, InterruptedDestroy, EachEntryWithBothCuts(3), DestroyName);

// The secrets of token keys that the card keeps and never gives back: a later process reads
// neither a DES3 key's value nor an imported RSA key's private components, created with
// CKA_SENSITIVE false and CKA_EXTRACTABLE true. It answers CKR_ATTRIBUTE_SENSITIVE, never the
// blank of the object file, and the keys say they are sensitive; they still work.
class KeySecrets : public Restarting<CryptoCalls> {
protected:
    void RestartLoggedIn()
    {
        ASSERT_NO_FATAL_FAILURE(Restart(false));
        h = Open();
        ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
    }
    // The code of a read of one attribute, with its length in *length.
    CK_RV Read(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_ULONG* length, Bytes* value = nullptr)
    {
        Bytes buffer(600);
        CK_ATTRIBUTE a{type, buffer.data(), buffer.size()};
        const CK_RV rv = C_GetAttributeValue(h, o, &a, 1);
        *length = a.ulValueLen;
        if (value != nullptr && rv == CKR_OK)
            *value = Bytes(buffer.begin(), buffer.begin() + a.ulValueLen);
        return rv;
    }
    CK_BBOOL Flag(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        CK_BBOOL b = 0xFF;
        CK_ATTRIBUTE a{type, &b, 1};
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1));
        return b;
    }
};

TEST_F(KeySecrets, ALaterProcessAnswersSensitiveForTheSecretsTheCardKeeps)
{
    LoginUser(h, UserPin());
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY, privateKey = CKO_PRIVATE_KEY;
    CK_KEY_TYPE des3 = CKK_DES3, rsa = CKK_RSA;
    Bytes value = cryptotest::Random(24), desId = {'d', 'e', 's'}, rsaId = {'r', 's', 'a'};
    CK_ATTRIBUTE desT[] = {{CKA_CLASS, &secret, sizeof secret},
                           {CKA_KEY_TYPE, &des3, sizeof des3},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &yes, 1},
                           {CKA_ENCRYPT, &yes, 1},
                           {CKA_SENSITIVE, &no, 1},
                           {CKA_EXTRACTABLE, &yes, 1},
                           {CKA_ID, desId.data(), desId.size()},
                           {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE des = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, desT, 9, &des));

    cryptotest::PKey key{EVP_RSA_gen(1024)};
    std::vector<CK_ATTRIBUTE> rsaT = {{CKA_CLASS, &privateKey, sizeof privateKey},
                                      {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                      {CKA_TOKEN, &yes, 1},
                                      {CKA_PRIVATE, &yes, 1},
                                      {CKA_SIGN, &yes, 1},
                                      {CKA_DECRYPT, &yes, 1},
                                      {CKA_SENSITIVE, &no, 1},
                                      {CKA_EXTRACTABLE, &yes, 1},
                                      {CKA_ID, rsaId.data(), rsaId.size()}};
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                       CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT};
    std::vector<Bytes> numbers;
    for (const char* name : names)
        numbers.push_back(cryptotest::BigNumber(key.get(), name));
    for (size_t i = 0; i < numbers.size(); ++i)
        rsaT.push_back({types[i], numbers[i].data(), numbers[i].size()});
    CK_OBJECT_HANDLE priv = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, rsaT.data(), rsaT.size(), &priv));

    ASSERT_NO_FATAL_FAILURE(RestartLoggedIn());
    const std::vector<CK_OBJECT_HANDLE> desKeys = FindWithId(h, CKO_SECRET_KEY, desId);
    const std::vector<CK_OBJECT_HANDLE> rsaKeys = FindWithId(h, CKO_PRIVATE_KEY, rsaId);
    ASSERT_EQ(1u, desKeys.size());
    ASSERT_EQ(1u, rsaKeys.size());
    struct {
        CK_OBJECT_HANDLE key;
        CK_ATTRIBUTE_TYPE secretPart;
    } cases[] = {{desKeys[0], CKA_VALUE},
                 {rsaKeys[0], CKA_PRIVATE_EXPONENT},
                 {rsaKeys[0], CKA_PRIME_1},
                 {rsaKeys[0], CKA_COEFFICIENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE("attribute " + HexOf(static_cast<int>(c.secretPart)));
        CK_ULONG length = 0;
        Bytes read;
        EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, Read(c.key, c.secretPart, &length, &read))
            << ::testing::PrintToString(read);
        EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, length);
        EXPECT_EQ(CK_TRUE, Flag(c.key, CKA_SENSITIVE));
    }
    cryptotest::ExpectDes3Encrypts(h, desKeys[0], value);
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data = cryptotest::Random(50), sig(256);
    CK_ULONG len = sig.size();
    ASSERT_EQ(CKR_OK, C_SignInit(h, &mech, rsaKeys[0]));
    ASSERT_EQ(CKR_OK, C_Sign(h, data.data(), data.size(), sig.data(), &len));
    sig.resize(len);
    EXPECT_TRUE(cryptotest::RsaVerifies(key.get(), EVP_sha256(), data, sig));
}

// A card that answers an all-zero modulus for its RSA keys (a card double in front of the
// simulated card's key reading): a generation is refused and leaves nothing on the card, and a
// later process shows no key with a zero modulus but takes no valid key away either.
class ZeroModulusCard : public Restarting<CryptoCalls> {
protected:
    void AnswerZeroModuli()
    {
        card->model().addHandler(0x80, 0x48, [](cardsim::CardModel&, cardsim::Command&) {
            Bytes answer = {0x7F, 0x49, 0x81, 0x88, 0x81, 0x81, 0x80};
            answer.insert(answer.end(), 128, 0x00);
            answer.insert(answer.end(), {0x82, 0x03, 0x01, 0x00, 0x01});
            cardsim::Response r;
            r.data = answer;
            return r;
        });
    }
};

TEST_F(ZeroModulusCard, AGenerationIsRefusedAndNoKeyWithAZeroModulusIsShown)
{
    ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(CKR_OK, cryptotest::GenerateTokenPair(h, 1024, {0x01, 0x00, 0x01}, {'o', 'l', 'd'},
                                                    pub, priv));
    const std::string before = card->snapshot();
    AnswerZeroModuli();
    EXPECT_NE(CKR_OK, cryptotest::GenerateTokenPair(h, 1024, {0x01, 0x00, 0x01},
                                                    {'z', 'e', 'r', 'o'}, pub, priv));
    const std::string after = card->snapshot();
    EXPECT_TRUE(NewOnCard(before, after).empty())
        << ::testing::PrintToString(NewOnCard(before, after));

    ASSERT_NO_FATAL_FAILURE(Restart(false));
    h = Open();
    ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
    EXPECT_TRUE(FindWithId(h, CKO_PRIVATE_KEY, {'z', 'e', 'r', 'o'}).empty());
    EXPECT_TRUE(FindWithId(h, CKO_PUBLIC_KEY, {'z', 'e', 'r', 'o'}).empty());
    for (CK_OBJECT_HANDLE o : Find(h, CKO_PRIVATE_KEY))
        EXPECT_NE(Bytes(128, 0), cryptotest::Attribute(h, o, CKA_MODULUS)) << o;
    // The valid pair's files and keys stay on the card.
    for (const std::string& line : cardsim::CardSim::diff(after, card->snapshot()))
        EXPECT_NE(line.find("path=3F00/3000/3003/4001 "), std::string::npos) << line;
}

// A digital-signature key imported into the card's signature application, cut short at each
// card command: the signature application's own key objects stay on the card whatever the cut
// and whatever a later process reads.
class InterruptedDsImport : public Restarting<dssign::DsSignFixture>,
                            public ::testing::WithParamInterface<Cut> {
protected:
    void SetUp() override
    {
        profile.ds = cardsim::CardProfile::Ds::Active;
        dsApplication = true;
        apitest::LoginFixture::SetUp();
    }
    void Fresh()
    {
        ASSERT_NO_FATAL_FAILURE(Restart(true));
        h = Open();
        ASSERT_NO_FATAL_FAILURE(SetUpDsPin());
    }
    std::set<std::string> KeyObjects()
    {
        std::set<std::string> keys;
        std::istringstream lines(card->snapshot());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("KEY path=", 0) == 0)
                keys.insert(line.substr(4, line.find(' ', 4) - 4));
        return keys;
    }
};

TEST_P(InterruptedDsImport, TheSignatureApplicationsKeyObjectsStay)
{
    const Cut cut = GetParam();
    ASSERT_NO_FATAL_FAILURE(Fresh());
    card->setApduLog(true);
    card->clearApduLog();
    {
        dssign::DsKey reference;
        ASSERT_EQ(CKR_OK, dssign::ImportDsKey(h, UserPin(), dsPin, reference));
    }
    const std::vector<std::pair<int, int>> points = CutPoints(card->apduLog());
    card->setApduLog(false);
    ASSERT_FALSE(points.empty());
    for (const auto& point : points) {
        SCOPED_TRACE("DS import cut at INS " + HexOf(point.first) + ":" +
                     std::to_string(point.second));
        ASSERT_NO_FATAL_FAILURE(Fresh());
        const std::set<std::string> before = KeyObjects();
        if (cut == Cut::Drop)
            card->injectDrop(point.first, point.second);
        else
            card->injectStatus(point.first, point.second, 0x6F00);
        dssign::DsKey cutKey;
        card->setApduLog(true);
        card->clearApduLog();
        const CK_RV rv = dssign::ImportDsKey(h, UserPin(), dsPin, cutKey);
        ASSERT_TRUE(card->model().faults.empty()) << "the cut fell inside the call";
        // The next process reads the token.
        ASSERT_NO_FATAL_FAILURE(Restart(false));
        h = Open();
        ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
        Find(h, CKO_PRIVATE_KEY);
        ASSERT_EQ(CKR_OK, C_Logout(h));
        const std::set<std::string> after = KeyObjects();
        for (const std::string& key : before)
            EXPECT_EQ(1u, after.count(key)) << key << " went (the call answered " << rv << ")";
        // Nor was any tried: this card refuses a deletion of the application's key objects, so
        // an attempt shows only as a refused DELETE.
        for (const auto& entry : card->apduLog()) {
            const Bytes& c = entry.command;
            const Bytes& r = entry.response;
            const bool refusedDelete = c.size() >= 2 && c[0] == 0x00 && c[1] == 0xE4 &&
                                       r.size() >= 2 && r[r.size() - 2] == 0x69 &&
                                       r[r.size() - 1] == 0x82;
            EXPECT_FALSE(refusedDelete) << "a deletion the card refused was tried";
        }
        card->setApduLog(false);
    }
}

INSTANTIATE_TEST_SUITE_P(DsImport, InterruptedDsImport, BothCuts(), CutCaseName);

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
    return std::string(CutName(std::get<1>(info.param))) + std::to_string(std::get<0>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Commands, InterruptedInitAtEachCommand, EachEntryWithBothCuts(kInitShards),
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

INSTANTIATE_TEST_SUITE_P(Cuts, InterruptedPukSetUp, BothCuts(), CutCaseName);

} // namespace
