// The real PIN dialogs as libZETP11 shows them on the bench: the program is a Qt application
// (offscreen) that loads libZETP11 as PKCS#11 applications do, with the built dialog library at
// libZETP11's load path. A responder on a timer finds the modal dialog, reads it, types and
// clicks, while the PKCS#11 call waits for the dialog on the same thread.
//   UserDialogs.*: the user's login, PIN change and PIN initialisation without PINs.
//   SoChallenge.*: the SO's login on a card whose SO key is a challenge-response DES key, answered
//                  with the response computed here with OpenSSL.
//   Trace.*:       no typed PIN in the library's trace (run last, after either group).
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchP11.h"
#include "DialogBenchMain.h"
#include "DialogDriver.h"

namespace {

using namespace benchp11;

const char* const kSecretLabel = "dialog bench private";
constexpr int kCardRemovedEvent = 1001;

// Every PIN and response typed in this run, for the trace check.
std::vector<std::string>& Typed()
{
    static std::vector<std::string> typed;
    return typed;
}

void TypeSecret(QWidget* dialog, const char* field, const std::string& text)
{
    Typed().push_back(text);
    Type(dialog, field, QString::fromStdString(text));
}

// The card's user PIN as the tests have left it.
std::string g_userPin = "1234";
const std::string kSoPin = "87654321";
const std::string kWrongPin = "583920";

class UserDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, P11().f);
        slot = TokenSlot();
        h = OpenRw(slot);
    }
    void TearDown() override
    {
        P11().f->C_Logout(h);
        P11().f->C_CloseSession(h);
    }
    // C_Login(CKU_USER, NULL_PTR, 0) while the steps play.
    CK_RV DialogLogin(std::vector<Step> steps, CK_USER_TYPE type = CKU_USER)
    {
        CK_RV rv = CKR_GENERAL_ERROR;
        Drive(
            Host::WithApp,
            [&] {
                rv = P11().f->C_Login(h, type, nullptr, 0);
                return true;
            },
            nullptr, std::move(steps));
        return rv;
    }
    // The user's PIN dialog: its variant, then what the user does.
    static Step UserPinDialog(const std::function<void(QWidget*)>& act)
    {
        return {"VerifyPinSig", [act](QWidget* d) {
                    EXPECT_EQ(d->windowTitle(), QStringLiteral("Verify User PIN"));
                    EXPECT_EQ(TextOf(d, "label_2"), QStringLiteral("Enter Your User PIN"));
                    EXPECT_TRUE(ShownOf(d, "checkBox"));
                    EXPECT_TRUE(TextOf(d, "lineEdit").isEmpty());
                    act(d);
                }};
    }
    // The PIN change dialog, answered with the current PIN and a new one typed twice.
    static Step ChangePinDialog(const std::string& current, const std::string& next,
                                const char* picture)
    {
        return {"ChangePin", [=](QWidget* d) {
                    EXPECT_EQ(d->windowTitle(), QStringLiteral("Calvorant Change User PIN"));
                    EXPECT_FALSE(EnabledOf(d, "pushButton_2"));
                    SavePicture(d, picture);
                    TypeSecret(d, "lineEdit", current);
                    TypeSecret(d, "lineEdit_2", next);
                    TypeSecret(d, "lineEdit_3", next);
                    EXPECT_TRUE(EnabledOf(d, "pushButton_2"));
                    Click(d, "pushButton_2");
                }};
    }
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = 0;
};

TEST_F(UserDialogs, TheLoginDialogsAnswerDecidesTheLogin)
{
    // A private object of the user, hidden from a session nobody has logged in to.
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, g_userPin));
    if (FindByLabel(h, kSecretLabel).empty()) {
        ASSERT_EQ(CKR_OK, CreatePrivateData(h, kSecretLabel));
    }
    ASSERT_EQ(CKR_OK, P11().f->C_Logout(h));
    ASSERT_TRUE(FindByLabel(h, kSecretLabel).empty());
    const int fullTries = UserTries(slot);
    ASSERT_GT(fullTries, 1);

    enum class End { RightPin, WrongPin, Close, Removed };
    const struct {
        const char* what;
        End end;
        CK_RV expected;
        int triesUsed;
    } cases[] = {
        {"closed", End::Close, CKR_FUNCTION_CANCELED, 0},
        {"card removed (event 1001)", End::Removed, CKR_DEVICE_REMOVED, 0},
        {"wrong PIN", End::WrongPin, CKR_PIN_INCORRECT, 1},
        // The right PIN after the wrong one: the card counts afresh.
        {"right PIN", End::RightPin, CKR_OK, 0},
    };
    int tries = fullTries;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CK_RV rv = DialogLogin({UserPinDialog([&](QWidget* d) {
            switch (c.end) {
            case End::RightPin:
                SavePicture(d, "p11_VerifyPinSig_user");
                TypeSecret(d, "lineEdit", g_userPin);
                Click(d, "pushButton_2");
                break;
            case End::WrongPin:
                TypeSecret(d, "lineEdit", kWrongPin);
                Click(d, "pushButton_2");
                break;
            case End::Close:
                TypeSecret(d, "lineEdit", g_userPin);
                Click(d, "pushButton");
                break;
            case End::Removed: {
                // As a host's card listener does: the event from another thread to the
                // exported dialog global.
                ASSERT_NE(nullptr, LoadedDialogLibrary()) << "libZETP11 loaded the library";
                QDialog* open = __atomic_load_n(Api().m_VerifyPinSig, __ATOMIC_ACQUIRE);
                ASSERT_EQ(open, d);
                std::thread([open] {
                    QCoreApplication::postEvent(
                        open, new QEvent(static_cast<QEvent::Type>(kCardRemovedEvent)));
                }).join();
                break;
            }
            }
        })});
        EXPECT_EQ(c.expected, rv);
        if (c.end == End::RightPin) {
            EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(h));
            EXPECT_EQ(1u, FindByLabel(h, kSecretLabel).size()) << "the private object";
            EXPECT_EQ(fullTries, UserTries(slot));
            EXPECT_EQ(CKR_OK, P11().f->C_Logout(h));
        } else {
            EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
            EXPECT_TRUE(FindByLabel(h, kSecretLabel).empty());
            tries -= c.triesUsed;
            EXPECT_EQ(tries, UserTries(slot)) << "the card's count";
        }
    }
}

TEST_F(UserDialogs, ChangePinAfterVerificationLeadsToTheChangeDialog)
{
    const std::string next = "904173";
    const CK_RV rv = DialogLogin({UserPinDialog([&](QWidget* d) {
                                      TypeSecret(d, "lineEdit", g_userPin);
                                      Click(d, "checkBox");
                                      Click(d, "pushButton_2");
                                  }),
                                  ChangePinDialog(g_userPin, next, "p11_ChangePin_afterLogin")});
    ASSERT_EQ(CKR_OK, rv);
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(h));
    ASSERT_EQ(CKR_OK, P11().f->C_Logout(h));
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(h, CKU_USER, g_userPin)) << "the old PIN";
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, next)) << "the new PIN";
    g_userPin = next;
}

TEST_F(UserDialogs, SetPinWithoutPinsGoesThroughTheChangeDialog)
{
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, g_userPin));
    // Closed: nothing changes.
    CK_RV rv = CKR_GENERAL_ERROR;
    Drive(Host::WithApp,
          [&] {
              rv = P11().f->C_SetPIN(h, nullptr, 0, nullptr, 0);
              return true;
          },
          nullptr, {{"ChangePin", [](QWidget* d) { Click(d, "pushButton"); }}});
    EXPECT_EQ(CKR_FUNCTION_CANCELED, rv);

    const std::string next = "246813";
    Drive(Host::WithApp,
          [&] {
              rv = P11().f->C_SetPIN(h, nullptr, 0, nullptr, 0);
              return true;
          },
          nullptr, {ChangePinDialog(g_userPin, next, "p11_ChangePin_setPin")});
    ASSERT_EQ(CKR_OK, rv);
    ASSERT_EQ(CKR_OK, P11().f->C_Logout(h));
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(h, CKU_USER, g_userPin)) << "the old PIN";
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, next)) << "the new PIN";
    g_userPin = next;
}

TEST_F(UserDialogs, InitPinWithoutPinGoesThroughTheInitialisationDialog)
{
    // The SO sets a new PIN for a user who locked his own: wrong PINs until the card blocks it.
    const int fullTries = UserTries(slot);
    for (int i = 0; i < fullTries; ++i)
        ASSERT_EQ(CKR_PIN_INCORRECT, Login(h, CKU_USER, kWrongPin));
    ASSERT_EQ(0, UserTries(slot));
    ASSERT_EQ(CKR_PIN_LOCKED, Login(h, CKU_USER, g_userPin));
    ASSERT_EQ(CKR_OK, Login(h, CKU_SO, kSoPin));
    const std::string next = "135792";
    CK_RV rv = CKR_GENERAL_ERROR;
    Drive(Host::WithApp,
          [&] {
              rv = P11().f->C_InitPIN(h, nullptr, 0);
              return true;
          },
          nullptr, {{"InitPin", [&](QWidget* d) {
                         EXPECT_EQ(d->windowTitle(), QStringLiteral("Calvorant User PIN"));
                         EXPECT_FALSE(EnabledOf(d, "pushButton_2"));
                         SavePicture(d, "p11_InitPin_initPin");
                         TypeSecret(d, "lineEdit", next);
                         TypeSecret(d, "lineEdit_2", next);
                         EXPECT_TRUE(EnabledOf(d, "pushButton_2"));
                         Click(d, "pushButton_2");
                     }}});
    ASSERT_EQ(CKR_OK, rv);
    ASSERT_EQ(CKR_OK, P11().f->C_Logout(h));
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(h, CKU_USER, g_userPin)) << "the PIN before";
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, next)) << "the PIN the SO set";
    EXPECT_EQ(fullTries, UserTries(slot)) << "unblocked";
    g_userPin = next;
}

// ---- the SO's challenge-response key ----

std::vector<unsigned char> FromHex(const QString& text)
{
    std::vector<unsigned char> out;
    const QByteArray bytes = QByteArray::fromHex(text.toLatin1());
    out.assign(bytes.begin(), bytes.end());
    return out;
}

std::string DesAnswer(const std::vector<unsigned char>& challenge)
{
    // The card's key (the bench's --so-key): two-key EDE as three-key K1 K2 K1.
    const unsigned char key[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                   0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(8u, challenge.size());
    unsigned char out[16] = {};
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &n, challenge.data(), 8);
    EVP_CIPHER_CTX_free(ctx);
    return QByteArray(reinterpret_cast<const char*>(out), 8).toHex().toUpper().toStdString();
}

class SoChallenge : public UserDialogs {};

TEST_F(SoChallenge, TheSoLoginShowsTheChallengeAndTakesTheComputedAnswer)
{
    const struct {
        const char* what;
        bool right;
        CK_RV expected;
    } cases[] = {
        {"a wrong answer", false, CKR_PIN_INCORRECT},
        {"the answer under the card's key", true, CKR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QString challenge;
        const CK_RV rv = DialogLogin({{"VerifyPin3Des",
                                       [&](QWidget* d) {
                                           EXPECT_EQ(d->windowTitle(), QStringLiteral("Dialog"));
                                           challenge = TextOf(d, "lineEdit");
                                           EXPECT_EQ(16, challenge.size())
                                               << challenge.toStdString();
                                           std::string answer = DesAnswer(FromHex(challenge));
                                           if (!c.right)
                                               answer[15] = answer[15] == '0' ? '1' : '0';
                                           if (c.right)
                                               SavePicture(d, "p11_VerifyPin3Des_so");
                                           TypeSecret(d, "lineEdit_2", answer);
                                           Click(d, "pushButton_2");
                                       }}},
                                     CKU_SO);
        EXPECT_EQ(c.expected, rv);
        EXPECT_EQ(c.right ? CKS_RW_SO_FUNCTIONS : CKS_RW_PUBLIC_SESSION, State(h));
        P11().f->C_Logout(h);
    }
}

// ---- the trace ----

TEST(Trace, HoldsNoTypedPinOrAnswer)
{
    const std::string trace = ReadTrace();
    ASSERT_FALSE(trace.empty()) << TracePath();
    EXPECT_NE(std::string::npos, trace.find("C_Login")) << "the logins are traced";
    ASSERT_FALSE(Typed().empty());
    std::vector<std::string> secrets = Typed();
    secrets.push_back(kSoPin);
    secrets.push_back(kWrongPin);
    for (const std::string& secret : secrets)
        ExpectNoPinIn(trace, secret, secret.size() > 4);
}

} // namespace

int main(int argc, char** argv)
{
    return benchp11::RunDialogBench(argc, argv);
}
