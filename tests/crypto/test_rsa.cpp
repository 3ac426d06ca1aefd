// Big numbers, modexp, RSAPublicKey and CCryptoRSA against OpenSSL's BIGNUM and RSA.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "OpenSslRsaKey.h"
#include "PathTest.h"
#include "TestUtil.h"
#include "crypto/CpuFeatures.h"
#include "crypto/CryptoRSA.h"
#include "crypto/RSAPublicKey.h"
#include "crypto/vlong.h"
#include "services/ckExcept.h"

using namespace testutil;

namespace {

// Deleter that lets Bn release its BIGNUM on every way out of a test, including the early return
// that a failed ASSERT makes.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Owns one BN_CTX for the length of a test. Keep it a local: a copied Ctx would free the same
// context twice.
struct Ctx {
    BN_CTX* c = BN_CTX_new();
    ~Ctx() { BN_CTX_free(c); }
};

// Reads big-endian bytes; an empty input gives the number zero.
Bn FromBytes(const Bytes& b)
{
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// Magnitude bytes and sign of a number, for comparing ours with OpenSSL's.
std::string Show(const vlong& v)
{
    // Rounds the bit count up to whole bytes, so 9 bits take (9 + 7) / 8 = 2 bytes and zero takes
    // none. Leading zeros never show, and zero prints as an empty string, which later checks rely
    // on.
    unsigned len = (v.bits() + 7) / 8;
    Bytes b(len);
    v.to_hex(b.data(), len);
    return (v.is_neg() ? "-" : "") + hexString(b, kDigestHex);
}

std::string Show(const BIGNUM* b)
{
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    // The zero test keeps a sign off zero, so both Show functions can print it as the same empty
    // string.
    return (BN_is_negative(b) && !BN_is_zero(b) ? "-" : "") + hexString(out, kDigestHex);
}

vlong V(const Bytes& b, bool neg = false)
{
    vlong v(b.data(), static_cast<unsigned>(b.size()));
    // The import yields only a magnitude, so a negative value is made by subtracting from zero. A
    // helper failure here would therefore point at operator- as well as at the import.
    return neg ? vlong(0) - v : v;
}

Bn B(const Bytes& b, bool neg = false)
{
    Bn r = FromBytes(b);
    // OpenSSL ignores a request to make zero negative, which matches V, where 0 - 0 has no sign.
    BN_set_negative(r.get(), neg ? 1 : 0);
    return r;
}

// Gives an odd number of exactly 8 * n bits: the top bit fixes the length and the low bit makes it
// usable as a Montgomery modulus. n must be at least 1, because both ends are written.
Bytes RandomOdd(size_t n)
{
    Bytes b = Random(n);
    b[0] |= 0x80;
    b[n - 1] |= 1;
    return b;
}

} // namespace

TEST(Vlong, ImportAndExport)
{
    struct C {
        size_t len;
        bool leadingZeros;
    } const cases[] = {{0, false}, {1, false}, {2, false},   {3, false},  {4, false},  {5, false},
                       {7, true},  {8, false}, {125, false}, {128, true}, {256, false}};
    for (const auto& c : cases) {
        Bytes b = Random(c.len);
        // With the top two bytes cleared the value is shorter than its input: 7 bytes in leave at
        // most 5 significant ones, so need must follow the value and not the import length.
        if (c.leadingZeros && c.len > 2)
            b[0] = b[1] = 0;
        vlong v(b.data(), static_cast<unsigned>(b.size()));
        Bn ref = FromBytes(b);
        EXPECT_EQ(Show(v), Show(ref.get())) << "import of " << c.len << " bytes";
        unsigned need = (v.bits() + 7) / 8;
        // Wider than needed: leading zeros; exactly: no padding; narrower: all zeros.
        for (unsigned width : {need + 5, need, need ? need - 1 : 0}) {
            // One guard byte lies on each side of the export area. The export starts at out[1], so
            // out[0] and out[width + 1] must still hold 0xEE afterwards.
            Bytes out(width + 2, 0xEE);
            v.to_hex(out.data() + 1, width);
            // The expected bytes start as zeros and stay so when the width is too small for the
            // number or is 0.
            Bytes want(width, 0);
            if (width >= need && width)
                BN_bn2binpad(ref.get(), want.data(), static_cast<int>(width));
            EXPECT_EQ(hexString(out.data() + 1, width, kDigestHex), hexString(want, kDigestHex))
                << c.len << " bytes exported to " << width;
            EXPECT_EQ(out[0], 0xEE);
            EXPECT_EQ(out[width + 1], 0xEE) << "wrote past " << width << " bytes";
        }
    }
    // Conversion to unsigned keeps the low 32 bits: 0x123456789a loses its top byte 0x12 and
    // leaves 0x3456789a.
    EXPECT_EQ(static_cast<unsigned>(vlong(Bytes{0x12, 0x34, 0x56, 0x78, 0x9a}.data(), 5)),
              0x3456789au);
}

TEST(Vlong, SignedArithmeticAgreesWithOpenSsl)
{
    Ctx ctx;
    for (int i = 0; i < 400; ++i) {
        // The first operand may be empty, which is zero. The second has at least one byte but may
        // still have the value zero, hence the check before the division.
        Bytes a = Random(static_cast<size_t>(RandomInt(0, 80))),
              b = Random(static_cast<size_t>(RandomInt(1, 80)));
        if (i % 7 == 0)
            b = Bytes(b.begin(), b.begin() + 1); // one-word divisors
        // Together with the signs below this reaches exact cancellation: round 11 has two negative
        // operands, so x - y is zero, and round 22 has opposite signs, so x + y is zero.
        if (i % 11 == 0)
            a = b; // equal magnitudes
        // The two low bits of i choose the signs, so four rounds in a row cover all four
        // combinations.
        bool na = i & 1, nb = (i >> 1) & 1;
        vlong x = V(a, na), y = V(b, nb);
        Bn bx = B(a, na), by = B(b, nb), r(BN_new()), rem(BN_new());
        BN_add(r.get(), bx.get(), by.get());
        ASSERT_EQ(Show(x + y), Show(r.get())) << "add " << i;
        BN_sub(r.get(), bx.get(), by.get());
        ASSERT_EQ(Show(x - y), Show(r.get())) << "sub " << i;
        BN_mul(r.get(), bx.get(), by.get(), ctx.c);
        ASSERT_EQ(Show(x * y), Show(r.get())) << "mul " << i;
        if (BN_is_zero(by.get()))
            continue;
        // BN_div truncates toward zero and gives the remainder the sign of the dividend, so -7 by
        // 2 is -3 remainder -1. The / and % of vlong must follow the same convention.
        BN_div(r.get(), rem.get(), bx.get(), by.get(), ctx.c);
        ASSERT_EQ(Show(x / y), Show(r.get())) << "div " << i;
        ASSERT_EQ(Show(x % y), Show(rem.get())) << "mod " << i;
        vlong s = x;
        s += y;
        s -= y;
        ASSERT_EQ(Show(s), Show(x)) << "+= then -= " << i;
        // The comparison is signed: a negative number of large magnitude counts as less than a
        // small positive one.
        ASSERT_EQ(x.cf(y),
                  BN_cmp(bx.get(), by.get()) < 0 ? -1 : (BN_cmp(bx.get(), by.get()) > 0 ? 1 : 0))
            << i;
    }
    // Operands shared between handles and used on both sides.
    vlong a = V(Random(40)), b = a;
    b += b;
    // If b += b wrote into the value a also holds, a would double too and a + a would come out as
    // twice b.
    EXPECT_EQ(Show(b), Show(a + a));
    EXPECT_EQ(Show(a - a), "");
    EXPECT_TRUE((a - a).is_zero());
    EXPECT_FALSE((vlong(0) - vlong(0)).is_neg());
    EXPECT_THROW(a / vlong(0), ckeArgumentsBad);
}

namespace {

// Runs a test on the MULX/ADX multiplication (where present) and on the portable code.
class Paths : public PathTest {
protected:
    Paths() : PathTest(CpuFeatures::HasBmi2Adx, "MULX/ADX") {}
};

} // namespace

// Each round checks modexp against BN_mod_exp, then modinv against BN_mod_inverse when an inverse
// exists. Fixed cases for the borders of the ranges follow the loop.
TEST_P(Paths, ModinvAndModexpAgreeWithOpenSsl)
{
    Ctx ctx;
    for (int i = 0; i < 200; ++i) {
        size_t mlen = static_cast<size_t>(RandomInt(1, 160));
        Bytes mb = Random(mlen);
        // A nonzero top byte keeps the modulus at its full mlen bytes. A one-byte even modulus can
        // still end up as zero once its low bit is cleared, so zero and one are filtered below.
        mb[0] |= 0x01;
        // Every fifth modulus is even. Montgomery reduction needs an odd modulus, so modexp has to
        // give the right answer for these by other means.
        bool odd = i % 5 != 0;
        if (odd)
            mb[mlen - 1] |= 1;
        else
            mb[mlen - 1] &= 0xFE;
        Bn m = FromBytes(mb);
        if (BN_is_zero(m.get()) || BN_is_one(m.get()))
            continue;
        // Bases below, equal to and above the modulus; exponents of 1 to 40 bytes and 0.
        Bytes xb = Random(static_cast<size_t>(RandomInt(0, static_cast<int>(mlen) + 8)));
        // A base equal to the modulus is congruent to zero. Round 0 pairs it with the empty
        // exponent, where the expected result is 1 and not 0.
        if (i % 13 == 0)
            xb = mb;
        Bytes eb = i % 17 == 0 ? Bytes{} : Random(static_cast<size_t>(RandomInt(1, 40)));
        Bn x = FromBytes(xb), e = FromBytes(eb), r(BN_new());
        BN_mod_exp(r.get(), x.get(), e.get(), m.get(), ctx.c);
        ASSERT_EQ(Show(modexp(V(xb), V(eb), V(mb))), Show(r.get()))
            << "modexp " << i << " m bytes " << mlen;
        // modinv of a unit.
        Bytes ab = Random(mlen);
        Bn a = FromBytes(ab), inv(BN_new());
        // The candidate is reduced first, so modinv is only asked about values below the modulus.
        BN_mod(a.get(), a.get(), m.get(), ctx.c);
        // A value that shares a factor with the modulus has no inverse. This is common for even
        // moduli, and such rounds end here after their modexp check.
        if (BN_is_zero(a.get()) || !BN_mod_inverse(inv.get(), a.get(), m.get(), ctx.c))
            continue;
        // The reduced value is below a modulus of at most 160 bytes, so it fits.
        unsigned char buf[200];
        int n = BN_bn2bin(a.get(), buf);
        ASSERT_EQ(Show(modinv(vlong(buf, static_cast<unsigned>(n)), V(mb))), Show(inv.get()))
            << "modinv " << i;
    }
    // m has exactly 512 bits and x at most 480, so x is below m while x + m is above it. Both must
    // give x for an exponent of 1.
    vlong m = V(RandomOdd(64)), x = V(Random(60));
    EXPECT_EQ(Show(modexp(x, vlong(1), m)), Show(x % m));
    EXPECT_EQ(Show(modexp(x + m, vlong(1), m)), Show(x % m));
    // Everything is congruent to zero modulo 1, a case the loop leaves out.
    EXPECT_TRUE(modexp(x, vlong(5), vlong(1)).is_zero());
    EXPECT_EQ(static_cast<unsigned>(modexp(x, vlong(0), m)), 1u);
    EXPECT_THROW(modexp(x, vlong(3), vlong(0)), ckeArgumentsBad);
}

// Compares using monty directly with going through modexp. The inputs are prepared for monty: an
// odd modulus, a base already reduced below it and an exponent that is not zero.
TEST_P(Paths, MontyEqualsModexp)
{
    for (int i = 0; i < 30; ++i) {
        vlong m = V(RandomOdd(static_cast<size_t>(RandomInt(1, 96))));
        if (m.bits() < 2)
            continue;
        vlong x = V(Random(static_cast<size_t>(RandomInt(0, 100)))) % m;
        vlong e = V(Random(static_cast<size_t>(RandomInt(1, 8))));
        if (e.is_zero())
            e = vlong(3);
        monty mt(m);
        ASSERT_EQ(Show(mt.exp(x, e)), Show(modexp(x, e, m))) << i;
    }
}

namespace {

struct RsaKey : OpenSslRsaKey {
    using OpenSslRsaKey::OpenSslRsaKey;
    // Raises the input to the public exponent with no padding. OpenSSL then wants an input exactly
    // as long as the modulus and numerically below it; otherwise the call fails and the EXPECT
    // reports it.
    Bytes RawPublic(const Bytes& in) const
    {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_encrypt_init(c);
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
        Bytes out(n.size());
        // len goes in as the room in out and comes back as the number of bytes written.
        size_t len = out.size();
        int ok = EVP_PKEY_encrypt(c, out.data(), &len, in.data(), in.size());
        EVP_PKEY_CTX_free(c);
        EXPECT_EQ(ok, 1);
        out.resize(len);
        return out;
    }
};

} // namespace

TEST_P(Paths, RSAPublicKeyAgreesWithOpenSslRawRsa)
{
    for (unsigned bits : {1024u, 2048u}) {
        RsaKey key(bits);
        for (int i = 0; i < 100; ++i) {
            Bytes in = Random(key.n.size());
            // The modulus has its top bit set, so clearing that bit of the input is enough to put
            // it below.
            in[0] &= 0x7F; // below the modulus
            // The fill makes an output byte that Encrypt left unwritten show up as a difference.
            Bytes out(key.n.size(), 0xEE);
            RSAPublicKey k(key.e.data(), static_cast<unsigned>(key.e.size()), key.n.data(),
                           static_cast<unsigned>(key.n.size()));
            k.Encrypt(in.data(), static_cast<unsigned>(in.size()), out.data());
            ASSERT_EQ(hexString(out, kDigestHex), hexString(key.RawPublic(in), kDigestHex))
                << bits << " case " << i;
        }
    }
}

TEST_P(Paths, RSAPublicKeyExponentEncodingsGiveTheSameResult)
{
    Ctx ctx;
    // A random odd number serves as the modulus, since the public operation is a plain modexp and
    // needs no knowledge of factors.
    Bytes n = RandomOdd(128), in = Random(128);
    in[0] &= 0x7F;
    struct E {
        const char* hex;
        unsigned value;
    } const encodings[] = {
        {"010001", 65537},
        {"00010001", 65537},
        {"0000000000010001", 65537},
        {"000000000000000000010001", 65537},
        {"03", 3},
        {"00000003", 3},
        {"0000000000000003", 3},
    };
    for (const auto& enc : encodings) {
        Bytes e = hexBytes(enc.hex), out(128);
        RSAPublicKey k(e.data(), static_cast<unsigned>(e.size()), n.data(), 128);
        k.Encrypt(in.data(), 128, out.data());
        Bn r(BN_new()), bx = FromBytes(in), bm = FromBytes(n), be(BN_new());
        // OpenSSL gets the exponent as a plain word, so the expected result does not depend on how
        // many leading zero bytes the encoding carries.
        BN_set_word(be.get(), enc.value);
        BN_mod_exp(r.get(), bx.get(), be.get(), bm.get(), ctx.c);
        Bytes want(128);
        // Pads with leading zeros to 128 bytes, the fixed width that Encrypt writes.
        BN_bn2binpad(r.get(), want.data(), 128);
        EXPECT_EQ(hexString(out, kDigestHex), hexString(want, kDigestHex)) << enc.hex;
    }
    // Eight significant bytes.
    Bytes e8 = Random(8), out(128), want(128);
    // Setting the low bit keeps the random exponent odd and rules out zero.
    e8[7] |= 1;
    RSAPublicKey k(e8.data(), 8, n.data(), 128);
    k.Encrypt(in.data(), 128, out.data());
    Bn r(BN_new()), bx = FromBytes(in), bm = FromBytes(n), be = FromBytes(e8);
    BN_mod_exp(r.get(), bx.get(), be.get(), bm.get(), ctx.c);
    BN_bn2binpad(r.get(), want.data(), 128);
    EXPECT_EQ(hexString(out, kDigestHex), hexString(want, kDigestHex));
    // A zero modulus is refused without writing.
    Bytes zero(128, 0), untouched(128, 0x33);
    // Construction with a zero modulus must succeed; the refusal is expected from Encrypt.
    RSAPublicKey bad(e8.data(), 8, zero.data(), 128);
    EXPECT_THROW(bad.Encrypt(in.data(), 128, untouched.data()), ckeKeySizeRange);
    EXPECT_EQ(hexString(untouched, kDigestHex), hexString(Bytes(128, 0x33), kDigestHex));
}

INSTANTIATE_TEST_SUITE_P(Modexp, Paths, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             // The parameter is true for the portable run, so false stands for the
                             // run with CPU instructions.
                             return i.param ? "Portable" : "CpuInstructions";
                         });

// The steps build on each other: the state before GenKey, one generated key, reading its modulus
// and exponent, then deciphering blocks made with that modulus.
TEST(CCryptoRSA, ARealKeyPairThatDeciphersOpenSSLsPkcs1Tickets)
{
    using CryptoServices::CCryptoRSA;
    std::unique_ptr<CCryptoRSA> rsa(new CCryptoRSA);
    unsigned int len = 1024;
    Bytes buf(1024, 0xEE);
    // Asking too early is no error: the call returns with a length of 0.
    rsa->GetModulus(buf.data(), &len);
    EXPECT_EQ(len, 0u) << "before GenKey";
    // A refused size must leave the object usable, because the next call generates the key on it.
    EXPECT_THROW(rsa->GenKey(500), ckeKeySizeRange);
    rsa->GenKey(1024);

    len = 1024;
    // len carries the buffer size in and the modulus length out, so it has to be set again before
    // each call.
    rsa->GetModulus(buf.data(), &len);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(buf[128], 0xEE) << "wrote past the modulus";
    Bytes n(buf.begin(), buf.begin() + 128);
    EXPECT_GE(n[0], 0x80) << "a modulus of exactly 1024 bits";
    EXPECT_EQ(n[127] & 1, 1);
    {
        // Not a prime itself (it is the product of the two).
        Bn bn = FromBytes(n);
        Ctx ctx;
        // BN_check_prime returns 0 for a composite number, 1 for a prime and -1 on error, so
        // comparing with 0 also catches an error.
        EXPECT_EQ(BN_check_prime(bn.get(), ctx.c, nullptr), 0);
    }
    Bytes again(128);
    len = 128;
    rsa->GetModulus(again.data(), &len);
    EXPECT_EQ(hexString(again, kDigestHex), hexString(n, kDigestHex)) << "one key per object";

    struct Short {
        unsigned int len;
    } const shorts[] = {{0}, {64}, {127}};
    for (const auto& s : shorts) {
        Bytes b(200, 0xEE);
        len = s.len;
        EXPECT_THROW(rsa->GetModulus(b.data(), &len), ckeBufferTooSmall) << s.len;
        // The needed length is stored even though the call throws, so a caller can learn how much
        // room to provide.
        EXPECT_EQ(len, 128u);
        EXPECT_EQ(hexString(b, kDigestHex), hexString(Bytes(200, 0xEE), kDigestHex))
            << "wrote into a short buffer";
    }
    len = 1024;
    // A null buffer turns the call into a query for the length.
    rsa->GetModulus(nullptr, &len);
    EXPECT_EQ(len, 128u);

    Bytes e(8, 0xEE);
    len = 8;
    rsa->GetPubExp(e.data(), &len);
    EXPECT_EQ(len, 4u);
    // The exponent 65537 is delivered as four big-endian bytes with a leading zero, and the four
    // bytes behind it stay as they were.
    EXPECT_EQ(hexString(e, kDigestHex), "00010001eeeeeeee");
    len = 2;
    EXPECT_THROW(rsa->GetPubExp(e.data(), &len), ckeBufferTooSmall);
    EXPECT_EQ(len, 4u);

    // Tickets enciphered by OpenSSL under PKCS #1 v1.5 come back; longer messages are refused.
    struct Message {
        size_t length;
        bool taken;
    } const messages[] = {{20, true}, {1, true}, {24, true}, {25, false}, {100, false}};
    for (const Message& m : messages) {
        SCOPED_TRACE(m.length);
        Bytes plain(m.length);
        // Distinct byte values make a shifted or truncated result visible.
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<uint8_t>(0x30 + i);
        Bytes field = EncipherPkcs1(n, Bytes{0x01, 0x00, 0x01}, plain);
        ASSERT_EQ(field.size(), 128u);
        // The buffer grows to 1024 bytes while dl still says 128. Decrypt works in place, and
        // after a refusal the whole buffer, tail included, must be unchanged.
        field.resize(1024, 0xEE);
        unsigned long dl = 128;
        if (!m.taken) {
            const Bytes before = field;
            EXPECT_THROW(rsa->Decrypt(field.data(), &dl), ckeEncryptedDataInvalid);
            EXPECT_EQ(field, before);
            continue;
        }
        rsa->Decrypt(field.data(), &dl);
        // On success dl changes from the block length to the message length.
        EXPECT_EQ(dl, m.length);
        EXPECT_EQ(hexString(field.data(), dl, kDigestHex), hexString(plain, kDigestHex));
    }

    // A block that is no encryption block, and one at or above the modulus.
    Bytes raw(128, 0x00);
    // The leading zero bytes put this block far below the modulus, so it is refused for what it
    // deciphers to and not for its size.
    raw[5] = 0x42;
    unsigned long dl = 128;
    EXPECT_THROW(rsa->Decrypt(raw.data(), &dl), ckeEncryptedDataInvalid);
    // 128 bytes of 0xFF are 2^1024 - 1, which no 1024-bit modulus exceeds.
    Bytes high(128, 0xFF);
    dl = 128;
    EXPECT_THROW(rsa->Decrypt(high.data(), &dl), ckeEncryptedDataInvalid);
    // Only blocks of the key's size are taken, and nothing is written for another.
    for (unsigned long have : {0ul, 16ul, 127ul, 129ul, 300ul}) {
        Bytes d(400, 0xEE);
        dl = have;
        EXPECT_THROW(rsa->Decrypt(d.data(), &dl), ckeEncryptedDataLenRange) << have;
        EXPECT_EQ(dl, have);
        EXPECT_EQ(hexString(d, kDigestHex), hexString(Bytes(400, 0xEE), kDigestHex));
    }
}
