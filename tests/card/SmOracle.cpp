#include "SmOracle.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace {

Bytes evp(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& data, bool encipher)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes iv(8, 0), out(data.size() + 16);
    int a = 0, b = 0;
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encipher ? 1 : 0) != 1)
        throw std::runtime_error("EVP init");
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &a, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(a + b));
    return out;
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes berTlv(uint8_t tag, const Bytes& v)
{
    Bytes out{tag};
    if (v.size() < 128) {
        out.push_back(static_cast<uint8_t>(v.size()));
    } else if (v.size() < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(v.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(v.size() >> 8));
        out.push_back(static_cast<uint8_t>(v.size()));
    }
    return cat(out, v);
}

} // namespace

Bytes SmOracle::des3(const Bytes& key, const Bytes& data, bool encipher)
{
    return evp(EVP_des_ede_cbc(), key, data, encipher);
}

void SmOracle::step()
{
    for (int i = 7; i >= 0; --i)
        if (++ssc[static_cast<size_t>(i)] != 0)
            break;
}

Bytes SmOracle::pad(Bytes d)
{
    d.push_back(0x80);
    while (d.size() % 8)
        d.push_back(0);
    return d;
}

int SmOracle::caseOf(const Bytes& a)
{
    if (a.size() == 4)
        return 1;
    if (a.size() == 5)
        return 2;
    return a.size() > static_cast<size_t>(a[4]) + 5 ? 4 : 3;
}

Bytes SmOracle::retailMac(const Bytes& data) const
{
    // Single DES (as EDE with K1 twice) CBC over every block, then D_K2, E_K1 on the result.
    const Bytes k1(kmac.begin(), kmac.begin() + 8), k2(kmac.begin() + 8, kmac.begin() + 16);
    const Bytes chain = evp(EVP_des_ede_cbc(), cat(k1, k1), data, true);
    Bytes h(chain.end() - 8, chain.end());
    h = evp(EVP_des_ede_ecb(), cat(k2, k2), h, false);
    return evp(EVP_des_ede_ecb(), cat(k1, k1), h, true);
}

Bytes SmOracle::wrapCommand(const Bytes& plain)
{
    const int cs = caseOf(plain);
    Bytes hdr(plain.begin(), plain.begin() + 4);
    hdr[0] |= 0x0C;
    Bytes dos;
    if (cs >= 3) {
        Bytes data(plain.begin() + 5, plain.begin() + 5 + plain[4]);
        Bytes v{0x01};
        dos = berTlv(0x87, cat(v, des3(kenc, pad(data), true)));
    }
    if (cs == 2 || cs == 4)
        dos = cat(dos, Bytes{0x97, 0x01, plain.back()});
    step();
    Bytes in = cat(ssc, pad(hdr));
    if (!dos.empty())
        in = cat(in, pad(dos));
    dos = cat(dos, cat(Bytes{0x8E, 0x08}, retailMac(in)));
    Bytes out = hdr;
    out.push_back(static_cast<uint8_t>(dos.size()));
    out = cat(out, dos);
    if (cs != 3) {
        const uint8_t le = cs == 1 ? 0 : plain.back();
        out.push_back(le >= 1 && le <= 231 ? 0x00 : le);
    }
    return out;
}

std::optional<Bytes> SmOracle::unwrapCommand(const Bytes& w)
{
    if (w.size() < 5 || (w[0] & 0x0C) != 0x0C)
        return std::nullopt;
    const size_t lc = w[4];
    if (w.size() < 5 + lc)
        return std::nullopt;
    const Bytes body(w.begin() + 5, w.begin() + 5 + lc);
    size_t i = 0;
    Bytes data;
    bool hasData = false, hasLe = false;
    uint8_t le = 0;
    Bytes covered;
    if (i < body.size() && body[i] == 0x87) {
        size_t l = body[i + 1], lb = 1;
        if (l == 0x81) { l = body[i + 2]; lb = 2; }
        const Bytes v(body.begin() + i + 1 + lb, body.begin() + i + 1 + lb + l);
        if (v.empty() || v[0] != 0x01)
            return std::nullopt;
        data = des3(kenc, Bytes(v.begin() + 1, v.end()), false);
        while (!data.empty() && data.back() == 0)
            data.pop_back();
        if (data.empty() || data.back() != 0x80)
            return std::nullopt;
        data.pop_back();
        hasData = true;
        covered = cat(covered, Bytes(body.begin() + i, body.begin() + i + 1 + lb + l));
        i += 1 + lb + l;
    }
    if (i + 2 < body.size() && body[i] == 0x97 && body[i + 1] == 0x01) {
        hasLe = true;
        le = body[i + 2];
        covered = cat(covered, Bytes(body.begin() + i, body.begin() + i + 3));
        i += 3;
    }
    if (i + 10 != body.size() || body[i] != 0x8E || body[i + 1] != 0x08)
        return std::nullopt;
    Bytes hdr(w.begin(), w.begin() + 4);
    step();
    Bytes in = cat(ssc, pad(hdr));
    if (!covered.empty())
        in = cat(in, pad(covered));
    if (retailMac(in) != Bytes(body.begin() + i + 2, body.end()))
        return std::nullopt;
    Bytes plain(w.begin(), w.begin() + 4);
    plain[0] &= static_cast<uint8_t>(~0x0C);
    if (hasData) {
        plain.push_back(static_cast<uint8_t>(data.size()));
        plain = cat(plain, data);
    }
    if (hasLe)
        plain.push_back(le);
    return plain;
}

Bytes SmOracle::wrapReply(const Bytes& data, uint16_t sw)
{
    Bytes dos;
    if (!data.empty()) {
        Bytes v{0x01};
        dos = berTlv(0x87, cat(v, des3(kenc, pad(data), true)));
    }
    dos = cat(dos, Bytes{0x99, 0x02, static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)});
    step();
    const Bytes mac = retailMac(cat(ssc, pad(dos)));
    dos = cat(dos, cat(Bytes{0x8E, 0x08}, mac));
    dos.push_back(static_cast<uint8_t>(sw >> 8));
    dos.push_back(static_cast<uint8_t>(sw));
    return dos;
}
