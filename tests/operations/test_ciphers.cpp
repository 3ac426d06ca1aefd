// Encryption and decryption with session keys: DES, triple DES and AES against OpenSSL in one
// part and in random splits, the CBC and ECB conventions of the parameter, the multi-part rules,
// keys whose length suits no cipher, the vendor mechanism and RSA with a session public key.
#include <openssl/rsa.h>

#include "OperatorsFixture.h"
#include "crypto/OpenSslRsaKey.h"
#include "operations/Decryptor.h"
#include "operations/Encryptor.h"

namespace {

// Each row pairs a mechanism and a key with the OpenSSL cipher that must give the same bytes.
// OpenSSL exposes its ciphers as functions, so the row keeps a function pointer and the test calls
// it.
struct CipherCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    // Both are in bytes. keyLen sizes the random key value, and block sizes the vector and the
    // unit in which test data is made.
    size_t keyLen, block;
    // Decides whether the mechanism carries a vector. ECB rows must leave the parameter empty,
    // because 8 bytes there would be encrypted ahead of the data and change the result.
    bool cbc;
    const EVP_CIPHER* (*cipher)();
};
// The AES rows share one key type, so the length of the value alone selects AES-128, 192 or 256.
// In a new row keyLen must match the key length of the OpenSSL cipher, which reads that many
// bytes.
const CipherCase kCiphers[] = {
    {"DES_ECB", CKM_DES_ECB, CKK_DES, 8, 8, false, EVP_des_ecb},
    {"DES_CBC", CKM_DES_CBC, CKK_DES, 8, 8, true, EVP_des_cbc},
    {"DES3_ECB_2key", CKM_DES3_ECB, CKK_DES2, 16, 8, false, EVP_des_ede_ecb},
    {"DES3_CBC_2key", CKM_DES3_CBC, CKK_DES2, 16, 8, true, EVP_des_ede_cbc},
    {"DES3_ECB_3key", CKM_DES3_ECB, CKK_DES3, 24, 8, false, EVP_des_ede3_ecb},
    {"DES3_CBC_3key", CKM_DES3_CBC, CKK_DES3, 24, 8, true, EVP_des_ede3_cbc},
    {"AES128_ECB", CKM_AES_ECB, CKK_AES, 16, 16, false, EVP_aes_128_ecb},
    {"AES128_CBC", CKM_AES_CBC, CKK_AES, 16, 16, true, EVP_aes_128_cbc},
    {"AES192_CBC", CKM_AES_CBC, CKK_AES, 24, 16, true, EVP_aes_192_cbc},
    {"AES256_ECB", CKM_AES_ECB, CKK_AES, 32, 16, false, EVP_aes_256_ecb},
    {"AES256_CBC", CKM_AES_CBC, CKK_AES, 32, 16, true, EVP_aes_256_cbc},
};

class Ciphers : public OperatorsOnSimulator {
protected:
    CEncryptor encryptor{*session};
    CDecryptor decryptor{*session};
    // The fixed seed repeats the same sequence on each run, so a failing split can be reproduced.
    // Keys, data and split sizes draw from this one generator, so an extra draw shifts what
    // follows it in the test.
    std::mt19937 rng{2107};

    // Encrypts (or decrypts) in one part.
    Bytes Single(bool encrypt, CK_OBJECT_HANDLE key, CK_MECHANISM* m, Bytes in)
    {
        Bytes out(in.size() + 512); // room for a modulus-long result
        // Carries the capacity in and the result length out, which the resize below relies on. The
        // two can differ from the input size: 24 bytes give 16 under CBC without a vector, and 32
        // under ECB with an 8-byte parameter.
        unsigned long len = out.size();
        if (encrypt) {
            // The second argument is the key length in bytes. Zero is enough for these session
            // keys in one part, RSA included, but a multi-part RSA update refuses it, so Parts
            // serves only the symmetric ciphers.
            encryptor.Init(key, 0, m);
            encryptor.Encrypt(in.data(), in.size(), out.data(), &len);
            // The single-part path ends the operation explicitly. Parts has no such call, since a
            // successful final ends the operation itself.
            encryptor.Finish();
        } else {
            decryptor.Init(key, 0, m, false);
            decryptor.Decrypt(in.data(), in.size(), out.data(), &len);
            decryptor.Finish();
        }
        out.resize(len);
        return out;
    }
    // The same through updates of random sizes (some of them empty of output) and the final.
    Bytes Parts(bool encrypt, CK_OBJECT_HANDLE key, CK_MECHANISM* m, Bytes in)
    {
        Bytes all;
        if (encrypt)
            encryptor.Init(key, 0, m);
        else
            decryptor.Init(key, 0, m, false);
        for (size_t at = 0; at < in.size();) {
            // Takes 1 to 40 bytes, capped by what remains; the added 1 keeps the loop moving. Such
            // sizes straddle blocks: a first part of 20 bytes under AES yields 16 and holds back
            // 4.
            const size_t part = std::min<size_t>(1 + rng() % 40, in.size() - at);
            // An update can return more than it was given: with 7 bytes held under DES, a part of
            // 1 byte yields 8. The extra 64 bytes cover held data and a leading parameter.
            Bytes out(part + 64);
            unsigned long len = out.size();
            if (encrypt)
                encryptor.EncryptUpdate(in.data() + at, part, out.data(), &len);
            else
                decryptor.DecryptUpdate(in.data() + at, part, out.data(), &len);
            all.insert(all.end(), out.begin(), out.begin() + len);
            at += part;
        }
        // The callers pass data that ends on a block boundary, so the final must succeed with no
        // capacity at all. The buffer still needs a real address, because a null output is a
        // length query and would leave the operation active.
        unsigned long len = 0;
        unsigned char none[1];
        if (encrypt)
            encryptor.EncryptFinal(none, &len);
        else
            decryptor.DecryptFinal(none, &len);
        EXPECT_EQ(len, 0u);
        return all;
    }
};

TEST_F(Ciphers, SessionKeysAgreeWithOpenSslInOnePartAndInAnySplit)
{
    for (const CipherCase& c : kCiphers) {
        SCOPED_TRACE(c.name);
        const Bytes value = RandomBytes(rng, c.keyLen);
        const CK_OBJECT_HANDLE key = SessionSecretKey(value, c.keyType);
        const Bytes iv = c.cbc ? RandomBytes(rng, c.block) : Bytes();
        // One mechanism object serves all the calls below, so an operation that altered the
        // caller's vector would spoil the results after it.
        Mechanism m(c.mechanism, iv);
        // With parts of at most 40 bytes, 20 blocks need at least 4 updates under DES (160 bytes)
        // and 8 under AES (320 bytes), while one block may pass in a single update.
        for (size_t blocks : {1u, 2u, 7u, 20u}) {
            const Bytes plain = RandomBytes(rng, blocks * c.block);
            const Bytes expected = OpenSslCipher(c.cipher(), value, iv, plain, true);
            EXPECT_EQ(Single(true, key, &m, plain), expected);
            EXPECT_EQ(Parts(true, key, &m, plain), expected);
            // Decryption starts from OpenSSL's ciphertext and not from the encryptor's, so
            // matching errors in the two directions cannot cancel out.
            EXPECT_EQ(Single(false, key, &m, expected), plain);
            EXPECT_EQ(Parts(false, key, &m, expected), plain);
        }
    }
}

// Without a vector a CBC mechanism takes the first block of the data as its vector; an ECB
// mechanism given 8 bytes encrypts them ahead of the data.
TEST_F(Ciphers, TheParameterConventionsOfCbcAndEcb)
{
    const Bytes value = hexBytes("0123456789ABCDEF");
    const CK_OBJECT_HANDLE key = SessionSecretKey(value, CKK_DES);
    const Bytes data = RandomBytes(rng, 24);
    // Of the 24 bytes the first 8 become the vector and the other 16 are encrypted, so the result
    // is one block shorter than the input.
    const Bytes iv(data.begin(), data.begin() + 8), body(data.begin() + 8, data.end());
    Mechanism cbc(CKM_DES_CBC);
    EXPECT_EQ(Single(true, key, &cbc, data), OpenSslCipher(EVP_des_cbc(), value, iv, body, true));
    EXPECT_EQ(Parts(true, key, &cbc, data), OpenSslCipher(EVP_des_cbc(), value, iv, body, true));

    const Bytes lead = hexBytes("A1A2A3A4A5A6A7A8");
    Mechanism ecb(CKM_DES_ECB, lead);
    // 8 parameter bytes and 24 data bytes make 32 bytes of ciphertext. The expected value is plain
    // ECB over the joined bytes.
    const Bytes expected = OpenSslCipher(EVP_des_ecb(), value, {}, Cat(lead, data), true);
    EXPECT_EQ(Single(true, key, &ecb, data), expected);
    EXPECT_EQ(Parts(true, key, &ecb, data), expected);
    // With AES the 8 bytes and the data together must fill whole blocks.
    const Bytes aesValue = RandomBytes(rng, 16);
    const CK_OBJECT_HANDLE aes = SessionSecretKey(aesValue, CKK_AES);
    Mechanism aesEcb(CKM_AES_ECB, lead);
    const Bytes eight = RandomBytes(rng, 8);
    EXPECT_EQ(Single(true, aes, &aesEcb, eight),
              OpenSslCipher(EVP_aes_128_ecb(), aesValue, {}, Cat(lead, eight), true));
    // Here 8 + 16 = 24 bytes, which is not a multiple of 16, although the data alone would be one
    // whole block.
    encryptor.Init(aes, 16, &aesEcb);
    Bytes out(64);
    unsigned long len = out.size();
    // The output buffer doubles as input, since only the length matters. The failure must also end
    // the operation, without a call to Finish.
    EXPECT_EQ(CodeOf([&] { encryptor.Encrypt(out.data(), 16, out.data(), &len); }),
              CKR_DATA_LEN_RANGE);
    EXPECT_FALSE(encryptor.IsActive());

    // Vectors of other lengths are refused at Init.
    for (auto bad : {std::make_pair(CKM_DES_CBC, 16u), std::make_pair(CKM_AES_CBC, 8u),
                     std::make_pair(CKM_DES_ECB, 7u), std::make_pair(CKM_AES_ECB, 16u)}) {
        Mechanism m(bad.first, Bytes(bad.second, 1));
        // The key holds a DES value even for the AES mechanisms, so the answer has to come from
        // the parameter check. For AES in ECB a full 16-byte block is refused too, though 8 bytes
        // are accepted.
        EXPECT_EQ(CodeOf([&] { encryptor.Init(key, 8, &m); }), CKR_MECHANISM_PARAM_INVALID);
        EXPECT_EQ(CodeOf([&] { decryptor.Init(key, 8, &m, false); }), CKR_MECHANISM_PARAM_INVALID);
        EXPECT_FALSE(encryptor.IsActive());
        EXPECT_FALSE(decryptor.IsActive());
    }
}

TEST_F(Ciphers, UpdatesKeepWhatDoesNotFillABlock)
{
    const Bytes value = hexBytes("0123456789ABCDEF");
    const CK_OBJECT_HANDLE key = SessionSecretKey(value, CKK_DES);
    Mechanism ecb(CKM_DES_ECB);
    Bytes data = RandomBytes(rng, 8);
    unsigned char out[32];
    unsigned long len = sizeof out;
    encryptor.Init(key, 8, &ecb);
    // 5 of the 8 bytes are held back, so the update succeeds with no output.
    encryptor.EncryptUpdate(data.data(), 5, out, &len);
    EXPECT_EQ(len, 0u);
    // A length query for the update that completes the block leaves the 5 bytes as they were.
    len = 0;
    EXPECT_EQ(CodeOf([&] { encryptor.EncryptUpdate(data.data() + 5, 3, nullptr, &len); }), CKR_OK);
    EXPECT_EQ(len, 8u);
    // One byte short of the block. The call reports the needed 8 and must not take in its 3 bytes,
    // so the caller can repeat it with the same data.
    len = 7;
    EXPECT_EQ(CodeOf([&] { encryptor.EncryptUpdate(data.data() + 5, 3, out, &len); }),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 8u);
    len = sizeof out;
    encryptor.EncryptUpdate(data.data() + 5, 3, out, &len);
    EXPECT_EQ(Bytes(out, out + len), OpenSslCipher(EVP_des_ecb(), value, {}, data, true));
    // A final with a null output answers length 0 and keeps the operation.
    len = 5;
    EXPECT_EQ(CodeOf([&] { encryptor.EncryptFinal(nullptr, &len); }), CKR_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(encryptor.IsActive());
    len = sizeof out;
    // This also checks the two length answers above: had either absorbed its 3 bytes, data would
    // remain beyond the block and the operation could not end cleanly.
    encryptor.EncryptFinal(out, &len);
    EXPECT_FALSE(encryptor.IsActive());

    // Bytes left over at the final: the operation is over.
    for (bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt);
        len = sizeof out;
        if (encrypt) {
            encryptor.Init(key, 8, &ecb);
            encryptor.EncryptUpdate(data.data(), 3, out, &len);
            // 3 bytes do not fill a block and no padding is added, so the final fails. Unlike a
            // short buffer, this error cannot be repaired by a repeated call.
            EXPECT_EQ(CodeOf([&] { encryptor.EncryptFinal(out, &len); }), CKR_DATA_LEN_RANGE);
            EXPECT_FALSE(encryptor.IsActive());
        } else {
            decryptor.Init(key, 8, &ecb, false);
            decryptor.DecryptUpdate(data.data(), 3, out, &len);
            EXPECT_EQ(CodeOf([&] { decryptor.DecryptFinal(out, &len); }), CKR_DATA_LEN_RANGE);
            EXPECT_FALSE(decryptor.IsActive());
        }
    }
    // A CBC operation without a vector whose data is one block gives nothing, and ends well.
    Mechanism cbc(CKM_DES_CBC);
    encryptor.Init(key, 8, &cbc);
    len = sizeof out;
    encryptor.EncryptUpdate(data.data(), 8, out, &len);
    EXPECT_EQ(len, 0u);
    len = sizeof out;
    EXPECT_EQ(CodeOf([&] { encryptor.EncryptFinal(out, &len); }), CKR_OK);
    // Single-part data that is not whole blocks.
    encryptor.Init(key, 8, &ecb);
    len = sizeof out;
    EXPECT_EQ(CodeOf([&] { encryptor.Encrypt(data.data(), 7, out, &len); }), CKR_DATA_LEN_RANGE);
    EXPECT_FALSE(encryptor.IsActive());
}

// A key value of a length no cipher takes never reaches the primitives.
TEST_F(Ciphers, KeyValuesOfUnsuitableLength)
{
    // Some lengths fit no cipher at all, such as 7 or 20, and others fit only the other family: 8
    // bytes for AES, 32 for triple DES.
    struct {
        CK_MECHANISM_TYPE mechanism;
        size_t length;
    } cases[] = {{CKM_DES_ECB, 7}, {CKM_DES_ECB, 12}, {CKM_DES3_CBC, 32},
                 {CKM_AES_ECB, 8}, {CKM_AES_CBC, 20}, {CKM_AES_ECB, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // The key type is the same in all cases, so the value's length together with the mechanism
        // decides the outcome.
        const CK_OBJECT_HANDLE key = SessionSecretKey(Bytes(c.length, 0x11), 0x80000021);
        const size_t block = c.mechanism == CKM_AES_ECB || c.mechanism == CKM_AES_CBC ? 16 : 8;
        // The vector has the right length for each CBC mechanism and the data is two whole blocks,
        // which leaves the key as the only reason to refuse.
        Mechanism m(c.mechanism, c.mechanism == CKM_AES_CBC    ? Bytes(16, 0)
                                 : c.mechanism == CKM_DES3_CBC ? Bytes(8, 0)
                                                               : Bytes());
        Bytes data(2 * block, 0x22), out(64);
        unsigned long len = out.size();
        // Init runs outside CodeOf because it must accept the key; the unsuitable length shows
        // only when data is processed.
        encryptor.Init(key, 0, &m);
        EXPECT_EQ(CodeOf([&] { encryptor.Encrypt(data.data(), data.size(), out.data(), &len); }),
                  CKR_KEY_TYPE_INCONSISTENT);
        decryptor.Init(key, 0, &m, false);
        EXPECT_EQ(CodeOf([&] { decryptor.Decrypt(data.data(), data.size(), out.data(), &len); }),
                  CKR_KEY_TYPE_INCONSISTENT);
    }
    // No value at all, and a key that forbids the use.
    auto* bare = new CKorvelSecretKeyPKCSObject(false, nullptr);
    CK_BBOOL yes = CK_TRUE;
    // The use is allowed explicitly, so that the refusal of this key comes from its missing value
    // and not from a missing permission.
    CK_ATTRIBUTE allow = {CKA_ENCRYPT, &yes, 1};
    bare->SetAttributesInMemory(&allow, 1);
    const CK_OBJECT_HANDLE none = session->Objects().AddHandleElement(bare);
    const CK_OBJECT_HANDLE forbidden = SessionSecretKey(Bytes(8, 0x33), CKK_DES);
    auto* object = static_cast<CPKCSObject*>(session->Objects().GetElementWithRefNoLock(forbidden));
    // The value is a proper 8-byte DES key, so only this flag can cause the refusal below.
    SetBool(*object, CKA_ENCRYPT, false);
    Mechanism ecb(CKM_DES_ECB);
    Bytes data(8, 0x22), out(8);
    unsigned long len = out.size();
    encryptor.Init(none, 8, &ecb);
    EXPECT_EQ(CodeOf([&] { encryptor.Encrypt(data.data(), data.size(), out.data(), &len); }),
              CKR_KEY_TYPE_INCONSISTENT);
    encryptor.Init(forbidden, 8, &ecb);
    EXPECT_EQ(CodeOf([&] { encryptor.Encrypt(data.data(), data.size(), out.data(), &len); }),
              CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// With a session key the vendor mechanism is DES in ECB; its parameter never overruns its store.
TEST_F(Ciphers, TheDiversifiedMechanismWithASessionKey)
{
    // The three 8-byte parts differ, so single DES or two-key triple DES would give another
    // result.
    const Bytes value = hexBytes("0123456789ABCDEF 1122334455667788 8877665544332211");
    const CK_OBJECT_HANDLE key = SessionSecretKey(value, CKK_DES3);
    const Bytes data = RandomBytes(rng, 16);
    // The parameter leaves no trace in the expected value, unlike CKM_DES_ECB, where 8 parameter
    // bytes are encrypted before the data.
    Mechanism diversified(CKM_ZET_DIVERSIFIED_ENC, RandomBytes(rng, 24));
    EXPECT_EQ(Single(true, key, &diversified, data),
              OpenSslCipher(EVP_des_ede3_ecb(), value, {}, data, true));
    Mechanism full(CKM_ZET_DIVERSIFIED_ENC, Bytes(1024, 7));
    EXPECT_EQ(CodeOf([&] { encryptor.Init(key, 24, &full); }), CKR_OK);
    // The accepted Init left an operation active. It is ended here so that the next Init is judged
    // by its parameter alone: 1024 bytes pass and 1025 do not.
    encryptor.Finish();
    Mechanism over(CKM_ZET_DIVERSIFIED_ENC, Bytes(1025, 7));
    EXPECT_EQ(CodeOf([&] { encryptor.Init(key, 24, &over); }), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_FALSE(encryptor.IsActive());
}

// The encryptor receives only the modulus and public exponent, while OpenSSL keeps the private key
// and undoes the result. That checks the encryption without relying on the decryptor.
class RsaEncryption : public Ciphers {
protected:
    // 1024 bits make a modulus of 128 bytes. The lengths 117, 118, 28 and 60 + 68 in the tests
    // below follow from it and must change with it.
    testutil::OpenSslRsaKey rsa{1024};

    Bytes OpenSslDecrypt(const Bytes& cipher, int padding)
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa.pkey, nullptr);
        EVP_PKEY_decrypt_init(ctx);
        // The padding can be set only after the decrypt operation is initialised, as the context
        // rejects it before.
        EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
        Bytes out(cipher.size());
        size_t len = out.size();
        // A failed decryption returns empty bytes, so the caller's comparison fails instead of
        // reading a half-filled buffer.
        if (EVP_PKEY_decrypt(ctx, out.data(), &len, cipher.data(), cipher.size()) != 1)
            len = 0;
        EVP_PKEY_CTX_free(ctx);
        out.resize(len);
        return out;
    }
};

TEST_F(RsaEncryption, PkcsPaddingIsFreshAndOpenSslDecryptsIt)
{
    const CK_OBJECT_HANDLE key = SessionPublicKey(rsa.n, rsa.e);
    Mechanism pkcs(CKM_RSA_PKCS);
    // PKCS padding takes at least 11 bytes: three fixed ones and eight of filling. So 128 - 11 =
    // 117 is the longest data, and 118 is refused below.
    const Bytes longest = RandomBytes(rng, 117);
    const Bytes first = Single(true, key, &pkcs, longest);
    const Bytes second = Single(true, key, &pkcs, longest);
    ASSERT_EQ(first.size(), 128u);
    EXPECT_NE(first, second);
    EXPECT_EQ(OpenSslDecrypt(first, RSA_PKCS1_PADDING), longest);
    EXPECT_EQ(OpenSslDecrypt(second, RSA_PKCS1_PADDING), longest);
    // The padding bytes are never zero: the raw block has its separator right before the data.
    const Bytes raw = OpenSslDecrypt(Single(true, key, &pkcs, Bytes(1, 0x5A)), RSA_NO_PADDING);
    ASSERT_EQ(raw.size(), 128u);
    EXPECT_EQ(raw[0], 0x00);
    EXPECT_EQ(raw[1], 0x02);
    // One data byte leaves the longest filling, 124 bytes at indexes 2 to 125. A zero among them
    // would be read as the separator, and unfiltered random bytes would contain one in roughly 38
    // of 100 runs.
    EXPECT_EQ(std::count(raw.begin() + 2, raw.end() - 2, 0), 0);
    EXPECT_EQ(raw[126], 0x00);

    encryptor.Init(key, 128, &pkcs);
    Bytes tooLong(118, 1), out(128);
    unsigned long len = out.size();
    EXPECT_EQ(CodeOf([&] { encryptor.Encrypt(tooLong.data(), 118, out.data(), &len); }),
              CKR_DATA_LEN_RANGE);
    EXPECT_FALSE(encryptor.IsActive());
}

TEST_F(RsaEncryption, RawBlocksBelowTheModulus)
{
    const CK_OBJECT_HANDLE key = SessionPublicKey(rsa.n, rsa.e);
    Mechanism raw(CKM_RSA_X_509);
    const Bytes data = RandomBytes(rng, 100);
    // Short data is taken as a number and filled with zeros on the left: 128 - 100 = 28 zero bytes
    // come back before it.
    EXPECT_EQ(OpenSslDecrypt(Single(true, key, &raw, data), RSA_NO_PADDING),
              Cat(Bytes(28, 0), data));
    Bytes out(128);
    unsigned long len = out.size();
    encryptor.Init(key, 128, &raw);
    // The modulus has the right length but is not smaller than itself, so the error concerns the
    // data's value and not its length.
    Bytes modulus = rsa.n;
    EXPECT_EQ(CodeOf([&] { encryptor.Encrypt(modulus.data(), 128, out.data(), &len); }),
              CKR_DATA_INVALID);
    // Multi-part: an update that completes one block encrypts it; more than one is refused.
    encryptor.Init(key, 128, &raw);
    // The leading zero byte keeps the number below the modulus, whose top byte is not zero. A
    // fully random block could exceed it and fail by chance.
    Bytes block = Cat(Bytes(1, 0), RandomBytes(rng, 127));
    len = out.size();
    encryptor.EncryptUpdate(block.data(), 60, out.data(), &len);
    EXPECT_EQ(len, 0u);
    len = out.size();
    // 60 + 68 = 128 completes the block, so this update returns the ciphertext without waiting for
    // a final.
    encryptor.EncryptUpdate(block.data() + 60, 68, out.data(), &len);
    EXPECT_EQ(OpenSslDecrypt(Bytes(out.begin(), out.begin() + len), RSA_NO_PADDING), block);
    Bytes two = Cat(block, block);
    Bytes big(256);
    len = big.size();
    // This continues the same operation, which has had no final. The output has room for both
    // blocks, so the refusal is about the 256 bytes of input.
    EXPECT_EQ(CodeOf([&] { encryptor.EncryptUpdate(two.data(), 256, big.data(), &len); }),
              CKR_DATA_LEN_RANGE);
    EXPECT_FALSE(encryptor.IsActive());
    // A modulus-long block under PKCS is too long as well.
    Mechanism pkcs(CKM_RSA_PKCS);
    encryptor.Init(key, 128, &pkcs);
    len = out.size();
    // 128 bytes exceed the 117 that the padding allows, and the update reports it at once.
    EXPECT_EQ(CodeOf([&] { encryptor.EncryptUpdate(block.data(), 128, out.data(), &len); }),
              CKR_DATA_LEN_RANGE);
    // An RSA key whose length leaves no room for the multi-part block.
    encryptor.Init(key, 0, &raw);
    len = out.size();
    // The key is the same as before; only the length given to Init differs. 8 bytes would not
    // complete a block, so the error comes from checking that length, as it does for 2048 below.
    EXPECT_EQ(CodeOf([&] { encryptor.EncryptUpdate(block.data(), 8, out.data(), &len); }),
              CKR_KEY_SIZE_RANGE);
    encryptor.Init(key, 2048, &raw);
    len = out.size();
    EXPECT_EQ(CodeOf([&] { encryptor.EncryptUpdate(block.data(), 8, out.data(), &len); }),
              CKR_KEY_SIZE_RANGE);
}

} // namespace
