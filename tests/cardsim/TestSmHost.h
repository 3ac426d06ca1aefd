// Host side of secure messaging for the simulator's tests, built here with OpenSSL from the
// protocol description alone (independent of the card's own code).
#pragma once

#include "TestHost.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <optional>

namespace cardsim::test {

inline Bytes evp(const EVP_CIPHER* c, const Bytes& key, const Bytes& data, bool enc) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes iv(8, 0), out(data.size() + 16);
    int a = 0, b = 0;
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.data(), enc);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &a, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(a + b));
    return out;
}

inline Bytes pad(Bytes d) {
    d.push_back(0x80);
    while (d.size() % 8) d.push_back(0);
    return d;
}

// Host side of the channel, written from the protocol description alone.
struct HostChannel {
    Bytes kenc, kmac, ssc = Bytes(8, 0);

    void step() {
        for (int i = 7; i >= 0; --i)
            if (++ssc[static_cast<size_t>(i)]) break;
    }
    // ISO 9797-1 algorithm 3: single DES CBC over all blocks but the last, which is enciphered
    // with two-key EDE after chaining.
    Bytes mac(const Bytes& data) {
        Bytes k1(kmac.begin(), kmac.begin() + 8);
        Bytes k111 = cat(cat(k1, k1), k1);
        Bytes h(8, 0);
        size_t blocks = data.size() / 8;
        for (size_t i = 0; i + 1 < blocks; ++i) {
            Bytes x = sub(data, i * 8, 8);
            for (int j = 0; j < 8; ++j) x[static_cast<size_t>(j)] ^= h[static_cast<size_t>(j)];
            h = evp(EVP_des_ede3_ecb(), k111, x, true);
        }
        Bytes x = sub(data, (blocks - 1) * 8, 8);
        for (int j = 0; j < 8; ++j) x[static_cast<size_t>(j)] ^= h[static_cast<size_t>(j)];
        return evp(EVP_des_ede_ecb(), kmac, x, true);
    }
    int caseOf(const Bytes& a) {
        if (a.size() == 4) return 1;
        if (a.size() == 5) return 2;
        return a.size() > static_cast<size_t>(a[4]) + 5 ? 4 : 3;
    }
    Bytes wrap(const Bytes& plain, int& cs) {
        cs = caseOf(plain);
        Bytes hdr = sub(plain, 0, 4);
        hdr[0] |= 0x0C;
        Bytes dos;
        if (cs >= 3) {
            Bytes data = sub(plain, 5, plain[4]);
            Bytes cg = evp(EVP_des_ede_cbc(), kenc, pad(data), true);
            cg.insert(cg.begin(), 0x01);
            dos = tlv(0x87, cg);
        }
        if (cs == 2 || cs == 4) dos = cat(dos, Bytes{0x97, 0x01, plain.back()});
        step();
        Bytes in = cat(ssc, pad(hdr));
        if (!dos.empty()) in = cat(in, pad(dos));
        Bytes m = mac(in);
        dos = cat(dos, Bytes{0x8E, 0x08});
        dos = cat(dos, m);
        Bytes out = hdr;
        out.push_back(static_cast<uint8_t>(dos.size()));
        out = cat(out, dos);
        if (cs == 2 || cs == 4) out.push_back(0x00);
        return out;
    }
    // Plain data ‖ SW from a wrapped reply; nothing when it does not check out.
    std::optional<Bytes> unwrap(const Bytes& r, int cs) {
        if (r.size() <= 2) return r;
        Bytes body = sub(r, 0, r.size() - 2);
        auto t = parseTlvs(body);
        if (!t) return std::nullopt;
        size_t i = 0;
        Bytes data;
        Bytes covered;
        if ((cs == 2 || cs == 4) && i < t->size() && (*t)[i].tag == 0x87) {
            const Bytes& v = (*t)[i].value;
            if (v.empty() || v[0] != 0x01) return std::nullopt;
            data = evp(EVP_des_ede_cbc(), kenc, sub(v, 1, v.size()), false);
            covered = tlv(0x87, v);
            ++i;
        }
        if (i + 2 != t->size() || (*t)[i].tag != 0x99 || (*t)[i].value.size() != 2 || (*t)[i + 1].tag != 0x8E)
            return std::nullopt;
        covered = cat(covered, tlv(0x99, (*t)[i].value));
        step();
        if (mac(cat(ssc, pad(covered))) != (*t)[i + 1].value) return std::nullopt;
        if (!data.empty()) {
            while (!data.empty() && data.back() == 0) data.pop_back();
            if (data.empty() || data.back() != 0x80) return std::nullopt;
            data.pop_back();
        }
        return cat(data, (*t)[i].value);
    }
};

inline BIGNUM* bn(const Bytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }
inline Bytes bytes(const BIGNUM* b, int len) {
    Bytes out(static_cast<size_t>(len));
    BN_bn2binpad(b, out.data(), len);
    return out;
}


// Opens secure messaging on `card` as the host does: read (g, p, y), send g^x, derive the keys
// with the card's 32 bytes. `send` carries the open command (plain or through an open channel).
template <class Send>
inline bool openChannel(CardSim& card, HostChannel& ch, Send send) {
    Bytes r = card.transmit(fromHex("80 48 00 80 00"));
    Bytes all = dataOf(r);
    while (swOf(r) >> 8 == 0x61) {
        r = card.transmit(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(swOf(r))});
        all = cat(all, dataOf(r));
    }
    auto t = parseTlvs(all);
    if (swOf(r) != 0x9000 || !t || t->size() != 3 || (*t)[1].value.size() != 128) return false;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *x = BN_new(), *X = BN_new(), *s = BN_new(), *bg = bn((*t)[0].value), *bp = bn((*t)[1].value),
           *by = bn((*t)[2].value);
    BN_rand(x, 160, 0, 0);
    BN_mod_exp(X, bg, x, bp, ctx);
    BN_mod_exp(s, by, x, bp, ctx);
    Bytes Xb = bytes(X, 128), sb = bytes(s, 128);
    BN_free(x), BN_free(X), BN_free(s), BN_free(bg), BN_free(bp), BN_free(by);
    BN_CTX_free(ctx);
    std::optional<Bytes> reply = send(apdu(0x80, 0x86, 0x00, 0x00, Xb, 0));
    if (!reply || swOf(*reply) != 0x9000 || reply->size() != 34) return false;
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
inline std::optional<Bytes> sendWrapped(CardSim& card, HostChannel& ch, const Bytes& plain) {
    int cs = 0;
    Bytes r = card.transmit(ch.wrap(plain, cs));
    auto u = ch.unwrap(r, cs);
    if (!u) return std::nullopt;
    Bytes acc;
    while (u->size() >= 2 && (*u)[u->size() - 2] == 0x61) {
        if (plain.size() >= 2 && plain[1] == 0xB0 && acc.size() + u->size() - 2 >= 256) break;
        acc = cat(acc, dataOf(*u));
        Bytes gr = card.transmit(Bytes{0x00, 0xC0, 0x00, 0x00, u->back()});
        if (gr.size() > 258) return std::nullopt;
        u = ch.unwrap(gr, cs);
        if (!u) return std::nullopt;
    }
    return cat(acc, *u);
}

}  // namespace cardsim::test
