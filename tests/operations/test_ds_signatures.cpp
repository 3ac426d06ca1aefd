// Signatures with a digital-signature key of the card's signature application (the simulated
// card's DS profile: SSCD DF with the DS keys and the composite 0x42), its DS PIN set up by the
// token's own PIN code: the card sees the DS PIN verified exactly once before and cleared exactly
// once after every signature, also when the signature fails, and secure messaging ends with it.
#include <openssl/evp.h>

#include "DsKeyHelpers.h"
#include "card/DsCardView.h"
#include "OperatorsFixture.h"
#include "card/OpenSslRsa.h"
#include "operations/Signer.h"

namespace {

using dsview::kInsClearStatus;
using dsview::kInsSign;
using dsview::kInsVerify;
constexpr unsigned char kDsKey = 0x21; // the profile's 2048-bit DS key

struct DsCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* (*md)(); // null: the data is signed as it is
    bool inParts;
};
const DsCase kDsCases[] = {
    {"SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS, EVP_sha256, false},
    {"SHA1_RSA_PKCS in parts", CKM_SHA1_RSA_PKCS, EVP_sha1, true},
    {"SHA512_RSA_PKCS in parts", CKM_SHA512_RSA_PKCS, EVP_sha512, true},
    {"RSA_PKCS", CKM_RSA_PKCS, nullptr, false},
};

class DsSignatures : public OperatorsOnSimulator {
protected:
    const Bytes puk = dskeys::Text("24681357");
    const Bytes dsPin = dskeys::Text("975310");
    CSigner signer{*session};
    std::mt19937 rng{2110};
    Bytes modulus;
    CK_OBJECT_HANDLE key = 0;

    void SetUp() override
    {
        profile.ds = cardsim::CardProfile::Ds::Active;
        card = std::make_unique<cardsim::CardSim>(profile);
        OperatorsOnSimulator::SetUp();
    }
    void TearDown() override
    {
        unsetenv("DS_VERIFICATION_POLICY");
        OperatorsOnSimulator::TearDown();
    }
    // The DS PIN set up and the DS key generated, as a user of the token does it.
    void MakeDsKey()
    {
        ASSERT_EQ(dskeys::SetUpDsPin(*token, profile.soPin, puk, dsPin), CKR_OK);
        modulus = dskeys::GenerateDsKey(*token, dsPin, kDsKey, 256);
        ASSERT_EQ(modulus.size(), 256u);
        key = dskeys::DsKeyObject(*token, kDsKey, modulus);
    }

    // What the card saw of one signature.
    using CardView = dsview::DsCardView;
    CardView Seen() const { return dsview::CountDsCommands(card->apduLog()); }
    cardsim::Node& Sscd() { return *card->model().mf().child(0x3000)->child(0x3004); }
    // Neither the DS PIN's security state nor secure messaging outlives a signature.
    void ExpectCardStateCleared()
    {
        EXPECT_FALSE(card->model().isVerified(Sscd(), 0x40));
        EXPECT_FALSE(card->model().smOpen());
    }

    // One signature as the front end makes it: Init, a size query, then Sign and Finish, or
    // SignUpdate in two parts and SignFinal.
    CK_RV SignOnce(CK_MECHANISM_TYPE type, const Bytes& data, bool inParts, Bytes& signature)
    {
        Mechanism m(type);
        CK_RV rv = CodeOf([&] { signer.Init(key, modulus.size(), true, &m); });
        if (rv != CKR_OK)
            return rv;
        signature.assign(512, 0);
        unsigned long length = 0;
        if (inParts) {
            const size_t half = data.size() / 2;
            rv = CodeOf([&] {
                signer.SignUpdate(const_cast<uint8_t*>(data.data()), half);
                signer.SignUpdate(const_cast<uint8_t*>(data.data()) + half, data.size() - half);
            });
            if (rv == CKR_OK)
                rv = CodeOf([&] { signer.SignFinal(nullptr, &length); });
            if (rv == CKR_OK)
                rv = CodeOf([&] { signer.SignFinal(signature.data(), &length); });
        } else {
            rv = CodeOf([&] {
                signer.Sign(const_cast<uint8_t*>(data.data()), data.size(), nullptr, &length);
            });
            if (rv == CKR_OK)
                rv = CodeOf([&] {
                    signer.Sign(const_cast<uint8_t*>(data.data()), data.size(), signature.data(),
                                &length);
                });
            if (rv == CKR_OK)
                signer.Finish();
        }
        signature.resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    // What OpenSSL's public operation must give for the signature of data.
    Bytes ExpectedBlock(const DsCase& c, const Bytes& data) const
    {
        if (c.md == nullptr)
            return Pkcs1Block(modulus.size(), data);
        return Pkcs1Block(modulus.size(), DigestInfo(c.md(), OpenSslDigest(c.md(), data)));
    }
};

// Each signature: one DS PIN verification before the signing command, one clearing after it, the
// size query touching neither; the signature verifies with OpenSSL under the modulus read back.
// With the default verification policy the DS PIN is forgotten after each signature: the next
// one without a new signature login is refused before the card signs anything.
TEST_F(DsSignatures, EachSignatureVerifiesAndClearsTheSignaturePinOnce)
{
    MakeDsKey();
    if (HasFatalFailure())
        return;
    const Bytes e = {0x01, 0x00, 0x01};
    card->setApduLog(true);
    for (const DsCase& c : kDsCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(dskeys::SignatureLogin(*token, dsPin), CKR_OK);
        card->clearApduLog();
        const Bytes data = RandomBytes(rng, c.md == nullptr ? 100 : 300);
        Bytes signature;
        ASSERT_EQ(SignOnce(c.mechanism, data, c.inParts, signature), CKR_OK);
        ASSERT_EQ(signature.size(), modulus.size());
        EXPECT_EQ(RsaPublic(modulus, e, signature), ExpectedBlock(c, data));
        const CardView seen = Seen();
        EXPECT_EQ(seen.verifies, 1u);
        EXPECT_EQ(seen.signs, 1u);
        EXPECT_EQ(seen.clears, 1u);
        ExpectCardStateCleared();

        card->clearApduLog();
        EXPECT_EQ(SignOnce(c.mechanism, data, c.inParts, signature), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(Seen().verifies, 0u);
        EXPECT_EQ(Seen().signs, 0u);
        ExpectCardStateCleared();
    }
    EXPECT_EQ(reader.openTransactions, 0);
}

// Where the verification policy keeps the DS PIN for later signatures, one signature login
// serves several signatures, and the card still sees the DS PIN verified once and cleared once
// around each of them.
TEST_F(DsSignatures, AKeptDsPinIsVerifiedAndClearedOnTheCardAtEachSignature)
{
    MakeDsKey();
    if (HasFatalFailure())
        return;
    setenv("DS_VERIFICATION_POLICY", "1", 1);
    ASSERT_EQ(dskeys::SignatureLogin(*token, dsPin), CKR_OK);
    card->setApduLog(true);
    const DsCase& c = kDsCases[0];
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        card->clearApduLog();
        const Bytes data = RandomBytes(rng, 50);
        Bytes signature;
        ASSERT_EQ(SignOnce(c.mechanism, data, false, signature), CKR_OK);
        EXPECT_EQ(RsaPublic(modulus, {0x01, 0x00, 0x01}, signature), ExpectedBlock(c, data));
        EXPECT_EQ(Seen().verifies, 1u);
        EXPECT_EQ(Seen().signs, 1u);
        EXPECT_EQ(Seen().clears, 1u);
        ExpectCardStateCleared();
    }
}

// A signature that fails on the card, or before it: the DS PIN is still verified once (the wrong
// one spending exactly one try) and cleared once, secure messaging ends, the operation ends, and
// the next signature with the right DS PIN goes through.
TEST_F(DsSignatures, FailedSignaturesStillClearTheSignaturePinOnce)
{
    MakeDsKey();
    if (HasFatalFailure())
        return;
    struct Failure {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        bool wrongPin;
        int injectOnIns; // 0: none
        CK_RV expected;
        size_t signs; // signing commands that reach the card
    };
    const Failure failures[] = {
        {"card refuses the signature", CKM_SHA256_RSA_PKCS, false, kInsSign, CKR_DEVICE_ERROR, 1},
        {"wrong DS PIN", CKM_SHA256_RSA_PKCS, true, 0, CKR_PIN_INCORRECT, 0},
        {"card refuses the verification", CKM_SHA1_RSA_PKCS, false, kInsVerify, CKR_FUNCTION_FAILED,
         0},
        {"mechanism the card cannot pad", CKM_RSA_X_509, false, 0, CKR_MECHANISM_INVALID, 0},
    };
    const Bytes data = RandomBytes(rng, 200);
    card->setApduLog(true);
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(dskeys::SignatureLogin(*token, f.wrongPin ? dskeys::Text("111111") : dsPin),
                  CKR_OK);
        card->clearApduLog();
        if (f.injectOnIns != 0)
            card->injectStatus(f.injectOnIns, 1, 0x6F00);
        const uint8_t tries = Sscd().child(0x40)->key.remaining;
        Bytes signature;
        EXPECT_EQ(SignOnce(f.mechanism, data, false, signature), f.expected);
        const CardView seen = Seen();
        EXPECT_EQ(seen.verifies, 1u);
        EXPECT_EQ(seen.signs, f.signs);
        EXPECT_EQ(seen.clears, 1u);
        EXPECT_EQ(Sscd().child(0x40)->key.remaining, f.wrongPin ? tries - 1 : tries);
        ExpectCardStateCleared();

        // The failure ended the operation; the right DS PIN signs again (and resets the tries).
        ASSERT_EQ(dskeys::SignatureLogin(*token, dsPin), CKR_OK);
        card->clearApduLog();
        ASSERT_EQ(SignOnce(CKM_SHA256_RSA_PKCS, data, false, signature), CKR_OK);
        EXPECT_EQ(Seen().verifies, 1u);
        EXPECT_EQ(Seen().clears, 1u);
        ExpectCardStateCleared();
    }
    EXPECT_EQ(reader.openTransactions, 0);
}

// On the DS profile before the DS PIN is set up (the SSCD DF as card creation leaves it, no DS
// PIN key object), a signature with the DS key is refused, with a signature login or without
// one, and no signing command reaches the card.
TEST_F(DsSignatures, WithoutTheDsPinSetUpTheSignatureIsRefused)
{
    ASSERT_EQ(Sscd().child(0x40), nullptr);
    modulus = Bytes(256, 0xC5);
    key = dskeys::DsKeyObject(*token, kDsKey, modulus);
    const Bytes data = RandomBytes(rng, 64);
    card->setApduLog(true);
    Bytes signature;
    EXPECT_EQ(SignOnce(CKM_SHA256_RSA_PKCS, data, false, signature), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Seen().signs, 0u);
    ExpectCardStateCleared();

    ASSERT_EQ(dskeys::SignatureLogin(*token, dsPin), CKR_OK);
    card->clearApduLog();
    // The card has no DS PIN key object to verify: it refuses, and the signing command is never
    // sent.
    EXPECT_EQ(SignOnce(CKM_SHA256_RSA_PKCS, data, false, signature), CKR_DEVICE_ERROR);
    EXPECT_TRUE(signature.empty());
    EXPECT_EQ(Seen().signs, 0u);
    EXPECT_EQ(Seen().clears, 1u);
    ExpectCardStateCleared();
    EXPECT_EQ(reader.openTransactions, 0);
}

} // namespace
