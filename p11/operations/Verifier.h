#pragma once
// The verification operation of one session (C_VerifyInit, C_Verify, C_VerifyUpdate,
// C_VerifyFinal) and verify-with-recovery (C_VerifyRecoverInit, C_VerifyRecover). RSA signatures
// are checked on the host with the key's modulus and public exponent; MACs and HMACs are
// computed again (on the host for a session key, by the card for a token key) and compared in
// constant time. A valid signature is a normal return; an invalid one ckeSignatureInvalid, one
// of the wrong length ckeSignatureLenRange.
#include "operations/CryptoOperator.h"
#include "operations/GatherBuffer.h"

class CVerifier : public CCryptoOperator {
public:
    explicit CVerifier(ISession& session);
    ~CVerifier() override;

    using CCryptoOperator::Init;
    void Init(unsigned long hKey, unsigned long keyLength, CK_MECHANISM* mechanism);

    virtual void Verify(unsigned char* data, unsigned long dataLen, unsigned char* signature,
                        unsigned long signatureLen);
    virtual void VerifyUpdate(unsigned char* part, unsigned long partLen);
    virtual void VerifyFinal(unsigned char* signature, unsigned long signatureLen);

    // The encoded block of an RSA signature (signature^e mod n, modulus-long) into out.
    void RSARawEncrypt(unsigned char* signature, unsigned long signatureLen, unsigned char* out,
                       unsigned long* outLen);
    void DESOrAESSign(unsigned char* in, unsigned long inLen, unsigned char* mac,
                      unsigned long* macLen);

private:
    void VerifyRsa(const unsigned char* data, unsigned long dataLen, unsigned char* signature,
                   unsigned long signatureLen);
    void VerifyMac(const unsigned char* in, unsigned long inLen, const unsigned char* signature,
                   unsigned long signatureLen);

    CK_OBJECT_HANDLE m_hKey = 0;
    unsigned long m_keyLength = 0;
    CK_MECHANISM_TYPE m_mechanism = 0;
    CGatherBuffer m_gathered;
};

class CVerifyRecover : public CCryptoOperator {
public:
    explicit CVerifyRecover(ISession& session);
    ~CVerifyRecover() override;

    using CCryptoOperator::Init;
    void Init(unsigned long hKey, unsigned long keyLength, CK_MECHANISM* mechanism);

    // Checks the signature and hands back the data it carries (output first).
    virtual void VerifyRecover(unsigned char* data, unsigned long* dataLen,
                               unsigned char* signature, unsigned long signatureLen);

    void RSARawEncrypt(unsigned char* signature, unsigned long signatureLen, unsigned char* out,
                       unsigned long* outLen);

private:
    CK_OBJECT_HANDLE m_hKey = 0;
    unsigned long m_keyLength = 0;
    CK_MECHANISM_TYPE m_mechanism = 0;
};

// The public-key operation of RSA verification with the key of hKey: CKA_ENCRYPT required,
// signatureLen equal to the modulus length; the block (modulus-long) goes to out.
void RSARawEncryptWithKey(IToken& token, CK_OBJECT_HANDLE hKey, const unsigned char* signature,
                          unsigned long signatureLen, unsigned char* out, unsigned long* outLen);

// The checks of the encoded block (r bytes) of an RSA signature against the data it must carry:
// zeros and the data (CKM_RSA_X_509), a PKCS #1 v1.5 block of type 1 around the data
// (CKM_RSA_PKCS) or around the DigestInfo of the data's digest (the digest-and-RSA mechanisms).
// Data too long for the block is ckeDataLenRange.
bool SignatureBlockCarries(unsigned long mechanism, const unsigned char* block, unsigned long r,
                           const unsigned char* data, unsigned long dataLen);
// Where the signed data begins in the encoded block of a verify-recover: after the type-1
// padding for CKM_RSA_PKCS (a block without it is ckeSignatureInvalid), at 0 for CKM_RSA_X_509.
unsigned long RecoveredDataOffset(unsigned long mechanism, const unsigned char* block,
                                  unsigned long r);

// Equality of two byte strings in time that does not depend on where they differ.
bool EqualInConstantTime(const unsigned char* a, const unsigned char* b, size_t len);
