// The crypto calls over the simulated token card in-process: digests, symmetric encryption and
// decryption, MACs and HMACs with session keys, and RSA verification with a session public key,
// each result checked by OpenSSL; the Init policy and the data-call argument tables (a refused
// Init leaves a running operation as it was, a refused data call ends it).
#include "CryptoCallsFixture.h"

namespace {

using cryptotest::Bytes;
using cryptotest::CryptoCalls;
using cryptotest::Ossl;
using cryptotest::Random;

// One C_DigestInit serves three C_Digest calls: asking for the length with a null output and
// offering too small a buffer both leave the digest running, and the call that delivers the result
// ends it. The same data is then digested in parts and must give the same value.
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
    // 1000 bytes is a multiple of neither the 64- and 128-byte hash blocks nor the 77-byte parts
    // used below, so the code under test has to carry partial blocks over.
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
        // One byte short of the digest, for example 19 for SHA-1. The refusal must put the full 20
        // back into len, and the successful call after it relies on that because len is not set
        // again.
        len -= 1;
        Bytes got(want.size());
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_Digest(h, data.data(), data.size(), got.data(), &len));
        EXPECT_EQ(want.size(), len);
        ASSERT_EQ(CKR_OK, C_Digest(h, data.data(), data.size(), got.data(), &len));
        EXPECT_EQ(want, got);
        // The delivered digest ended the operation, so the same valid arguments now find nothing
        // running.
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                  C_Digest(h, data.data(), data.size(), got.data(), &len));

        ASSERT_EQ(CKR_OK, C_DigestInit(h, &mech));
        // 13 updates: twelve of 77 bytes make 924, and std::min cuts the last one to the remaining
        // 76.
        for (size_t at = 0; at < data.size(); at += 77)
            ASSERT_EQ(CKR_OK,
                      C_DigestUpdate(h, data.data() + at, std::min<size_t>(77, data.size() - at)));
        len = got.size();
        // The buffer still holds the right digest from the single-part call; without clearing it,
        // a C_DigestFinal that wrote nothing would pass the comparison.
        std::fill(got.begin(), got.end(), 0);
        ASSERT_EQ(CKR_OK, C_DigestFinal(h, got.data(), &len));
        EXPECT_EQ(want, got);
    }
}

// Arguments are judged first, so a bad one gets the same code with or without a running digest.
// C_DigestInit and the data calls differ in what a refusal does: the former leaves the running
// digest usable, the latter end it.
TEST_F(CryptoCalls, DigestArgumentsAreCheckedBeforeTheOperationAndARefusalEndsIt)
{
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    CK_MECHANISM sha224{CKM_SHA224, nullptr, 0};
    CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};
    // A null mechanism pointer is answered as a bad parameter, not with CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_DigestInit(h, nullptr));
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_DigestInit(h, &sha224));
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_DigestInit(h, &hmac));
    // No digest running: empty updates are no-ops, a null part with a length is refused.
    Bytes part = {1, 2, 3};
    EXPECT_EQ(CKR_OK, C_DigestUpdate(h, nullptr, 0));
    EXPECT_EQ(CKR_OK, C_DigestUpdate(h, part.data(), 0));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_DigestUpdate(h, nullptr, 3));
    // These arguments are acceptable, so the call gets past their checks and reports the missing
    // operation.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_DigestUpdate(h, part.data(), 3));

    Bytes param(5, 1);
    CK_MECHANISM withParam{CKM_SHA256, param.data(), param.size()};
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &withParam)); // the parameter is ignored
    // A refused Init leaves the running digest alone.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_DigestInit(h, &sha256));
    // The mechanism is judged before the running operation: with a digest active, SHA-256 gets
    // CKR_OPERATION_ACTIVE but SHA-224 still gets CKR_MECHANISM_INVALID.
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_DigestInit(h, &sha224));
    // Succeeds only if the digest started with the ignored parameter survived both refused Inits.
    EXPECT_EQ(CKR_OK, C_DigestUpdate(h, part.data(), 3));
    // A refused data call ends it; without a digest the refusals answer the same.
    Bytes out(32);
    CK_ULONG len = 32;
    // The same null pointer with length 3 gives CKR_DATA_LEN_RANGE here but CKR_ARGUMENTS_BAD from
    // C_DigestUpdate; the two calls keep separate codes.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_Digest(h, nullptr, 3, out.data(), &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_DigestUpdate(h, part.data(), 3));
    // A zero length is refused by the single-part call, whereas C_DigestUpdate takes it as a
    // no-op.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_Digest(h, part.data(), 0, out.data(), &len));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Digest(h, part.data(), 3, out.data(), nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_DigestUpdate(h, nullptr, 3));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_DigestFinal(h, out.data(), nullptr));
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    EXPECT_EQ(CKR_OK, C_DigestUpdate(h, part.data(), 3));
    // Asked again with a digest running: the code equals the one given without a digest, and the
    // next call shows that the digest is gone.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_DigestFinal(h, out.data(), nullptr));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_DigestFinal(h, out.data(), &len));
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    EXPECT_EQ(CKR_OK, C_DigestUpdate(h, part.data(), 3));
    ASSERT_EQ(CKR_OK, C_DigestFinal(h, out.data(), &len));
    Bytes want(32);
    SHA256(part.data(), 3, want.data());
    EXPECT_EQ(want, out);
    // A single-part digest after an update ends the digest.
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    ASSERT_EQ(CKR_OK, C_DigestUpdate(h, part.data(), 3));
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_Digest(h, part.data(), 3, out.data(), &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_DigestFinal(h, out.data(), &len));
    // The mechanism is a valid one, so the answer comes from the session handle, which is moved
    // off the open session.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_DigestInit(h + 0x55, &sha256));
}

// C_DigestKey feeds the key's value into the running digest like another data part. It needs a
// running digest, and a key it refuses ends that digest just as a refused data part does.
TEST_F(CryptoCalls, ASessionKeyIsDigestedOnTheHostAsPartOfTheDataAndOtherKeysEndTheDigest)
{
    const Bytes key = Random(24), data = Random(50);
    const CK_OBJECT_HANDLE des3 = SecretKey(CKK_DES3, key);
    EVP_PKEY* pkey = EVP_RSA_gen(1024);
    const CK_OBJECT_HANDLE rsa = PublicKey(pkey);
    EVP_PKEY_free(pkey);
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    // A writable copy, since the calls take a non-const byte pointer and data is const.
    Bytes part = data;
    // A key refused ends the digest.
    for (CK_OBJECT_HANDLE refused : {rsa, static_cast<CK_OBJECT_HANDLE>(0x7777)}) {
        ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
        ASSERT_EQ(CKR_OK, C_DigestUpdate(h, part.data(), part.size()));
        // An existing key that may not be digested and a handle that names no object get different
        // codes.
        EXPECT_EQ(refused == rsa ? CKR_KEY_INDIGESTIBLE : CKR_KEY_HANDLE_INVALID,
                  C_DigestKey(h, refused));
        // The DES3 key is accepted further down, so the refusal here can come only from the digest
        // having ended.
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_DigestKey(h, des3));
    }
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    ASSERT_EQ(CKR_OK, C_DigestUpdate(h, part.data(), part.size()));
    ASSERT_EQ(CKR_OK, C_DigestKey(h, des3));
    Bytes got(32), want(32);
    CK_ULONG len = 32;
    ASSERT_EQ(CKR_OK, C_DigestFinal(h, got.data(), &len));
    // The expected hash runs over the 50 data bytes followed by the 24 key bytes, 74 in all, in
    // the order of the calls.
    Bytes both = data;
    both.insert(both.end(), key.begin(), key.end());
    SHA256(both.data(), both.size(), want.data());
    EXPECT_EQ(want, got);
    // A key digested makes the digest multi-part: the single-part call refuses and ends it.
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    ASSERT_EQ(CKR_OK, C_DigestKey(h, des3));
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_Digest(h, part.data(), part.size(), got.data(), &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_DigestKey(h, des3));
}

// Each row runs one key and mechanism in both directions, in one call and in parts, against
// OpenSSL's ciphertext. Decryption starts from OpenSSL's output, so an error made alike in both
// directions cannot cancel itself out.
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
        // 208 bytes are whole blocks for both ciphers, 26 of DES or 13 of AES, as ECB and CBC
        // without padding require.
        Bytes key = Random(c.keyLen), iv = Random(c.ivLen), data = Random(16 * 13);
        if (c.type == CKK_DES2) // OpenSSL's two-key form: K1 K2 (K1 again)
            key.resize(16);
        const CK_OBJECT_HANDLE k = SecretKey(c.type, key);
        // The ECB rows have an IV length of 0 and pass a null parameter explicitly, because data()
        // of an empty vector need not be null.
        CK_MECHANISM mech{c.mech, iv.empty() ? nullptr : iv.data(), iv.size()};
        const Bytes want = Ossl(c.cipher, key, iv, data, true);
        EXPECT_EQ(want, Encrypt(mech, k, data));
        EXPECT_EQ(want, EncryptInParts(mech, k, data, true));
        EXPECT_EQ(data, Decrypt(mech, k, want));
        // With false as its last argument the helper decrypts in parts, so it takes the ciphertext
        // and must return the data.
        EXPECT_EQ(data, EncryptInParts(mech, k, want, false));
    }
}

// The rows fix the order of the checks: key handle, key usage, null mechanism, mechanism list, key
// type, and last the running operation. An encryption is active throughout, so a row expecting
// another code shows that its check comes before the one for an active operation.
TEST_F(CryptoCalls, EncryptInitPolicyRefusesBeforeTheOperatorAndLeavesARunningOneAlone)
{
    const CK_OBJECT_HANDLE des = SecretKey(CKK_DES, Random(8));
    const CK_OBJECT_HANDLE des2 = SecretKey(CKK_DES2, Random(16));
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, Random(16));
    // The false makes a key whose usage flags forbid encrypting and decrypting, which the two
    // usage rows rely on.
    const CK_OBJECT_HANDLE unusable = SecretKey(CKK_DES, Random(8), false);
    // The lambda lets the handle be const while the OpenSSL key is freed as soon as the object
    // exists.
    const CK_OBJECT_HANDLE rsa = [&] {
        EVP_PKEY* pkey = EVP_RSA_gen(1024);
        const CK_OBJECT_HANDLE k = PublicKey(pkey);
        EVP_PKEY_free(pkey);
        return k;
    }();
    // One encryption running through the whole table.
    CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &ecb, des));
    // Only a marker for a mechanism being present: the loop tests the pointer for null and takes
    // the mechanism from the type field, so this value is never read.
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
        // No row carries an IV. The DES key with CKM_DES3_CBC is still refused for the key, so the
        // key type is judged before a missing IV.
        CK_MECHANISM m{c.type, nullptr, 0};
        CK_MECHANISM* pm = c.mech == nullptr ? nullptr : &m;
        EXPECT_EQ(c.expected,
                  c.encrypt ? C_EncryptInit(h, pm, c.key) : C_DecryptInit(h, pm, c.key));
    }
    // It finishes normally after the refused Inits.
    Bytes data(8, 0x11), out(8);
    CK_ULONG len = 8;
    // One DES block, encrypted by the operation that was started before the table.
    ASSERT_EQ(CKR_OK, C_Encrypt(h, data.data(), 8, out.data(), &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Encrypt(h, data.data(), 8, out.data(), &len));
    // A data call's refused argument ends it (test_crypto_refusals.cpp has every call); without
    // an operation the refusals answer the same.
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &ecb, des));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_Encrypt(h, nullptr, 8, out.data(), &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Encrypt(h, data.data(), 8, out.data(), &len));
    // Unlike C_DigestUpdate, an empty part is refused here and is not a no-op.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_EncryptUpdate(h, data.data(), 0, out.data(), &len));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Encrypt(h, data.data(), 8, out.data(), nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_EncryptFinal(h, out.data(), nullptr));
    // The decryption's own argument codes.
    ASSERT_EQ(CKR_OK, C_DecryptInit(h, &ecb, des));
    // Decryption reports a bad input length as CKR_ENCRYPTED_DATA_LEN_RANGE where encryption says
    // CKR_DATA_LEN_RANGE; a null length pointer is CKR_ARGUMENTS_BAD for both.
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, C_Decrypt(h, data.data(), 0, out.data(), &len));
    // The buffers change roles from here: out, filled by the encryption above, is the input and
    // data receives the result.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Decrypt(h, out.data(), 8, data.data(), &len));
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, C_DecryptUpdate(h, nullptr, 8, out.data(), &len));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_DecryptFinal(h, out.data(), nullptr));
    ASSERT_EQ(CKR_OK, C_DecryptInit(h, &ecb, des));
    EXPECT_EQ(CKR_OK, C_Decrypt(h, out.data(), 8, data.data(), &len));
}

// With a session DES key the mechanism's parameter does not affect the ciphertext, so plain
// DES-ECB under the same key is the reference.
TEST_F(CryptoCalls, TheDiversifyingMechanismWithASessionDESKeyIsDESECBAndItsParameterIsBounded)
{
    const Bytes key = Random(8);
    const CK_OBJECT_HANDLE des = SecretKey(CKK_DES, key);
    Bytes param = Random(24), data = Random(16);
    CK_MECHANISM vendor{CKM_ZET_DIVERSIFIED_ENC, param.data(), param.size()};
    // The 24-byte parameter is accepted and the two data blocks come out as OpenSSL's ECB does.
    EXPECT_EQ(Ossl(EVP_des_ecb(), key, {}, data, true), Encrypt(vendor, des, data));
    // 1025 bytes are refused at Init, before any data is given, and no encryption may be left
    // active.
    Bytes big(1025, 0x5A);
    CK_MECHANISM tooLong{CKM_ZET_DIVERSIFIED_ENC, big.data(), big.size()};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_EncryptInit(h, &tooLong, des));
    EXPECT_FALSE(EncryptionActive(des));
}

// A DES3 key serves as the HMAC key with its 24 raw bytes. Each mechanism is signed in one call
// and in parts, then verified with a good and with a damaged value.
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
        // Sized for the longest digest and cut to the real length afterwards, for example 16 bytes
        // for MD5; otherwise the vector comparison would fail on the unused tail.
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
        EXPECT_EQ(CKR_DATA_LEN_RANGE, C_SignUpdate(h, data.data(), 0)); // ends the signing
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_SignUpdate(h, data.data(), 100));
        // The empty part ended the signing, so it starts again from the first byte: 100 and then
        // 233 bytes make up the 333.
        ASSERT_EQ(CKR_OK, C_SignInit(h, &mech, des3));
        ASSERT_EQ(CKR_OK, C_SignUpdate(h, data.data(), 100));
        ASSERT_EQ(CKR_OK, C_SignUpdate(h, data.data() + 100, data.size() - 100));
        len = sig.size();
        ASSERT_EQ(CKR_OK, C_SignFinal(h, sig.data(), &len));
        EXPECT_EQ(want, sig);

        ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mech, des3));
        // A missing signature is an argument error, not a mismatch, yet it ends the verification
        // too.
        EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Verify(h, data.data(), data.size(), nullptr, len));
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                  C_Verify(h, data.data(), data.size(), sig.data(), len));
        ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mech, des3));
        EXPECT_EQ(CKR_OK, C_Verify(h, data.data(), data.size(), sig.data(), len));
        ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mech, des3));
        // One flipped bit leaves the length right, so the answer must be CKR_SIGNATURE_INVALID and
        // not a length code. The mismatch also ends the verification.
        sig[3] ^= 0x01;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, C_Verify(h, data.data(), data.size(), sig.data(), len));
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                  C_Verify(h, data.data(), data.size(), sig.data(), len));
    }
}

// OpenSSL signs with the private key and the session object holds the public half. Verification is
// tried whole and in parts, then recovery of the signed bytes, then the order in which the sign
// Inits refuse.
TEST_F(CryptoCalls, OpenSSLsRsaSignaturesVerifyWithASessionPublicKeyAndSignInitPolicyHolds)
{
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    const CK_OBJECT_HANDLE pub = PublicKey(pkey);
    Bytes data = Random(200), sig(256);
    size_t sigLen = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // OpenSSL pads RSA signatures by PKCS#1 v1.5 unless told otherwise, which is what
    // CKM_SHA256_RSA_PKCS expects.
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(ctx, sig.data(), &sigLen, data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mech, pub)); // a public key needs no login
    EXPECT_EQ(CKR_OK, C_Verify(h, data.data(), data.size(), sig.data(), sigLen));
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mech, pub));
    ASSERT_EQ(CKR_OK, C_VerifyUpdate(h, data.data(), 50));
    // A null part with a length is CKR_DATA_LEN_RANGE here, while C_DigestUpdate answers
    // CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_VerifyUpdate(h, nullptr, 5)); // ends the verification
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_VerifyUpdate(h, data.data() + 50, 150));
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mech, pub));
    ASSERT_EQ(CKR_OK, C_VerifyUpdate(h, data.data(), 50));
    // The parts of 50 and 150 bytes complete the 200 signed ones, so the refusal that follows is
    // about the signature length alone.
    ASSERT_EQ(CKR_OK, C_VerifyUpdate(h, data.data() + 50, 150));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_VerifyFinal(h, sig.data(), 0));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_VerifyFinal(h, sig.data(), sigLen));
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mech, pub));
    ASSERT_EQ(CKR_OK, C_VerifyUpdate(h, data.data(), 200));
    EXPECT_EQ(CKR_OK, C_VerifyFinal(h, sig.data(), sigLen));

    // Verify-recover of a raw PKCS#1 signature: the length first, then the data.
    Bytes raw = Random(20), rawSig(256);
    size_t rawLen = rawSig.size();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(pctx);
    // No digest is set on this context, so the 20 bytes are padded and signed as they are, and
    // recovery can give back exactly those bytes.
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    EVP_PKEY_sign(pctx, rawSig.data(), &rawLen, raw.data(), raw.size());
    EVP_PKEY_CTX_free(pctx);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
    // Recovery takes the raw RSA mechanism; one that hashes first is refused as a mechanism,
    // before any operation starts.
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_VerifyRecoverInit(h, &sha1, pub));
    ASSERT_EQ(CKR_OK, C_VerifyRecoverInit(h, &pkcs, pub));
    CK_ULONG outLen = 0;
    // An empty signature is refused even when only the length is asked for, and it ends the
    // operation. C_VerifyFinal answers the same mistake with CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, C_VerifyRecover(h, rawSig.data(), 0, nullptr, &outLen));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
              C_VerifyRecover(h, rawSig.data(), rawLen, nullptr, &outLen));
    ASSERT_EQ(CKR_OK, C_VerifyRecoverInit(h, &pkcs, pub));
    // The length answer keeps the operation, so the next call needs no new Init.
    ASSERT_EQ(CKR_OK, C_VerifyRecover(h, rawSig.data(), rawLen, nullptr, &outLen));
    Bytes recovered(outLen);
    ASSERT_EQ(CKR_OK, C_VerifyRecover(h, rawSig.data(), rawLen, recovered.data(), &outLen));
    // Cut to the length the second call reports, so the comparison holds even if the first answer
    // was larger than the data.
    recovered.resize(outLen);
    EXPECT_EQ(raw, recovered);
    EVP_PKEY_free(pkey);

    // The sign Init policy on keys the table needs.
    const CK_OBJECT_HANDLE des = SecretKey(CKK_DES, Random(8));
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, Random(32));
    const CK_OBJECT_HANDLE unusable = SecretKey(CKK_DES, Random(8), false);
    // The order matches the encrypt table: key, usage, null mechanism, mechanism list, key type.
    // The SHA-224 and PSS rows use a DES key and still get CKR_MECHANISM_INVALID, so the list is
    // consulted before the key type. An HMAC in sign-recover is refused through the key code
    // instead.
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
        // Every row expects a refusal, so no signing is left running to disturb the next row or
        // the MAC below.
        EXPECT_EQ(c.expected, c.recover ? C_SignRecoverInit(h, c.nullMech ? nullptr : &m, c.key)
                                        : C_SignInit(h, c.nullMech ? nullptr : &m, c.key));
    }
    // An AES MAC runs with the AES key.
    CK_MECHANISM aesMac{CKM_AES_MAC, nullptr, 0};
    // The AES key refused for an HMAC above is accepted here, which shows that the refusal was
    // about the pairing and not the key.
    ASSERT_EQ(CKR_OK, C_SignInit(h, &aesMac, aes));
    Bytes mac(16);
    CK_ULONG macLen = mac.size();
    // A null length pointer ends the signing, hence the second Init before the MAC over 32 bytes,
    // two AES blocks, is made.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Sign(h, data.data(), 32, mac.data(), nullptr));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Sign(h, data.data(), 32, mac.data(), &macLen));
    ASSERT_EQ(CKR_OK, C_SignInit(h, &aesMac, aes));
    EXPECT_EQ(CKR_OK, C_Sign(h, data.data(), 32, mac.data(), &macLen));
}

} // namespace
