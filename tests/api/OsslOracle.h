#pragma once
// OpenSSL as the oracle of the crypto-call tests: random bytes, the block ciphers, the DES and AES
// MAC compositions of the signer, and RSA keys with their signatures, encryptions and PKCS#8
// encodings.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/OpenSslRsaKey.h"

namespace cryptotest {

using Bytes = std::vector<uint8_t>;

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

inline Bytes Random(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Single DES lives in OpenSSL's legacy provider.
inline void LoadOsslProviders()
{
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)standard;
}

// OpenSSL's cipher of data (no padding unless asked).
inline Bytes Ossl(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
                  bool encrypt, bool padding = false)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                      encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    Bytes out(data.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + m);
    return out;
}

inline Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The DES MACs chain from the first block of their input under K1; two- and three-key keys end
// with the retail step (decrypt under K2, encrypt under K3 = K1 or the key's own K3).
inline Bytes RetailMac(const Bytes& key, const Bytes& input)
{
    const Bytes k1(key.begin(), key.begin() + 8);
    const Bytes iv(input.begin(), input.begin() + 8), body(input.begin() + 8, input.end());
    Bytes last(iv);
    if (!body.empty()) {
        const Bytes chain = Ossl(EVP_des_cbc(), k1, iv, body, true);
        last.assign(chain.end() - 8, chain.end());
    }
    if (key.size() == 8)
        return last;
    const Bytes k2(key.begin() + 8, key.begin() + 16);
    const Bytes k3 = key.size() == 24 ? Bytes(key.begin() + 16, key.end()) : k1;
    return Ossl(EVP_des_ecb(), k3, {}, Ossl(EVP_des_ecb(), k2, {}, last, false), true);
}

// The AES CBC-MAC: the first block is the chain's start, the whole last block the MAC.
inline Bytes AesCbcMac(const Bytes& key, const Bytes& input)
{
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_cbc()
                          : key.size() == 24 ? EVP_aes_192_cbc()
                                             : EVP_aes_256_cbc();
    const Bytes iv(input.begin(), input.begin() + 16), body(input.begin() + 16, input.end());
    if (body.empty())
        return iv;
    const Bytes chain = Ossl(c, key, iv, body, true);
    return Bytes(chain.end() - 16, chain.end());
}

inline Bytes BigNumber(const EVP_PKEY* pkey, const char* name)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    Bytes b(BN_num_bytes(bn));
    BN_bn2bin(bn, b.data());
    BN_free(bn);
    return b;
}

using testutil::RsaPublicKey;

// A signature with a digest (md) or of the raw block (md null: padding PKCS#1 or none).
inline Bytes RsaSign(EVP_PKEY* pkey, const EVP_MD* md, int padding, const Bytes& data)
{
    Bytes sig(EVP_PKEY_get_size(pkey));
    size_t len = sig.size();
    if (md != nullptr) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey);
        EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size());
        EVP_MD_CTX_free(ctx);
    } else {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
        if (EVP_PKEY_sign(ctx, sig.data(), &len, data.data(), data.size()) != 1)
            len = 0;
        EVP_PKEY_CTX_free(ctx);
    }
    sig.resize(len);
    return sig;
}

// Whether sig is a valid signature of data (md) or, for a raw mechanism, what it recovers.
inline bool RsaVerifies(EVP_PKEY* pkey, const EVP_MD* md, const Bytes& data, const Bytes& sig)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey);
    const int ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    return ok == 1;
}

inline Bytes RsaRecover(EVP_PKEY* pkey, int padding, const Bytes& sig)
{
    Bytes out(EVP_PKEY_get_size(pkey));
    size_t len = out.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_verify_recover_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    if (EVP_PKEY_verify_recover(ctx, out.data(), &len, sig.data(), sig.size()) != 1)
        len = 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
}

inline Bytes RsaCipher(EVP_PKEY* pkey, bool encrypt, int padding, const Bytes& data)
{
    Bytes out(EVP_PKEY_get_size(pkey));
    size_t len = out.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    const int ok = encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, data.data(), data.size())
                           : EVP_PKEY_decrypt(ctx, out.data(), &len, data.data(), data.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok == 1 ? len : 0);
    return out;
}

// The PKCS#8 encoding of a private key.
inline Bytes Pkcs8(EVP_PKEY* pkey)
{
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
    Bytes der(n > 0 ? n : 0);
    unsigned char* p = der.data();
    i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return der;
}

} // namespace cryptotest
