// Secure messaging on the card side against an independent host construction made here with
// OpenSSL: DH key agreement, 3DES cryptograms, retail MACs, chained commands, long answers.
#include "TestHost.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>

using namespace cardsim;
using namespace cardsim::test;

namespace {

Bytes evp(const EVP_CIPHER* c, const Bytes& key, const Bytes& data, bool enc) {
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

Bytes pad(Bytes d) {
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

BIGNUM* bn(const Bytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }
Bytes bytes(const BIGNUM* b, int len) {
    Bytes out(static_cast<size_t>(len));
    BN_bn2binpad(b, out.data(), len);
    return out;
}

class SecureMessaging : public CardFixture {
protected:
    HostChannel ch;

    // Opens the channel: read (g, p, y), send g^x, derive the keys with the card's 32 bytes.
    void open(bool wrapped = false) {
        Bytes r = tx(fromHex("80 48 00 80 00"));
        Bytes all = dataOf(r);
        while (swOf(r) >> 8 == 0x61) {
            r = tx(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(swOf(r))});
            all = cat(all, dataOf(r));
        }
        ASSERT_EQ(swOf(r), 0x9000);
        auto t = parseTlvs(all);
        ASSERT_TRUE(t && t->size() == 3);
        Bytes g = (*t)[0].value, p = (*t)[1].value, y = (*t)[2].value;
        ASSERT_EQ(p.size(), 128u);
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM *x = BN_new(), *X = BN_new(), *s = BN_new(), *bg = bn(g), *bp = bn(p), *by = bn(y);
        BN_rand(x, 160, 0, 0);
        BN_mod_exp(X, bg, x, bp, ctx);
        BN_mod_exp(s, by, x, bp, ctx);
        Bytes Xb = bytes(X, 128), sb = bytes(s, 128);
        BN_free(x), BN_free(X), BN_free(s), BN_free(bg), BN_free(bp), BN_free(by);
        BN_CTX_free(ctx);
        Bytes cmd = apdu(0x80, 0x86, 0x00, 0x00, Xb, 0);
        Bytes reply;
        if (wrapped) {
            auto rr = send(cmd);
            ASSERT_TRUE(rr);
            reply = *rr;
        } else {
            // The plain open command (128 data bytes) is a single short APDU.
            reply = tx(cmd);
        }
        ASSERT_EQ(swOf(reply), 0x9000);
        Bytes c = dataOf(reply);
        ASSERT_EQ(c.size(), 32u);
        ch.kenc = sub(sb, 0, 16);
        ch.kmac = sub(sb, 24, 16);
        for (size_t i = 0; i < 16; ++i) {
            ch.kenc[i] ^= c[i];
            ch.kmac[i] ^= c[16 + i];
        }
        ch.ssc = Bytes(8, 0);
        ASSERT_TRUE(card.model().smOpen());
    }

    // One plain command through the channel, with the host's GET RESPONSE loop.
    std::optional<Bytes> send(const Bytes& plain) {
        int cs = 0;
        Bytes r = tx(ch.wrap(plain, cs));
        auto u = ch.unwrap(r, cs);
        if (!u) return std::nullopt;
        Bytes acc;
        while (u->size() >= 2 && (*u)[u->size() - 2] == 0x61) {
            acc = cat(acc, dataOf(*u));
            uint8_t n = u->back();
            Bytes gr = tx(Bytes{0x00, 0xC0, 0x00, 0x00, n});
            if (gr.size() > 2) {
                EXPECT_LE(gr.size() - 2, 256u);
            }
            u = ch.unwrap(gr, cs);
            if (!u) return std::nullopt;
            if (plain.size() >= 2 && plain[1] == 0xB0) break;   // READ BINARY: 61xx means "file has more"
        }
        return cat(acc, *u);
    }
};

TEST_F(SecureMessaging, ManyCommandsAgreeWithTheIndependentHost) {
    open();
    // Case 3: VERIFY, CREATE; case 2: GET CHALLENGE, capabilities; case 4: SELECT with FCP.
    auto r = send(apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x0001})));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, fromHex("90 00"));
    r = send(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'9', '4', '7', '6'}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, fromHex("90 00"));
    r = send(apdu(0x00, 0xE0, 0x01, 0x00, createTemplate(0x1234, 700, {}, {}, fromHex("80 00 80 00 00 00 00 00"))));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, fromHex("90 00"));
    Bytes content(700);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i ^ 0x5A);
    for (size_t off = 0; off < content.size(); off += 230) {
        r = send(apdu(0x00, 0xD6, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), sub(content, off, 230)));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, fromHex("90 00")) << off;
    }
    // READ BINARY with Le 00 under SM: 224 + 32 plain bytes in two wrapped pieces, then 61xx.
    r = send(apdu(0x00, 0xB0, 0x00, 0x00, {}, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(swOf(*r), 0x6100);
    EXPECT_EQ(dataOf(*r), sub(content, 0, 256));
    r = send(apdu(0x00, 0xB0, 0x02, 0x00, {}, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(swOf(*r), 0x9000);
    EXPECT_EQ(dataOf(*r), sub(content, 512, 188));
    // The file asks for SM: the same read in clear is refused, and the session goes on.
    EXPECT_EQ(sw(apdu(0x00, 0xB0, 0x00, 0x00, {}, 4)), 0x6982);
    for (int i = 0; i < 40; ++i) {
        r = send(fromHex("00 84 00 00 08"));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->size(), 10u);
        r = send(apdu(0x80, 0xA4, 0x08, 0x0C, ids({0x3F00, 0x1234}), 0));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(swOf(*r), 0x9000);
        EXPECT_EQ((*r)[0], 0x62);
    }
    // Errors come back wrapped too.
    r = send(apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x4444})));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, fromHex("6A 82"));
    EXPECT_EQ(sw(fromHex("80 86 FF FF")), 0x9000);
    EXPECT_FALSE(card.model().smOpen());
}

TEST_F(SecureMessaging, ChainedWrappedCommandsAndLongWrappedAnswers) {
    verifyTransport();
    ASSERT_EQ(createEmptyRsa(0x21, 256), 0x9000);
    ASSERT_EQ(sw(apdu(0x00, 0x47, 0x00, 0x00, fromHex("AC 81 03 80 01 07"))), 0x9000);
    ASSERT_EQ(createEF(0x2000, 10), 0x9000);
    open();
    // A 600-byte REALLOCATE in wrapped chunks of 230 bytes (CLA 9C on all but the last).
    Bytes body{0x02, 0x58, 0x00, 0x00, 0x62, 0x82, 0x02, 0x52};
    Bytes payload(594, 0xC3);
    body = cat(body, payload);
    ASSERT_EQ(selectPath({0x3F00, 0x2000}), 0x9000);   // plain select during the session
    for (size_t off = 0; off < body.size(); off += 230) {
        bool last = off + 230 >= body.size();
        int cs = 0;
        Bytes w = ch.wrap(apdu(last ? 0x80 : 0x90, 0x32, 0x00, 0x03, sub(body, off, 230)), cs);
        if (!last) {
            EXPECT_EQ(w[0], 0x9C);
        }
        auto u = ch.unwrap(tx(w), cs);
        ASSERT_TRUE(u) << off;
        EXPECT_EQ(*u, fromHex("90 00")) << off;
    }
    EXPECT_EQ(card.model().currentObject()->data.size(), 600u);
    EXPECT_EQ(sub(card.model().currentObject()->data, 6, 4), fromHex("C3 C3 C3 C3"));
    // A 2048-bit signature under SM: 256 plain bytes in pieces, each wrapped answer ≤ 256 bytes.
    ASSERT_EQ(selectPath({0x3F00, 0x0021}), 0x9000);
    Bytes di = cat(fromHex("3021300906052B0E03021A05000414"), Bytes(20, 0x11));
    auto r = send(apdu(0x00, 0x2A, 0x9E, 0x8A, tlv(0x80, di), 0));
    ASSERT_TRUE(r);
    ASSERT_EQ(swOf(*r), 0x9000);
    Bytes sig = dataOf(*r);
    ASSERT_EQ(sig.size(), 256u);
    const crypto::RsaKey& k = card.model().currentObject()->key.rsa;
    Bytes block = crypto::rsaPublicRaw(k, sig);
    EXPECT_EQ(sub(block, 0, 2), fromHex("00 01"));
    EXPECT_EQ(sub(block, block.size() - di.size(), di.size()), di);
    // A nested open comes wrapped: answered under the old keys, then the new keys hold.
    open(true);
    r = send(fromHex("80 CB 01 14 00"));
    ASSERT_TRUE(r);
    EXPECT_EQ(dataOf(*r), card.model().serial);
}

TEST_F(SecureMessaging, ABadMacEndsTheSession) {
    open();
    int cs = 0;
    Bytes w = ch.wrap(fromHex("80 CB 01 14 00"), cs);
    w[w.size() - 2] ^= 0x01;   // last MAC byte (before Le')
    EXPECT_EQ(tx(w), fromHex("69 88"));
    EXPECT_FALSE(card.model().smOpen());
    w = ch.wrap(fromHex("80 CB 01 14 00"), cs);
    EXPECT_EQ(tx(w), fromHex("68 82"));
    // A missing checksum object: 69 87, and also the end of the session.
    open();
    EXPECT_EQ(tx(fromHex("8C CB 01 14 03 97 01 00 00")), fromHex("69 87"));
    EXPECT_FALSE(card.model().smOpen());
    // Without a DH key the open is refused.
    CardProfile empty;
    empty.kind = CardProfile::Empty;
    CardSim blank(empty);
    EXPECT_EQ(swOf(blank.transmit(apdu(0x80, 0x86, 0x00, 0x00, Bytes(128, 2), 0))), 0x6985);
    EXPECT_EQ(swOf(blank.transmit(fromHex("80 48 00 80 00"))), 0x6A88);
}

TEST_F(SecureMessaging, TZeroDeliversTheWrappedAnswerOnGetResponse) {
    card.setAtr(AtrKind::T0);
    open();
    int cs = 0;
    Bytes w = ch.wrap(apdu(0x80, 0xA4, 0x08, 0x0C, ids({0x3F00, 0x0001}), 0), cs);
    ASSERT_EQ(cs, 4);
    w.pop_back();   // T=0: case 4 goes out without its Le byte
    Bytes r = tx(w);
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0], 0x61);
    Bytes gr = tx(Bytes{0x00, 0xC0, 0x00, 0x00, r[1]});
    ASSERT_EQ(gr.size(), static_cast<size_t>(r[1]) + 2);
    auto u = ch.unwrap(gr, cs);
    ASSERT_TRUE(u);
    EXPECT_EQ(swOf(*u), 0x9000);
    EXPECT_EQ((*u)[0], 0x62);
}

TEST_F(SecureMessaging, ResetEndsTheSession) {
    open();
    card.reset();
    EXPECT_FALSE(card.model().smOpen());
    int cs = 0;
    EXPECT_EQ(tx(ch.wrap(fromHex("80 CB 01 14 00"), cs)), fromHex("68 82"));
}

}  // namespace
