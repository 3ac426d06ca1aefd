// Command framing, chaining, GET RESPONSE, secure messaging and access conditions of the card.
#include "CardModel.h"

#include <algorithm>
#include <cstdio>

namespace cardsim {

namespace {
Bytes swBytes(uint16_t sw)
{
    return Bytes{static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
}
Bytes withSw(Bytes data, uint16_t sw)
{
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}
// Two hex digits can't express 256, so 256 or more waiting bytes are announced as 00: 40 gives
// 6128, 300 gives 6100.
uint16_t more(size_t rest)
{
    return static_cast<uint16_t>(0x6100 | (rest >= 256 ? 0 : rest));
}
// 224 bytes pad to 232; with the 01 indicator and a three-byte header the 87 object takes 236, the
// 99 object adds 4 and the 8E object 10: 250 in all. One more cipher block would make it 258.
constexpr size_t kSmPiece = 224; // plain bytes per wrapped piece: stays within 256 wrapped
} // namespace

// Ids up to 00FF match key objects only and higher ids match DFs and EFs only, so the two can't be
// confused. The first match in list order wins; null if there is none.
Node* Node::child(uint16_t id) const
{
    for (const auto& c : children)
        if (c->fid == id && (c->kind == NodeKind::Key) == (id <= 0x00FF))
            return c.get();
    return nullptr;
}

CardModel::CardModel()
{
    clearTree();
    registerFileCommands(*this);
    registerAuthCommands(*this);
    registerCryptoCommands(*this);
}

CardModel::~CardModel()
{
    resetVolatile();
    // resetVolatile keeps tickets and dhPrivate_, so both are wiped here; key objects wipe
    // themselves when the tree goes.
    for (auto& t : tickets_)
        wipe(t.second.secret);
    wipe(dhPrivate_);
}

// Replacing the root destroys the old tree, so curDF_ and curObj_ dangle until resetVolatile sets
// them again. The serial counter runs on, so no serial of the old tree can match a new node.
void CardModel::clearTree()
{
    mf_ = std::make_unique<Node>();
    mf_->kind = NodeKind::DF;
    mf_->fid = 0x3F00;
    mf_->serial = nextSerial_++;
    mf_->sec = Bytes(12, 0);
    tickets_.clear();
    resetVolatile();
}

// Takes ownership and overwrites the node's parent and serial. The returned pointer survives later
// additions, because a growing vector moves only the unique_ptrs, not the nodes.
Node* CardModel::addNode(Node& parent, std::unique_ptr<Node> n)
{
    n->parent = &parent;
    n->serial = nextSerial_++;
    parent.children.push_back(std::move(n));
    return parent.children.back().get();
}

// Each node costs 32 bytes plus its contents, and an RSA modulus counts three times: an EF of 100
// bytes uses 132, a key with a 256-byte modulus 800.
static uint32_t nodeUse(const Node& n)
{
    uint32_t u =
        32 + static_cast<uint32_t>(n.data.size() + n.key.value.size() + n.key.rsa.n.size() * 3);
    for (const auto& f : n.key.fingers)
        u += static_cast<uint32_t>(f.second.size());
    for (const auto& c : n.children)
        u += nodeUse(*c);
    return u;
}
uint32_t CardModel::usedMemory() const
{
    return nodeUse(*mf_);
}

static Node* findSerial(Node& n, uint64_t s)
{
    if (n.serial == s)
        return &n;
    for (auto& c : n.children)
        if (Node* f = findSerial(*c, s))
            return f;
    return nullptr;
}
Node* CardModel::findBySerial(uint64_t s)
{
    return findSerial(*mf_, s);
}

void CardModel::addHandler(uint8_t claClass, uint8_t ins, Handler h)
{
    // The class bit lands above the INS byte, so 80/88 is stored under 8088 and 00/88 under 0088.
    // processInner builds the same key for its lookup.
    handlers_[static_cast<uint16_t>((claClass & 0x80) << 8 | ins)] = std::move(h);
    knownIns_.insert(ins);
}

void CardModel::resetVolatile()
{
    curDF_ = mf_.get();
    curObj_ = nullptr;
    verified_.clear();
    wipe(challenge_);
    // Wipe first: the assignment below would release the key buffers with their contents.
    wipe(sm_.kenc);
    wipe(sm_.kmac);
    sm_ = SmSession{};
    smSwitchTo_.reset();
    pending_.reset();
    chain_.reset();
}

// Records the key by its DF's serial and its number, not by address. A new key with the same
// number in the same DF would inherit the entry, which is why removeState clears it before
// deletion.
void CardModel::setVerified(const Node& keyNode, bool on)
{
    if (!keyNode.parent)
        return;
    auto k = std::make_pair(keyNode.parent->serial, keyNode.key.number);
    if (on)
        verified_.insert(k);
    else
        verified_.erase(k);
}

void CardModel::revokeTickets(const Node& keyNode)
{
    if (!keyNode.parent)
        return;
    for (auto it = tickets_.begin(); it != tickets_.end();) {
        if (it->second.df == keyNode.parent->serial && it->second.key == keyNode.key.number) {
            wipe(it->second.secret);
            // erase returns the next entry, so the iterator advances only in the other branch.
            it = tickets_.erase(it);
        } else {
            ++it;
        }
    }
}

// Must run while the subtree still exists, since it reads each key's parent and number. Only
// curObj_ is cleared; curDF_ stays, so a caller deleting the current DF has to move it.
void CardModel::removeState(const Node& n)
{
    if (n.kind == NodeKind::Key) {
        setVerified(n, false);
        revokeTickets(n);
    }
    for (const auto& c : n.children)
        removeState(*c);
    if (curObj_ == &n)
        curObj_ = nullptr;
}

Node* CardModel::keyRef(uint8_t k)
{
    if (k == 0)
        return (curObj_ && curObj_->kind == NodeKind::Key) ? curObj_ : nullptr;
    // Bit 80 is masked off, so 81 and 01 both find key 01, and the search covers the current DF
    // alone, not its parents.
    Node* n = curDF_->child(k & 0x7F);
    return (n && n->kind == NodeKind::Key) ? n : nullptr;
}

Node* CardModel::keyRef(uint8_t k, uint16_t& sw)
{
    Node* n = keyRef(k);
    sw = n ? 0 : (k ? 0x6A88 : 0x6986);
    return n;
}

// ---- access conditions ----

bool CardModel::keyMet(const Node& base, uint8_t kk, int depth)
{
    // A logical key is never looked up in verified_: it is met when its expression is true at this
    // moment. Other keys need an entry under this DF.
    Node* k = base.child(kk);
    if (k && k->kind == NodeKind::Key && k->key.kind == KeyKind::Logical)
        return evalExpression(*k, depth + 1);
    return verified_.count({base.serial, kk}) != 0;
}

// Evaluates a postfix expression with a stack: 89 pushes whether a key is met, 87 is AND and 88 is
// OR. For 89 02 02 01, 89 02 02 02, 87 00 two results are pushed and joined, so keys 01 and 02 of
// the same DF are both needed.
bool CardModel::evalExpression(const Node& le, int depth)
{
    // Logical keys can refer to one another, even in a circle. acMet starts at depth 0, so four
    // nested expressions are evaluated and a fifth counts as not met.
    if (depth > 4)
        return false;
    Bytes e = le.key.value;
    auto top = parseTlvs(e);
    if (top && top->size() == 1 && (*top)[0].tag == 0xE3)
        e = (*top)[0].value;
    std::vector<bool> stack;
    size_t i = 0;
    while (i + 1 < e.size()) {
        uint8_t tag = e[i], len = e[i + 1];
        if (i + 2 + len > e.size())
            return false;
        if (tag == 0x89 && len == 2) {
            uint8_t scope = e[i + 2] & 3, kk = e[i + 3];
            const Node* df = le.parent;
            // Scope 0 is the MF, 1 the parent of the key's DF (the MF stands for its own parent),
            // and 2 or 3 the DF itself. acMet reads its qualifier the same way.
            const Node* base = scope == 0   ? mf_.get()
                               : scope == 1 ? (df->parent ? df->parent : df)
                                            : df;
            stack.push_back(keyMet(*base, kk, depth));
        } else if ((tag == 0x87 || tag == 0x88) && stack.size() >= 2) {
            bool b = stack.back();
            stack.pop_back();
            bool a = stack.back();
            stack.back() = tag == 0x87 ? (a && b) : (a || b);
        } else {
            return false;
        }
        i += 2 + len;
    }
    // Operands left without an operator, or an empty expression, count as not met.
    return stack.size() == 1 && stack.back();
}

// Each entry is a qualifier and a key number. With C2 05 the command must arrive under secure
// messaging and key 05 of the DF holding the object must be met. Key 00 asks for no key, FF is
// never met, and an entry beyond the end of sec is free.
bool CardModel::acMet(const Node& obj, int entry, const Command& c, const char* what)
{
    size_t at = static_cast<size_t>(entry) * 2;
    if (obj.sec.size() < at + 2)
        return true;
    uint8_t q = obj.sec[at], kk = obj.sec[at + 1];
    bool ok = kk != 0xFF;
    if (ok && (q & 0xC0) && !c.secure)
        ok = false;
    if (ok && kk != 0) {
        const Node* df = obj.kind == NodeKind::DF ? &obj : obj.parent;
        const Node* base = (q & 3) == 0   ? mf_.get()
                           : (q & 3) == 1 ? (df->parent ? df->parent : df)
                                          : df;
        ok = keyMet(*base, kk, 0);
    }
    // Lenient mode notes the refusal and lets the command through, so a test can list the
    // violations afterwards.
    if (!ok && !strict) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s on %04X: entry %d (%02X %02X) not met", what, obj.fid,
                      entry, q, kk);
        acViolations.emplace_back(buf);
        return true;
    }
    return ok;
}

bool CardModel::createAllowed(const Node& df, const Command& c)
{
    if (!df.isMF())
        return acMet(df, 0, c, "create");
    // The MF's own access bytes aren't consulted: one of these two keys must itself be verified,
    // and a logical key under either number wouldn't be evaluated.
    bool ok = verified_.count({mf_->serial, 0x01}) || verified_.count({mf_->serial, 0x10});
    if (!ok && !strict) {
        acViolations.emplace_back("create in MF: neither key 01 nor 10 verified");
        return true;
    }
    return ok;
}

// ---- secure messaging ----

void CardModel::sscInc()
{
    // Big-endian increment: a byte that wraps to 0 carries into the one before it, so 00 FF at the
    // end becomes 01 00.
    for (size_t i = 8; i-- > 0;)
        if (++sm_.ssc[i] != 0)
            break;
}

Bytes CardModel::smMac(const Bytes& input)
{
    // The counter goes in front of the input, so a message repeated later gets a different MAC.
    // Callers pass input that is already padded.
    return crypto::retailMac(sm_.kmac, cat(sm_.ssc, input));
}

// Checks the MAC before decrypting, and fills out only once both succeed. On an error err is set
// and processInner closes the session.
Bytes CardModel::smUnwrap(const Bytes& apdu, Command& out, uint16_t& err)
{
    err = 0;
    Bytes data;
    if (apdu.size() > 5)
        data = sub(apdu, 5, apdu[4]);
    auto dos = parseTlvs(data);
    if (!dos) {
        err = 0x6988;
        return {};
    }
    // The header is padded to a block of its own, such as 0C B0 00 00 80 00 00 00, before the data
    // objects follow.
    Bytes macInput = crypto::padIso(sub(apdu, 0, 4));
    Bytes before;
    const Tlv* mac = nullptr;
    const Tlv* cg = nullptr;
    const Tlv* le = nullptr;
    for (const auto& t : *dos) {
        if (t.tag == 0x8E) {
            mac = &t;
            break;
        }
        if (t.tag == 0x87)
            cg = &t;
        else if (t.tag == 0x97)
            le = &t;
        else {
            err = 0x6988;
            return {};
        }
        before = cat(before, tlv(t.tag, t.value));
    }
    if (!mac) {
        err = 0x6987;
        return {};
    }
    if (!before.empty())
        macInput = cat(macInput, crypto::padIso(before));
    // The counter moves once for each command and once for each wrapped answer; host and card must
    // keep the same count or every later MAC fails.
    sscInc();
    if (mac->value.size() != 8 || smMac(macInput) != mac->value) {
        err = 0x6988;
        return {};
    }
    Bytes plain;
    if (cg) {
        // The value is the indicator 01 followed by whole cipher blocks, so 17 bytes hold two
        // blocks.
        if (cg->value.empty() || cg->value[0] != 0x01 || (cg->value.size() - 1) % 8) {
            err = 0x6988;
            return {};
        }
        plain = crypto::desCbc(sm_.kenc, sub(cg->value, 1, cg->value.size()), false);
        if (!crypto::unpadIso(plain)) {
            wipe(plain);
            err = 0x6988;
            return {};
        }
    }
    out.data = std::move(plain);
    if (le) {
        if (le->value.size() != 1) {
            err = 0x6988;
            return {};
        }
        out.hasLe = true;
        out.le = le->value[0] ? le->value[0] : 256;
    }
    out.secure = true;
    return out.data;
}

// The status is inside the MAC, so it is protected along with the data. Without data, 9000 gives
// 99 02 90 00 and 8E 08 plus eight MAC bytes: 14 bytes.
Bytes CardModel::smWrap(const Bytes& data, uint16_t sw)
{
    sscInc();
    Bytes dos;
    if (!data.empty()) {
        Bytes cg{0x01};
        cg = cat(cg, crypto::desCbc(sm_.kenc, crypto::padIso(data), true));
        dos = tlv(0x87, cg);
    }
    dos = cat(dos, Bytes{0x99, 0x02, static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)});
    Bytes mac = smMac(crypto::padIso(dos));
    dos = cat(dos, Bytes{0x8E, 0x08});
    return cat(dos, mac);
}

// ---- framing ----

Bytes CardModel::process(const Bytes& apdu)
{
    lastWasDrop = false;
    // Each matching rule counts down, so ins B0 with nth 3 lets two such commands pass and
    // replaces the third, once. A replaced command never reaches processInner, so the counter,
    // chain and pending data stay as they were.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (apdu.size() < 2 || (it->ins >= 0 && apdu[1] != it->ins))
            continue;
        if (--it->nth > 0)
            continue;
        // Copied because erase destroys the rule; the return below also keeps the loop from using
        // the invalid iterator.
        FaultRule f = *it;
        faults.erase(it);
        if (f.mute || f.drop) {
            lastWasDrop = f.drop;
            if (logApdus)
                apduLog.push_back({apdu, {}});
            return {};
        }
        Bytes r = swBytes(f.sw);
        if (logApdus)
            apduLog.push_back({apdu, r});
        return r;
    }
    Bytes r = processInner(apdu);
    if (logApdus)
        apduLog.push_back({apdu, r});
    return r;
}

Bytes CardModel::getResponse(const Bytes& apdu)
{
    if (!pending_)
        return swBytes(0x6985);
    Pending& p = *pending_;
    size_t n = apdu.size() >= 5 ? (apdu[4] ? apdu[4] : 256) : 256;
    // Under T=0 deliver parked a complete wrapped answer here. It goes out whole, and the entry
    // survives only if further plain pieces must follow.
    if (!p.raw.empty() && (p.wrapped || p.bareT0)) {
        Bytes r = withSw(p.raw, 0x9000);
        p.raw.clear();
        if (p.plain.empty() || !p.wrapped)
            pending_.reset();
        return r;
    }
    // Pieces are wrapped only when fetched, so each takes the next counter value. With 500 bytes
    // deliver sends 224 with inner status 61E0, the next piece carries 6134, and the last 52 bytes
    // carry the final status.
    if (p.wrapped) {
        Bytes piece = sub(p.plain, 0, kSmPiece);
        p.plain.erase(p.plain.begin(), p.plain.begin() + static_cast<std::ptrdiff_t>(piece.size()));
        uint16_t sw = p.plain.empty() ? p.finalSw : more(std::min(p.plain.size(), kSmPiece));
        if (!sm_.open) {
            pending_.reset();
            return swBytes(0x6985);
        }
        Bytes r = withSw(smWrap(piece, sw), 0x9000);
        if (p.plain.empty())
            pending_.reset();
        return r;
    }
    // The data stays pending so the host can repeat with the right length: 10 bytes waiting and 20
    // asked for gives 6C0A.
    if (t0 && n > p.raw.size() && apdu.size() >= 5 && apdu[4] != 0)
        return swBytes(static_cast<uint16_t>(0x6C00 | (p.raw.size() & 0xFF)));
    if (p.raw.size() <= n) {
        Bytes r = withSw(p.raw, p.finalSw);
        pending_.reset();
        return r;
    }
    Bytes part = sub(p.raw, 0, n);
    p.raw.erase(p.raw.begin(), p.raw.begin() + static_cast<std::ptrdiff_t>(n));
    return withSw(part, more(p.raw.size()));
}

Bytes CardModel::processInner(const Bytes& apdu)
{
    if (apdu.size() < 4)
        return swBytes(0x6700);
    uint8_t cla = apdu[0];
    // Tested first, because FF also has the channel bits set and would otherwise be answered with
    // 6881.
    if (cla == 0xFF)
        return swBytes(0x6E00);
    // The card has one logical channel and one secure-messaging form (CLA bits 0C both set);
    // other channel or SM indications are refused instead of being run in clear.
    if (cla & 0x03)
        return swBytes(0x6881);
    if ((cla & 0x0C) == 0x04 || (cla & 0x0C) == 0x08)
        return swBytes(0x6882);
    if (cla & 0x60)
        return swBytes(0x6E00);
    // Parse the ISO case.
    Command c;
    c.t0 = t0;
    c.ins = apdu[1];
    c.p1 = apdu[2];
    c.p2 = apdu[3];
    bool case4NoLe = false;
    // Four bytes are a bare header, five add Le, and longer commands carry Lc and data with or
    // without Le. Only short lengths are accepted, so Lc 00 is refused.
    if (apdu.size() == 5) {
        c.hasLe = true;
        c.le = apdu[4] ? apdu[4] : 256;
    } else if (apdu.size() > 5) {
        size_t lc = apdu[4];
        if (lc == 0)
            return swBytes(0x6700);
        if (apdu.size() == 5 + lc) {
            case4NoLe = true;
        } else if (apdu.size() == 6 + lc) {
            c.hasLe = true;
            c.le = apdu.back() ? apdu.back() : 256;
        } else {
            return swBytes(0x6700);
        }
        c.data = sub(apdu, 5, lc);
    }
    if ((cla & 0xF0) == 0x00 && (cla & 0x0C) != 0x0C && c.ins == 0xC0) {
        chain_.reset();
        return getResponse(apdu);
    }
    // GET RESPONSE has already returned above; any other command that gets this far gives up the
    // data still waiting.
    pending_.reset();

    bool smCmd = (cla & 0x0C) == 0x0C;
    bool chained = (cla & 0x10) != 0;
    if (smCmd) {
        if (!sm_.open)
            return swBytes(0x6882);
        // Keeps the header but drops the outer data and Le; smUnwrap fills them from the protected
        // objects.
        Command w = c;
        w.data.clear();
        w.hasLe = false;
        w.le = 0;
        uint16_t err = 0;
        // The plain data may hold a PIN: no copy of it stays behind unwiped.
        Bytes copy = smUnwrap(apdu, w, err);
        wipe(copy);
        // Any failure ends the session, and the status goes back unwrapped because no keys are
        // left.
        if (err) {
            wipe(w.data);
            wipe(sm_.kenc);
            wipe(sm_.kmac);
            sm_ = SmSession{};
            chain_.reset();
            return swBytes(err);
        }
        // Under T=0 a wrapped command always arrives with data and without Le (its Le' is
        // stripped, or it has none), and every wrapped answer has data: it waits for GET RESPONSE.
        case4NoLe = t0;
        c = std::move(w);
    }
    // Removes the chaining and secure-messaging bits, so 9C and 8C both become 80: all chunks of a
    // chain compare equal and handlers see the plain class.
    c.cla = cla & static_cast<uint8_t>(~0x1C);

    // Command chaining: gather until the last chunk.
    if (chain_ && (chain_->ins != c.ins || chain_->p1 != c.p1 || chain_->p2 != c.p2 ||
                   chain_->cla != c.cla || chain_->secure != c.secure)) {
        chain_.reset();
        wipe(c.data);
        Response bad = Response::status(0x6883);
        return deliver(c, bad, false);
    }
    if (chained) {
        if (!chain_)
            chain_.emplace(c.cla, c.ins, c.p1, c.p2, c.secure);
        // Joining into a new buffer lets both sources be wiped; growing in place could leave an
        // unwiped copy behind on reallocation.
        Bytes grown = cat(chain_->data, c.data);
        wipe(chain_->data);
        chain_->data = std::move(grown);
        wipe(c.data);
        if (chain_->data.size() > 65535) {
            chain_.reset();
            return deliver(c, Response::status(0x6A84), false);
        }
        Command ack = c;
        ack.hasLe = false;
        return deliver(ack, Response::status(0x9000), t0 && ack.secure);
    }
    if (chain_) {
        Bytes joined = cat(chain_->data, c.data);
        wipe(c.data);
        c.data = std::move(joined);
        chain_.reset();
    }

    auto h = handlers_.find(static_cast<uint16_t>((c.cla & 0x80) << 8 | c.ins));
    Response r;
    if (h != handlers_.end()) {
        r = h->second(*this, c);
    } else {
        // 6E00 if the instruction exists under the other class, 6D00 if under neither.
        r = Response::status(knownIns_.count(c.ins) ? 0x6E00 : 0x6D00);
    }
    Bytes out = deliver(c, std::move(r), case4NoLe);
    // Only after deliver, so this answer is still wrapped with the keys the host used for the
    // command.
    if (smSwitchTo_) {
        sm_ = *smSwitchTo_;
        smSwitchTo_.reset();
    }
    wipe(c.data);
    return out;
}

Bytes CardModel::deliver(Command& c, Response r, bool case4NoLe)
{
    // A handler may have closed the session; its answer then goes out in clear.
    if (c.secure && sm_.open) {
        // Without DO 97 the host expects no data (case 1 or 3). A framed answer (READ BINARY)
        // keeps its own status word in the last piece.
        Bytes data = c.hasLe ? r.data : Bytes{};
        const size_t limit = smWholeAnswers && !r.framed ? data.size() : kSmPiece;
        Bytes piece = sub(data, 0, limit);
        Bytes rest = data.size() > limit ? sub(data, limit, data.size()) : Bytes{};
        uint16_t sw = rest.empty() ? r.sw : more(std::min(rest.size(), kSmPiece));
        Bytes wrapped = smWrap(piece, sw);
        if (!rest.empty())
            pending_ = Pending{rest, r.sw, true, false, {}};
        if (case4NoLe) {
            // T=0: the wrapped answer waits for GET RESPONSE.
            if (!pending_)
                pending_ = Pending{{}, r.sw, false, true, {}};
            pending_->raw = wrapped;
            return swBytes(more(wrapped.size()));
        }
        return withSw(wrapped, 0x9000);
    }
    if (r.framed) {
        if (!r.pendingAfter.empty())
            pending_ = Pending{{}, 0x9000, false, false, r.pendingAfter};
        return withSw(r.data, r.sw);
    }
    if (r.data.empty())
        return swBytes(r.sw);
    if (t0 && case4NoLe) {
        pending_ = Pending{{}, r.sw, false, false, r.data};
        return swBytes(more(r.data.size()));
    }
    size_t limit = c.hasLe ? c.le : 256;
    // A T=0 read that asks for too much gets the exact length instead: Le 20 for 8 bytes gives
    // 6C08. The handler has already run and runs again when the host repeats. Le 00 is exempt.
    if (t0 && c.hasLe && c.data.empty() && c.le != 256 && c.le > r.data.size())
        return swBytes(static_cast<uint16_t>(0x6C00 | r.data.size()));
    if (r.data.size() <= limit)
        return withSw(r.data, r.sw);
    // With Le 16 and 40 bytes, 16 go out with 6118 and the other 24 wait for GET RESPONSE.
    Bytes first = sub(r.data, 0, limit);
    pending_ = Pending{{}, r.sw, false, false, sub(r.data, limit, r.data.size())};
    return withSw(first, more(pending_->raw.size()));
}

} // namespace cardsim
