/*
 * Runs DES and AES through one routine, cipher, on which the MACs build, and RSA and
 * Diffie-Hellman through another, modexp. Numbers travel as big-endian byte strings and become
 * OpenSSL BIGNUMs just inside a function, with bn and bytes converting at the edges. The cipher,
 * MAC, random and key generation code throws on failure, while modexp hands back an empty result
 * that its callers pass on or turn into nullopt.
 */
#include "SimCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace cardsim::crypto {
namespace {

// BN_clear_free wipes the number before freeing it, since these also hold private exponents and
// primes.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

Bn bn(const Bytes& b)
{
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}
Bn bnNew()
{
    return Bn(BN_new());
}
// With len 0 the result has no leading zeros, and the number zero gives an empty string. With
// another len the number is left-padded, so 5 at len 2 gives 00 05; a number too big for len gives
// an empty result.
Bytes bytes(const BIGNUM* b, size_t len = 0)
{
    size_t n = static_cast<size_t>(BN_num_bytes(b));
    if (len == 0)
        len = n;
    Bytes out(len);
    if (n > len)
        return {};
    BN_bn2binpad(b, out.data(), static_cast<int>(len));
    return out;
}

Bytes cipher(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& data, bool enc)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(data.size() + 32);
    int l1 = 0, l2 = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(),
                                  iv.empty() ? nullptr : iv.data(), enc ? 1 : 0) != 1)
        throw std::runtime_error("cipher init");
    // With padding off the output is as long as the input, and data has to fill whole blocks: 10
    // bytes under DES make EVP_CipherFinal_ex fail, which throws below.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    if (EVP_CipherUpdate(ctx.get(), out.data(), &l1, data.data(), static_cast<int>(data.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + l1, &l2) != 1)
        throw std::runtime_error("cipher");
    out.resize(static_cast<size_t>(l1 + l2));
    return out;
}

// Single DES is three-key EDE with three equal keys, which keeps to OpenSSL's default provider.
Bytes desKey24(const Bytes& key)
{
    // Under equal keys the middle decryption undoes the first encryption, which leaves a single
    // DES.
    if (key.size() == 8)
        return cat(cat(key, key), key);
    // Two-key EDE uses K1 again as the third key: K1 K2 K1.
    if (key.size() == 16)
        return cat(key, sub(key, 0, 8));
    if (key.size() == 24)
        return key;
    throw std::invalid_argument("DES key length");
}

} // namespace

Bytes random(size_t n)
{
    Bytes b(n);
    if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("RAND_bytes");
    return b;
}

Bytes sha1(const Bytes& data)
{
    Bytes out(20);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr);
    return out;
}

Bytes desEcb(const Bytes& key, const Bytes& data, bool encrypt)
{
    return cipher(EVP_des_ede3_ecb(), desKey24(key), {}, data, encrypt);
}
Bytes desCbc(const Bytes& key, const Bytes& data, bool encrypt, const Bytes& iv)
{
    return cipher(EVP_des_ede3_cbc(), desKey24(key), iv.empty() ? Bytes(8, 0) : iv, data, encrypt);
}
static const EVP_CIPHER* aes(size_t keyLen, bool cbc)
{
    switch (keyLen) {
    case 16:
        return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24:
        return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 32:
        return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    }
    throw std::invalid_argument("AES key length");
}
Bytes aesEcb(const Bytes& key, const Bytes& data, bool encrypt)
{
    return cipher(aes(key.size(), false), key, {}, data, encrypt);
}
Bytes aesCbc(const Bytes& key, const Bytes& data, bool encrypt, const Bytes& iv)
{
    return cipher(aes(key.size(), true), key, iv.empty() ? Bytes(16, 0) : iv, data, encrypt);
}

Bytes padIso(const Bytes& data, size_t block)
{
    Bytes out = data;
    out.push_back(0x80);
    while (out.size() % block)
        out.push_back(0);
    return out;
}

// Walks back over the trailing zeros to the marker and cuts there: 41 80 00 00 stops at i = 2 and
// leaves 41. Data without a marker, empty or all-zero data included, is left unchanged.
bool unpadIso(Bytes& data)
{
    size_t i = data.size();
    while (i > 0 && data[i - 1] == 0)
        --i;
    if (i == 0 || data[i - 1] != 0x80)
        return false;
    data.resize(i - 1);
    return true;
}

Bytes retailMac(const Bytes& key16, const Bytes& data)
{
    if (key16.size() != 16 || data.empty() || data.size() % 8)
        throw std::invalid_argument("retail MAC");
    Bytes k1 = sub(key16, 0, 8);
    // K1 is 8 bytes, so desCbc runs single DES with a zero IV; just the last block of the chain
    // goes on.
    Bytes chain = desCbc(k1, data, true);
    Bytes last = sub(chain, chain.size() - 8, 8);
    // Final step: decipher under K2, encipher under K1 (the EDE of the last single-DES block).
    Bytes k2 = sub(key16, 8, 8);
    return desEcb(k1, desEcb(k2, last, false), true);
}

Bytes cbcMacDes(const Bytes& key, const Bytes& data)
{
    Bytes d = data;
    // Rounds up to whole blocks: 10 bytes become 16 and none become 8, while 16 stay 16. The zeros
    // leave no marker, so messages that differ just in trailing zeros can share a MAC.
    if (d.empty() || d.size() % 8)
        d.resize((d.size() / 8 + 1) * 8, 0);
    Bytes c = desCbc(key, d, true);
    return sub(c, c.size() - 8, 8);
}

Bytes cbcMacAes(const Bytes& key, const Bytes& data)
{
    Bytes d = data;
    if (d.empty() || d.size() % 16)
        d.resize((d.size() / 16 + 1) * 16, 0);
    Bytes c = aesCbc(key, d, true);
    return sub(c, c.size() - 16, 16);
}

// Zeros are stripped just while b is longer than n, so 00 00 05 at n = 2 gives 00 05. A nonzero
// byte is never cut: a number too long for n comes back longer than n. With n = 0 all leading
// zeros go, which the PKCS#1 code uses to count the modulus bytes.
Bytes fit(const Bytes& b, size_t n)
{
    size_t i = 0;
    while (b.size() - i > n && b[i] == 0)
        ++i;
    Bytes out(n > b.size() - i ? n - (b.size() - i) : 0, 0);
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
    return out;
}

RsaKey rsaGenerate(unsigned bits, const Bytes& e)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1)
        throw std::runtime_error("RSA keygen init");
    if (!e.empty()) {
        Bn be = bn(e);
        if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), be.get()) != 1)
            throw std::runtime_error("RSA exponent");
    }
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw std::runtime_error("RSA keygen");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
    auto get = [&](const char* name) {
        BIGNUM* b = nullptr;
        if (EVP_PKEY_get_bn_param(pkey.get(), name, &b) != 1)
            throw std::runtime_error(name);
        // EVP_PKEY_get_bn_param allocates b for the caller, so hold frees it once bytes has copied
        // the value.
        Bn hold(b);
        return bytes(b);
    };
    RsaKey k;
    k.n = get(OSSL_PKEY_PARAM_RSA_N);
    k.e = get(OSSL_PKEY_PARAM_RSA_E);
    // OpenSSL numbers come without leading zeros, so the private parts are padded to fixed widths:
    // d to the modulus length, the CRT parts to half of it (128 and 64 bytes for a 1024-bit key).
    k.d = fit(get(OSSL_PKEY_PARAM_RSA_D), k.n.size());
    size_t half = k.n.size() / 2;
    k.p = fit(get(OSSL_PKEY_PARAM_RSA_FACTOR1), half);
    k.q = fit(get(OSSL_PKEY_PARAM_RSA_FACTOR2), half);
    k.dp = fit(get(OSSL_PKEY_PARAM_RSA_EXPONENT1), half);
    k.dq = fit(get(OSSL_PKEY_PARAM_RSA_EXPONENT2), half);
    k.qinv = fit(get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1), half);
    return k;
}

// Computes n before d, because d is padded to the length of n. With p = 3, q = 11 and e = 3, n is
// 33, phi is 20 and d is 7. Parts already present are kept as they are.
bool rsaComplete(RsaKey& k)
{
    BnCtx ctx(BN_CTX_new());
    if (k.n.empty() && !k.p.empty() && !k.q.empty()) {
        Bn n = bnNew();
        // The temporary numbers from bn live until the end of the full expression, so their
        // pointers stay valid during the call.
        BN_mul(n.get(), bn(k.p).get(), bn(k.q).get(), ctx.get());
        k.n = bytes(n.get());
    }
    if (k.d.empty() && !k.p.empty() && !k.q.empty() && !k.e.empty()) {
        Bn p1 = bn(k.p), q1 = bn(k.q), phi = bnNew(), d = bnNew();
        BN_sub_word(p1.get(), 1);
        BN_sub_word(q1.get(), 1);
        BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
        // The inverse exists only if e shares no factor with phi; e = 5 with phi = 20 ends here.
        if (!BN_mod_inverse(d.get(), bn(k.e).get(), phi.get(), ctx.get()))
            return false;
        k.d = fit(bytes(d.get()), k.n.size());
    }
    return !k.n.empty();
}

// Computes in^exp mod mod for RSA and Diffie-Hellman alike. An RSA key that has p and q but no d
// must go through rsaComplete first, as an empty exponent gives an empty result.
static Bytes modexp(const Bytes& in, const Bytes& exp, const Bytes& mod, bool secret)
{
    if (mod.empty() || exp.empty())
        return {};
    BnCtx ctx(BN_CTX_new());
    Bn m = bn(mod), x = bn(in), e = bn(exp), r = bnNew();
    if (BN_cmp(x.get(), m.get()) >= 0)
        return {};
    // A secret exponent takes the constant-time routine, so that timing doesn't depend on its
    // bits; that routine needs an odd modulus.
    int ok = secret
                 ? BN_mod_exp_mont_consttime(r.get(), x.get(), e.get(), m.get(), ctx.get(), nullptr)
                 : BN_mod_exp(r.get(), x.get(), e.get(), m.get(), ctx.get());
    if (ok != 1)
        return {};
    // Padding to the modulus length keeps leading zeros, which rsaDecryptPkcs1 relies on to find
    // its 00 02 header.
    size_t len = static_cast<size_t>(BN_num_bytes(m.get()));
    return bytes(r.get(), len);
}

Bytes rsaPrivateRaw(const RsaKey& k, const Bytes& in)
{
    return modexp(in, k.d, k.n, true);
}
Bytes rsaPublicRaw(const RsaKey& k, const Bytes& in)
{
    return modexp(in, k.e, k.n, false);
}

Bytes rsaSignPkcs1(const RsaKey& k, const Bytes& digestInfo)
{
    size_t n = fit(k.n, 0).size();
    // The 11 bytes are 00 01, at least eight FF and the 00 separator.
    if (digestInfo.size() + 11 > n)
        return {};
    Bytes block{0x00, 0x01};
    // With a 128-byte modulus and 35 bytes of digestInfo the block grows to 92 bytes, 90 of them
    // FF; the separator and digestInfo then make it 128. The leading 00 keeps the number below n.
    block.resize(n - digestInfo.size() - 1, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), digestInfo.begin(), digestInfo.end());
    return rsaPrivateRaw(k, block);
}

Bytes rsaEncryptPkcs1(const RsaKey& k, const Bytes& msg)
{
    size_t n = fit(k.n, 0).size();
    if (msg.size() + 11 > n)
        return {};
    Bytes block{0x00, 0x02};
    // Zero bytes are drawn again, because decryption takes the first 00 after the header as the
    // end of the padding.
    while (block.size() < n - msg.size() - 1) {
        uint8_t r = random(1)[0];
        if (r)
            block.push_back(r);
    }
    block.push_back(0x00);
    block.insert(block.end(), msg.begin(), msg.end());
    return rsaPublicRaw(k, block);
}

std::optional<Bytes> rsaDecryptPkcs1(const RsaKey& k, const Bytes& cipherText)
{
    Bytes block = rsaPrivateRaw(k, cipherText);
    if (block.size() < 11 || block[0] != 0 || block[1] != 2)
        return std::nullopt;
    size_t i = 2;
    while (i < block.size() && block[i] != 0)
        ++i;
    // The padding starts at index 2, so a separator before index 10 means fewer than eight padding
    // bytes; i at the end means no separator at all.
    if (i < 10 || i == block.size())
        return std::nullopt;
    // sub cuts the count down to what is left after the separator. A message of no bytes gives an
    // empty value, not nullopt.
    Bytes out = sub(block, i + 1, block.size());
    wipe(block);
    return out;
}

Bytes dhPrime()
{
    // Given nullptr, OpenSSL allocates a new number, which p then owns and frees.
    Bn p(BN_get_rfc2409_prime_1024(nullptr));
    return bytes(p.get());
}
Bytes dhGenerator()
{
    return Bytes{0x02};
}
Bytes dhPublic(const Bytes& x)
{
    return modexp(dhGenerator(), x, dhPrime(), true);
}
Bytes dhShared(const Bytes& peer, const Bytes& x)
{
    Bytes p = dhPrime();
    Bn pv = bn(peer), pm = bn(p);
    // pm now holds p - 1, for the range check alone; the exponentiation below uses the untouched
    // bytes in p.
    BN_sub_word(pm.get(), 1);
    // 0, 1 and p - 1 would give a result of 0, 1 or p - 1 whatever x is, so the shared value would
    // hold no secret.
    if (BN_is_zero(pv.get()) || BN_is_one(pv.get()) || BN_cmp(pv.get(), pm.get()) >= 0)
        return {};
    return modexp(peer, x, p, true);
}

} // namespace cardsim::crypto
