// A 2048-bit signature with a digital-signature key through a real pcscd, vpcd and the simulator
// program (inside the card bench, the card with its signature application active): the DS PIN
// set up by the token's own PIN code, the key generated in the SSCD DF, the signature made under
// secure messaging (the card refuses the DS PIN and the signature in the clear) and verified by
// OpenSSL with the modulus read back from the card.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <memory>

#include "DsKeyHelpers.h"
#include "crypto/OpenSslRsaKey.h"
#include "objects/HandleCollection.h"
#include "operations/Signer.h"
#include "token/doubles/TestDoubles.h"

namespace {

unsigned char kReader[] = "Virtual PCD 00 00";

// The key object stands for what a search of the card gives; it is taken as current.
class BenchToken : public NimbaToken {
public:
    using NimbaToken::NimbaToken;
    void CheckAndUpdateObjectFromToken(IPKCSObject*, bool) override {}
};

// OpenSSL's verdict on a PKCS #1 v1.5 SHA-256 signature under the public key (n, e).
bool OpenSslVerifies(const dskeys::Bytes& n, const dskeys::Bytes& e, const dskeys::Bytes& message,
                     const dskeys::Bytes& signature)
{
    EVP_PKEY* key = testutil::RsaPublicKey(n, e);
    bool good = false;
    if (key != nullptr) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        good = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
               EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                                message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
    }
    return good;
}

TEST(DsSignatureThroughPcscd, A2048BitSignatureUnderSecureMessagingVerifiesWithOpenSsl)
{
    if (!std::getenv("ZET_BENCH_DIR"))
        GTEST_SKIP() << "runs only inside the card bench";
    CObjectModelGlobals globals;
    CTestSlot slot;
    auto token = std::make_unique<BenchToken>(slot, kReader);
    CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
    token->CheckValidity(false, true);
    ASSERT_TRUE(token->Valid());
    const dskeys::Bytes dsPin = dskeys::Text("975310");
    ASSERT_EQ(dskeys::SetUpDsPin(*token, dskeys::Text("87654321"), dskeys::Text("24681357"), dsPin),
              CKR_OK);
    const dskeys::Bytes modulus = dskeys::GenerateDsKey(*token, dsPin, 0x21, 256);
    ASSERT_EQ(modulus.size(), 256u);
    const CK_OBJECT_HANDLE key = dskeys::DsKeyObject(*token, 0x21, modulus);
    {
        CTestSession session(token.get());
        CSigner signer(session);
        dskeys::Bytes message = dskeys::Text("A document signed with the signature application.");
        ASSERT_EQ(dskeys::SignatureLogin(*token, dsPin), CKR_OK);
        CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        dskeys::Bytes signature(256);
        unsigned long length = signature.size();
        EXPECT_EQ(CodeOf([&] {
                      signer.Init(key, modulus.size(), true, &m);
                      signer.Sign(message.data(), message.size(), signature.data(), &length);
                      signer.Finish();
                  }),
                  CKR_OK);
        ASSERT_EQ(length, 256u);
        EXPECT_TRUE(OpenSslVerifies(modulus, {0x01, 0x00, 0x01}, message, signature));
        dskeys::Bytes other = message;
        other.back() ^= 1;
        EXPECT_FALSE(OpenSslVerifies(modulus, {0x01, 0x00, 0x01}, other, signature));

        // The DS PIN went with the signature: the next one needs a new signature login.
        EXPECT_EQ(CodeOf([&] {
                      signer.Init(key, modulus.size(), true, &m);
                      signer.Sign(message.data(), message.size(), signature.data(), &length);
                  }),
                  CKR_USER_NOT_LOGGED_IN);
        // A wrong DS PIN is refused by the card and leaves nothing open: the right one then
        // signs, in parts, the same signature.
        ASSERT_EQ(dskeys::SignatureLogin(*token, dskeys::Text("111111")), CKR_OK);
        EXPECT_EQ(CodeOf([&] {
                      signer.Init(key, modulus.size(), true, &m);
                      signer.Sign(message.data(), message.size(), signature.data(), &length);
                  }),
                  CKR_PIN_INCORRECT);
        ASSERT_EQ(dskeys::SignatureLogin(*token, dsPin), CKR_OK);
        dskeys::Bytes again(256);
        length = again.size();
        EXPECT_EQ(CodeOf([&] {
                      signer.Init(key, modulus.size(), true, &m);
                      signer.SignUpdate(message.data(), 10);
                      signer.SignUpdate(message.data() + 10, message.size() - 10);
                      signer.SignFinal(again.data(), &length);
                  }),
                  CKR_OK);
        EXPECT_EQ(again, signature);
    }
    CSuperCollection::ms_pCollections->RemoveHandleCollection(&token->SessionCollection());
}

} // namespace
