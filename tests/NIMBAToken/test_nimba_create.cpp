// Token objects created and key pairs generated on a NimbaToken over the simulated Token card,
// through the object model as C_CreateObject and C_GenerateKeyPair reach it: the object files and
// key objects on the card, the generated key checked by OpenSSL, and templates the card cannot
// take refused before anything on the card changes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/OpenSslRsaKey.h"
#include "NimbaTokenFixture.h"
#include "objects/CodeOf.h"
#include "objects/PKCSObject.h"
#include "pindialog/pkcsPinDialog.h"
#include "services/zetPkcs11.h"
#include "token/BaseObjectId.h"
#include "token/PinDialogRecords.h"

namespace {

using cardsim::Bytes;

CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
unsigned char kUserPin[] = {'1', '2', '3', '4'};

// OpenSSL's verdict on a PKCS #1 v1.5 signature of `data` (no digest info added) under (n, e).
bool VerifiedByOpenSsl(const std::vector<unsigned char>& n, const std::vector<unsigned char>& e,
                       const std::vector<unsigned char>& data,
                       const std::vector<unsigned char>& sig)
{
    EVP_PKEY* key = testutil::RsaPublicKey(n, e);
    if (key == nullptr)
        return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_verify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

std::vector<unsigned char> ValueOf(const CPKCSObject& obj, CK_ATTRIBUTE_TYPE type)
{
    const CAttribute* a = obj.GetAttribute(type);
    if (a == nullptr || a->pValue == nullptr)
        return {};
    const unsigned char* v = static_cast<const unsigned char*>(a->pValue);
    return std::vector<unsigned char>(v, v + a->ulValueLen);
}

class CreateOnCard : public NimbaTokenOnSimulator {
protected:
    void SetUp() override
    {
        NimbaTokenOnSimulator::SetUp();
        Start();
    }
    // The token on the card as it is, the user logged in.
    void Start()
    {
        card->setStrict(true);
        MakeToken();
        token->CheckValidity(false, false);
        ASSERT_TRUE(token->Valid());
        CVerifyDialogRecord record;
        ASSERT_EQ(
            CodeOf([&] { token->LoginAsUser(CKU_USER, kUserPin, sizeof kUserPin, record.Data()); }),
            CKR_OK);
    }
    struct Made {
        CK_RV rv;
        std::unique_ptr<CPKCSObject> obj;
    };
    Made Create(std::vector<CK_ATTRIBUTE> templ)
    {
        CPKCSObject* out = nullptr;
        Made made;
        made.rv = CodeOf([&] {
            CPKCSObject::CreateObject(token.get(), 0, &out, templ.data(), templ.size(),
                                      CPKCSObject::Create, 0, CPKCSObject::kNoRequirement,
                                      CPKCSObject::kNoRequirement, nullptr, 0);
        });
        made.obj.reset(out);
        return made;
    }
    cardsim::Node* DF(uint16_t fid) { return card->model().mf().child(0x3000)->child(fid); }
    // The object file of a created object, in the DF of its area (null when missing).
    cardsim::Node* ObjectFile(const CPKCSObject& obj)
    {
        const BaseObjectId* id = dynamic_cast<const BaseObjectId*>(obj.TokenId());
        if (id == nullptr)
            return nullptr;
        cardsim::Node* df = DF(id->IsPrivate() ? 0x3002 : 0x3001);
        return df != nullptr ? df->child(id->GetId()) : nullptr;
    }
    // One signature key created on a card with the signature application, checked on the card.
    void SignatureKeyCase(bool alwaysAuthenticate);
    size_t KeyObjects(uint16_t df)
    {
        size_t n = 0;
        for (const auto& child : DF(df)->children)
            n += child->kind == cardsim::NodeKind::Key ? 1 : 0;
        return n;
    }
};

// A data object, a certificate, an RSA public key, an RSA private key (CRT form) and a
// triple-DES key: each gets an id, an object file marked valid in the DF of its area and, for
// keys, a key object of its own; the card's rules are kept throughout.
TEST_F(CreateOnCard, ObjectsAndKeysGoOntoTheCard)
{
    testutil::OpenSslRsaKey rsa(1024);
    BIGNUM *d = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr, *qi = nullptr;
    EVP_PKEY_get_bn_param(rsa.pkey, OSSL_PKEY_PARAM_RSA_D, &d);
    EVP_PKEY_get_bn_param(rsa.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
    EVP_PKEY_get_bn_param(rsa.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
    EVP_PKEY_get_bn_param(rsa.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, &dp);
    EVP_PKEY_get_bn_param(rsa.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, &dq);
    EVP_PKEY_get_bn_param(rsa.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &qi);
    auto bytes = [](const BIGNUM* b, size_t size) {
        std::vector<unsigned char> out(size);
        BN_bn2binpad(b, out.data(), static_cast<int>(size));
        return out;
    };
    std::vector<unsigned char> vd = bytes(d, 128), vp = bytes(p, 64), vq = bytes(q, 64),
                               vdp = bytes(dp, 64), vdq = bytes(dq, 64), vqi = bytes(qi, 64);
    for (BIGNUM* b : {d, p, q, dp, dq, qi})
        BN_free(b);

    CK_OBJECT_CLASS data = CKO_DATA, cert = CKO_CERTIFICATE, pub = CKO_PUBLIC_KEY,
                    priv = CKO_PRIVATE_KEY, secret = CKO_SECRET_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA, des3 = CKK_DES3;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    unsigned char label[] = "created", value[] = "some data", id[] = {0x01, 0x02};
    unsigned char subject[] = {0x30, 0x00}, der[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    unsigned char desKey[24];
    for (size_t i = 0; i < sizeof desKey; ++i)
        desKey[i] = static_cast<unsigned char>(0x10 + i);
    struct Case {
        const char* name;
        std::vector<CK_ATTRIBUTE> templ;
        bool key;
        uint16_t df;
    } cases[] = {
        {"data object",
         {{CKA_CLASS, &data, sizeof data},
          {CKA_TOKEN, &kTrue, 1},
          {CKA_PRIVATE, &kFalse, 1},
          {CKA_LABEL, label, sizeof label - 1},
          {CKA_VALUE, value, sizeof value - 1}},
         false,
         0x3001},
        {"certificate",
         {{CKA_CLASS, &cert, sizeof cert},
          {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
          {CKA_TOKEN, &kTrue, 1},
          {CKA_ID, id, sizeof id},
          {CKA_SUBJECT, subject, sizeof subject},
          {CKA_VALUE, der, sizeof der}},
         false,
         0x3001},
        {"public key",
         {{CKA_CLASS, &pub, sizeof pub},
          {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
          {CKA_TOKEN, &kTrue, 1},
          {CKA_ID, id, sizeof id},
          {CKA_MODULUS, rsa.n.data(), rsa.n.size()},
          {CKA_PUBLIC_EXPONENT, rsa.e.data(), rsa.e.size()}},
         true,
         0x3001},
        {"private key",
         {{CKA_CLASS, &priv, sizeof priv},
          {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
          {CKA_TOKEN, &kTrue, 1},
          {CKA_PRIVATE, &kTrue, 1},
          {CKA_ID, id, sizeof id},
          {CKA_DECRYPT, &kTrue, 1},
          {CKA_MODULUS, rsa.n.data(), rsa.n.size()},
          {CKA_PUBLIC_EXPONENT, rsa.e.data(), rsa.e.size()},
          {CKA_PRIVATE_EXPONENT, vd.data(), vd.size()},
          {CKA_PRIME_1, vp.data(), vp.size()},
          {CKA_PRIME_2, vq.data(), vq.size()},
          {CKA_EXPONENT_1, vdp.data(), vdp.size()},
          {CKA_EXPONENT_2, vdq.data(), vdq.size()},
          {CKA_COEFFICIENT, vqi.data(), vqi.size()}},
         true,
         0x3002},
        {"triple-DES key",
         {{CKA_CLASS, &secret, sizeof secret},
          {CKA_KEY_TYPE, &des3, sizeof des3},
          {CKA_TOKEN, &kTrue, 1},
          {CKA_PRIVATE, &kTrue, 1},
          {CKA_VALUE, desKey, sizeof desKey}},
         true,
         0x3002},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t keysBefore = KeyObjects(c.df);
        Made made = Create(c.templ);
        ASSERT_EQ(made.rv, CKR_OK);
        ASSERT_NE(made.obj->TokenId(), nullptr);
        cardsim::Node* file = ObjectFile(*made.obj);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(card->model().mf().child(0x3000)->child(c.df)->child(file->fid), file);
        ASSERT_FALSE(file->data.empty());
        EXPECT_EQ(file->data[0], 0x00) << "the object file is marked valid";
        EXPECT_EQ(KeyObjects(c.df), keysBefore + (c.key ? 1 : 0));
        EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
    }
    EXPECT_EQ(reader.openTransactions, 0);
}

// Templates the card cannot take are refused before the card changes: no object file, no key
// object, no raised counter, and the next object takes the id the first one would have taken.
TEST_F(CreateOnCard, ARefusedTemplateLeavesNoFileAndNoUsedSlot)
{
    testutil::OpenSslRsaKey rsa(1024);
    CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY, priv = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    std::vector<unsigned char> modulus1000(125, 0xC5), modulus1032(129, 0xC5);
    std::vector<unsigned char> longExponent(17, 0x01), privateExponent(128, 0x33);
    struct Case {
        const char* name;
        std::vector<CK_ATTRIBUTE> templ;
        CK_RV expected;
    } cases[] = {
        {"a 1000-bit public key",
         {{CKA_CLASS, &pub, sizeof pub},
          {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
          {CKA_TOKEN, &kTrue, 1},
          {CKA_MODULUS, modulus1000.data(), modulus1000.size()},
          {CKA_PUBLIC_EXPONENT, rsa.e.data(), rsa.e.size()}},
         CKR_KEY_SIZE_RANGE},
        {"a private key of 1032 bits",
         {{CKA_CLASS, &priv, sizeof priv},
          {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
          {CKA_TOKEN, &kTrue, 1},
          {CKA_DECRYPT, &kTrue, 1},
          {CKA_MODULUS, modulus1032.data(), modulus1032.size()},
          {CKA_PRIVATE_EXPONENT, privateExponent.data(), privateExponent.size()}},
         CKR_KEY_SIZE_RANGE},
        {"a public exponent of 17 bytes",
         {{CKA_CLASS, &priv, sizeof priv},
          {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
          {CKA_TOKEN, &kTrue, 1},
          {CKA_DECRYPT, &kTrue, 1},
          {CKA_MODULUS, rsa.n.data(), rsa.n.size()},
          {CKA_PUBLIC_EXPONENT, longExponent.data(), longExponent.size()},
          {CKA_PRIVATE_EXPONENT, privateExponent.data(), privateExponent.size()}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a signature key on a card without the signature application",
         {{CKA_CLASS, &priv, sizeof priv},
          {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
          {CKA_TOKEN, &kTrue, 1},
          {CKA_DECRYPT, &kFalse, 1},
          {CKA_ALWAYS_AUTHENTICATE, &kTrue, 1},
          {CKA_MODULUS, rsa.n.data(), rsa.n.size()},
          {CKA_PRIVATE_EXPONENT, privateExponent.data(), privateExponent.size()}},
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    const std::string before = card->snapshot();
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Create(c.templ).rv, c.expected);
        const std::vector<std::string> changes = cardsim::CardSim::diff(before, card->snapshot());
        EXPECT_TRUE(changes.empty()) << ::testing::PrintToString(changes);
    }
    EXPECT_EQ(reader.openTransactions, 0);

    // The first free id is still free: the same one a fresh token gives its first object.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    std::vector<CK_ATTRIBUTE> data = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                      {CKA_TOKEN, &kTrue, 1},
                                      {CKA_PRIVATE, &kFalse, 1}};
    Made after = Create(data);
    ASSERT_EQ(after.rv, CKR_OK);
    const unsigned short afterRefusals =
        dynamic_cast<const BaseObjectId*>(after.obj->TokenId())->GetId();
    card->loadProfile(profile);
    DropToken();
    Start();
    Made fresh = Create(data);
    ASSERT_EQ(fresh.rv, CKR_OK);
    EXPECT_EQ(dynamic_cast<const BaseObjectId*>(fresh.obj->TokenId())->GetId(), afterRefusals);
}

// A card that refuses the key after the object file was made: the new file is taken away again
// and its id given back, so the next object takes it; only the cache counter moved on.
TEST_F(CreateOnCard, AKeyTheCardRefusesTakesItsNewFileAway)
{
    testutil::OpenSslRsaKey rsa(1024);
    CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    std::vector<CK_ATTRIBUTE> templ = {{CKA_CLASS, &pub, sizeof pub},
                                       {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
                                       {CKA_TOKEN, &kTrue, 1},
                                       {CKA_MODULUS, rsa.n.data(), rsa.n.size()},
                                       {CKA_PUBLIC_EXPONENT, rsa.e.data(), rsa.e.size()}};
    const std::string before = card->snapshot();
    // The first CREATE FILE makes the object file, the second the key object.
    card->injectStatus(0xE0, 2, 0x6A84);
    EXPECT_NE(Create(templ).rv, CKR_OK);
    const std::vector<std::string> changes = cardsim::CardSim::diff(before, card->snapshot());
    ASSERT_EQ(changes.size(), 2u) << ::testing::PrintToString(changes);
    for (const std::string& line : changes)
        EXPECT_NE(line.find("path=3F00/3000/3003/4001 "), std::string::npos) << line;
    EXPECT_EQ(reader.openTransactions, 0);

    Made again = Create(templ);
    ASSERT_EQ(again.rv, CKR_OK);
    const unsigned short afterFailure =
        dynamic_cast<const BaseObjectId*>(again.obj->TokenId())->GetId();
    card->loadProfile(profile);
    DropToken();
    Start();
    Made fresh = Create(templ);
    ASSERT_EQ(fresh.rv, CKR_OK);
    EXPECT_EQ(dynamic_cast<const BaseObjectId*>(fresh.obj->TokenId())->GetId(), afterFailure);
}

// On a card with the signature application a private key that asks for CKA_ALWAYS_AUTHENTICATE
// becomes a digital-signature key: its key goes into the signature application's first key
// object under the signature PIN, it has no object file, its HPKC file carries its public part
// and the existence map marks its slot valid.
TEST_F(CreateOnCard, ASignatureKeyGoesIntoTheSignatureApplication)
{
    struct Case {
        const char* name;
        bool alwaysAuthenticate;
        const char* policy; // DS_CREATION_POLICY, null: unset
    } cases[] = {
        {"asked for with CKA_ALWAYS_AUTHENTICATE", true, nullptr},
        {"a signature key under creation policy 1", false, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.policy != nullptr)
            setenv("DS_CREATION_POLICY", c.policy, 1);
        else
            unsetenv("DS_CREATION_POLICY");
        SignatureKeyCase(c.alwaysAuthenticate);
        unsetenv("DS_CREATION_POLICY");
    }
}

void CreateOnCard::SignatureKeyCase(bool alwaysAuthenticate)
{
    DropToken();
    profile.ds = cardsim::CardProfile::Ds::Active;
    card->loadProfile(profile);
    card->setStrict(true);
    // The DS PIN as its set-up leaves it (verified without conditions here).
    cardsim::Node* sscd = DF(0x3004);
    ASSERT_NE(sscd, nullptr);
    auto dsPin = std::make_unique<cardsim::Node>();
    dsPin->kind = cardsim::NodeKind::Key;
    dsPin->fid = 0x40;
    dsPin->sec = Bytes(14, 0x00);
    dsPin->lcs = 0x04;
    dsPin->key.number = 0x40;
    dsPin->key.kind = cardsim::KeyKind::Pin;
    dsPin->key.prop = {0x00, 0x01, 0x00, 0x00, 0x30, 0x04, 0x10, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    dsPin->key.maxTries = dsPin->key.remaining = 3;
    dsPin->key.value = {'6', '5', '4', '3', '2', '1'};
    card->model().addNode(*sscd, std::move(dsPin));
    Start();
    const unsigned char dsPinValue[] = {'6', '5', '4', '3', '2', '1'};
    token->SetCredential(CBaseToken::CRED_DS_PIN, dsPinValue, sizeof dsPinValue);

    testutil::OpenSslRsaKey rsa(1024);
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(rsa.pkey, OSSL_PKEY_PARAM_RSA_D, &d);
    std::vector<unsigned char> vd(128);
    BN_bn2binpad(d, vd.data(), static_cast<int>(vd.size()));
    BN_free(d);
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    unsigned char id[] = {0x0D, 0x5E};
    const std::string before = card->snapshot();
    std::vector<CK_ATTRIBUTE> templ = {{CKA_CLASS, &priv, sizeof priv},
                                       {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
                                       {CKA_TOKEN, &kTrue, 1},
                                       {CKA_PRIVATE, &kTrue, 1},
                                       {CKA_ID, id, sizeof id},
                                       {CKA_SIGN, &kTrue, 1},
                                       {CKA_DECRYPT, &kFalse, 1},
                                       {CKA_MODULUS, rsa.n.data(), rsa.n.size()},
                                       {CKA_PUBLIC_EXPONENT, rsa.e.data(), rsa.e.size()},
                                       {CKA_PRIVATE_EXPONENT, vd.data(), vd.size()}};
    if (alwaysAuthenticate)
        templ.push_back({CKA_ALWAYS_AUTHENTICATE, &kTrue, 1});
    Made made = Create(templ);
    ASSERT_EQ(made.rv, CKR_OK);
    const BaseObjectId* tokenId = dynamic_cast<const BaseObjectId*>(made.obj->TokenId());
    ASSERT_NE(tokenId, nullptr);
    EXPECT_TRUE(tokenId->IsDS());
    EXPECT_EQ(ValueOf(*made.obj, CKA_ALWAYS_AUTHENTICATE), std::vector<unsigned char>{1});
    const uint8_t number = static_cast<uint8_t>(tokenId->GetId() & 0x7F);
    // The key object of the slot holds the key now.
    cardsim::Node* key = sscd->child(number);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->key.rsa.n, rsa.n);
    // The slot's HPKC file, the existence map and no object file in the private DF.
    const std::vector<std::string> changes = cardsim::CardSim::diff(before, card->snapshot());
    char hpkc[32];
    std::snprintf(hpkc, sizeof hpkc, "path=3F00/3000/3004/86%02X ", number);
    bool hpkcChanged = false, mapChanged = false;
    for (const std::string& line : changes) {
        hpkcChanged = hpkcChanged || line.find(hpkc) != std::string::npos;
        mapChanged = mapChanged || line.find("path=3F00/3000/3004/4000 ") != std::string::npos;
        EXPECT_EQ(line.find("path=3F00/3000/3002/"), std::string::npos) << line;
    }
    EXPECT_TRUE(hpkcChanged) << ::testing::PrintToString(changes);
    EXPECT_TRUE(mapChanged) << ::testing::PrintToString(changes);
    const cardsim::Node* map = sscd->child(0x4000);
    ASSERT_NE(map, nullptr);
    bool valid = false;
    for (size_t at = 0; at + 4 <= map->data.size(); at += 4)
        valid = valid || (map->data[at + 1] == number && map->data[at + 3] == 1);
    EXPECT_TRUE(valid) << "the existence map marks the key's slot valid";
    EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
    EXPECT_EQ(reader.openTransactions, 0);
}

// ---- key pairs generated on the card ----

class GenerateOnCard : public CreateOnCard, public ::testing::WithParamInterface<CK_ULONG> {};

// The card generates the pair; the private key signs on the card and OpenSSL verifies the
// signature with the modulus the public key object read back. Both keys are token objects with
// valid object files.
TEST_P(GenerateOnCard, AGeneratedKeySignsAndOpenSslVerifies)
{
    CK_ULONG bits = GetParam();
    unsigned char exponent[] = {0x01, 0x00, 0x01}, id[] = {0x4B};
    CK_ATTRIBUTE pubTempl[] = {{CKA_TOKEN, &kTrue, 1},
                               {CKA_MODULUS_BITS, &bits, sizeof bits},
                               {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                               {CKA_ID, id, sizeof id}};
    CK_ATTRIBUTE privTempl[] = {{CKA_TOKEN, &kTrue, 1},
                                {CKA_PRIVATE, &kTrue, 1},
                                {CKA_SIGN, &kTrue, 1},
                                {CKA_DECRYPT, &kTrue, 1},
                                {CKA_ID, id, sizeof id}};
    CPKCSObject *pubOut = nullptr, *privOut = nullptr;
    ASSERT_EQ(CodeOf([&] {
                  CPKCSObject::GenerateKeyPairObjects(token.get(), 0, &pubOut, &privOut, pubTempl,
                                                      4, privTempl, 5, CKM_RSA_PKCS_KEY_PAIR_GEN,
                                                      nullptr, 0);
              }),
              CKR_OK);
    std::unique_ptr<CPKCSObject> pubKey(pubOut), privKey(privOut);
    const std::vector<unsigned char> n = ValueOf(*pubKey, CKA_MODULUS);
    ASSERT_EQ(n.size(), bits / 8);
    EXPECT_NE(n[0] & 0x80, 0);
    EXPECT_EQ(ValueOf(*privKey, CKA_MODULUS), n);
    for (CPKCSObject* key : {pubKey.get(), privKey.get()}) {
        cardsim::Node* file = ObjectFile(*key);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->data[0], 0x00);
    }

    const std::string text = "signed on the card";
    std::vector<unsigned char> message(text.begin(), text.end());
    std::vector<unsigned char> sig(bits / 8);
    unsigned long sigLen = sig.size();
    ASSERT_EQ(CodeOf([&] {
                  token->BeginTransaction(nullptr, true, true);
                  try {
                      std::unique_ptr<IFID> key(
                          token->GetCardAPI()->GetFIDOfKeyObject(privKey.get()));
                      token->GetCardAPI()->RSASign(*key, CKM_RSA_PKCS, 0, message.data(),
                                                   message.size(), sig.data(), &sigLen, nullptr, 0);
                  } catch (...) {
                      token->EndTransaction(nullptr, true);
                      throw;
                  }
                  token->EndTransaction(nullptr, true);
              }),
              CKR_OK);
    sig.resize(sigLen);
    EXPECT_TRUE(
        VerifiedByOpenSsl(n, std::vector<unsigned char>(exponent, exponent + 3), message, sig));
    EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
}

INSTANTIATE_TEST_SUITE_P(NimbaToken, GenerateOnCard, ::testing::Values(1024UL, 2048UL));

// A size the card does not generate is refused before anything is reserved.
TEST_F(CreateOnCard, KeyGenerationRefusesSizesTheCardDoesNotGenerate)
{
    unsigned char exponent[] = {0x01, 0x00, 0x01};
    const std::string before = card->snapshot();
    for (CK_ULONG bits : {0UL, 1000UL, 896UL, 2176UL, 1UL << 40}) {
        SCOPED_TRACE(bits);
        CK_ATTRIBUTE pubTempl[] = {{CKA_TOKEN, &kTrue, 1},
                                   {CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
        CK_ATTRIBUTE privTempl[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_DECRYPT, &kTrue, 1}};
        CPKCSObject *pubOut = nullptr, *privOut = nullptr;
        EXPECT_EQ(CodeOf([&] {
                      CPKCSObject::GenerateKeyPairObjects(token.get(), 0, &pubOut, &privOut,
                                                          pubTempl, 3, privTempl, 2,
                                                          CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0);
                  }),
                  CKR_KEY_SIZE_RANGE);
        delete pubOut;
        delete privOut;
    }
    EXPECT_TRUE(cardsim::CardSim::diff(before, card->snapshot()).empty());
}

} // namespace
