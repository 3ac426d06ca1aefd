#pragma once
// Signatures with a key of the card's signature application through the PKCS#11 calls, over the
// simulated token card in-process with its DS application active and the DS key made as in
// DsSignCalls.h. The signature PIN of each later signature comes from a dialog library the test
// installs.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "DsSignCalls.h"
#include "card/DsCardView.h"
#include "LoginTestUtil.h"
#include "token/PinDialogBinding.h"

namespace dssign {

using dsview::kInsClearStatus;
using dsview::kInsSign;
using dsview::kInsVerify;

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
        ExpectNoSecretInTrace();
        LoginFixture::TearDown();
    }

    void SetUpDsPin() { ASSERT_EQ(CKR_OK, dssign::SetUpDsPin(h, SoPin(), puk, dsPin)); }
    // The DS key; the user is logged out afterwards, so every later session is a public one.
    void MakeDsKey()
    {
        if (shortCrtKey) {
            dsKey.pkey = RsaKeyWithShortCrtPart();
            ASSERT_NE(nullptr, dsKey.pkey);
        }
        ASSERT_EQ(CKR_OK, ImportDsKey(h, UserPin(), dsPin, dsKey));
        ASSERT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
        key = dsKey.handle;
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

    // What the card saw since the log was cleared.
    using CardView = dsview::DsCardView;
    CardView Seen() const { return dsview::CountDsCommands(card->apduLog()); }
    cardsim::Node& Sscd() { return *card->model().mf().child(0x3000)->child(0x3004); }
    cardsim::Node* DsPinKey() { return Sscd().child(0x40); }
    bool DsPinVerifiedOnCard() { return card->model().isVerified(Sscd(), 0x40); }

    bool Verifies(const EVP_MD* md, const Bytes& data, const Bytes& signature) const
    {
        return dsKey.Verifies(md, data, signature);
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
    bool shortCrtKey = false; // set before SetUp: a key with a CRT part shorter than half
    DsKey dsKey;
    CK_OBJECT_HANDLE key = 0;
    CK_SESSION_HANDLE h = 0;
};

} // namespace dssign
