#pragma once
// The secure-messaging building blocks of the tests' own channel ends, built on OpenSSL from the
// protocol alone (independent of the library's and of the simulated card's code): two-key 3DES
// CBC cryptograms with a zero IV, ISO 9797-1 MAC algorithm 3 with padding method 2, the header
// in the MAC as sent (CLA | 0x0C), and an 8-byte counter stepped before every MAC. Header only,
// so the card tests can use it without linking the simulator.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace smtest {

using Bytes = std::vector<uint8_t>;

// One OpenSSL pass without padding, zero IV for the CBC modes.
inline Bytes evp(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& data, bool encipher)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes iv(8, 0), out(data.size() + 16);
    int a = 0, b = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encipher ? 1 : 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("EVP init");
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &a, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(a + b));
    return out;
}

inline Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 80 and zeros up to a multiple of 8.
inline Bytes pad(Bytes d)
{
    d.push_back(0x80);
    while (d.size() % 8)
        d.push_back(0);
    return d;
}

// tag || BER length (one byte below 128, 81 LL below 256, else 82 HH LL) || value.
inline Bytes berTlv(uint8_t tag, const Bytes& v)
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
    return join(out, v);
}

// Two-key 3DES CBC with a zero IV.
inline Bytes des3(const Bytes& key, const Bytes& data, bool encipher)
{
    return evp(EVP_des_ede_cbc(), key, data, encipher);
}

// The ISO case (1 to 4) of a plain short command.
inline int caseOf(const Bytes& a)
{
    if (a.size() == 4)
        return 1;
    if (a.size() == 5)
        return 2;
    return a.size() > static_cast<size_t>(a[4]) + 5 ? 4 : 3;
}

// The keys and counter of one channel end.
struct SmKeys {
    Bytes kenc, kmac, ssc = Bytes(8, 0);

    void step()
    {
        for (int i = 7; i >= 0; --i)
            if (++ssc[static_cast<size_t>(i)] != 0)
                break;
    }

    // ISO 9797-1 algorithm 3 over padded data: single DES (as EDE with K1 twice) CBC over every
    // block, then D_K2, E_K1 on the result.
    Bytes retailMac(const Bytes& paddedData) const
    {
        const Bytes k1(kmac.begin(), kmac.begin() + 8), k2(kmac.begin() + 8, kmac.begin() + 16);
        const Bytes chain = evp(EVP_des_ede_cbc(), join(k1, k1), paddedData, true);
        Bytes h(chain.end() - 8, chain.end());
        h = evp(EVP_des_ede_ecb(), join(k2, k2), h, false);
        return evp(EVP_des_ede_ecb(), join(k1, k1), h, true);
    }

    // A plain command protected, without the trailing Le byte (whose form each end chooses):
    // header (CLA | 0x0C), Lc, [DO 87] [DO 97] DO 8E. Steps the counter.
    Bytes protectCommand(const Bytes& plain, int& cs)
    {
        cs = caseOf(plain);
        Bytes hdr(plain.begin(), plain.begin() + 4);
        hdr[0] |= 0x0C;
        Bytes dos;
        if (cs >= 3) {
            const size_t end = std::min(plain.size(), size_t{5} + plain[4]);
            Bytes data(plain.begin() + 5, plain.begin() + static_cast<std::ptrdiff_t>(end));
            dos = berTlv(0x87, join(Bytes{0x01}, des3(kenc, pad(data), true)));
        }
        if (cs == 2 || cs == 4)
            dos = join(dos, Bytes{0x97, 0x01, plain.back()});
        step();
        Bytes in = join(ssc, pad(hdr));
        if (!dos.empty())
            in = join(in, pad(dos));
        dos = join(dos, join(Bytes{0x8E, 0x08}, retailMac(in)));
        Bytes out = hdr;
        out.push_back(static_cast<uint8_t>(dos.size()));
        return join(out, dos);
    }
};

} // namespace smtest
