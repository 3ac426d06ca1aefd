// MACs and HMACs with session keys, signed and verified: the HMACs of RFC 2202 and RFC 4231 (keys
// longer than the block included), the DES and triple-DES retail MACs and the AES CBC-MAC against
// compositions of OpenSSL's ciphers, the starting-block parameter, and multi-part equal to
// single-part.
#include "OperatorsFixture.h"
#include "operations/Signer.h"
#include "operations/Verifier.h"

namespace {

// The fixture drives one signer and one verifier over the simulator's session, and the tests
// compare what they give with MACs that OpenSSL computes from the same key bytes. Sign,
// SignInParts and Verify each run an operation from Init to its end, so the shared signer and
// verifier are free again for the next call. Tests of refusals and of state after a failure call
// the signer or the verifier directly and check whether the operation is still active. Keys enter
// as session objects made from raw bytes, which lets both sides work on the same value.
class Macs : public OperatorsOnSimulator {
protected:
    // Member initializers run before SetUp, so the base class must already hold its session once
    // its own constructor is done.
    CSigner signer{*session};
    CVerifier verifier{*session};
    // The fixed seed repeats the same keys, messages and part sizes in each run, so a failure can
    // be reproduced.
    std::mt19937 rng{2112};

    // The 64-byte buffer fits the longest result, that of the SHA-512 HMAC. The length goes in as
    // the capacity and comes back as the MAC's size, so a SHA-1 HMAC is cut from 64 to 20 bytes.
    Bytes Sign(CK_OBJECT_HANDLE key, CK_MECHANISM* m, const Bytes& data)
    {
        signer.Init(key, 0, false, m);
        Bytes out(64);
        unsigned long len = out.size();
        Bytes in = data;
        signer.Sign(in.data(), in.size(), out.data(), &len);
        // Single-part signing is closed by an explicit Finish, while SignInParts needs no call
        // after SignFinal.
        signer.Finish();
        out.resize(len);
        return out;
    }
    // Must give the same bytes as Sign for the same input. Empty data would skip the loop and go
    // straight to SignFinal.
    Bytes SignInParts(CK_OBJECT_HANDLE key, CK_MECHANISM* m, const Bytes& data)
    {
        signer.Init(key, 0, false, m);
        Bytes in = data;
        for (size_t at = 0; at < in.size();) {
            // Parts are 1 to 30 bytes, capped by what is left: 40 bytes with draws of 25 and 21 go
            // in as 25 and 15. Such sizes rarely end on a block boundary, so input has to be
            // carried over between updates.
            const size_t part = std::min<size_t>(1 + rng() % 30, in.size() - at);
            signer.SignUpdate(in.data() + at, part);
            at += part;
        }
        Bytes out(64);
        unsigned long len = out.size();
        signer.SignFinal(out.data(), &len);
        out.resize(len);
        return out;
    }
    // Gives the return code instead of letting the error escape, so that callers can expect a
    // refusal. The MAC is taken by value because the verifier wants a writable pointer.
    CK_RV Verify(CK_OBJECT_HANDLE key, CK_MECHANISM* m, const Bytes& data, Bytes mac)
    {
        verifier.Init(key, 0, m);
        Bytes in = data;
        const CK_RV rv =
            CodeOf([&] { verifier.Verify(in.data(), in.size(), mac.data(), mac.size()); });
        // Only a successful check is finished here. A refused MAC must have ended the operation by
        // itself, which the next expectation confirms.
        if (rv == CKR_OK)
            verifier.Finish();
        EXPECT_FALSE(verifier.IsActive());
        return rv;
    }
};

// No closing zero is added, so "Jefe" becomes a key of exactly 4 bytes.
Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The buffer has room for the largest digest, and HMAC reports through len how much of it was
// written.
Bytes OpenSslHmac(const EVP_MD* md, const Bytes& key, const Bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
    return Bytes(out, out + len);
}

TEST_F(Macs, HmacsOfTheRfcVectors)
{
    // 131 bytes exceed both the 64-byte block of MD5, SHA-1 and SHA-256 and the 128-byte block of
    // SHA-384 and SHA-512, so the key is hashed first under every mechanism below.
    const Bytes large(131, 0xAA);
    const struct {
        Bytes key, data;
    } inputs[] = {
        {Bytes(20, 0x0B), Text("Hi There")},
        {Text("Jefe"), Text("what do ya want for nothing?")},
        {Bytes(20, 0xAA), Bytes(50, 0xDD)},
        {large, Text("Test Using Larger Than Block-Size Key - Hash Key First")},
        {large, Text("This is a test using a larger than block-size key and a larger than "
                     "block-size data. The key needs to be hashed before being used by the HMAC "
                     "algorithm.")},
    };
    const struct {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* (*md)();
    } hmacs[] = {{CKM_MD5_HMAC, EVP_md5},
                 {CKM_SHA_1_HMAC, EVP_sha1},
                 {CKM_SHA256_HMAC, EVP_sha256},
                 {CKM_SHA384_HMAC, EVP_sha384},
                 {CKM_SHA512_HMAC, EVP_sha512}};
    // Each of the five hashes runs over each of the five inputs, with OpenSSL giving the expected
    // value for all 25 pairs.
    for (const auto& h : hmacs) {
        for (const auto& in : inputs) {
            SCOPED_TRACE(testing::Message() << std::hex << h.mechanism << " " << in.key.size());
            const CK_OBJECT_HANDLE key = SessionSecretKey(in.key, CKK_GENERIC_SECRET);
            Mechanism m(h.mechanism);
            const Bytes expected = OpenSslHmac(h.md(), in.key, in.data);
            EXPECT_EQ(Sign(key, &m, in.data), expected);
            EXPECT_EQ(SignInParts(key, &m, in.data), expected);
            EXPECT_EQ(Verify(key, &m, in.data, expected), CKR_OK);
        }
    }
    // The published values of the first two cases.
    const CK_OBJECT_HANDLE k1 = SessionSecretKey(inputs[0].key, CKK_GENERIC_SECRET);
    // The published MD5 case uses 16 bytes of 0x0B, not the 20 of inputs[0], so it needs a key of
    // its own.
    const CK_OBJECT_HANDLE md5k1 = SessionSecretKey(Bytes(16, 0x0B), CKK_GENERIC_SECRET);
    const CK_OBJECT_HANDLE k2 = SessionSecretKey(inputs[1].key, CKK_GENERIC_SECRET);
    Mechanism md5(CKM_MD5_HMAC), sha1(CKM_SHA_1_HMAC), sha256(CKM_SHA256_HMAC);
    EXPECT_EQ(Sign(md5k1, &md5, inputs[0].data), hexBytes("9294727a3638bb1c13f48ef8158bfc9d"));
    EXPECT_EQ(Sign(k2, &md5, inputs[1].data), hexBytes("750c783e6ab0b503eaa86e310a5db738"));
    EXPECT_EQ(Sign(k1, &sha1, inputs[0].data),
              hexBytes("b617318655057264e28bc0b6fb378c8ef146be00"));
    EXPECT_EQ(Sign(k2, &sha1, inputs[1].data),
              hexBytes("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
    EXPECT_EQ(Sign(k1, &sha256, inputs[0].data),
              hexBytes("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
    EXPECT_EQ(Sign(k2, &sha256, inputs[1].data),
              hexBytes("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

using testutil::RetailMac;

using testutil::AesCbcMac;

TEST_F(Macs, DesAndAesMacsAgreeWithOpenSslCompositions)
{
    // The expected value depends on the key bytes alone and not on the mechanism: each DES and
    // triple-DES type must give the same MAC under an 8, 16 or 24-byte key.
    for (size_t keyLen : {8u, 16u, 24u}) {
        SCOPED_TRACE(keyLen);
        const Bytes value = RandomBytes(rng, keyLen);
        const CK_OBJECT_HANDLE key = SessionSecretKey(value, keyLen == 8    ? CKK_DES
                                                             : keyLen == 16 ? CKK_DES2
                                                                            : CKK_DES3);
        // 40 bytes are five whole DES blocks; the mechanism refuses partial ones.
        const Bytes data = RandomBytes(rng, 40);
        const Bytes start = RandomBytes(rng, 8);
        for (CK_MECHANISM_TYPE type :
             {CKM_DES_MAC, CKM_DES_MAC_GENERAL, CKM_DES3_MAC, CKM_DES3_MAC_GENERAL}) {
            // The 8-byte parameter acts as a block put before the data, so withStart must equal a
            // plain MAC over 48 bytes.
            Mechanism plain(type), withStart(type, start);
            EXPECT_EQ(Sign(key, &plain, data), RetailMac(value, data));
            EXPECT_EQ(SignInParts(key, &plain, data), RetailMac(value, data));
            EXPECT_EQ(Sign(key, &withStart, data), RetailMac(value, Cat(start, data)));
            EXPECT_EQ(SignInParts(key, &withStart, data), RetailMac(value, Cat(start, data)));
            // A MAC made with the parameter verifies only with the same parameter.
            EXPECT_EQ(Verify(key, &withStart, data, RetailMac(value, Cat(start, data))), CKR_OK);
            // The MAC has the right length but covers one block more than the verifier sees, so it
            // is refused as invalid and not for its length.
            EXPECT_EQ(Verify(key, &plain, data, RetailMac(value, Cat(start, data))),
                      CKR_SIGNATURE_INVALID);
        }
    }
    // One block without a parameter: the block itself (single DES).
    const CK_OBJECT_HANDLE des = SessionSecretKey(RandomBytes(rng, 8), CKK_DES);
    Mechanism mac(CKM_DES_MAC);
    const Bytes block = RandomBytes(rng, 8);
    EXPECT_EQ(Sign(des, &mac, block), block);

    for (size_t keyLen : {16u, 24u, 32u}) {
        SCOPED_TRACE(keyLen);
        const Bytes value = RandomBytes(rng, keyLen);
        const CK_OBJECT_HANDLE key = SessionSecretKey(value, CKK_AES);
        const Bytes data = RandomBytes(rng, 48);
        const Bytes full = AesCbcMac(value, data);
        // The general mechanism takes the wanted MAC length as a CK_ULONG, passed as that
        // variable's raw bytes in the machine's own order.
        CK_ULONG sixteen = 16;
        Mechanism aesMac(CKM_AES_MAC),
            general(CKM_AES_MAC_GENERAL, Bytes(reinterpret_cast<uint8_t*>(&sixteen),
                                               reinterpret_cast<uint8_t*>(&sixteen + 1)));
        // CKM_AES_MAC returns the first half of the 16-byte CBC-MAC, while the general form with
        // 16 returns it whole.
        EXPECT_EQ(Sign(key, &aesMac, data), Bytes(full.begin(), full.begin() + 8));
        EXPECT_EQ(SignInParts(key, &aesMac, data), Bytes(full.begin(), full.begin() + 8));
        EXPECT_EQ(Sign(key, &general, data), full);
        EXPECT_EQ(SignInParts(key, &general, data), full);
        EXPECT_EQ(Verify(key, &general, data, full), CKR_OK);
        // The 8-byte parameter of CKM_AES_MAC leads the input.
        const Bytes start = RandomBytes(rng, 8);
        Mechanism aesStart(CKM_AES_MAC, start);
        // Dropping the last 8 bytes keeps the input in whole AES blocks: 8 of parameter and 40 of
        // data make 48.
        const Bytes led = AesCbcMac(value, Cat(start, Bytes(data.begin(), data.end() - 8)));
        EXPECT_EQ(Sign(key, &aesStart, Bytes(data.begin(), data.end() - 8)),
                  Bytes(led.begin(), led.begin() + 8));
    }
}

TEST_F(Macs, ParametersAndLengthsRefused)
{
    const CK_OBJECT_HANDLE des = SessionSecretKey(RandomBytes(rng, 16), CKK_DES2);
    const CK_OBJECT_HANDLE aes = SessionSecretKey(RandomBytes(rng, 16), CKK_AES);
    const CK_OBJECT_HANDLE hmacKey = SessionSecretKey(RandomBytes(rng, 20), CKK_GENERIC_SECRET);
    CK_ULONG eight = 8;
    // A well-formed length that is refused for its value, since 16 in the same encoding is
    // accepted.
    const Bytes eightBytes(reinterpret_cast<uint8_t*>(&eight),
                           reinterpret_cast<uint8_t*>(&eight + 1));
    // HMACs refuse even a one-byte parameter, the AES general MAC refuses a wrong length or a
    // wrongly sized one, and the DES MACs refuse a parameter that is not 8 bytes.
    const struct {
        CK_OBJECT_HANDLE key;
        CK_MECHANISM_TYPE type;
        Bytes parameter;
    } refused[] = {
        {hmacKey, CKM_SHA_1_HMAC, Bytes(8, 1)}, {hmacKey, CKM_SHA256_HMAC, Bytes(1, 1)},
        {aes, CKM_AES_MAC_GENERAL, eightBytes}, {aes, CKM_AES_MAC_GENERAL, Bytes(4, 16)},
        {des, CKM_DES3_MAC, Bytes(16, 1)},      {des, CKM_DES3_MAC_GENERAL, Bytes(4, 1)},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << std::hex << r.type);
        Mechanism m(r.type, r.parameter);
        EXPECT_EQ(CodeOf([&] { signer.Init(r.key, 0, false, &m); }), CKR_MECHANISM_PARAM_INVALID);
        EXPECT_FALSE(signer.IsActive());
        EXPECT_EQ(CodeOf([&] { verifier.Init(r.key, 0, &m); }), CKR_MECHANISM_PARAM_INVALID);
        EXPECT_FALSE(verifier.IsActive());
    }
    // Inputs that are not whole blocks: refused before any length is answered.
    Mechanism mac(CKM_DES3_MAC), aesMac(CKM_AES_MAC);
    // Empty input is refused just like the 12 bytes that make one and a half blocks.
    for (size_t n : {0u, 12u}) {
        signer.Init(des, 16, false, &mac);
        // The extra byte keeps the vector non-empty, so with n = 0 the pointer is still real and
        // only the length can cause the refusal.
        Bytes data(n + 1, 1);
        unsigned long len = 0;
        EXPECT_EQ(CodeOf([&] { signer.Sign(data.data(), n, nullptr, &len); }), CKR_DATA_LEN_RANGE);
        EXPECT_EQ(len, 0u);
        EXPECT_FALSE(signer.IsActive());
    }
    signer.Init(aes, 16, false, &aesMac);
    // 24 bytes would be three whole DES blocks but are one and a half AES blocks.
    Bytes data(24, 1);
    unsigned long len = 0;
    EXPECT_EQ(CodeOf([&] { signer.Sign(data.data(), data.size(), nullptr, &len); }),
              CKR_DATA_LEN_RANGE);
    // A null output of an HMAC answers its length and computes nothing.
    Mechanism sha384(CKM_SHA384_HMAC);
    signer.Init(hmacKey, 20, false, &sha384);
    len = 0;
    EXPECT_EQ(CodeOf([&] { signer.Sign(data.data(), data.size(), nullptr, &len); }), CKR_OK);
    EXPECT_EQ(len, 48u);
    // A length query leaves the operation open for the real call, so it has to be finished here.
    EXPECT_TRUE(signer.IsActive());
    signer.Finish();
}

TEST_F(Macs, VerificationComparesLengthAndEveryByte)
{
    const Bytes value = RandomBytes(rng, 32);
    const CK_OBJECT_HANDLE key = SessionSecretKey(value, CKK_GENERIC_SECRET);
    Mechanism m(CKM_SHA256_HMAC);
    const Bytes data = RandomBytes(rng, 77);
    const Bytes mac = OpenSslHmac(EVP_sha256(), value, data);
    // One bit is flipped in each of the 32 bytes in turn; a comparison that stopped early would
    // accept one of these MACs.
    for (size_t i = 0; i < mac.size(); ++i) {
        Bytes wrong = mac;
        wrong[i] ^= 0x01;
        EXPECT_EQ(Verify(key, &m, data, wrong), CKR_SIGNATURE_INVALID) << i;
    }
    // One byte short and one byte long both give the length error, although the bytes shared with
    // the right MAC agree.
    EXPECT_EQ(Verify(key, &m, data, Bytes(mac.begin(), mac.end() - 1)), CKR_SIGNATURE_LEN_RANGE);
    EXPECT_EQ(Verify(key, &m, data, Cat(mac, Bytes(1, 0))), CKR_SIGNATURE_LEN_RANGE);

    // Multi-part: the final verifies; after an invalid MAC the operation is over.
    verifier.Init(key, 32, &m);
    Bytes in = data, sig = mac;
    verifier.VerifyUpdate(in.data(), 10);
    verifier.VerifyUpdate(in.data() + 10, in.size() - 10);
    EXPECT_EQ(CodeOf([&] { verifier.VerifyFinal(sig.data(), sig.size()); }), CKR_OK);
    EXPECT_FALSE(verifier.IsActive());
    verifier.Init(key, 32, &m);
    verifier.VerifyUpdate(in.data(), in.size());
    sig[0] ^= 0xFF;
    EXPECT_EQ(CodeOf([&] { verifier.VerifyFinal(sig.data(), sig.size()); }), CKR_SIGNATURE_INVALID);
    // Repeating the same wrong MAC gives a different code, which shows that the first refusal
    // closed the operation.
    EXPECT_EQ(CodeOf([&] { verifier.VerifyFinal(sig.data(), sig.size()); }),
              CKR_OPERATION_NOT_INITIALIZED);
}

} // namespace
