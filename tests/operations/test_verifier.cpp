// RSA verification on the host of signatures OpenSSL made, for every RSA mechanism and both key
// sizes of the token, and verify-recover.
#include <openssl/rsa.h>

#include "OperatorsFixture.h"
#include "card/OpenSslRsa.h"
#include "crypto/OpenSslRsaKey.h"
#include "operations/Verifier.h"

namespace {

struct RsaMechanism {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* (*md)(); // null: the data is signed as it is
    int padding;
};
const RsaMechanism kRsaMechanisms[] = {
    {"RSA_PKCS", CKM_RSA_PKCS, nullptr, RSA_PKCS1_PADDING},
    {"RSA_X_509", CKM_RSA_X_509, nullptr, RSA_NO_PADDING},
    {"MD5_RSA_PKCS", CKM_MD5_RSA_PKCS, EVP_md5, RSA_PKCS1_PADDING},
    {"SHA1_RSA_PKCS", CKM_SHA1_RSA_PKCS, EVP_sha1, RSA_PKCS1_PADDING},
    {"SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS, EVP_sha256, RSA_PKCS1_PADDING},
    {"SHA384_RSA_PKCS", CKM_SHA384_RSA_PKCS, EVP_sha384, RSA_PKCS1_PADDING},
    {"SHA512_RSA_PKCS", CKM_SHA512_RSA_PKCS, EVP_sha512, RSA_PKCS1_PADDING},
};

// OpenSSL's signature of data: of its digest for the digest mechanisms, of the data itself
// (PKCS #1 type 1 or raw) otherwise.
Bytes OpenSslSign(EVP_PKEY* key, const RsaMechanism& m, const Bytes& data)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, m.padding);
    Bytes tbs = data;
    if (m.md != nullptr) {
        EVP_PKEY_CTX_set_signature_md(ctx, m.md());
        tbs = OpenSslDigest(m.md(), data);
    }
    size_t len = 0;
    EVP_PKEY_sign(ctx, nullptr, &len, tbs.data(), tbs.size());
    Bytes sig(len);
    if (EVP_PKEY_sign(ctx, sig.data(), &len, tbs.data(), tbs.size()) != 1)
        len = 0;
    EVP_PKEY_CTX_free(ctx);
    sig.resize(len);
    return sig;
}

class Verification : public OperatorsOnSimulator {
protected:
    CVerifier verifier{*session};
    CVerifyRecover recover{*session};
    std::mt19937 rng{2111};

    CK_RV Verify(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, Bytes data, Bytes sig)
    {
        Mechanism m(type);
        verifier.Init(key, 0, &m);
        const CK_RV rv =
            CodeOf([&] { verifier.Verify(data.data(), data.size(), sig.data(), sig.size()); });
        if (rv == CKR_OK)
            verifier.Finish();
        return rv;
    }
    CK_RV VerifyInParts(CK_OBJECT_HANDLE key, CK_MECHANISM* m, Bytes data, Bytes sig)
    {
        verifier.Init(key, 0, m);
        const size_t half = data.size() / 2;
        verifier.VerifyUpdate(data.data(), half);
        verifier.VerifyUpdate(data.data() + half, data.size() - half);
        return CodeOf([&] { verifier.VerifyFinal(sig.data(), sig.size()); });
    }
};

TEST_F(Verification, OpenSslSignaturesOfEveryMechanismAndKeySize)
{
    for (unsigned bits : {1024u, 2048u}) {
        testutil::OpenSslRsaKey rsa(bits);
        const size_t k = bits / 8;
        const CK_OBJECT_HANDLE key = SessionPublicKey(rsa.n, rsa.e);
        for (const RsaMechanism& m : kRsaMechanisms) {
            SCOPED_TRACE(testing::Message() << m.name << " " << bits);
            // Raw blocks are modulus-long; a leading zero keeps them below the modulus.
            Bytes data = RandomBytes(rng, m.mechanism == CKM_RSA_X_509 ? k : 100);
            if (m.mechanism == CKM_RSA_X_509)
                data[0] = 0;
            const Bytes sig = OpenSslSign(rsa.pkey, m, data);
            ASSERT_EQ(sig.size(), k);
            EXPECT_EQ(Verify(key, m.mechanism, data, sig), CKR_OK);
            if (m.md != nullptr) {
                Mechanism mech(m.mechanism);
                EXPECT_EQ(VerifyInParts(key, &mech, data, sig), CKR_OK);
            }
            // Any flipped byte, and any other data, is an invalid signature.
            for (size_t at : {size_t(0), k / 2, k - 1}) {
                Bytes wrong = sig;
                wrong[at] ^= 0x40;
                EXPECT_EQ(Verify(key, m.mechanism, data, wrong), CKR_SIGNATURE_INVALID) << at;
            }
            Bytes other = data;
            other.back() ^= 1;
            EXPECT_EQ(Verify(key, m.mechanism, other, sig), CKR_SIGNATURE_INVALID);
            EXPECT_EQ(Verify(key, m.mechanism, data, Bytes(sig.begin() + 1, sig.end())),
                      CKR_SIGNATURE_LEN_RANGE);
            EXPECT_FALSE(verifier.IsActive());
        }
    }
}

// A signature carries the hash algorithm as well as the digest: a block whose DigestInfo names
// another algorithm than the mechanism's (one byte of its OID changed, the digest itself right)
// is an invalid signature, in one part and in several.
TEST_F(Verification, ADigestInfoThatNamesAnotherHashAlgorithmIsRefused)
{
    testutil::OpenSslRsaKey rsa(1024);
    const CK_OBJECT_HANDLE key = SessionPublicKey(rsa.n, rsa.e);
    const Bytes data = RandomBytes(rng, 50);
    // The last byte of each OID and one that names another algorithm (MD4 for MD5; for SHA-1,
    // 1.3.14.3.2.29, sha1WithRSASignature; the SHA-2 digests each other's).
    const struct {
        CK_MECHANISM_TYPE mechanism;
        uint8_t last, other;
    } oids[] = {{CKM_MD5_RSA_PKCS, 0x05, 0x04},
                {CKM_SHA1_RSA_PKCS, 0x1A, 0x1D},
                {CKM_SHA256_RSA_PKCS, 0x01, 0x02},
                {CKM_SHA384_RSA_PKCS, 0x02, 0x03},
                {CKM_SHA512_RSA_PKCS, 0x03, 0x01}};
    const RsaMechanism& raw = kRsaMechanisms[1];
    for (const RsaMechanism& m : kRsaMechanisms) {
        if (m.md == nullptr)
            continue;
        SCOPED_TRACE(m.name);
        const auto oid = std::find_if(std::begin(oids), std::end(oids),
                                      [&](const auto& o) { return o.mechanism == m.mechanism; });
        ASSERT_NE(oid, std::end(oids));
        // 30 L 30 L 06 <OID length> <OID> 05 00 04 <digest length> <digest>
        const Bytes info = DigestInfo(m.md(), OpenSslDigest(m.md(), data));
        const size_t lastOfOid = 5 + info[5];
        ASSERT_EQ(info[4], 0x06);
        ASSERT_EQ(info[lastOfOid], oid->last);
        Bytes otherAlgorithm = info;
        otherAlgorithm[lastOfOid] = oid->other;
        // The hand-made block as it is verifies; with the other algorithm it does not.
        const Bytes good = OpenSslSign(rsa.pkey, raw, Pkcs1Block(128, info));
        const Bytes bad = OpenSslSign(rsa.pkey, raw, Pkcs1Block(128, otherAlgorithm));
        EXPECT_EQ(Verify(key, m.mechanism, data, good), CKR_OK);
        EXPECT_EQ(Verify(key, m.mechanism, data, bad), CKR_SIGNATURE_INVALID);
        Mechanism mech(m.mechanism);
        EXPECT_EQ(VerifyInParts(key, &mech, data, bad), CKR_SIGNATURE_INVALID);
        EXPECT_FALSE(verifier.IsActive());
    }
}

TEST_F(Verification, DataLengthsOfTheUnhashedMechanisms)
{
    testutil::OpenSslRsaKey rsa(1024);
    const CK_OBJECT_HANDLE key = SessionPublicKey(rsa.n, rsa.e);
    // CKM_RSA_PKCS: k - 11 bytes is the longest (eight FF bytes), k - 10 is too long.
    const RsaMechanism& pkcs = kRsaMechanisms[0];
    const Bytes longest = RandomBytes(rng, 117);
    EXPECT_EQ(Verify(key, CKM_RSA_PKCS, longest, OpenSslSign(rsa.pkey, pkcs, longest)), CKR_OK);
    EXPECT_EQ(Verify(key, CKM_RSA_PKCS, RandomBytes(rng, 118), Bytes(128, 1)), CKR_DATA_LEN_RANGE);
    // CKM_RSA_X_509: shorter data matches a block with zeros in front.
    const RsaMechanism& raw = kRsaMechanisms[1];
    const Bytes shortData = RandomBytes(rng, 20);
    const Bytes sig = OpenSslSign(rsa.pkey, raw, Cat(Bytes(108, 0), shortData));
    EXPECT_EQ(Verify(key, CKM_RSA_X_509, shortData, sig), CKR_OK);
    EXPECT_EQ(Verify(key, CKM_RSA_X_509, Cat(Bytes(1, 1), shortData), sig), CKR_SIGNATURE_INVALID);
    // The unhashed mechanisms are single-part only.
    Mechanism m(CKM_RSA_PKCS);
    verifier.Init(key, 128, &m);
    Bytes d = shortData;
    EXPECT_EQ(CodeOf([&] { verifier.VerifyUpdate(d.data(), d.size()); }),
              CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_FALSE(verifier.IsActive());
}

// With an 8-byte parameter a digest-and-RSA verification covers the data alone, in one part and
// in several, as the signer's signature does.
TEST_F(Verification, AParameterDoesNotChangeWhatIsVerified)
{
    testutil::OpenSslRsaKey rsa(1024);
    const CK_OBJECT_HANDLE key = SessionPublicKey(rsa.n, rsa.e);
    const Bytes data = RandomBytes(rng, 64);
    const Bytes sig = OpenSslSign(rsa.pkey, kRsaMechanisms[3], data);
    Mechanism withParameter(CKM_SHA1_RSA_PKCS, Bytes(8, 0x42));
    verifier.Init(key, 128, &withParameter);
    Bytes d = data, s = sig;
    EXPECT_EQ(CodeOf([&] { verifier.Verify(d.data(), d.size(), s.data(), s.size()); }), CKR_OK);
    verifier.Finish();
    EXPECT_EQ(VerifyInParts(key, &withParameter, data, sig), CKR_OK);
    // The SHA-2 mechanisms take no parameter.
    Mechanism sha256(CKM_SHA256_RSA_PKCS, Bytes(8, 0x42));
    EXPECT_EQ(CodeOf([&] { verifier.Init(key, 128, &sha256); }), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(Verification, KeysThatCannotVerify)
{
    testutil::OpenSslRsaKey rsa(1024);
    const Bytes data = RandomBytes(rng, 30);
    const Bytes sig = OpenSslSign(rsa.pkey, kRsaMechanisms[4], data);
    // CKA_ENCRYPT FALSE: refused even though the key may verify.
    const CK_OBJECT_HANDLE noEncrypt = SessionPublicKey(rsa.n, rsa.e, false);
    EXPECT_EQ(Verify(noEncrypt, CKM_SHA256_RSA_PKCS, data, sig), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // No exponent, no modulus.
    const CK_OBJECT_HANDLE noExponent = SessionPublicKey(rsa.n, {});
    EXPECT_EQ(Verify(noExponent, CKM_SHA256_RSA_PKCS, data, sig), CKR_GENERAL_ERROR);
    const CK_OBJECT_HANDLE noModulus = SessionPublicKey({}, rsa.e);
    EXPECT_EQ(Verify(noModulus, CKM_SHA256_RSA_PKCS, data, sig), CKR_GENERAL_ERROR);
    // A modulus beyond the 1,024-byte block is refused before anything is written.
    const CK_OBJECT_HANDLE huge = SessionPublicKey(Bytes(1025, 0xFF), rsa.e);
    EXPECT_EQ(Verify(huge, CKM_SHA256_RSA_PKCS, data, Bytes(1025, 1)), CKR_KEY_SIZE_RANGE);
    EXPECT_FALSE(verifier.IsActive());
}

TEST_F(Verification, VerifyRecoverReturnsTheSignedData)
{
    testutil::OpenSslRsaKey rsa(2048);
    const CK_OBJECT_HANDLE key = SessionPublicKey(rsa.n, rsa.e);
    const Bytes data = RandomBytes(rng, 50);
    Mechanism pkcs(CKM_RSA_PKCS), raw(CKM_RSA_X_509);
    Bytes sig = OpenSslSign(rsa.pkey, kRsaMechanisms[0], data);
    recover.Init(key, 256, &pkcs);
    unsigned long len = 0;
    EXPECT_EQ(CodeOf([&] { recover.VerifyRecover(nullptr, &len, sig.data(), sig.size()); }),
              CKR_OK);
    EXPECT_EQ(len, 50u);
    EXPECT_TRUE(recover.IsActive());
    Bytes out(256);
    len = out.size();
    recover.VerifyRecover(out.data(), &len, sig.data(), sig.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), data);
    recover.Finish();
    // CKM_RSA_X_509: all k bytes, leading zeros included.
    const Bytes block = Cat(Bytes(200, 0), Bytes(56, 7));
    sig = OpenSslSign(rsa.pkey, kRsaMechanisms[1], block);
    recover.Init(key, 256, &raw);
    len = out.size();
    recover.VerifyRecover(out.data(), &len, sig.data(), sig.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), block);
    recover.Finish();
    // Blocks that are no type-1 signature: too few FF bytes, no separator, another type.
    auto rawSignature = [&](const Bytes& b) { return OpenSslSign(rsa.pkey, kRsaMechanisms[1], b); };
    Bytes sevenFF = Cat(hexBytes("0001FFFFFFFFFFFFFF00"), Bytes(246, 5));
    Bytes noSeparator = Cat(hexBytes("0001"), Bytes(254, 0xFF));
    Bytes typeTwo = Cat(hexBytes("0002FFFFFFFFFFFFFFFF00"), Bytes(245, 5));
    for (const Bytes& b : {sevenFF, noSeparator, typeTwo}) {
        sig = rawSignature(b);
        recover.Init(key, 256, &pkcs);
        len = out.size();
        EXPECT_EQ(CodeOf([&] { recover.VerifyRecover(out.data(), &len, sig.data(), sig.size()); }),
                  CKR_SIGNATURE_INVALID);
        EXPECT_FALSE(recover.IsActive());
    }
    // Eight FF bytes and a separator at the end: nothing is recovered, and that is valid.
    sig = rawSignature(Cat(hexBytes("0001"), Cat(Bytes(253, 0xFF), Bytes(1, 0))));
    recover.Init(key, 256, &pkcs);
    len = out.size();
    EXPECT_EQ(CodeOf([&] { recover.VerifyRecover(out.data(), &len, sig.data(), sig.size()); }),
              CKR_OK);
    EXPECT_EQ(len, 0u);
    recover.Finish();
    // Refused in FIPS mode.
    token->SetFIPSModeForTest(true);
    EXPECT_EQ(CodeOf([&] { recover.Init(key, 256, &pkcs); }), CKR_MECHANISM_INVALID);
    EXPECT_FALSE(recover.IsActive());
}

} // namespace
