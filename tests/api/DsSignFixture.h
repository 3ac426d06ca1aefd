#pragma once
// Signatures with a key of the card's signature application through the PKCS#11 calls, over the
// simulated token card in-process with its DS application active: the SO sets up the DS PUK and
// the DS PIN with C_InitPIN4, the user imports an OpenSSL RSA-2048 key as a DS token key
// (CKA_ALWAYS_AUTHENTICATE, after a context-specific login with the DS PIN) and logs out again.
// The signature PIN of each later signature comes from a dialog library the test installs.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "LoginTestUtil.h"
#include "card/OpenSslRsa.h"
#include "token/PinDialogBinding.h"

namespace dssign {

using Bytes = std::vector<uint8_t>;

constexpr unsigned char kInsVerify = 0x20;
constexpr unsigned char kInsClearStatus = 0x28;
constexpr unsigned char kInsSign = 0x2A;

inline Bytes Number(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

inline Bytes RandomData(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

class DsSignFixture : public apitest::LoginFixture {
protected:
    void SetUp() override
    {
        profile.ds = cardsim::CardProfile::Ds::Active;
        dsApplication = true;
        LoginFixture::SetUp();
        if (HasFatalFailure())
            return;
        h = Open();
        SetUpDsPin();
        if (HasFatalFailure())
            return;
        MakeDsKey();
    }
    void TearDown() override
    {
        EVP_PKEY_free(pkey);
        ExpectNoSecretInTrace();
        LoginFixture::TearDown();
    }

    // The SO makes the DS PUK and sets the DS PIN with it.
    void SetUpDsPin()
    {
        std::string so = SoPin();
        ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, P(so), so.size()));
        ASSERT_EQ(CKR_OK, C_InitPIN4(h, nullptr, 0, P(puk), puk.size(), 4, 0));
        ASSERT_EQ(CKR_OK, C_InitPIN4(h, P(puk), puk.size(), P(dsPin), dsPin.size(), 3, 0));
        ASSERT_EQ(CKR_OK, C_Logout(h));
    }

    // An OpenSSL RSA-2048 key imported as a token key of the signature application; the user
    // is logged out afterwards, so every later session is a public one.
    void MakeDsKey()
    {
        pkey = EVP_RSA_gen(2048);
        ASSERT_NE(nullptr, pkey);
        modulus = Number(pkey, OSSL_PKEY_PARAM_RSA_N);
        exponent = Number(pkey, OSSL_PKEY_PARAM_RSA_E);
        Bytes d = Number(pkey, OSSL_PKEY_PARAM_RSA_D);
        Bytes p = Number(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
        Bytes q = Number(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
        Bytes dp = Number(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        Bytes dq = Number(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        Bytes qinv = Number(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        unsigned char id[] = {0x44, 0x53};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_SIGN, &yes, 1},
                            {CKA_ALWAYS_AUTHENTICATE, &yes, 1},
                            {CKA_ID, id, sizeof id},
                            {CKA_MODULUS, modulus.data(), modulus.size()},
                            {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                            {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                            {CKA_PRIME_1, p.data(), p.size()},
                            {CKA_PRIME_2, q.data(), q.size()},
                            {CKA_EXPONENT_1, dp.data(), dp.size()},
                            {CKA_EXPONENT_2, dq.data(), dq.size()},
                            {CKA_COEFFICIENT, qinv.data(), qinv.size()}};
        ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
        ASSERT_EQ(CKR_OK, C_Login(h, CKU_CONTEXT_SPECIFIC, P(dsPin), dsPin.size()));
        ASSERT_EQ(CKR_OK, C_CreateObject(h, t, sizeof t / sizeof t[0], &key));
        ASSERT_EQ(CKR_OK, C_Logout(h));
        ASSERT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    }

    // The dialog library at path as this root's dialog library, loaded.
    void InstallDialogLibrary(const char* path)
    {
        const std::string dir = ZetPaths::LibDir();
        svctest::MakeDirs(dir);
        chmod(dir.c_str(), 0755);
        const std::string target = dir + "/libZetPinDialog.so";
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in.good());
        std::ofstream(target, std::ios::binary) << in.rdbuf();
        chmod(target.c_str(), 0755);
        ASSERT_NE(nullptr, CPinDialogLibrary::Process().Handle());
    }
    template <class Fn>
    Fn Control(const char* name)
    {
        void* handle = CPinDialogLibrary::Process().Handle();
        Fn fn = handle != nullptr ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
        EXPECT_NE(nullptr, fn) << name;
        return fn;
    }

    // What the card saw since the log was cleared: DS PIN verifications, clearings of the DS
    // PIN's security state, signing commands, and answers reporting a broken secure-messaging
    // exchange (69 87, 69 88, 68 82).
    struct CardView {
        size_t verifies = 0, clears = 0, signs = 0, smFaults = 0, smCommands = 0;
    };
    CardView Seen() const
    {
        CardView v;
        const Bytes dsClear = {0x00, 0x02, 0x00, 0x40};
        for (const cardsim::ApduLogEntry& e : card->apduLog()) {
            const Bytes& c = e.command;
            const Bytes& r = e.response;
            if (r.size() >= 2) {
                const unsigned sw = (r[r.size() - 2] << 8) | r[r.size() - 1];
                if (sw == 0x6987 || sw == 0x6988 || sw == 0x6882)
                    ++v.smFaults;
            }
            if (c.size() < 4 || (c[0] & 0x10) != 0)
                continue;
            if ((c[0] & 0x0C) != 0)
                ++v.smCommands;
            if (c[1] == kInsVerify)
                ++v.verifies;
            if (c[1] == kInsSign)
                ++v.signs;
            if (c[1] == kInsClearStatus && c.size() >= 9 &&
                Bytes(c.begin() + 5, c.begin() + 9) == dsClear)
                ++v.clears;
        }
        return v;
    }
    cardsim::Node& Sscd() { return *card->model().mf().child(0x3000)->child(0x3004); }
    cardsim::Node* DsPinKey() { return Sscd().child(0x40); }
    bool DsPinVerifiedOnCard() { return card->model().isVerified(Sscd(), 0x40); }

    // The PKCS #1 v1.5 block OpenSSL's public operation must give for a signature of data.
    Bytes ExpectedBlock(const EVP_MD* md, const Bytes& data) const
    {
        if (md == nullptr)
            return Pkcs1Block(modulus.size(), data);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
        return Pkcs1Block(modulus.size(), DigestInfo(md, Bytes(digest, digest + length)));
    }
    // Whether OpenSSL accepts signature as the signature of data under the imported key.
    bool Verifies(const EVP_MD* md, const Bytes& data, const Bytes& signature) const
    {
        return signature.size() == modulus.size() &&
               RsaPublic(modulus, exponent, signature) == ExpectedBlock(md, data);
    }

    // Neither the card's PINs nor the DS PIN or PUK appear in the trace, as text or as hex.
    void ExpectNoSecretInTrace()
    {
        ExpectNoPinInTrace();
        const std::string trace = Trace();
        for (const std::string& secret : {dsPin, puk}) {
            const Bytes bytes(secret.begin(), secret.end());
            for (const std::string& form : {secret, hexString(bytes), hexString(bytes, kDigestHex),
                                            hexString(bytes, {"", false})})
                EXPECT_EQ(std::string::npos, trace.find(form)) << form;
        }
    }

    std::string puk = "61527384";
    std::string dsPin = "40897153";
    EVP_PKEY* pkey = nullptr;
    Bytes modulus, exponent;
    CK_OBJECT_HANDLE key = 0;
    CK_SESSION_HANDLE h = 0;
};

} // namespace dssign
