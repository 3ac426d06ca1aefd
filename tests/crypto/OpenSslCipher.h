#pragma once
// OpenSSL's side of the symmetric checks: a cipher of given data, and the DES and AES MACs built
// from it, independent of the library's own arithmetic.
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace testutil {

// OpenSSL's cipher of data (no padding unless asked); iv empty for ECB.
inline std::vector<uint8_t> OpenSslCipher(const EVP_CIPHER* cipher, const std::vector<uint8_t>& key,
                                          const std::vector<uint8_t>& iv,
                                          const std::vector<uint8_t>& in, bool encrypt,
                                          bool padding = false)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                      encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The DES MACs chain from the first block of their input (the start value, or the 8-byte
// parameter) under K1; two- and three-key keys end with the retail step (decrypt under K2,
// encrypt under K3 = K1 or the key's own K3).
inline std::vector<uint8_t> RetailMac(const std::vector<uint8_t>& key,
                                      const std::vector<uint8_t>& input)
{
    using Bytes = std::vector<uint8_t>;
    const Bytes k1(key.begin(), key.begin() + 8);
    const Bytes iv(input.begin(), input.begin() + 8), body(input.begin() + 8, input.end());
    Bytes last(iv);
    if (!body.empty()) {
        const Bytes chain = OpenSslCipher(EVP_des_cbc(), k1, iv, body, true);
        last.assign(chain.end() - 8, chain.end());
    }
    if (key.size() == 8)
        return last;
    const Bytes k2(key.begin() + 8, key.begin() + 16);
    const Bytes k3 = key.size() == 24 ? Bytes(key.begin() + 16, key.end()) : k1;
    return OpenSslCipher(EVP_des_ecb(), k3, {}, OpenSslCipher(EVP_des_ecb(), k2, {}, last, false),
                         true);
}

// The AES CBC-MAC: the first block is the chain's start, the whole last block the MAC.
inline std::vector<uint8_t> AesCbcMac(const std::vector<uint8_t>& key,
                                      const std::vector<uint8_t>& input)
{
    using Bytes = std::vector<uint8_t>;
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_cbc()
                          : key.size() == 24 ? EVP_aes_192_cbc()
                                             : EVP_aes_256_cbc();
    const Bytes iv(input.begin(), input.begin() + 16), body(input.begin() + 16, input.end());
    if (body.empty())
        return iv;
    const Bytes chain = OpenSslCipher(c, key, iv, body, true);
    return Bytes(chain.end() - 16, chain.end());
}

} // namespace testutil
