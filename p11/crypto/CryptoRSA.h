#pragma once
// The host RSA key pair that the token keeps for its PIN dialogs: a dialog enciphers a ticket
// for the public key (PKCS #1 v1.5) and the token deciphers it. The key is made from the
// project's own big numbers when it is first needed (its modulus handed out or a ticket
// deciphered), so that recognising a card never waits for it. The private parts are wiped when
// the object goes.
#include "services/zetPkcs11.h"

class vlong;

namespace CryptoServices {

class CCryptoRSA {
public:
    CCryptoRSA() = default;
    virtual ~CCryptoRSA();
    CCryptoRSA(const CCryptoRSA&) = delete;
    CCryptoRSA& operator=(const CCryptoRSA&) = delete;

    // Stores the key size in bits (a multiple of 16, at least 512); the key is made later.
    virtual void GenKey(unsigned int bits);
    // The modulus, exactly size / 8 bytes. *len < that: *len = size / 8 and ckeBufferTooSmall;
    // buf null: only *len. Before GenKey the size is 0 and nothing is made.
    virtual void GetModulus(unsigned char* buf, unsigned int* len);
    // 00 01 00 01 and *len = 4; a buffer of fewer than 4 bytes: *len = 4 and ckeBufferTooSmall.
    virtual void GetPubExp(unsigned char* buf, unsigned int* len);
    // Deciphers in place a PKCS #1 v1.5 block of exactly size / 8 bytes (another length:
    // ckeEncryptedDataLenRange, nothing written) and leaves the message of at most 24 bytes at
    // the start of data with its length in *len. A block that is not a valid encryption block,
    // or that carries a longer message, is ckeEncryptedDataInvalid and nothing is written.
    virtual void Decrypt(unsigned char* data, unsigned long* len);

    // The longest message Decrypt hands out (the credential buffers' size).
    static constexpr unsigned long kMaxMessage = 24;

protected:
    // Makes the key pair when it is not made yet.
    void MakeKey();

    unsigned int m_size = 0; // key size in bits
    vlong* m_modulus = nullptr;
    vlong* m_private = nullptr; // the private exponent
};

} // namespace CryptoServices
