// Host side of secure messaging for the simulator's tests, built here with OpenSSL from the
// protocol description alone (independent of the card's own code).
#pragma once

#include "SmTestChannel.h"
#include "TestHost.h"

#include <openssl/bn.h>

#include <optional>

namespace cardsim::test {

// Host side of the channel, written from the protocol description alone.
struct HostChannel : smtest::SmKeys {
    Bytes wrap(const Bytes& plain, int& cs)
    {
        Bytes out = protectCommand(plain, cs);
        if (cs == 2 || cs == 4)
            out.push_back(0x00);
        return out;
    }
    // Plain data ‖ SW from a wrapped reply; nothing when it does not check out.
    std::optional<Bytes> unwrap(const Bytes& r, int cs)
    {
        if (r.size() <= 2)
            return r;
        Bytes body = sub(r, 0, r.size() - 2);
        auto t = parseTlvs(body);
        if (!t)
            return std::nullopt;
        size_t i = 0;
        Bytes data;
        Bytes covered;
        if ((cs == 2 || cs == 4) && i < t->size() && (*t)[i].tag == 0x87) {
            const Bytes& v = (*t)[i].value;
            if (v.empty() || v[0] != 0x01)
                return std::nullopt;
            data = smtest::des3(kenc, sub(v, 1, v.size()), false);
            covered = tlv(0x87, v);
            ++i;
        }
        if (i + 2 != t->size() || (*t)[i].tag != 0x99 || (*t)[i].value.size() != 2 ||
            (*t)[i + 1].tag != 0x8E)
            return std::nullopt;
        covered = cat(covered, tlv(0x99, (*t)[i].value));
        step();
        if (retailMac(cat(ssc, smtest::pad(covered))) != (*t)[i + 1].value)
            return std::nullopt;
        if (!data.empty()) {
            while (!data.empty() && data.back() == 0)
                data.pop_back();
            if (data.empty() || data.back() != 0x80)
                return std::nullopt;
            data.pop_back();
        }
        return cat(data, (*t)[i].value);
    }
};

inline BIGNUM* bn(const Bytes& b)
{
    return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
}
inline Bytes bytes(const BIGNUM* b, int len)
{
    Bytes out(static_cast<size_t>(len));
    BN_bn2binpad(b, out.data(), len);
    return out;
}

// Opens secure messaging on `card` as the host does: read (g, p, y), send g^x, derive the keys
// with the card's 32 bytes. `send` carries the open command (plain or through an open channel).
template <class Send>
inline bool openChannel(CardSim& card, HostChannel& ch, Send send)
{
    Bytes r = card.transmit(hexBytes("80 48 00 80 00"));
    Bytes all = dataOf(r);
    while (swOf(r) >> 8 == 0x61) {
        r = card.transmit(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(swOf(r))});
        all = cat(all, dataOf(r));
    }
    auto t = parseTlvs(all);
    if (swOf(r) != 0x9000 || !t || t->size() != 3 || (*t)[1].value.size() != 128)
        return false;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *x = BN_new(), *X = BN_new(), *s = BN_new(), *bg = bn((*t)[0].value),
           *bp = bn((*t)[1].value), *by = bn((*t)[2].value);
    BN_rand(x, 160, 0, 0);
    BN_mod_exp(X, bg, x, bp, ctx);
    BN_mod_exp(s, by, x, bp, ctx);
    Bytes Xb = bytes(X, 128), sb = bytes(s, 128);
    BN_free(x), BN_free(X), BN_free(s), BN_free(bg), BN_free(bp), BN_free(by);
    BN_CTX_free(ctx);
    std::optional<Bytes> reply = send(apdu(0x80, 0x86, 0x00, 0x00, Xb, 0));
    if (!reply || swOf(*reply) != 0x9000 || reply->size() != 34)
        return false;
    ch.kenc = sub(sb, 0, 16);
    ch.kmac = sub(sb, 24, 16);
    for (size_t i = 0; i < 16; ++i) {
        ch.kenc[i] ^= (*reply)[i];
        ch.kmac[i] ^= (*reply)[16 + i];
    }
    ch.ssc = Bytes(8, 0);
    return true;
}

// One plain command through the channel, with the host's GET RESPONSE loop (READ BINARY stops at
// its own 61xx, which means "the file goes on").
inline std::optional<Bytes> sendWrapped(CardSim& card, HostChannel& ch, const Bytes& plain)
{
    int cs = 0;
    Bytes r = card.transmit(ch.wrap(plain, cs));
    auto u = ch.unwrap(r, cs);
    if (!u)
        return std::nullopt;
    Bytes acc;
    while (u->size() >= 2 && (*u)[u->size() - 2] == 0x61) {
        if (plain.size() >= 2 && plain[1] == 0xB0 && acc.size() + u->size() - 2 >= 256)
            break;
        acc = cat(acc, dataOf(*u));
        Bytes gr = card.transmit(Bytes{0x00, 0xC0, 0x00, 0x00, u->back()});
        if (gr.size() > 258)
            return std::nullopt;
        u = ch.unwrap(gr, cs);
        if (!u)
            return std::nullopt;
    }
    return cat(acc, *u);
}

} // namespace cardsim::test
