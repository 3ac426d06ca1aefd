/*
 * Does sign-and-magnitude arithmetic on 32-bit words, least significant first, and builds modular
 * inverse and exponentiation on it. Word arrays grow through reserve and finish through trim, so
 * comparisons can start with the length. Handles share a magnitude through a count: changes in
 * place call docopy first, while *, / and % write into fresh handles. modexp reduces the base,
 * then hands odd moduli above 1 to Montgomery::ModExp with a constant kept per thread, and the
 * others to division; monty does its own Montgomery steps on the same words.
 */
#include "crypto/vlong.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>
#include <string.h>

#include "crypto/Montgomery.h"
#include "services/WipedBytes.h"
#include "services/ckExcept.h"

namespace {

// Scratch words of the arithmetic (zeros at first), wiped when they go, also when an allocation
// fails midway.
using WipedWords = OSServices::WipedVector<uint32_t>;

// value becomes y - value, for a y of larger magnitude, built in a fresh value: when an
// allocation fails, value is left as it was.
void ReverseSubtract(vlong_value*& value, const vlong_value& y)
{
    std::unique_ptr<vlong_value> r(new vlong_value);
    r->copy(y);
    r->subtract(*value);
    // The delete ignores the share count, so value must be private by now; the callers run docopy
    // first.
    delete value;
    value = r.release();
}

} // namespace

// ---- flex_unit ----

flex_unit::~flex_unit()
{
    if (a) {
        explicit_bzero(a, sizeof(uint32_t) * z);
        delete[] a;
    }
}

// Keeps the buffer, so a later reserve of up to z words cannot fail.
void flex_unit::clear()
{
    if (a)
        explicit_bzero(a, sizeof(uint32_t) * n);
    n = 0;
}

// Grows but never shrinks, and leaves n alone. The allocation comes first: if it throws, the
// number is unchanged.
void flex_unit::reserve(uint32_t x)
{
    if (x <= z)
        return;
    uint32_t* na = new uint32_t[x];
    std::memset(na, 0, sizeof(uint32_t) * x);
    if (a) {
        std::memcpy(na, a, sizeof(uint32_t) * n);
        explicit_bzero(a, sizeof(uint32_t) * z);
        delete[] a;
    }
    a = na;
    z = x;
}

// Zero ends up as n = 0, which is_zero tests for. bits also depends on this, because __builtin_clz
// is undefined for a top word of 0.
void flex_unit::trim()
{
    while (n > 0 && a[n - 1] == 0)
        --n;
}

void flex_unit::set(uint32_t i, uint32_t x)
{
    if (i < n) {
        a[i] = x;
        if (x == 0)
            trim();
    } else if (x != 0) {
        reserve(i + 1);
        // The words between the old top and i now belong to the number: with n = 1, set(3, 5)
        // zeroes words 1 and 2 and makes n 4.
        for (uint32_t j = n; j < i; ++j)
            a[j] = 0;
        a[i] = x;
        n = i + 1;
    }
}

// Schoolbook multiplication, one row for each word of x, cut off at limit words. For keep = 40,
// limit is 2 and the final mask leaves 8 bits of word 1.
void flex_unit::fast_mul(const flex_unit& x, const flex_unit& y, uint32_t keep)
{
    // The result may be x or y itself: compute aside first.
    uint32_t limit = (keep + 31) / 32;
    WipedWords r(limit);
    for (uint32_t i = 0; i < x.n && i < limit; ++i) {
        uint64_t carry = 0;
        uint32_t m = x.a[i];
        uint32_t j = 0;
        for (; j < y.n && i + j < limit; ++j) {
            // Cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
            uint64_t t = uint64_t(m) * y.a[j] + r[i + j] + carry;
            r[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        for (uint32_t k = i + j; carry && k < limit; ++k) {
            uint64_t t = uint64_t(r[k]) + carry;
            r[k] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
    }
    if (keep % 32 && limit)
        r[limit - 1] &= (1u << (keep % 32)) - 1;
    // Room first: a failed allocation leaves this number as it was.
    reserve(limit);
    clear();
    if (limit == 0)
        return;
    std::memcpy(a, r.data(), sizeof(uint32_t) * limit);
    n = limit;
    trim();
}

// ---- vlong_value ----

uint32_t vlong_value::bits() const
{
    if (n == 0)
        return 0;
    // For the value 256, n is 1 and __builtin_clz gives 23, so the result is 9 bits.
    return 32 * (n - 1) + (32 - static_cast<uint32_t>(__builtin_clz(a[n - 1])));
}

// Relies on both numbers being trimmed: more words then means a larger value, and at equal length
// the highest differing word decides.
int vlong_value::cf(const vlong_value& x) const
{
    if (n != x.n)
        return n > x.n ? 1 : -1;
    for (uint32_t i = n; i-- > 0;)
        if (a[i] != x.a[i])
            return a[i] > x.a[i] ? 1 : -1;
    return 0;
}

void vlong_value::shl(uint32_t count)
{
    if (n == 0 || count == 0)
        return;
    uint32_t words = count / 32, b = count % 32;
    uint32_t nn = n + words + 1;
    reserve(nn);
    // Runs from the top down because the shift is in place: word i is built from lower or equal
    // positions that must still hold their old contents. A count of 36 gives words = 1 and b = 4.
    // b = 0 is handled apart, since shifting a 32-bit word by 32 is undefined.
    for (uint32_t i = nn; i-- > 0;) {
        uint32_t hi = i >= words && i - words < n ? a[i - words] : 0;
        uint32_t lo = i >= words + 1 && i - words - 1 < n ? a[i - words - 1] : 0;
        a[i] = b ? (hi << b) | (lo >> (32 - b)) : hi;
    }
    n = nn;
    trim();
}

void vlong_value::shr(uint32_t count)
{
    uint32_t words = count / 32, b = count % 32;
    if (words >= n) {
        clear();
        return;
    }
    // Runs upwards, opposite to shl, because the sources lie at or above word i.
    for (uint32_t i = 0; i < n - words; ++i) {
        uint32_t lo = a[i + words];
        uint32_t hi = i + words + 1 < n ? a[i + words + 1] : 0;
        a[i] = b ? (lo >> b) | (hi << (32 - b)) : lo;
    }
    // Words that fall out of use are zeroed here, since clear would no longer reach them.
    for (uint32_t i = n - words; i < n; ++i)
        a[i] = 0;
    n -= words;
    trim();
}

void vlong_value::add(const vlong_value& x)
{
    uint32_t max = n > x.n ? n : x.n;
    // The extra word takes the last carry, and trim drops it when it is 0.
    reserve(max + 1);
    uint64_t carry = 0;
    for (uint32_t i = 0; i < max; ++i) {
        uint64_t t = uint64_t(get(i)) + x.get(i) + carry;
        a[i] = static_cast<uint32_t>(t);
        carry = t >> 32;
    }
    a[max] = static_cast<uint32_t>(carry);
    n = max + 1;
    trim();
}

void vlong_value::subtract(const vlong_value& x)
{
    uint64_t borrow = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Wraps modulo 2^64 when the word is too small, which sets bit 63: 0 - 1 stores 0xFFFFFFFF
        // and passes on a borrow of 1.
        uint64_t t = uint64_t(a[i]) - x.get(i) - borrow;
        a[i] = static_cast<uint32_t>(t);
        borrow = (t >> 63) & 1;
    }
    trim();
}

void vlong_value::init(uint32_t x)
{
    clear();
    set(0, x);
}

void vlong_value::copy(const vlong_value& x)
{
    if (&x == this)
        return;
    // Cleared first, so reserve has no old words to carry over; if reserve throws, this number is
    // left as 0.
    clear();
    reserve(x.n);
    if (x.n)
        std::memcpy(a, x.a, sizeof(uint32_t) * x.n);
    n = x.n;
}

void vlong_value::mul(const vlong_value& x, const vlong_value& y)
{
    // The product of a p-bit and a q-bit number fits in p + q bits, so nothing is cut off.
    fast_mul(x, y, x.bits() + y.bits());
}

void vlong_value::divide(const vlong_value& x, const vlong_value& y, vlong_value& rem)
{
    if (y.is_zero())
        throw ckeArgumentsBad();
    if (x.cf(y) < 0) {
        rem.copy(x);
        clear();
        return;
    }
    const uint32_t nv = y.n, nu = x.n, m = nu - nv;
    WipedWords q(m + 1), un(nu + 1), vn(nv);
    // Long division by a single word: r stays below d, so cur / d fits in 32 bits. The other
    // branch needs nv >= 2 because it reads vn[nv - 2].
    if (nv == 1) {
        uint64_t r = 0, d = y.a[0];
        for (uint32_t i = nu; i-- > 0;) {
            uint64_t cur = (r << 32) | x.a[i];
            q[i] = static_cast<uint32_t>(cur / d);
            r = cur % d;
        }
        rem.init(static_cast<uint32_t>(r));
    } else {
        // Knuth's algorithm D on normalised operands.
        int s = __builtin_clz(y.a[nv - 1]);
        // Shifting both operands by s sets the top bit of vn[nv - 1], which keeps the digit
        // estimate at most 2 too high. The quotient is unaffected; the remainder is shifted back
        // at the end.
        for (uint32_t i = nv - 1; i > 0; --i)
            vn[i] = (y.a[i] << s) | (s ? uint32_t(uint64_t(y.a[i - 1]) >> (32 - s)) : 0);
        vn[0] = y.a[0] << s;
        un[nu] = s ? uint32_t(uint64_t(x.a[nu - 1]) >> (32 - s)) : 0;
        for (uint32_t i = nu - 1; i > 0; --i)
            un[i] = (x.a[i] << s) | (s ? uint32_t(uint64_t(x.a[i - 1]) >> (32 - s)) : 0);
        un[0] = x.a[0] << s;
        const uint64_t b = 1ull << 32;
        for (uint32_t j = m + 1; j-- > 0;) {
            uint64_t num = (uint64_t(un[j + nv]) << 32) | un[j + nv - 1];
            uint64_t qhat = num / vn[nv - 1];
            uint64_t rhat = num % vn[nv - 1];
            // Refines the estimate with the next divisor word. Once rhat reaches 2^32, rhat << 32
            // would no longer fit in 64 bits and no further correction is needed.
            while (qhat >= b || qhat * vn[nv - 2] > ((rhat << 32) | un[j + nv - 2])) {
                --qhat;
                rhat += vn[nv - 1];
                if (rhat >= b)
                    break;
            }
            int64_t t, k = 0;
            for (uint32_t i = 0; i < nv; ++i) {
                // Subtracts qhat times the divisor from the current window of un; k takes the
                // product's high half plus any borrow to the next word.
                uint64_t p = qhat * vn[i];
                t = int64_t(un[i + j]) - k - int64_t(p & 0xFFFFFFFFull);
                un[i + j] = static_cast<uint32_t>(t);
                k = int64_t(p >> 32) - (t >> 32);
            }
            t = int64_t(un[j + nv]) - k;
            un[j + nv] = static_cast<uint32_t>(t);
            q[j] = static_cast<uint32_t>(qhat);
            // A negative top means qhat was still one too large: the digit drops by 1 and the
            // divisor is added back once.
            if (t < 0) {
                --q[j];
                uint64_t c = 0;
                for (uint32_t i = 0; i < nv; ++i) {
                    uint64_t sum = uint64_t(un[i + j]) + vn[i] + c;
                    un[i + j] = static_cast<uint32_t>(sum);
                    c = sum >> 32;
                }
                un[j + nv] = static_cast<uint32_t>(un[j + nv] + c);
            }
        }
        rem.reserve(nv);
        rem.clear();
        for (uint32_t i = 0; i < nv; ++i)
            rem.a[i] = (un[i] >> s) | (s ? uint32_t(uint64_t(un[i + 1]) << (32 - s)) : 0);
        rem.n = nv;
        rem.trim();
    }
    reserve(m + 1);
    clear();
    std::memcpy(a, q.data(), sizeof(uint32_t) * (m + 1));
    n = m + 1;
    trim();
}

// ---- vlong ----

vlong::vlong(unsigned x) : value(new vlong_value), negative(0)
{
    // A constructor that throws gets no destructor call, so value has to be deleted here.
    try {
        value->init(x);
    } catch (...) {
        delete value;
        throw;
    }
}

vlong::vlong(const vlong& x) : value(x.value), negative(x.negative)
{
    ++value->share;
}

vlong::vlong(const unsigned char* bytes, unsigned len) : value(new vlong_value), negative(0)
{
    uint32_t words = (len + 3) / 4;
    if (words == 0)
        return;
    try {
        value->reserve(words);
    } catch (...) {
        delete value;
        throw;
    }
    // From the last byte backwards, four at a time; the top word takes what is left over.
    for (uint32_t w = 0; w < words; ++w) {
        uint32_t v = 0;
        for (uint32_t b = 0; b < 4; ++b) {
            if (4 * w + b >= len)
                break;
            // For the bytes 01 02 03 04 05, words is 2, word 0 becomes 0x02030405 and word 1
            // becomes 0x01.
            v |= uint32_t(bytes[len - 1 - (4 * w + b)]) << (8 * b);
        }
        value->a[w] = v;
    }
    value->n = words;
    value->trim();
}

vlong& vlong::operator=(const vlong& x)
{
    // Handles that already share the value, self-assignment included, keep the count. The sign
    // belongs to the handle, so it is copied either way.
    if (x.value != value) {
        if (value->share)
            --value->share;
        else
            delete value;
        value = x.value;
        ++value->share;
    }
    negative = x.negative;
    return *this;
}

vlong::~vlong()
{
    if (value->share)
        --value->share;
    else
        delete value;
}

void vlong::docopy()
{
    if (value->share) {
        // Let go of the shared value only once the private copy exists: when an allocation
        // fails, this handle and the others keep the value and its count as they were.
        std::unique_ptr<vlong_value> nv(new vlong_value);
        nv->copy(*value);
        --value->share;
        value = nv.release();
    }
}

vlong::operator unsigned() const
{
    // The sign is ignored: -5 converts to 5.
    return value->get(0);
}

int vlong::cf(const vlong& x) const
{
    // Uses is_neg rather than the raw flag, so a zero whose flag is set still equals plain zero.
    bool na = is_neg(), nb = x.is_neg();
    if (na != nb)
        return na ? -1 : 1;
    int c = value->cf(*x.value);
    return na ? -c : c;
}

vlong& vlong::operator+=(const vlong& x)
{
    vlong y = x; // x may be *this
    docopy();
    // Equal signs add the magnitudes; otherwise the smaller is taken from the larger, whose sign
    // wins. For 3 + (-5), ReverseSubtract gives 2 and the result is -2.
    if (is_neg() == y.is_neg() || y.is_zero() || is_zero()) {
        if (is_zero())
            negative = y.negative;
        value->add(*y.value);
    } else if (value->cf(*y.value) >= 0) {
        value->subtract(*y.value);
    } else {
        ReverseSubtract(value, *y.value);
        negative = y.negative;
    }
    return *this;
}

vlong& vlong::operator-=(const vlong& x)
{
    vlong y = x;
    docopy();
    if (y.is_zero())
        return *this;
    if (is_zero()) {
        value->copy(*y.value);
        negative = !y.is_neg();
    } else if (is_neg() != y.is_neg()) {
        // Opposite signs add the magnitudes and keep this sign: -3 - 5 is -8.
        value->add(*y.value);
    } else if (value->cf(*y.value) >= 0) {
        value->subtract(*y.value);
    } else {
        ReverseSubtract(value, *y.value);
        // Same sign but smaller magnitude: 3 - 5 is computed as 5 - 3 = 2 with the sign flipped.
        negative = !negative;
    }
    return *this;
}

vlong operator+(const vlong& x, const vlong& y)
{
    vlong r = x;
    r += y;
    return r;
}

vlong operator-(const vlong& x, const vlong& y)
{
    vlong r = x;
    r -= y;
    return r;
}

vlong operator*(const vlong& x, const vlong& y)
{
    vlong r;
    r.value->mul(*x.value, *y.value);
    r.negative = x.is_neg() != y.is_neg();
    return r;
}

vlong operator/(const vlong& x, const vlong& y)
{
    vlong q, rem;
    q.value->divide(*x.value, *y.value, *rem.value);
    q.negative = x.is_neg() != y.is_neg();
    return q;
}

vlong operator%(const vlong& x, const vlong& y)
{
    vlong q, rem;
    q.value->divide(*x.value, *y.value, *rem.value);
    // -7 % 3 gives -1, so a caller that needs a residue from 0 to m - 1 adds m, as modexp does.
    rem.negative = x.is_neg();
    return rem;
}

void vlong::to_hex(unsigned char* out, unsigned len) const
{
    if (len == 0)
        return;
    std::memset(out, 0, len);
    if ((value->bits() + 7) / 8 > len)
        return;
    for (unsigned i = 0; i < len; ++i) {
        unsigned byte = len - 1 - i; // significance of out[i]
        // get returns 0 above the top word, which fills the left side. With len = 6, out[0] is
        // byte 5: word 1 shifted right by 8.
        out[i] = static_cast<unsigned char>(value->get(byte / 4) >> (8 * (byte % 4)));
    }
}

vlong vlong::pow2(unsigned bits)
{
    vlong r(1);
    r.value->shl(bits);
    return r;
}

// ---- modinv, monty, modexp ----

vlong modinv(const vlong& a, const vlong& m)
{
    // Extended Euclid. Modulo m, a * j = c and a * i = b hold at every pass, so when c reaches 0,
    // b is the gcd (1 for coprime input) and i the inverse. modinv(3, 7) has quotients 2 and 3,
    // ends with i = -2 and returns 5; 3 * 5 = 15 = 2 * 7 + 1.
    vlong j = 1, i = 0, b = m, c = a, x, y;
    while (!c.is_zero()) {
        x = b / c;
        y = b - x * c;
        b = c;
        c = y;
        y = j;
        j = i - j * x;
        i = y;
    }
    if (i.is_neg())
        i += m;
    return i;
}

monty::monty(const vlong& modulus) : R(1), m(modulus), N(0)
{
    // Ends with R < 2m, so R - m equals R mod m; exp uses that as the Montgomery form of 1. For m
    // = 7: R = 8, N = 3, R1 = 1, n1 = 1.
    while (R < m) {
        R += R;
        ++N;
    }
    R1 = modinv(R - m, m);
    n1 = R - modinv(m, R);
}

// k makes T + k * m divisible by R, so the shift by N is exact; for reduced operands the result is
// below 2m and one subtraction is enough. With m = 7, 3 * 5 gives T = 15, k = 7, 15 + 49 = 64, 64
// >> 3 = 8, and 8 - 7 = 1. x is overwritten after T is complete, so y may be x.
void monty::mul(vlong& x, const vlong& y)
{
    T.docopy();
    T.value->fast_mul(*x.value, *y.value, 2 * N);
    k.docopy();
    k.value->fast_mul(*T.value, *n1.value, N);
    x.docopy();
    x.value->fast_mul(*k.value, *m.value, 2 * N);
    x.value->add(*T.value);
    x.value->shr(N);
    if (x.value->cf(*m.value) >= 0)
        x.value->subtract(*m.value);
}

// Takes the exponent bits from the lowest up while t runs through x, x^2, x^4 in Montgomery form.
// The squaring after the last bit is skipped, and the product with R1 leaves Montgomery form.
vlong monty::exp(const vlong& x, const vlong& e)
{
    vlong result = R - m;
    vlong t = (x * R) % m;
    unsigned bits = e.bits();
    for (unsigned i = 0; i < bits; ++i) {
        if (e.test(i))
            mul(result, t);
        if (i + 1 < bits)
            mul(t, t);
    }
    return (result * R1) % m;
}

namespace {

// The Montgomery constant R^2 mod m of the last odd modulus this thread used. The moduli that
// reach modexp are RSA moduli, public numbers: a key used again (verifications, encryptions with
// one public key) then skips the division that computes the constant. The words are copies, never
// shared with a caller's number (numbers count their sharing without atomics).
struct LastModulus {
    std::vector<uint32_t> modulus;
    std::vector<uint32_t> rr;
};
thread_local LastModulus t_lastModulus;

} // namespace

vlong modexp(const vlong& x, const vlong& e, const vlong& m)
{
    if (m.is_zero())
        throw ckeArgumentsBad();
    vlong base = x % m;
    if (base.is_neg())
        base += m;
    if (m.test(0) && m.bits() > 1) {
        // R^2 mod R-sized modulus, in 64-bit words for the Montgomery engine.
        unsigned limbs = (m.bits() + 63) / 64;
        LastModulus& last = t_lastModulus;
        const vlong_value& mv = *m.value;
        if (last.modulus.size() != mv.n || !std::equal(mv.a, mv.a + mv.n, last.modulus.begin())) {
            // R is 2^(64 * limbs), so R^2 is 2^(128 * limbs): a 1024-bit modulus has 16 limbs and
            // divides 2^2048.
            const vlong rr = vlong::pow2(128 * limbs) % m;
            last.modulus.assign(mv.a, mv.a + mv.n);
            last.rr.assign(rr.value->a, rr.value->a + rr.value->n);
        }
        vlong r;
        // The result goes straight into r's words, so room for 2 * limbs of them is made first; n
        // is then set by hand and trim drops leading zeros.
        r.value->reserve(2 * limbs);
        Montgomery::ModExp(base.value->a, base.value->n, e.value->a, e.value->n, mv.a, mv.n,
                           last.rr.data(), static_cast<uint32_t>(last.rr.size()), r.value->a);
        r.value->n = 2 * limbs;
        r.value->trim();
        return r;
    }
    // Even modulus or 1: square and multiply with division.
    vlong result = vlong(1) % m;
    unsigned bits = e.bits();
    // Runs from the top bit down: for e = 5 the result goes base, base^2, base^4 * base. With m =
    // 1 it starts as 0 and stays 0.
    for (unsigned i = bits; i-- > 0;) {
        result = (result * result) % m;
        if (e.test(i))
            result = (result * base) % m;
    }
    return result;
}
