#pragma once
// The signing operation of one session (C_SignInit, C_Sign, C_SignUpdate, C_SignFinal): RSA
// signatures with the card's private key (CKM_RSA_PKCS, CKM_RSA_X_509 and the five
// digest-and-RSA mechanisms), and the MACs and HMACs. A signing operation holds the token's
// signing bracket from Init to Finish, so only one runs on a token at a time.
#include "operations/CryptoOperator.h"
#include "operations/GatherBuffer.h"

class CSigner : public CCryptoOperator {
public:
    explicit CSigner(ISession& session);
    ~CSigner() override;

    using CCryptoOperator::Init;
    // keyLength as the front end computes it; dsKey: the key's CKA_ALWAYS_AUTHENTICATE is
    // present and not FALSE (the front end then obtains the signature PIN before each signature).
    void Init(unsigned long hKey, unsigned long keyLength, bool dsKey, CK_MECHANISM* mechanism);
    // Closes the token's signing bracket of an active operation, then ends it.
    void Finish() override;

    virtual void Sign(unsigned char* data, unsigned long dataLen, unsigned char* signature,
                      unsigned long* signatureLen);
    virtual void SignUpdate(unsigned char* part, unsigned long partLen);
    virtual void SignFinal(unsigned char* signature, unsigned long* signatureLen);

    bool IsDSKey() const { return m_dsKey; }

    void RSASign(unsigned char* data, unsigned long dataLen, unsigned char* signature,
                 unsigned long* signatureLen, unsigned char* rsaParameter,
                 unsigned int rsaParameterLen);
    void DESOrAESSign(unsigned char* in, unsigned long inLen, unsigned char* mac,
                      unsigned long* macLen);

private:
    CK_OBJECT_HANDLE m_hKey = 0;
    unsigned long m_keyLength = 0;
    bool m_dsKey = false;
    CK_MECHANISM_TYPE m_mechanism = 0;
    CGatherBuffer m_gathered;
    unsigned char m_rsaParameter[16] = {};
    uint32_t m_rsaParameterLen = 0;
};

// The sign-with-recovery operation (C_SignRecoverInit, C_SignRecover): CKM_RSA_PKCS and
// CKM_RSA_X_509, single-part, refused in FIPS mode; no signing bracket.
class CSignRecover : public CCryptoOperator {
public:
    explicit CSignRecover(ISession& session);
    ~CSignRecover() override;

    using CCryptoOperator::Init;
    void Init(unsigned long hKey, unsigned long keyLength, bool dsKey, CK_MECHANISM* mechanism);

    virtual void SignRecover(unsigned char* data, unsigned long dataLen, unsigned char* signature,
                             unsigned long* signatureLen);

    void RSASign(unsigned char* data, unsigned long dataLen, unsigned char* signature,
                 unsigned long* signatureLen, unsigned char* rsaParameter,
                 unsigned int rsaParameterLen);

private:
    CK_OBJECT_HANDLE m_hKey = 0;
    unsigned long m_keyLength = 0;
    bool m_dsKey = false;
    CK_MECHANISM_TYPE m_mechanism = 0;
    unsigned char m_rsaParameter[16] = {};
    uint32_t m_rsaParameterLen = 0;
};
