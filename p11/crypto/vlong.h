#pragma once
// Multi-precision integers for the host's RSA public-key operations, and modexp by Montgomery
// multiplication. Values are shared between copies and copied before a change; every word that
// held a number is wiped before its memory is released.
//
// Values shared between handles are counted without atomics: keep a number and its copies on
// one thread.
#include <cstdint>

class flex_unit {
public:
    flex_unit() = default;
    ~flex_unit();
    flex_unit(const flex_unit&) = delete;
    flex_unit& operator=(const flex_unit&) = delete;

    uint32_t get(uint32_t i) const { return i < n ? a[i] : 0; }
    void clear();                     // the value 0 (the words are wiped)
    void set(uint32_t i, uint32_t x); // word i = x, growing or trimming as needed
    void reserve(uint32_t x);         // room for x words
    void trim();                      // drops leading zero words
    // The low `keep` bits of x * y (words above them are never computed).
    void fast_mul(const flex_unit& x, const flex_unit& y, uint32_t keep);

    uint32_t* a = nullptr; // words, least significant first
    uint32_t z = 0;        // capacity in words
    uint32_t n = 0;        // used words; a[n - 1] != 0
};

class vlong_value : public flex_unit {
public:
    uint32_t share = 0; // handles beyond the first that refer to this value

    bool is_zero() const { return n == 0; }
    bool test(uint32_t bit) const { return (get(bit / 32) >> (bit % 32)) & 1u; }
    uint32_t bits() const;
    int cf(const vlong_value& x) const;  // compares magnitudes: -1, 0, +1
    void shl(uint32_t count);            // multiplies by 2^count
    void shr(uint32_t count);            // divides by 2^count
    void add(const vlong_value& x);      // this += x
    void subtract(const vlong_value& x); // this -= x; this >= x
    void init(uint32_t x);
    void copy(const vlong_value& x);
    void mul(const vlong_value& x, const vlong_value& y);
    // this = x / y, rem = x % y (magnitudes); y must not be zero.
    void divide(const vlong_value& x, const vlong_value& y, vlong_value& rem);
};

class vlong {
public:
    vlong(unsigned x = 0);
    vlong(const vlong& x);
    // The non-negative number whose big-endian representation is the len bytes.
    vlong(const unsigned char* bytes, unsigned len);
    vlong& operator=(const vlong& x);
    ~vlong();

    operator unsigned() const; // the lowest word

    vlong& operator+=(const vlong& x);
    vlong& operator-=(const vlong& x);
    friend vlong operator+(const vlong& x, const vlong& y);
    friend vlong operator-(const vlong& x, const vlong& y);
    friend vlong operator*(const vlong& x, const vlong& y);
    // Truncating division: the quotient's sign is the XOR of the signs, the remainder takes the
    // dividend's sign. Division by zero raises ckeArgumentsBad.
    friend vlong operator/(const vlong& x, const vlong& y);
    friend vlong operator%(const vlong& x, const vlong& y);
    friend bool operator<(const vlong& x, const vlong& y) { return x.cf(y) < 0; }
    friend bool operator>=(const vlong& x, const vlong& y) { return x.cf(y) >= 0; }
    friend bool operator==(const vlong& x, const vlong& y) { return x.cf(y) == 0; }
    friend bool operator!=(const vlong& x, const vlong& y) { return x.cf(y) != 0; }

    int cf(const vlong& x) const; // signed comparison: -1, 0, +1
    bool is_zero() const { return value->is_zero(); }
    bool is_neg() const { return negative && !value->is_zero(); }
    unsigned bits() const { return value->bits(); }
    bool test(unsigned bit) const { return value->test(bit); }

    // The magnitude as exactly len big-endian bytes, zero-filled on the left; all zeros when
    // it needs more than len bytes.
    void to_hex(unsigned char* out, unsigned len) const;

    static vlong pow2(unsigned bits); // 2^bits

private:
    void docopy(); // makes the value private to this handle before a change
    friend class monty;
    friend vlong modexp(const vlong& x, const vlong& e, const vlong& m);

    vlong_value* value;
    int negative; // 1 = negative
};

// i in 1 .. m - 1 with i * a = 1 (mod m), for a in 1 .. m - 1 prime to m.
vlong modinv(const vlong& a, const vlong& m);

// x^e mod m for x >= 0 and e >= 0. An odd modulus above 1 runs Montgomery multiplication;
// others (even, 1) are reduced by division; m = 0 raises ckeArgumentsBad.
vlong modexp(const vlong& x, const vlong& e, const vlong& m);

// The Montgomery context of one odd modulus m > 1, on the number class itself.
class monty {
public:
    explicit monty(const vlong& m);
    vlong exp(const vlong& x, const vlong& e);

private:
    void mul(vlong& x, const vlong& y); // x = x * y * R^-1 mod m

    vlong R;  // 2^N, the smallest power of two not below m
    vlong R1; // R^-1 mod m
    vlong m;
    vlong n1; // R - (m^-1 mod R)
    vlong T, k;
    uint32_t N;
};

struct public_key {
    vlong m; // modulus
    vlong e; // exponent
    explicit public_key(const vlong& exponent) : e(exponent) {}
    void set(const vlong& modulus) { m = modulus; }
    vlong encrypt(const vlong& plain) { return modexp(plain, e, m); }
};
