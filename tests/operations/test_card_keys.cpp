// The operators with token keys on the simulated card: RSA signatures of every mechanism with
// 1024- and 2048-bit card keys checked by OpenSSL, RSA decryption on the card with the padding
// cases, DES and AES with card keys against OpenSSL, the vendor mechanism's internal
// authentication, MACs and sign-recover, the verification around every card operation and the
// secure messaging of an unwrap.
#include <openssl/rsa.h>

#include "OperatorsFixture.h"
#include "card/OpenSslRsa.h"
#include "crypto/OpenSslRsaKey.h"
#include "operations/Decryptor.h"
#include "operations/Encryptor.h"
#include "operations/Signer.h"
#include "operations/Verifier.h"

namespace {

struct SignCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* (*md)(); // null: the data is signed as it is
};
const SignCase kSignCases[] = {
    {"RSA_PKCS", CKM_RSA_PKCS, nullptr},
    {"RSA_X_509", CKM_RSA_X_509, nullptr},
    {"MD5_RSA_PKCS", CKM_MD5_RSA_PKCS, EVP_md5},
    {"SHA1_RSA_PKCS", CKM_SHA1_RSA_PKCS, EVP_sha1},
    {"SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS, EVP_sha256},
    {"SHA384_RSA_PKCS", CKM_SHA384_RSA_PKCS, EVP_sha384},
    {"SHA512_RSA_PKCS", CKM_SHA512_RSA_PKCS, EVP_sha512},
};

class CardKeys : public OperatorsOnSimulator {
protected:
    CSigner signer{*session};
    CVerifier verifier{*session};
    CDecryptor decryptor{*session};
    CEncryptor encryptor{*session};
    std::mt19937 rng{2110};

    Bytes Sign(CK_OBJECT_HANDLE key, CK_MECHANISM* m, Bytes data)
    {
        signer.Init(key, 0, false, m);
        Bytes out(512);
        unsigned long len = out.size();
        signer.Sign(data.data(), data.size(), out.data(), &len);
        signer.Finish();
        out.resize(len);
        return out;
    }
    Bytes SignInParts(CK_OBJECT_HANDLE key, CK_MECHANISM* m, Bytes data)
    {
        signer.Init(key, 0, false, m);
        const size_t third = data.size() / 3;
        signer.SignUpdate(data.data(), third);
        signer.SignUpdate(data.data() + third, data.size() - third);
        Bytes out(512);
        unsigned long len = out.size();
        signer.SignFinal(out.data(), &len);
        out.resize(len);
        return out;
    }
    // What OpenSSL's public operation must give for a signature of data.
    static Bytes ExpectedBlock(const SignCase& c, size_t k, const Bytes& data)
    {
        if (c.mechanism == CKM_RSA_X_509)
            return Cat(Bytes(k - data.size(), 0), data);
        if (c.md == nullptr)
            return Pkcs1Block(k, data);
        return Pkcs1Block(k, DigestInfo(c.md(), OpenSslDigest(c.md(), data)));
    }
    CK_RV Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, Bytes in, Bytes& out,
                  bool unwrap = false)
    {
        Mechanism m(type);
        decryptor.Init(key, in.size(), &m, unwrap);
        out.assign(512, 0);
        unsigned long len = out.size();
        const CK_RV rv = CodeOf([&] { decryptor.Decrypt(in.data(), in.size(), out.data(), &len); });
        if (rv == CKR_OK) {
            out.resize(len);
            decryptor.Finish();
        }
        return rv;
    }
    // The INS and P1 of every command the card saw since the log was cleared.
    std::vector<std::pair<uint8_t, uint8_t>> Commands()
    {
        std::vector<std::pair<uint8_t, uint8_t>> out;
        for (const auto& e : card->apduLog())
            if (e.command.size() >= 4)
                out.emplace_back(e.command[1], e.command[2]);
        return out;
    }
};

TEST_F(CardKeys, SignaturesOfEveryMechanismVerifyWithOpenSsl)
{
    unsigned short number = 0x0201;
    for (unsigned long k : {128ul, 256ul}) {
        const RsaPair key = CardRsaKey(number++, k);
        ASSERT_EQ(key.n.size(), k);
        for (const SignCase& c : kSignCases) {
            SCOPED_TRACE(testing::Message() << c.name << " " << k * 8);
            Bytes data = RandomBytes(rng, c.mechanism == CKM_RSA_X_509 ? k - 1 : 100);
            Mechanism m(c.mechanism);
            const int before = token->verifications;
            const Bytes sig = Sign(key.privateKey, &m, data);
            ASSERT_EQ(sig.size(), k);
            EXPECT_EQ(RsaPublic(key.n, key.e, sig), ExpectedBlock(c, k, data));
            // The private key's card operation ran with the token verified, and unverified after.
            EXPECT_EQ(token->verifications, before + 1);
            EXPECT_EQ(token->unverifications, token->verifications);
            // The host verifier takes it, in one part and (digest mechanisms) in several.
            verifier.Init(key.publicKey, k, &m);
            Bytes s = sig;
            EXPECT_EQ(CodeOf([&] { verifier.Verify(data.data(), data.size(), s.data(), k); }),
                      CKR_OK);
            verifier.Finish();
            if (c.md != nullptr) {
                EXPECT_EQ(SignInParts(key.privateKey, &m, data), sig);
                // An 8-byte parameter goes to the card; it is no part of what is signed.
                Mechanism withParameter(c.mechanism, RandomBytes(rng, 8));
                EXPECT_EQ(Sign(key.privateKey, &withParameter, data), sig);
                EXPECT_EQ(SignInParts(key.privateKey, &withParameter, data), sig);
            }
        }
    }
    EXPECT_EQ(reader.openTransactions, 0);
}

TEST_F(CardKeys, DataLengthsAtTheEdgeOfTheModulus)
{
    Mechanism pkcs(CKM_RSA_PKCS), raw(CKM_RSA_X_509);
    // CKM_RSA_PKCS: k - 11 bytes sign (eight FF bytes), k - 10 are refused and end the operation.
    unsigned short number = 0x020A;
    for (unsigned long k : {128ul, 256ul}) {
        SCOPED_TRACE(k);
        const RsaPair sized = CardRsaKey(number++, k);
        const Bytes longest = RandomBytes(rng, k - 11);
        EXPECT_EQ(RsaPublic(sized.n, sized.e, Sign(sized.privateKey, &pkcs, longest)),
                  Pkcs1Block(k, longest));
        signer.Init(sized.privateKey, k, false, &pkcs);
        Bytes tooLong = RandomBytes(rng, k - 10), sig(k);
        unsigned long len = sig.size();
        EXPECT_EQ(CodeOf([&] { signer.Sign(tooLong.data(), k - 10, sig.data(), &len); }),
                  CKR_DATA_LEN_RANGE);
        EXPECT_FALSE(signer.IsActive());
    }
    const RsaPair key = CardRsaKey(0x0203, 128);
    Bytes tooLong = RandomBytes(rng, 118), out(128);
    unsigned long len = out.size();
    // Raw: a shorter value is zero-extended on the left; the modulus itself is refused.
    const Bytes shortValue = RandomBytes(rng, 20);
    EXPECT_EQ(RsaPublic(key.n, key.e, Sign(key.privateKey, &raw, shortValue)),
              Cat(Bytes(108, 0), shortValue));
    signer.Init(key.privateKey, 128, false, &raw);
    Bytes modulus = key.n;
    len = out.size();
    EXPECT_EQ(CodeOf([&] { signer.Sign(modulus.data(), 128, out.data(), &len); }),
              CKR_DATA_INVALID);
    // A length query answers the modulus length and keeps the operation; no card command runs.
    signer.Init(key.privateKey, 128, false, &pkcs);
    card->setApduLog(true);
    card->clearApduLog();
    len = 0;
    EXPECT_EQ(CodeOf([&] { signer.Sign(tooLong.data(), 10, nullptr, &len); }), CKR_OK);
    EXPECT_EQ(len, 128u);
    EXPECT_TRUE(signer.IsActive());
    for (const auto& c : Commands())
        EXPECT_NE(c.first, 0x2A);
    // The unhashed mechanisms take no updates.
    Bytes part(4, 1);
    EXPECT_EQ(CodeOf([&] { signer.SignUpdate(part.data(), 4); }), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(CodeOf([&] { signer.SignFinal(out.data(), &len); }), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CardKeys, KeysWithoutACardKeyObject)
{
    // A session key has no private key on the card: refused before any card command.
    testutil::OpenSslRsaKey rsa(1024);
    const CK_OBJECT_HANDLE sessionKey = SessionPrivateKey(rsa.n);
    card->setApduLog(true);
    card->clearApduLog();
    Bytes out;
    EXPECT_EQ(Decrypt(sessionKey, CKM_RSA_X_509, Bytes(128, 0), out), CKR_KEY_HANDLE_INVALID);
    Mechanism sha(CKM_SHA256_RSA_PKCS);
    signer.Init(sessionKey, 128, false, &sha);
    Bytes data(10, 1), sig(128);
    unsigned long len = sig.size();
    EXPECT_EQ(CodeOf([&] { signer.Sign(data.data(), data.size(), sig.data(), &len); }),
              CKR_KEY_HANDLE_INVALID);
    EXPECT_TRUE(Commands().empty());
    // A token key whose key object the card does not have: the card's refusal ends the
    // operation, and the token is unverified all the same.
    const RsaPair key = CardRsaKey(0x0204, 128);
    auto* ghost = new CRSAPrivateKeyPKCSObject(true, token.get());
    Set(*ghost, CKA_MODULUS, key.n);
    SetBool(*ghost, CKA_PRIVATE, true);
    SetBool(*ghost, CKA_SIGN, true);
    ghost->SetTokenId(*new BaseObjectId(0x0210, IObjectId::SCOPE_PRIVATE, ""));
    const CK_OBJECT_HANDLE ghostHandle = token->ObjectCollection().AddHandleElement(ghost);
    signer.Init(ghostHandle, 128, false, &sha);
    len = sig.size();
    EXPECT_EQ(CodeOf([&] { signer.Sign(data.data(), data.size(), sig.data(), &len); }),
              CKR_DEVICE_ERROR);
    EXPECT_FALSE(signer.IsActive());
    EXPECT_EQ(token->unverifications, token->verifications);
    EXPECT_EQ(reader.openTransactions, 0);
}

TEST_F(CardKeys, DecryptionOnTheCardWithThePaddingCases)
{
    const RsaPair key = CardRsaKey(0x0205, 128);
    // OpenSSL's PKCS #1 encryption decrypts to the message.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    OSSL_PARAM params[3];
    Bytes n = key.n, e = key.e;
    std::reverse(n.begin(), n.end()); // OSSL_PARAM BIGNUMs are native-endian
    std::reverse(e.begin(), e.end());
    params[0] = OSSL_PARAM_construct_BN("n", n.data(), n.size());
    params[1] = OSSL_PARAM_construct_BN("e", e.data(), e.size());
    params[2] = OSSL_PARAM_construct_end();
    EVP_PKEY* pub = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pub, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(ctx);
    const Bytes message = RandomBytes(rng, 40);
    ctx = EVP_PKEY_CTX_new(pub, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes cipher(128);
    size_t cipherLen = cipher.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &cipherLen, message.data(), message.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    Bytes out;
    EXPECT_EQ(Decrypt(key.privateKey, CKM_RSA_PKCS, cipher, out), CKR_OK);
    EXPECT_EQ(out, message);
    EXPECT_EQ(token->unverifications, token->verifications);
    EXPECT_GE(token->verifications, 1);

    // A length query decrypts and answers the message length; the operation stays.
    Mechanism pkcs(CKM_RSA_PKCS);
    decryptor.Init(key.privateKey, 128, &pkcs, false);
    unsigned long len = 0;
    EXPECT_EQ(CodeOf([&] { decryptor.Decrypt(cipher.data(), 128, nullptr, &len); }), CKR_OK);
    EXPECT_EQ(len, 40u);
    EXPECT_TRUE(decryptor.IsActive());
    decryptor.Finish();
    // Ciphertexts one byte short or long.
    for (size_t size : {127u, 129u})
        EXPECT_EQ(Decrypt(key.privateKey, CKM_RSA_PKCS, Bytes(size, 1), out),
                  CKR_ENCRYPTED_DATA_LEN_RANGE);

    // Blocks made with the raw public operation: each fault of the padding is the same answer.
    auto sealed = [&](const Bytes& block) { return RsaPublic(key.n, key.e, block); };
    const struct {
        const char* name;
        Bytes block;
        CK_RV rv;
        size_t length;
    } blocks[] = {
        {"sevenPaddingBytes", Cat(hexBytes("00020101010101010100"), Bytes(118, 9)),
         CKR_ENCRYPTED_DATA_INVALID, 0},
        {"noSeparator", Cat(hexBytes("0002"), Bytes(126, 0x11)), CKR_ENCRYPTED_DATA_INVALID, 0},
        {"typeOne", Cat(hexBytes("0001FFFFFFFFFFFFFFFF00"), Bytes(117, 9)),
         CKR_ENCRYPTED_DATA_INVALID, 0},
        {"leadingByte", Cat(hexBytes("0102"), Bytes(126, 0x11)), CKR_ENCRYPTED_DATA_INVALID, 0},
        {"separatorLast", Cat(hexBytes("0002"), Cat(Bytes(125, 0x22), Bytes(1, 0))), CKR_OK, 0},
        {"eightPaddingBytes", Cat(hexBytes("00020101010101010101 00"), Bytes(117, 9)), CKR_OK, 117},
    };
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(Decrypt(key.privateKey, CKM_RSA_PKCS, sealed(b.block), out), b.rv);
        if (b.rv == CKR_OK) {
            EXPECT_EQ(out.size(), b.length);
        }
        EXPECT_FALSE(decryptor.IsActive());
    }
    // Raw decryption gives all k bytes, leading zeros included; a value not below the modulus
    // never reaches the card.
    const Bytes small = Cat(Bytes(100, 0), RandomBytes(rng, 28));
    EXPECT_EQ(Decrypt(key.privateKey, CKM_RSA_X_509, sealed(small), out), CKR_OK);
    EXPECT_EQ(out, small);
    EXPECT_EQ(Decrypt(key.privateKey, CKM_RSA_X_509, key.n, out), CKR_ENCRYPTED_DATA_INVALID);
    // Parameters of the RSA mechanisms: up to 16 bytes.
    Mechanism sixteen(CKM_RSA_PKCS, Bytes(16, 1)), seventeen(CKM_RSA_PKCS, Bytes(17, 1));
    EXPECT_EQ(CodeOf([&] { decryptor.Init(key.privateKey, 128, &sixteen, false); }), CKR_OK);
    decryptor.Finish();
    EXPECT_EQ(CodeOf([&] { decryptor.Init(key.privateKey, 128, &seventeen, false); }),
              CKR_MECHANISM_PARAM_INVALID);
}

// A key's use is checked when the data come, not only when the operation starts: a key whose
// CKA_DECRYPT turned FALSE between the start and the data decrypts nothing and the card is not
// asked (as an encryption whose key lost CKA_ENCRYPT); allowed again, it decrypts.
TEST_F(CardKeys, AKeyThatLostItsDecryptUseMeanwhileDecryptsNothing)
{
    const RsaPair rsa = CardRsaKey(0x0205, 128);
    const Bytes aesValue = RandomBytes(rng, 16), desValue = RandomBytes(rng, 8);
    const Bytes rsaBlock = Cat(Bytes(1, 0), RandomBytes(rng, 127));
    const Bytes aesPlain = RandomBytes(rng, 16), desPlain = RandomBytes(rng, 8);
    const struct {
        const char* what;
        CK_OBJECT_HANDLE key;
        bool tokenKey;
        CK_MECHANISM_TYPE mechanism;
        Bytes cipher, plain;
    } cases[] = {
        {"RSA key on the card", rsa.privateKey, true, CKM_RSA_X_509,
         RsaPublic(rsa.n, rsa.e, rsaBlock), rsaBlock},
        {"AES key on the card", CardSecretKey(0x0313, aesValue, CKK_AES), true, CKM_AES_ECB,
         OpenSslCipher(EVP_aes_128_ecb(), aesValue, {}, aesPlain, true), aesPlain},
        {"DES session key", SessionSecretKey(desValue, CKK_DES), false, CKM_DES_ECB,
         OpenSslCipher(EVP_des_ecb(), desValue, {}, desPlain, true), desPlain},
    };
    card->setApduLog(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CHandleCollection& objects = c.tokenKey ? token->ObjectCollection() : session->Objects();
        auto* object = static_cast<CPKCSObject*>(objects.GetElementWithRefNoLock(c.key));
        ASSERT_NE(object, nullptr);
        Mechanism m(c.mechanism);
        decryptor.Init(c.key, c.cipher.size() * 8, &m, false);
        SetBool(*object, CKA_DECRYPT, false);
        card->clearApduLog();
        Bytes in = c.cipher, out(c.cipher.size());
        unsigned long len = out.size();
        EXPECT_EQ(CodeOf([&] { decryptor.Decrypt(in.data(), in.size(), out.data(), &len); }),
                  CKR_KEY_FUNCTION_NOT_PERMITTED);
        EXPECT_FALSE(decryptor.IsActive());
        for (const auto& command : Commands())
            EXPECT_NE(command.first, 0x2A) << "a card operation for a key that may not decrypt";
        SetBool(*object, CKA_DECRYPT, true);
        Bytes plain;
        EXPECT_EQ(Decrypt(c.key, c.mechanism, c.cipher, plain), CKR_OK);
        EXPECT_EQ(plain, c.plain);
    }
}

// For an unwrap every card operation runs inside secure messaging, ended also when the card
// refuses the operation.
TEST_F(CardKeys, AnUnwrapDecryptsInsideSecureMessaging)
{
    const RsaPair key = CardRsaKey(0x0206, 128);
    const Bytes block = Cat(Bytes(1, 0), RandomBytes(rng, 127));
    const Bytes sealed = RsaPublic(key.n, key.e, block);
    card->setApduLog(true);
    card->clearApduLog();
    Bytes out;
    ASSERT_EQ(Decrypt(key.privateKey, CKM_RSA_X_509, sealed, out, true), CKR_OK);
    EXPECT_EQ(out, block);
    auto commands = Commands();
    auto at = [&](uint8_t ins, uint8_t p1) {
        return std::find(commands.begin(), commands.end(), std::make_pair(ins, p1)) -
               commands.begin();
    };
    const auto open = at(0x86, 0x00), decrypt = at(0x2A, 0x80), close = at(0x86, 0xFF);
    EXPECT_LT(open, decrypt);
    EXPECT_LT(decrypt, close);
    EXPECT_LT(close, static_cast<long>(commands.size()));
    EXPECT_FALSE(card->model().smOpen());

    card->clearApduLog();
    card->injectStatus(0x2A, 1, 0x6A80);
    EXPECT_NE(Decrypt(key.privateKey, CKM_RSA_X_509, sealed, out, true), CKR_OK);
    EXPECT_FALSE(decryptor.IsActive());
    commands = Commands();
    EXPECT_LT(at(0x86, 0xFF), static_cast<long>(commands.size()));
    EXPECT_FALSE(card->model().smOpen());
    // Without the unwrap flag there is no secure messaging.
    card->clearApduLog();
    ASSERT_EQ(Decrypt(key.privateKey, CKM_RSA_X_509, sealed, out, false), CKR_OK);
    commands = Commands();
    EXPECT_EQ(at(0x86, 0x00), static_cast<long>(commands.size()));
}

// Encryption with a token public key is the card's public-key operation on a block padded on
// the host; the card's private key takes it back. A public key needs no verification.
TEST_F(CardKeys, TokenPublicKeysEncryptOnTheCard)
{
    const RsaPair key = CardRsaKey(0x0209, 128);
    auto* pub = new CRSAPublicKeyPKCSObject(true, token.get());
    Set(*pub, CKA_MODULUS, key.n);
    SetBool(*pub, CKA_PRIVATE, false);
    SetBool(*pub, CKA_ENCRYPT, true);
    pub->SetTokenType(TOKEN_OBJECT_PUBLIC_KEY);
    pub->SetTokenId(*new BaseObjectId(0x0109, IObjectId::SCOPE_PUBLIC, ""));
    const CK_OBJECT_HANDLE publicKey = token->ObjectCollection().AddHandleElement(pub);
    const Bytes message = RandomBytes(rng, 60);
    Mechanism pkcs(CKM_RSA_PKCS);
    card->setApduLog(true);
    card->clearApduLog();
    const int before = token->verifications;
    encryptor.Init(publicKey, 128, &pkcs);
    Bytes in = message, cipher(128);
    unsigned long len = cipher.size();
    encryptor.Encrypt(in.data(), in.size(), cipher.data(), &len);
    encryptor.Finish();
    ASSERT_EQ(len, 128u);
    EXPECT_EQ(token->verifications, before);
    auto commands = Commands();
    EXPECT_NE(
        std::find(commands.begin(), commands.end(), std::make_pair(uint8_t(0x2A), uint8_t(0x82))),
        commands.end());
    Bytes out;
    EXPECT_EQ(Decrypt(key.privateKey, CKM_RSA_PKCS, cipher, out), CKR_OK);
    EXPECT_EQ(out, message);
}

// An unwrap with a symmetric card key runs inside secure messaging as well.
TEST_F(CardKeys, AnUnwrapWithACardAesKey)
{
    const Bytes value = RandomBytes(rng, 16);
    const CK_OBJECT_HANDLE key = CardSecretKey(0x0313, value, CKK_AES);
    const Bytes plain = RandomBytes(rng, 32);
    Bytes cipher = OpenSslCipher(EVP_aes_128_ecb(), value, {}, plain, true), out(64);
    Mechanism ecb(CKM_AES_ECB);
    card->setApduLog(true);
    card->clearApduLog();
    decryptor.Init(key, 16, &ecb, true);
    unsigned long len = out.size();
    decryptor.Decrypt(cipher.data(), cipher.size(), out.data(), &len);
    decryptor.Finish();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
    const auto commands = Commands();
    auto at = [&](uint8_t ins, uint8_t p1) {
        return std::find(commands.begin(), commands.end(), std::make_pair(ins, p1)) -
               commands.begin();
    };
    EXPECT_LT(at(0x86, 0x00), at(0x2A, 0x80));
    EXPECT_LT(at(0x2A, 0x80), at(0x86, 0xFF));
    EXPECT_LT(at(0x86, 0xFF), static_cast<long>(commands.size()));
    EXPECT_FALSE(card->model().smOpen());
}

struct CardCipher {
    const char* name;
    CK_KEY_TYPE keyType;
    size_t keyLen;
    CK_MECHANISM_TYPE ecb, cbc;
    size_t block;
    const EVP_CIPHER* (*ecbCipher)();
    const EVP_CIPHER* (*cbcCipher)();
};

TEST_F(CardKeys, SymmetricCardKeysAgreeWithOpenSsl)
{
    const CardCipher ciphers[] = {
        {"DES", CKK_DES, 8, CKM_DES_ECB, CKM_DES_CBC, 8, EVP_des_ecb, EVP_des_cbc},
        {"DES2", CKK_DES2, 16, CKM_DES3_ECB, CKM_DES3_CBC, 8, EVP_des_ede_ecb, EVP_des_ede_cbc},
        {"DES3", CKK_DES3, 24, CKM_DES3_ECB, CKM_DES3_CBC, 8, EVP_des_ede3_ecb, EVP_des_ede3_cbc},
        {"AES128", CKK_AES, 16, CKM_AES_ECB, CKM_AES_CBC, 16, EVP_aes_128_ecb, EVP_aes_128_cbc},
    };
    unsigned short number = 0x0301;
    for (const CardCipher& c : ciphers) {
        SCOPED_TRACE(c.name);
        const Bytes value = RandomBytes(rng, c.keyLen);
        const CK_OBJECT_HANDLE key = CardSecretKey(number++, value, c.keyType);
        const Bytes plain = RandomBytes(rng, 4 * c.block), iv = RandomBytes(rng, c.block);
        for (bool cbc : {false, true}) {
            Mechanism m(cbc ? c.cbc : c.ecb, cbc ? iv : Bytes());
            const Bytes expected = OpenSslCipher(cbc ? c.cbcCipher() : c.ecbCipher(), value,
                                                 cbc ? iv : Bytes(), plain, true);
            Bytes in = plain, out(256);
            unsigned long len = out.size();
            encryptor.Init(key, c.keyLen, &m);
            encryptor.Encrypt(in.data(), in.size(), out.data(), &len);
            encryptor.Finish();
            EXPECT_EQ(Bytes(out.begin(), out.begin() + len), expected) << cbc;
            // Decryption on the card in two updates of uneven size.
            Bytes back;
            Bytes cipher = expected;
            decryptor.Init(key, c.keyLen, &m, false);
            for (size_t from : {size_t(0), c.block + 3}) {
                const size_t to = from == 0 ? c.block + 3 : cipher.size();
                len = out.size();
                decryptor.DecryptUpdate(cipher.data() + from, to - from, out.data(), &len);
                back.insert(back.end(), out.begin(), out.begin() + len);
            }
            len = out.size();
            decryptor.DecryptFinal(out.data(), &len);
            EXPECT_EQ(back, plain) << cbc;
        }
    }
    EXPECT_EQ(token->unverifications, token->verifications);
    EXPECT_EQ(reader.openTransactions, 0);
}

// The vendor mechanism with a card key is the card's internal authentication, with or without
// diversification data.
TEST_F(CardKeys, TheDiversifiedMechanismUsesInternalAuthentication)
{
    const Bytes value = RandomBytes(rng, 8);
    const CK_OBJECT_HANDLE key = CardSecretKey(0x0310, value, CKK_DES);
    const Bytes challenge = RandomBytes(rng, 8), diversification = RandomBytes(rng, 8);
    card->setApduLog(true);
    card->clearApduLog();
    Mechanism plain(CKM_ZET_DIVERSIFIED_ENC);
    Bytes in = challenge, out(64);
    unsigned long len = out.size();
    encryptor.Init(key, 8, &plain);
    encryptor.Encrypt(in.data(), in.size(), out.data(), &len);
    encryptor.Finish();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len),
              OpenSslCipher(EVP_des_ecb(), value, {}, challenge, true));
    auto commands = Commands();
    EXPECT_NE(
        std::find(commands.begin(), commands.end(), std::make_pair(uint8_t(0x88), uint8_t(0))),
        commands.end());
    // With diversification data the card encrypts the challenge under the key diversified by
    // the diversification data.
    Bytes inverse = diversification;
    for (auto& b : inverse)
        b ^= 0xFF;
    const Bytes derived = Cat(OpenSslCipher(EVP_des_ecb(), value, {}, diversification, true),
                              OpenSslCipher(EVP_des_ecb(), value, {}, inverse, true));
    Mechanism diversified(CKM_ZET_DIVERSIFIED_ENC, diversification);
    len = out.size();
    encryptor.Init(key, 8, &diversified);
    encryptor.Encrypt(in.data(), in.size(), out.data(), &len);
    encryptor.Finish();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len),
              OpenSslCipher(EVP_des_ede_ecb(), derived, {}, challenge, true));
}

TEST_F(CardKeys, MacsWithCardKeys)
{
    const Bytes desValue = RandomBytes(rng, 16), aesValue = RandomBytes(rng, 16);
    const CK_OBJECT_HANDLE des = CardSecretKey(0x0311, desValue, CKK_DES2);
    const CK_OBJECT_HANDLE aes = CardSecretKey(0x0312, aesValue, CKK_AES);
    for (auto c : {std::make_pair(des, CKM_DES3_MAC), std::make_pair(aes, CKM_AES_MAC)}) {
        SCOPED_TRACE(c.second);
        Mechanism m(c.second);
        Bytes data = RandomBytes(rng, 32), out(16);
        unsigned long len = out.size();
        signer.Init(c.first, 16, false, &m);
        signer.Sign(data.data(), data.size(), out.data(), &len);
        signer.Finish();
        EXPECT_EQ(len, 8u);
        // The card computes it again for the verification; another MAC is invalid.
        verifier.Init(c.first, 16, &m);
        EXPECT_EQ(CodeOf([&] { verifier.Verify(data.data(), data.size(), out.data(), 8); }),
                  CKR_OK);
        verifier.Finish();
        out[3] ^= 1;
        verifier.Init(c.first, 16, &m);
        EXPECT_EQ(CodeOf([&] { verifier.Verify(data.data(), data.size(), out.data(), 8); }),
                  CKR_SIGNATURE_INVALID);
    }
    // An HMAC with a card key: the card computes none; refused before any card command.
    card->setApduLog(true);
    card->clearApduLog();
    Mechanism hmac(CKM_SHA256_HMAC);
    signer.Init(aes, 16, false, &hmac);
    Bytes data(8, 1), out(32);
    unsigned long len = out.size();
    EXPECT_EQ(CodeOf([&] { signer.Sign(data.data(), data.size(), out.data(), &len); }),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(Commands().empty());
    EXPECT_FALSE(signer.IsActive());
}

TEST_F(CardKeys, SignRecoverWithACardKey)
{
    const RsaPair key = CardRsaKey(0x0207, 128);
    CSignRecover signRecover(*session);
    CVerifyRecover verifyRecover(*session);
    const Bytes data = RandomBytes(rng, 30);
    Mechanism pkcs(CKM_RSA_PKCS);
    signRecover.Init(key.privateKey, 128, false, &pkcs);
    Bytes in = data, sig(128);
    unsigned long len = sig.size();
    signRecover.SignRecover(in.data(), in.size(), sig.data(), &len);
    signRecover.Finish();
    ASSERT_EQ(len, 128u);
    EXPECT_EQ(RsaPublic(key.n, key.e, sig), Pkcs1Block(128, data));
    verifyRecover.Init(key.publicKey, 128, &pkcs);
    Bytes back(128);
    len = back.size();
    verifyRecover.VerifyRecover(back.data(), &len, sig.data(), sig.size());
    verifyRecover.Finish();
    EXPECT_EQ(Bytes(back.begin(), back.begin() + len), data);
    // Sign-recover takes no part in the signing bracket: a signing operation may run beside it.
    Mechanism sha(CKM_SHA1_RSA_PKCS);
    signer.Init(key.privateKey, 128, false, &sha);
    EXPECT_EQ(CodeOf([&] { signRecover.Init(key.privateKey, 128, false, &pkcs); }), CKR_OK);
    signRecover.Finish();
    signer.Finish();
    // In FIPS mode it is refused.
    token->SetFIPSModeForTest(true);
    EXPECT_EQ(CodeOf([&] { signRecover.Init(key.privateKey, 128, false, &pkcs); }),
              CKR_MECHANISM_INVALID);
    EXPECT_FALSE(signRecover.IsActive());
}

// In FIPS mode the card receives the bare SHA-1 or MD5 digest (the card builds the block);
// the other mechanisms are padded on the host as before.
TEST_F(CardKeys, FipsModeSendsBareDigests)
{
    const RsaPair key = CardRsaKey(0x0208, 128);
    token->SetFIPSModeForTest(true);
    const Bytes data = RandomBytes(rng, 50);
    card->setApduLog(true);
    Mechanism sha256(CKM_SHA256_RSA_PKCS);
    const Bytes sig = Sign(key.privateKey, &sha256, data);
    EXPECT_EQ(RsaPublic(key.n, key.e, sig),
              Pkcs1Block(128, DigestInfo(EVP_sha256(), OpenSslDigest(EVP_sha256(), data))));
    for (CK_MECHANISM_TYPE type : {CKM_SHA1_RSA_PKCS, CKM_MD5_RSA_PKCS}) {
        SCOPED_TRACE(type);
        card->clearApduLog();
        Mechanism m(type);
        Sign(key.privateKey, &m, data);
        const Bytes digest =
            OpenSslDigest(type == CKM_SHA1_RSA_PKCS ? EVP_sha1() : EVP_md5(), data);
        bool sent = false;
        for (const auto& e : card->apduLog()) {
            const Bytes& c = e.command;
            if (c.size() > 4 && c[1] == 0x2A)
                sent = sent ||
                       std::search(c.begin(), c.end(), digest.begin(), digest.end()) != c.end();
        }
        EXPECT_TRUE(sent);
    }
}

} // namespace
