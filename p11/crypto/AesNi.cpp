/*
 * Runs ECB and CBC block loops on the x86 AES instructions. An entry point loads the caller's
 * schedules into a local array in order of use, processes the blocks and wipes that array before
 * returning. ECB and CBC decryption take eight blocks at a time and finish the rest singly, while
 * CBC encryption goes block by block.
 */
#include <immintrin.h>

#include "crypto/AesBlocks.h"

// Enables the instructions per function, so the rest of the program can be built for CPUs without
// them. Helpers need it too in order to be inlined.
#define ZET_AESNI __attribute__((target("aes,sse4.1")))

namespace AesBlocks {

namespace {

ZET_AESNI inline __m128i Key(const uint32_t* k, int r)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4 * r));
}
ZET_AESNI inline __m128i Load(const unsigned char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
ZET_AESNI inline void Store(unsigned char* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

ZET_AESNI inline __m128i Enc1(__m128i x, const __m128i* rk, int rounds)
{
    x = _mm_xor_si128(x, rk[0]);
    for (int r = 1; r < rounds; ++r)
        x = _mm_aesenc_si128(x, rk[r]);
    return _mm_aesenclast_si128(x, rk[rounds]);
}

// Decryption keys in order of use: ek[rounds], dk[rounds-1] .. dk[1], ek[0].
ZET_AESNI inline __m128i Dec1(__m128i x, const __m128i* rk, int rounds)
{
    x = _mm_xor_si128(x, rk[0]);
    // aesdec works as the equivalent inverse cipher, so the middle keys must already have been
    // through InvMixColumns.
    for (int r = 1; r < rounds; ++r)
        x = _mm_aesdec_si128(x, rk[r]);
    return _mm_aesdeclast_si128(x, rk[rounds]);
}

ZET_AESNI void LoadEnc(const uint32_t* ek, int rounds, __m128i* rk)
{
    // Loads rounds + 1 keys, at most 15 for a 256-bit key, which is the size of the callers'
    // arrays.
    for (int r = 0; r <= rounds; ++r)
        rk[r] = Key(ek, r);
}

ZET_AESNI void LoadDec(const uint32_t* ek, const uint32_t* dk, int rounds, __m128i* rk)
{
    rk[0] = Key(ek, rounds);
    // With 10 rounds, rk[1] is round key 9 of dk and rk[9] is key 1. The outer two are
    // untransformed and come from ek.
    for (int r = 1; r < rounds; ++r)
        rk[r] = Key(dk, rounds - r);
    rk[rounds] = Key(ek, 0);
}

ZET_AESNI void Wipe(__m128i* rk)
{
    for (int r = 0; r < 15; ++r)
        rk[r] = _mm_setzero_si128();
    // Tells the compiler that the memory behind rk may be read, so it must keep the zeroing stores
    // above.
    __asm__ volatile("" : : "r"(rk) : "memory");
}

// Eight blocks at once through a whole cipher, to keep the AES unit busy.
template <bool Decrypting>
ZET_AESNI inline void Eight(__m128i* x, const __m128i* rk, int rounds)
{
    for (int i = 0; i < 8; ++i)
        x[i] = _mm_xor_si128(x[i], rk[0]);
    // The eight states do not depend on each other, so a round can start on the next block before
    // the previous one's result is ready.
    for (int r = 1; r < rounds; ++r)
        for (int i = 0; i < 8; ++i)
            x[i] = Decrypting ? _mm_aesdec_si128(x[i], rk[r]) : _mm_aesenc_si128(x[i], rk[r]);
    for (int i = 0; i < 8; ++i)
        x[i] = Decrypting ? _mm_aesdeclast_si128(x[i], rk[rounds])
                          : _mm_aesenclast_si128(x[i], rk[rounds]);
}

} // namespace

ZET_AESNI void EcbEncrypt(const uint32_t* ek, int rounds, const unsigned char* in, size_t blocks,
                          unsigned char* out)
{
    __m128i rk[15];
    LoadEnc(ek, rounds, rk);
    size_t i = 0;
    for (; i + 8 <= blocks; i += 8) {
        __m128i x[8];
        for (int j = 0; j < 8; ++j)
            x[j] = Load(in + 16 * (i + j));
        Eight<false>(x, rk, rounds);
        for (int j = 0; j < 8; ++j)
            Store(out + 16 * (i + j), x[j]);
    }
    // Handles the remainder: of 19 blocks, 16 go in two batches and 3 here.
    for (; i < blocks; ++i)
        Store(out + 16 * i, Enc1(Load(in + 16 * i), rk, rounds));
    Wipe(rk);
}

ZET_AESNI void EcbDecrypt(const uint32_t* ek, const uint32_t* dk, int rounds,
                          const unsigned char* in, size_t blocks, unsigned char* out)
{
    __m128i rk[15];
    LoadDec(ek, dk, rounds, rk);
    size_t i = 0;
    for (; i + 8 <= blocks; i += 8) {
        __m128i x[8];
        for (int j = 0; j < 8; ++j)
            x[j] = Load(in + 16 * (i + j));
        Eight<true>(x, rk, rounds);
        for (int j = 0; j < 8; ++j)
            Store(out + 16 * (i + j), x[j]);
    }
    for (; i < blocks; ++i)
        Store(out + 16 * i, Dec1(Load(in + 16 * i), rk, rounds));
    Wipe(rk);
}

ZET_AESNI void CbcEncrypt(const uint32_t* ek, int rounds, const unsigned char* in, size_t blocks,
                          unsigned char* out, unsigned char* last)
{
    __m128i rk[15];
    LoadEnc(ek, rounds, rk);
    __m128i chain = Load(in);
    // Each block needs the previous ciphertext, so encryption cannot be batched. With no blocks,
    // last receives the vector.
    for (size_t i = 0; i < blocks; ++i) {
        chain = Enc1(_mm_xor_si128(chain, Load(in + 16 * (i + 1))), rk, rounds);
        if (out)
            Store(out + 16 * i, chain);
    }
    Store(last, chain);
    Wipe(rk);
}

ZET_AESNI void CbcDecrypt(const uint32_t* ek, const uint32_t* dk, int rounds,
                          const unsigned char* in, size_t blocks, unsigned char* out)
{
    __m128i rk[15];
    LoadDec(ek, dk, rounds, rk);
    __m128i prev = Load(in);
    size_t i = 0;
    for (; i + 8 <= blocks; i += 8) {
        __m128i c[8], x[8];
        // c keeps the ciphertext, because x is decrypted in place and the XOR below needs the
        // original blocks.
        for (int j = 0; j < 8; ++j)
            x[j] = c[j] = Load(in + 16 * (i + j + 1));
        Eight<true>(x, rk, rounds);
        // The first block of a batch is chained to the last ciphertext of the batch before, or to
        // the vector.
        Store(out + 16 * i, _mm_xor_si128(x[0], prev));
        for (int j = 1; j < 8; ++j)
            Store(out + 16 * (i + j), _mm_xor_si128(x[j], c[j - 1]));
        prev = c[7];
    }
    for (; i < blocks; ++i) {
        __m128i c = Load(in + 16 * (i + 1));
        Store(out + 16 * i, _mm_xor_si128(Dec1(c, rk, rounds), prev));
        prev = c;
    }
    Wipe(rk);
}

} // namespace AesBlocks
