// Every mechanism the token lists, through libZETP11 loaded as applications load it, on the card
// bench: RSA 1024/2048 pairs generated on the card, OpenSSL's RSA keys as session and token
// public keys, and DES, DES2, DES3 and AES-128/192/256 keys of known values as session objects
// (computed on the host) and as token objects (computed by the card), each result checked by
// OpenSSL; multi-part equals single-part wherever the operation has parts; the vendor
// diversifying mechanism with token keys.
#include <openssl/hmac.h>

#include <map>
#include <set>

#include "MechanismMatrixFixture.h"

namespace {

using cryptotest::AesCbcMac;
using cryptotest::Bytes;
using cryptotest::Cat;
using cryptotest::Ossl;
using cryptotest::Random;
using cryptotest::RetailMac;
using matrixtest::MatrixBench;

// The RSA signature mechanisms: a digest (null: the raw block mechanisms) and its padding.
struct RsaMech {
    CK_MECHANISM_TYPE type;
    const EVP_MD* (*md)();
    int padding;
};
const RsaMech kRsaMechs[] = {
    {CKM_RSA_PKCS, nullptr, RSA_PKCS1_PADDING},
    {CKM_RSA_X_509, nullptr, RSA_NO_PADDING},
    {CKM_MD5_RSA_PKCS, EVP_md5, 0},
    {CKM_SHA1_RSA_PKCS, EVP_sha1, 0},
    {CKM_SHA256_RSA_PKCS, EVP_sha256, 0},
    {CKM_SHA384_RSA_PKCS, EVP_sha384, 0},
    {CKM_SHA512_RSA_PKCS, EVP_sha512, 0},
};

// Data for a raw mechanism of a k-byte modulus: PKCS#1 takes up to k - 11 bytes, the raw
// mechanism a whole block below the modulus (a leading zero byte keeps it there).
Bytes RawData(int padding, size_t k)
{
    if (padding == RSA_PKCS1_PADDING)
        return Random(k - 11);
    Bytes block = Random(k);
    block[0] = 0x00;
    block[1] |= 0x01;
    return block;
}

const struct {
    CK_MECHANISM_TYPE type;
    const EVP_MD* (*md)();
} kDigests[] = {{CKM_SHA_1, EVP_sha1},
                {CKM_MD5, EVP_md5},
                {CKM_SHA256, EVP_sha256},
                {CKM_SHA384, EVP_sha384},
                {CKM_SHA512, EVP_sha512}};

const struct {
    CK_MECHANISM_TYPE type;
    const EVP_MD* (*md)();
} kHmacs[] = {{CKM_MD5_HMAC, EVP_md5},
              {CKM_SHA_1_HMAC, EVP_sha1},
              {CKM_SHA256_HMAC, EVP_sha256},
              {CKM_SHA384_HMAC, EVP_sha384},
              {CKM_SHA512_HMAC, EVP_sha512}};

// The secret keys of the matrix with their ciphers and MACs.
struct SecretCase {
    const char* name;
    CK_KEY_TYPE type;
    size_t length;
    CK_MECHANISM_TYPE ecb, cbc;
    const EVP_CIPHER* (*oEcb)();
    const EVP_CIPHER* (*oCbc)();
    std::vector<CK_MECHANISM_TYPE> macs;
};
const SecretCase kSecretKeys[] = {
    {"DES",
     CKK_DES,
     8,
     CKM_DES_ECB,
     CKM_DES_CBC,
     EVP_des_ecb,
     EVP_des_cbc,
     {CKM_DES_MAC, CKM_DES_MAC_GENERAL}},
    {"DES2",
     CKK_DES2,
     16,
     CKM_DES3_ECB,
     CKM_DES3_CBC,
     EVP_des_ede_ecb,
     EVP_des_ede_cbc,
     {CKM_DES3_MAC, CKM_DES3_MAC_GENERAL}},
    {"DES3",
     CKK_DES3,
     24,
     CKM_DES3_ECB,
     CKM_DES3_CBC,
     EVP_des_ede3_ecb,
     EVP_des_ede3_cbc,
     {CKM_DES3_MAC, CKM_DES3_MAC_GENERAL}},
    {"AES-128",
     CKK_AES,
     16,
     CKM_AES_ECB,
     CKM_AES_CBC,
     EVP_aes_128_ecb,
     EVP_aes_128_cbc,
     {CKM_AES_MAC, CKM_AES_MAC_GENERAL}},
    {"AES-192",
     CKK_AES,
     24,
     CKM_AES_ECB,
     CKM_AES_CBC,
     EVP_aes_192_ecb,
     EVP_aes_192_cbc,
     {CKM_AES_MAC, CKM_AES_MAC_GENERAL}},
    {"AES-256",
     CKK_AES,
     32,
     CKM_AES_ECB,
     CKM_AES_CBC,
     EVP_aes_256_ecb,
     EVP_aes_256_cbc,
     {CKM_AES_MAC, CKM_AES_MAC_GENERAL}},
};

// What OpenSSL computes for a MAC mechanism of the signer with a session key, on the host: the
// first block of the input starts the chain.
Bytes HostMac(CK_MECHANISM_TYPE m, const Bytes& key, const Bytes& data)
{
    if (m == CKM_AES_MAC) {
        const Bytes full = AesCbcMac(key, data);
        return Bytes(full.begin(), full.begin() + 8);
    }
    if (m == CKM_AES_MAC_GENERAL)
        return AesCbcMac(key, data);
    return RetailMac(key, data);
}

// The MAC the card computes with a token key: the CBC chain of the key's own cipher from a zero
// block over the whole input, its last block (AES: the first 8 bytes of it for CKM_AES_MAC).
Bytes CardMac(const SecretCase& c, CK_MECHANISM_TYPE m, const Bytes& key, const Bytes& data)
{
    const size_t block = c.type == CKK_AES ? 16 : 8;
    const Bytes chain = Ossl(c.oCbc(), key, Bytes(block, 0), data, true);
    Bytes last(chain.end() - block, chain.end());
    if (m == CKM_AES_MAC)
        last.resize(8);
    return last;
}

TEST_F(MatrixBench, EveryListedMechanismHasItsRowInTheMatrix)
{
    // The mechanisms the cases of this program run, by where they are run.
    std::set<CK_MECHANISM_TYPE> covered = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_DES_KEY_GEN,
                                           CKM_DES2_KEY_GEN, CKM_DES3_KEY_GEN, CKM_AES_KEY_GEN};
    for (const RsaMech& m : kRsaMechs)
        covered.insert(m.type);
    for (const auto& d : kDigests)
        covered.insert(d.type);
    for (const auto& m : kHmacs)
        covered.insert(m.type);
    for (const SecretCase& c : kSecretKeys) {
        covered.insert({c.ecb, c.cbc});
        covered.insert(c.macs.begin(), c.macs.end());
    }
    const std::vector<CK_MECHANISM_TYPE> listed = Mechanisms();
    EXPECT_EQ(covered, std::set<CK_MECHANISM_TYPE>(listed.begin(), listed.end()));
    EXPECT_EQ(listed.size(), covered.size()) << "a mechanism listed twice";
    for (CK_MECHANISM_TYPE m : listed) {
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(CKR_OK, F->C_GetMechanismInfo(slot, m, &info)) << m;
    }
}

TEST_F(MatrixBench, CardRsaKeysSignAndDecryptWithEveryMechanismAsOpenSSLExpects)
{
    for (const CK_ULONG bits : {1024UL, 2048UL}) {
        SCOPED_TRACE(bits);
        const Pair pair = GeneratePair(bits, bits == 1024);
        ASSERT_NE(0u, pair.priv);
        const cryptotest::PKey owned(ReadBack(pair.pub));
        EVP_PKEY* pub = owned.get();
        ASSERT_NE(nullptr, pub);
        ASSERT_EQ(static_cast<int>(bits), EVP_PKEY_get_bits(pub));
        const size_t k = bits / 8;
        for (const RsaMech& m : kRsaMechs) {
            SCOPED_TRACE(m.type);
            CK_MECHANISM mech{m.type, nullptr, 0};
            if (m.md != nullptr) {
                const Bytes data = Random(777);
                const Bytes sig = Sign(mech, pair.priv, data);
                EXPECT_EQ(k, sig.size());
                EXPECT_TRUE(cryptotest::RsaVerifies(pub, m.md(), data, sig));
                EXPECT_EQ(sig, SignInParts(mech, pair.priv, data, static_cast<unsigned>(m.type)));
                // The card's public key takes it, in one and in many parts; a flipped byte is
                // refused and ends the verification.
                EXPECT_EQ(CKR_OK, Verify(mech, pair.pub, data, sig));
                EXPECT_EQ(CKR_OK, VerifyInParts(mech, pair.pub, data, sig, 7));
                Bytes bad = sig;
                bad[k / 2] ^= 0x10;
                EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(mech, pair.pub, data, bad));
                ExpectVerifyEnded(sig);
                continue;
            }
            // The raw mechanisms: one part only, sign and sign-recover alike.
            const Bytes data = RawData(m.padding, k);
            const Bytes sig = Sign(mech, pair.priv, data);
            EXPECT_EQ(data, cryptotest::RsaRecover(pub, m.padding, sig));
            Bytes in = data, rec(k);
            CK_ULONG len = rec.size();
            ASSERT_EQ(CKR_OK, F->C_SignRecoverInit(h, &mech, pair.priv));
            ASSERT_EQ(CKR_OK, F->C_SignRecover(h, in.data(), in.size(), rec.data(), &len));
            EXPECT_EQ(sig, Bytes(rec.begin(), rec.begin() + len));
            ASSERT_EQ(CKR_OK, F->C_SignInit(h, &mech, pair.priv));
            EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, F->C_SignUpdate(h, in.data(), 16));
            EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, F->C_SignFinal(h, rec.data(), &len));
            // The card decrypts what OpenSSL encrypted for the public key read back.
            const Bytes secret = m.padding == RSA_PKCS1_PADDING ? Random(48) : data;
            const Bytes encrypted = cryptotest::RsaCipher(pub, true, m.padding, secret);
            ASSERT_EQ(k, encrypted.size());
            EXPECT_EQ(secret, Crypt(false, mech, pair.priv, encrypted));
        }
    }
}

TEST_F(MatrixBench, OpenSSLRsaKeysAsSessionAndTokenPublicKeysVerifyAndEncrypt)
{
    for (const int bits : {1024, 2048}) {
        const cryptotest::PKey owned(EVP_RSA_gen(bits));
        EVP_PKEY* pkey = owned.get();
        const size_t k = bits / 8;
        for (const bool onToken : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (onToken ? " token" : " session"));
            const CK_OBJECT_HANDLE pub = PublicKey(pkey, onToken);
            ASSERT_NE(0u, pub);
            for (const RsaMech& m : kRsaMechs) {
                SCOPED_TRACE(m.type);
                CK_MECHANISM mech{m.type, nullptr, 0};
                if (m.md != nullptr) {
                    const Bytes data = Random(500);
                    const Bytes sig = cryptotest::RsaSign(pkey, m.md(), 0, data);
                    EXPECT_EQ(CKR_OK, Verify(mech, pub, data, sig));
                    EXPECT_EQ(CKR_OK, VerifyInParts(mech, pub, data, sig, bits));
                    Bytes bad = sig;
                    bad.back() ^= 0x01;
                    EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(mech, pub, data, bad));
                    ExpectVerifyEnded(sig);
                    EXPECT_EQ(CKR_SIGNATURE_INVALID, VerifyInParts(mech, pub, data, bad, 3));
                    ExpectVerifyEnded(sig);
                    continue;
                }
                const Bytes data = RawData(m.padding, k);
                const Bytes sig = cryptotest::RsaSign(pkey, nullptr, m.padding, data);
                ASSERT_EQ(k, sig.size());
                EXPECT_EQ(CKR_OK, Verify(mech, pub, data, sig));
                Bytes s = sig, out(k);
                CK_ULONG len = out.size();
                ASSERT_EQ(CKR_OK, F->C_VerifyRecoverInit(h, &mech, pub));
                ASSERT_EQ(CKR_OK, F->C_VerifyRecover(h, s.data(), s.size(), out.data(), &len));
                EXPECT_EQ(data, Bytes(out.begin(), out.begin() + len));
                Bytes other = data;
                other[5] ^= 0x01;
                EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(mech, pub, other, sig));
                ExpectVerifyEnded(sig);
                // OpenSSL's private key opens what the library encrypted.
                const Bytes secret = m.padding == RSA_PKCS1_PADDING ? Random(k - 11) : data;
                const Bytes encrypted = Crypt(true, mech, pub, secret);
                ASSERT_EQ(k, encrypted.size());
                EXPECT_EQ(secret, cryptotest::RsaCipher(pkey, false, m.padding, encrypted));
            }
            // A PKCS#1 signature whose padding is broken is refused by verify-recover too.
            CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
            const Bytes broken = cryptotest::RsaSign(pkey, nullptr, RSA_NO_PADDING,
                                                     Cat(Bytes{0x00, 0x01, 0x00}, Random(k - 3)));
            Bytes s = broken, out(k);
            CK_ULONG len = out.size();
            ASSERT_EQ(CKR_OK, F->C_VerifyRecoverInit(h, &pkcs, pub));
            EXPECT_EQ(CKR_SIGNATURE_INVALID,
                      F->C_VerifyRecover(h, s.data(), s.size(), out.data(), &len));
            EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                      F->C_VerifyRecover(h, s.data(), s.size(), out.data(), &len));
        }
    }
}

TEST_F(MatrixBench, SecretKeysOnTheHostAndOnTheCardEncryptDecryptAndMacAsOpenSSL)
{
    for (const SecretCase& c : kSecretKeys) {
        for (const bool onToken : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (onToken ? " token" : " session"));
            const Bytes value = Random(c.length);
            const CK_OBJECT_HANDLE key = SecretKey(c.type, value, onToken);
            ASSERT_NE(0u, key);
            const size_t block = c.type == CKK_AES ? 16 : 8;
            // 640 bytes: chained commands and an answer joined from several GET RESPONSE parts.
            const Bytes data = Random(640);
            for (const bool cbc : {false, true}) {
                SCOPED_TRACE(cbc ? "CBC" : "ECB");
                Bytes iv = cbc ? Random(block) : Bytes();
                CK_MECHANISM mech{cbc ? c.cbc : c.ecb, iv.empty() ? nullptr : iv.data(), iv.size()};
                const EVP_CIPHER* cipher = cbc ? c.oCbc() : c.oEcb();
                const Bytes want = Ossl(cipher, value, iv, data, true);
                EXPECT_EQ(want, Crypt(true, mech, key, data));
                EXPECT_EQ(want, CryptInParts(true, mech, key, data, 11));
                EXPECT_EQ(data, Crypt(false, mech, key, want));
                EXPECT_EQ(data, CryptInParts(false, mech, key, want, 12));
            }
            for (CK_MECHANISM_TYPE m : c.macs) {
                SCOPED_TRACE(m);
                CK_ULONG sixteen = 16;
                CK_MECHANISM mech{m, nullptr, 0};
                if (m == CKM_AES_MAC_GENERAL)
                    mech = {m, &sixteen, sizeof sixteen};
                const Bytes want = onToken ? CardMac(c, m, value, data) : HostMac(m, value, data);
                const Bytes mac = Sign(mech, key, data);
                EXPECT_EQ(want, mac);
                EXPECT_EQ(mac, SignInParts(mech, key, data, static_cast<unsigned>(m)));
                EXPECT_EQ(CKR_OK, Verify(mech, key, data, want));
                EXPECT_EQ(CKR_OK, VerifyInParts(mech, key, data, want, 5));
                Bytes bad = want;
                bad[0] ^= 0x80;
                EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(mech, key, data, bad));
                ExpectVerifyEnded(want);
            }
            if (c.type == CKK_AES)
                continue;
            // HMACs with DES keys: computed on the host with a session key's value; a card key
            // has no keyed digest on the card, so the signature is refused.
            for (const auto& hm : kHmacs) {
                SCOPED_TRACE(hm.type);
                CK_MECHANISM mech{hm.type, nullptr, 0};
                if (onToken) {
                    Bytes in = data, out(64);
                    CK_ULONG len = out.size();
                    ASSERT_EQ(CKR_OK, F->C_SignInit(h, &mech, key));
                    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED,
                              F->C_Sign(h, in.data(), in.size(), out.data(), &len));
                    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                              F->C_Sign(h, in.data(), in.size(), out.data(), &len));
                    continue;
                }
                Bytes want(EVP_MAX_MD_SIZE);
                unsigned int wantLen = 0;
                HMAC(hm.md(), value.data(), static_cast<int>(value.size()), data.data(),
                     data.size(), want.data(), &wantLen);
                want.resize(wantLen);
                EXPECT_EQ(want, Sign(mech, key, data));
                EXPECT_EQ(want, SignInParts(mech, key, data, wantLen));
                EXPECT_EQ(CKR_OK, VerifyInParts(mech, key, data, want, 9));
                Bytes bad = want;
                bad[wantLen - 1] ^= 0x01;
                EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(mech, key, data, bad));
                ExpectVerifyEnded(want);
            }
        }
    }
}

TEST_F(MatrixBench, DigestsEqualOpenSSLsInOneAndInRandomlySplitParts)
{
    for (const size_t length : {1UL, 64UL, 1000UL, 4097UL}) {
        const Bytes data = Random(length);
        for (const auto& d : kDigests) {
            SCOPED_TRACE(std::to_string(d.type) + "/" + std::to_string(length));
            Bytes want(EVP_MD_get_size(d.md()));
            unsigned int wantLen = 0;
            EVP_Digest(data.data(), data.size(), want.data(), &wantLen, d.md(), nullptr);
            CK_MECHANISM mech{d.type, nullptr, 0};
            Bytes in = data, got(want.size());
            CK_ULONG len = got.size();
            ASSERT_EQ(CKR_OK, F->C_DigestInit(h, &mech));
            ASSERT_EQ(CKR_OK, F->C_Digest(h, in.data(), in.size(), got.data(), &len));
            EXPECT_EQ(want, got);
            ASSERT_EQ(CKR_OK, F->C_DigestInit(h, &mech));
            size_t at = 0;
            for (size_t n :
                 matrixtest::RandomSplits(in.size(), static_cast<unsigned>(length), 300)) {
                ASSERT_EQ(CKR_OK, F->C_DigestUpdate(h, in.data() + at, n));
                at += n;
            }
            std::fill(got.begin(), got.end(), 0);
            len = got.size();
            ASSERT_EQ(CKR_OK, F->C_DigestFinal(h, got.data(), &len));
            EXPECT_EQ(want, got);
        }
    }
}

// The vendor mechanism with a card key is the card's internal authentication: without a
// parameter the key's own ECB of the input I; with diversification data (D, or the 24 bytes
// D || not D || D) the card encrypts I under the key diversified by D, E_K(D) || E_K(not D), as a
// two-key triple DES.
TEST_F(MatrixBench, TheDiversifyingMechanismWithTokenDesKeysEqualsTheOpenSSLConstruction)
{
    const struct {
        CK_KEY_TYPE type;
        size_t length;
        const EVP_CIPHER* (*ecb)();
    } keys[] = {{CKK_DES, 8, EVP_des_ecb}, {CKK_DES3, 24, EVP_des_ede3_ecb}};
    for (const auto& c : keys) {
        SCOPED_TRACE(c.length);
        const Bytes value = Random(c.length);
        const CK_OBJECT_HANDLE key = SecretKey(c.type, value, true);
        ASSERT_NE(0u, key);
        const Bytes input = Random(8), d = Random(8);
        Bytes inverse = d;
        for (auto& b : inverse)
            b ^= 0xFF;
        CK_MECHANISM plain{CKM_ZET_DIVERSIFIED_ENC, nullptr, 0};
        EXPECT_EQ(Ossl(c.ecb(), value, {}, input, true), Crypt(true, plain, key, input));
        const Bytes derived =
            Cat(Ossl(c.ecb(), value, {}, d, true), Ossl(c.ecb(), value, {}, inverse, true));
        const Bytes want = Ossl(EVP_des_ede_ecb(), derived, {}, input, true);
        for (Bytes parameter : {d, Cat(Cat(d, inverse), d)}) {
            SCOPED_TRACE(parameter.size());
            CK_MECHANISM diversified{CKM_ZET_DIVERSIFIED_ENC, parameter.data(), parameter.size()};
            EXPECT_EQ(want, Crypt(true, diversified, key, input));
        }
        // The operator's store holds 1,024 bytes; the mechanism only encrypts.
        Bytes big(1025, 0x5A);
        CK_MECHANISM tooLong{CKM_ZET_DIVERSIFIED_ENC, big.data(), big.size()};
        EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, F->C_EncryptInit(h, &tooLong, key));
        EXPECT_EQ(CKR_MECHANISM_INVALID, F->C_DecryptInit(h, &plain, key));
    }
}

TEST_F(MatrixBench, GeneratedSecretKeysHaveTheirLengthsAndEncryptAsOpenSSLWithTheirValue)
{
    const struct {
        CK_MECHANISM_TYPE gen;
        CK_KEY_TYPE type;
        size_t length;
        CK_MECHANISM_TYPE ecb;
        const EVP_CIPHER* (*cipher)();
    } cases[] = {{CKM_DES_KEY_GEN, CKK_DES, 8, CKM_DES_ECB, EVP_des_ecb},
                 {CKM_DES2_KEY_GEN, CKK_DES2, 16, CKM_DES3_ECB, EVP_des_ede_ecb},
                 {CKM_DES3_KEY_GEN, CKK_DES3, 24, CKM_DES3_ECB, EVP_des_ede3_ecb},
                 {CKM_AES_KEY_GEN, CKK_AES, 32, CKM_AES_ECB, EVP_aes_256_ecb}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gen);
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_ULONG length = c.length;
        std::vector<CK_ATTRIBUTE> t = {{CKA_TOKEN, &no, 1},
                                       {CKA_PRIVATE, &no, 1},
                                       {CKA_ENCRYPT, &yes, 1},
                                       {CKA_DECRYPT, &yes, 1}};
        if (c.type == CKK_AES)
            t.push_back({CKA_VALUE_LEN, &length, sizeof length});
        CK_MECHANISM gen{c.gen, nullptr, 0};
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(CKR_OK, F->C_GenerateKey(h, &gen, t.data(), t.size(), &key));
        CK_KEY_TYPE type = 0;
        CK_ATTRIBUTE a{CKA_KEY_TYPE, &type, sizeof type};
        ASSERT_EQ(CKR_OK, F->C_GetAttributeValue(h, key, &a, 1));
        EXPECT_EQ(c.type, type);
        const Bytes value = Attribute(key, CKA_VALUE);
        ASSERT_EQ(c.length, value.size());
        EXPECT_NE(Bytes(c.length, 0), value);
        CK_MECHANISM ecb{c.ecb, nullptr, 0};
        const Bytes data = Random(64);
        EXPECT_EQ(Ossl(c.cipher(), value, {}, data, true), Crypt(true, ecb, key, data));
    }
}

} // namespace
