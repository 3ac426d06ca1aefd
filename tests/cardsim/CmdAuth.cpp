// Challenges, PIN and key verification, tickets, security status and key changes.
#include "CardModel.h"

#include <openssl/crypto.h>

#include <optional>
#include <utility>

namespace cardsim {

namespace {

Response st(uint16_t sw)
{
    return Response::status(sw);
}

// Lengths are compared first, then the contents in constant time, so timing does not tell how many
// leading bytes matched. Two empty values count as equal.
bool sameSecret(const Bytes& a, const Bytes& b)
{
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// A maximum of 0 means the key has no try limit, so such a key never blocks even though its
// remaining count is 0 too.
bool blocked(const KeyObject& k)
{
    return k.maxTries != 0 && k.remaining == 0;
}

// Counts one failure and reports the tries left in the low nibble of 63Cx. A key with 3 tries
// answers 63C2, 63C1, 63C0, and after that authChecks refuses it with 6983. Keys without a limit
// answer 6300 and count nothing.
Response wrongAttempt(KeyObject& k)
{
    if (k.maxTries == 0)
        return st(0x6300);
    if (k.remaining > 0)
        --k.remaining;
    return st(static_cast<uint16_t>(0x63C0 | k.remaining));
}

// Restores the full number of tries, so only consecutive failures add up to a block, and enters
// the key in the verified set that access rules consult.
void success(CardModel& m, Node& n)
{
    n.key.remaining = n.key.maxTries;
    m.setVerified(n, true);
}

// Takes the last challenge (8 bytes used); empty when none is pending.
Bytes takeChallenge(CardModel& m)
{
    Bytes c = sub(m.challenge_, 0, 8);
    // The challenge is used up before the caller checks anything against it, so each attempt, even
    // a failed one, needs a new GET CHALLENGE.
    wipe(m.challenge_);
    return c.size() == 8 ? c : Bytes{};
}

// New ticket T (24 bytes) for a key object; stores T[4..19].
Bytes issueTicket(CardModel& m, const Node& n)
{
    Bytes t;
    uint32_t id;
    // The first four bytes are the ticket's lookup id, read big-endian. Draw again while the id is
    // taken, otherwise the new ticket would overwrite another key's.
    do {
        t = crypto::random(24);
        id = static_cast<uint32_t>(t[0]) << 24 | t[1] << 16 | t[2] << 8 | t[3];
    } while (m.tickets_.count(id));
    // The ticket is bound to the DF's serial as well as the key number, because the same number
    // can exist in several DFs. Bytes 20 to 23 go to the caller but are not kept.
    m.tickets_[id] = Ticket{n.parent->serial, n.key.number, sub(t, 4, 16)};
    return t;
}

// Ticket proof: id (4) ‖ EDE2-ECB under the ticket key of the last challenge.
Response proveTicket(CardModel& m, Node& n, const Bytes& data)
{
    Bytes chal = takeChallenge(m);
    if (data.size() != 12 || chal.empty())
        return st(0x6985);
    uint32_t id = static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
    auto it = m.tickets_.find(id);
    // An unknown id and a ticket issued for another key get the same answer as a wrong cryptogram
    // below, and none of them costs a try.
    if (it == m.tickets_.end() || it->second.df != n.parent->serial ||
        it->second.key != n.key.number)
        return st(0x6985);
    if (!sameSecret(crypto::desEcb(it->second.secret, chal, true), sub(data, 4, 8)))
        return st(0x6985);
    // Only the verified state is set here. Unlike success(), this leaves the try counter as it is,
    // since the secret itself was not presented. The ticket stays in the table and can be used
    // again with a fresh challenge.
    m.setVerified(n, true);
    return st(0x9000);
}

// The checks an authentication starts with, in the card's order: the key (6A88, 6986), its kind
// (6981), a ticket proof when P1 is 03 and the command takes one, P1 (6A86), a ticket asked of an
// object without the ticket flag (6985), the access rule (6982), the try counter (6983). The
// answer when the command ends there; nothing when it goes on with `n` set.
std::optional<Response> authChecks(CardModel& m, Command& c, KeyKind kind, const char* what,
                                   bool takesTicket, Node*& n)
{
    uint16_t sw;
    n = m.keyRef(c.p2, sw);
    if (!n)
        return st(sw);
    KeyObject& k = n->key;
    if (k.kind != kind)
        return st(0x6981);
    // A ticket proof leaves before the access rule and the try counter are looked at; proveTicket
    // gives the final answer.
    if (takesTicket && c.p1 == 0x03)
        return proveTicket(m, *n, c.data);
    if (c.p1 != 0x00 && c.p1 != 0x02)
        return st(0x6A86);
    // Tickets only for objects created with the ticket flag (85 byte 0, bit 7).
    if (c.p1 == 0x02 && !k.ticketsAllowed())
        return st(0x6985);
    if (!m.acMet(*n, 6, c, what))
        return st(0x6982);
    if (blocked(k))
        return st(0x6983);
    return std::nullopt;
}

Response getChallenge(CardModel& m, Command& c)
{
    if (c.p1 || c.p2)
        return st(0x6A86);
    // Without Le the challenge is 8 bytes. A longer one is stored whole but takeChallenge uses its
    // first 8 bytes, and a shorter one counts as no challenge.
    size_t n = c.hasLe ? c.le : 8;
    Response r;
    r.data = crypto::random(n);
    m.challenge_ = r.data;
    return r;
}

Response verify(CardModel& m, Command& c)
{
    Node* n = nullptr;
    if (auto refused = authChecks(m, c, KeyKind::Pin, "verify", true, n))
        return std::move(*refused);
    KeyObject& k = n->key;
    // VERIFY without data is a status query: 9000 if the PIN is already verified, otherwise the
    // tries left, with no try spent. A blocked PIN has already been answered with 6983 by
    // authChecks.
    if (c.data.empty())
        return m.isVerified(*n->parent, k.number) ? st(0x9000)
                                                  : st(static_cast<uint16_t>(0x63C0 | k.remaining));
    if (!sameSecret(c.data, k.value))
        return wrongAttempt(k);
    success(m, *n);
    // authChecks lets only P1 00 and 02 through to this point, so whatever is not 00 asks for a
    // ticket.
    if (c.p1 == 0x00)
        return st(0x9000);
    Response r;
    r.data = issueTicket(m, *n);
    return r;
}

Response secureVerify(CardModel& m, Command& c)
{
    Node* n = nullptr;
    if (auto refused = authChecks(m, c, KeyKind::Pin, "secure verify", false, n))
        return std::move(*refused);
    KeyObject& k = n->key;
    // A missing challenge or a wrong length ends the command without costing a try; only a failed
    // comparison does. The length check comes second, so a wrong length still uses up the
    // challenge.
    Bytes chal = takeChallenge(m);
    if (chal.empty())
        return st(0x6985);
    if (c.data.size() != 16)
        return st(0x6700);
    // The PIN never travels: the first 16 of the 20 SHA-1 bytes serve as a two-key triple DES key.
    // Decrypting the second block and XORing it with the first is one CBC step, so the data must
    // be a leading block of the sender's choice followed by the encrypted challenge.
    Bytes key = sub(crypto::sha1(k.value), 0, 16);
    Bytes c1 = sub(c.data, 0, 8), c2 = sub(c.data, 8, 8);
    Bytes x = crypto::desEcb(key, c2, false);
    for (size_t i = 0; i < 8; ++i)
        x[i] ^= c1[i];
    if (!sameSecret(x, chal)) {
        wipe(key);
        return wrongAttempt(k);
    }
    success(m, *n);
    Response r;
    if (c.p1 == 0x02) {
        Bytes t = issueTicket(m, *n);
        // The ticket's 24 bytes are three whole DES blocks, so no padding is needed. It leaves
        // transformed under the PIN key, whereas VERIFY returns it in clear.
        r.data = crypto::desCbc(key, t, false);
        wipe(t);
    }
    wipe(key);
    return r;
}

Response verifyBio(CardModel& m, Command& c)
{
    Node* n = nullptr;
    if (auto refused = authChecks(m, c, KeyKind::Bio, "verify bio", true, n))
        return std::move(*refused);
    KeyObject& k = n->key;
    // Expected is a single 62 template holding the finger number in 83 and the template in 81.
    // Malformed data answers 6A80 and costs no try.
    auto outer = parseTlvs(c.data);
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x62)
        return st(0x6A80);
    auto t = parseTlvs((*outer)[0].value);
    const Tlv* f = t ? findTlv(*t, 0x83) : nullptr;
    const Tlv* d = t ? findTlv(*t, 0x81) : nullptr;
    if (!f || !d || f->value.size() != 1)
        return st(0x6A80);
    // A finger that is not enrolled costs a try just like a wrong template, so the answer does not
    // tell which fingers exist.
    auto it = k.fingers.find(f->value[0]);
    if (it == k.fingers.end() || !sameSecret(it->second, d->value))
        return wrongAttempt(k);
    success(m, *n);
    Response r;
    if (c.p1 == 0x02)
        r.data = issueTicket(m, *n);
    return r;
}

Response externalAuth(CardModel& m, Command& c)
{
    Node* n = nullptr;
    if (auto refused = authChecks(m, c, KeyKind::Des, "external auth", true, n))
        return std::move(*refused);
    KeyObject& k = n->key;
    Bytes chal = takeChallenge(m);
    if (chal.empty())
        return st(0x6985);
    if (c.data.size() != 8)
        return st(0x6700);
    // The card encrypts its own challenge and compares the results, so the key value itself is
    // never sent.
    if (!sameSecret(crypto::desEcb(k.value, chal, true), c.data))
        return wrongAttempt(k);
    success(m, *n);
    Response r;
    if (c.p1 == 0x02)
        r.data = issueTicket(m, *n);
    return r;
}

Response clearStatus(CardModel& m, Command& c)
{
    // P1 P2 FFFF drops all tickets but leaves the verified set alone; 0000 below does the reverse.
    if (c.p1 == 0xFF && c.p2 == 0xFF) {
        for (auto& t : m.tickets_)
            wipe(t.second.secret);
        m.tickets_.clear();
        return st(0x9000);
    }
    if (c.p1 || c.p2)
        return st(0x6A86);
    if (c.data.empty()) {
        m.verified_.clear();
        return st(0x9000);
    }
    if (c.data.size() == 4) {
        // The low two bits of byte 1 choose the DF: 0 the MF, 1 the parent of the current DF (the
        // MF stands for itself), otherwise the current DF. Byte 3 is the key number, so 00 00 00
        // 20 forgets key 0x20 of the MF.
        uint8_t q = c.data[1] & 3, kk = c.data[3];
        Node* df = m.curDF_;
        const Node* base = q == 0 ? &m.mf() : q == 1 ? (df->parent ? df->parent : df) : df;
        m.verified_.erase({base->serial, kk});
    }
    return st(0x9000);
}

Response getSecurityStatus(CardModel& m, Command& c)
{
    if (c.p1 || c.p2)
        return st(0x6A86);
    Response r;
    // Three bytes per verified key: 00, then 00 for the MF or 02 for any other DF, then the key
    // number. A verified user PIN in the MF gives 00 00 20.
    for (const auto& v : m.verified_) {
        bool inMf = v.first == m.mf().serial;
        r.data = cat(r.data, Bytes{0x00, static_cast<uint8_t>(inMf ? 0x00 : 0x02), v.second});
    }
    return r;
}

Response unlock(CardModel& m, Command& c)
{
    uint16_t sw;
    Node* n = m.keyRef(c.p2, sw);
    if (!n)
        return st(sw);
    KeyObject& k = n->key;
    if (!m.acMet(*n, 5, c, "unblock"))
        return st(0x6982);
    // A limit of 0 means unlimited unblocks. With a limit of 10, the eleventh UNLOCK answers 6983.
    if (k.maxUnblocks != 0 && k.usedUnblocks >= k.maxUnblocks)
        return st(0x6983);
    k.remaining = k.maxTries;
    // The count stops at 15, the largest limit a nibble can hold, so a limit of 15 is still
    // reached. Unlocking gives back the tries but does not mark the key verified.
    if (k.usedUnblocks < 15)
        ++k.usedUnblocks;
    m.revokeTickets(*n);
    return st(0x9000);
}

Response change(CardModel& m, Command& c)
{
    uint16_t sw;
    Node* n = m.keyRef(c.p2, sw);
    if (!n)
        return st(sw);
    KeyObject& k = n->key;
    // The template is parsed before the access rule is checked, so malformed data answers 6A80
    // even where the change itself would be refused with 6982.
    auto outer = parseTlvs(c.data);
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x62)
        return st(0x6A80);
    auto t = parseTlvs((*outer)[0].value);
    if (!t || t->empty())
        return st(0x6A80);
    if (!m.acMet(*n, 1, c, "change"))
        return st(0x6982);
    switch (k.kind) {
    case KeyKind::Pin: {
        const Tlv* v = findTlv(*t, 0x81);
        if (!v || v->value.empty() || v->value.size() > 16)
            return st(0x6A80);
        // In the 14-byte PIN properties, bytes 5 and 6 are the minimum and maximum length, and 0
        // sets no limit. With 04 and 10 a PIN of 4 to 16 characters passes; with a maximum of FF
        // the fixed cap of 16 above decides.
        uint8_t minLen = k.prop.size() == 14 ? k.prop[5] : 0,
                maxLen = k.prop.size() == 14 ? k.prop[6] : 0;
        if ((minLen && v->value.size() < minLen) || (maxLen && v->value.size() > maxLen))
            return st(0x6A80);
        wipe(k.value);
        k.value = v->value;
        break;
    }
    case KeyKind::Des:
    case KeyKind::Aes: {
        const Tlv* v = findTlv(*t, 0x82);
        size_t l = v ? v->value.size() : 0;
        // A missing 82 object gives length 0, which neither list accepts, so v is not null once
        // this check has passed.
        if (k.kind == KeyKind::Des ? (l != 8 && l != 16 && l != 24)
                                   : (l != 16 && l != 24 && l != 32))
            return st(0x6A80);
        wipe(k.value);
        k.value = v->value;
        break;
    }
    case KeyKind::RsaPublic:
    case KeyKind::RsaPrivate: {
        // The parts are collected in a separate key and replace the stored one only if they form a
        // complete key, so a refused change leaves the old key usable.
        crypto::RsaKey key;
        for (const auto& e : *t) {
            if (e.tag == 0x90)
                key.e = e.value == Bytes{0, 0, 0} ? Bytes{} : crypto::fit(e.value, 0);
            else if (e.tag == 0x91)
                key.n = e.value;
            else if (e.tag == 0x92)
                key.d = e.value;
            else if (e.tag == 0x93 && e.value.size() % 2 == 0) {
                key.p = sub(e.value, 0, e.value.size() / 2);
                key.q = sub(e.value, e.value.size() / 2, e.value.size());
            } else if (e.tag == 0x94 && e.value.size() % 3 == 0) {
                // Three CRT values of equal length: 192 bytes split into 64 each for dp, dq and
                // qinv.
                size_t l3 = e.value.size() / 3;
                key.dp = sub(e.value, 0, l3);
                key.dq = sub(e.value, l3, l3);
                key.qinv = sub(e.value, 2 * l3, l3);
            } else {
                return st(0x6A80);
            }
        }
        if (!crypto::rsaComplete(key))
            return st(0x6A80);
        k.wipeRsa();
        k.rsa = key;
        break;
    }
    case KeyKind::Bio: {
        if ((*t)[0].tag == 0xEA) { // delete fingers
            // All finger numbers are checked before the first is erased, so one bad number leaves
            // every finger enrolled.
            for (uint8_t f : (*t)[0].value)
                if (f < 1 || f > 10)
                    return st(0x6A80);
            for (uint8_t f : (*t)[0].value)
                k.fingers.erase(f);
            return st(0x9000);
        }
        const Tlv* f = findTlv(*t, 0x83);
        const Tlv* pub = findTlv(*t, 0x82);
        const Tlv* priv = findTlv(*t, 0x81);
        if (!f || f->value.size() != 1 || f->value[0] < 1 || f->value[0] > 10)
            return st(0x6A80);
        if (const Tlv* nm = findTlv(*t, 0x84))
            k.bioName = nm->value;
        k.fingers[f->value[0]] = pub ? pub->value : priv ? priv->value : Bytes{};
        break;
    }
    default:
        return st(0x6A80);
    }
    // A new value starts with full tries, and tickets obtained with the old one are revoked. The
    // count of used unblocks is not reset.
    k.remaining = k.maxTries;
    m.revokeTickets(*n);
    return st(0x9000);
}

} // namespace

void registerAuthCommands(CardModel& m)
{
    // The class byte is part of the lookup: INS 20 is the plain VERIFY under class 00 and the
    // challenge-based one under class 80.
    m.addHandler(0x00, 0x84, getChallenge);
    m.addHandler(0x00, 0x20, verify);
    m.addHandler(0x80, 0x20, secureVerify);
    m.addHandler(0x00, 0x22, verifyBio);
    m.addHandler(0x80, 0x82, externalAuth);
    m.addHandler(0x80, 0x28, clearStatus);
    m.addHandler(0x80, 0xCE, getSecurityStatus);
    m.addHandler(0x80, 0x2C, unlock);
    m.addHandler(0x80, 0x24, change);
}

} // namespace cardsim
