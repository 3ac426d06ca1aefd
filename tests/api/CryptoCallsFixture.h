/*
 * Each test gets one read/write session, and the helpers make keys in it and run encryption or
 * decryption through it. The key helpers return handles that the cipher helpers take together with
 * a mechanism. A cipher helper starts its operation with an Init call and carries it to the end,
 * so the next helper can start on the same session. Failed calls are recorded as non-fatal
 * expectations, so a helper still returns and the test goes on.
 */
#pragma once
// The crypto calls over the simulated token card in-process: session keys made with
// C_CreateObject, OpenSSL as the oracle, and helpers that run one operation in one or many parts.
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
#include "OsslOracle.h"

namespace cryptotest {

using apitest::LoginFixture;

class CryptoCalls : public LoginFixture {
protected:
    void SetUp() override
    {
        LoadOsslProviders();
        LoginFixture::SetUp();
        // Open uses the slot that the base SetUp finds after initialising the library, so it has
        // to come last. No user is logged in at this point.
        h = Open();
    }

    // Makes a session object with CKA_PRIVATE false, which needs no login. With usage false, all
    // five usage attributes are set to false, giving a key for tests of refused operations.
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
        // Both pointers start null so that OpenSSL allocates the numbers, which are freed below
        // once copied.
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
        // Minimal big-endian lengths without leading zeros: an exponent of 65537 takes 3 bytes, a
        // 2048-bit modulus 256.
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
        // A null output buffer only asks for the length and leaves the operation running, so the
        // second call needs no new Init.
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
        // Seeding with the input length makes the splits repeatable: inputs of equal length are
        // cut at the same places.
        std::mt19937 rng(static_cast<unsigned>(data.size()));
        Bytes out;
        for (size_t at = 0; at < data.size();) {
            // Parts are 1 to 40 bytes, capped by what is left: with 10 bytes remaining and a draw
            // of 25, n is 10.
            const size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 40);
            // The 32 spare bytes leave room for output held back from earlier parts.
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

    // Decrypts in a single call without asking for the length first; the result is cut to the
    // length returned, which drops any removed padding.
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
        // The probe itself has started an operation here, so one 8-byte DES block is encrypted to
        // finish it.
        if (rv == CKR_OK) {
            Bytes in(8), out(8);
            CK_ULONG len = 8;
            C_Encrypt(h, in.data(), 8, out.data(), &len);
        }
        return rv == CKR_OPERATION_ACTIVE;
    }

    // Counts the logged commands with instruction byte 0x84 and appends their requested lengths to
    // les, without clearing it. A length byte of 0 means 256, while 8 stays 8.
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

} // namespace cryptotest
