// Key pairs generated on the card and RSA keys unwrapped into it, through libZETP11 loaded as
// applications load it, on the card bench: 1024- and 2048-bit pairs with token and session public
// keys and the creation data anywhere in the private template; PKCS#8 keys made and wrapped by
// OpenSSL under session and token DES3 and AES keys (one with a short CRT number) become token
// keys whose signatures OpenSSL verifies with the original public key; the caller's mechanism is
// never written and the session's decryption is free after every failure.
#include <cstring>

#include "MechanismMatrixFixture.h"

namespace {

using cryptotest::Bytes;
using cryptotest::Ossl;
using cryptotest::Random;
using matrixtest::MatrixBench;

class KeyBench : public MatrixBench {
protected:
    bool True(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes v = Attribute(o, type);
        return v.size() == 1 && v[0] == CK_TRUE;
    }
    // The card signs SHA256-RSA-PKCS with the private key; OpenSSL checks it with pkey.
    void ExpectCardSignatureVerifies(CK_OBJECT_HANDLE priv, EVP_PKEY* pkey)
    {
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        const Bytes data = Random(321);
        const Bytes sig = Sign(mech, priv, data);
        EXPECT_EQ(static_cast<size_t>(EVP_PKEY_get_size(pkey)), sig.size());
        EXPECT_TRUE(cryptotest::RsaVerifies(pkey, EVP_sha256(), data, sig));
    }
    // The session's decryption is free: a DES3 ECB decryption runs to its end.
    void ExpectDecryptFree(CK_OBJECT_HANDLE des3)
    {
        CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
        ASSERT_EQ(CKR_OK, F->C_DecryptInit(h, &ecb, des3));
        Bytes in(16, 0x42), out(16);
        CK_ULONG len = out.size();
        EXPECT_EQ(CKR_OK, F->C_Decrypt(h, in.data(), in.size(), out.data(), &len));
    }
};

TEST_F(KeyBench, KeyPairsWithTokenAndSessionPublicKeysAndCreationDataAnywhere)
{
    Bytes creation = {'m', 'a', 't', 'r', 'i', 'x'};
    char label[] = "matrix pair";
    CK_ATTRIBUTE data{CKA_ZET_CREATION_DATA, creation.data(), creation.size()};
    CK_ATTRIBUTE named{CKA_LABEL, label, sizeof label - 1};
    const struct {
        const char* what;
        std::vector<CK_ATTRIBUTE> extra;
        size_t at;
    } templates[] = {
        {"no creation data", {named}, SIZE_MAX},
        {"creation data last", {named, data}, SIZE_MAX},
        {"creation data in the middle", {data}, 2},
        {"creation data before the label, which is the last entry", {data, named}, SIZE_MAX},
    };
    for (const CK_ULONG bits : {1024UL, 2048UL})
        for (const bool tokenPublic : {true, false})
            for (const auto& t : templates) {
                SCOPED_TRACE(std::to_string(bits) + (tokenPublic ? " token " : " session ") +
                             t.what);
                const Pair p = GeneratePair(bits, tokenPublic, t.extra, t.at);
                ASSERT_NE(0u, p.priv);
                ASSERT_NE(0u, p.pub);
                EXPECT_EQ(tokenPublic, True(p.pub, CKA_TOKEN));
                EXPECT_TRUE(True(p.priv, CKA_TOKEN));
                EXPECT_TRUE(True(p.priv, CKA_SIGN));
                EXPECT_TRUE(True(p.priv, CKA_DECRYPT)); // the entry after a middle one stays
                EXPECT_TRUE(True(p.priv, CKA_LOCAL));
                EXPECT_EQ(Attribute(p.pub, CKA_MODULUS), Attribute(p.priv, CKA_MODULUS));
                CK_OBJECT_CLASS cls = 0;
                CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
                ASSERT_EQ(CKR_OK, F->C_GetAttributeValue(h, p.priv, &a, 1));
                EXPECT_EQ(CKO_PRIVATE_KEY, cls);
                const bool labelled = t.extra.size() == 2 || t.extra[0].type == CKA_LABEL;
                if (labelled) { // no genuine entry is dropped for the creation data
                    const Bytes v = Attribute(p.priv, CKA_LABEL);
                    EXPECT_EQ(std::string(label), std::string(v.begin(), v.end()));
                }
                const cryptotest::PKey pub(ReadBack(p.pub));
                ASSERT_NE(nullptr, pub);
                EXPECT_EQ(static_cast<int>(bits), EVP_PKEY_get_bits(pub.get()));
                ExpectCardSignatureVerifies(p.priv, pub.get());
                // Each pair goes again, so the card keeps room for the next.
                EXPECT_EQ(CKR_OK, F->C_DestroyObject(h, p.priv));
                tokenObjects.erase(std::find(tokenObjects.begin(), tokenObjects.end(), p.priv));
                if (tokenPublic) {
                    EXPECT_EQ(CKR_OK, F->C_DestroyObject(h, p.pub));
                    tokenObjects.erase(std::find(tokenObjects.begin(), tokenObjects.end(), p.pub));
                }
            }
    // The key sizes the card does not make.
    for (const CK_ULONG bits : {512UL, 1000UL, 4096UL}) {
        SCOPED_TRACE(bits);
        const Pair p = GeneratePair(bits, false, {}, SIZE_MAX, CKR_KEY_SIZE_RANGE);
        EXPECT_EQ(0u, p.priv);
    }
}

// The wrapping of an OpenSSL key: the mechanism, the key it runs under and OpenSSL's cipher.
struct WrapCase {
    const char* name;
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE keyType;
    size_t keyLength;
    const EVP_CIPHER* (*cipher)();
    bool padding; // OpenSSL pads (the _PAD mechanisms); the plain modes get zero bytes
};
const WrapCase kWraps[] = {
    {"DES3-CBC-PAD", CKM_DES3_CBC_PAD, CKK_DES3, 24, EVP_des_ede3_cbc, true},
    {"DES3-CBC", CKM_DES3_CBC, CKK_DES3, 24, EVP_des_ede3_cbc, false},
    {"DES3-ECB", CKM_DES3_ECB, CKK_DES3, 24, EVP_des_ede3_ecb, false},
    {"AES-128-CBC-PAD", CKM_AES_CBC_PAD, CKK_AES, 16, EVP_aes_128_cbc, true},
    {"AES-256-CBC", CKM_AES_CBC, CKK_AES, 32, EVP_aes_256_cbc, false},
    {"AES-192-ECB", CKM_AES_ECB, CKK_AES, 24, EVP_aes_192_ecb, false},
};

Bytes Wrap(const WrapCase& w, const Bytes& key, const Bytes& iv, Bytes plain)
{
    const size_t block = w.keyType == CKK_AES ? 16 : 8;
    if (!w.padding)
        plain.resize((plain.size() + block - 1) / block * block, 0);
    return Ossl(w.cipher(), key, iv, plain, true, w.padding);
}

std::vector<CK_ATTRIBUTE> UnwrapTemplate(CK_OBJECT_CLASS* cls, CK_KEY_TYPE* type, CK_BBOOL* yes)
{
    return {{CKA_CLASS, cls, sizeof *cls},
            {CKA_KEY_TYPE, type, sizeof *type},
            {CKA_TOKEN, yes, 1},
            {CKA_PRIVATE, yes, 1},
            {CKA_SIGN, yes, 1},
            {CKA_DECRYPT, yes, 1}};
}

// A 1024-bit key with a CRT number shorter than half the modulus (about one key in 85): the
// card takes the primes and the partial primes as parts of equal length.
cryptotest::PKey KeyWithAShortCrtPart()
{
    for (int i = 0; i < 5000; ++i) {
        cryptotest::PKey k(EVP_RSA_gen(1024));
        for (const char* name : {OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                 OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
            if (cryptotest::BigNumber(k.get(), name).size() < 64)
                return k;
    }
    return nullptr;
}

TEST_F(KeyBench, OpenSSLKeysWrappedUnderSessionAndTokenKeysBecomeTokenKeysThatSign)
{
    const cryptotest::PKey owned[] = {cryptotest::PKey(EVP_RSA_gen(1024)), KeyWithAShortCrtPart(),
                                      cryptotest::PKey(EVP_RSA_gen(2048))};
    ASSERT_NE(nullptr, owned[1]);
    EVP_PKEY* keys[] = {owned[0].get(), owned[1].get(), owned[2].get()};
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    for (EVP_PKEY* pkey : keys) {
        const Bytes der = cryptotest::Pkcs8(pkey);
        ASSERT_FALSE(der.empty());
        // The lengths of the key's numbers: a failure names the shape that failed.
        std::string shape = "numbers";
        for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E,
                                 OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                                 OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                 OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
            shape += " " + std::to_string(cryptotest::BigNumber(pkey, name).size());
        SCOPED_TRACE(shape);
        for (const WrapCase& w : kWraps)
            for (const bool onToken : {false, true}) {
                SCOPED_TRACE(std::to_string(EVP_PKEY_get_bits(pkey)) + " " + w.name +
                             (onToken ? " token key" : " session key"));
                // The other keys under the padding mechanisms only: the modes do not depend on
                // the key.
                if (pkey != keys[0] && !w.padding)
                    continue;
                const Bytes value = Random(w.keyLength);
                const CK_OBJECT_HANDLE wrapping = SecretKey(w.keyType, value, onToken);
                ASSERT_NE(0u, wrapping);
                const bool ecb = w.mech == CKM_DES3_ECB || w.mech == CKM_AES_ECB;
                Bytes iv = ecb ? Bytes() : Random(w.keyType == CKK_AES ? 16 : 8);
                Bytes wrapped = Wrap(w, value, iv, der);
                CK_MECHANISM mech{w.mech, iv.empty() ? nullptr : iv.data(), iv.size()};
                const CK_MECHANISM given = mech;
                std::vector<CK_ATTRIBUTE> t = UnwrapTemplate(&cls, &rsa, &yes);
                CK_OBJECT_HANDLE key = 0;
                ASSERT_EQ(CKR_OK, F->C_UnwrapKey(h, &mech, wrapping, wrapped.data(), wrapped.size(),
                                                 t.data(), t.size(), &key));
                tokenObjects.push_back(key);
                EXPECT_EQ(0, std::memcmp(&given, &mech, sizeof mech));
                EXPECT_TRUE(True(key, CKA_TOKEN));
                EXPECT_EQ(cryptotest::BigNumber(pkey, OSSL_PKEY_PARAM_RSA_N),
                          Attribute(key, CKA_MODULUS));
                ExpectCardSignatureVerifies(key, pkey);
                // The card decrypts for it too.
                CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
                const Bytes secret = Random(32);
                EXPECT_EQ(secret,
                          Crypt(false, pkcs, key,
                                cryptotest::RsaCipher(pkey, true, RSA_PKCS1_PADDING, secret)));
                EXPECT_EQ(CKR_OK, F->C_DestroyObject(h, key));
                tokenObjects.pop_back();
            }
    }
}

TEST_F(KeyBench, AFailedUnwrapLeavesTheCallersMechanismAndTheSessionsDecryptionFree)
{
    const Bytes der = cryptotest::Pkcs8(cryptotest::PKey(EVP_RSA_gen(1024)).get());
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // Fixed key values: what the wrong key makes of the key is the same in every run.
    const Bytes value(24, 0x5C),
        other = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                 0x76, 0x54, 0x32, 0x10, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
    const CK_OBJECT_HANDLE tokenKey = SecretKey(CKK_DES3, value, true);
    const CK_OBJECT_HANDLE wrongKey = SecretKey(CKK_DES3, other, true);
    const CK_OBJECT_HANDLE sessionKey = SecretKey(CKK_DES3, value, false);
    // A token key that may decrypt but not unwrap.
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE des3 = CKK_DES3;
    Bytes v = value;
    CK_ATTRIBUTE noUnwrapT[] = {{CKA_CLASS, &secret, sizeof secret},
                                {CKA_KEY_TYPE, &des3, sizeof des3},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &yes, 1},
                                {CKA_VALUE, v.data(), v.size()},
                                {CKA_DECRYPT, &yes, 1},
                                {CKA_UNWRAP, &no, 1}};
    CK_OBJECT_HANDLE noUnwrap = 0;
    ASSERT_EQ(CKR_OK, F->C_CreateObject(h, noUnwrapT, 7, &noUnwrap));
    tokenObjects.push_back(noUnwrap);

    const WrapCase& ecb = kWraps[2];
    const Bytes good = Wrap(ecb, value, {}, der);
    const Bytes half = Wrap(ecb, value, {}, Bytes(der.begin(), der.begin() + der.size() / 2));
    // What the wrong key gives: a SEQUENCE start is parsed (and is no key), anything else is
    // no key structure at all.
    const Bytes garbage = Ossl(EVP_des_ede3_ecb(), other, {}, good, false);
    const CK_RV wrongKeyCode = garbage[0] == 0x30 ? CKR_DATA_INVALID : CKR_DEVICE_ERROR;
    std::vector<CK_ATTRIBUTE> t = UnwrapTemplate(&cls, &rsa, &yes);
    const struct {
        const char* what;
        CK_OBJECT_HANDLE key;
        Bytes wrapped;
        CK_RV expected;
    } cases[] = {
        {"a token key without unwrap", noUnwrap, good, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"the wrong token key", wrongKey, good, wrongKeyCode},
        {"half a key under a token key", tokenKey, half, CKR_DATA_INVALID},
        {"half a key under a session key", sessionKey, half, CKR_DATA_INVALID},
        {"not whole blocks (token key)", tokenKey, Bytes(good.begin(), good.end() - 3),
         CKR_DATA_LEN_RANGE},
        {"not whole blocks (session key)", sessionKey, Bytes(good.begin(), good.end() - 3),
         CKR_DATA_LEN_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes wrapped = c.wrapped;
        CK_MECHANISM mech{CKM_DES3_ECB, nullptr, 0};
        const CK_MECHANISM given = mech;
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(c.expected, F->C_UnwrapKey(h, &mech, c.key, wrapped.data(), wrapped.size(),
                                             t.data(), t.size(), &key));
        EXPECT_EQ(0u, key);
        EXPECT_EQ(0, std::memcmp(&given, &mech, sizeof mech));
        ExpectDecryptFree(sessionKey);
        ExpectDecryptFree(tokenKey);
    }
    // The padding variant fails the same way, its type kept in the caller's structure.
    Bytes iv = Random(8), wrapped = Ossl(EVP_des_ede3_cbc(), other, iv, der, true, true);
    CK_MECHANISM pad{CKM_DES3_CBC_PAD, iv.data(), iv.size()};
    CK_OBJECT_HANDLE key = 0;
    EXPECT_NE(CKR_OK, F->C_UnwrapKey(h, &pad, tokenKey, wrapped.data(), wrapped.size(), t.data(),
                                     t.size(), &key));
    EXPECT_EQ(CKM_DES3_CBC_PAD, pad.mechanism);
    EXPECT_EQ(iv.data(), pad.pParameter);
    EXPECT_EQ(8u, pad.ulParameterLen);
    ExpectDecryptFree(tokenKey);
    // And the right key still unwraps afterwards.
    Bytes right = good;
    CK_MECHANISM mech{CKM_DES3_ECB, nullptr, 0};
    ASSERT_EQ(CKR_OK, F->C_UnwrapKey(h, &mech, tokenKey, right.data(), right.size(), t.data(),
                                     t.size(), &key));
    tokenObjects.push_back(key);
}

} // namespace
