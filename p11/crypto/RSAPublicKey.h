#pragma once
// The raw RSA public-key operation (no padding: callers pad and unpad) with a modulus and
// public exponent held in host memory.
#include "crypto/vlong.h"

class RSAPublicKey {
public:
    // Both big-endian. Leading zero bytes are allowed in either; an exponent of any length is
    // taken as it is.
    RSAPublicKey(const unsigned char* exponent, unsigned int exponentLen,
                 const unsigned char* modulus, unsigned int modulusLen);
    ~RSAPublicKey();
    RSAPublicKey(const RSAPublicKey&) = delete;
    RSAPublicKey& operator=(const RSAPublicKey&) = delete;

    // out receives in^e mod m as len big-endian bytes (all zeros when the result needs more).
    // A modulus of zero raises ckeKeySizeRange and writes nothing.
    void Encrypt(const unsigned char* in, unsigned int len, unsigned char* out);

private:
    public_key* m_key;
};
