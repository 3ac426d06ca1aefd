#pragma once
// A fresh OpenSSL RSA key with its modulus and public exponent as big-endian bytes: the
// reference key of the RSA tests and of the RSA benchmark; and the public key of given numbers.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <vector>

namespace testutil {

// A number of an OpenSSL key (OSSL_PKEY_PARAM_RSA_N, _E, _D...) as big-endian bytes; the copy
// OpenSSL made for it is wiped, since it may be a private number.
inline std::vector<unsigned char> KeyNumber(const EVP_PKEY* pkey, const char* name)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    std::vector<unsigned char> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

struct OpenSslRsaKey {
    EVP_PKEY* pkey = nullptr;
    std::vector<unsigned char> n, e;

    explicit OpenSslRsaKey(unsigned bits) : pkey(EVP_RSA_gen(bits))
    {
        n = KeyNumber(pkey, OSSL_PKEY_PARAM_RSA_N);
        e = KeyNumber(pkey, OSSL_PKEY_PARAM_RSA_E);
    }
    ~OpenSslRsaKey() { EVP_PKEY_free(pkey); }
    OpenSslRsaKey(const OpenSslRsaKey&) = delete;
    OpenSslRsaKey& operator=(const OpenSslRsaKey&) = delete;
};

// An OpenSSL public key of a modulus and a public exponent (big-endian bytes); null when OpenSSL
// refuses them. The caller frees it with EVP_PKEY_free.
inline EVP_PKEY* RsaPublicKey(const std::vector<unsigned char>& n,
                              const std::vector<unsigned char>& e)
{
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(make) != 1 ||
        EVP_PKEY_fromdata(make, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(make);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(bn);
    BN_free(be);
    return key;
}

// A message enciphered under PKCS #1 v1.5 for the public key (n, e), as a PIN dialog enciphers
// a ticket for the token's host key; empty when OpenSSL refuses.
inline std::vector<unsigned char> EncipherPkcs1(const std::vector<unsigned char>& n,
                                                const std::vector<unsigned char>& e,
                                                const std::vector<unsigned char>& message)
{
    EVP_PKEY* key = RsaPublicKey(n, e);
    std::vector<unsigned char> out;
    if (key == nullptr)
        return out;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t length = 0;
    if (EVP_PKEY_encrypt_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &length, message.data(), message.size()) == 1) {
        out.resize(length);
        if (EVP_PKEY_encrypt(ctx, out.data(), &length, message.data(), message.size()) == 1)
            out.resize(length);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

} // namespace testutil
