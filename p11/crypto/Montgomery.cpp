#include "crypto/Montgomery.h"

#include <cstring>
#include <string.h>
#include <vector>

#include "crypto/CpuFeatures.h"
#include "services/WipedBytes.h"

namespace Montgomery {

namespace {

using u128 = unsigned __int128;

// T[0 .. n + 1] += a[0 .. n - 1] * b, with MULX and two carry chains (ADCX for the low halves,
// ADOX for the high halves); n >= 1 and T has room for n + 2 words. The loops advance with LEA
// and test with JRCXZ, which leave both carry flags alone.
__attribute__((target("bmi2,adx"))) void MulAddRowAdx(uint64_t* T, const uint64_t* a, uint64_t b,
                                                      uint64_t n)
{
    uint64_t single = n & 3, quads = n >> 2, count = 0;
    __asm__ volatile("xor %%r8d, %%r8d\n\t" // a zero register; clears CF and OF as well
                     "mov (%[T]), %%r9\n\t"
                     "mov %[single], %%rcx\n\t"
                     "1:\n\t"
                     "jrcxz 2f\n\t"
                     "mulx 0(%[a]), %%r10, %%r11\n\t"
                     "adcx %%r10, %%r9\n\t"
                     "mov %%r9, 0(%[T])\n\t"
                     "mov 8(%[T]), %%r9\n\t"
                     "adox %%r11, %%r9\n\t"
                     "lea 8(%[a]), %[a]\n\t"
                     "lea 8(%[T]), %[T]\n\t"
                     "lea -1(%%rcx), %%rcx\n\t"
                     "jmp 1b\n\t"
                     "2:\n\t"
                     "mov %[quads], %%rcx\n\t"
                     "3:\n\t"
                     "jrcxz 4f\n\t"
                     "mulx 0(%[a]), %%r10, %%r11\n\t"
                     "adcx %%r10, %%r9\n\t"
                     "mov %%r9, 0(%[T])\n\t"
                     "mov 8(%[T]), %%r9\n\t"
                     "adox %%r11, %%r9\n\t"
                     "mulx 8(%[a]), %%r10, %%r11\n\t"
                     "adcx %%r10, %%r9\n\t"
                     "mov %%r9, 8(%[T])\n\t"
                     "mov 16(%[T]), %%r9\n\t"
                     "adox %%r11, %%r9\n\t"
                     "mulx 16(%[a]), %%r10, %%r11\n\t"
                     "adcx %%r10, %%r9\n\t"
                     "mov %%r9, 16(%[T])\n\t"
                     "mov 24(%[T]), %%r9\n\t"
                     "adox %%r11, %%r9\n\t"
                     "mulx 24(%[a]), %%r10, %%r11\n\t"
                     "adcx %%r10, %%r9\n\t"
                     "mov %%r9, 24(%[T])\n\t"
                     "mov 32(%[T]), %%r9\n\t"
                     "adox %%r11, %%r9\n\t"
                     "lea 32(%[a]), %[a]\n\t"
                     "lea 32(%[T]), %[T]\n\t"
                     "lea -1(%%rcx), %%rcx\n\t"
                     "jmp 3b\n\t"
                     "4:\n\t"
                     "adcx %%r8, %%r9\n\t"
                     "mov %%r9, (%[T])\n\t"
                     "mov 8(%[T]), %%r9\n\t"
                     "adox %%r8, %%r9\n\t"
                     "adcx %%r8, %%r9\n\t"
                     "mov %%r9, 8(%[T])\n\t"
                     : [T] "+r"(T), [a] "+r"(a), "+c"(count)
                     : "d"(b), [single] "r"(single), [quads] "r"(quads)
                     : "r8", "r9", "r10", "r11", "cc", "memory");
}

class Engine {
public:
    Engine(const uint32_t* m, uint32_t mn)
        : n((mn + 1) / 2), N(n), adx(CpuFeatures::HasBmi2Adx()), t(n + 2), w(2 * n + 2)
    {
        Widen(m, mn, N.data());
        // -m^-1 mod 2^64 by Newton's iteration (each step doubles the correct low bits).
        uint64_t inv = N[0];
        for (int i = 0; i < 6; ++i)
            inv *= 2 - N[0] * inv;
        m0 = ~inv + 1;
    }
    ~Engine()
    {
        explicit_bzero(t.data(), t.size() * 8);
        explicit_bzero(w.data(), w.size() * 8);
    }

    void Widen(const uint32_t* words, uint32_t wn, uint64_t* out) const
    {
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t lo = 2 * i < wn ? words[2 * i] : 0;
            uint64_t hi = 2 * i + 1 < wn ? words[2 * i + 1] : 0;
            out[i] = lo | (hi << 32);
        }
    }

    // r = a * b * 2^(-64 n) mod N; r may alias a or b.
    void Mul(const uint64_t* a, const uint64_t* b, uint64_t* r)
    {
        if (adx)
            MulAdx(a, b, r);
        else
            MulPortable(a, b, r);
    }

    // The same product row by row on a sliding window of w: after row i the value sits in
    // w[i + 1 .. i + n + 1].
    void MulAdx(const uint64_t* a, const uint64_t* b, uint64_t* r)
    {
        uint64_t* W = w.data();
        std::memset(W, 0, w.size() * 8);
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t* T = W + i;
            MulAddRowAdx(T, a, b[i], n);
            MulAddRowAdx(T, N.data(), T[0] * m0, n);
        }
        Reduce(W + n, r);
    }

    void MulPortable(const uint64_t* a, const uint64_t* b, uint64_t* r)
    {
        const uint64_t* Nw = N.data();
        uint64_t* T = t.data();
        std::memset(T, 0, (n + 2) * 8);
        // One pass per word of b: T = (T + a * b[i] + q * N) / 2^64, with the multiplication's
        // and the reduction's carry chains side by side.
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t bi = b[i];
            u128 s1 = u128(a[0]) * bi + T[0];
            uint64_t c1 = static_cast<uint64_t>(s1 >> 64);
            const uint64_t lo = static_cast<uint64_t>(s1);
            const uint64_t q = lo * m0;
            u128 s2 = u128(q) * Nw[0] + lo;
            uint64_t c2 = static_cast<uint64_t>(s2 >> 64);
            for (uint32_t j = 1; j < n; ++j) {
                s1 = u128(a[j]) * bi + T[j] + c1;
                c1 = static_cast<uint64_t>(s1 >> 64);
                s2 = u128(q) * Nw[j] + static_cast<uint64_t>(s1) + c2;
                c2 = static_cast<uint64_t>(s2 >> 64);
                T[j - 1] = static_cast<uint64_t>(s2);
            }
            s1 = u128(T[n]) + c1;
            s2 = u128(static_cast<uint64_t>(s1)) + c2;
            T[n - 1] = static_cast<uint64_t>(s2);
            T[n] = static_cast<uint64_t>(s1 >> 64) + static_cast<uint64_t>(s2 >> 64);
        }
        Reduce(T, r);
    }

    // r = T - N when T >= N, else T; T has n + 1 words and is below 2N.
    void Reduce(const uint64_t* T, uint64_t* r) const
    {
        const uint64_t* Nw = N.data();
        bool ge = T[n] != 0;
        if (!ge) {
            ge = true;
            for (uint32_t j = n; j-- > 0;) {
                if (T[j] != Nw[j]) {
                    ge = T[j] > Nw[j];
                    break;
                }
            }
        }
        if (ge) {
            uint64_t borrow = 0;
            for (uint32_t j = 0; j < n; ++j) {
                u128 d = u128(T[j]) - Nw[j] - borrow;
                r[j] = static_cast<uint64_t>(d);
                borrow = static_cast<uint64_t>(d >> 64) & 1;
            }
        } else {
            std::memcpy(r, T, n * 8);
        }
    }

    uint32_t n;
    std::vector<uint64_t> N;
    uint64_t m0;
    bool adx;

private:
    std::vector<uint64_t> t, w;
};

// Words of the exponentiation (zeros at first), wiped when they go.
using Words = OSServices::WipedVector<uint64_t>;

} // namespace

void ModExp(const uint32_t* x, uint32_t xn, const uint32_t* e, uint32_t en, const uint32_t* m,
            uint32_t mn, const uint32_t* rr, uint32_t rrn, uint32_t* out)
{
    Engine eng(m, mn);
    const uint32_t n = eng.n;
    Words RR(n), base(n), acc(n), one(n);
    eng.Widen(rr, rrn, RR.data());
    eng.Widen(x, xn, base.data());
    one[0] = 1;
    eng.Mul(base.data(), RR.data(), base.data()); // base in Montgomery form
    // Left to right over the exponent's bits, starting with the base at the top bit.
    int top = -1;
    for (int i = static_cast<int>(en) * 32 - 1; i >= 0; --i)
        if ((e[i / 32] >> (i % 32)) & 1u) {
            top = i;
            break;
        }
    if (top < 0)
        eng.Mul(one.data(), RR.data(), acc.data()); // e = 0: 1 in Montgomery form
    else
        acc = base;
    for (int i = top - 1; i >= 0; --i) {
        eng.Mul(acc.data(), acc.data(), acc.data());
        if ((e[i / 32] >> (i % 32)) & 1u)
            eng.Mul(acc.data(), base.data(), acc.data());
    }
    eng.Mul(acc.data(), one.data(), acc.data()); // out of Montgomery form
    for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<uint32_t>(acc[i]);
        out[2 * i + 1] = static_cast<uint32_t>(acc[i] >> 32);
    }
}

} // namespace Montgomery
