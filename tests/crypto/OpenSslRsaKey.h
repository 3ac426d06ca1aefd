#pragma once
// A fresh OpenSSL RSA key with its modulus and public exponent as big-endian bytes: the
// reference key of the RSA tests and of the RSA benchmark.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstddef>
#include <vector>

namespace testutil {

struct OpenSslRsaKey {
    EVP_PKEY* pkey = nullptr;
    std::vector<unsigned char> n, e;

    explicit OpenSslRsaKey(unsigned bits) : pkey(EVP_RSA_gen(bits))
    {
        BIGNUM *bn = nullptr, *be = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &bn);
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &be);
        n.resize(static_cast<size_t>(BN_num_bytes(bn)));
        e.resize(static_cast<size_t>(BN_num_bytes(be)));
        BN_bn2bin(bn, n.data());
        BN_bn2bin(be, e.data());
        BN_free(bn);
        BN_free(be);
    }
    ~OpenSslRsaKey() { EVP_PKEY_free(pkey); }
    OpenSslRsaKey(const OpenSslRsaKey&) = delete;
    OpenSslRsaKey& operator=(const OpenSslRsaKey&) = delete;
};

} // namespace testutil
