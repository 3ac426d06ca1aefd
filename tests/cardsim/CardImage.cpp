// Card profiles (factory, administrator, empty; the token layout is CardTokenLayout.cpp) and the text image used for persistence,
// snapshots and diffs.
#include "CardSim.h"

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

namespace cardsim {

namespace {

// These words are part of the image format, and kindFromName() compares against them, so changing
// one makes existing images read differently. None, or a value outside the enum, gives "none".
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

// Inverts kindName() by trying each kind in turn, so the spellings live in one place. Unknown or
// missing text gives None without an error. A new kind must be added to this list as well, or it
// would be written correctly and read back as None.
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

// The fixed width of four digits is relied on by readImage(), which cuts a path into steps of five
// characters.
std::string fidText(uint16_t fid)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", fid);
    return buf;
}

// A secret as it may appear in a snapshot: its length only.
std::string secret(const Bytes& b, bool secrets)
{
    // A 16-byte secret shows as <16> in a snapshot, so a diff notices a change of length but not a
    // change of content.
    return secrets ? hexString(b, kImageHex) : "<" + std::to_string(b.size()) + ">";
}

// Writes a node before its children. readImage() depends on that order, because it finds each
// parent by path among the nodes already added.
void writeNode(std::ostringstream& o, const Node& n, const std::string& parentPath, bool secrets)
{
    // The root is called with an empty parent path and gets a bare identifier; a child of it
    // becomes, for example, 3F00/0001.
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
        // Logical keys are the exception: their value is written in full even when secrets are
        // held back.
        if (k.kind != KeyKind::Logical)
            o << " value=" << secret(k.value, secrets);
        else
            o << " value=" << hexString(k.value, kImageHex);
        // Tested by modulus or first prime, so a key with either part gets the full set of fields.
        // The modulus and exponent e are written in full in both modes, and the other parts go
        // through secret().
        if (!k.rsa.n.empty() || !k.rsa.p.empty()) {
            o << " n=" << hexString(k.rsa.n, kImageHex) << " e=" << hexString(k.rsa.e, kImageHex);
            o << " d=" << secret(k.rsa.d, secrets) << " p=" << secret(k.rsa.p, secrets)
              << " q=" << secret(k.rsa.q, secrets) << " dp=" << secret(k.rsa.dp, secrets)
              << " dq=" << secret(k.rsa.dq, secrets) << " qinv=" << secret(k.rsa.qinv, secrets);
        }
        if (k.kind == KeyKind::Bio) {
            o << " bioname=" << hexString(k.bioName, kImageHex) << " fingers=";
            bool first = true;
            // Gives a list such as 1:AABB,2:CC. It must hold no spaces, since fields() splits the
            // line at white space.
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

// The first word goes to head and the others are split at their first equals sign: "DF path=3F00
// size=0" gives head DF and two entries. Words without an equals sign are ignored, and a repeated
// name keeps its last value.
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

// "3/10" gives 3 and 10. A number that cannot be read stays 0, so a missing field counts as 0/0
// and raises no error.
std::pair<int, int> pairOf(const std::string& s)
{
    int a = 0, b = 0;
    std::sscanf(s.c_str(), "%d/%d", &a, &b);
    return {a, b};
}

} // namespace

// Rebuilds the model in place. Whatever the profile, the old tree, private value and data objects
// go first; an Empty card then stops without even the transport key.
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
    // Drawn anew on each call, so two cards built from the same profile differ here.
    m.dhPrivate_ = crypto::random(32);
    if (p.retainBioMarker) {
        auto e = std::make_unique<Node>();
        e->kind = NodeKind::EF;
        e->fid = 0x1100;
        e->sec = Bytes(8, 0);
        e->data = Bytes(1, 0);
        m.addNode(m.mf(), std::move(e));
    }
    // Runs after the transport key is in the tree and before the final reset.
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
        // A master key of any length other than 16, an empty one included, is replaced by the
        // fixed 16-byte value without an error. This keeps the size of 16 set below true.
        k->key.value = p.adminMaster.size() == 16 ? p.adminMaster
                                                  : hexBytes("404142434445464748494A4B4C4D4E4F");
        k->key.maxTries = k->key.remaining = 3;
        k->sizeField = 16;
        m.addNode(m.mf(), std::move(k));
        // Overwrites only the last byte, which requires the serial not to be empty.
        m.serial.back() = 0xAD;
    }
    m.resetVolatile();
}

// Emits the header, the card line, the data objects and then the tree. Only the form with secrets
// carries the values readImage() needs to restore a card; the other form is for comparing.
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

// Gives false for a wrong header, an unknown line type, a bad path or a number that does not
// parse. In each of these cases m is left as it was.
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
            // Looking up a missing field yields empty text. For numeric fields such as total, lcs
            // or size, stoul or stoi then throws and the image is refused.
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
                // The tag is read as decimal, unlike the identifiers in a path, which are
                // hexadecimal.
                fresh.dataObjects[static_cast<unsigned>(std::stoul(f["tag"]))] =
                    hexBytes(f["value"]);
                continue;
            }
            if (head != "DF" && head != "EF" && head != "KEY")
                return false;
            // Walk to the parent along the path.
            std::string path = f["path"];
            std::vector<uint16_t> ids;
            // Four digits and a slash make five characters: 3F00/1100/0001 is cut at 0, 5 and 10
            // and gives three identifiers.
            for (size_t i = 0; i < path.size(); i += 5)
                ids.push_back(static_cast<uint16_t>(std::stoul(path.substr(i, 4), nullptr, 16)));
            if (ids.empty() || ids[0] != 0x3F00)
                return false;
            Node* target = &fresh.mf();
            // The root already exists in the scratch model, so its line fills that node and adds
            // none.
            if (ids.size() == 1) {
                if (head != "DF")
                    return false;
            } else {
                // Visits only the identifiers between the root and the last one. For
                // 3F00/1100/0001 that is just 1100, which must already be there as a DF; the last
                // identifier belongs to the node about to be added.
                for (size_t i = 1; i + 1 < ids.size(); ++i) {
                    target = target->child(ids[i]);
                    if (!target || target->kind != NodeKind::DF)
                        return false;
                }
                auto n = std::make_unique<Node>();
                n->fid = ids.back();
                n->kind = head == "DF" ? NodeKind::DF : head == "EF" ? NodeKind::EF : NodeKind::Key;
                // The unique_ptr has been moved away, so the returned pointer is the way to reach
                // the new node for the fields below.
                target = fresh.addNode(*target, std::move(n));
            }
            Node& n = *target;
            n.name = hexBytes(f["name"]);
            n.sec = hexBytes(f["sec"]);
            n.lcs = static_cast<uint8_t>(std::stoul(f["lcs"], nullptr, 16));
            if (head == "DF") {
                // Anything but "0" counts as active, a missing field included.
                n.active = f["active"] != "0";
                n.sizeField = static_cast<uint16_t>(std::stoul(f["size"]));
            } else if (head == "EF") {
                n.data = hexBytes(f["data"]);
            } else {
                KeyObject& k = n.key;
                // The number is not stored in the image but taken from the low byte of the
                // identifier: 0x0002 gives 2, as in applyProfile().
                k.number = static_cast<uint8_t>(n.fid);
                k.kind = kindFromName(f["kind"]);
                k.prop = hexBytes(f["prop"]);
                n.sizeField = static_cast<uint16_t>(std::stoul(f["size"]));
                // The two pairs run in opposite directions: tries holds what remains out of the
                // maximum, unblocks holds what has been used out of it.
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
                // An empty list runs no rounds. An item without a colon refuses the image, and a
                // finger number that is not numeric does so through the exception below.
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
    // Parsing has succeeded, and no later path returns false, so the target may be changed from
    // here on.
    m.clearTree();
    m.osVersion = fresh.osVersion;
    m.serial = fresh.serial;
    m.totalMemory = fresh.totalMemory;
    m.capability = fresh.capability;
    m.dhPrivate_ = fresh.dhPrivate_;
    m.dataObjects = fresh.dataObjects;
    // Move the parsed tree over, renumbering serials in the target model.
    std::function<void(Node&, Node&)> copyTree = [&](Node& from, Node& to) {
        // Copies onto a node that already exists in the target. This serves the root, whose kind
        // and identifier stay as the target has them; children are created complete in the loop.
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
            // The child is attached before its own children are copied, since the recursion needs
            // its address inside the target tree.
            Node* added = m.addNode(to, std::move(n));
            copyTree(*c, *added);
        }
    };
    copyTree(fresh.mf(), m.mf());
    m.resetVolatile();
    return true;
}

} // namespace cardsim
