#pragma once
// What the crypto operators' tests share besides their fixtures: mechanisms with a parameter,
// and OpenSSL's side of the checks.
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "crypto/OpenSslCipher.h"
#include "services/zetPkcs11.h"

using Bytes = std::vector<uint8_t>;

// A mechanism with an optional parameter, kept alive with the test.
struct Mechanism {
    CK_MECHANISM m;
    Bytes parameter;
    explicit Mechanism(CK_MECHANISM_TYPE type, Bytes p = {}) : parameter(std::move(p))
    {
        m.mechanism = type;
        m.pParameter = parameter.empty() ? nullptr : parameter.data();
        m.ulParameterLen = parameter.size();
    }
    CK_MECHANISM* operator&() { return &m; }
};

// ---- OpenSSL's side ----

using testutil::OpenSslCipher;

inline Bytes OpenSslDigest(const EVP_MD* md, const Bytes& data)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), d, &len, md, nullptr);
    return Bytes(d, d + len);
}

inline Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

inline Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
