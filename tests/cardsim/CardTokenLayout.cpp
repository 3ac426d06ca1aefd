// The layout of an initialised PKCS#11 token (CardProfile::Token), built node by node the way the
// library's card creation leaves it: the same key objects with the same proprietary bytes and
// security attributes, the same DFs and files in the order creation makes them, and the settings
// files that make the library read back the profile's choices (user key type, DS application,
// PIN history).
#include "CardSim.h"

#include <cstdio>

namespace cardsim {

namespace {

// Security attributes of the encodings the token uses (EF 8 bytes, DF 12, key objects 14).
const Bytes kEf1 = Bytes(8, 0x00);
const Bytes kEf5 = hexBytes("00 00 00 30 00 30 00 30");
const Bytes kEf6 = hexBytes("00 00 00 32 00 32 00 32");
const Bytes kEf7 = hexBytes("00 30 00 30 00 30 00 30");
const Bytes kEf8 = hexBytes("00 00 00 10 00 10 00 10");
const Bytes kEf9 = hexBytes("00 00 00 00 00 FF 00 00");
const Bytes kDf0 = hexBytes("00 00 00 00 00 FF 00 10 00 00 00 10");
const Bytes kDf2 = hexBytes("00 10 00 10 00 FF 00 10 00 00 00 10");
const Bytes kDf3 = hexBytes("00 30 00 30 00 FF 00 30 00 00 00 FF");
const Bytes kDf6 = hexBytes("00 10 00 FF 00 10 00 10 01 50 01 51");
const Bytes kDf7 = hexBytes("00 10 00 FF 00 10 00 10 01 50 00 FF");
const Bytes kKo2 = hexBytes("00 FF 00 10 00 FF 00 10 00 FF 00 FF 00 00");
const Bytes kKo12 = hexBytes("00 00 00 FF 00 FF 00 10 00 00 00 00 00 00");
const Bytes kKo17 = hexBytes("00 FF 00 FF 00 FF 00 10 00 FF 00 FF 00 00");
const Bytes kKo18 = hexBytes("80 00 C2 40 00 FF 00 10 82 40 00 FF C2 40");

// The profile's database: 10 user PIN tries, 10 unblocks, 10 SO tries.
constexpr uint8_t kUserTries = 10, kUserUnblocks = 10, kSoTries = 10;
// The fingerprint matcher's name that the creation of the fingerprint key writes.
const char kBioAlgorithm[] = "NimbaBio Matcher 2.0";

// The key object that stands for the user: the user PIN, the fingerprint key or a composite.
uint8_t userCond(uint8_t keyType)
{
    switch (keyType) {
    case 3:
        return 0x23;
    case 4:
        return 0x24;
    case 5:
        return 0x25;
    default:
        return 0x20;
    }
}

Node* addEF(CardModel& m, Node& df, uint16_t fid, const std::string& name, const Bytes& sec,
            const Bytes& data)
{
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::EF;
    n->fid = fid;
    n->name.assign(name.begin(), name.end());
    n->sec = sec;
    n->data = data;
    n->lcs = 0x04;
    return m.addNode(df, std::move(n));
}

Node* addDF(CardModel& m, Node& parent, uint16_t fid, const std::string& name, const Bytes& sec)
{
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::DF;
    n->fid = fid;
    n->name.assign(name.begin(), name.end());
    n->sec = sec;
    n->lcs = 0x04;
    return m.addNode(parent, std::move(n));
}

// A key object as a CREATE with this proprietary information makes it: tries and unblocks from
// the two nibbles of its byte 4, the size field the value's length.
Node* addKey(CardModel& m, Node& df, uint8_t k, const Bytes& prop, const Bytes& sec,
             const Bytes& value)
{
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::Key;
    n->fid = k;
    n->sizeField = static_cast<uint16_t>(value.size());
    n->sec = sec;
    n->lcs = 0x04;
    n->key.number = k;
    n->key.kind = keyKindFromProp(prop);
    n->key.prop = prop;
    n->key.value = value;
    n->key.maxTries = n->key.remaining = prop[4] >> 4;
    n->key.maxUnblocks = prop[4] & 0x0F;
    return m.addNode(df, std::move(n));
}

// A PIN object: 01 00 00, tries and second value as nibbles, then the restriction bytes 0-5 and
// 7-9 of a ten-byte rule record. First byte 80 (ticket) or C0 (ticket and protected verify).
Bytes pinProp(uint8_t first, uint8_t tries, uint8_t second, const Bytes& rules10)
{
    Bytes p{first, 0x01, 0x00, 0x00, static_cast<uint8_t>((tries & 0x0F) << 4 | (second & 0x0F))};
    p = cat(p, sub(rules10, 0, 6));
    return cat(p, sub(rules10, 7, 3));
}

Node* addLogical(CardModel& m, Node& df, uint8_t k, const Bytes& expr, const Bytes& sec)
{
    return addKey(m, df, k, hexBytes("00 01 0F 00 A3"), sec, expr);
}

Bytes padded(const std::string& s, size_t n, char fill)
{
    Bytes b(s.begin(), s.end());
    b.resize(n, static_cast<uint8_t>(fill));
    return b;
}

void le32(Bytes& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

void item(Bytes& db, uint16_t tag, const Bytes& value)
{
    put16(db, tag);
    db.push_back(static_cast<uint8_t>(value.size()));
    db = cat(db, value);
}

bool dsCodes(const CardProfile& p)
{
    return !p.activationCode.empty() && !p.deactivationCode.empty();
}

// Settings file EEEE: PIN policy 704 (user tries, unblocks, SO tries, key option, user key
// type) and card type 705; with a PIN history the user PIN rules 706 (4 to 16 characters,
// `pinHistory` past PINs kept); with the DS application its record 723.
Bytes settingsEEEE(const CardProfile& p)
{
    Bytes db;
    item(db, 0x2C0,
         Bytes{0x00, 0x00, kUserTries, kUserUnblocks, kSoTries,
               static_cast<uint8_t>(p.soChallengeKey.empty() ? 0 : 1), p.userKeyType});
    item(db, 0x2C1, Bytes{0x01});
    if (p.pinHistory)
        item(db, 0x2C2, Bytes{0x00, 0x04, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, p.pinHistory});
    if (p.ds != CardProfile::Ds::None) {
        Bytes ds(63, 0);
        ds[0] = 1;
        ds[1] = p.dsKeys1024;
        ds[2] = p.dsKeys2048;
        ds[3] = 16, ds[4] = 6;   // DS PIN: at most 16, at least 6 characters
        ds[13] = 3, ds[14] = 3;  // DS PIN: unblocks, tries
        ds[15] = 16, ds[16] = 8; // DS PUK: at most 16, at least 8 characters
        ds[25] = 0, ds[26] = 3;  // DS PUK: unblocks, tries
        auto code = [&](size_t off, const Bytes& c) {
            std::copy(c.begin(),
                      c.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(c.size(), 16)),
                      ds.begin() + static_cast<std::ptrdiff_t>(off));
            ds[off + 16] = static_cast<uint8_t>(std::min<size_t>(c.size(), 16));
        };
        code(29, p.activationCode);
        code(46, p.deactivationCode);
        item(db, 0x2D3, ds);
    }
    return db;
}

// The container object of a DS key (file 86kk in SSCD): the object-file header, the attribute
// records of an empty data object with a 64-byte label and a 40-byte object id of zeros, the
// value parts (modulus of zeros, 8 bytes of zeros), cache counter 0.
Bytes dsContainer(uint16_t fid, size_t modulusLength)
{
    auto record = [](Bytes& out, uint16_t type, uint8_t flag, size_t len) {
        put16(out, type);
        out.push_back(flag);
        put16(out, static_cast<unsigned>(len));
    };
    Bytes o{0x00, static_cast<uint8_t>(fid >> 8)};
    put16(o, fid);
    put16(o, 0);
    o.push_back(0x0A);
    record(o, 0x8013, 0x10, 20);
    o.resize(o.size() + 20, 0x00);
    record(o, 0x0000, 0x00, 4);
    o.resize(o.size() + 4, 0x00);
    record(o, 0x0001, 0x00, 1);
    o.push_back(0x01);
    record(o, 0x0002, 0x00, 1);
    o.push_back(0x00);
    record(o, 0x0003, 0x10, 64);
    o.resize(o.size() + 64, 0x00);
    record(o, 0x0010, 0x10, 0);
    o.resize(o.size() + 32, 0xFF);
    // The value parts always carry a long-form length (81 n or 82 hi lo).
    auto longForm = [](uint8_t tag, size_t n) {
        Bytes v{tag};
        if (n < 256) {
            v.push_back(0x81);
            v.push_back(static_cast<uint8_t>(n));
        } else {
            v.push_back(0x82);
            put16(v, static_cast<unsigned>(n));
        }
        v.resize(v.size() + n, 0x00);
        return v;
    };
    const Bytes value = cat(longForm(0x10, modulusLength), longForm(0x11, 8));
    record(o, 0x0011, 0x10, value.size());
    o = cat(o, value);
    record(o, 0x0012, 0x10, 40);
    o.resize(o.size() + 40, 0x00);
    record(o, 0x0170, 0x00, 1);
    o.push_back(0x01);
    record(o, 0x8010, 0x00, 1);
    o.push_back(0x00);
    o[4] = static_cast<uint8_t>(o.size() >> 8);
    o[5] = static_cast<uint8_t>(o.size());
    o.resize(o.size() + 4, 0x00);
    return o;
}

std::string kspName(uint8_t k)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, k < 0x20 ? "ksp%x" : "ksp%02x", k);
    return buf;
}

// The DS application: SSCD DF with the composite 0x42, the empty DS keys with their container
// files and the existence map.
void buildSscd(CardModel& m, Node& p11, const CardProfile& p)
{
    Node* sscd = addDF(m, p11, 0x3004, "SSCD", dsCodes(p) ? kDf6 : kDf7);
    sscd->active = p.ds != CardProfile::Ds::Deactivated;
    addLogical(m, *sscd, 0x42, hexBytes("E3 0A 89 02 02 40 89 02 02 41 88 00"), kKo12);
    Bytes existmap;
    auto dsKey = [&](uint8_t k, uint16_t modulusLength) {
        Node* key = addKey(m, *sscd, k, hexBytes("05 04 20 00 A3"), kKo18, {});
        key->sizeField = modulusLength;
        const uint16_t fid = static_cast<uint16_t>(0x8600 | k);
        addEF(m, *sscd, fid, kspName(k), kEf9, dsContainer(fid, modulusLength));
        existmap = cat(existmap, Bytes{0x00, k, 0xFF, 0x00});
    };
    for (uint8_t i = 1; i <= std::min<uint8_t>(p.dsKeys1024, 30); ++i)
        dsKey(i, 128);
    for (uint8_t j = 1; j <= std::min<uint8_t>(p.dsKeys2048, 30); ++j)
        dsKey(static_cast<uint8_t>(0x20 + j), 256);
    if (!existmap.empty())
        addEF(m, *sscd, 0x4000, "existmap", kEf1, existmap);
}

} // namespace

void buildToken(CardModel& m, const CardProfile& p)
{
    Node& mf = m.mf();
    const uint8_t kt = p.userKeyType;
    const bool pin = kt != 3, bio = kt != 1;
    addEF(m, mf, 0x1001, "CACHE", kEf1, Bytes(4, 0));

    // PIN rules as the database gives them: its defaults (4 to 255 characters, no further
    // rule) where it has no rules item, so always for the SO; 4 to 16 for the user with 706.
    const Bytes defaultRules = hexBytes("04 FF 00 00 00 00 00 00 FF FF");
    const Bytes userRules = p.pinHistory ? hexBytes("04 10 00 00 00 00 00 00 FF FF") : defaultRules;

    // The SO: a PIN (ticket kind) or a challenge-response DES key, both with condition type 2.
    if (p.soChallengeKey.empty())
        addKey(m, mf, 0x10, pinProp(0x80, kSoTries, 3, defaultRules), kKo2, p.soPin);
    else
        addKey(m, mf, 0x10,
               Bytes{0x81, 0x01, 0x10, 0x00, static_cast<uint8_t>((kSoTries & 0x0F) << 4 | 3)},
               kKo2, p.soChallengeKey);

    // The user credentials: the user PIN (protected verify) and the fingerprint key.
    if (pin) {
        const uint8_t forPin = kt == 1 ? 0x30 : 0x35;
        addKey(m, mf, 0x20, pinProp(0xC0, kUserTries, kUserUnblocks, userRules),
               Bytes{0x00, 0xFF, 0xC0, forPin, 0x00, 0xFF, 0x00, 0x10, 0x00, 0xFF, 0x00,
                     static_cast<uint8_t>(kUserUnblocks == 0xFF ? 0xFF : 0x10), 0x00, 0x00},
               p.userPin);
    }
    if (bio) {
        // No biometric unblock limit in the profile's database: Y of the condition is 10.
        Node* f =
            addKey(m, mf, 0x23,
                   Bytes{0x80, 0x01, 0x01, 0x00, static_cast<uint8_t>((kUserTries & 0x0F) << 4)},
                   hexBytes("00 00 C0 10 00 FF 00 10 00 FF 00 10 00 00"), {});
        f->key.bioName.assign(kBioAlgorithm, kBioAlgorithm + sizeof kBioAlgorithm - 1);
        f->key.fingers = p.fingers;
    }
    addKey(m, mf, 0x02, pinProp(0x80, 3, 0, defaultRules), kKo12, p.transport2Code);

    // The composites.
    const uint8_t u = userCond(kt);
    if (pin)
        addLogical(m, mf, 0x35, hexBytes("E3 0A 89 02 00 10 89 02 00 20 88 00"), kKo12);
    const char* soOrUser[] = {
        "E3 0A 89 02 00 10 89 02 00 20 88 00",
        "E3 0A 89 02 00 10 89 02 00 23 88 00",
        "E3 10 89 02 00 10 89 02 00 20 89 02 00 23 88 00 88 00",
        "E3 10 89 02 00 10 89 02 00 20 89 02 00 23 87 00 88 00",
    };
    const char* soOrUserOrTransport2[] = {
        "E3 10 89 02 00 10 89 02 00 20 89 02 00 02 88 00 88 00",
        "E3 10 89 02 00 10 89 02 00 23 89 02 00 02 88 00 88 00",
        "E3 16 89 02 00 10 89 02 00 20 89 02 00 23 89 02 00 02 88 00 88 00 88 00",
        "E3 16 89 02 00 10 89 02 00 02 89 02 00 20 89 02 00 23 87 00 88 00 88 00",
    };
    const size_t row = kt == 1 ? 0 : static_cast<size_t>(kt - 2);
    addLogical(m, mf, 0x30, hexBytes(soOrUser[row]), kKo12);
    addLogical(m, mf, 0x32, hexBytes(soOrUserOrTransport2[row]), kKo12);
    if (kt == 4)
        addLogical(m, mf, 0x24, hexBytes("E3 0A 89 02 00 20 89 02 00 23 88 00"), kKo12);
    if (kt == 5)
        addLogical(m, mf, 0x25, hexBytes("E3 0A 89 02 00 20 89 02 00 23 87 00"), kKo12);

    // The PKCS#11 DF with the DS codes, PUBLIC, PRIVATE, MD and the SSCD DF.
    Node* p11 = addDF(m, mf, 0x3000, "ZETPKCS", kDf2);
    const bool ds = p.ds != CardProfile::Ds::None;
    if (ds && dsCodes(p)) {
        const Bytes codeRules = hexBytes("04 FF 00 00 00 00 00 00 FF FF");
        addKey(m, *p11, 0x50, pinProp(0x80, 3, 0, codeRules), kKo17, p.activationCode);
        Node* off =
            addKey(m, *p11, 0x51, pinProp(0x80, 3, 0, codeRules), kKo17, p.deactivationCode);
        // Deactivating presents three wrong codes to 0x51 after its use: it is blocked.
        if (p.ds == CardProfile::Ds::Deactivated)
            off->key.remaining = 0;
    }
    Node* pub = addDF(m, *p11, 0x3001, "PUBLIC", kDf0);
    Bytes cmap = hexBytes("00 86 86 7F 02 7F 0A 80 13 10 00 14");
    cmap.resize(32, 0);
    cmap = cat(
        cmap,
        hexBytes(
            "00 00 00 00 04 00 00 00 00  00 01 00 00 01 01  00 02 00 00 01 00  00 03 10 00 00"));
    cmap.resize(cmap.size() + 64, 0xFF);
    cmap = cat(cmap, hexBytes("00 10 10 00 00"));
    cmap.resize(cmap.size() + 32, 0xFF);
    cmap = cat(cmap, hexBytes("00 11 10 01 C2"));
    cmap.resize(cmap.size() + 450, 0x00);
    cmap = cat(cmap, hexBytes("00 12 10 00 00"));
    cmap.resize(cmap.size() + 8, 0xFF);
    cmap = cat(cmap, hexBytes("01 70 00 00 01 01  80 10 00 00 01 00  00 00 00 00"));
    Bytes h = crypto::sha1(cmap);
    std::copy(h.begin(), h.end(), cmap.begin() + 12);
    addEF(m, *pub, 0x867F, "cmapfile", kEf5, cmap);
    // PRIVATE ends with DF type 1 for the user key type.
    Node* priv = addDF(m, *p11, 0x3002, "PRIVATE",
                       Bytes{0x00, u, 0x00, u, 0x00, 0xFF, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10});
    if (p.eccKeyObject) {
        // Flags 03 (ECC), key type 0C, key class 30: a 256-bit private key without components.
        Node* ecc = addKey(
            m, *priv, 0x42, hexBytes("03 0C 30 00 A3"),
            Bytes{0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, u, 0x00, u, 0x00, 0x00, 0x00, u}, {});
        ecc->key.maxTries = ecc->key.remaining = 0;
        ecc->key.maxUnblocks = 0;
        ecc->sizeField = 32;
    }
    Node* md = addDF(m, *p11, 0x3003, "MD", kDf3);
    addEF(m, *md, 0x4000, "cardid", kEf8,
          cat(hexBytes("00 10 4B 4F 52 56 45 4C 53 4E"), crypto::random(8)));
    addEF(m, *md, 0x4001, "cardcf", kEf6, hexBytes("00 06 00 00 00 00 00 00"));
    addEF(m, *md, 0x4002, "cardapps", kEf5, hexBytes("00 08 6D 73 63 70 00 00 00 00"));
    addDF(m, *md, 0x3005, "mscp", kDf3);
    if (ds)
        buildSscd(m, *p11, p);

    // What the engine writes after the layout: token information, settings, PIN history.
    Bytes info(161, 0);
    auto put = [&](size_t off, const Bytes& b) {
        std::copy(b.begin(), b.end(), info.begin() + static_cast<std::ptrdiff_t>(off));
    };
    put(0, padded(p.label, 32, ' '));
    put(32, padded("Korvel Smartcard Solutions", 32, ' '));
    put(64, padded("Calvorant", 16, ' '));
    std::string serialHex;
    for (uint8_t b : sub(m.serial, 0, 8)) {
        char hx[3];
        std::snprintf(hx, sizeof hx, "%02X", b);
        serialHex += hx;
    }
    put(80, padded(serialHex, 16, ' '));
    // RNG, login required, user PIN set, initialised; a protected authentication path when the
    // user proves identity with a finger.
    le32(info, 96, 0x1 | 0x4 | 0x8 | 0x400 | (bio ? 0x100 : 0));
    le32(info, 116, 16);
    le32(info, 120, 4);
    for (size_t off : {124u, 128u, 132u, 136u})
        le32(info, off, 0xFFFFFFFFu);
    put(140, Bytes{1, 0, 1, 0});
    put(144, padded("", 16, ' '));
    info[160] = 0x01;
    addEF(m, *p11, 0xC000, "TokenInfo", kEf5, info);
    addEF(m, *p11, 0xEEEE, "EEEE", kEf5, settingsEEEE(p));
    // Must-change 708 cleared; the user PIN's start date 711, which every PIN change rewrites in
    // place (a card the library sets up holds it, and the file has no room to grow).
    addEF(m, *p11, 0xEEEF, "EEEF", kEf5, hexBytes("02 C4 01 00 02 C7 08 32 30 32 36 30 31 30 31"));
    // Default finger 720 = none.
    addEF(m, *p11, 0xEEED, "EEED", kEf5, hexBytes("02 D0 01 64"));
    if (p.pinHistory) {
        // Record file: record size 20, append position and count 1 with the user PIN's SHA-1
        // (the PIN set after creation), the other records zero.
        Bytes hist = hexBytes("00 14 00 00 00 00");
        hist.resize(6 + size_t{p.pinHistory} * 20, 0x00);
        if (pin) {
            hist[3] = 1, hist[5] = 1;
            Bytes d = crypto::sha1(p.userPin);
            std::copy(d.begin(), d.end(), hist.begin() + 6);
        }
        addEF(m, *p11, 0xB000, "UserHist", kEf7, hist);
    }
    addEF(m, mf, 0x1000, "Verification", kEf1, Bytes{0x04});
}

} // namespace cardsim
