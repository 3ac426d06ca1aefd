/*
 * Makes an RSA key pair on demand and strips PKCS #1 v1.5 encryption padding after deciphering
 * with it. GenKey only records the size and drops the old pair; GetModulus and Decrypt then call
 * MakeKey, which builds the pair from two random primes and keeps it until the next GenKey or
 * destruction. The size and key pointers are shared without a lock, so calls on one object must
 * not overlap.
 */
#include "crypto/CryptoRSA.h"

#include <string.h>

#include <cstring>
#include <vector>

#include "crypto/vlong.h"
#include "services/OSServices.h"
#include "services/WipedBytes.h"
#include "services/ckExcept.h"

namespace CryptoServices {

namespace {

constexpr unsigned kPublicExponent = 65537;

const unsigned kSmallPrimes[] = {3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,
                                 47,  53,  59,  61,  67,  71,  73,  79,  83,  89,  97,  101, 103,
                                 107, 109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167, 173,
                                 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241};

// Draws whole bytes, so the result can have up to 7 bits more than asked for: 254 bits take 32
// bytes, which is 256 bits. Callers therefore reduce it with a modulus.
vlong RandomBelowBits(unsigned bits)
{
    OSServices::WipedBytes bytes((bits + 7) / 8, 0);
    unsigned int length = static_cast<unsigned int>(bytes.size());
    OSServices::GenerateRandom(bytes.data(), &length);
    return vlong(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// Miller-Rabin with random bases; n odd and above the small primes.
bool ProbablyPrime(const vlong& n, int rounds)
{
    const vlong one(1), nMinus1 = n - one;
    vlong d = nMinus1;
    unsigned s = 0;
    // Splits n - 1 into d * 2^s with d odd; for n = 13 that is 12 = 3 * 2^2, so d = 3 and s = 2.
    while (!d.test(0)) {
        d = d / vlong(2);
        ++s;
    }
    for (int r = 0; r < rounds; ++r) {
        // The remainder is 0 to n - 4, so the base lies in 2 to n - 2; 1 and n - 1 would tell
        // nothing about n.
        vlong a = RandomBelowBits(n.bits() - 1) % (n - vlong(3)) + vlong(2);
        vlong x = modexp(a, d, n);
        if (x == one || x == nMinus1)
            continue;
        bool composite = true;
        for (unsigned i = 1; i < s && composite; ++i) {
            x = (x * x) % n;
            if (x == nMinus1)
                composite = false;
        }
        if (composite)
            return false;
    }
    return true;
}

bool HasSmallFactor(const vlong& n)
{
    for (unsigned p : kSmallPrimes)
        if (static_cast<unsigned>(n % vlong(p)) == 0)
            return true;
    return false;
}

// A prime of exactly `bits` bits with its two top bits set (so that two of them make a modulus
// of twice the bits), p - 1 prime to the public exponent.
vlong MakePrime(unsigned bits)
{
    const vlong top = vlong::pow2(bits - 1) + vlong::pow2(bits - 2);
    const vlong e(kPublicExponent);
    for (;;) {
        vlong p = RandomBelowBits(bits - 2) % vlong::pow2(bits - 2) + top;
        if (!p.test(0))
            p += vlong(1);
        // The walk over odd numbers ends after 2000 steps or when p outgrows the wanted bits; the
        // outer loop then draws a new start.
        for (int step = 0; step < 2000 && p.bits() == bits; ++step, p += vlong(2)) {
            if (HasSmallFactor(p))
                continue;
            // 65537 is prime, so p - 1 shares a factor with it only when it is a multiple; such a
            // p would leave MakeKey without a private exponent.
            if ((p - vlong(1)) % e == vlong(0))
                continue;
            if (ProbablyPrime(p, 8))
                return p;
        }
    }
}

} // namespace

CCryptoRSA::~CCryptoRSA()
{
    // vlong wipes its words when they go.
    delete m_modulus;
    delete m_private;
}

void CCryptoRSA::GenKey(unsigned int bits)
{
    if (bits < 512 || bits % 16 != 0)
        throw ckeKeySizeRange();
    delete m_modulus;
    delete m_private;
    m_modulus = nullptr;
    m_private = nullptr;
    m_size = bits;
}

void CCryptoRSA::MakeKey()
{
    if (m_modulus != nullptr || m_size == 0)
        return;
    const unsigned half = m_size / 2;
    for (;;) {
        vlong p = MakePrime(half);
        vlong q = MakePrime(half);
        if (p == q)
            continue;
        vlong n = p * q;
        // Both primes are at least 0.75 * 2^half, so n is at least 0.5625 * 2^m_size, above the
        // half that m_size bits need.
        if (n.bits() != m_size)
            continue;
        const vlong phi = (p - vlong(1)) * (q - vlong(1));
        vlong d = modinv(vlong(kPublicExponent), phi);
        m_modulus = new vlong(n);
        m_private = new vlong(d);
        return;
    }
}

void CCryptoRSA::GetModulus(unsigned char* buf, unsigned int* len)
{
    const unsigned int n = m_size / 8;
    if (*len < n) {
        *len = n;
        throw ckeBufferTooSmall();
    }
    *len = n;
    if (buf == nullptr || n == 0)
        return;
    MakeKey();
    m_modulus->to_hex(buf, n);
}

void CCryptoRSA::GetPubExp(unsigned char* buf, unsigned int* len)
{
    static const unsigned char e[4] = {0x00, 0x01, 0x00, 0x01};
    if (buf && *len < 4) {
        *len = 4;
        throw ckeBufferTooSmall();
    }
    *len = 4;
    if (buf)
        std::memcpy(buf, e, 4);
}

void CCryptoRSA::Decrypt(unsigned char* data, unsigned long* len)
{
    const unsigned long k = m_size / 8;
    if (len == nullptr || data == nullptr)
        throw ckeArgumentsBad();
    if (k == 0 || *len != k)
        throw ckeEncryptedDataLenRange();
    MakeKey();
    const vlong c(data, static_cast<unsigned>(k));
    if (!(c < *m_modulus))
        throw ckeEncryptedDataInvalid();
    OSServices::WipedBytes block(k, 0);
    {
        const vlong m = modexp(c, *m_private, *m_modulus);
        m.to_hex(block.data(), static_cast<unsigned>(k));
    }
    // 00 02, at least eight non-zero padding bytes, 00, the message.
    if (block[0] != 0x00 || block[1] != 0x02)
        throw ckeEncryptedDataInvalid();
    unsigned long at = 2;
    while (at < k && block[at] != 0x00)
        ++at;
    // Bytes 2 to 9 are the eight required padding bytes, so the separator is at offset 10 or
    // later. With k = 64 and at = 39 the message has 64 - 39 - 1 = 24 bytes, the longest accepted.
    if (at == k || at < 10)
        throw ckeEncryptedDataInvalid();
    const unsigned long length = k - at - 1;
    if (length > kMaxMessage)
        throw ckeEncryptedDataInvalid();
    std::memcpy(data, block.data() + at + 1, length);
    *len = length;
}

} // namespace CryptoServices
