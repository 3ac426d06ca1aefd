// The signature PIN of the card's signature application through the real dialog library, as
// libZETP11 asks for it on the bench (the simulated token with its signature application active):
// the program is a Qt application (offscreen) that loads libZETP11 as PKCS#11 applications do,
// with the built dialog library at libZETP11's load path. A responder on a timer answers the
// dialog; a watcher counts every showing of the PIN dialog (a showing nobody expects is closed
// so that the call ends).
//   DsDialogs.GenerateKeyPair...: an RSA-2048 key pair whose private key always needs
//                                 authentication is made in the signature application after the
//                                 signature PIN dialog was shown once.
//   DsDialogs.SignWith...:        signing with that key asks the signature PIN once each time;
//                                 the signature verifies under the public key read back; Close
//                                 and a wrong PIN end the operation.
//   Trace.*:                      no typed PIN in the library's trace.
#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchP11.h"
#include "DialogBenchMain.h"
#include "crypto/OpenSslRsaKey.h"
#include "DialogDriver.h"
#include "zetControlCodes.h"

namespace {

using namespace benchp11;
using Bytes = std::vector<unsigned char>;

const std::string kUserPin = "1234";
const std::string kSoPin = "87654321";
const std::string kDsPuk = "61527384";
const std::string kDsPin = "40897153";
const std::string kWrongDsPin = "70318264";
const char* const kKeyLabel = "dialog bench DS key";
const unsigned char kKeyId[] = {0x44, 0x53, 0x01};

// The key pair made by the first test (the public key's handle is used by the later ones).
CK_OBJECT_HANDLE g_public = CK_INVALID_HANDLE;
CK_OBJECT_HANDLE g_private = CK_INVALID_HANDLE;

std::vector<std::string>& Typed()
{
    static std::vector<std::string> typed;
    return typed;
}

using CK_C_InitPIN4 = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG,
                                CK_BYTE, CK_BYTE);

CK_BYTE_PTR Chars(std::string& s)
{
    return reinterpret_cast<CK_BYTE_PTR>(&s[0]);
}

// The DS PIN's remaining tries as the card counts them.
int DsTries(CK_SLOT_ID slot)
{
    unsigned char info[2] = {0xEE, 0xEE};
    CK_ULONG length = sizeof info;
    if (P11().control == nullptr)
        return -1;
    EXPECT_EQ(CKR_OK, P11().control(slot, CONTROL_GET_DS_PIN_INFO, info, &length));
    return info[1];
}

// Counts the showings of the PIN dialog while a call runs: a dialog object it has not seen
// before is one more showing. Showings past the expected number are closed.
class ShowCounter {
public:
    explicit ShowCounter(int expected) : m_expected(expected)
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start();
    }
    int Shown() const { return m_shown; }

private:
    void Poll()
    {
        QWidget* widget = QApplication::activeModalWidget();
        if (widget == nullptr || widget->objectName() != QLatin1String("VerifyPinSig"))
            return;
        if (m_last == widget)
            return;
        m_last = widget;
        if (++m_shown > m_expected)
            QTimer::singleShot(0, widget, [widget] { Click(widget, "pushButton"); });
    }
    int m_expected;
    int m_shown = 0;
    QPointer<QWidget> m_last;
    QTimer m_timer;
};

// The signature variant of the PIN dialog, then what the user does.
Step SignaturePinDialog(const std::function<void(QWidget*)>& act)
{
    return {"VerifyPinSig", [act](QWidget* d) {
                EXPECT_EQ(d->windowTitle(), QStringLiteral("Verify Signature PIN"));
                EXPECT_EQ(TextOf(d, "label_2"),
                          QStringLiteral("Enter Your Signature PIN (Generate keys)"));
                EXPECT_FALSE(ShownOf(d, "checkBox")) << "no PIN change from the signature PIN";
                EXPECT_TRUE(StyleOf(d, "graphicsView").contains("zetPinVerDs.bmp"));
                EXPECT_TRUE(EnabledOf(d, "lineEdit"));
                EXPECT_TRUE(TextOf(d, "lineEdit").isEmpty());
                act(d);
            }};
}

void TypeAndVerify(QWidget* d, const std::string& pin)
{
    Typed().push_back(pin);
    Type(d, "lineEdit", QString::fromStdString(pin));
    Click(d, "pushButton_2");
}

// Runs call while the steps play; shown is the number of PIN dialog showings.
CK_RV WithDialog(const std::function<CK_RV()>& call, std::vector<Step> steps, int& shown)
{
    ShowCounter counter(static_cast<int>(steps.size()));
    CK_RV rv = CKR_GENERAL_ERROR;
    Drive(
        Host::WithApp,
        [&] {
            rv = call();
            return true;
        },
        nullptr, std::move(steps));
    shown = counter.Shown();
    return rv;
}

Bytes Attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (P11().f->C_GetAttributeValue(h, o, &a, 1) != CKR_OK ||
        a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    EXPECT_EQ(CKR_OK, P11().f->C_GetAttributeValue(h, o, &a, 1));
    return value;
}

// Whether OpenSSL accepts signature as the SHA-256 PKCS #1 v1.5 signature of data under the
// public key (modulus, exponent).
bool Verifies(const Bytes& modulus, const Bytes& exponent, const Bytes& data,
              const Bytes& signature)
{
    EVP_PKEY* key = testutil::RsaPublicKey(modulus, exponent);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok =
        key != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(md, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

class DsDialogs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The SO makes the DS PUK and sets the DS PIN with it.
        ASSERT_NE(nullptr, P11().f);
        auto initPin4 = reinterpret_cast<CK_C_InitPIN4>(dlsym(P11().handle, "C_InitPIN4"));
        ASSERT_NE(nullptr, initPin4);
        const CK_SESSION_HANDLE h = OpenRw(TokenSlot());
        ASSERT_EQ(CKR_OK, Login(h, CKU_SO, kSoPin));
        std::string puk = kDsPuk, pin = kDsPin;
        EXPECT_EQ(CKR_OK, initPin4(h, nullptr, 0, Chars(puk), puk.size(), 4, 0));
        EXPECT_EQ(CKR_OK, initPin4(h, Chars(puk), puk.size(), Chars(pin), pin.size(), 3, 0));
        P11().f->C_Logout(h);
        P11().f->C_CloseSession(h);
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, P11().f);
        slot = TokenSlot();
        h = OpenRw(slot);
        ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    }
    void TearDown() override
    {
        P11().f->C_Logout(h);
        P11().f->C_CloseSession(h);
    }
    // C_SignInit and C_Sign of data; init is C_SignInit's answer.
    CK_RV Sign(CK_OBJECT_HANDLE key, const Bytes& data, Bytes& signature, CK_RV& init)
    {
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes in = data;
        signature.assign(256, 0);
        CK_ULONG length = signature.size();
        init = P11().f->C_SignInit(h, &m, key);
        CK_RV rv = init;
        if (rv == CKR_OK)
            rv = P11().f->C_Sign(h, in.data(), in.size(), signature.data(), &length);
        signature.resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    // The private key of the key pair's id (a new handle after each login).
    CK_OBJECT_HANDLE FindPrivateKey()
    {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        unsigned char id[sizeof kKeyId];
        std::memcpy(id, kKeyId, sizeof id);
        CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id, sizeof id}};
        CK_OBJECT_HANDLE found[4] = {};
        CK_ULONG count = 0;
        EXPECT_EQ(CKR_OK, P11().f->C_FindObjectsInit(h, find, 2));
        EXPECT_EQ(CKR_OK, P11().f->C_FindObjects(h, found, 4, &count));
        EXPECT_EQ(CKR_OK, P11().f->C_FindObjectsFinal(h));
        EXPECT_EQ(1u, count) << "one private key of the id";
        return count == 1 ? found[0] : CK_INVALID_HANDLE;
    }
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = 0;
};

TEST_F(DsDialogs, GenerateKeyPairAsksTheSignaturePinOnceAndMakesAKeyOfTheSignatureApplication)
{
    const int fullTries = DsTries(slot);
    ASSERT_GT(fullTries, 1);
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    unsigned char exponent[] = {0x01, 0x00, 0x01};
    unsigned char id[sizeof kKeyId];
    std::memcpy(id, kKeyId, sizeof id);
    std::string label = kKeyLabel;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_VERIFY, &yes, 1},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                          {CKA_ID, id, sizeof id},
                          {CKA_LABEL, &label[0], label.size()}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},    {CKA_PRIVATE, &yes, 1},
                           {CKA_SIGN, &yes, 1},     {CKA_ALWAYS_AUTHENTICATE, &yes, 1},
                           {CKA_ID, id, sizeof id}, {CKA_LABEL, &label[0], label.size()}};
    int shown = 0;
    const CK_RV rv = WithDialog(
        [&] {
            return P11().f->C_GenerateKeyPair(h, &m, pub, sizeof pub / sizeof pub[0], priv,
                                              sizeof priv / sizeof priv[0], &g_public, &g_private);
        },
        {SignaturePinDialog([](QWidget* d) {
            SavePicture(d, "p11_VerifyPinSig_signature_generate");
            TypeAndVerify(d, kDsPin);
        })},
        shown);
    ASSERT_EQ(CKR_OK, rv);
    EXPECT_EQ(1, shown) << "the signature PIN dialog, once";
    EXPECT_EQ(fullTries, DsTries(slot));

    // The private key is found by its id, and always needs authentication.
    EXPECT_EQ(g_private, FindPrivateKey());
    EXPECT_EQ(Bytes{CK_TRUE}, Attribute(h, g_private, CKA_ALWAYS_AUTHENTICATE));
    EXPECT_EQ(Bytes{CK_TRUE}, Attribute(h, g_private, CKA_SIGN));
    EXPECT_EQ(256u, Attribute(h, g_public, CKA_MODULUS).size());
}

TEST_F(DsDialogs, SignWithTheKeyAsksTheSignaturePinOnceAndCloseOrAWrongPinEndTheOperation)
{
    ASSERT_NE(CK_INVALID_HANDLE, g_public) << "the key pair of the test before";
    const CK_OBJECT_HANDLE key = FindPrivateKey();
    ASSERT_NE(CK_INVALID_HANDLE, key);
    EXPECT_EQ(Bytes{CK_TRUE}, Attribute(h, key, CKA_ALWAYS_AUTHENTICATE));
    const Bytes modulus = Attribute(h, g_public, CKA_MODULUS);
    const Bytes exponent = Attribute(h, g_public, CKA_PUBLIC_EXPONENT);
    ASSERT_EQ(256u, modulus.size());
    const int fullTries = DsTries(slot);
    ASSERT_GT(fullTries, 1);

    enum class End { RightPin, Close, WrongPin };
    const struct {
        const char* what;
        End end;
        CK_RV expected;
        int triesUsed;
    } cases[] = {
        {"the DS PIN", End::RightPin, CKR_OK, 0},
        {"closed", End::Close, CKR_FUNCTION_CANCELED, 0},
        {"a wrong DS PIN", End::WrongPin, CKR_PIN_INCORRECT, 1},
        // The right PIN after the wrong one: the card counts afresh.
        {"the DS PIN again", End::RightPin, CKR_OK, -1},
    };
    int tries = fullTries;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data = {'s', 'i', 'g', 'n', ' ', 'm', 'e', static_cast<unsigned char>(c.end)};
        Bytes signature;
        CK_RV init = CKR_GENERAL_ERROR;
        int shown = 0;
        const CK_RV rv = WithDialog([&] { return Sign(key, data, signature, init); },
                                    {SignaturePinDialog([&](QWidget* d) {
                                        switch (c.end) {
                                        case End::RightPin:
                                            SavePicture(d, "p11_VerifyPinSig_signature_sign");
                                            TypeAndVerify(d, kDsPin);
                                            break;
                                        case End::WrongPin:
                                            TypeAndVerify(d, kWrongDsPin);
                                            break;
                                        case End::Close:
                                            Typed().push_back(kDsPin);
                                            Type(d, "lineEdit", QString::fromStdString(kDsPin));
                                            Click(d, "pushButton");
                                            break;
                                        }
                                    })},
                                    shown);
        EXPECT_EQ(c.expected, rv);
        EXPECT_EQ(1, shown) << "the signature PIN dialog, once";
        tries = c.triesUsed < 0 ? fullTries : tries - c.triesUsed;
        EXPECT_EQ(tries, DsTries(slot)) << "the DS PIN's count on the card";
        // Each failing case is followed by one whose C_SignInit finds no operation running.
        EXPECT_EQ(CKR_OK, init) << "the operation of the case before has ended";
        if (c.end == End::RightPin) {
            EXPECT_TRUE(Verifies(modulus, exponent, data, signature)) << "OpenSSL verifies";
        }
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(h)) << "the user's login stays";
    }
}

TEST(Trace, HoldsNoTypedPin)
{
    const std::string trace = ReadTrace();
    ASSERT_FALSE(trace.empty()) << TracePath();
    EXPECT_NE(std::string::npos, trace.find("C_Sign")) << "the signing calls are traced";
    std::vector<std::string> secrets = Typed();
    for (const std::string& s : {kSoPin, kDsPuk, kDsPin, kWrongDsPin})
        secrets.push_back(s);
    for (const std::string& secret : secrets)
        ExpectNoPinIn(trace, secret, true);
}

} // namespace

int main(int argc, char** argv)
{
    return benchp11::RunDialogBench(argc, argv);
}
