// The crypto calls over the simulated token card in-process: digests, symmetric encryption and
// decryption, MACs and HMACs with session keys, and RSA verification with a session public key,
// each result checked by OpenSSL; the Init policy and the data-call argument tables (a refused
// call leaves a running operation as it was); random bytes drawn from the card in chunks of 128;
// the refusing calls; the checks of key generation and of C_UnwrapKey up to the card.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "LoginTestUtil.h"

namespace {

using apitest::LoginFixture;
using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// OpenSSL's cipher of data (no padding).
Bytes Ossl(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
           bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                      encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(data.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + m);
    return out;
}

class CryptoCalls : public LoginFixture {
protected:
    void SetUp() override
    {
        // Single DES lives in OpenSSL's legacy provider.
        static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
        (void)legacy;
        (void)standard;
        LoginFixture::SetUp();
        h = Open();
    }

    CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, const Bytes& value, bool usage = true)
    {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL no = CK_FALSE, use = usage ? CK_TRUE : CK_FALSE;
        Bytes v = value;
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                       {CKA_KEY_TYPE, &type, sizeof type},
                                       {CKA_TOKEN, &no, 1},
                                       {CKA_PRIVATE, &no, 1},
                                       {CKA_VALUE, v.data(), v.size()},
                                       {CKA_ENCRYPT, &use, 1},
                                       {CKA_DECRYPT, &use, 1},
                                       {CKA_SIGN, &use, 1},
                                       {CKA_VERIFY, &use, 1},
                                       {CKA_UNWRAP, &use, 1}};
        CK_OBJECT_HANDLE k = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t.data(), t.size(), &k));
        return k;
    }

    // A session RSA public key of an OpenSSL key.
    CK_OBJECT_HANDLE PublicKey(EVP_PKEY* pkey)
    {
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
        Bytes nb(BN_num_bytes(n)), eb(BN_num_bytes(e));
        BN_bn2bin(n, nb.data());
        BN_bn2bin(e, eb.data());
        BN_free(n);
        BN_free(e);
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_MODULUS, nb.data(), nb.size()},
                            {CKA_PUBLIC_EXPONENT, eb.data(), eb.size()},
                            {CKA_VERIFY, &yes, 1},
                            {CKA_VERIFY_RECOVER, &yes, 1},
                            {CKA_ENCRYPT, &yes, 1}};
        CK_OBJECT_HANDLE k = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t, 9, &k));
        return k;
    }

    Bytes Encrypt(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data)
    {
        Bytes in = data;
        EXPECT_EQ(CKR_OK, C_EncryptInit(h, &mech, key));
        CK_ULONG len = 0;
        EXPECT_EQ(CKR_OK, C_Encrypt(h, in.data(), in.size(), nullptr, &len));
        Bytes out(len);
        EXPECT_EQ(CKR_OK, C_Encrypt(h, in.data(), in.size(), out.data(), &len));
        out.resize(len);
        return out;
    }

    // Multi-part: random splits of the input, updates then the final part.
    Bytes EncryptInParts(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data, bool encrypt)
    {
        EXPECT_EQ(CKR_OK, encrypt ? C_EncryptInit(h, &mech, key) : C_DecryptInit(h, &mech, key));
        std::mt19937 rng(static_cast<unsigned>(data.size()));
        Bytes out;
        for (size_t at = 0; at < data.size();) {
            const size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 40);
            Bytes part(data.begin() + at, data.begin() + at + n), piece(n + 32);
            CK_ULONG len = piece.size();
            EXPECT_EQ(CKR_OK, encrypt ? C_EncryptUpdate(h, part.data(), n, piece.data(), &len)
                                      : C_DecryptUpdate(h, part.data(), n, piece.data(), &len));
            out.insert(out.end(), piece.begin(), piece.begin() + len);
            at += n;
        }
        Bytes last(32);
        CK_ULONG len = last.size();
        EXPECT_EQ(CKR_OK, encrypt ? C_EncryptFinal(h, last.data(), &len)
                                  : C_DecryptFinal(h, last.data(), &len));
        out.insert(out.end(), last.begin(), last.begin() + len);
        return out;
    }

    Bytes Decrypt(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data)
    {
        Bytes in = data, out(data.size() + 16);
        EXPECT_EQ(CKR_OK, C_DecryptInit(h, &mech, key));
        CK_ULONG len = out.size();
        EXPECT_EQ(CKR_OK, C_Decrypt(h, in.data(), in.size(), out.data(), &len));
        out.resize(len);
        return out;
    }

    // Whether the session's encryption is still running (a further Init says so).
    bool EncryptionActive(CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
        const CK_RV rv = C_EncryptInit(h, &ecb, key);
        if (rv == CKR_OK) {
            Bytes in(8), out(8);
            CK_ULONG len = 8;
            C_Encrypt(h, in.data(), 8, out.data(), &len);
        }
        return rv == CKR_OPERATION_ACTIVE;
    }

    size_t GetChallenges(std::vector<int>* les = nullptr)
    {
        size_t n = 0;
        for (const auto& e : card->apduLog())
            if (e.command.size() >= 5 && e.command[1] == 0x84) {
                ++n;
                if (les != nullptr)
                    les->push_back(e.command[4] == 0 ? 256 : e.command[4]);
            }
        return n;
    }

    CK_SESSION_HANDLE h = 0;
};

TEST_F(CryptoCalls, DigestsEqualOpenSSLsInOneAndManyPartsAndKeepTheirOperationOnLengthAnswers)
{
    const struct {
        CK_MECHANISM_TYPE mech;
        const EVP_MD* md;
    } digests[] = {{CKM_SHA_1, EVP_sha1()},
                   {CKM_MD5, EVP_md5()},
                   {CKM_SHA256, EVP_sha256()},
                   {CKM_SHA384, EVP_sha384()},
                   {CKM_SHA512, EVP_sha512()}};
    Bytes data = Random(1000);
    for (const auto& d : digests) {
        SCOPED_TRACE(d.mech);
        Bytes want(EVP_MD_size(d.md));
        unsigned int wantLen = 0;
        EVP_Digest(data.data(), data.size(), want.data(), &wantLen, d.md, nullptr);
        CK_MECHANISM mech{d.mech, nullptr, 0};
        ASSERT_EQ(CKR_OK, C_DigestInit(h, &mech));
        CK_ULONG len = 0;
        ASSERT_EQ(CKR_OK, C_Digest(h, data.data(), data.size(), nullptr, &len));
        EXPECT_EQ(want.size(), len);
        len -= 1;
        Bytes got(want.size());
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_Digest(h, data.data(), data.size(), got.data(), &len));
        EXPECT_EQ(want.size(), len);
        ASSERT_EQ(CKR_OK, C_Digest(h, data.data(), data.size(), got.data(), &len));
        EXPECT_EQ(want, got);
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                  C_Digest(h, data.data(), data.size(), got.data(), &len));

        ASSERT_EQ(CKR_OK, C_DigestInit(h, &mech));
        for (size_t at = 0; at < data.size(); at += 77)
            ASSERT_EQ(CKR_OK,
                      C_DigestUpdate(h, data.data() + at, std::min<size_t>(77, data.size() - at)));
        len = got.size();
        std::fill(got.begin(), got.end(), 0);
        ASSERT_EQ(CKR_OK, C_DigestFinal(h, got.data(), &len));
        EXPECT_EQ(want, got);
    }
}

TEST_F(CryptoCalls, DigestArgumentsAreCheckedBeforeTheOperationWhichStaysAsItWas)
{
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    CK_MECHANISM sha224{CKM_SHA224, nullptr, 0};
    CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_DigestInit(h, nullptr));
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_DigestInit(h, &sha224));
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_DigestInit(h, &hmac));
    // No digest running: empty updates are no-ops, a null part with a length is refused.
    Bytes part = {1, 2, 3};
    EXPECT_EQ(CKR_OK, C_DigestUpdate(h, nullptr, 0));
    EXPECT_EQ(CKR_OK, C_DigestUpdate(h, part.data(), 0));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_DigestUpdate(h, nullptr, 3));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_DigestUpdate(h, part.data(), 3));

    Bytes param(5, 1);
    CK_MECHANISM withParam{CKM_SHA256, param.data(), param.size()};
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &withParam)); // the parameter is ignored
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_DigestInit(h, &sha256));
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_DigestInit(h, &sha224));
    Bytes out(32);
    CK_ULONG len = 32;
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_Digest(h, nullptr, 3, out.data(), &len));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_Digest(h, part.data(), 0, out.data(), &len));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Digest(h, part.data(), 3, out.data(), nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_DigestUpdate(h, nullptr, 3));
    EXPECT_EQ(CKR_OK, C_DigestUpdate(h, part.data(), 3));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_DigestFinal(h, out.data(), nullptr));
    ASSERT_EQ(CKR_OK, C_DigestFinal(h, out.data(), &len));
    Bytes want(32);
    SHA256(part.data(), 3, want.data());
    EXPECT_EQ(want, out);
    // A single-part digest after an update ends the digest.
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    ASSERT_EQ(CKR_OK, C_DigestUpdate(h, part.data(), 3));
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_Digest(h, part.data(), 3, out.data(), &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_DigestFinal(h, out.data(), &len));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_DigestInit(h + 0x55, &sha256));
}

TEST_F(CryptoCalls, SessionKeysEncryptAndDecryptAsOpenSSLInOneAndManyParts)
{
    const struct {
        CK_KEY_TYPE type;
        size_t keyLen;
        CK_MECHANISM_TYPE mech;
        const EVP_CIPHER* cipher;
        size_t ivLen;
    } cases[] = {
        {CKK_DES, 8, CKM_DES_ECB, EVP_des_ecb(), 0},
        {CKK_DES, 8, CKM_DES_CBC, EVP_des_cbc(), 8},
        {CKK_DES2, 16, CKM_DES3_ECB, EVP_des_ede_ecb(), 0},
        {CKK_DES3, 24, CKM_DES3_ECB, EVP_des_ede3_ecb(), 0},
        {CKK_DES3, 24, CKM_DES3_CBC, EVP_des_ede3_cbc(), 8},
        {CKK_AES, 16, CKM_AES_ECB, EVP_aes_128_ecb(), 0},
        {CKK_AES, 24, CKM_AES_CBC, EVP_aes_192_cbc(), 16},
        {CKK_AES, 32, CKM_AES_CBC, EVP_aes_256_cbc(), 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.mech));
        Bytes key = Random(c.keyLen), iv = Random(c.ivLen), data = Random(16 * 13);
        if (c.type == CKK_DES2) // OpenSSL's two-key form: K1 K2 (K1 again)
            key.resize(16);
        const CK_OBJECT_HANDLE k = SecretKey(c.type, key);
        CK_MECHANISM mech{c.mech, iv.empty() ? nullptr : iv.data(), iv.size()};
        const Bytes want = Ossl(c.cipher, key, iv, data, true);
        EXPECT_EQ(want, Encrypt(mech, k, data));
        EXPECT_EQ(want, EncryptInParts(mech, k, data, true));
        EXPECT_EQ(data, Decrypt(mech, k, want));
        EXPECT_EQ(data, EncryptInParts(mech, k, want, false));
    }
}

TEST_F(CryptoCalls, EncryptInitPolicyRefusesBeforeTheOperatorAndLeavesARunningOneAlone)
{
    const CK_OBJECT_HANDLE des = SecretKey(CKK_DES, Random(8));
    const CK_OBJECT_HANDLE des2 = SecretKey(CKK_DES2, Random(16));
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, Random(16));
    const CK_OBJECT_HANDLE unusable = SecretKey(CKK_DES, Random(8), false);
    const CK_OBJECT_HANDLE rsa = [&] {
        EVP_PKEY* pkey = EVP_RSA_gen(1024);
        const CK_OBJECT_HANDLE k = PublicKey(pkey);
        EVP_PKEY_free(pkey);
        return k;
    }();
    // One encryption running through the whole table.
    CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &ecb, des));
    CK_MECHANISM_TYPE none = 0;
    const struct {
        const char* what;
        bool encrypt;
        CK_OBJECT_HANDLE key;
        CK_MECHANISM_TYPE* mech; // null: no mechanism
        CK_MECHANISM_TYPE type;
        CK_RV expected;
    } cases[] = {
        {"no such key", true, 0x7777, &none, CKM_DES_ECB, CKR_KEY_HANDLE_INVALID},
        {"the session as the key", true, h, &none, CKM_DES_ECB, CKR_KEY_HANDLE_INVALID},
        {"usage FALSE before a null mechanism", true, unusable, nullptr, 0,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"decrypt usage FALSE", false, unusable, &none, CKM_DES_ECB,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"null mechanism", true, des, nullptr, 0, CKR_MECHANISM_PARAM_INVALID},
        {"mechanism outside the list", true, des, &none, CKM_AES_CTR, CKR_MECHANISM_INVALID},
        {"vendor mechanism cannot decrypt", false, des, &none, CKM_ZET_DIVERSIFIED_ENC,
         CKR_MECHANISM_INVALID},
        {"RSA key with DES", true, rsa, &none, CKM_DES_ECB, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"DES2 key with DES", true, des2, &none, CKM_DES_ECB, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"DES key with DES3", true, des, &none, CKM_DES3_CBC, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"AES key with DES", false, aes, &none, CKM_DES_CBC, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a second encryption", true, des, &none, CKM_DES_ECB, CKR_OPERATION_ACTIVE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CK_MECHANISM m{c.type, nullptr, 0};
        CK_MECHANISM* pm = c.mech == nullptr ? nullptr : &m;
        EXPECT_EQ(c.expected,
                  c.encrypt ? C_EncryptInit(h, pm, c.key) : C_DecryptInit(h, pm, c.key));
    }
    // The data calls' argument checks leave it running too; then it finishes normally.
    Bytes data(8, 0x11), out(8);
    CK_ULONG len = 8;
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_Encrypt(h, nullptr, 8, out.data(), &len));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_EncryptUpdate(h, data.data(), 0, out.data(), &len));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Encrypt(h, data.data(), 8, out.data(), nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_EncryptFinal(h, out.data(), nullptr));
    ASSERT_EQ(CKR_OK, C_Encrypt(h, data.data(), 8, out.data(), &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Encrypt(h, data.data(), 8, out.data(), &len));
    // The decryption's own argument codes.
    ASSERT_EQ(CKR_OK, C_DecryptInit(h, &ecb, des));
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, C_Decrypt(h, data.data(), 0, out.data(), &len));
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, C_DecryptUpdate(h, nullptr, 8, out.data(), &len));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_DecryptFinal(h, out.data(), nullptr));
    EXPECT_EQ(CKR_OK, C_Decrypt(h, out.data(), 8, data.data(), &len));
}

TEST_F(CryptoCalls, TheDiversifyingMechanismWithASessionDESKeyIsDESECBAndItsParameterIsBounded)
{
    const Bytes key = Random(8);
    const CK_OBJECT_HANDLE des = SecretKey(CKK_DES, key);
    Bytes param = Random(24), data = Random(16);
    CK_MECHANISM vendor{CKM_ZET_DIVERSIFIED_ENC, param.data(), param.size()};
    EXPECT_EQ(Ossl(EVP_des_ecb(), key, {}, data, true), Encrypt(vendor, des, data));
    Bytes big(1025, 0x5A);
    CK_MECHANISM tooLong{CKM_ZET_DIVERSIFIED_ENC, big.data(), big.size()};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_EncryptInit(h, &tooLong, des));
    EXPECT_FALSE(EncryptionActive(des));
}

TEST_F(CryptoCalls, HmacsEqualOpenSSLsAndAFlippedByteIsRefusedAndEndsTheVerification)
{
    const Bytes key = Random(24);
    const CK_OBJECT_HANDLE des3 = SecretKey(CKK_DES3, key);
    const struct {
        CK_MECHANISM_TYPE mech;
        const EVP_MD* md;
    } hmacs[] = {{CKM_MD5_HMAC, EVP_md5()},
                 {CKM_SHA_1_HMAC, EVP_sha1()},
                 {CKM_SHA256_HMAC, EVP_sha256()},
                 {CKM_SHA384_HMAC, EVP_sha384()},
                 {CKM_SHA512_HMAC, EVP_sha512()}};
    Bytes data = Random(333);
    for (const auto& m : hmacs) {
        SCOPED_TRACE(m.mech);
        Bytes want(EVP_MAX_MD_SIZE);
        unsigned int wantLen = 0;
        HMAC(m.md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), want.data(),
             &wantLen);
        want.resize(wantLen);
        CK_MECHANISM mech{m.mech, nullptr, 0};
        ASSERT_EQ(CKR_OK, C_SignInit(h, &mech, des3));
        Bytes sig(wantLen);
        CK_ULONG len = sig.size();
        ASSERT_EQ(CKR_OK, C_Sign(h, data.data(), data.size(), sig.data(), &len));
        EXPECT_EQ(want, sig);
        // Many parts equal one.
        ASSERT_EQ(CKR_OK, C_SignInit(h, &mech, des3));
        ASSERT_EQ(CKR_OK, C_SignUpdate(h, data.data(), 100));
        EXPECT_EQ(CKR_DATA_LEN_RANGE, C_SignUpdate(h, data.data(), 0)); // keeps what it has
        ASSERT_EQ(CKR_OK, C_SignUpdate(h, data.data() + 100, data.size() - 100));
        len = sig.size();
        ASSERT_EQ(CKR_OK, C_SignFinal(h, sig.data(), &len));
        EXPECT_EQ(want, sig);

        ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mech, des3));
        EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Verify(h, data.data(), data.size(), nullptr, len));
        EXPECT_EQ(CKR_OK, C_Verify(h, data.data(), data.size(), sig.data(), len));
        ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mech, des3));
        sig[3] ^= 0x01;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, C_Verify(h, data.data(), data.size(), sig.data(), len));
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                  C_Verify(h, data.data(), data.size(), sig.data(), len));
    }
}

TEST_F(CryptoCalls, OpenSSLsRsaSignaturesVerifyWithASessionPublicKeyAndSignInitPolicyHolds)
{
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    const CK_OBJECT_HANDLE pub = PublicKey(pkey);
    Bytes data = Random(200), sig(256);
    size_t sigLen = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(ctx, sig.data(), &sigLen, data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mech, pub)); // a public key needs no login
    EXPECT_EQ(CKR_OK, C_Verify(h, data.data(), data.size(), sig.data(), sigLen));
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mech, pub));
    ASSERT_EQ(CKR_OK, C_VerifyUpdate(h, data.data(), 50));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_VerifyUpdate(h, nullptr, 5));
    ASSERT_EQ(CKR_OK, C_VerifyUpdate(h, data.data() + 50, 150));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_VerifyFinal(h, sig.data(), 0));
    EXPECT_EQ(CKR_OK, C_VerifyFinal(h, sig.data(), sigLen));

    // Verify-recover of a raw PKCS#1 signature: the length first, then the data.
    Bytes raw = Random(20), rawSig(256);
    size_t rawLen = rawSig.size();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(pctx);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    EVP_PKEY_sign(pctx, rawSig.data(), &rawLen, raw.data(), raw.size());
    EVP_PKEY_CTX_free(pctx);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_VerifyRecoverInit(h, &sha1, pub));
    ASSERT_EQ(CKR_OK, C_VerifyRecoverInit(h, &pkcs, pub));
    CK_ULONG outLen = 0;
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, C_VerifyRecover(h, rawSig.data(), 0, nullptr, &outLen));
    ASSERT_EQ(CKR_OK, C_VerifyRecover(h, rawSig.data(), rawLen, nullptr, &outLen));
    Bytes recovered(outLen);
    ASSERT_EQ(CKR_OK, C_VerifyRecover(h, rawSig.data(), rawLen, recovered.data(), &outLen));
    recovered.resize(outLen);
    EXPECT_EQ(raw, recovered);
    EVP_PKEY_free(pkey);

    // The sign Init policy on keys the table needs.
    const CK_OBJECT_HANDLE des = SecretKey(CKK_DES, Random(8));
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, Random(32));
    const CK_OBJECT_HANDLE unusable = SecretKey(CKK_DES, Random(8), false);
    const struct {
        const char* what;
        bool recover;
        CK_OBJECT_HANDLE key;
        bool nullMech;
        CK_MECHANISM_TYPE type;
        CK_RV expected;
    } cases[] = {
        {"no such key", false, 0x7777, false, CKM_DES_MAC, CKR_KEY_HANDLE_INVALID},
        {"CKA_SIGN FALSE before a null mechanism", false, unusable, true, 0,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a public key cannot sign", false, pub, false, CKM_RSA_PKCS,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"null mechanism", false, des, true, 0, CKR_MECHANISM_PARAM_INVALID},
        {"SHA-224 with RSA", false, des, false, CKM_SHA224_RSA_PKCS, CKR_MECHANISM_INVALID},
        {"RSA-PSS", false, des, false, CKM_SHA256_RSA_PKCS_PSS, CKR_MECHANISM_INVALID},
        {"DES key with the DES3 MAC", false, des, false, CKM_DES3_MAC,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"AES key with an HMAC", false, aes, false, CKM_SHA256_HMAC,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"sign-recover with an HMAC", true, des, false, CKM_SHA_1_HMAC,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CK_MECHANISM m{c.type, nullptr, 0};
        EXPECT_EQ(c.expected, c.recover ? C_SignRecoverInit(h, c.nullMech ? nullptr : &m, c.key)
                                        : C_SignInit(h, c.nullMech ? nullptr : &m, c.key));
    }
    // An AES MAC runs with the AES key.
    CK_MECHANISM aesMac{CKM_AES_MAC, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_SignInit(h, &aesMac, aes));
    Bytes mac(16);
    CK_ULONG macLen = mac.size();
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Sign(h, data.data(), 32, mac.data(), nullptr));
    EXPECT_EQ(CKR_OK, C_Sign(h, data.data(), 32, mac.data(), &macLen));
}

TEST_F(CryptoCalls, RandomBytesComeFromTheCardInChunksOf128WithoutALogin)
{
    card->setApduLog(true);
    Bytes buffer(300, 0);
    const struct {
        CK_ULONG length;
        std::vector<int> les;
    } cases[] = {{0, {}}, {1, {1}}, {128, {128}}, {129, {128, 1}}, {300, {128, 128, 44}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        card->clearApduLog();
        std::fill(buffer.begin(), buffer.end(), 0);
        ASSERT_EQ(CKR_OK, C_GenerateRandom(h, buffer.data(), c.length));
        std::vector<int> les;
        GetChallenges(&les);
        EXPECT_EQ(c.les, les);
        if (c.length >= 32) { // the card filled the whole request
            EXPECT_NE(Bytes(32, 0),
                      Bytes(buffer.end() - (300 - c.length) - 32, buffer.end() - (300 - c.length)));
        }
    }
    card->clearApduLog();
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GenerateRandom(h, nullptr, 0));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GenerateRandom(h, nullptr, 16));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GenerateRandom(h + 0x99, buffer.data(), 16));
    EXPECT_EQ(0u, GetChallenges());
}

TEST_F(CryptoCalls, TheRefusingCallsAnswerTheirCodeForAnyArgumentsAndNotInitialisedBefore)
{
    const std::vector<std::pair<const char*, std::function<CK_RV(CK_SESSION_HANDLE)>>> calls = {
        {"C_SeedRandom", [](CK_SESSION_HANDLE s) { return C_SeedRandom(s, nullptr, 5); }},
        {"C_DeriveKey",
         [](CK_SESSION_HANDLE s) { return C_DeriveKey(s, nullptr, 1, nullptr, 3, nullptr); }},
        {"C_WrapKey",
         [](CK_SESSION_HANDLE s) { return C_WrapKey(s, nullptr, 1, 2, nullptr, nullptr); }},
        {"C_DigestEncryptUpdate",
         [](CK_SESSION_HANDLE s) {
             return C_DigestEncryptUpdate(s, nullptr, 9, nullptr, nullptr);
         }},
        {"C_DecryptDigestUpdate",
         [](CK_SESSION_HANDLE s) {
             return C_DecryptDigestUpdate(s, nullptr, 9, nullptr, nullptr);
         }},
        {"C_SignEncryptUpdate",
         [](CK_SESSION_HANDLE s) { return C_SignEncryptUpdate(s, nullptr, 9, nullptr, nullptr); }},
        {"C_DecryptVerifyUpdate",
         [](CK_SESSION_HANDLE s) {
             return C_DecryptVerifyUpdate(s, nullptr, 9, nullptr, nullptr);
         }},
        {"C_GetFunctionStatus", [](CK_SESSION_HANDLE s) { return C_GetFunctionStatus(s); }},
        {"C_CancelFunction", [](CK_SESSION_HANDLE s) { return C_CancelFunction(s); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.first);
        const CK_RV code = std::string(c.first) == "C_SeedRandom" ? CKR_RANDOM_SEED_NOT_SUPPORTED
                                                                  : CKR_FUNCTION_NOT_SUPPORTED;
        EXPECT_EQ(code, c.second(h));
        EXPECT_EQ(code, c.second(0xDEAD)); // never issued
    }
    const std::string trace = Trace();
    EXPECT_NE(std::string::npos, trace.find("\nC_WrapKey - Start"));
    EXPECT_NE(std::string::npos, trace.find("<== End (Error = 120)"));
    EXPECT_EQ(std::string::npos, trace.find("==> C_WrapKey"));
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    for (const auto& c : calls)
        EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, c.second(h)) << c.first;
    Bytes b(4);
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GenerateRandom(h, b.data(), 4));
}

TEST_F(CryptoCalls, KeyGenerationChecksItsArgumentsAndWhereATokenKeyMayBeStored)
{
    const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE tokenKey[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1}};
    CK_ATTRIBUTE makerPrivate[] = {{CKA_ZET_PROTECTED, &yes, 1}};
    CK_ULONG four = 0;
    CK_ATTRIBUTE privateFourBytes[] = {{CKA_PRIVATE, &four, 4}};
    CK_MECHANISM des3Gen{CKM_DES3_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE k = 0;
    const struct {
        const char* what;
        CK_SESSION_HANDLE session;
        CK_MECHANISM* mech;
        CK_ATTRIBUTE* templ;
        CK_ULONG count;
        CK_OBJECT_HANDLE* out;
        CK_RV expected;
    } cases[] = {
        {"no handle pointer", h, &des3Gen, tokenKey, 2, nullptr, CKR_ARGUMENTS_BAD},
        {"bad session first", 0x4444, &des3Gen, tokenKey, 2, nullptr, CKR_SESSION_HANDLE_INVALID},
        {"null mechanism", h, nullptr, tokenKey, 2, &k, CKR_MECHANISM_PARAM_INVALID},
        {"null template with a count", h, &des3Gen, nullptr, 2, &k, CKR_ARGUMENTS_BAD},
        {"maker-protected and private", h, &des3Gen, makerPrivate, 1, &k,
         CKR_TEMPLATE_INCONSISTENT},
        {"private as 4 bytes needs a login", h, &des3Gen, privateFourBytes, 1, &k,
         CKR_USER_NOT_LOGGED_IN},
        {"token key from a read-only session", ro, &des3Gen, tokenKey, 2, &k,
         CKR_SESSION_READ_ONLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, C_GenerateKey(c.session, c.mech, c.templ, c.count, c.out));
    }
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &no, 1}};
    CK_ATTRIBUTE privNoToken[] = {{CKA_PRIVATE, &no, 1}};
    CK_MECHANISM pairGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(CKR_SESSION_READ_ONLY,
              C_GenerateKeyPair(ro, &pairGen, pubT, 2, privNoToken, 1, &pub, &priv));
    EXPECT_EQ(CKR_ARGUMENTS_BAD,
              C_GenerateKeyPair(h, &pairGen, pubT, 2, privNoToken, 1, nullptr, &priv));
    EXPECT_EQ(CKR_ARGUMENTS_BAD,
              C_GenerateKeyPair(h, &pairGen, nullptr, 2, privNoToken, 1, &pub, &priv));
    CK_MECHANISM bogus{0x4242, nullptr, 0};
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
              C_GenerateKeyPair(h, &bogus, pubT, 2, privNoToken, 1, &pub, &priv));
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
              C_GenerateKeyPair(h, nullptr, pubT, 2, privNoToken, 1, &pub, &priv));

    // A session DES3 key from the card's random bytes.
    CK_ATTRIBUTE sessionKey[] = {{CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &no, 1}};
    ASSERT_EQ(CKR_OK, C_GenerateKey(h, &des3Gen, sessionKey, 2, &k));
    CK_KEY_TYPE type = 0;
    Bytes value(64);
    CK_ATTRIBUTE read[] = {{CKA_KEY_TYPE, &type, sizeof type}, {CKA_VALUE, value.data(), 64}};
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(h, k, read, 2));
    EXPECT_EQ(CKK_DES3, type);
    EXPECT_EQ(24u, read[1].ulValueLen);
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_GenerateKey(h, &rsaGen, sessionKey, 2, &k));
}

TEST_F(CryptoCalls, UnwrapChecksComeInTheirOrderAndNeverTouchTheCallersMechanism)
{
    const Bytes desKey = Random(24);
    const CK_OBJECT_HANDLE des3 = SecretKey(CKK_DES3, desKey);
    const CK_OBJECT_HANDLE noDecrypt = SecretKey(CKK_DES3, desKey, false);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY, secret = CKO_SECRET_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    uint32_t shortType = CKK_RSA, shortClass = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    auto T = [&](std::vector<CK_ATTRIBUTE> t) { return t; };
    const std::vector<CK_ATTRIBUTE> good = {{CKA_CLASS, &cls, sizeof cls},
                                            {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                            {CKA_TOKEN, &yes, 1},
                                            {CKA_PRIVATE, &no, 1}};
    Bytes iv = Random(8);
    // Plaintext that is not a SEQUENCE, wrapped by OpenSSL.
    const Bytes notDer = Ossl(EVP_des_ede3_cbc(), desKey, iv, Bytes(16, 0x04), true);
    Bytes wrapped = notDer;
    CK_MECHANISM cbc{CKM_DES3_CBC, iv.data(), iv.size()};
    CK_MECHANISM ctr{CKM_AES_CTR, nullptr, 0};
    CK_OBJECT_HANDLE k = 0;
    const struct {
        const char* what;
        CK_SESSION_HANDLE session;
        CK_MECHANISM* mech;
        CK_OBJECT_HANDLE key;
        std::vector<CK_ATTRIBUTE> templ;
        CK_OBJECT_HANDLE* out;
        CK_RV expected;
    } cases[] = {
        {"no handle pointer even on a bad session", 0x4444, &cbc, des3, good, nullptr,
         CKR_ARGUMENTS_BAD},
        {"unknown key", h, &cbc, 0x7777, good, &k, CKR_OBJECT_HANDLE_INVALID},
        {"key without decrypt", h, &cbc, noDecrypt, good, &k, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"null mechanism", h, nullptr, des3, good, &k, CKR_MECHANISM_PARAM_INVALID},
        {"mechanism outside the list", h, &ctr, des3, good, &k, CKR_MECHANISM_INVALID},
        {"CKA_LOCAL TRUE", h, &cbc, des3,
         T({good[0], good[1], good[2], good[3], {CKA_LOCAL, &yes, 1}}), &k,
         CKR_TEMPLATE_INCONSISTENT},
        {"no class", h, &cbc, des3, T({good[1], good[2], good[3]}), &k, CKR_TEMPLATE_INCOMPLETE},
        {"class in 4 bytes", h, &cbc, des3,
         T({{CKA_CLASS, &shortClass, 4}, good[1], good[2], good[3]}), &k,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a secret key", h, &cbc, des3,
         T({{CKA_CLASS, &secret, sizeof secret}, good[1], good[2], good[3]}), &k,
         CKR_FUNCTION_NOT_SUPPORTED},
        {"key type in 4 bytes", h, &cbc, des3,
         T({good[0], {CKA_KEY_TYPE, &shortType, 4}, good[2], good[3]}), &k,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"no key type", h, &cbc, des3, T({good[0], good[2], good[3]}), &k, CKR_TEMPLATE_INCOMPLETE},
        {"a session key", h, &cbc, des3, T({good[0], good[1], good[3]}), &k,
         CKR_FUNCTION_NOT_SUPPORTED},
        {"plaintext that is no SEQUENCE", h, &cbc, des3, good, &k, CKR_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CK_ATTRIBUTE> t = c.templ;
        EXPECT_EQ(c.expected, C_UnwrapKey(c.session, c.mech, c.key, wrapped.data(), wrapped.size(),
                                          t.data(), t.size(), c.out));
        // The decryption is free after every failure.
        CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
        ASSERT_EQ(CKR_OK, C_DecryptInit(h, &ecb, des3));
        Bytes out(16);
        CK_ULONG len = 16;
        ASSERT_EQ(CKR_OK, C_Decrypt(h, wrapped.data(), 16, out.data(), &len));
    }
    std::vector<CK_ATTRIBUTE> t = good;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_UnwrapKey(h, &cbc, des3, nullptr, 16, t.data(), 4, &k));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_UnwrapKey(h, &cbc, des3, wrapped.data(), 16, nullptr, 4, &k));
    // The padding variant is mapped in a copy: the caller's structure keeps its type.
    CK_MECHANISM pad{CKM_DES3_CBC_PAD, iv.data(), iv.size()};
    EXPECT_EQ(CKR_DEVICE_ERROR,
              C_UnwrapKey(h, &pad, des3, wrapped.data(), wrapped.size(), t.data(), 4, &k));
    EXPECT_EQ(CKM_DES3_CBC_PAD, pad.mechanism);
    EXPECT_EQ(iv.data(), pad.pParameter);
    // Unwrapping needs a user session for a private key.
    CK_ATTRIBUTE privateKey[] = {good[0], good[1], good[2]};
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN,
              C_UnwrapKey(h, &cbc, des3, wrapped.data(), wrapped.size(), privateKey, 3, &k));
}

} // namespace
