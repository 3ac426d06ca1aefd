// Card profiles (factory, administrator, empty) and the text image used for persistence,
// snapshots and diffs.
#include "CardSim.h"

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

namespace cardsim {

namespace {

const char* kindName(KeyKind k)
{
    switch (k) {
    case KeyKind::Pin:
        return "pin";
    case KeyKind::Logical:
        return "logical";
    case KeyKind::Des:
        return "des";
    case KeyKind::Aes:
        return "aes";
    case KeyKind::RsaPublic:
        return "rsa-public";
    case KeyKind::RsaPrivate:
        return "rsa-private";
    case KeyKind::Bio:
        return "bio";
    case KeyKind::Ecc:
        return "ecc";
    case KeyKind::None:
        break;
    }
    return "none";
}

KeyKind kindFromName(const std::string& s)
{
    for (KeyKind k : {KeyKind::Pin, KeyKind::Logical, KeyKind::Des, KeyKind::Aes,
                      KeyKind::RsaPublic, KeyKind::RsaPrivate, KeyKind::Bio, KeyKind::Ecc})
        if (s == kindName(k))
            return k;
    return KeyKind::None;
}

// Card images write bytes as unbroken upper-case digits.
constexpr HexForm kImageHex{""};

std::string fidText(uint16_t fid)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", fid);
    return buf;
}

// A secret as it may appear in a snapshot: its length only.
std::string secret(const Bytes& b, bool secrets)
{
    return secrets ? hexString(b, kImageHex) : "<" + std::to_string(b.size()) + ">";
}

void writeNode(std::ostringstream& o, const Node& n, const std::string& parentPath, bool secrets)
{
    std::string path = parentPath.empty() ? fidText(n.fid) : parentPath + "/" + fidText(n.fid);
    char lcs[4];
    std::snprintf(lcs, sizeof lcs, "%02X", n.lcs);
    switch (n.kind) {
    case NodeKind::DF:
        o << "DF path=" << path << " name=" << hexString(n.name, kImageHex)
          << " sec=" << hexString(n.sec, kImageHex) << " lcs=" << lcs
          << " active=" << (n.active ? 1 : 0) << " size=" << n.sizeField << "\n";
        break;
    case NodeKind::EF:
        o << "EF path=" << path << " name=" << hexString(n.name, kImageHex)
          << " sec=" << hexString(n.sec, kImageHex) << " lcs=" << lcs
          << " data=" << hexString(n.data, kImageHex) << "\n";
        break;
    case NodeKind::Key: {
        const KeyObject& k = n.key;
        o << "KEY path=" << path << " kind=" << kindName(k.kind)
          << " name=" << hexString(n.name, kImageHex) << " prop=" << hexString(k.prop, kImageHex)
          << " sec=" << hexString(n.sec, kImageHex) << " lcs=" << lcs << " size=" << n.sizeField
          << " tries=" << int(k.remaining) << "/" << int(k.maxTries)
          << " unblocks=" << int(k.usedUnblocks) << "/" << int(k.maxUnblocks);
        if (k.kind != KeyKind::Logical)
            o << " value=" << secret(k.value, secrets);
        else
            o << " value=" << hexString(k.value, kImageHex);
        if (!k.rsa.n.empty() || !k.rsa.p.empty()) {
            o << " n=" << hexString(k.rsa.n, kImageHex) << " e=" << hexString(k.rsa.e, kImageHex);
            o << " d=" << secret(k.rsa.d, secrets) << " p=" << secret(k.rsa.p, secrets)
              << " q=" << secret(k.rsa.q, secrets) << " dp=" << secret(k.rsa.dp, secrets)
              << " dq=" << secret(k.rsa.dq, secrets) << " qinv=" << secret(k.rsa.qinv, secrets);
        }
        if (k.kind == KeyKind::Bio) {
            o << " bioname=" << hexString(k.bioName, kImageHex) << " fingers=";
            bool first = true;
            for (const auto& f : k.fingers) {
                o << (first ? "" : ",") << f.first << ":" << secret(f.second, secrets);
                first = false;
            }
        }
        o << "\n";
        break;
    }
    }
    for (const auto& c : n.children)
        writeNode(o, *c, path, secrets);
}

std::map<std::string, std::string> fields(const std::string& line, std::string& head)
{
    std::map<std::string, std::string> f;
    std::istringstream in(line);
    in >> head;
    for (std::string tok; in >> tok;) {
        auto eq = tok.find('=');
        if (eq != std::string::npos)
            f[tok.substr(0, eq)] = tok.substr(eq + 1);
    }
    return f;
}

std::pair<int, int> pairOf(const std::string& s)
{
    int a = 0, b = 0;
    std::sscanf(s.c_str(), "%d/%d", &a, &b);
    return {a, b};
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

// An active key object of the image; its size field is the value's length.
Node* addKey(CardModel& m, Node& df, uint8_t k, KeyKind kind, const Bytes& prop, const Bytes& sec,
             const Bytes& value)
{
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::Key;
    n->fid = k;
    n->sizeField = static_cast<uint16_t>(value.size());
    n->sec = sec;
    n->lcs = 0x04;
    n->key.number = k;
    n->key.kind = kind;
    n->key.prop = prop;
    n->key.value = value;
    return m.addNode(df, std::move(n));
}

// A PIN whose tries and unblocks are those of its properties.
Node* addPin(CardModel& m, Node& df, uint8_t k, const Bytes& prop14, const Bytes& sec,
             const Bytes& value)
{
    Node* n = addKey(m, df, k, KeyKind::Pin, prop14, sec, value);
    n->key.maxTries = n->key.remaining = prop14[4] >> 4;
    n->key.maxUnblocks = prop14[4] & 0x0F;
    return n;
}

Node* addLogical(CardModel& m, Node& df, uint8_t k, const Bytes& expr, const Bytes& sec)
{
    return addKey(m, df, k, KeyKind::Logical, hexBytes("00 01 0F 00 A3"), sec, expr);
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

// The layout an initialised token has (user key type 1, no DS application).
void buildToken(CardModel& m, const CardProfile& p)
{
    Node& mf = m.mf();
    const Bytes ef1(8, 0), ef5 = hexBytes("00 00 00 30 00 30 00 30"),
                           ef6 = hexBytes("00 00 00 32 00 32 00 32"),
                           ef8 = hexBytes("00 00 00 10 00 10 00 10");
    const Bytes ko12 = hexBytes("00 00 00 FF 00 FF 00 10 00 00 00 00 00 00");
    addPin(m, mf, 0x10, hexBytes("00 01 00 00 A0 04 10 00 00 00 00 00 00 00"),
           hexBytes("00 FF 00 10 00 FF 00 10 00 FF 00 FF 00 00"), p.soPin);
    addPin(m, mf, 0x20, hexBytes("C0 01 00 00 A0 04 10 00 00 00 00 00 00 00"),
           hexBytes("00 FF C0 30 00 FF 00 10 00 FF 00 10 00 00"), p.userPin);
    addPin(m, mf, 0x02, hexBytes("00 01 00 00 30 04 FF 00 00 00 00 00 00 00"), ko12,
           p.transport2Code);
    addLogical(m, mf, 0x35, hexBytes("E3 0A 89 02 00 10 89 02 00 20 88 00"), ko12);
    addLogical(m, mf, 0x30, hexBytes("E3 0A 89 02 00 10 89 02 00 20 88 00"), ko12);
    addLogical(m, mf, 0x32, hexBytes("E3 10 89 02 00 10 89 02 00 20 88 00 89 02 00 02 88 00"),
               ko12);
    addEF(m, mf, 0x1000, "Verification", ef1, Bytes{0x04});
    addEF(m, mf, 0x1001, "CACHE", ef1, Bytes(4, 0));

    Node* p11 = addDF(m, mf, 0x3000, "ZETPKCS", hexBytes("00 10 00 10 00 FF 00 10 00 00 00 10"));
    Bytes info(161, 0);
    auto put = [&](size_t off, const Bytes& b) {
        std::copy(b.begin(), b.end(), info.begin() + static_cast<std::ptrdiff_t>(off));
    };
    put(0, padded(p.label, 32, ' '));
    put(32, padded("Korvel Smartcard Solutions", 32, ' '));
    put(64, padded("Calvorant", 16, ' '));
    std::string serialHex;
    for (uint8_t b : sub(m.serial, 0, 8)) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", b);
        serialHex += h;
    }
    put(80, padded(serialHex, 16, ' '));
    le32(info, 96, 0x1 | 0x4 | 0x8 | 0x400); // RNG, login required, user PIN set, initialised
    le32(info, 116, 16);
    le32(info, 120, 4);
    for (size_t off : {124u, 128u, 132u, 136u})
        le32(info, off, 0xFFFFFFFFu);
    put(140, Bytes{1, 0, 1, 0});
    put(144, padded("", 16, ' '));
    info[160] = 0x01;
    addEF(m, *p11, 0xC000, "TokenInfo", ef5, info);
    // Settings: policy 704 (10 user tries, 10 unblocks, 10 SO tries, user key type 1), card
    // type 705; must-change 708 cleared; default finger 720 = none.
    addEF(m, *p11, 0xEEEE, "EEEE", ef5, hexBytes("02 C0 07 00 00 0A 0A 0A 00 01 02 C1 01 01"));
    addEF(m, *p11, 0xEEEF, "EEEF", ef5, hexBytes("02 C4 01 00"));
    addEF(m, *p11, 0xEEED, "EEED", ef5, hexBytes("02 D0 01 64"));

    Node* pub = addDF(m, *p11, 0x3001, "PUBLIC", hexBytes("00 00 00 00 00 FF 00 10 00 00 00 10"));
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
    addEF(m, *pub, 0x867F, "cmapfile", ef5, cmap);
    Node* priv = addDF(m, *p11, 0x3002, "PRIVATE", hexBytes("00 20 00 20 00 FF 00 10 00 00 00 10"));
    if (p.eccKeyObject) {
        // Flags 03 (ECC), key type 0C, key class 30: a 256-bit private key without components.
        Node* ecc = addKey(m, *priv, 0x42, KeyKind::Ecc, hexBytes("03 0C 30 00 A3"),
                           hexBytes("00 00 00 FF 00 FF 00 20 00 20 00 00 00 20"), {});
        ecc->sizeField = 32;
    }
    Node* md = addDF(m, *p11, 0x3003, "MD", hexBytes("00 30 00 30 00 FF 00 30 00 00 00 FF"));
    addEF(m, *md, 0x4000, "cardid", ef8,
          cat(hexBytes("00 10 4B 4F 52 56 45 4C 53 4E"), crypto::random(8)));
    addEF(m, *md, 0x4001, "cardcf", ef6, hexBytes("00 06 00 00 00 00 00 00"));
    addEF(m, *md, 0x4002, "cardapps", ef5, hexBytes("00 08 6D 73 63 70 00 00 00 00"));
    addDF(m, *md, 0x3005, "mscp", hexBytes("00 30 00 30 00 FF 00 30 00 00 00 FF"));
}

} // namespace

void applyProfile(CardModel& m, const CardProfile& p)
{
    m.clearTree();
    wipe(m.dhPrivate_);
    m.dataObjects.clear();
    if (p.kind == CardProfile::Empty)
        return;
    // Transport key 0x01: a PIN, 10 tries, no unblock limit; verify always, delete by the SO.
    auto t = std::make_unique<Node>();
    t->kind = NodeKind::Key;
    t->fid = 0x0001;
    t->sizeField = static_cast<uint16_t>(p.transportCode.size());
    t->sec = hexBytes("00 00 00 FF 00 FF 00 10 00 FF 00 10 00 00");
    t->key.number = 0x01;
    t->key.kind = KeyKind::Pin;
    t->key.prop = hexBytes("00 01 00 00 A0 04 10 00 00 00 00 00 00 00");
    t->key.value = p.transportCode;
    t->key.maxTries = t->key.remaining = 10;
    m.addNode(m.mf(), std::move(t));
    m.dhPrivate_ = crypto::random(32);
    if (p.retainBioMarker) {
        auto e = std::make_unique<Node>();
        e->kind = NodeKind::EF;
        e->fid = 0x1100;
        e->sec = Bytes(8, 0);
        e->data = Bytes(1, 0);
        m.addNode(m.mf(), std::move(e));
    }
    if (p.kind == CardProfile::Token)
        buildToken(m, p);
    if (p.kind == CardProfile::Admin) {
        auto k = std::make_unique<Node>();
        k->kind = NodeKind::Key;
        k->fid = 0x0002;
        k->sec = hexBytes("00 00 00 FF 00 FF 00 10 00 00 00 FF 00 00");
        k->key.number = 0x02;
        k->key.kind = KeyKind::Des;
        k->key.prop = hexBytes("01 01 10 00 30");
        k->key.value = p.adminMaster.size() == 16 ? p.adminMaster
                                                  : hexBytes("404142434445464748494A4B4C4D4E4F");
        k->key.maxTries = k->key.remaining = 3;
        k->sizeField = 16;
        m.addNode(m.mf(), std::move(k));
        m.serial.back() = 0xAD;
    }
    m.resetVolatile();
}

std::string writeImage(const CardModel& m, bool secrets)
{
    std::ostringstream o;
    o << "NIMBA-CARDSIM-IMAGE 1\n";
    o << "card os=" << hexString(m.osVersion, kImageHex)
      << " serial=" << hexString(m.serial, kImageHex) << " total=" << m.totalMemory
      << " cap=" << int(m.capability);
    if (secrets)
        o << " dh=" << hexString(m.dhPrivate_, kImageHex);
    else
        o << " dh=" << (m.dhPrivate_.empty() ? "none" : "set");
    o << "\n";
    for (const auto& d : m.dataObjects)
        o << "DO tag=" << d.first << " value=" << hexString(d.second, kImageHex) << "\n";
    writeNode(o, m.mf(), "", secrets);
    return o.str();
}

bool readImage(CardModel& m, const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != "NIMBA-CARDSIM-IMAGE 1")
        return false;
    CardModel fresh; // parse into a scratch model first, so a bad file changes nothing
    fresh.clearTree();
    try {
        while (std::getline(in, line)) {
            if (line.empty())
                continue;
            std::string head;
            auto f = fields(line, head);
            if (head == "card") {
                fresh.osVersion = hexBytes(f["os"]);
                fresh.serial = hexBytes(f["serial"]);
                fresh.totalMemory = static_cast<uint32_t>(std::stoul(f["total"]));
                fresh.capability = static_cast<uint8_t>(std::stoi(f["cap"]));
                fresh.dhPrivate_ = hexBytes(f["dh"]);
                continue;
            }
            if (head == "DO") {
                fresh.dataObjects[static_cast<unsigned>(std::stoul(f["tag"]))] =
                    hexBytes(f["value"]);
                continue;
            }
            if (head != "DF" && head != "EF" && head != "KEY")
                return false;
            // Walk to the parent along the path.
            std::string path = f["path"];
            std::vector<uint16_t> ids;
            for (size_t i = 0; i < path.size(); i += 5)
                ids.push_back(static_cast<uint16_t>(std::stoul(path.substr(i, 4), nullptr, 16)));
            if (ids.empty() || ids[0] != 0x3F00)
                return false;
            Node* target = &fresh.mf();
            if (ids.size() == 1) {
                if (head != "DF")
                    return false;
            } else {
                for (size_t i = 1; i + 1 < ids.size(); ++i) {
                    target = target->child(ids[i]);
                    if (!target || target->kind != NodeKind::DF)
                        return false;
                }
                auto n = std::make_unique<Node>();
                n->fid = ids.back();
                n->kind = head == "DF" ? NodeKind::DF : head == "EF" ? NodeKind::EF : NodeKind::Key;
                target = fresh.addNode(*target, std::move(n));
            }
            Node& n = *target;
            n.name = hexBytes(f["name"]);
            n.sec = hexBytes(f["sec"]);
            n.lcs = static_cast<uint8_t>(std::stoul(f["lcs"], nullptr, 16));
            if (head == "DF") {
                n.active = f["active"] != "0";
                n.sizeField = static_cast<uint16_t>(std::stoul(f["size"]));
            } else if (head == "EF") {
                n.data = hexBytes(f["data"]);
            } else {
                KeyObject& k = n.key;
                k.number = static_cast<uint8_t>(n.fid);
                k.kind = kindFromName(f["kind"]);
                k.prop = hexBytes(f["prop"]);
                n.sizeField = static_cast<uint16_t>(std::stoul(f["size"]));
                auto tr = pairOf(f["tries"]), ub = pairOf(f["unblocks"]);
                k.remaining = static_cast<uint8_t>(tr.first);
                k.maxTries = static_cast<uint8_t>(tr.second);
                k.usedUnblocks = static_cast<uint8_t>(ub.first);
                k.maxUnblocks = static_cast<uint8_t>(ub.second);
                k.value = hexBytes(f["value"]);
                k.rsa.n = hexBytes(f["n"]);
                k.rsa.e = hexBytes(f["e"]);
                k.rsa.d = hexBytes(f["d"]);
                k.rsa.p = hexBytes(f["p"]);
                k.rsa.q = hexBytes(f["q"]);
                k.rsa.dp = hexBytes(f["dp"]);
                k.rsa.dq = hexBytes(f["dq"]);
                k.rsa.qinv = hexBytes(f["qinv"]);
                k.bioName = hexBytes(f["bioname"]);
                std::istringstream fl(f["fingers"]);
                for (std::string item; std::getline(fl, item, ',');) {
                    auto colon = item.find(':');
                    if (colon == std::string::npos)
                        return false;
                    k.fingers[std::stoi(item.substr(0, colon))] = hexBytes(item.substr(colon + 1));
                }
            }
        }
    } catch (const std::exception&) {
        return false;
    }
    m.clearTree();
    m.osVersion = fresh.osVersion;
    m.serial = fresh.serial;
    m.totalMemory = fresh.totalMemory;
    m.capability = fresh.capability;
    m.dhPrivate_ = fresh.dhPrivate_;
    m.dataObjects = fresh.dataObjects;
    // Move the parsed tree over, renumbering serials in the target model.
    std::function<void(Node&, Node&)> copyTree = [&](Node& from, Node& to) {
        to.name = from.name;
        to.sec = from.sec;
        to.lcs = from.lcs;
        to.active = from.active;
        to.sizeField = from.sizeField;
        for (auto& c : from.children) {
            auto n = std::make_unique<Node>();
            n->kind = c->kind;
            n->fid = c->fid;
            n->name = c->name;
            n->sec = c->sec;
            n->lcs = c->lcs;
            n->active = c->active;
            n->sizeField = c->sizeField;
            n->data = c->data;
            n->key = c->key;
            Node* added = m.addNode(to, std::move(n));
            copyTree(*c, *added);
        }
    };
    copyTree(fresh.mf(), m.mf());
    m.resetVolatile();
    return true;
}

} // namespace cardsim
