#pragma once
// The PKCS#11 object classes. Each constructor registers the holders of its level of the tree, so
// a finished object carries the union of its chain's tables.
#include "objects/PKCSObject.h"

class CStoragePKCSObject : public CPKCSObject {
public:
    CStoragePKCSObject(bool isToken, IToken* token);
};

class CDataPKCSObject : public CStoragePKCSObject {
public:
    CDataPKCSObject(bool isToken, IToken* token);
};

class CCertificatePKCSObject : public CStoragePKCSObject {
public:
    CCertificatePKCSObject(bool isToken, IToken* token);
    // A trusted certificate cannot change at all; CKA_TRUSTED itself only to FALSE.
    bool CanModify(CAttribute* attribute, const void* value, unsigned long length,
                   bool isSO) const override;
};

class CX509CertificatePKCSObject : public CCertificatePKCSObject {
public:
    CX509CertificatePKCSObject(bool isToken, IToken* token);
};

class CX509AttributeCertificatePKCSObject : public CCertificatePKCSObject {
public:
    CX509AttributeCertificatePKCSObject(bool isToken, IToken* token);
};

class CKeyPKCSObject : public CStoragePKCSObject {
public:
    CKeyPKCSObject(bool isToken, IToken* token);
};

class CPublicKeyPKCSObject : public CKeyPKCSObject {
public:
    CPublicKeyPKCSObject(bool isToken, IToken* token);
    // CKA_TRUSTED changes only with the security officer logged in.
    bool CanModify(CAttribute* attribute, const void* value, unsigned long length,
                   bool isSO) const override;
};

class CRSAPublicKeyPKCSObject : public CPublicKeyPKCSObject {
public:
    CRSAPublicKeyPKCSObject(bool isToken, IToken* token);
    bool CheckForInconsistency(const CK_ATTRIBUTE*, unsigned long) override { return true; }
};

class CECCPublicKeyPKCSObject : public CPublicKeyPKCSObject {
public:
    CECCPublicKeyPKCSObject(bool isToken, IToken* token);
    bool CheckForInconsistency(const CK_ATTRIBUTE*, unsigned long) override { return true; }
};

class CPrivateKeyPKCSObject : public CKeyPKCSObject {
public:
    CPrivateKeyPKCSObject(bool isToken, IToken* token);
};

class CRSAPrivateKeyPKCSObject : public CPrivateKeyPKCSObject {
public:
    CRSAPrivateKeyPKCSObject(bool isToken, IToken* token);
    bool CheckForInconsistency(const CK_ATTRIBUTE*, unsigned long) override { return true; }
};

class CECCPrivateKeyPKCSObject : public CPrivateKeyPKCSObject {
public:
    CECCPrivateKeyPKCSObject(bool isToken, IToken* token);
    bool CheckForInconsistency(const CK_ATTRIBUTE*, unsigned long) override { return true; }
};

class CSecretKeyPKCSObject : public CKeyPKCSObject {
public:
    CSecretKeyPKCSObject(bool isToken, IToken* token);
};

// The secret key of this library (DES, two- and three-key triple DES, AES and the vendor type).
class CKorvelSecretKeyPKCSObject : public CSecretKeyPKCSObject {
public:
    CKorvelSecretKeyPKCSObject(bool isToken, IToken* token);
    // Key value length against key type, and CKA_VALUE_LEN.
    bool CheckForInconsistency(const CK_ATTRIBUTE* templ, unsigned long count) override;
    bool IsAESKeyObject() override { return true; }
    void SetAESKeyObjectValueLen(unsigned long length) override
    {
        m_aesValueLen = static_cast<uint32_t>(length);
    }
    unsigned long GetAESKeyObjectValueLen() override { return m_aesValueLen; }

private:
    uint32_t m_aesValueLen = 0;
};

// The first entry of type in the template, or null.
const CK_ATTRIBUTE* FirstEntryOfType(const CK_ATTRIBUTE* templ, unsigned long count,
                                     CK_ATTRIBUTE_TYPE type);
