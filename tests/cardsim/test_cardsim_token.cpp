// The Token profile's variants answer as the card that creation leaves: the user's credentials by
// user key type, the DS application (also deactivated), the PIN history file and the SO's
// challenge-response key, each checked with the commands the library sends.
// DES_ecb_encrypt and DES_ecb3_encrypt are OpenSSL's older interface, kept as the oracle.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "TestHost.h"

#include <openssl/des.h>

#include <algorithm>

#include <string>

using namespace cardsim;
using namespace cardsim::test;

namespace {

// The host side of one card: selection, reads, the user's and the SO's proofs.
struct Host {
    CardSim& card;
    Bytes tx(const Bytes& a) { return card.transmit(a); }
    uint16_t sw(const Bytes& a) { return swOf(tx(a)); }
    uint16_t select(std::initializer_list<uint16_t> path)
    {
        return sw(apdu(0x80, 0xA4, 0x08, 0x00, ids(path)));
    }
    Bytes fcpOf(std::initializer_list<uint16_t> path)
    {
        return dataOf(tx(apdu(0x80, 0xA4, 0x08, 0x00, ids(path), 0)));
    }
    // The value of tag 85 in an FCP answer (empty when absent): the first four proprietary
    // bytes, the live counters (tries left | tries, unblocks used | unblocks), the PIN rules.
    static Bytes prop(const Bytes& fcp)
    {
        auto outer = parseTlvs(fcp);
        if (!outer || outer->empty())
            return {};
        auto in = parseTlvs((*outer)[0].value);
        const Tlv* p = in ? findTlv(*in, 0x85) : nullptr;
        return p ? p->value : Bytes{};
    }
    Bytes readAll(std::initializer_list<uint16_t> path)
    {
        EXPECT_EQ(select(path), 0x9000);
        Bytes all;
        for (unsigned off = 0;;) {
            Bytes r = tx(
                apdu(0x00, 0xB0, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), {}, 0));
            all = cat(all, dataOf(r));
            off += static_cast<unsigned>(dataOf(r).size());
            if (swOf(r) >> 8 != 0x61)
                break;
        }
        return all;
    }
    // Protected verification of the user PIN 0x20, as the library's secure verify sends it.
    uint16_t userPin(const Bytes& pin)
    {
        if (select({0x3F00, 0x0020}) != 0x9000)
            return 0x6A82;
        Bytes chal = dataOf(tx(hexBytes("00 84 00 00 08")));
        Bytes k = sub(crypto::sha1(pin), 0, 16);
        Bytes c1 = crypto::desEcb(k, Bytes(8, 0x5A), true), x = c1;
        for (size_t i = 0; i < 8; ++i)
            x[i] ^= chal[i];
        return sw(apdu(0x80, 0x20, 0x00, 0x00, cat(c1, crypto::desEcb(k, x, true))));
    }
    // Fingerprint verification of the selected key 0x23 with one finger's template.
    uint16_t finger(int n, const Bytes& tpl)
    {
        if (uint16_t s = select({0x3F00, 0x0023}); s != 0x9000)
            return s;
        Bytes in = cat(tlv(0x83, Bytes{static_cast<uint8_t>(n)}), tlv(0x81, tpl));
        return sw(apdu(0x00, 0x22, 0x00, 0x00, tlv(0x62, in)));
    }
    // An EF created in PRIVATE: allowed only to the user of the token's key type.
    uint16_t createInPrivate(uint16_t fid)
    {
        EXPECT_EQ(select({0x3F00, 0x3000, 0x3002}), 0x9000);
        return sw(apdu(0x00, 0xE0, 0x01, 0x00, createTemplate(fid, 8, {}, {}, kFree8)));
    }
    void clearUser()
    {
        EXPECT_EQ(sw(hexBytes("80 28 00 00 04 00 00 00 20")), 0x9000);
        EXPECT_EQ(sw(hexBytes("80 28 00 00 04 00 00 00 23")), 0x9000);
    }
};

// Settings items (tag, length, value) of a settings file.
std::map<unsigned, Bytes> settings(const Bytes& file)
{
    std::map<unsigned, Bytes> out;
    for (size_t i = 0; i + 3 <= file.size();) {
        unsigned tag = be16(&file[i]);
        size_t len = file[i + 2];
        out[tag] = sub(file, i + 3, len);
        i += 3 + len;
    }
    return out;
}

// The SO key's answer computed with OpenSSL's DES key schedules directly (single DES, two-key
// and three-key EDE), apart from the cipher interface the card itself uses.
Bytes openSslDes(const Bytes& key, const Bytes& block)
{
    DES_key_schedule k[3];
    for (size_t i = 0; i < 3; ++i) {
        DES_cblock part;
        std::copy_n(key.begin() + static_cast<std::ptrdiff_t>(8 * (i % (key.size() / 8))), 8, part);
        DES_set_key_unchecked(&part, &k[i]);
    }
    DES_cblock in, out;
    std::copy_n(block.begin(), 8, in);
    if (key.size() == 8)
        DES_ecb_encrypt(&in, &out, &k[0], DES_ENCRYPT);
    else
        DES_ecb3_encrypt(&in, &out, &k[0], &k[1], &k[2], DES_ENCRYPT);
    return Bytes(out, out + 8);
}

struct Variant {
    const char* name;
    uint8_t keyType;
    CardProfile::Ds ds;
    // What the user may use: PIN alone, finger alone, both together give PRIVATE.
    uint16_t pinAlone, fingerAlone, both;
    // 0x20, 0x23, 0x35, 0x24, 0x25 present
    bool k20, k23, k35, k24, k25;
};

const Variant kVariants[] = {
    {"pin", 1, CardProfile::Ds::None, 0x9000, 0x6A82, 0x9000, true, false, true, false, false},
    {"fingerOnly", 3, CardProfile::Ds::Active, 0x6A82, 0x9000, 0x9000, false, true, false, false,
     false},
    {"pinOrFinger", 4, CardProfile::Ds::Deactivated, 0x9000, 0x9000, 0x9000, true, true, true, true,
     false},
    {"pinAndFinger", 5, CardProfile::Ds::Active, 0x6982, 0x6982, 0x9000, true, true, true, false,
     true},
    {"pinWithDs", 1, CardProfile::Ds::Deactivated, 0x9000, 0x6A82, 0x9000, true, false, true, false,
     false},
};

class TokenVariant : public ::testing::TestWithParam<Variant> {
protected:
    CardProfile profile() const
    {
        CardProfile p;
        p.kind = CardProfile::Token;
        p.userKeyType = GetParam().keyType;
        p.ds = GetParam().ds;
        p.pinHistory = 5;
        return p;
    }
};

TEST_P(TokenVariant, UserCredentialsAndCompositesFollowTheKeyType)
{
    const Variant& v = GetParam();
    const CardProfile p = profile();
    CardSim card(p);
    Host h{card};
    struct {
        uint8_t k;
        bool present;
    } keys[] = {{0x20, v.k20}, {0x23, v.k23}, {0x35, v.k35}, {0x24, v.k24}, {0x25, v.k25},
                {0x10, true},  {0x02, true},  {0x30, true},  {0x32, true}};
    for (const auto& k : keys)
        EXPECT_EQ(h.select({0x3F00, k.k}), k.present ? 0x9000 : 0x6A82) << std::hex << int(k.k);

    // The settings the library reads back: the user key type and whether DS is supported.
    auto db = settings(h.readAll({0x3F00, 0x3000, 0xEEEE}));
    ASSERT_EQ(db[0x2C0].size(), 7u);
    EXPECT_EQ(db[0x2C0][6], v.keyType);
    EXPECT_EQ(db.count(0x2D3), v.ds != CardProfile::Ds::None ? 1u : 0u);
    // A finger stands for the protected authentication path in the token information.
    Bytes info = h.readAll({0x3F00, 0x3000, 0xC000});
    ASSERT_EQ(info.size(), 161u);
    EXPECT_EQ(info[97] & 0x01, v.keyType == 1 ? 0 : 1);

    // Each proof alone, then both, against the user rule of PRIVATE; a clear ends each.
    const Bytes tpl = p.fingers.begin()->second;
    const int fingerNo = p.fingers.begin()->first;
    uint16_t fid = 0x5001;
    if (v.k20) {
        EXPECT_EQ(h.userPin(p.userPin), 0x9000);
        EXPECT_EQ(h.createInPrivate(fid++), v.pinAlone);
        h.clearUser();
    } else {
        EXPECT_EQ(h.userPin(p.userPin), v.pinAlone);
    }
    if (v.k23) {
        EXPECT_EQ(h.finger(fingerNo, Bytes{'w', 'r', 'o', 'n', 'g'}), 0x63C9);
        EXPECT_EQ(h.finger(fingerNo, tpl), 0x9000);
        EXPECT_EQ(h.createInPrivate(fid++), v.fingerAlone);
        h.clearUser();
    } else {
        EXPECT_EQ(h.finger(fingerNo, tpl), v.fingerAlone);
    }
    if (v.k20) {
        EXPECT_EQ(h.userPin(p.userPin), 0x9000);
    }
    if (v.k23) {
        EXPECT_EQ(h.finger(fingerNo, tpl), 0x9000);
    }
    EXPECT_EQ(h.createInPrivate(fid++), v.both);
    // The user's rights on cardcf (SO, user or transport 2) follow the same proofs.
    Bytes name = Bytes{'c', 'a', 'r', 'd', 'c', 'f'};
    name.resize(16, 0);
    ASSERT_EQ(h.sw(apdu(0x80, 0xA4, 0x08, 0x00, cat(ids({0x3F00, 0x3000, 0x3003, 0x0000}), name))),
              0x9000);
    EXPECT_EQ(h.sw(apdu(0x00, 0xD6, 0x00, 0x04, Bytes{1, 0, 0, 0})), 0x9000);
    h.clearUser();
    EXPECT_EQ(h.sw(apdu(0x00, 0xD6, 0x00, 0x04, Bytes{2, 0, 0, 0})), 0x6982);
}

TEST_P(TokenVariant, DsApplicationAsCreationLeavesIt)
{
    const Variant& v = GetParam();
    CardProfile p = profile();
    CardSim card(p);
    Host h{card};
    if (v.ds == CardProfile::Ds::None) {
        EXPECT_EQ(h.select({0x3F00, 0x3000, 0x3004}), 0x6A82);
        EXPECT_EQ(h.select({0x3F00, 0x3000, 0x0050}), 0x6A82);
        return;
    }
    const bool off = v.ds == CardProfile::Ds::Deactivated;
    // A deactivated SSCD is selected all the same, with 62 83.
    EXPECT_EQ(h.select({0x3F00, 0x3000, 0x3004}), off ? 0x6283 : 0x9000);
    EXPECT_EQ(h.readAll({0x3F00, 0x3000, 0x3004, 0x4000}),
              hexBytes("00 01 FF 00 00 02 FF 00 00 21 FF 00"));
    struct {
        uint8_t k;
        uint16_t size;
        uint16_t container;
        const char* name;
    } dsKeys[] = {
        {0x01, 128, 0x8601, "ksp1"}, {0x02, 128, 0x8602, "ksp2"}, {0x21, 256, 0x8621, "ksp21"}};
    for (const auto& k : dsKeys) {
        Bytes fcp = h.fcpOf({0x3F00, 0x3000, 0x3004, k.k});
        EXPECT_EQ(Host::prop(fcp), hexBytes("05 04 20 00 AA 03")) << int(k.k);
        auto outer = parseTlvs(fcp);
        ASSERT_TRUE(outer && !outer->empty());
        auto in = parseTlvs((*outer)[0].value);
        const Tlv* size = in ? findTlv(*in, 0x80) : nullptr;
        ASSERT_TRUE(size && size->value.size() == 2);
        EXPECT_EQ(be16(size->value.data()), k.size);
        // The container: object header with its own file id, the value parts sized for the key.
        Bytes c = h.readAll({0x3F00, 0x3000, 0x3004, k.container});
        ASSERT_GT(c.size(), 200u);
        EXPECT_EQ(sub(c, 0, 4), (Bytes{0x00, 0x86, 0x86, k.k}));
        EXPECT_EQ(be16(&c[4]) + 4u, c.size());
        // CKA_VALUE: 10 81|82 modulus of zeros, 11 81 08 eight zeros.
        EXPECT_EQ(sub(c, 159, 3), hexBytes("00 11 10"));
        EXPECT_EQ(be16(&c[162]), k.size == 128 ? 142 : 271);
        EXPECT_EQ(sub(c, 164, 4),
                  k.size == 128 ? hexBytes("10 81 80 00") : hexBytes("10 82 01 00"));
    }
    // The composite DS PIN or PUK in the SSCD itself; the codes' PIN objects in P11.
    EXPECT_EQ(Host::prop(h.fcpOf({0x3F00, 0x3000, 0x3004, 0x0042})), hexBytes("00 01 0F 00 AA 03"));
    EXPECT_EQ(Host::prop(h.fcpOf({0x3F00, 0x3000, 0x0051})),
              hexBytes(off ? "80 01 00 00 03 00 04 FF 00 00 00 00 00 FF FF"
                           : "80 01 00 00 33 00 04 FF 00 00 00 00 00 FF FF"));

    // Activation as the library does it: verify 0x50, select SSCD, ACTIVATE; afterwards the
    // deactivation code answers blocked on the deactivated card, tries left on the active one.
    ASSERT_EQ(h.select({0x3F00, 0x3000, 0x0050}), 0x9000);
    EXPECT_EQ(h.sw(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'9', '9'})), 0x63C2);
    EXPECT_EQ(h.sw(apdu(0x00, 0x20, 0x00, 0x00, p.activationCode)), 0x9000);
    h.select({0x3F00, 0x3000, 0x3004});
    if (off) {
        EXPECT_EQ(h.sw(hexBytes("00 44 00 00")), 0x9000);
        EXPECT_EQ(h.select({0x3F00, 0x3000, 0x3004}), 0x9000);
    }
    ASSERT_EQ(h.select({0x3F00, 0x3000, 0x0051}), 0x9000);
    EXPECT_EQ(h.sw(apdu(0x00, 0x20, 0x00, 0x00, p.deactivationCode)), off ? 0x6983 : 0x9000);
    if (!off) {
        // Deactivation with the code (parent-DF key 0x51 of the SSCD rule).
        h.select({0x3F00, 0x3000, 0x3004});
        EXPECT_EQ(h.sw(hexBytes("00 04 00 00")), 0x9000);
        EXPECT_EQ(h.select({0x3F00, 0x3000, 0x3004}), 0x6283);
    }
}

TEST_P(TokenVariant, StrictCardFindsNoViolationInTheProfilesOwnFlows)
{
    // The same flows on a lenient card record every rule that a strict card would refuse.
    const Variant& v = GetParam();
    CardProfile p = profile();
    CardSim card(p);
    card.setStrict(false);
    Host h{card};
    if (v.k20) {
        ASSERT_EQ(h.userPin(p.userPin), 0x9000);
    }
    if (v.k23) {
        ASSERT_EQ(h.finger(p.fingers.begin()->first, p.fingers.begin()->second), 0x9000);
    }
    EXPECT_EQ(h.createInPrivate(0x5001), 0x9000);
    for (auto path : {std::initializer_list<uint16_t>{0x3F00, 0x3000, 0xC000},
                      {0x3F00, 0x3000, 0xEEEE},
                      {0x3F00, 0x3000, 0xB000},
                      {0x3F00, 0x3000, 0x3001, 0x867F},
                      {0x3F00, 0x3000, 0x3003, 0x4000}})
        EXPECT_FALSE(h.readAll(path).empty());
    if (v.ds != CardProfile::Ds::None) {
        h.readAll({0x3F00, 0x3000, 0x3004, 0x4000});
        h.readAll({0x3F00, 0x3000, 0x3004, 0x8601});
    }
    EXPECT_TRUE(card.acViolations().empty()) << card.acViolations().front();
}

TEST_P(TokenVariant, ImageKeepsTheVariant)
{
    // A saved card (nimba-cardsim --image) comes back as the same variant: fingers, the DS
    // state, the SO key and the history all survive the image.
    const Variant& v = GetParam();
    CardProfile p = profile();
    p.soChallengeKey = hexBytes("0123456789ABCDEF FEDCBA9876543210 89ABCDEF01234567");
    CardSim card(p);
    const std::string image = writeImage(card.model(), true);
    CardSim back;
    ASSERT_TRUE(readImage(back.model(), image));
    EXPECT_EQ(writeImage(back.model(), true), image);
    EXPECT_EQ(back.snapshot(), card.snapshot());
    Host h{back};
    if (v.k23) {
        EXPECT_EQ(h.finger(p.fingers.begin()->first, p.fingers.begin()->second), 0x9000);
    }
    if (v.ds != CardProfile::Ds::None) {
        EXPECT_EQ(h.select({0x3F00, 0x3000, 0x3004}),
                  v.ds == CardProfile::Ds::Deactivated ? 0x6283 : 0x9000);
    }
    ASSERT_EQ(h.select({0x3F00, 0x0010}), 0x9000);
    Bytes chal = dataOf(h.tx(hexBytes("00 84 00 00 08")));
    EXPECT_EQ(h.sw(apdu(0x80, 0x82, 0x00, 0x00, openSslDes(p.soChallengeKey, chal))), 0x9000);
}

INSTANTIATE_TEST_SUITE_P(Variants, TokenVariant, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TokenProfile, PinHistoryIsARecordFileWithTheUserPinsDigest)
{
    struct {
        uint8_t keyType, records;
        uint16_t count; // records in use
    } cases[] = {{1, 5, 1}, {4, 10, 1}, {3, 5, 0}, {1, 0, 0}};
    for (const auto& c : cases) {
        CardProfile p;
        p.kind = CardProfile::Token;
        p.userKeyType = c.keyType;
        p.pinHistory = c.records;
        CardSim card(p);
        Host h{card};
        SCOPED_TRACE(testing::Message() << int(c.keyType) << "/" << int(c.records));
        if (c.records == 0) {
            EXPECT_EQ(h.select({0x3F00, 0x3000, 0xB000}), 0x6A82);
            continue;
        }
        // The history is the SO's or the user's alone, for reading too (EF rule 7).
        ASSERT_EQ(h.select({0x3F00, 0x3000, 0xB000}), 0x9000);
        EXPECT_EQ(h.sw(apdu(0x00, 0xB0, 0x00, 0x00, {}, 0)), 0x6982);
        if (c.keyType == 3) {
            ASSERT_EQ(h.finger(p.fingers.begin()->first, p.fingers.begin()->second), 0x9000);
        } else {
            ASSERT_EQ(h.userPin(p.userPin), 0x9000);
        }
        Bytes hist = h.readAll({0x3F00, 0x3000, 0xB000});
        ASSERT_EQ(hist.size(), 6u + 20u * c.records);
        // Record size 20, append position and count.
        EXPECT_EQ(sub(hist, 0, 6), (Bytes{0x00, 0x14, 0x00, static_cast<uint8_t>(c.count), 0x00,
                                          static_cast<uint8_t>(c.count)}));
        EXPECT_EQ(sub(hist, 6, 20), c.count ? crypto::sha1(p.userPin) : Bytes(20, 0));
        // The user PIN rules keep as many past PINs as the file holds.
        auto db = settings(h.readAll({0x3F00, 0x3000, 0xEEEE}));
        ASSERT_EQ(db[0x2C2].size(), 10u);
        EXPECT_EQ(db[0x2C2][9], c.records);
        h.clearUser();
        ASSERT_EQ(h.select({0x3F00, 0x3000, 0xB000}), 0x9000);
        EXPECT_EQ(h.sw(apdu(0x00, 0xD6, 0x00, 0x06, Bytes(20, 1))), 0x6982);
    }
}

TEST(TokenProfile, SoChallengeResponseKeyAnswersAsOpenSslDes)
{
    const Bytes keys[] = {hexBytes("133457799BBCDFF1"),
                          hexBytes("0123456789ABCDEF FEDCBA9876543210"),
                          hexBytes("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123")};
    for (const Bytes& key : keys) {
        SCOPED_TRACE(key.size());
        CardProfile p;
        p.kind = CardProfile::Token;
        p.soChallengeKey = key;
        CardSim card(p);
        Host h{card};
        // A DES key object of class 10 with the SO's condition; a PIN verification is refused.
        Bytes fcp = h.fcpOf({0x3F00, 0x0010});
        EXPECT_EQ(Host::prop(fcp), hexBytes("81 01 10 00 AA 03"));
        EXPECT_EQ(h.sw(apdu(0x00, 0x20, 0x00, 0x00, p.soPin)), 0x6981);
        auto db = settings(h.readAll({0x3F00, 0x3000, 0xEEEE}));
        EXPECT_EQ(db[0x2C0][5], 1); // key option: the SO credential is a key
        // Without the SO nothing is created in P11.
        ASSERT_EQ(h.select({0x3F00, 0x3000}), 0x9000);
        EXPECT_EQ(h.sw(apdu(0x00, 0xE0, 0x01, 0x00, createTemplate(0x5A01, 4, {}, {}, kFree8))),
                  0x6982);
        // A wrong answer counts down, the right one (the challenge in ECB) authenticates.
        ASSERT_EQ(h.select({0x3F00, 0x0010}), 0x9000);
        Bytes chal = dataOf(h.tx(hexBytes("00 84 00 00 08")));
        ASSERT_EQ(chal.size(), 8u);
        Bytes wrong = openSslDes(key, chal);
        wrong[0] ^= 0x01;
        EXPECT_EQ(h.sw(apdu(0x80, 0x82, 0x00, 0x00, wrong)), 0x63C9);
        chal = dataOf(h.tx(hexBytes("00 84 00 00 08")));
        EXPECT_EQ(h.sw(apdu(0x80, 0x82, 0x00, 0x00, openSslDes(key, chal))), 0x9000);
        EXPECT_TRUE(card.model().isVerified(card.model().mf(), 0x10));
        ASSERT_EQ(h.select({0x3F00, 0x3000}), 0x9000);
        EXPECT_EQ(h.sw(apdu(0x00, 0xE0, 0x01, 0x00, createTemplate(0x5A01, 4, {}, {}, kFree8))),
                  0x9000);
        // The same challenge cannot be answered twice.
        ASSERT_EQ(h.select({0x3F00, 0x0010}), 0x9000);
        EXPECT_EQ(h.sw(apdu(0x80, 0x82, 0x00, 0x00, openSslDes(key, chal))), 0x6985);
    }
}

TEST(TokenProfile, TypeOneTokenCarriesTheObjectsCreationSends)
{
    // The proprietary bytes of the type-1 token as the library's create commands send them:
    // tickets on the SO PIN and the transport-2 code, protected verify on the user PIN.
    CardProfile p;
    p.kind = CardProfile::Token;
    CardSim card(p);
    Host h{card};
    struct {
        uint16_t k;
        const char* prop;
    } cases[] = {
        {0x10, "80 01 00 00 AA 03 04 FF 00 00 00 00 00 FF FF"},
        {0x20, "C0 01 00 00 AA 0A 04 FF 00 00 00 00 00 FF FF"},
        {0x02, "80 01 00 00 33 00 04 FF 00 00 00 00 00 FF FF"},
        {0x30, "00 01 0F 00 AA 03"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Host::prop(h.fcpOf({0x3F00, c.k})), hexBytes(c.prop)) << std::hex << c.k;
    // The snapshot lists the SO PIN with its tries and hides its value.
    const std::string snap = card.snapshot();
    EXPECT_NE(snap.find("KEY path=3F00/0010 kind=pin"), std::string::npos);
    EXPECT_NE(snap.find("tries=10/10 unblocks=0/3 value=<8>"), std::string::npos);
    EXPECT_EQ(snap.find("3837363534333231"), std::string::npos);
}

} // namespace
