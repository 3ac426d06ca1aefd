#pragma once
// The decryption operation of one session (C_DecryptInit, C_Decrypt, C_DecryptUpdate,
// C_DecryptFinal) and the decryption step of C_UnwrapKey: RSA with the card's private key (the
// PKCS #1 v1.5 block checked and removed on the host unless the card removes it), DES, triple
// DES and AES in ECB and CBC without padding, on the host with a session key and by the card with
// a token key. Started for an unwrap, every card operation runs inside secure messaging.
#include "operations/BlockCipherOperator.h"

class CDecryptor : public CBlockCipherOperator {
public:
    explicit CDecryptor(ISession& session);
    ~CDecryptor() override;

    using CCryptoOperator::Init;
    void Init(unsigned long hKey, unsigned long keyLength, CK_MECHANISM* mechanism, bool unwrap);

    virtual void Decrypt(unsigned char* data, unsigned long dataLen, unsigned char* out,
                         unsigned long* outLen);
    virtual void DecryptUpdate(unsigned char* part, unsigned long partLen, unsigned char* out,
                               unsigned long* outLen);
    virtual void DecryptFinal(unsigned char* out, unsigned long* outLen);

    void RSADecrypt(unsigned char* in, unsigned long inLen, unsigned char* out,
                    unsigned long* outLen, unsigned char* rsaParameter,
                    unsigned int rsaParameterLen);
    void DESDecrypt(unsigned char* in, unsigned long inLen, unsigned char* out,
                    unsigned long* outLen);
    void AESDecrypt(unsigned char* in, unsigned long inLen, unsigned char* out,
                    unsigned long* outLen);

    bool IsUnwrap() const { return m_unwrap; }

private:
    unsigned char m_rsaParameter[16] = {};
    uint32_t m_rsaParameterLen = 0;
    bool m_unwrap = false;
};

// Removes the PKCS #1 v1.5 block of type 2 from a decrypted block of k bytes: 00 02, at least
// eight non-zero padding bytes, 00, the message. Every fault of the block is the same
// ckeEncryptedDataInvalid. Returns the offset of the message in the block.
unsigned long UnpadEncryptionBlock(const unsigned char* block, unsigned long k);
