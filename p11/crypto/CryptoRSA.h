#pragma once
// The host RSA key pair that the token keeps for its PIN dialogs. This implementation generates
// nothing: it hands out a zero modulus of the key size and the exponent 65537.
#include "services/zetPkcs11.h"

namespace CryptoServices {

class CCryptoRSA {
public:
    CCryptoRSA() : m_size(0) {}
    virtual ~CCryptoRSA() {}

    // Stores the key size; generates nothing.
    virtual void GenKey(unsigned int bits);
    // n = size / 8 bytes of zeros. *len < n: *len = n and ckeBufferTooSmall; buf null: only *len.
    virtual void GetModulus(unsigned char* buf, unsigned int* len);
    // 00 01 00 01 and *len = 4; a buffer of fewer than 4 bytes: *len = 4 and ckeBufferTooSmall.
    virtual void GetPubExp(unsigned char* buf, unsigned int* len);
    // *len = size / 8 and that many zero bytes over data. A buffer shorter than that raises
    // ckeEncryptedDataLenRange and nothing is written.
    virtual void Decrypt(unsigned char* data, unsigned long* len);

protected:
    unsigned int m_size; // key size in bits
};

} // namespace CryptoServices
