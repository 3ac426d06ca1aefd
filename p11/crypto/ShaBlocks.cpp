/*
 * Folds whole message blocks into the chaining state h of MD5, SHA-1, SHA-256 and SHA-512,
 * updating h in place. Sha1, Sha256 and Sha512 ask CpuFeatures on each call and pass their
 * arguments unchanged to a routine for special instructions or to the portable one; both must give
 * the same h. The portable loops share one plan: copy h into working variables, run the rounds
 * over a buffer of sixteen words, add the results back into h, go on to the next block. Starting
 * values, padding and the message length are the caller's business, and h carries the digest from
 * one call to the next.
 */
#include "crypto/ShaBlocks.h"

#include <string.h>

#include "crypto/CpuFeatures.h"

namespace ShaBlocks {

namespace {

// Rotates left; the bits pushed out at the top come back at the bottom, so Rol(0x80000001, 1)
// gives 3. n must lie in 1..31: with 0 the second shift would be by 32, which C++ leaves
// undefined. The callers here pass constants from 1 to 30.
inline uint32_t Rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}
// The same rule holds for the right rotation: n from 1 to 31. Ror(1, 1) gives 0x80000000.
inline uint32_t Ror(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}
// Here n must lie in 1..63, since a 64-bit shift by 64 is undefined as well. Sha512Body uses
// amounts from 1 to 61.
inline uint64_t Ror64(uint64_t x, int n)
{
    return (x >> n) | (x << (64 - n));
}

// SHA-1 step functions with their constants.
inline uint32_t f1(uint32_t b, uint32_t c, uint32_t d)
{
    // Bitwise choice: where b has a 1 the bit comes from c, elsewhere from d. The two halves never
    // have a bit in common, so the OR loses nothing. Adding the round constant here keeps the step
    // macro free of any round number.
    return ((b & c) | (~b & d)) + 0x5a827999u;
}
inline uint32_t f2(uint32_t b, uint32_t c, uint32_t d)
{
    // Parity: a result bit is 1 when an odd number of the three inputs have it set. f4 uses the
    // same function and differs in its constant alone.
    return (b ^ c ^ d) + 0x6ed9eba1u;
}
inline uint32_t f3(uint32_t b, uint32_t c, uint32_t d)
{
    // Majority: a result bit is 1 when at least two inputs have it, so bits 1, 0, 1 give 1 and
    // bits 1, 0, 0 give 0.
    return ((b & c) | (b & d) | (c & d)) + 0x8f1bbcdcu;
}
inline uint32_t f4(uint32_t b, uint32_t c, uint32_t d)
{
    return (b ^ c ^ d) + 0xca62c1d6u;
}

// SHA-512 round constants, one for each of the 80 rounds and indexed by round number. The upper
// halves of the first 64 are the SHA-256 constants: K512[0] starts with 0x428a2f98, which is
// K256[0]. A single wrong digit changes every digest without any error being raised.
const uint64_t K512[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

} // namespace

// Does 80 steps per 64-byte block, four groups of twenty with f1 to f4. h holds five words in host
// order, while the message bytes are read as big-endian words, so p needs no alignment.
void Sha1Portable(uint32_t h[5], const unsigned char* p, size_t blocks)
{
    // Fully unrolled: the five working variables are renamed from step to step instead of
    // moved, and the schedule lives in a ring of sixteen words.
    uint32_t w[16];
// Stores the word and also yields it as the value of the expression, so loading happens inside the
// step that uses it. The index is not masked, so this serves steps 0 to 15 only.
#define ZET_SHA1_LOAD(i) (w[i] = Be32(p + 4 * (i)))
// Slot i&15 still holds the word from sixteen steps back, which is the fourth input, and is then
// overwritten. For i = 16 it combines slots 13, 8, 2 and 0 and writes slot 0. Steps must therefore
// run in ascending order, with none left out or repeated.
#define ZET_SHA1_NEXT(i)                                                                           \
    (w[(i)&15] = Rol(w[((i)-3) & 15] ^ w[((i)-8) & 15] ^ w[((i)-14) & 15] ^ w[(i)&15], 1))
// The new value is built in e, and b is rotated only after F has read it. W writes to the
// schedule, so it must appear exactly once in the expansion. The macro is two statements without
// braces and can't be the body of a bare if or loop.
#define ZET_SHA1_STEP(F, a, b, c, d, e, W)                                                         \
    e += Rol(a, 5) + F(b, c, d) + (W);                                                             \
    b = Rol(b, 30)
    // The count is tested before it is decremented, so zero blocks skips the loop, reads nothing
    // from p and leaves h as it was.
    for (; blocks--; p += 64) {
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        // Each following call shifts the names one place to the right: the variable e just updated
        // here takes the role of a in the next step. After five steps the names are back where
        // they began.
        ZET_SHA1_STEP(f1, a, b, c, d, e, ZET_SHA1_LOAD(0));
        ZET_SHA1_STEP(f1, e, a, b, c, d, ZET_SHA1_LOAD(1));
        ZET_SHA1_STEP(f1, d, e, a, b, c, ZET_SHA1_LOAD(2));
        ZET_SHA1_STEP(f1, c, d, e, a, b, ZET_SHA1_LOAD(3));
        ZET_SHA1_STEP(f1, b, c, d, e, a, ZET_SHA1_LOAD(4));
        ZET_SHA1_STEP(f1, a, b, c, d, e, ZET_SHA1_LOAD(5));
        ZET_SHA1_STEP(f1, e, a, b, c, d, ZET_SHA1_LOAD(6));
        ZET_SHA1_STEP(f1, d, e, a, b, c, ZET_SHA1_LOAD(7));
        ZET_SHA1_STEP(f1, c, d, e, a, b, ZET_SHA1_LOAD(8));
        ZET_SHA1_STEP(f1, b, c, d, e, a, ZET_SHA1_LOAD(9));
        ZET_SHA1_STEP(f1, a, b, c, d, e, ZET_SHA1_LOAD(10));
        ZET_SHA1_STEP(f1, e, a, b, c, d, ZET_SHA1_LOAD(11));
        ZET_SHA1_STEP(f1, d, e, a, b, c, ZET_SHA1_LOAD(12));
        ZET_SHA1_STEP(f1, c, d, e, a, b, ZET_SHA1_LOAD(13));
        ZET_SHA1_STEP(f1, b, c, d, e, a, ZET_SHA1_LOAD(14));
        ZET_SHA1_STEP(f1, a, b, c, d, e, ZET_SHA1_LOAD(15));
        // From step 16 on the words are derived from earlier ones. The function is still f1 until
        // step 19, so the change of word source and the change of function do not coincide.
        ZET_SHA1_STEP(f1, e, a, b, c, d, ZET_SHA1_NEXT(16));
        ZET_SHA1_STEP(f1, d, e, a, b, c, ZET_SHA1_NEXT(17));
        ZET_SHA1_STEP(f1, c, d, e, a, b, ZET_SHA1_NEXT(18));
        ZET_SHA1_STEP(f1, b, c, d, e, a, ZET_SHA1_NEXT(19));
        // Steps 20 to 39 use f2. Twenty is a multiple of five, so each group starts with the names
        // in their original places.
        ZET_SHA1_STEP(f2, a, b, c, d, e, ZET_SHA1_NEXT(20));
        ZET_SHA1_STEP(f2, e, a, b, c, d, ZET_SHA1_NEXT(21));
        ZET_SHA1_STEP(f2, d, e, a, b, c, ZET_SHA1_NEXT(22));
        ZET_SHA1_STEP(f2, c, d, e, a, b, ZET_SHA1_NEXT(23));
        ZET_SHA1_STEP(f2, b, c, d, e, a, ZET_SHA1_NEXT(24));
        ZET_SHA1_STEP(f2, a, b, c, d, e, ZET_SHA1_NEXT(25));
        ZET_SHA1_STEP(f2, e, a, b, c, d, ZET_SHA1_NEXT(26));
        ZET_SHA1_STEP(f2, d, e, a, b, c, ZET_SHA1_NEXT(27));
        ZET_SHA1_STEP(f2, c, d, e, a, b, ZET_SHA1_NEXT(28));
        ZET_SHA1_STEP(f2, b, c, d, e, a, ZET_SHA1_NEXT(29));
        ZET_SHA1_STEP(f2, a, b, c, d, e, ZET_SHA1_NEXT(30));
        ZET_SHA1_STEP(f2, e, a, b, c, d, ZET_SHA1_NEXT(31));
        ZET_SHA1_STEP(f2, d, e, a, b, c, ZET_SHA1_NEXT(32));
        ZET_SHA1_STEP(f2, c, d, e, a, b, ZET_SHA1_NEXT(33));
        ZET_SHA1_STEP(f2, b, c, d, e, a, ZET_SHA1_NEXT(34));
        ZET_SHA1_STEP(f2, a, b, c, d, e, ZET_SHA1_NEXT(35));
        ZET_SHA1_STEP(f2, e, a, b, c, d, ZET_SHA1_NEXT(36));
        ZET_SHA1_STEP(f2, d, e, a, b, c, ZET_SHA1_NEXT(37));
        ZET_SHA1_STEP(f2, c, d, e, a, b, ZET_SHA1_NEXT(38));
        ZET_SHA1_STEP(f2, b, c, d, e, a, ZET_SHA1_NEXT(39));
        // Steps 40 to 59 use f3, the majority function.
        ZET_SHA1_STEP(f3, a, b, c, d, e, ZET_SHA1_NEXT(40));
        ZET_SHA1_STEP(f3, e, a, b, c, d, ZET_SHA1_NEXT(41));
        ZET_SHA1_STEP(f3, d, e, a, b, c, ZET_SHA1_NEXT(42));
        ZET_SHA1_STEP(f3, c, d, e, a, b, ZET_SHA1_NEXT(43));
        ZET_SHA1_STEP(f3, b, c, d, e, a, ZET_SHA1_NEXT(44));
        ZET_SHA1_STEP(f3, a, b, c, d, e, ZET_SHA1_NEXT(45));
        ZET_SHA1_STEP(f3, e, a, b, c, d, ZET_SHA1_NEXT(46));
        ZET_SHA1_STEP(f3, d, e, a, b, c, ZET_SHA1_NEXT(47));
        ZET_SHA1_STEP(f3, c, d, e, a, b, ZET_SHA1_NEXT(48));
        ZET_SHA1_STEP(f3, b, c, d, e, a, ZET_SHA1_NEXT(49));
        ZET_SHA1_STEP(f3, a, b, c, d, e, ZET_SHA1_NEXT(50));
        ZET_SHA1_STEP(f3, e, a, b, c, d, ZET_SHA1_NEXT(51));
        ZET_SHA1_STEP(f3, d, e, a, b, c, ZET_SHA1_NEXT(52));
        ZET_SHA1_STEP(f3, c, d, e, a, b, ZET_SHA1_NEXT(53));
        ZET_SHA1_STEP(f3, b, c, d, e, a, ZET_SHA1_NEXT(54));
        ZET_SHA1_STEP(f3, a, b, c, d, e, ZET_SHA1_NEXT(55));
        ZET_SHA1_STEP(f3, e, a, b, c, d, ZET_SHA1_NEXT(56));
        ZET_SHA1_STEP(f3, d, e, a, b, c, ZET_SHA1_NEXT(57));
        ZET_SHA1_STEP(f3, c, d, e, a, b, ZET_SHA1_NEXT(58));
        ZET_SHA1_STEP(f3, b, c, d, e, a, ZET_SHA1_NEXT(59));
        // Steps 60 to 79 use f4.
        ZET_SHA1_STEP(f4, a, b, c, d, e, ZET_SHA1_NEXT(60));
        ZET_SHA1_STEP(f4, e, a, b, c, d, ZET_SHA1_NEXT(61));
        ZET_SHA1_STEP(f4, d, e, a, b, c, ZET_SHA1_NEXT(62));
        ZET_SHA1_STEP(f4, c, d, e, a, b, ZET_SHA1_NEXT(63));
        ZET_SHA1_STEP(f4, b, c, d, e, a, ZET_SHA1_NEXT(64));
        ZET_SHA1_STEP(f4, a, b, c, d, e, ZET_SHA1_NEXT(65));
        ZET_SHA1_STEP(f4, e, a, b, c, d, ZET_SHA1_NEXT(66));
        ZET_SHA1_STEP(f4, d, e, a, b, c, ZET_SHA1_NEXT(67));
        ZET_SHA1_STEP(f4, c, d, e, a, b, ZET_SHA1_NEXT(68));
        ZET_SHA1_STEP(f4, b, c, d, e, a, ZET_SHA1_NEXT(69));
        ZET_SHA1_STEP(f4, a, b, c, d, e, ZET_SHA1_NEXT(70));
        ZET_SHA1_STEP(f4, e, a, b, c, d, ZET_SHA1_NEXT(71));
        ZET_SHA1_STEP(f4, d, e, a, b, c, ZET_SHA1_NEXT(72));
        ZET_SHA1_STEP(f4, c, d, e, a, b, ZET_SHA1_NEXT(73));
        ZET_SHA1_STEP(f4, b, c, d, e, a, ZET_SHA1_NEXT(74));
        ZET_SHA1_STEP(f4, a, b, c, d, e, ZET_SHA1_NEXT(75));
        ZET_SHA1_STEP(f4, e, a, b, c, d, ZET_SHA1_NEXT(76));
        ZET_SHA1_STEP(f4, d, e, a, b, c, ZET_SHA1_NEXT(77));
        ZET_SHA1_STEP(f4, c, d, e, a, b, ZET_SHA1_NEXT(78));
        ZET_SHA1_STEP(f4, b, c, d, e, a, ZET_SHA1_NEXT(79));
        // Eighty steps are sixteen full turns of five names, so a to e match h[0] to h[4] again
        // and can be added directly. The sums wrap modulo 2^32 as the algorithm requires, and they
        // are the starting state of the next block.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    // The schedule holds words of the message (a PIN, a key pad): wipe it.
    explicit_bzero(w, sizeof w);
#undef ZET_SHA1_STEP
#undef ZET_SHA1_NEXT
#undef ZET_SHA1_LOAD
}

// Does 64 rounds per 64-byte block, in passes of eight. K256 is shared with the SHA-instruction
// code, so both take the same constants from one table.
void Sha256Portable(uint32_t h[8], const unsigned char* p, size_t blocks)
{
    // Only the latest sixteen of the 64 schedule words are kept, because the recurrence never
    // looks back further than sixteen.
    uint32_t w[16];
    for (; blocks--; p += 64) {
        // The eighth variable is called hh because h is already the state array.
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
#define ZET_S256_LOAD(i) (w[i] = Be32(p + 4 * (i)))
// The += brings in the word from sixteen rounds back, which is still in the slot. For i = 16 it
// adds terms from slots 14, 9 and 1 to slot 0. The last shift in each mixed term is a plain shift,
// not a rotation, so those bits really drop out.
#define ZET_S256_NEXT(i)                                                                           \
    (w[(i)&15] +=                                                                                  \
     (Ror(w[((i)-2) & 15], 17) ^ Ror(w[((i)-2) & 15], 19) ^ (w[((i)-2) & 15] >> 10)) +             \
     w[((i)-7) & 15] +                                                                             \
     (Ror(w[((i)-15) & 15], 7) ^ Ror(w[((i)-15) & 15], 18) ^ (w[((i)-15) & 15] >> 3)))
// g ^ (e & (f ^ g)) takes f where e has a 1 and g elsewhere; the term in t2 is the majority of a,
// b and c. t1 must be formed before h is overwritten. Afterwards d holds the new e and h the new
// a, which is why the next call moves its names by one. W is the name of the load or next macro
// and is expanded once per round.
#define ZET_S256_R(a, b, c, d, e, f, g, h, i, W)                                                   \
    {                                                                                              \
        uint32_t t1 =                                                                              \
            h + (Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25)) + (g ^ (e & (f ^ g))) + K256[i] + W(i);      \
        uint32_t t2 = (Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22)) + ((a & b) | (c & (a | b)));           \
        d += t1;                                                                                   \
        h = t1 + t2;                                                                               \
    }
        // Two passes, i = 0 and i = 8, consume the block's sixteen words. Eight rounds bring the
        // eight names back to their places, so the loop body can be repeated unchanged.
        for (int i = 0; i < 16; i += 8) {
            ZET_S256_R(a, b, c, d, e, f, g, hh, i + 0, ZET_S256_LOAD)
            ZET_S256_R(hh, a, b, c, d, e, f, g, i + 1, ZET_S256_LOAD)
            ZET_S256_R(g, hh, a, b, c, d, e, f, i + 2, ZET_S256_LOAD)
            ZET_S256_R(f, g, hh, a, b, c, d, e, i + 3, ZET_S256_LOAD)
            ZET_S256_R(e, f, g, hh, a, b, c, d, i + 4, ZET_S256_LOAD)
            ZET_S256_R(d, e, f, g, hh, a, b, c, i + 5, ZET_S256_LOAD)
            ZET_S256_R(c, d, e, f, g, hh, a, b, i + 6, ZET_S256_LOAD)
            ZET_S256_R(b, c, d, e, f, g, hh, a, i + 7, ZET_S256_LOAD)
        }
        // Six passes cover rounds 16 to 63. The round index goes on counting past 15 for K256,
        // while the schedule macro masks it down to a slot.
        for (int i = 16; i < 64; i += 8) {
            ZET_S256_R(a, b, c, d, e, f, g, hh, i + 0, ZET_S256_NEXT)
            ZET_S256_R(hh, a, b, c, d, e, f, g, i + 1, ZET_S256_NEXT)
            ZET_S256_R(g, hh, a, b, c, d, e, f, i + 2, ZET_S256_NEXT)
            ZET_S256_R(f, g, hh, a, b, c, d, e, i + 3, ZET_S256_NEXT)
            ZET_S256_R(e, f, g, hh, a, b, c, d, i + 4, ZET_S256_NEXT)
            ZET_S256_R(d, e, f, g, hh, a, b, c, i + 5, ZET_S256_NEXT)
            ZET_S256_R(c, d, e, f, g, hh, a, b, i + 6, ZET_S256_NEXT)
            ZET_S256_R(b, c, d, e, f, g, hh, a, i + 7, ZET_S256_NEXT)
        }
#undef ZET_S256_R
#undef ZET_S256_LOAD
#undef ZET_S256_NEXT
        // 64 is a multiple of eight, so each variable stands for its own state word again. Adding
        // the old state, rather than replacing it, is what makes the block function one-way.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
    // Once after the loop is enough, because the first sixteen rounds of a block overwrite all
    // slots. An ordinary memset before return could be dropped as a dead store; explicit_bzero is
    // not.
    explicit_bzero(w, sizeof w);
}

// The SHA-512 compression, compiled twice: plainly, and with BMI2 (RORX rotations).
__attribute__((always_inline)) inline void Sha512Body(uint64_t h[8], const unsigned char* p,
                                                      size_t blocks)
{
    // Sixteen 64-bit words, which is the 128-byte block of SHA-512, twice the size used by the
    // other digests here. A caller that counts in 64-byte blocks would make this loop read past
    // its data.
    uint64_t w[16];
    for (; blocks--; p += 128) {
        uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        // Eight rounds per pass with the working variables renamed instead of moved; the
        // schedule lives in a ring of sixteen words.
#define ZET_S512_LOAD(i) (w[i] = Be64(p + 8 * (i)))
// Same ring scheme as in SHA-256, with 64-bit words and other amounts. For i = 16, slots 14, 9 and
// 1 feed slot 0, whose old content is the word from sixteen rounds back.
#define ZET_S512_NEXT(i)                                                                           \
    (w[(i)&15] +=                                                                                  \
     (Ror64(w[((i)-2) & 15], 19) ^ Ror64(w[((i)-2) & 15], 61) ^ (w[((i)-2) & 15] >> 6)) +          \
     w[((i)-7) & 15] +                                                                             \
     (Ror64(w[((i)-15) & 15], 1) ^ Ror64(w[((i)-15) & 15], 8) ^ (w[((i)-15) & 15] >> 7)))
// t1 and t2 live in the macro's own braces, so consecutive rounds can reuse the names. The call
// sites need no semicolon after them.
#define ZET_S512_R(a, b, c, d, e, f, g, h, i, W)                                                   \
    {                                                                                              \
        uint64_t t1 = h + (Ror64(e, 14) ^ Ror64(e, 18) ^ Ror64(e, 41)) + (g ^ (e & (f ^ g))) +     \
                      K512[i] + W(i);                                                              \
        uint64_t t2 = (Ror64(a, 28) ^ Ror64(a, 34) ^ Ror64(a, 39)) + ((a & b) | (c & (a | b)));    \
        d += t1;                                                                                   \
        h = t1 + t2;                                                                               \
    }
        // Rounds 0 to 15 read the block; p + 8 * 15 is the last word, ending at byte 128.
        for (int i = 0; i < 16; i += 8) {
            ZET_S512_R(a, b, c, d, e, f, g, hh, i + 0, ZET_S512_LOAD)
            ZET_S512_R(hh, a, b, c, d, e, f, g, i + 1, ZET_S512_LOAD)
            ZET_S512_R(g, hh, a, b, c, d, e, f, i + 2, ZET_S512_LOAD)
            ZET_S512_R(f, g, hh, a, b, c, d, e, i + 3, ZET_S512_LOAD)
            ZET_S512_R(e, f, g, hh, a, b, c, d, i + 4, ZET_S512_LOAD)
            ZET_S512_R(d, e, f, g, hh, a, b, c, i + 5, ZET_S512_LOAD)
            ZET_S512_R(c, d, e, f, g, hh, a, b, i + 6, ZET_S512_LOAD)
            ZET_S512_R(b, c, d, e, f, g, hh, a, i + 7, ZET_S512_LOAD)
        }
        // Eight passes for rounds 16 to 79, sixteen rounds more than SHA-256 has.
        for (int i = 16; i < 80; i += 8) {
            ZET_S512_R(a, b, c, d, e, f, g, hh, i + 0, ZET_S512_NEXT)
            ZET_S512_R(hh, a, b, c, d, e, f, g, i + 1, ZET_S512_NEXT)
            ZET_S512_R(g, hh, a, b, c, d, e, f, i + 2, ZET_S512_NEXT)
            ZET_S512_R(f, g, hh, a, b, c, d, e, i + 3, ZET_S512_NEXT)
            ZET_S512_R(e, f, g, hh, a, b, c, d, i + 4, ZET_S512_NEXT)
            ZET_S512_R(d, e, f, g, hh, a, b, c, i + 5, ZET_S512_NEXT)
            ZET_S512_R(c, d, e, f, g, hh, a, b, i + 6, ZET_S512_NEXT)
            ZET_S512_R(b, c, d, e, f, g, hh, a, i + 7, ZET_S512_NEXT)
        }
#undef ZET_S512_R
#undef ZET_S512_LOAD
#undef ZET_S512_NEXT
        // Eighty rounds are ten full turns of the eight names, so the variables line up with h.
        // Sums wrap modulo 2^64.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
    explicit_bzero(w, sizeof w);
}

// Built for the baseline instruction set, so this runs on CPUs without BMI2.
void Sha512Portable(uint64_t h[8], const unsigned char* p, size_t blocks)
{
    Sha512Body(h, p, blocks);
}

// The target attribute applies to this function alone, and the forced inlining of Sha512Body puts
// the rounds under it. As an ordinary call the body would be built for the baseline and nothing
// would be gained. Call this only after a CPU check, since a CPU without BMI2 faults on its
// instructions.
__attribute__((target("bmi2"))) void Sha512Bmi2(uint64_t h[8], const unsigned char* p,
                                                size_t blocks)
{
    Sha512Body(h, p, blocks);
}

void Sha512(uint64_t h[8], const unsigned char* p, size_t blocks)
{
    // The test is made once per call, not per block, so handing over many blocks at once costs a
    // single check.
    if (CpuFeatures::HasBmi2Adx())
        Sha512Bmi2(h, p, blocks);
    else
        Sha512Portable(h, p, blocks);
}

// Does 64 steps per 64-byte block in four rounds of sixteen. Unlike the SHA functions, MD5 reads
// its words little-endian and has no schedule expansion: each round reuses the same sixteen words
// in another order.
void Md5Portable(uint32_t h[4], const unsigned char* p, size_t blocks)
{
// Takes y where x has a 1 and z elsewhere, with three operations and no NOT.
#define ZET_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same choice with the roles turned: z selects x where it has a 1, otherwise y.
#define ZET_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define ZET_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define ZET_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// The sum is rotated and then b is added, so b has to be intact when a is written. Only a changes;
// the calls shift the names right by one, and four steps restore them.
#define ZET_MD5_STEP(f, a, b, c, d, xk, t, s) a = b + Rol(a + f(b, c, d) + (xk) + (t), s)
    uint32_t x[16];
    for (; blocks--; p += 64) {
        // The block is loaded in full first because the later rounds do not take the words in
        // order.
        for (int i = 0; i < 16; ++i)
            x[i] = Le32(p + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        // Round one takes words 0 to 15 in order, with rotations 7, 12, 17 and 22 repeating every
        // four steps. The added constant is different in each step.
        ZET_MD5_STEP(ZET_MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7);
        ZET_MD5_STEP(ZET_MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12);
        ZET_MD5_STEP(ZET_MD5_F, c, d, a, b, x[2], 0x242070dbu, 17);
        ZET_MD5_STEP(ZET_MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
        ZET_MD5_STEP(ZET_MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7);
        ZET_MD5_STEP(ZET_MD5_F, d, a, b, c, x[5], 0x4787c62au, 12);
        ZET_MD5_STEP(ZET_MD5_F, c, d, a, b, x[6], 0xa8304613u, 17);
        ZET_MD5_STEP(ZET_MD5_F, b, c, d, a, x[7], 0xfd469501u, 22);
        ZET_MD5_STEP(ZET_MD5_F, a, b, c, d, x[8], 0x698098d8u, 7);
        ZET_MD5_STEP(ZET_MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12);
        ZET_MD5_STEP(ZET_MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17);
        ZET_MD5_STEP(ZET_MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22);
        ZET_MD5_STEP(ZET_MD5_F, a, b, c, d, x[12], 0x6b901122u, 7);
        ZET_MD5_STEP(ZET_MD5_F, d, a, b, c, x[13], 0xfd987193u, 12);
        ZET_MD5_STEP(ZET_MD5_F, c, d, a, b, x[14], 0xa679438eu, 17);
        ZET_MD5_STEP(ZET_MD5_F, b, c, d, a, x[15], 0x49b40821u, 22);
        // Round two starts at word 1 and moves on by 5 modulo 16: 1, 6, 11, 0, 5 and so on. Since
        // 5 and 16 share no factor, each word is used exactly once.
        ZET_MD5_STEP(ZET_MD5_G, a, b, c, d, x[1], 0xf61e2562u, 5);
        ZET_MD5_STEP(ZET_MD5_G, d, a, b, c, x[6], 0xc040b340u, 9);
        ZET_MD5_STEP(ZET_MD5_G, c, d, a, b, x[11], 0x265e5a51u, 14);
        ZET_MD5_STEP(ZET_MD5_G, b, c, d, a, x[0], 0xe9b6c7aau, 20);
        ZET_MD5_STEP(ZET_MD5_G, a, b, c, d, x[5], 0xd62f105du, 5);
        ZET_MD5_STEP(ZET_MD5_G, d, a, b, c, x[10], 0x02441453u, 9);
        ZET_MD5_STEP(ZET_MD5_G, c, d, a, b, x[15], 0xd8a1e681u, 14);
        ZET_MD5_STEP(ZET_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8u, 20);
        ZET_MD5_STEP(ZET_MD5_G, a, b, c, d, x[9], 0x21e1cde6u, 5);
        ZET_MD5_STEP(ZET_MD5_G, d, a, b, c, x[14], 0xc33707d6u, 9);
        ZET_MD5_STEP(ZET_MD5_G, c, d, a, b, x[3], 0xf4d50d87u, 14);
        ZET_MD5_STEP(ZET_MD5_G, b, c, d, a, x[8], 0x455a14edu, 20);
        ZET_MD5_STEP(ZET_MD5_G, a, b, c, d, x[13], 0xa9e3e905u, 5);
        ZET_MD5_STEP(ZET_MD5_G, d, a, b, c, x[2], 0xfcefa3f8u, 9);
        ZET_MD5_STEP(ZET_MD5_G, c, d, a, b, x[7], 0x676f02d9u, 14);
        ZET_MD5_STEP(ZET_MD5_G, b, c, d, a, x[12], 0x8d2a4c8au, 20);
        // Round three starts at word 5 and moves on by 3 modulo 16: 5, 8, 11, 14, 1.
        ZET_MD5_STEP(ZET_MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4);
        ZET_MD5_STEP(ZET_MD5_H, d, a, b, c, x[8], 0x8771f681u, 11);
        ZET_MD5_STEP(ZET_MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16);
        ZET_MD5_STEP(ZET_MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23);
        ZET_MD5_STEP(ZET_MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4);
        ZET_MD5_STEP(ZET_MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
        ZET_MD5_STEP(ZET_MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
        ZET_MD5_STEP(ZET_MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23);
        ZET_MD5_STEP(ZET_MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4);
        ZET_MD5_STEP(ZET_MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11);
        ZET_MD5_STEP(ZET_MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16);
        ZET_MD5_STEP(ZET_MD5_H, b, c, d, a, x[6], 0x04881d05u, 23);
        ZET_MD5_STEP(ZET_MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4);
        ZET_MD5_STEP(ZET_MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11);
        ZET_MD5_STEP(ZET_MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
        ZET_MD5_STEP(ZET_MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23);
        // Round four starts at word 0 and moves on by 7 modulo 16: 0, 7, 14, 5, 12.
        ZET_MD5_STEP(ZET_MD5_I, a, b, c, d, x[0], 0xf4292244u, 6);
        ZET_MD5_STEP(ZET_MD5_I, d, a, b, c, x[7], 0x432aff97u, 10);
        ZET_MD5_STEP(ZET_MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15);
        ZET_MD5_STEP(ZET_MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21);
        ZET_MD5_STEP(ZET_MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6);
        ZET_MD5_STEP(ZET_MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
        ZET_MD5_STEP(ZET_MD5_I, c, d, a, b, x[10], 0xffeff47du, 15);
        ZET_MD5_STEP(ZET_MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21);
        ZET_MD5_STEP(ZET_MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
        ZET_MD5_STEP(ZET_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
        ZET_MD5_STEP(ZET_MD5_I, c, d, a, b, x[6], 0xa3014314u, 15);
        ZET_MD5_STEP(ZET_MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21);
        ZET_MD5_STEP(ZET_MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6);
        ZET_MD5_STEP(ZET_MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10);
        ZET_MD5_STEP(ZET_MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
        ZET_MD5_STEP(ZET_MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21);
        // Sixty-four steps are sixteen turns of the four names, so a to d belong to h[0] to h[3]
        // again.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
    // x holds the last block in clear, so it is wiped like the SHA schedules.
    explicit_bzero(x, sizeof x);
#undef ZET_MD5_STEP
#undef ZET_MD5_F
#undef ZET_MD5_G
#undef ZET_MD5_H
#undef ZET_MD5_I
}

// Both branches take h in the same order and layout, so one digest may be continued by either
// routine.
void Sha1(uint32_t h[5], const unsigned char* p, size_t blocks)
{
    if (CpuFeatures::HasShaNi())
        Sha1ShaNi(h, p, blocks);
    else
        Sha1Portable(h, p, blocks);
}

// Uses the same CPU test as Sha1, since the SHA extension covers both digests.
void Sha256(uint32_t h[8], const unsigned char* p, size_t blocks)
{
    if (CpuFeatures::HasShaNi())
        Sha256ShaNi(h, p, blocks);
    else
        Sha256Portable(h, p, blocks);
}

} // namespace ShaBlocks
