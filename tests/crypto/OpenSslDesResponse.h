#pragma once
// The answer to a card's challenge-response key, computed by OpenSSL: the challenge in ECB under
// the key, single DES for 8 bytes (as triple DES K K K, which OpenSSL's default provider has),
// triple DES with K1 K2 K1 for 16 bytes, K1 K2 K3 for 24.
#include <openssl/evp.h>

#include <vector>

namespace testutil {

inline std::vector<unsigned char> DesResponse(const std::vector<unsigned char>& key,
                                              const std::vector<unsigned char>& challenge)
{
    std::vector<unsigned char> full = key;
    while (full.size() < 24)
        full.insert(full.end(), key.begin(), key.begin() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, full.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<unsigned char> out(16);
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, challenge.data(), 8);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(8);
    return out;
}

} // namespace testutil
