/*
 * Converts big-endian bytes to vlong numbers, has public_key do the exponentiation, and converts
 * the result back to bytes.
 */
#include "crypto/RSAPublicKey.h"

#include "services/ckExcept.h"

RSAPublicKey::RSAPublicKey(const unsigned char* exponent, unsigned int exponentLen,
                           const unsigned char* modulus, unsigned int modulusLen)
    : m_key(nullptr)
{
    vlong e(exponent, exponentLen);
    vlong m(modulus, modulusLen);
    m_key = new public_key(e);
    m_key->set(m);
}

RSAPublicKey::~RSAPublicKey()
{
    delete m_key;
}

void RSAPublicKey::Encrypt(const unsigned char* in, unsigned int len, unsigned char* out)
{
    if (m_key->m.is_zero())
        throw ckeKeySizeRange();
    vlong x(in, len);
    vlong y = m_key->encrypt(x);
    // len sizes the output as well as the input, so out needs room for len bytes.
    y.to_hex(out, len);
}
