// The PIN tool against the real token library on the bench, on the cards whose administrator
// key is a challenge/response key and on the cards with the DS application (see test_bench.cpp).
#include "BenchFixture.h"
#include "StackDump.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>
#include <openssl/evp.h>

using namespace benchtest;

namespace {

// ---- a token card whose SO key is a challenge/response key ----

class AdminKeyCard : public BenchTest {
protected:
    // The response to a challenge shown as hex: the challenge enciphered under the card's SO
    // key (two-key triple DES, ECB), as hex.
    static QString Response(const QString& challengeHex, bool right = true)
    {
        QByteArray key = QByteArray::fromHex(ZET_RUVODAZ_SO_KEY);
        if (!right)
            key[0] = static_cast<char>(key[0] ^ 0x02); // not the parity bit: another key
        const QByteArray challenge = QByteArray::fromHex(challengeHex.toLatin1());
        if (key.size() != 16 || challenge.size() != 8)
            return QString();
        unsigned char out[16];
        int n = 0, last = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        const bool ok =
            EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.constData()),
                               nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, out, &n,
                              reinterpret_cast<const unsigned char*>(challenge.constData()),
                              8) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + n, &last) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok || n + last != 8)
            return QString();
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), 8).toHex())
            .toUpper();
    }
    // The library's challenge dialog answered with the response (or a wrong one).
    static ToolStep Challenge(bool right, std::string picture = std::string())
    {
        return {
            QStringLiteral("VerifyPin3Des"), [right, picture](QWidget* w) {
                auto* challenge = w->findChild<QLineEdit*>("lineEdit");
                ASSERT_NE(challenge, nullptr);
                if (!picture.empty())
                    SavePicture(w, picture);
                w->findChild<QLineEdit*>("lineEdit_2")->setText(Response(challenge->text(), right));
                w->findChild<QPushButton*>("pushButton_2")->click();
            }};
    }
};

TEST_F(AdminKeyCard, TheKeyIsShownWithoutAnActionAndUnlocksWithoutAnAdministratorCard)
{
    {
        bench::Client client;
        ASSERT_GT(client.BlockUserPin(client.Slot(kReader)), 0);
    }
    auto window = Start();
    ASSERT_TRUE(window->StartedUp());
    window->show();
    CheckRows(*window, kLocked, {"Valid", nullptr, "Green"}, kAbsent, "Admin Key");
    SavePicture(window.get(), "bench_MainWindow_admin_key");
    const QString next = QStringLiteral("7319");
    Responder responder({{QStringLiteral("CAdminCard"),
                          [](QWidget* w) {
                              SavePicture(w, "bench_CAdminCard");
                              w->findChild<QCheckBox*>("checkBox_UseAdmin")->setChecked(false);
                              w->findChild<QPushButton*>("pushButton_Unlock")->click();
                          }},
                         Challenge(false, "bench_VerifyPin3Des"),
                         Box(),
                         Challenge(true),
                         LibraryDialog(QStringLiteral("InitPin"), {next, next},
                                       [](QWidget* w) { SavePicture(w, "bench_InitPin"); }),
                         Box()});
    Press(window->Form()->label_PinAction);
    ASSERT_EQ(responder.boxes.size(), 2u);
    EXPECT_EQ(responder.boxes[0].informative, "Incorrect PIN was entered. Number of retries:  9");
    EXPECT_EQ(responder.boxes[1].text, "The PIN was unlocked and changed");
    CheckRows(*window, kValid, {"Valid", nullptr, "Green"}, kAbsent, "Admin Key");
    window.reset();
    ResetEventLoops();
    EXPECT_EQ(UserLogin(next.toStdString()), CKR_OK);
}

// With "Use Admin Card" and no administrator card inserted, the tool asks for one; Cancel ends
// the flow and leaves the user card free: another process reaches it at once.
TEST_F(AdminKeyCard, WithoutAnAdministratorCardTheToolAsksForOneAndCancelFreesTheCard)
{
    {
        bench::Client client;
        ASSERT_GT(client.BlockUserPin(client.Slot(kReader)), 0);
    }
    auto window = Start();
    ASSERT_TRUE(window->StartedUp());
    window->show();
    Responder responder({{QStringLiteral("CAdminCard"),
                          [](QWidget* w) {
                              w->findChild<QCheckBox*>("checkBox_UseAdmin")->setChecked(true);
                              w->findChild<QPushButton*>("pushButton_Unlock")->click();
                          }},
                         {QStringLiteral("QMessageBox"), [](QWidget* box) {
                              SavePicture(box, "bench_NoAdminCard");
                              BoxCancel().act(box);
                          }}});
    Press(window->Form()->label_PinAction);
    ASSERT_EQ(responder.boxes.size(), 1u);
    EXPECT_EQ(responder.boxes[0].informative,
              "No Admin card was found.\nInsert Admin card and then press OK.  \nOr press cancel "
              "to exit.");
    EXPECT_TRUE(responder.boxes[0].warning);
    EXPECT_EQ(responder.boxes[0].buttons, 2);
    // Another process, while the window stays open: its login is answered by the card. One that
    // still runs after 30 s has its stacks printed and is killed.
    std::string out;
    const int status = stackdump::RunBounded({"/proc/" + std::to_string(getpid()) + "/exe",
                                              "--gtest_also_run_disabled_tests",
                                              "--gtest_filter=OtherProcess.DISABLED_UserLogin"},
                                             30.0, out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("user login: 0xa4"), std::string::npos) << out; // CKR_PIN_LOCKED
    CheckRows(*window, kLocked, {"Valid", nullptr, "Green"}, kAbsent, "Admin Key");
}

// Run by the case above as a process of its own: a user login on the card, its result printed.
TEST(OtherProcess, DISABLED_UserLogin)
{
    bench::Client client;
    ASSERT_TRUE(client.Ok());
    const CK_RV rv = client.Login(client.Slot(kReader), CKU_USER, "0000");
    std::printf("user login: 0x%lx\n", static_cast<unsigned long>(rv));
}

// ---- a token card with the DS application ----

class DsCard : public BenchTest {
protected:
    void TearDown() override
    {
        unsetenv("DS_SYNCH_POLICY");
        BenchTest::TearDown();
    }
    static CK_RV InitPin4(CK_SESSION_HANDLE s, const char* puk, const char* pin, CK_BYTE type)
    {
        auto call = reinterpret_cast<CK_C_InitPIN4>(bench::Symbol("C_InitPIN4"));
        std::string p = puk != nullptr ? puk : "", n = pin;
        return call(s, puk != nullptr ? reinterpret_cast<CK_UTF8CHAR_PTR>(&p[0]) : nullptr,
                    p.size(), reinterpret_cast<CK_UTF8CHAR_PTR>(&n[0]), n.size(), type, 0);
    }
    static CK_RV SetPin2(CK_SESSION_HANDLE s, const char* old, const char* pin, CK_BYTE type)
    {
        auto call = reinterpret_cast<CK_C_SetPIN2>(bench::Symbol("C_SetPIN2"));
        std::string o = old, n = pin;
        return call(s, reinterpret_cast<CK_UTF8CHAR_PTR>(&o[0]), o.size(),
                    reinterpret_cast<CK_UTF8CHAR_PTR>(&n[0]), n.size(), type);
    }
    // The DS PUK (the SO PIN's value, so that the DS PIN can follow a user PIN the SO sets)
    // and the DS PIN, made once by the SO.
    static void SetUpDs()
    {
        static bool done = false;
        if (done)
            return;
        bench::Client client;
        const CK_SESSION_HANDLE so = client.SoSession(client.Slot(kReader));
        ASSERT_NE(so, 0u);
        EXPECT_EQ(InitPin4(so, nullptr, kSoPin, 4), CKR_OK);
        EXPECT_EQ(InitPin4(so, kSoPin, "975310", 3), CKR_OK);
        client.List()->C_CloseSession(so);
        done = true;
        s_dsPin = "975310";
    }
    static CK_SESSION_HANDLE Session(bench::Client& client)
    {
        CK_SESSION_HANDLE s = 0;
        client.List()->C_OpenSession(client.Slot(kReader), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                     nullptr, nullptr, &s);
        return s;
    }
    static QString s_dsPin;
    // Wrong values of the DS PIN (type 3) or the DS PUK (type 4) until the card says locked.
    static void Block(CK_BYTE type)
    {
        bench::Client client;
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(client.List()->C_OpenSession(client.Slot(kReader),
                                               CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                               nullptr, &s),
                  CKR_OK);
        CK_RV rv = CKR_OK;
        for (int i = 0; i < 10 && rv != CKR_PIN_LOCKED; ++i)
            rv = SetPin2(s, type == 3 ? "0000" : "00000000", "13572468", type);
        client.List()->C_CloseSession(s);
        ASSERT_EQ(rv, CKR_PIN_LOCKED);
    }
};

QString DsCard::s_dsPin;

// The DS PIN changed in the library's dialog (a wrong current PIN shows the tries), then locked
// by wrong PINs until the box says so, then unlocked with the DS PUK in the tool's dialog.
TEST_F(DsCard, TheDsPinIsChangedLockedAndUnlockedWithThePuk)
{
    SetUpDs();
    const QString next = QStringLiteral("864200"), unlocked = QStringLiteral("531642");
    auto window = Start();
    ASSERT_TRUE(window->StartedUp());
    window->show();
    {
        Responder responder(
            {ChangeDialog("000000", next), Box(), ChangeDialog(s_dsPin, next), Box()});
        Press(window->Form()->label_SigAction);
        ASSERT_EQ(responder.boxes.size(), 2u);
        EXPECT_EQ(responder.boxes[0].text, "Incorrect PIN was entered. Number of retries:  2");
        EXPECT_EQ(responder.boxes[1].text, "The PIN was changed");
        s_dsPin = next;
    }
    {
        Responder responder({ChangeDialog("000000", "111111"), Box(),
                             ChangeDialog("000000", "111111"), Box(),
                             ChangeDialog("000000", "111111"), Box()});
        Press(window->Form()->label_SigAction);
        ASSERT_EQ(responder.boxes.size(), 3u);
        EXPECT_EQ(responder.boxes[0].text, "Incorrect PIN was entered. Number of retries:  2");
        EXPECT_EQ(responder.boxes[1].text, "Incorrect PIN was entered. Number of retries:  1");
        EXPECT_EQ(responder.boxes[2].text, "The PIN is locked");
        CheckRows(*window, kValid, kValid, kLocked, "Admin PIN");
        SavePicture(window.get(), "bench_MainWindow_ds_locked_by_the_tool");
    }
    {
        Responder responder({Puk(kSoPin, unlocked), Box()});
        Press(window->Form()->label_SigAction);
        ASSERT_EQ(responder.boxes.size(), 1u);
        EXPECT_EQ(responder.boxes[0].text, "The PIN was unlocked and changed");
        CheckRows(*window, kValid, kValid, kValid, "Admin PIN");
    }
    window.reset();
    ResetEventLoops();
    // The DS PIN is the one set in the unlock: a change from it is taken.
    bench::Client client;
    const CK_SESSION_HANDLE s = Session(client);
    EXPECT_EQ(SetPin2(s, "864200", "222222", 3), CKR_PIN_INCORRECT);
    EXPECT_EQ(SetPin2(s, "531642", "975310", 3), CKR_OK);
    client.List()->C_CloseSession(s);
    s_dsPin = "975310";
}

// Where the settings keep the two in step, the user PIN row changes both PINs in one dialog.
TEST_F(DsCard, TheSynchronisedPairIsChangedInOneDialog)
{
    SetUpDs();
    setenv("DS_SYNCH_POLICY", "1", 1);
    const QString first = QStringLiteral("5678"), next = QStringLiteral("6802");
    {
        // The SO sets a user PIN; the DS PIN follows it.
        bench::Client client;
        const CK_SESSION_HANDLE so = client.SoSession(client.Slot(kReader));
        ASSERT_NE(so, 0u);
        CK_UTF8CHAR pin[] = "5678";
        ASSERT_EQ(client.List()->C_InitPIN(so, pin, 4), CKR_OK);
        client.List()->C_CloseSession(so);
    }
    auto window = Start();
    ASSERT_TRUE(window->StartedUp());
    window->show();
    CheckRows(*window, kValid, kValid, {"Valid", nullptr, "Green"}, "Admin PIN");
    Responder responder({ChangeDialog(first, next), Box()});
    Press(window->Form()->label_PinAction);
    ASSERT_EQ(responder.boxes.size(), 1u);
    EXPECT_EQ(responder.boxes[0].text, "The PIN was changed");
    window.reset();
    ResetEventLoops();
    EXPECT_EQ(UserLogin(first.toStdString()), CKR_PIN_INCORRECT);
    EXPECT_EQ(UserLogin(next.toStdString()), CKR_OK);
    // The DS PIN is the new PIN too.
    unsetenv("DS_SYNCH_POLICY");
    bench::Client client;
    const CK_SESSION_HANDLE s = Session(client);
    EXPECT_EQ(SetPin2(s, "6802", "975310", 3), CKR_OK);
    client.List()->C_CloseSession(s);
    s_dsPin = "975310";
}

// The signature row over the DS application's states, set up through the library: the DS PUK
// and PIN made by the SO, the settings keeping the DS PIN in step with the user PIN or not, the
// DS PIN locked by wrong PINs, and at last the DS PUK locked, which is said before the window.
TEST_F(DsCard, TheSignatureRowFollowsTheDsApplication)
{
    SetUpDs();
    struct Case {
        const char* name;
        std::function<void()> setup;
        bool synchronised;
        Row sig;
    };
    const Case cases[] = {
        {"ds_valid", [] {}, false, kValid},
        {"ds_synchronised", [] {}, true, {"Valid", nullptr, "Green"}},
        {"ds_pin_locked", [] { Block(3); }, false, kLocked},
        {"ds_pin_synchronised_and_locked", [] {}, true, kLocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        if (c.synchronised)
            setenv("DS_SYNCH_POLICY", "1", 1);
        else
            unsetenv("DS_SYNCH_POLICY");
        Responder none({});
        auto window = Start();
        ASSERT_TRUE(window->StartedUp());
        window->show();
        CheckRows(*window, kValid, kValid, c.sig, "Admin PIN");
        SavePicture(window.get(), std::string("bench_MainWindow_") + c.name);
        window.reset();
        ResetEventLoops();
    }
    unsetenv("DS_SYNCH_POLICY");
    Block(4);
    bool windowShown = true;
    MainWindow* shown = nullptr;
    Responder responder({{QStringLiteral("QMessageBox"), [&](QWidget* box) {
                              windowShown = shown != nullptr && shown->isVisible();
                              SavePicture(box, "bench_ds_puk_locked");
                              Box().act(box);
                          }}});
    auto window = Start();
    shown = window.get();
    EXPECT_TRUE(window->StartedUp());
    ASSERT_EQ(responder.boxes.size(), 1u);
    EXPECT_EQ(responder.boxes[0].text, "Signature PUK is locked.");
    EXPECT_FALSE(windowShown);
}

} // namespace
