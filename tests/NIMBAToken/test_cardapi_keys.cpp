// The NIMBA card API on keys over the simulated card (strict access conditions): secure
// messaging opened by the key agreement, RSA key-pair generation, signatures of every mechanism
// checked with OpenSSL, imported private keys and the signature application.
#include "KeysFixture.h"

namespace {

TEST_F(Keys, SecureMessagingEndToEnd)
{
    talker.clearWire();
    api.StartSecureMessaging();
    EXPECT_TRUE(card.model().smOpen());
    // The host value went to the card in the prime's length.
    const std::vector<Bytes> opens = Sent(0x86);
    ASSERT_EQ(opens.size(), 1u);
    // Byte 4 is the length byte of the command. A host value with leading zero bytes must keep
    // them, or the length would fall below that of the prime.
    EXPECT_EQ(opens[0][4], cardsim::crypto::dhPrime().size());
    // Commands now travel wrapped and still work.
    talker.clearWire();
    VerifyUser();
    EXPECT_TRUE(api.PinIsVerified(userPin));
    // Both bits of 0x0C in the class byte have to be set, which is how ISO 7816 marks secure
    // messaging. A plain class 0x80 gives 0 here, while 0x8C passes. Each command since clearWire
    // is checked, those of the PIN verification and of the state query alike.
    for (const Bytes& c : talker.wire())
        EXPECT_EQ(c[0] & 0x0C, 0x0C) << hexString(c);
    api.EndSecureMessaging();
    EXPECT_FALSE(card.model().smOpen());

    // A new key of the card: the next agreement works with it.
    const Bytes before = card.model().dhPrivate_;
    // The key is renewed while the channel is closed. The private value was copied before, so the
    // comparison shows a real change and not just an accepted command.
    api.GenerateSMKey();
    EXPECT_NE(card.model().dhPrivate_, before);
    api.StartSecureMessaging();
    // VerifyUser is not called again, so the verified state has to survive the closing of the
    // first channel, the new card key and the opening of the second channel.
    EXPECT_TRUE(api.PinIsVerified(userPin));
    api.EndSecureMessaging();

    // The guard closes the channel when its scope ends, also on failure.
    try {
        // The constructor opens the channel. SelectEF then throws for the missing name, and
        // unwinding destroys the guard before the handler runs, so the channel is closed without
        // any call to EndSecureMessaging here.
        IBaseCardAPI::CSecureMessaging sm(api);
        EXPECT_TRUE(card.model().smOpen());
        NameInNIMBAPathFID missing(MDFID(), "nothere");
        api.SelectEF(missing, nullptr);
    } catch (const ckExcept& e) {
        EXPECT_EQ(e.code, ckeDeviceError::kCode);
    }
    EXPECT_FALSE(card.model().smOpen());
}

TEST_F(Keys, GenerateKeyPairsOf1024And2048Bits)
{
    VerifyUser();
    // One row per key size: the modulus length in bytes, the numbers of the private and public key
    // objects, and the algorithm byte that the generation command must carry.
    struct Size {
        unsigned long bytes;
        unsigned char priv, pub, algorithm;
    };
    for (const Size& s : {Size{128, 0x46, 0x86, 6}, Size{256, 0x47, 0x87, 7}}) {
        talker.clearWire();
        Generate(s.priv, s.pub, s.bytes);
        const std::vector<Bytes> generate = Sent(0x47);
        ASSERT_EQ(generate.size(), 1u);
        // Data AC 81 L { 80 01 algorithm, 81 ... exponent }.
        EXPECT_EQ(hexString(Bytes(generate[0].begin() + 5, generate[0].begin() + 7)), "AC 81");
        // The command data starts at index 5: AC, 81 and L at 5 to 7, then 80 at index 8, its
        // length 01 at 9 and the algorithm at 10.
        EXPECT_EQ(generate[0][8], 0x80);
        EXPECT_EQ(generate[0][10], s.algorithm);
        KOInNIMBAPathFID priv(PrivateFID(), s.priv), pub(PublicFID(), s.pub);
        // The modulus is read from the private and the public object and has to agree. This
        // catches a public key object that was created but not filled with the result of the
        // generation.
        const Bytes m = Modulus(priv);
        EXPECT_EQ(m.size(), s.bytes);
        EXPECT_EQ(Modulus(pub), m);
        unsigned char e[8];
        unsigned long len = sizeof e;
        api.GetRSAPubExp(pub, e, &len);
        EXPECT_EQ(Bytes(e, e + len), exponent);
        // The caller's buffer bounds what the card's answer may fill.
        unsigned char small[64];
        // Sixty-four bytes is too small for both sizes (128 and 256), so the refusal is tested in
        // each round, and len must come back as the real modulus length.
        len = sizeof small;
        EXPECT_EQ(CodeOf([&] { api.GetRSAModulus(pub, small, &len); }), ckeBufferTooSmall::kCode);
        EXPECT_EQ(len, s.bytes);
    }
    // No public key object for public key number 0.
    KOInNIMBAPathFID priv(PrivateFID(), 0x48), none(PublicFID(), 0x00);
    talker.clearWire();
    api.GenerateRSAKeyPair(none, priv, 128, exponent.data(), exponent.size(), nullptr, 0,
                           &privateAC, &publicAC);
    // Only the private key object is created, so there is one E0 command. With a public key object
    // there would be a second object to make.
    EXPECT_EQ(Sent(0xE0).size(), 1u);
    // Sizes outside what the card makes.
    for (unsigned long bytes : {0ul, 64ul, 120ul, 257ul, 512ul})
        EXPECT_EQ(CodeOf([&] {
                      api.GenerateRSAKeyPair(none, priv, bytes, exponent.data(), exponent.size(),
                                             nullptr, 0, &privateAC, &publicAC);
                  }),
                  ckeKeySizeRange::kCode)
            << bytes;
}

TEST_F(Keys, RSASignOfEveryMechanismVerifiedByOpenSsl)
{
    VerifyUser();
    Generate(0x46, 0x86, 256);
    KOInNIMBAPathFID priv(PrivateFID(), 0x46);
    const Bytes n = Modulus(priv);
    const std::string message = "the message that the card signs";
    // The length of the prefix is the part of the DigestInfo that stands before the digest. It
    // differs by hash: 18 bytes for MD5, 15 for SHA-1 and 19 for the three SHA-2 hashes used here.
    struct Mechanism {
        unsigned long type;
        const EVP_MD* md;
        size_t prefixLength;
    };
    const Mechanism mechanisms[] = {
        {CKM_MD5_RSA_PKCS, EVP_md5(), 18},       {CKM_SHA1_RSA_PKCS, EVP_sha1(), 15},
        {CKM_SHA256_RSA_PKCS, EVP_sha256(), 19}, {CKM_SHA384_RSA_PKCS, EVP_sha384(), 19},
        {CKM_SHA512_RSA_PKCS, EVP_sha512(), 19},
    };
    for (const Mechanism& m : mechanisms) {
        SCOPED_TRACE(EVP_MD_name(m.md));
        Bytes digest = Digest(m.md, message);
        unsigned char sig[256];
        unsigned long sigLen = sizeof sig;
        // Clearing in each round keeps the count of one signature command valid for this mechanism
        // alone.
        talker.clearWire();
        api.RSASign(priv, m.type, 0, digest.data(), digest.size(), sig, &sigLen, nullptr, 0);
        ASSERT_EQ(sigLen, 256u);
        // The public key operation recovers the full padded block, which is compared as a whole. A
        // wrong padding, prefix or digest therefore fails here, even if the length of the
        // signature is right.
        EXPECT_EQ(RsaPublic(n, exponent, Bytes(sig, sig + sigLen)),
                  Pkcs1Block(n.size(), DigestInfo(m.md, digest)));
        // The data element: 80, the length of prefix and digest, then both.
        const std::vector<Bytes> sign = Sent(0x2A);
        ASSERT_EQ(sign.size(), 1u);
        EXPECT_EQ(sign[0][3], 0x8A);
        EXPECT_EQ(hexString(Bytes(sign[0].begin() + 5, sign[0].begin() + 7)), "80 81");
        // The length covers prefix and digest: 19 + 32 = 51 for SHA-256, 15 + 20 = 35 for SHA-1
        // and 19 + 64 = 83 for SHA-512. The 81 form of the length is expected even for these
        // values below 128.
        EXPECT_EQ(sign[0][7], m.prefixLength + digest.size());
    }
    // CKM_RSA_PKCS: the caller's DigestInfo goes as it is.
    const Bytes info = DigestInfo(EVP_sha256(), Digest(EVP_sha256(), message));
    // A separate copy goes into the call, so info stays the unchanged reference for the
    // comparison.
    Bytes data = info;
    unsigned char sig[256];
    unsigned long sigLen = sizeof sig;
    api.RSASign(priv, CKM_RSA_PKCS, 0, data.data(), data.size(), sig, &sigLen, nullptr, 0);
    EXPECT_EQ(RsaPublic(n, exponent, Bytes(sig, sig + sigLen)), Pkcs1Block(n.size(), info));

    talker.clearWire();
    // The raw mechanism has to be refused on the host. The check after it finds no 2A command, so
    // the card was not asked to sign.
    EXPECT_EQ(CodeOf([&] {
                  api.RSASign(priv, CKM_RSA_X_509, 0, data.data(), data.size(), sig, &sigLen,
                              nullptr, 0);
              }),
              ckeMechanismInvalid::kCode);
    EXPECT_TRUE(Sent(0x2A).empty());

    // Encryption with the public key and decryption with the private key on the card.
    KOInNIMBAPathFID pub(PublicFID(), 0x86);
    // The block begins 00 02, has non-zero bytes up to index 199 and zeros from 200 on, which is
    // the shape of PKCS#1 encryption padding. The leading 00 also keeps the number below the
    // modulus.
    Bytes plain(256, 0x00);
    plain[1] = 0x02;
    for (size_t i = 2; i < 200; ++i)
        plain[i] = static_cast<uint8_t>(i);
    unsigned char cipher[256];
    unsigned long cipherLen = sizeof cipher;
    api.RSAEncyrptDecrypt(pub, true, 0, plain.data(), plain.size(), cipher, &cipherLen, nullptr, 0);
    // The card's result equals the bare public key operation on the same 256 bytes, so no padding
    // is added by this call; the caller must supply a complete block.
    EXPECT_EQ(RsaPublic(n, exponent, plain), Bytes(cipher, cipher + cipherLen));
    unsigned char back[256];
    // The length 100 is too small on purpose. The refused call sets it to 256, and the second call
    // relies on that value as its buffer size.
    unsigned long backLen = 100;
    EXPECT_EQ(CodeOf([&] {
                  api.RSAEncyrptDecrypt(priv, false, 0, cipher, cipherLen, back, &backLen, nullptr,
                                        0);
              }),
              ckeBufferTooSmall::kCode);
    EXPECT_EQ(backLen, 256u);
    api.RSAEncyrptDecrypt(priv, false, 0, cipher, cipherLen, back, &backLen, nullptr, 0);
    EXPECT_EQ(Bytes(back, back + backLen), plain);
    talker.clearWire();
    api.RSAEncyrptDecryptWithPadding(priv, false, 0, cipher, cipherLen, back, &backLen);
    // Byte 3 is P2. The padding variant is told apart from the plain decryption by this byte,
    // since the caller passes the same key and cipher text.
    EXPECT_EQ(Sent(0x2A).at(0)[3], 0x0C);
}

// A 2048-bit signature under secure messaging, the card's answers wrapped in pieces or, with the
// card's whole-answer setting, in one response of more than 258 bytes.
TEST_F(Keys, SignatureUnderSecureMessagingInPiecesAndWhole)
{
    VerifyUser();
    Generate(0x47, 0x87, 256);
    KOInNIMBAPathFID priv(PrivateFID(), 0x47);
    const Bytes n = Modulus(priv);
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole" : "pieces");
        card.setSmWholeAnswers(whole);
        // Each round signs a different digest, so a signature left over from the first round could
        // not pass the second check.
        Bytes digest = Digest(EVP_sha256(), whole ? "whole" : "pieces");
        unsigned char sig[256];
        unsigned long sigLen = sizeof sig;
        card.setApduLog(true);
        // The log is emptied just before the signature. Otherwise responses of the key generation
        // or of the first round would count in the search for the longest one.
        card.clearApduLog();
        {
            // The guard's scope ends before the checks, so the channel is closed again when the
            // next round switches the card's answer mode.
            IBaseCardAPI::CSecureMessaging sm(api);
            api.RSASign(priv, CKM_SHA256_RSA_PKCS, 0, digest.data(), digest.size(), sig, &sigLen,
                        nullptr, 0);
        }
        ASSERT_EQ(sigLen, 256u);
        EXPECT_EQ(RsaPublic(n, exponent, Bytes(sig, sig + sigLen)),
                  Pkcs1Block(n.size(), DigestInfo(EVP_sha256(), digest)));
        size_t longest = 0;
        for (const cardsim::ApduLogEntry& e : card.apduLog())
            longest = std::max(longest, e.response.size());
        // The limit 258 is 256 data bytes and the 2-byte status. A wrapped 256-byte signature is
        // longer than that, so in one response it must exceed the limit, and in pieces no single
        // response may.
        if (whole)
            EXPECT_GT(longest, 258u);
        else
            EXPECT_LE(longest, 258u);
    }
}

// An RSA key made by OpenSSL, as big-endian components.
struct HostRsaKey {
    Bytes n, e, d, p, q, dp, dq, qinv;
    explicit HostRsaKey(int bits)
    {
        EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
        auto get = [&](const char* name, Bytes& out, size_t size) {
            // OpenSSL allocates the number when it gets a null pointer, and the lambda then owns
            // it. It is released with the clearing variant because private components pass through
            // here.
            BIGNUM* b = nullptr;
            EVP_PKEY_get_bn_param(key, name, &b);
            out.assign(size, 0);
            // The number is padded with zeros on the left to the wanted size. Without that, a
            // component with a leading zero byte would come out shorter, and the parts joined
            // below would be split in the wrong places.
            BN_bn2binpad(b, out.data(), static_cast<int>(size));
            BN_clear_free(b);
        };
        // For 1024 bits the modulus has 128 bytes and each CRT component 64. The public exponent
        // gets 3 bytes, enough for OpenSSL's default 65537 (01 00 01).
        const size_t bytes = static_cast<size_t>(bits / 8), half = bytes / 2;
        get(OSSL_PKEY_PARAM_RSA_N, n, bytes);
        get(OSSL_PKEY_PARAM_RSA_E, e, 3);
        get(OSSL_PKEY_PARAM_RSA_D, d, bytes);
        get(OSSL_PKEY_PARAM_RSA_FACTOR1, p, half);
        get(OSSL_PKEY_PARAM_RSA_FACTOR2, q, half);
        get(OSSL_PKEY_PARAM_RSA_EXPONENT1, dp, half);
        get(OSSL_PKEY_PARAM_RSA_EXPONENT2, dq, half);
        get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv, half);
        EVP_PKEY_free(key);
    }
    Bytes primes() const
    {
        // The order is p, then q, each half a modulus long, so the boundary follows from the total
        // length alone.
        Bytes out = p;
        out.insert(out.end(), q.begin(), q.end());
        return out;
    }
    Bytes partialPrimes() const
    {
        // Three equal parts in the order dp, dq, qinv: 3 * 64 = 192 bytes for a 1024-bit key. The
        // order has to match that of the primes, because dp belongs to p and dq to q.
        Bytes out = dp;
        out.insert(out.end(), dq.begin(), dq.end());
        out.insert(out.end(), qinv.begin(), qinv.end());
        return out;
    }
};

TEST_F(Keys, ImportedPrivateKeysSignForTheirPublicKeys)
{
    VerifyUser();
    NimbaIEFAccessCondition changeable(10, 1, 0, 0);
    const Bytes digest = Digest(EVP_sha1(), "imported");
    // The signature is made on the card and opened with the host's public key, not with one read
    // from the card. It is true only if the imported private key belongs to that very pair. The
    // digest is copied for each call, so the shared one stays intact.
    auto signsFor = [&](IFID& key, const HostRsaKey& host) {
        unsigned char sig[256];
        unsigned long sigLen = sizeof sig;
        Bytes d = digest;
        api.RSASign(key, CKM_SHA1_RSA_PKCS, 0, d.data(), d.size(), sig, &sigLen, nullptr, 0);
        return RsaPublic(host.n, host.e, Bytes(sig, sig + sigLen)) ==
               Pkcs1Block(host.n.size(), DigestInfo(EVP_sha1(), digest));
    };
    const HostRsaKey first(1024), second(1024);
    // The CRT form, then replaced by another key in place.
    KOInNIMBAPathFID crt(PrivateFID(), 0x49);
    Bytes e = first.e, n = first.n, primes = first.primes(), partial = first.partialPrimes();
    api.CreatePrivateCRTRSAKey(crt, e.data(), e.size(), n.data(), n.size(), primes.data(),
                               primes.size(), partial.data(), partial.size(), nullptr, 0,
                               &changeable, false);
    EXPECT_TRUE(signsFor(crt, first));
    Bytes e2 = second.e, n2 = second.n, primes2 = second.primes(),
          partial2 = second.partialPrimes();
    // The last argument separates this call from the first import: false creates the key object,
    // true writes the new components into the existing one.
    api.CreatePrivateCRTRSAKey(crt, e2.data(), e2.size(), n2.data(), n2.size(), primes2.data(),
                               primes2.size(), partial2.data(), partial2.size(), nullptr, 0,
                               &changeable, true);
    // A card that had kept the first key would still sign without an error; only the check against
    // the second public key reveals it.
    EXPECT_TRUE(signsFor(crt, second));

    // The exponent-and-modulus form, made with a name by the identifier with id and name.
    FidAndNameInNIMBAPathFID named(PrivateFID(), 0x004A, "signing-key");
    Bytes d = first.d;
    api.CreatePrivateRSAKey(named, n.data(), n.size(), d.data(), d.size(), nullptr, 0, nullptr, 0,
                            &changeable);
    // The object was made under the id 0x004A and is now addressed by key number 0x4A. Both must
    // lead to the same key, or the signature check would fail.
    KOInNIMBAPathFID namedKey(PrivateFID(), 0x4A);
    EXPECT_TRUE(signsFor(namedKey, first));
    EXPECT_EQ(card.model().mf().child(0x3000)->child(0x3002)->child(0x4A)->name,
              Bytes({'s', 'i', 'g', 'n', 'i', 'n', 'g', '-', 'k', 'e', 'y'}));
    EXPECT_TRUE(api.IsIdOfRSAKey(*std::make_unique<BaseObjectId>(
        static_cast<unsigned short>(0x0209), IObjectId::SCOPE_PRIVATE, "")));

    // Kinds that name no key object to create.
    PrivateFID df;
    EXPECT_EQ(CodeOf([&] {
                  api.CreatePrivateRSAKey(df, n.data(), n.size(), d.data(), d.size(), nullptr, 0,
                                          nullptr, 0, &changeable);
              }),
              ckeFunctionFailed::kCode);
    // The refused call and the later one differ only in the last argument, so the missing access
    // condition is the sole cause. The modulus read back at the end shows that the second call
    // really stored the key.
    KOInNIMBAPathFID pub(PublicFID(), 0x89);
    EXPECT_EQ(CodeOf([&] {
                  api.CreatePublicRSAKey(pub, n.data(), n.size(), e.data(), e.size(), nullptr);
              }),
              ckeFunctionFailed::kCode); // no access condition
    api.CreatePublicRSAKey(pub, n.data(), n.size(), e.data(), e.size(), &publicAC);
    EXPECT_EQ(Modulus(pub), n);
}

TEST_F(Keys, SignatureApplicationKeysPinsAndTheKeyMadeBeforeGeneration)
{
    VerifySO();
    NimbaDFAccessCondition building(5, 1, false, 0);
    FidAndNameInNIMBAPathFID sscd(P11FID(), 0x3004, "SSCD");
    api.CreateDF(sscd, building, 2000);
    NimbaIEFAccessCondition free(10, 1, 0, 0);
    // The first two bytes are the shortest and longest length allowed, here 6 and 8. The six-digit
    // PIN and PUK sit at the lower bound.
    unsigned char rules[10] = {6, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes dsPin = {'1', '2', '3', '4', '5', '6'}, dsPuk = {'8', '7', '6', '5', '4', '3'};
    KOInNIMBAPathFID pin(SSCDFID(), 0x40), puk(SSCDFID(), 0x41);
    api.CreatePIN(pin, 3, dsPin.data(), dsPin.size(), &free, nullptr, 0, nullptr, 0, 0, rules,
                  sizeof rules);
    api.CreatePIN(puk, 5, dsPuk.data(), dsPuk.size(), &free, nullptr, 0, nullptr, 0, 0, rules,
                  sizeof rules);
    unsigned char left = 0;
    api.GetDSPINRemainingAttempts(left);
    EXPECT_EQ(left, 3);
    // The secured query must give the same 3 as the plain one before it, so reading the counter
    // uses up no attempt. The PUK has its own counter, set to 5 at its creation.
    api.GetDSPINRemainingAttemptsSecured(left);
    EXPECT_EQ(left, 3);
    api.GetDSPUKRemainingAttempts(left);
    EXPECT_EQ(left, 5);
    // Five digits, one below the minimum of 6 in the rules. The six-digit PUK passes the matching
    // check, shown by the code 0.
    Bytes shortPin = {'1', '2', '3', '4', '5'};
    EXPECT_EQ(CodeOf([&] { api.CheckDSPINRestrictions(shortPin.data(), shortPin.size()); }),
              ckePinInvalid::kCode);
    EXPECT_EQ(CodeOf([&] { api.CheckDSPUKRestrictions(dsPuk.data(), dsPuk.size()); }), 0u);

    // The signature key exists before its generation; no public key object for number 0.
    KOInNIMBAPathFID key(SSCDFID(), 0x01), none(PublicFID(), 0x00);
    api.CreatePrivateRSADSKey(key, 256, &free);
    // The wire is cleared after the key object has been made, so that its own creation command is
    // not counted. The generation that follows must find the object and send no E0.
    talker.clearWire();
    api.GenerateRSAKeyPair(none, key, 256, exponent.data(), exponent.size(), nullptr, 0, &free,
                           &publicAC);
    EXPECT_TRUE(Sent(0xE0).empty());
    EXPECT_EQ(Sent(0x47).size(), 1u);
    // Without a public key object the modulus can only come from the signature key itself. Its 256
    // bytes show that the generation filled the object created before.
    EXPECT_EQ(Modulus(key).size(), 256u);
    BaseObjectId ds(0x0401, IObjectId::SCOPE_DS, "");
    EXPECT_TRUE(api.IsIdOfRSAKey(ds));

    // Deactivated and active again.
    SSCDFID df;
    // The same round trip as for an ordinary DF, now on one that already holds PINs and a key
    // pair.
    api.DeactivateDF(df);
    EXPECT_TRUE(api.IsDeactivated(df));
    api.ActivateDF(df);
    EXPECT_FALSE(api.IsDeactivated(df));
}

} // namespace
