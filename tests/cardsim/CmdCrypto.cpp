// Key generation, public keys, security operations, internal authentication and the opening
// and closing of secure messaging.
#include "CardModel.h"
#include "CardSim.h"

#include <openssl/crypto.h>

namespace cardsim {

namespace {

// Handlers for the card's crypto commands, bound to class and instruction bytes at the end. Most
// look up a key through the model, check its kind and access rule, run the matching crypto call
// and answer with data or a bare status word; the first failed check ends the command. Setting up
// secure messaging takes several commands that share state in the model: a private DH value has to
// be generated first, its public part can then be fetched, and opening the session combines it
// with the host's data.
Response st(uint16_t sw)
{
    return Response::status(sw);
}
Response data(Bytes d)
{
    Response r;
    r.data = std::move(d);
    return r;
}

bool isRsa(const KeyObject& k)
{
    return k.kind == KeyKind::RsaPrivate || k.kind == KeyKind::RsaPublic;
}

// The value of the single 80 (or 82) object of a PSO data field.
bool psoInput(const Bytes& d, Bytes& out)
{
    auto t = parseTlvs(d);
    // Exactly one object is accepted, so a second TLV behind the input fails the whole command.
    if (!t || t->size() != 1 || ((*t)[0].tag != 0x80 && (*t)[0].tag != 0x82))
        return false;
    out = (*t)[0].value;
    return true;
}

// Symmetric operation. CBC input starts with the chaining block, which gives no output.
std::optional<Bytes> symmetric(const KeyObject& k, uint8_t mode, const Bytes& in, bool encrypt)
{
    // Modes 01 and 05 need a DES key, 0D and 0E an AES key. A key of the other family gives no
    // result, which pso reports as 6A80.
    bool aes = mode == 0x0D || mode == 0x0E;
    if (aes != (k.kind == KeyKind::Aes) || (!aes && k.kind != KeyKind::Des))
        return std::nullopt;
    size_t b = aes ? 16 : 8;
    bool cbc = mode == 0x01 || mode == 0x0D;
    // CBC needs the chaining block plus at least one data block: 16 bytes for DES, 32 for AES. So
    // 24 bytes of DES input give 16 bytes of output. No padding is added, hence partial blocks are
    // refused.
    if (in.empty() || in.size() % b || (cbc && in.size() < 2 * b))
        return std::nullopt;
    if (cbc) {
        Bytes iv = sub(in, 0, b), body = sub(in, b, in.size());
        return aes ? crypto::aesCbc(k.value, body, encrypt, iv)
                   : crypto::desCbc(k.value, body, encrypt, iv);
    }
    return aes ? crypto::aesEcb(k.value, in, encrypt) : crypto::desEcb(k.value, in, encrypt);
}

// P1 picks the operation. For verification P2 names the key; for the others it names the
// algorithm, which must also fit the kind of key found.
Response pso(CardModel& m, Command& c)
{
    uint16_t sw;
    // PSO VERIFY: 00 2A 00 k with 62 { 80 data, 9E signature }.
    if (c.p1 == 0x00) {
        Node* n = m.keyRef(c.p2, sw);
        if (!n)
            return st(sw);
        if (!isRsa(n->key) || n->key.rsa.n.empty())
            return st(0x6981);
        auto outer = parseTlvs(c.data);
        if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x62)
            return st(0x6A80);
        auto t = parseTlvs((*outer)[0].value);
        const Tlv* d = t ? findTlv(*t, 0x80) : nullptr;
        const Tlv* s = t ? findTlv(*t, 0x9E) : nullptr;
        if (!d || !s)
            return st(0x6A80);
        Bytes block = crypto::rsaPublicRaw(n->key.rsa, s->value);
        crypto::RsaKey probe = n->key.rsa;
        size_t len = crypto::fit(probe.n, 0).size();
        Bytes expect{0x00, 0x01};
        // 00 01, at least eight FF and a closing 00 take eleven bytes, and the test also keeps the
        // subtraction below from wrapping. With a 128-byte modulus and 35 bytes of data, the
        // resize gives 92 bytes (00 01 and 90 FF); the 00 and the data bring it to 128.
        if (d->value.size() + 11 > len)
            return st(0x6988);
        expect.resize(len - d->value.size() - 1, 0xFF);
        expect.push_back(0);
        expect = cat(expect, d->value);
        // Comparing the whole block, not just its tail, also rejects wrong or shortened padding.
        return block == expect ? st(0x9000) : st(0x6988);
    }
    // P2 carries the algorithm from here on and cannot name a key, so reference 0 is looked up
    // instead.
    Node* n = m.keyRef(0, sw);
    if (!n)
        return st(sw);
    KeyObject& k = n->key;
    Bytes in;
    if (!psoInput(c.data, in))
        return st(0x6A80);
    if (!m.acMet(*n, 4, c, "use"))
        return st(0x6982);
    if (n->parent && !n->parent->active)
        return st(0x6985);
    // Signatures and MACs are returned bare, while the results of encryption and decryption are
    // wrapped in an 80 object at the end.
    if (c.p1 == 0x9E) {
        if (c.p2 == 0x8A) {
            if (k.kind != KeyKind::RsaPrivate || k.rsa.d.empty())
                return st(0x6981);
            Bytes sig = crypto::rsaSignPkcs1(k.rsa, in);
            return sig.empty() ? st(0x6A80) : data(sig);
        }
        if (c.p2 == 0x01 && k.kind == KeyKind::Des)
            return data(crypto::cbcMacDes(k.value, in));
        if (c.p2 == 0x12 && k.kind == KeyKind::Aes)
            return data(crypto::cbcMacAes(k.value, in));
        return st(0x6A86);
    }
    bool encrypt = c.p1 == 0x82;
    if (!encrypt && c.p1 != 0x80)
        return st(0x6A86);
    Bytes out;
    // 0C is the raw RSA operation, 0A the one with PKCS #1 padding. Encryption needs only the
    // modulus to be present; decryption also needs the private exponent.
    if (c.p2 == 0x0C || c.p2 == 0x0A) {
        if (!isRsa(k) || k.rsa.n.empty())
            return st(0x6981);
        if (encrypt) {
            out =
                c.p2 == 0x0C ? crypto::rsaPublicRaw(k.rsa, in) : crypto::rsaEncryptPkcs1(k.rsa, in);
        } else {
            if (k.rsa.d.empty())
                return st(0x6981);
            if (c.p2 == 0x0C) {
                out = crypto::rsaPrivateRaw(k.rsa, in);
            } else {
                auto p = crypto::rsaDecryptPkcs1(k.rsa, in);
                if (!p)
                    return st(0x6A80);
                out = *p;
            }
        }
        if (out.empty())
            return st(0x6A80);
    } else if (c.p2 == 0x01 || c.p2 == 0x05 || c.p2 == 0x0D || c.p2 == 0x0E) {
        auto r = symmetric(k, c.p2, in, encrypt);
        if (!r)
            return st(0x6A80);
        out = *r;
    } else {
        return st(0x6A86);
    }
    return data(tlv(0x80, out));
}

Response generateKeyPair(CardModel& m, Command& c)
{
    uint16_t sw;
    Node* n = m.keyRef(c.p2, sw);
    if (!n)
        return st(sw);
    KeyObject& k = n->key;
    if (k.kind != KeyKind::RsaPrivate)
        return st(0x6981);
    auto outer = parseTlvs(c.data);
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0xAC)
        return st(0x6A80);
    auto t = parseTlvs((*outer)[0].value);
    const Tlv* alg = t ? findTlv(*t, 0x80) : nullptr;
    if (!alg || alg->value.size() != 1)
        return st(0x6A80);
    // 06 asks for 1024 bits and 07 for 2048; 0 marks any other value as unsupported.
    unsigned bits = alg->value[0] == 0x06 ? 1024 : alg->value[0] == 0x07 ? 2048 : 0;
    if (!bits)
        return st(0x6A80);
    uint16_t size = n->sizeField;
    // The size declared at creation may be absent, in bits or in bytes: for a 2048-bit request 0,
    // 2048 and 256 all pass.
    if (size != 0 && size != bits && size != bits / 8)
        return st(0x6A80);
    if (!m.acMet(*n, 6, c, "generate"))
        return st(0x6982);
    Bytes e;
    if (const Tlv* ex = findTlv(*t, 0x81))
        e = crypto::fit(ex->value, 0);
    // An even exponent shares the factor 2 with (p-1)(q-1) and so has no inverse to serve as the
    // private exponent.
    if (!e.empty() && (e.back() & 1) == 0)
        return st(0x6A80);
    // The old key is wiped only after every check has passed, so a refused command leaves it
    // usable.
    k.wipeRsa();
    k.rsa = crypto::rsaGenerate(bits, e);
    return st(0x9000);
}

Response getPublicKey(CardModel& m, Command& c)
{
    // P2 80 asks for the DH values instead of a stored key. generateSmKey must have run before,
    // otherwise there is no private value to derive the public one from and the answer is 6A88.
    if (c.p2 == 0x80) {
        if (c.p1 == 0x10)
            return st(0x6A81);
        if (m.dhPrivate_.empty())
            return st(0x6A88);
        Bytes out = tlv(0x80, crypto::dhGenerator());
        out = cat(out, tlv(0x81, crypto::dhPrime()));
        out = cat(out, tlv(0x82, crypto::dhPublic(m.dhPrivate_)));
        return data(out);
    }
    uint16_t sw;
    // A selected biometric key takes precedence over the reference in P2; any other selection
    // leaves the lookup to keyRef.
    Node* n = m.curObj_ && m.curObj_->kind == NodeKind::Key && m.curObj_->key.kind == KeyKind::Bio
                  ? m.curObj_
                  : m.keyRef(c.p2, sw);
    if (!n)
        return st(sw);
    KeyObject& k = n->key;
    if (k.kind == KeyKind::Bio) {
        if (!m.acMet(*n, 0, c, "read public"))
            return st(0x6982);
        if (c.p1 == 0x00) {
            Bytes list;
            for (const auto& f : k.fingers)
                list.push_back(static_cast<uint8_t>(f.first));
            return data(tlv(0xEA, list));
        }
        // P1 names the finger by its card number (1..10), as the host asks for it.
        auto it = k.fingers.find(c.p1);
        if (it == k.fingers.end())
            return st(0x6A88);
        Bytes out = tlv(0x83, Bytes{static_cast<uint8_t>(it->first)});
        if (!k.bioName.empty())
            out = cat(out, tlv(0x84, k.bioName));
        return data(cat(out, tlv(0x82, it->second)));
    }
    if (!isRsa(k))
        return st(0x6981);
    if (k.rsa.n.empty())
        return st(0x6A88);
    if (!m.acMet(*n, 0, c, "read public"))
        return st(0x6982);
    // An empty exponent stands for 65537, so the host receives 01 00 01 and not an empty object.
    Bytes e = k.rsa.e.empty() ? Bytes{0x01, 0x00, 0x01} : k.rsa.e;
    Bytes body = cat(tlv(0x81, crypto::fit(k.rsa.n, 0)), tlv(0x82, e));
    return data(tlv(0x7F49, body));
}

Response generateSmKey(CardModel& m, Command& c)
{
    if (c.p1 != 0x00)
        return st(0x6A86);
    if (c.p2 == 0x01)
        return st(0x6A81);
    if (c.p2 != 0x00)
        return st(0x6A86);
    wipe(m.dhPrivate_);
    m.dhPrivate_ = crypto::random(32);
    return st(0x9000);
}

Response secureMessaging(CardModel& m, Command& c)
{
    if (c.p1 == 0xFF && c.p2 == 0xFF) {
        // The reply to a protected command must still be protected with the keys the host knows,
        // so the new state is parked in smSwitchTo_. An unprotected command can change sm_ at
        // once.
        if (c.secure)
            m.smSwitchTo_ = CardModel::SmSession{}; // answer under the old keys first
        else
            m.sm_ = CardModel::SmSession{};
        return st(0x9000);
    }
    if (c.p1 != 0x00)
        return st(0x6A86);
    if (c.p2 == 0x01)
        return st(0x6A81);
    if (c.p2 != 0x00)
        return st(0x6A86);
    if (m.dhPrivate_.empty())
        return st(0x6985);
    Bytes s = crypto::dhShared(c.data, m.dhPrivate_);
    // The keys come from bytes 0 to 15 and 24 to 39 of the shared secret, so 40 bytes are the
    // least that covers both.
    if (s.size() < 40)
        return st(0x6A80);
    Bytes r = crypto::random(32);
    CardModel::SmSession ses;
    ses.open = true;
    ses.kenc = sub(s, 0, 16);
    ses.kmac = sub(s, 24, 16);
    // The first half of the random value is mixed into the encryption key, the second into the MAC
    // key. The value is returned to the host, which needs it to reach the same pair.
    for (size_t i = 0; i < 16; ++i) {
        ses.kenc[i] ^= r[i];
        ses.kmac[i] ^= r[16 + i];
    }
    wipe(s);
    if (c.secure)
        m.smSwitchTo_ = ses;
    else
        m.sm_ = ses;
    return data(r);
}

Response internalAuth(CardModel& m, Command& c)
{
    uint16_t sw;
    Node* n = m.keyRef(c.p2, sw);
    if (!n)
        return st(sw);
    KeyObject& k = n->key;
    if (k.kind != KeyKind::Des)
        return st(0x6981);
    if (!m.acMet(*n, 4, c, "internal auth"))
        return st(0x6982);
    if (c.p1 == 0x00) {
        if (c.data.size() != 8)
            return st(0x6700);
        return data(crypto::desEcb(k.value, c.data, true));
    }
    if (c.p1 == 0x01) {
        // The input first, then the diversification data: 8 bytes D, or the 24 of D ‖ ¬D ‖ D.
        // The key diversified by D encrypts the input.
        if (c.data.size() != 16 && c.data.size() != 32)
            return st(0x6700);
        // Only the first 8 bytes of the diversification data are used, so both permitted lengths
        // give the same key for the same D.
        Bytes kd = diversifyKey(k.value, sub(c.data, 8, 8));
        Bytes out = crypto::desEcb(kd, sub(c.data, 0, 8), true);
        wipe(kd);
        return data(out);
    }
    return st(0x6A86);
}

} // namespace

// Builds a 16-byte key from an 8-byte input: the left half is the input encrypted under the master
// key, the right half its complement encrypted likewise. An input byte 0F enters the right half as
// F0.
Bytes diversifyKey(const Bytes& master, const Bytes& d1)
{
    Bytes inv = d1;
    for (auto& b : inv)
        b ^= 0xFF;
    return cat(crypto::desEcb(master, d1, true), crypto::desEcb(master, inv, true));
}

void registerCryptoCommands(CardModel& m)
{
    m.addHandler(0x00, 0x2A, pso);
    m.addHandler(0x00, 0x47, generateKeyPair);
    m.addHandler(0x80, 0x48, getPublicKey);
    m.addHandler(0x80, 0x46, generateSmKey);
    m.addHandler(0x80, 0x86, secureMessaging);
    m.addHandler(0x80, 0x88, internalAuth);
    // This instruction is known but unsupported: whatever its parameters, it answers 6A81.
    m.addHandler(0x80, 0x4A, [](CardModel&, Command&) { return Response::status(0x6A81); });
}

} // namespace cardsim
