/*
 * Runs AES in portable table form and builds ECB, CBC and CBC-MAC on it, handing the block loops
 * to AesBlocks where the CPU allows. A mode call checks the key length, expands the key with
 * SetKey into m_fkey and, for decryption, m_rkey, and then loops over whole blocks. The key
 * expansion is the portable one on either path. The constructor builds the shared tables before a
 * method can read them. The schedules belong to the object and are replaced by each mode call, so
 * one object must not serve two threads at once.
 */
#include "crypto/Aes.h"

#include <cstring>
#include <mutex>
#include <string.h>

#include "crypto/AesBlocks.h"
#include "crypto/CpuFeatures.h"
#include "crypto/Overlap.h"
#include "services/ckExcept.h"

namespace {

// Tables of the portable cipher, built once per process (GenTabs) and only read afterwards.
struct Tables {
    // pow[i] is 3 to the power i in GF(2^8), and log is its inverse. log[0] has no meaning, so
    // callers must deal with zero first.
    unsigned char pow[256], log[256];
    unsigned char fbsub[256], rbsub[256];
    // Ten constants are enough: a 128-bit key needs the most, with i reaching 40 and 40 / 4 - 1 =
    // 9 as the last index.
    uint32_t rco[10];
    // Table k is table 0 rotated left by 8k bits, which turns a round into lookups and XORs with
    // no rotation.
    uint32_t ftable[4][256], rtable[4][256]; // forward and inverse round
    uint32_t fl[4][256], rl[4][256];         // forward and inverse last round
};

Tables g_tabs;
std::once_flag g_tabsOnce;

// n must be 1 to 31. With 0 the right shift would be by 32, which is undefined, so GenTabs handles
// that case itself.
inline uint32_t rotl32(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Multiplies by 2 in the field. When the top bit is shifted out, 0x1B reduces the result: 0x80
// becomes 0x1B.
inline unsigned char xtime(unsigned char a)
{
    return static_cast<unsigned char>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
}

unsigned char f_mult(unsigned char a, unsigned char b)
{
    if (a == 0 || b == 0)
        return 0;
    // Adds exponents modulo 255, the order of the multiplicative group. For 2 and 3 the logs are
    // 25 and 1, and pow[26] is 6.
    return g_tabs.pow[(g_tabs.log[a] + g_tabs.log[b]) % 255];
}

inline unsigned char rotl8(unsigned char x, int n)
{
    return static_cast<unsigned char>((x << n) | (x >> (8 - n)));
}

void GenTabs()
{
    // The steps depend on each other: the S-boxes need pow and log, and the round tables need both
    // S-boxes as well as f_mult.
    Tables& t = g_tabs;
    unsigned char p = 1;
    for (int i = 0; i < 256; ++i) {
        t.pow[i] = p;
        t.log[p] = static_cast<unsigned char>(i);
        // p ^ 2p is 3p, and 3 generates every nonzero field element, so p visits 1, 3, 5, 15 and
        // so on.
        p = static_cast<unsigned char>(p ^ xtime(p));
    }
    // The last pass, i = 255, finds p back at 1 and sets log[1] to 255, so exponent 0 is restored.
    // pow[255] stays 1 and is read below as the inverse of 1.
    t.log[1] = 0;
    unsigned char r = 1;
    for (int i = 0; i < 10; ++i) {
        t.rco[i] = r;
        r = xtime(r);
    }
    for (int i = 0; i < 256; ++i) {
        // The inverse of 3^n is 3^(255 - n). Zero has no inverse and is mapped to itself.
        unsigned char y = i ? t.pow[255 - t.log[i]] : 0;
        // The affine step of the S-box. For i = 1, y is 1, the rotations XOR to 0x1F, and 0x1F ^
        // 0x63 gives 0x7C.
        unsigned char s = static_cast<unsigned char>(y ^ rotl8(y, 1) ^ rotl8(y, 2) ^ rotl8(y, 3) ^
                                                     rotl8(y, 4) ^ 0x63);
        t.fbsub[i] = s;
        t.rbsub[s] = static_cast<unsigned char>(i);
    }
    // Needs its own loop, since rbsub is filled in the order of s and is complete only after the
    // previous loop has ended.
    for (int i = 0; i < 256; ++i) {
        unsigned char s = t.fbsub[i], u = t.rbsub[i];
        // SubBytes and MixColumns in one word, low byte first: 2s, s, s, 3s. For i = 0, s is 0x63
        // and f is 0xA56363C6.
        uint32_t f = uint32_t(f_mult(2, s)) | uint32_t(s) << 8 | uint32_t(s) << 16 |
                     uint32_t(f_mult(3, s)) << 24;
        uint32_t v = uint32_t(f_mult(14, u)) | uint32_t(f_mult(9, u)) << 8 |
                     uint32_t(f_mult(13, u)) << 16 | uint32_t(f_mult(11, u)) << 24;
        for (int k = 0; k < 4; ++k) {
            t.ftable[k][i] = k ? rotl32(f, 8 * k) : f;
            t.rtable[k][i] = k ? rotl32(v, 8 * k) : v;
            t.fl[k][i] = uint32_t(s) << (8 * k);
            t.rl[k][i] = uint32_t(u) << (8 * k);
        }
    }
}

// The first byte goes to the low end whatever the host order or alignment. On a little-endian CPU
// the schedule words then lie in memory in key byte order, as AesBlocks expects.
inline uint32_t Le(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLe(uint32_t v, unsigned char* p)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
inline unsigned B(uint32_t x, int n)
{
    return (x >> (8 * n)) & 0xFF;
}

uint32_t SubWord(uint32_t w)
{
    const Tables& t = g_tabs;
    return t.fl[0][B(w, 0)] | t.fl[1][B(w, 1)] | t.fl[2][B(w, 2)] | t.fl[3][B(w, 3)];
}

uint32_t InvMixColumn(uint32_t w)
{
    const Tables& t = g_tabs;
    // rtable contains the inverse S-box, so looking up fbsub first cancels it and leaves
    // InvMixColumns alone.
    return t.rtable[0][t.fbsub[B(w, 0)]] ^ t.rtable[1][t.fbsub[B(w, 1)]] ^
           t.rtable[2][t.fbsub[B(w, 2)]] ^ t.rtable[3][t.fbsub[B(w, 3)]];
}

void CheckKeyLength(int keyLen)
{
    if (keyLen != 16 && keyLen != 24 && keyLen != 32)
        throw ckeKeySizeRange();
}

} // namespace

uint32_t generic_rotr32(uint32_t x, uint32_t n)
{
    // A count of 33 acts as 1. A count of 0 returns x directly, because a shift by 32 would be
    // undefined.
    n &= 31;
    return n ? (x >> n) | (x << (32 - n)) : x;
}

uint32_t generic_rotl32(uint32_t x, uint32_t n)
{
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}

unsigned char Aes::f_mult(unsigned char a, unsigned char b)
{
    // A static call may come before any Aes object exists, so the tables are ensured here too.
    std::call_once(g_tabsOnce, GenTabs);
    return ::f_mult(a, b);
}

Aes::Aes() : m_Nkey(0), m_rounds(0), m_decReady(false)
{
    std::call_once(g_tabsOnce, GenTabs);
    std::memset(m_fkey, 0, sizeof m_fkey);
    std::memset(m_rkey, 0, sizeof m_rkey);
}

Aes::~Aes()
{
    // A plain memset just before the object's end could be dropped by the compiler as a dead
    // store.
    explicit_bzero(m_fkey, sizeof m_fkey);
    explicit_bzero(m_rkey, sizeof m_rkey);
}

void Aes::SetKey(const unsigned char* key, unsigned long bits, bool encryptOnly)
{
    if (bits != 128 && bits != 192 && bits != 256)
        throw ckeKeySizeRange();
    // 128, 192 and 256 bits give 4, 6 and 8 words, and 10, 12 and 14 rounds. The schedule then
    // takes 44, 52 or 60 words, which fits the 64-word arrays.
    m_Nkey = static_cast<uint32_t>((bits + 31) / 32);
    m_rounds = m_Nkey > 6 ? 14 : (m_Nkey > 4 ? 12 : 10);
    const uint32_t nk = m_Nkey, total = 4 * (m_rounds + 1);
    for (uint32_t i = 0; i < nk; ++i)
        m_fkey[i] = Le(key + 4 * i);
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t temp = m_fkey[i - 1];
        // With the first byte at the low end, the rotation right by 8 is RotWord, and the round
        // constant lands in the first byte.
        if (i % nk == 0)
            temp = SubWord((temp >> 8) | (temp << 24)) ^ g_tabs.rco[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            temp = SubWord(temp);
        m_fkey[i] = m_fkey[i - nk] ^ temp;
    }
    // Cleared before the optional preparation, so that after an encrypt-only call Decrypt does not
    // use the previous key's m_rkey.
    m_decReady = false;
    if (!encryptOnly)
        PrepareDecrypt();
}

// The equivalent inverse cipher's schedule: the first and last round keys as they are, the
// others through InvMixColumns.
void Aes::PrepareDecrypt()
{
    const uint32_t total = 4 * (m_rounds + 1);
    for (uint32_t i = 0; i < 4; ++i) {
        m_rkey[i] = m_fkey[i];
        m_rkey[total - 4 + i] = m_fkey[total - 4 + i];
    }
    for (uint32_t i = 4; i < total - 4; ++i)
        m_rkey[i] = InvMixColumn(m_fkey[i]);
    m_decReady = true;
}

// One round: output column c takes byte j of input column c + j (encryption) or c - j
// (decryption) through table j.
#define ZET_AES_ROUND(T, o0, o1, o2, o3, i0, i1, i2, i3, k)                                        \
    o0 = T[0][B(i0, 0)] ^ T[1][B(i1, 1)] ^ T[2][B(i2, 2)] ^ T[3][B(i3, 3)] ^ (k)[0];               \
    o1 = T[0][B(i1, 0)] ^ T[1][B(i2, 1)] ^ T[2][B(i3, 2)] ^ T[3][B(i0, 3)] ^ (k)[1];               \
    o2 = T[0][B(i2, 0)] ^ T[1][B(i3, 1)] ^ T[2][B(i0, 2)] ^ T[3][B(i1, 3)] ^ (k)[2];               \
    o3 = T[0][B(i3, 0)] ^ T[1][B(i0, 1)] ^ T[2][B(i1, 2)] ^ T[3][B(i2, 3)] ^ (k)[3];
#define ZET_AES_IROUND(T, o0, o1, o2, o3, i0, i1, i2, i3, k)                                       \
    o0 = T[0][B(i0, 0)] ^ T[1][B(i3, 1)] ^ T[2][B(i2, 2)] ^ T[3][B(i1, 3)] ^ (k)[0];               \
    o1 = T[0][B(i1, 0)] ^ T[1][B(i0, 1)] ^ T[2][B(i3, 2)] ^ T[3][B(i2, 3)] ^ (k)[1];               \
    o2 = T[0][B(i2, 0)] ^ T[1][B(i1, 1)] ^ T[2][B(i0, 2)] ^ T[3][B(i3, 3)] ^ (k)[2];               \
    o3 = T[0][B(i3, 0)] ^ T[1][B(i2, 1)] ^ T[2][B(i1, 2)] ^ T[3][B(i0, 3)] ^ (k)[3];

void Aes::Encrypt(const unsigned char* in, unsigned char* out)
{
    if (m_rounds == 0)
        throw ckeGeneralError();
    const Tables& t = g_tabs;
    const uint32_t* rk = m_fkey;
    // The whole block is read into s0 to s3 before anything is written, which is what lets in and
    // out be the same block.
    uint32_t s0 = Le(in) ^ rk[0], s1 = Le(in + 4) ^ rk[1], s2 = Le(in + 8) ^ rk[2],
             s3 = Le(in + 12) ^ rk[3];
    uint32_t n0, n1, n2, n3;
    // 9, 11 or 13 full rounds: pairs, then one more and the last round.
    for (uint32_t r = 1; r + 1 < m_rounds; r += 2) {
        // The state alternates between s and n without copying. With 10 rounds r is 1, 3, 5, 7,
        // covering rounds 1 to 8.
        ZET_AES_ROUND(t.ftable, n0, n1, n2, n3, s0, s1, s2, s3, rk + 4 * r)
        ZET_AES_ROUND(t.ftable, s0, s1, s2, s3, n0, n1, n2, n3, rk + 4 * (r + 1))
    }
    // Brings the state into n. The closing round then uses fl, which holds the S-box alone,
    // because AES has no MixColumns in its last round.
    ZET_AES_ROUND(t.ftable, n0, n1, n2, n3, s0, s1, s2, s3, rk + 4 * (m_rounds - 1))
    ZET_AES_ROUND(t.fl, s0, s1, s2, s3, n0, n1, n2, n3, rk + 4 * m_rounds)
    PutLe(s0, out);
    PutLe(s1, out + 4);
    PutLe(s2, out + 8);
    PutLe(s3, out + 12);
}

void Aes::Decrypt(const unsigned char* in, unsigned char* out)
{
    if (m_rounds == 0)
        throw ckeGeneralError();
    if (!m_decReady)
        PrepareDecrypt();
    const Tables& t = g_tabs;
    const uint32_t* last = m_fkey + 4 * m_rounds;
    uint32_t s0 = Le(in) ^ last[0], s1 = Le(in + 4) ^ last[1], s2 = Le(in + 8) ^ last[2],
             s3 = Le(in + 12) ^ last[3];
    uint32_t n0, n1, n2, n3;
    // Keys are used from the end. With 10 rounds r is 9, 7, 5, 3, which consumes keys 9 to 2 and
    // leaves 1 and 0 for the lines below. r is odd, so it stops at 1 and cannot wrap.
    for (uint32_t r = m_rounds - 1; r > 1; r -= 2) {
        ZET_AES_IROUND(t.rtable, n0, n1, n2, n3, s0, s1, s2, s3, m_rkey + 4 * r)
        ZET_AES_IROUND(t.rtable, s0, s1, s2, s3, n0, n1, n2, n3, m_rkey + 4 * (r - 1))
    }
    ZET_AES_IROUND(t.rtable, n0, n1, n2, n3, s0, s1, s2, s3, m_rkey + 4)
    ZET_AES_IROUND(t.rl, s0, s1, s2, s3, n0, n1, n2, n3, m_rkey)
    PutLe(s0, out);
    PutLe(s1, out + 4);
    PutLe(s2, out + 8);
    PutLe(s3, out + 12);
}

#undef ZET_AES_ROUND
#undef ZET_AES_IROUND

void Aes::XOR(const unsigned char* a, const unsigned char* b, unsigned char* out)
{
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

void Aes::AesEncryptECB(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                        unsigned char* out)
{
    CheckKeyLength(keyLen);
    SetKey(key, 8ul * keyLen, true);
    // The key is checked and set even when there is no whole block. Short or negative lengths
    // leave out untouched.
    if (len < 16)
        return;
    BlockModes::InputGuard g(in, len, out, 0);
    const unsigned char* src = g.Data();
    size_t blocks = static_cast<size_t>(len) / 16;
    if (CpuFeatures::HasAesNi()) {
        AesBlocks::EcbEncrypt(m_fkey, static_cast<int>(m_rounds), src, blocks, out);
        return;
    }
    for (size_t i = 0; i < blocks; ++i)
        Encrypt(src + 16 * i, out + 16 * i);
}

void Aes::AesDecryptECB(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                        unsigned char* out)
{
    CheckKeyLength(keyLen);
    // The decryption schedule must be ready here, since AesBlocks reads m_rkey directly and has no
    // counterpart to the late preparation in Decrypt.
    SetKey(key, 8ul * keyLen, false);
    if (len < 16)
        return;
    BlockModes::InputGuard g(in, len, out, 0);
    const unsigned char* src = g.Data();
    size_t blocks = static_cast<size_t>(len) / 16;
    if (CpuFeatures::HasAesNi()) {
        AesBlocks::EcbDecrypt(m_fkey, m_rkey, static_cast<int>(m_rounds), src, blocks, out);
        return;
    }
    for (size_t i = 0; i < blocks; ++i)
        Decrypt(src + 16 * i, out + 16 * i);
}

void Aes::AesEncryptCBC(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                        unsigned char* out)
{
    CheckKeyLength(keyLen);
    SetKey(key, 8ul * keyLen, true);
    if (len < 32)
        return;
    BlockModes::InputGuard g(in, len, out, 16);
    const unsigned char* src = g.Data();
    // The vector is not counted: len 48 gives two data blocks, and a trailing partial block is
    // ignored.
    size_t blocks = static_cast<size_t>(len) / 16 - 1;
    unsigned char chain[16];
    if (CpuFeatures::HasAesNi()) {
        AesBlocks::CbcEncrypt(m_fkey, static_cast<int>(m_rounds), src, blocks, out, chain);
    } else {
        std::memcpy(chain, src, 16);
        for (size_t i = 0; i < blocks; ++i) {
            // chain holds the vector first and then the latest ciphertext block. Both steps work
            // in place.
            XOR(chain, src + 16 * (i + 1), chain);
            Encrypt(chain, chain);
            std::memcpy(out + 16 * i, chain, 16);
        }
    }
    explicit_bzero(chain, sizeof chain);
}

void Aes::AesDecryptCBC(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                        unsigned char* out)
{
    CheckKeyLength(keyLen);
    SetKey(key, 8ul * keyLen, false);
    if (len < 32)
        return;
    BlockModes::InputGuard g(in, len, out, 16);
    const unsigned char* src = g.Data();
    size_t blocks = static_cast<size_t>(len) / 16 - 1;
    if (CpuFeatures::HasAesNi()) {
        AesBlocks::CbcDecrypt(m_fkey, m_rkey, static_cast<int>(m_rounds), src, blocks, out);
        return;
    }
    unsigned char prev[16], c[16], p[16];
    std::memcpy(prev, src, 16);
    for (size_t i = 0; i < blocks; ++i) {
        // The ciphertext is kept in c, because it is the XOR value for the next block and Decrypt
        // needs it only as input.
        std::memcpy(c, src + 16 * (i + 1), 16);
        Decrypt(c, p);
        XOR(p, prev, out + 16 * i);
        std::memcpy(prev, c, 16);
    }
    // p held plaintext, while prev and c held nothing but the vector and ciphertext.
    explicit_bzero(p, sizeof p);
}

void Aes::AesMAC(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                 unsigned char* mac)
{
    CheckKeyLength(keyLen);
    SetKey(key, 8ul * keyLen, true);
    // The limit is 16, not 32 as in CBC: with the vector alone there are no data blocks, and mac
    // receives the vector unchanged. Below 16 bytes mac is not written.
    if (len < 16)
        return;
    size_t blocks = static_cast<size_t>(len) / 16 - 1;
    unsigned char chain[16];
    if (CpuFeatures::HasAesNi()) {
        // The null output makes CbcEncrypt store just the final block. mac is written after the
        // input has been read, so overlap needs no guard here.
        AesBlocks::CbcEncrypt(m_fkey, static_cast<int>(m_rounds), in, blocks, nullptr, chain);
    } else {
        std::memcpy(chain, in, 16);
        for (size_t i = 0; i < blocks; ++i) {
            XOR(chain, in + 16 * (i + 1), chain);
            Encrypt(chain, chain);
        }
    }
    std::memcpy(mac, chain, 16);
    explicit_bzero(chain, sizeof chain);
}
