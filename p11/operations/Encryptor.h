#pragma once
// The encryption operation of one session (C_EncryptInit, C_Encrypt, C_EncryptUpdate,
// C_EncryptFinal): raw and PKCS #1 v1.5 RSA (padded on the host), DES, triple DES and AES in ECB
// and CBC without padding, and the vendor mechanism that has the card answer a challenge with a
// diversified DES key. A session key is used on the host, a token key by the card.
#include "operations/BlockCipherOperator.h"

class CEncryptor : public CBlockCipherOperator {
public:
    explicit CEncryptor(ISession& session);
    ~CEncryptor() override;

    using CCryptoOperator::Init;
    // Starts the operation with the key and mechanism the front end checked; keyLength is 8, 16
    // or 24 for DES keys, the value length of an AES key, the modulus length of an RSA key.
    void Init(unsigned long hKey, unsigned long keyLength, CK_MECHANISM* mechanism);

    virtual void Encrypt(unsigned char* data, unsigned long dataLen, unsigned char* out,
                         unsigned long* outLen);
    virtual void EncryptUpdate(unsigned char* part, unsigned long partLen, unsigned char* out,
                               unsigned long* outLen);
    virtual void EncryptFinal(unsigned char* out, unsigned long* outLen);

    // One computation over whole blocks, with the output convention.
    void RSAEncrypt(unsigned char* in, unsigned long inLen, unsigned char* out,
                    unsigned long* outLen);
    void DESEncrypt(unsigned char* in, unsigned long inLen, unsigned char* divData,
                    unsigned long divLen, unsigned char* out, unsigned long* outLen);
    void AESEncrypt(unsigned char* in, unsigned long inLen, unsigned char* out,
                    unsigned long* outLen);

    // The room of the vendor mechanism's diversification data.
    enum : unsigned long { DIVERSIFICATION_SIZE = 1024 };

private:
    bool m_diversified = false;
    unsigned char m_diversification[DIVERSIFICATION_SIZE] = {};
    uint32_t m_diversificationLen = 0;
};
