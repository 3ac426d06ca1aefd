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

#include "crypto/OpenSslCipher.h"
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
    return testutil::OpenSslCipher(cipher, key, iv, data, encrypt, padding);
}

inline Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The DES retail MACs and the AES CBC-MAC, the start value first in the input.
using testutil::AesCbcMac;
using testutil::RetailMac;

inline Bytes BigNumber(const EVP_PKEY* pkey, const char* name)
{
    return testutil::KeyNumber(pkey, name);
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
