#include "crypto/DesCore.h"

#include <cstring>
#include <mutex>
#include <string.h>

namespace {

// FIPS 46-3 constants; bit numbers count from 1 at the most significant bit.
const unsigned char ip[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                              62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                              57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                              61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

const unsigned char fp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                              38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                              36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                              34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

const unsigned char pc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                               10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                               63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                               14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

const unsigned char totrot[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

const unsigned char pc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                               26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                               51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Each S-box as its four rows of sixteen.
const unsigned char si[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

const unsigned char p32i[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

const int nibblebit[4] = {8, 4, 2, 1};

// Working tables. The halves are kept rotated left by one bit during the rounds, so that
// the expansion E becomes a shift and mask; sp holds the S-box outputs moved through P and
// rotated the same way.
uint32_t sp[8][64];
uint64_t iperm[16][16];
uint64_t fperm[16][16];
// PC-2 as shifts on the 56-bit value C << 28 | D (C's first bit at bit 55): for each of the two
// words of a round key, the 24 bits it takes (from) and where they go (to).
struct Pc2Bits {
    unsigned char from[24];
    unsigned char to[24];
};
Pc2Bits pc2Words[2];
std::once_flag tablesOnce;

inline uint32_t Rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}
inline uint32_t Rotr(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

void SPInit()
{
    for (int s = 0; s < 8; ++s) {
        for (int v = 0; v < 64; ++v) {
            int row = ((v >> 4) & 2) | (v & 1);
            int col = (v >> 1) & 15;
            int val = si[s][row * 16 + col];
            // S-box output bits land on bits 4s+1 .. 4s+4 (from the top) before P.
            uint32_t pre = static_cast<uint32_t>(val) << (28 - 4 * s);
            uint32_t out = 0;
            for (int i = 0; i < 32; ++i) {
                int src = p32i[i] - 1;
                if (pre & (0x80000000u >> src))
                    out |= 0x80000000u >> i;
            }
            sp[s][v] = Rotl(out, 1);
        }
    }
}

void Pc2Init()
{
    int filled[2] = {0, 0};
    for (int j = 0; j < 48; ++j) {
        // Round-key bit j is bit 5 - j % 6 of group g = j / 6; the even groups fill the first
        // word and the odd ones the second, from the top byte down.
        const int g = j / 6;
        Pc2Bits& word = pc2Words[g & 1];
        word.from[filled[g & 1]] = static_cast<unsigned char>(55 - (pc2[j] - 1));
        word.to[filled[g & 1]] = static_cast<unsigned char>(24 - 8 * (g >> 1) + 5 - j % 6);
        ++filled[g & 1];
    }
}

void PermInit(uint64_t table[16][16], const unsigned char perm[64])
{
    std::memset(table, 0, sizeof(uint64_t) * 256);
    for (int i = 0; i < 64; ++i) {
        int src = perm[i] - 1;
        int n = src / 4;
        int bit = nibblebit[src % 4];
        for (int x = 0; x < 16; ++x)
            if (x & bit)
                table[n][x] |= 1ull << (63 - i);
    }
}

inline uint64_t Permute(uint64_t in, const uint64_t table[16][16])
{
    uint64_t out = 0;
    for (int n = 0; n < 16; ++n)
        out |= table[n][(in >> (60 - 4 * n)) & 15];
    return out;
}

// The cipher function f(R, K): the eight S-box groups of E(R) XOR the round key k (two words),
// through the S-boxes and P.
inline uint32_t f(uint32_t r, const uint32_t* k)
{
    uint32_t w = Rotr(r, 4) ^ k[0];
    uint32_t out =
        sp[6][w & 63] | sp[4][(w >> 8) & 63] | sp[2][(w >> 16) & 63] | sp[0][(w >> 24) & 63];
    w = r ^ k[1];
    out |= sp[7][w & 63] | sp[5][(w >> 8) & 63] | sp[3][(w >> 16) & 63] | sp[1][(w >> 24) & 63];
    return out;
}

// One round: target ^= f(other, k). The rounds alternate the half they change, so the halves
// need no exchange between rounds.
inline void Round(uint32_t& target, uint32_t other, const uint32_t* k)
{
    target ^= f(other, k);
}

// Sixteen rounds on the rotated halves; afterwards l and r hold L16 and R16.
inline void Rounds(uint32_t& l, uint32_t& r, const uint32_t* k)
{
    for (int i = 0; i < 32; i += 4) {
        Round(l, r, k + i);
        Round(r, l, k + i + 2);
    }
}

// Between a block as it lies in memory (a 64-bit word in host order) and its big-endian value,
// both ways: the bytes reversed on a little-endian host, unchanged on a big-endian one.
inline uint64_t ByteSwap(uint64_t v)
{
    unsigned char b[8];
    std::memcpy(b, &v, sizeof b);
    uint64_t out = 0;
    for (unsigned char c : b)
        out = (out << 8) | c;
    return out;
}

} // namespace

namespace DesCore {

void InitTables()
{
    std::call_once(tablesOnce, [] {
        SPInit();
        PermInit(iperm, ip);
        PermInit(fperm, fp);
        Pc2Init();
    });
}

void SetKey(const unsigned char* key, bool decrypt, Schedule& out)
{
    InitTables();
    // The two 28-bit halves as numbers, rotated in place round by round, and PC-2 as shifts:
    // no branch and no table index depends on the key. The halves are wiped when done.
    struct {
        uint32_t c, d;
        uint64_t cd;
    } h = {0, 0, 0};
    for (int j = 0; j < 56; ++j) {
        const int l = pc1[j] - 1;
        h.cd |= static_cast<uint64_t>((key[l >> 3] >> (7 - (l & 7))) & 1u) << (55 - j);
    }
    h.c = static_cast<uint32_t>(h.cd >> 28);
    h.d = static_cast<uint32_t>(h.cd & 0xFFFFFFFu);
    int rotated = 0;
    for (int i = 0; i < 16; ++i) {
        const int step = totrot[i] - rotated;
        rotated = totrot[i];
        h.c = ((h.c << step) | (h.c >> (28 - step))) & 0xFFFFFFFu;
        h.d = ((h.d << step) | (h.d >> (28 - step))) & 0xFFFFFFFu;
        h.cd = static_cast<uint64_t>(h.c) << 28 | h.d;
        const int at = decrypt ? 15 - i : i;
        for (int w = 0; w < 2; ++w) {
            const Pc2Bits& bits = pc2Words[w];
            uint32_t word = 0;
            for (int n = 0; n < 24; ++n)
                word |= static_cast<uint32_t>((h.cd >> bits.from[n]) & 1u) << bits.to[n];
            out.k[2 * at + w] = word;
        }
    }
    explicit_bzero(&h, sizeof h);
}

void Wipe(Schedule& s)
{
    explicit_bzero(&s, sizeof s);
}

uint64_t Load(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return ByteSwap(v);
}

void Store(uint64_t v, unsigned char* p)
{
    v = ByteSwap(v);
    std::memcpy(p, &v, sizeof v);
}

uint64_t Crypt1(uint64_t block, const Schedule& s)
{
    uint64_t x = Permute(block, iperm);
    uint32_t l = Rotl(static_cast<uint32_t>(x >> 32), 1);
    uint32_t r = Rotl(static_cast<uint32_t>(x), 1);
    Rounds(l, r, s.k);
    x = (uint64_t(Rotr(r, 1)) << 32) | Rotr(l, 1);
    return Permute(x, fperm);
}

uint64_t Crypt3(uint64_t block, const Schedule& a, const Schedule& b, const Schedule& c)
{
    uint64_t x = Permute(block, iperm);
    uint32_t l = Rotl(static_cast<uint32_t>(x >> 32), 1);
    uint32_t r = Rotl(static_cast<uint32_t>(x), 1);
    Rounds(l, r, a.k);
    Rounds(r, l, b.k);
    Rounds(l, r, c.k);
    x = (uint64_t(Rotr(r, 1)) << 32) | Rotr(l, 1);
    return Permute(x, fperm);
}

} // namespace DesCore
