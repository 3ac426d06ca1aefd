// Selection, file commands and card information.
#include "CardModel.h"

#include <algorithm>

namespace cardsim {

namespace {

// Handlers that select, create, read, change and delete the nodes of the card's file tree, plus a
// few that report card data. They share two pointers in the model: the current DF, and the current
// EF or key inside it, which is null when only a DF is selected. Selecting or creating a node
// moves these pointers, and later commands act on them without naming a file, so a selection has
// to come first. Deleting must reset them, because the tree owns its nodes and removal destroys
// them. Access rules are checked before anything is changed.
const Bytes kAppletAid{0xA0, 0x00, 0x00, 0x01, 0x64, 0x4E, 0x49, 0x4D, 0x42, 0x41, 0x00, 0x01};

Response st(uint16_t sw)
{
    return Response::status(sw);
}

// Searches depth first: each child is compared before its own subtree is entered, and the first
// match wins. With dfOnly set, EFs and keys of that name are passed over.
Node* findByName(Node& n, const Bytes& name, bool dfOnly)
{
    for (auto& c : n.children) {
        if (c->name == name && (!dfOnly || c->kind == NodeKind::DF))
            return c.get();
        if (c->kind == NodeKind::DF)
            if (Node* f = findByName(*c, name, dfOnly))
                return f;
    }
    return nullptr;
}

Node* childByName(Node& df, const Bytes& name)
{
    // Nodes without a name are skipped. A name of all zeros becomes empty in stripZeros and would
    // otherwise match the first unnamed child.
    for (auto& c : df.children)
        if (!c->name.empty() && c->name == name)
            return c.get();
    return nullptr;
}

// Path selection carries names padded to 16 bytes, while nodes store them unpadded: 41 42 followed
// by fourteen 00 becomes 41 42.
Bytes stripZeros(Bytes b)
{
    while (!b.empty() && b.back() == 0)
        b.pop_back();
    return b;
}

uint16_t keySize(const Node& n)
{
    const KeyObject& k = n.key;
    // A modulus that is present gives the real length in bytes. An RSA key still waiting for one
    // reports the size declared at creation, and other kinds the length of their stored value.
    if (!k.rsa.n.empty())
        return static_cast<uint16_t>(crypto::fit(k.rsa.n, 0).size());
    if (k.kind == KeyKind::RsaPrivate || k.kind == KeyKind::RsaPublic)
        return n.sizeField;
    return static_cast<uint16_t>(k.value.size());
}

Response selectResult(CardModel& m, Node* target, const Command& c)
{
    // A failed lookup returns before the pointers are touched, so the previous selection survives
    // a 6A82.
    if (!target)
        return st(0x6A82);
    if (target->kind == NodeKind::DF) {
        m.curDF_ = target;
        m.curObj_ = nullptr;
    } else {
        // The parent becomes current together with the file or key, which keeps the object inside
        // the current DF even if a path led elsewhere.
        m.curDF_ = target->parent;
        m.curObj_ = target;
    }
    Response r;
    // A deactivated DF is still selected; 6283 is only a warning. This lets activate reach it
    // afterwards.
    r.sw = (target->kind == NodeKind::DF && !target->active) ? 0x6283 : 0x9000;
    // The FCP goes out when the command carries Le. Under T=0 the host's case-4 SELECT loses its
    // Le on the way, and then only P2 0C (the host's form for "reply wanted") says it is wanted.
    if (c.hasLe || (c.t0 && c.p2 == 0x0C))
        r.data = fcp(m, *target);
    return r;
}

Response selectFile(CardModel& m, Command& c)
{
    Node& mf = m.mf();
    // P1 00 selects by identifier below the current DF, 04 by name, and 08 by a path that starts
    // at the MF.
    switch (c.p1) {
    case 0x00: {
        if (c.data.empty())
            return selectResult(m, &mf, c);
        if (c.data.size() != 2)
            return st(0x6A87);
        uint16_t id = be16(c.data.data());
        if (id == 0x3F00)
            return selectResult(m, &mf, c);
        return selectResult(m, m.curDF_->child(id), c);
    }
    case 0x04: {
        if (c.data.empty() || c.data.size() > 16)
            return st(0x6A87);
        // The current DF is searched first and may yield any kind of node. Only then is the whole
        // tree searched, and there just for DFs.
        Node* n = childByName(*m.curDF_, c.data);
        if (!n)
            n = findByName(mf, c.data, true);
        return selectResult(m, n, c);
    }
    case 0x08: {
        const Bytes& d = c.data;
        // A path is a row of two-byte identifiers beginning with 3F00. For 3F 00 50 00 50 31 the
        // loop steps to child 5000 and then to its child 5031; 3F 00 alone leaves the MF.
        if (d.size() < 2 || d.size() % 2 || be16(d.data()) != 0x3F00)
            return st(0x6A87);
        Node* node = &mf;
        for (size_t i = 2; i < d.size(); i += 2) {
            if (node->kind != NodeKind::DF)
                return st(0x6A82);
            uint16_t id = be16(&d[i]);
            // Identifier 0000 followed by exactly 16 more bytes means the last step is a name. In
            // a 22-byte path with 0000 at index 4, 22 - 4 - 2 = 16, so the rest is taken as the
            // name.
            if (id == 0x0000 && d.size() - i - 2 == 16) {
                return selectResult(m, childByName(*node, stripZeros(sub(d, i + 2, 16))), c);
            }
            node = node->child(id);
            if (!node)
                return st(0x6A82);
        }
        return selectResult(m, node, c);
    }
    default:
        return st(0x6A86);
    }
}

Response selectIso(CardModel& m, Command& c)
{
    // Data of 5 to 16 bytes starting with A0 is treated as an application identifier and never
    // reaches the file search. A DF with such a name can still be selected through class 80, which
    // goes straight to selectFile.
    if (c.p1 == 0x04 && c.data.size() >= 5 && c.data.size() <= 16 && c.data[0] == 0xA0) {
        if (c.data != kAppletAid)
            return st(0x6A82);
        // The applet: the MF becomes current; security state and SM stay.
        m.curDF_ = &m.mf();
        m.curObj_ = nullptr;
        return st(0x9000);
    }
    return selectFile(m, c);
}

Response listFiles(CardModel& m, Command& c)
{
    if (c.p1 != 0x01)
        return st(0x6A86);
    Bytes body;
    uint16_t count = 0;
    for (const auto& ch : m.curDF_->children) {
        if (ch->kind != NodeKind::EF)
            continue;
        // The length byte covers the identifier and the name: a three-byte name gives 83 05, two
        // identifier bytes and the name.
        Bytes e{0x83, static_cast<uint8_t>(2 + ch->name.size())};
        put16(e, ch->fid);
        e = cat(e, ch->name);
        // The 4 accounts for the two zero bytes and the count placed in front. When the next entry
        // would exceed 10000 bytes the list ends, and the count covers only the entries sent.
        if (body.size() + e.size() + 4 > 10000)
            break;
        body = cat(body, e);
        ++count;
    }
    Response r;
    r.data = Bytes{0x00, 0x00};
    put16(r.data, count);
    r.data = cat(r.data, body);
    return r;
}

// Fills the key from the creation template according to its kind, which must be set beforehand. On
// false, sw holds the status to return: 6A80 unless a case replaces it.
bool fillKeyData(Node& n, const std::vector<Tlv>& t, uint16_t& sw)
{
    KeyObject& k = n.key;
    sw = 0x6A80;
    auto has = [&](unsigned tag) { return findTlv(t, tag); };
    switch (k.kind) {
    case KeyKind::Pin:
    case KeyKind::Logical: {
        const Tlv* v = has(0x81);
        if (!v)
            return false;
        k.value = v->value;
        return true;
    }
    case KeyKind::Des:
    case KeyKind::Aes: {
        const Tlv* v = has(0x82);
        if (!v)
            return false;
        size_t l = v->value.size();
        if (k.kind == KeyKind::Des ? (l != 8 && l != 16 && l != 24)
                                   : (l != 16 && l != 24 && l != 32))
            return false;
        k.value = v->value;
        return true;
    }
    case KeyKind::RsaPublic:
    case KeyKind::RsaPrivate: {
        const Tlv* r = has(0x71);
        if (!r)
            r = has(0x62);
        if (!r)
            return false;
        auto in = parseTlvs(r->value);
        if (!in)
            return false;
        // The parts are collected in a local key, so a bad object further on leaves the node's RSA
        // key untouched.
        crypto::RsaKey key;
        for (const auto& e : *in) {
            switch (e.tag) {
            case 0x90:
                // Three zero bytes mean that no exponent was chosen. It is stored empty, which
                // getPublicKey reports as 65537.
                key.e = (e.value == Bytes{0, 0, 0}) ? Bytes{} : crypto::fit(e.value, 0);
                break;
            case 0x91:
                key.n = e.value;
                break;
            case 0x92:
                key.d = e.value;
                break;
            case 0x93:
                if (e.value.size() % 2)
                    return false;
                // Object 93 holds p and q in equal halves, object 94 holds dp, dq and qinv in
                // equal thirds. For a 2048-bit key, 256 bytes split into two of 128, and 384 bytes
                // into three of 128 at offsets 0, 128 and 256.
                key.p = sub(e.value, 0, e.value.size() / 2);
                key.q = sub(e.value, e.value.size() / 2, e.value.size());
                break;
            case 0x94:
                if (e.value.size() % 3)
                    return false;
                key.dp = sub(e.value, 0, e.value.size() / 3);
                key.dq = sub(e.value, e.value.size() / 3, e.value.size() / 3);
                key.qinv = sub(e.value, 2 * e.value.size() / 3, e.value.size());
                break;
            default:
                return false;
            }
        }
        // A key with neither modulus nor primes is accepted as an empty slot, to be filled later
        // by key generation. Anything more must pass rsaComplete.
        if (!key.n.empty() || !key.p.empty()) {
            if (!crypto::rsaComplete(key))
                return false;
        }
        k.rsa = key;
        return true;
    }
    case KeyKind::Bio: {
        const Tlv* b = has(0xEA);
        if (!b)
            b = has(0x62);
        if (!b)
            return false;
        auto in = parseTlvs(b->value);
        if (!in)
            return false;
        // Without a one-byte 83 object the data goes to finger 1. If both 82 and 81 are present,
        // 82 is stored and 81 ignored.
        int finger = 1;
        if (const Tlv* f = findTlv(*in, 0x83); f && f->value.size() == 1)
            finger = f->value[0];
        if (const Tlv* nm = findTlv(*in, 0x84))
            k.bioName = nm->value;
        if (const Tlv* pub = findTlv(*in, 0x82))
            k.fingers[finger] = pub->value;
        else if (const Tlv* priv = findTlv(*in, 0x81))
            k.fingers[finger] = priv->value;
        return true;
    }
    case KeyKind::Ecc:
        sw = 0x6A81;
        return false;
    default:
        return false;
    }
}

Response create(CardModel& m, Command& c)
{
    auto outer = parseTlvs(c.data);
    if (!outer || outer->empty() || (*outer)[0].tag != 0x62)
        return st(0x6A80);
    auto t = parseTlvs((*outer)[0].value);
    if (!t)
        return st(0x6A80);
    const Tlv* id = findTlv(*t, 0x83);
    const Tlv* sec = findTlv(*t, 0x86);
    const Tlv* size = findTlv(*t, 0x80);
    const Tlv* name = findTlv(*t, 0x84);
    const Tlv* lcs = findTlv(*t, 0x8A);
    if (c.p1 == 0x39)
        return st(0x6A80);
    if (!id || id->value.size() != 2)
        return st(0x6A80);
    if (name && name->value.size() > 16)
        return st(0x6A80);
    Node& df = *m.curDF_;
    if (!m.createAllowed(df, c))
        return st(0x6982);
    // The node is built apart from the tree, and the unique_ptr discards it on any early return.
    // It is attached only after all checks have passed.
    auto n = std::make_unique<Node>();
    n->fid = be16(id->value.data());
    if (name)
        n->name = name->value;
    if (sec)
        n->sec = sec->value;
    if (lcs && lcs->value.size() == 1)
        n->lcs = lcs->value[0];
    if (size && size->value.size() == 2)
        n->sizeField = be16(size->value.data());
    // A node is charged 32 bytes plus its contents. A key with a 256-byte modulus and no plain
    // value needs 32 + 3 * 256 = 800.
    uint32_t need = 32;
    switch (c.p1) {
    case 0x38:
        n->kind = NodeKind::DF;
        // DFs and EFs use identifiers above 00FF and keys those from 0001 to 00FF. A key number is
        // therefore the whole identifier and cannot collide with a file in the same DF.
        if (n->fid == 0x3F00 || n->fid <= 0x00FF)
            return st(0x6A80);
        if (n->sec.size() != 12)
            return st(0x6A80);
        break;
    case 0x01:
        n->kind = NodeKind::EF;
        if (n->fid == 0x3F00 || n->fid <= 0x00FF || n->sec.size() != 8)
            return st(0x6A80);
        n->data.assign(n->sizeField, 0);
        need += n->sizeField;
        break;
    case 0x08: {
        n->kind = NodeKind::Key;
        if (n->fid > 0x00FF || n->fid == 0 || n->sec.size() != 14)
            return st(0x6A80);
        const Tlv* prop = findTlv(*t, 0x85);
        if (!prop || (prop->value.size() != 5 && prop->value.size() != 14))
            return st(0x6A80);
        n->key.number = static_cast<uint8_t>(n->fid);
        n->key.prop = prop->value;
        n->key.kind = keyKindFromProp(prop->value);
        // The high half of this byte is the number of tries, the low half the number of unblocks:
        // 3A gives 3 tries and 10 unblocks. A new key starts with all its tries left.
        uint8_t nb = prop->value[4];
        n->key.maxTries = nb >> 4;
        n->key.remaining = n->key.maxTries;
        n->key.maxUnblocks = nb & 0x0F;
        uint16_t sw;
        if (!fillKeyData(*n, *t, sw))
            return st(sw);
        need += static_cast<uint32_t>(n->key.value.size() + n->key.rsa.n.size() * 3);
        break;
    }
    default:
        return st(0x6A86);
    }
    // Identifiers must be unique among the children of a DF, since child() is asked by identifier
    // alone.
    if (df.child(n->fid))
        return st(0x6A89);
    if (need > m.freeMemory())
        return st(0x6A84);
    // Ownership moves to the tree here and n becomes empty, so only the returned pointer may be
    // used. The new node becomes the current one, ready for the commands that fill it.
    Node* added = m.addNode(df, std::move(n));
    if (added->kind == NodeKind::DF) {
        m.curDF_ = added;
        m.curObj_ = nullptr;
    } else {
        m.curObj_ = added;
    }
    return st(0x9000);
}

// Erasing the unique_ptr destroys the node, and with a DF everything below it. Pointers to any of
// these nodes are invalid afterwards.
void removeChild(Node& parent, const Node* n)
{
    auto& v = parent.children;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [n](const std::unique_ptr<Node>& p) { return p.get() == n; }),
            v.end());
}

Response deleteFile(CardModel& m, Command& c)
{
    if (c.p1 == 0x00) {
        Node* n = m.curObj_;
        if (!n)
            return st(0x6986);
        // The delete right sits at a different index by kind: 2 in the rules of an EF, 3 in those
        // of a key.
        if (!m.acMet(*n, n->kind == NodeKind::EF ? 2 : 3, c, "delete"))
            return st(0x6982);
        // removeState needs the node alive, so it runs before the removal; the pointer is then
        // cleared because it would dangle.
        m.removeState(*n);
        removeChild(*n->parent, n);
        m.curObj_ = nullptr;
        return st(0x9000);
    }
    if (c.p1 == 0x01) {
        Node* df = m.curDF_;
        // The MF has no parent to be removed from. Ruling it out here also allows the later use of
        // df->parent without a null check.
        if (df->isMF())
            return st(0x6986);
        bool ok = m.acMet(*df, 3, c, "delete DF");
        // On a blank card the transport key may remove a tree directly below the MF.
        if (!ok)
            ok = df->parent->isMF() && m.isVerified(m.mf(), 0x01);
        if (!ok)
            return st(0x6982);
        // The parent is saved and made current before the DF is destroyed, since df cannot be read
        // after removeChild.
        Node* parent = df->parent;
        m.removeState(*df);
        m.curDF_ = parent;
        m.curObj_ = nullptr;
        removeChild(*parent, df);
        return st(0x9000);
    }
    return st(0x6A86);
}

Response activate(CardModel& m, Command& c, bool on)
{
    if (c.p1 || c.p2)
        return st(0x6A86);
    // Acts on the current DF even when a file or key in it is selected. Rights 4 and 5 guard the
    // two directions separately, and a deactivated DF blocks most PSO operations with its keys.
    Node& df = *m.curDF_;
    if (!m.acMet(df, on ? 4 : 5, c, on ? "activate" : "deactivate"))
        return st(0x6982);
    df.active = on;
    return st(0x9000);
}

Node* currentEF(CardModel& m, uint16_t& sw)
{
    if (m.curObj_ && m.curObj_->kind == NodeKind::Key) {
        sw = 0x6981;
        return nullptr;
    }
    if (!m.curObj_) {
        sw = 0x6986;
        return nullptr;
    }
    // Selection and creation put only EFs and keys into curObj_, so once keys are ruled out this
    // is an EF.
    return m.curObj_;
}

// The file of READ or UPDATE BINARY: an offset below 0x8000 (6A82), the current EF (6981 for a
// key, 6986 for none), its access rule `right` (6982).
Node* binaryEF(CardModel& m, Command& c, int right, const char* what, uint16_t& sw)
{
    sw = 0x6A82;
    if (c.p1 & 0x80)
        return nullptr;
    Node* ef = currentEF(m, sw);
    if (!ef)
        return nullptr;
    if (!m.acMet(*ef, right, c, what)) {
        sw = 0x6982;
        return nullptr;
    }
    return ef;
}

Response readBinary(CardModel& m, Command& c)
{
    uint16_t sw;
    Node* ef = binaryEF(m, c, 0, "read", sw);
    if (!ef)
        return st(sw);
    // With the top bit of P1 excluded, the offset has 15 bits: P1 01 and P2 10 give 272.
    size_t off = static_cast<size_t>(c.p1) << 8 | c.p2;
    // An offset equal to the file size is already out of range, so an empty file answers 6B00 to
    // each read.
    if (off >= ef->data.size())
        return st(0x6B00);
    size_t avail = ef->data.size() - off;
    size_t le = c.hasLe ? c.le : 256;
    Response r;
    r.framed = true;
    r.data = sub(ef->data, off, std::min(le, avail));
    // Only a full-size request announces a remainder. Reading 300 bytes from offset 0 returns 256
    // and 612C, with the other 44 kept in pendingAfter; a remainder of 256 or more is shown as
    // 6100. A shorter Le simply gets what it asked for.
    if (le == 256 && avail > 256) {
        size_t rest = avail - 256;
        r.sw = static_cast<uint16_t>(0x6100 | (rest >= 256 ? 0 : rest));
        r.pendingAfter = sub(ef->data, off + 256, std::min<size_t>(rest, 65535));
    }
    return r;
}

Response updateBinary(CardModel& m, Command& c)
{
    uint16_t sw;
    Node* ef = binaryEF(m, c, 1, "update", sw);
    if (!ef)
        return st(sw);
    size_t off = static_cast<size_t>(c.p1) << 8 | c.p2;
    if (c.data.empty())
        return st(0x6700);
    if (off >= ef->data.size())
        return st(0x6B00);
    // An update must fit the existing file and never extends it; changing the size is left to
    // reallocate. The test precedes the copy, so no partial write occurs.
    if (off + c.data.size() > ef->data.size())
        return st(0x6700);
    std::copy(c.data.begin(), c.data.end(), ef->data.begin() + static_cast<std::ptrdiff_t>(off));
    return st(0x9000);
}

Response reallocate(CardModel& m, Command& c)
{
    uint16_t sw;
    Node* ef = currentEF(m, sw);
    if (!ef)
        return st(sw);
    // Mode 1 only resizes, 2 writes at the offset and keeps the size, 3 does both. The data starts
    // with the two-byte new size and the two-byte offset; mode 2 ignores the size but it must
    // still be sent.
    uint8_t mode = c.p2;
    if (mode < 1 || mode > 3 || c.data.size() < 4)
        return st(0x6A86);
    if (!m.acMet(*ef, 3, c, "reallocate"))
        return st(0x6982);
    size_t newSize = be16(c.data.data()), off = be16(&c.data[2]);
    Bytes payload;
    if (mode != 1) {
        auto t = parseTlvs(sub(c.data, 4, c.data.size()));
        if (!t || t->size() != 1 || (*t)[0].tag != 0x62)
            return st(0x6A80);
        payload = (*t)[0].value;
    }
    size_t size = mode == 2 ? ef->data.size() : newSize;
    // The payload is measured against the final size: new size 512, offset 256 and 256 bytes of
    // payload just fit. In mode 1 the payload is empty, yet the offset may still not exceed the
    // new size.
    if (off + payload.size() > size)
        return st(0x6A84);
    if (size > ef->data.size() && size - ef->data.size() > m.freeMemory())
        return st(0x6A84);
    // Shrinking cuts off the tail and growing appends zeros. This must come before the copy, which
    // may write into the added part.
    ef->data.resize(size, 0);
    std::copy(payload.begin(), payload.end(), ef->data.begin() + static_cast<std::ptrdiff_t>(off));
    return st(0x9000);
}

Response updateAttributes(CardModel& m, Command& c)
{
    Node* n = c.p2 == 0x38 ? m.curDF_ : m.curObj_;
    if (!n)
        return st(0x6986);
    auto outer = parseTlvs(c.data);
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x62)
        return st(0x6A80);
    auto t = parseTlvs((*outer)[0].value);
    if (!t)
        return st(0x6A80);
    int entry = n->kind == NodeKind::EF ? 3 : 2;
    // Verification of reference 10 at the MF overrides the node's own rule, so attributes can be
    // changed even where that rule forbids it.
    bool ok = m.isVerified(m.mf(), 0x10);
    if (!ok)
        ok = m.acMet(*n, entry, c, "change attributes");
    if (!ok)
        return st(0x6982);
    const Tlv* sec = findTlv(*t, 0x86);
    // Access rules have a fixed length per kind, 8 for an EF, 12 for a DF and 14 for a key, the
    // same as create demands.
    size_t want = n->kind == NodeKind::EF ? 8 : n->kind == NodeKind::DF ? 12 : 14;
    if (sec && sec->value.size() != want)
        return st(0x6A80);
    const Tlv* name = findTlv(*t, 0x84);
    if (name && name->value.size() > 16)
        return st(0x6A80);
    if (sec)
        n->sec = sec->value;
    // An empty name is ignored, so a name can be replaced but not removed.
    if (name && !name->value.empty())
        n->name = name->value;
    // Properties are taken over only for a key and only at unchanged length; otherwise they are
    // skipped without an error. The key kind and its try counters are not derived again from the
    // new bytes.
    if (const Tlv* prop = findTlv(*t, 0x85);
        prop && n->kind == NodeKind::Key && prop->value.size() == n->key.prop.size())
        n->key.prop = prop->value;
    return st(0x9000);
}

Response getData(CardModel& m, Command& c)
{
    if (c.p1 == 0x00 && c.p2 == 0x03 && c.data.empty()) {
        Response r;
        r.data = m.osVersion;
        return r;
    }
    // The last two of the five bytes form the lookup key: 5C 03 53 00 07 looks for object 0007.
    if (c.data.size() == 5 && c.data[0] == 0x5C && c.data[1] == 0x03 && c.data[2] == 0x53) {
        auto it = m.dataObjects.find(be16(&c.data[3]));
        if (it == m.dataObjects.end())
            return st(0x6A88);
        Response r;
        r.data = it->second;
        return r;
    }
    return st(0x6A88);
}

Response putData(CardModel& m, Command& c)
{
    // 9C 02 00 tag 53 L data
    const Bytes& d = c.data;
    if (d.size() < 6 || d[0] != 0x9C || d[1] != 0x02 || d[4] != 0x53)
        return st(0x6A80);
    auto t = parseTlvs(sub(d, 4, d.size()));
    if (!t || t->size() != 1)
        return st(0x6A80);
    // Each object is stored under two keys. Tag 07 goes to 5307 and 0007, so getData finds it with
    // either value in its last two bytes, and a repeated write replaces both.
    m.dataObjects[static_cast<unsigned>(0x5300 | d[3])] = (*t)[0].value;
    m.dataObjects[d[3]] = (*t)[0].value;
    return st(0x9000);
}

Response getCapabilities(CardModel& m, Command& c)
{
    Response r;
    auto be32 = [](uint32_t v) {
        return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    };
    if (c.p1 != 0x01)
        return st(0x6A88);
    switch (c.p2) {
    case 0x14:
        r.data = m.serial;
        break;
    case 0x10:
        r.data = be32(m.totalMemory);
        break;
    case 0x11:
        r.data = be32(m.freeMemory());
        break;
    case 0x80:
        r.data = Bytes{m.capability};
        break;
    default:
        return st(0x6A88);
    }
    return r;
}

} // namespace

KeyKind keyKindFromProp(const Bytes& p)
{
    // Fourteen bytes mean a PIN whatever they contain, so the length is tested before any byte is
    // read. The test for fewer than five protects the indexing below.
    if (p.size() == 14)
        return KeyKind::Pin;
    if (p.size() < 5)
        return KeyKind::None;
    if (p[0] == 0x03)
        return KeyKind::Ecc;
    switch (p[2]) {
    case 0x0F:
        return KeyKind::Logical;
    case 0x10:
        return KeyKind::Des;
    case 0x11:
        return KeyKind::Aes;
    case 0x20:
        return p[1] == 0x08 ? KeyKind::RsaPublic : KeyKind::RsaPrivate;
    case 0x01:
        return KeyKind::Bio;
    case 0x00:
        return KeyKind::Pin;
    }
    // An unknown type gives None, which fillKeyData refuses, so create ends with 6A80.
    return KeyKind::None;
}

Bytes fcp(const CardModel& m, const Node& n)
{
    (void)m;
    Bytes in;
    in = cat(in, Bytes{0x83, 0x02});
    put16(in, n.fid);
    uint16_t size = n.kind == NodeKind::EF    ? static_cast<uint16_t>(n.data.size())
                    : n.kind == NodeKind::Key ? keySize(n)
                                              : n.sizeField;
    in = cat(in, Bytes{0x80, 0x02});
    put16(in, size);
    if (!n.name.empty())
        in = cat(in, tlv(0x84, n.name));
    in = cat(in, Bytes{0x8A, 0x01, n.lcs});
    if (n.kind == NodeKind::Key) {
        const KeyObject& k = n.key;
        Bytes p = sub(k.prop, 0, 4);
        p.resize(4, 0);
        // The single counter byte given at creation is replaced by two that show the current state
        // next to the limits: 2 of 3 tries left gives 23. A 5-byte property is thus reported as 6
        // bytes and a 14-byte one as 15.
        p.push_back(static_cast<uint8_t>((k.remaining & 15) << 4 | (k.maxTries & 15)));
        p.push_back(static_cast<uint8_t>((k.usedUnblocks & 15) << 4 | (k.maxUnblocks & 15)));
        if (k.prop.size() == 14)
            p = cat(p, sub(k.prop, 5, 9));
        in = cat(in, tlv(0x85, p));
    }
    in = cat(in, tlv(0x86, n.sec));
    return tlv(0x62, in);
}

void registerFileCommands(CardModel& m)
{
    // Class 00 passes through the applet check first, class 80 selects files directly.
    m.addHandler(0x00, 0xA4, selectIso);
    m.addHandler(0x80, 0xA4, selectFile);
    m.addHandler(0x80, 0x30, listFiles);
    m.addHandler(0x00, 0xE0, create);
    m.addHandler(0x00, 0xE4, deleteFile);
    m.addHandler(0x00, 0x44, [](CardModel& mm, Command& c) { return activate(mm, c, true); });
    m.addHandler(0x00, 0x04, [](CardModel& mm, Command& c) { return activate(mm, c, false); });
    m.addHandler(0x00, 0xB0, readBinary);
    m.addHandler(0x00, 0xD6, updateBinary);
    m.addHandler(0x80, 0x32, reallocate);
    m.addHandler(0x80, 0xE8, updateAttributes);
    m.addHandler(0x00, 0xCB, getData);
    m.addHandler(0x00, 0xDB, putData);
    m.addHandler(0x80, 0xCB, getCapabilities);
}

} // namespace cardsim
