#include "crypto/Montgomery.h"

#include <cstring>
#include <string.h>
#include <vector>

namespace Montgomery {

namespace {

using u128 = unsigned __int128;

class Engine {
public:
    Engine(const uint32_t* m, uint32_t mn) : n((mn + 1) / 2), N(n), t(n + 2) {
        Widen(m, mn, N.data());
        // -m^-1 mod 2^64 by Newton's iteration (each step doubles the correct low bits).
        uint64_t inv = N[0];
        for (int i = 0; i < 6; ++i) inv *= 2 - N[0] * inv;
        m0 = ~inv + 1;
    }
    ~Engine() { explicit_bzero(t.data(), t.size() * 8); }

    void Widen(const uint32_t* w, uint32_t wn, uint64_t* out) const {
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t lo = 2 * i < wn ? w[2 * i] : 0;
            uint64_t hi = 2 * i + 1 < wn ? w[2 * i + 1] : 0;
            out[i] = lo | (hi << 32);
        }
    }

    // r = a * b * 2^(-64 n) mod N; r may alias a or b. The common key sizes get loops of a
    // fixed length, which the compiler unrolls.
    void Mul(const uint64_t* a, const uint64_t* b, uint64_t* r) {
        switch (n) {
        case 16: MulN<16>(a, b, r); break;
        case 32: MulN<32>(a, b, r); break;
        case 64: MulN<64>(a, b, r); break;
        default: MulN<0>(a, b, r); break;
        }
    }

    template <uint32_t Fixed>
    void MulN(const uint64_t* a, const uint64_t* b, uint64_t* r) {
        const uint32_t n = Fixed ? Fixed : this->n;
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
        // T < 2N: subtract N once when T >= N.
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

private:
    std::vector<uint64_t> t;
};

// A vector of words that is wiped when it goes.
struct Words : std::vector<uint64_t> {
    explicit Words(size_t n) : std::vector<uint64_t>(n, 0) {}
    ~Words() { explicit_bzero(data(), size() * 8); }
};

}  // namespace

void ModExp(const uint32_t* x, uint32_t xn, const uint32_t* e, uint32_t en, const uint32_t* m, uint32_t mn,
            const uint32_t* rr, uint32_t rrn, uint32_t* out) {
    Engine eng(m, mn);
    const uint32_t n = eng.n;
    Words RR(n), base(n), acc(n), one(n);
    eng.Widen(rr, rrn, RR.data());
    eng.Widen(x, xn, base.data());
    one[0] = 1;
    eng.Mul(base.data(), RR.data(), base.data());  // base in Montgomery form
    // Left to right over the exponent's bits, starting with the base at the top bit.
    int top = -1;
    for (int i = static_cast<int>(en) * 32 - 1; i >= 0; --i)
        if ((e[i / 32] >> (i % 32)) & 1u) {
            top = i;
            break;
        }
    if (top < 0)
        eng.Mul(one.data(), RR.data(), acc.data());  // e = 0: 1 in Montgomery form
    else
        acc = base;
    for (int i = top - 1; i >= 0; --i) {
        eng.Mul(acc.data(), acc.data(), acc.data());
        if ((e[i / 32] >> (i % 32)) & 1u) eng.Mul(acc.data(), base.data(), acc.data());
    }
    eng.Mul(acc.data(), one.data(), acc.data());  // out of Montgomery form
    for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<uint32_t>(acc[i]);
        out[2 * i + 1] = static_cast<uint32_t>(acc[i] >> 32);
    }
}

}  // namespace Montgomery
