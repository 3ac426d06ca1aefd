#pragma once
// The key tests' calls over the session they hold, in-process or on the bench: token RSA pairs
// generated on the card and token DES3 keys created on it, what those keys do (checked by the
// card's own verification or by OpenSSL), and objects found and read back.
#include <gtest/gtest.h>

#include <vector>

#include "OsslOracle.h"
#include "services/zetPkcs11.h"

namespace cryptotest {

// A token RSA pair generated on the card: the public key verifies, the private key is private
// and signs and decrypts. A non-empty id goes into both templates; extraPublic entries are added
// to the public key's template.
inline CK_RV GenerateTokenPair(CK_SESSION_HANDLE h, CK_ULONG bits, Bytes exponent, Bytes id,
                               CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv,
                               const std::vector<CK_ATTRIBUTE>& extraPublic = {})
{
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> pubT = {{CKA_TOKEN, &yes, 1},
                                      {CKA_VERIFY, &yes, 1},
                                      {CKA_MODULUS_BITS, &bits, sizeof bits},
                                      {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
    std::vector<CK_ATTRIBUTE> privT = {
        {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
    if (!id.empty()) {
        pubT.push_back({CKA_ID, id.data(), id.size()});
        privT.push_back({CKA_ID, id.data(), id.size()});
    }
    pubT.insert(pubT.end(), extraPublic.begin(), extraPublic.end());
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    pub = priv = 0;
    return C_GenerateKeyPair(h, &m, pubT.data(), pubT.size(), privT.data(), privT.size(), &pub,
                             &priv);
}

// The card signs with the private key and C_Verify takes the signature with the public key.
inline void ExpectPairSignsAndVerifies(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE pub,
                                       CK_OBJECT_HANDLE priv)
{
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data = Random(77), sig(256);
    CK_ULONG len = sig.size();
    ASSERT_EQ(CKR_OK, C_SignInit(h, &mech, priv));
    ASSERT_EQ(CKR_OK, C_Sign(h, data.data(), data.size(), sig.data(), &len));
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mech, pub));
    EXPECT_EQ(CKR_OK, C_Verify(h, data.data(), data.size(), sig.data(), len));
}

// A private token DES3 key of this value that encrypts.
inline CK_RV CreateDes3(CK_SESSION_HANDLE h, const Bytes& value, CK_OBJECT_HANDLE& key)
{
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE des3 = CKK_DES3;
    CK_BBOOL yes = CK_TRUE;
    Bytes v = value;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &des3, sizeof des3},
                        {CKA_TOKEN, &yes, 1},          {CKA_PRIVATE, &yes, 1},
                        {CKA_ENCRYPT, &yes, 1},        {CKA_VALUE, v.data(), v.size()}};
    key = 0;
    return C_CreateObject(h, t, 6, &key);
}

// Makes that many token DES3 keys, each with a random value of its own (values and keys in step).
inline void CreateDes3Keys(CK_SESSION_HANDLE h, int count, std::vector<Bytes>& values,
                           std::vector<CK_OBJECT_HANDLE>& keys)
{
    for (int i = 0; i < count; ++i) {
        values.push_back(Random(24));
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(CKR_OK, CreateDes3(h, values.back(), key)) << "key " << i + 1;
        keys.push_back(key);
    }
}

// The card's DES3 encryption of one block with the key equals OpenSSL's with its value.
inline void ExpectDes3Encrypts(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, const Bytes& value)
{
    CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
    Bytes in = Random(8), out(8);
    CK_ULONG len = out.size();
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &ecb, key));
    ASSERT_EQ(CKR_OK, C_Encrypt(h, in.data(), in.size(), out.data(), &len));
    EXPECT_EQ(Ossl(EVP_des_ede3_ecb(), value, {}, in, true), out);
}

// An attribute's value (empty when the object does not give it).
inline Bytes Attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (C_GetAttributeValue(h, o, &a, 1) != CKR_OK)
        return {};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1));
    return value;
}

// The objects of a class the session sees (up to 64).
inline std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls)
{
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, &t, 1));
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, C_FindObjects(h, found.data(), found.size(), &n));
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    found.resize(n);
    return found;
}

} // namespace cryptotest
