// The PIN tool against the real token library on the bench, on the cards whose administrator
// key is a challenge/response key and on the cards with the DS application (see test_bench.cpp).
#include "BenchFixture.h"
#include "MasterKeysCard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>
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
    // Another process, while the window stays open: its login is answered by the card.
    const std::string command =
        "timeout 30 /proc/" + std::to_string(getpid()) +
        "/exe --gtest_also_run_disabled_tests --gtest_filter=OtherProcess.DISABLED_UserLogin "
        "2>/dev/null";
    FILE* other = popen(command.c_str(), "r");
    ASSERT_NE(other, nullptr);
    std::string out;
    char line[256];
    while (std::fgets(line, sizeof line, other) != nullptr)
        out += line;
    EXPECT_EQ(pclose(other), 0) << out;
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

// ---- the administrator-card flow: the user card in "Virtual PCD 00 00", an administrator card
// (a token holding the master card's data object and master key) in "Virtual PCD 00 01" ----

inline const char kAdminReader[] = "Virtual PCD 00 01";

class AdminCardFlow : public BenchTest {
protected:
    void TearDown() override
    {
        unsetenv("DS_SYNCH_POLICY");
        BenchTest::TearDown();
    }
    // Once per run: the administrator card's ID and master key (the three-key form of the
    // two-key master the user card's SO key is derived from), and the user card's
    // diversification data, made through the service over a client of the token library. Then
    // the user PIN blocked by wrong PINs.
    static void SetUpCards()
    {
        static bool done = false;
        const QByteArray master = QByteArray::fromHex(ZET_RUVODAZ_SO_KEY);
        const QByteArray div = QByteArray::fromHex(ZET_RUVODAZ_DIV_DATA);
        ASSERT_EQ(master.size(), 16);
        ASSERT_EQ(div.size(), 8);
        bench::Client client;
        ASSERT_TRUE(client.Ok());
        if (!done) {
            QByteArray key = master + master.left(8);
            const unsigned char adminId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            CK_FUNCTION_LIST* f = client.List();
            CK_UTF8CHAR pin[] = "1234";
            CK_SESSION_HANDLE admin = 0, user = 0;
            ASSERT_EQ(f->C_OpenSession(client.Slot(kAdminReader),
                                       CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                       &admin),
                      CKR_OK);
            ASSERT_EQ(f->C_Login(admin, CKU_USER, pin, 4), CKR_OK);
            ASSERT_EQ(ZETServiceInit(f), CKR_OK);
            EXPECT_EQ(ZETAdminSetAdminID(admin, adminId, 8), CKR_OK);
            EXPECT_EQ(ZETAdminSetAdminKey(admin, reinterpret_cast<unsigned char*>(key.data()), 24),
                      CKR_OK);
            f->C_CloseSession(admin);
            ASSERT_EQ(f->C_OpenSession(client.Slot(kReader), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                       nullptr, nullptr, &user),
                      CKR_OK);
            ASSERT_EQ(f->C_Login(user, CKU_USER, pin, 4), CKR_OK);
            EXPECT_EQ(
                ZETUserSetDivData(user, reinterpret_cast<const unsigned char*>(div.constData()), 8),
                CKR_OK);
            f->C_CloseSession(user);
            ZETServiceFinalize(f);
            key.fill(0);
            done = true;
        }
        ASSERT_GT(client.BlockUserPin(client.Slot(kReader)), 0);
    }
    static ToolStep UseAdminCard()
    {
        return {QStringLiteral("CAdminCard"), [](QWidget* w) {
                    w->findChild<QCheckBox*>("checkBox_UseAdmin")->setChecked(true);
                    w->findChild<QPushButton*>("pushButton_Unlock")->click();
                }};
    }
    static ToolStep AdminLogon(const char* picture = nullptr)
    {
        return LibraryDialog(QStringLiteral("VerifyPinSig"), {"1234"}, [picture](QWidget* w) {
            if (picture != nullptr)
                SavePicture(w, picture);
        });
    }
    // After the window is gone: the card keeps no administrator rights. The token library's
    // PIN initialisation without an exchange before it is the card's to refuse, and the PIN
    // set in the flow still logs in.
    static void CheckNoSoRights(const std::string& pin)
    {
        bench::Client client;
        ASSERT_TRUE(client.Ok());
        auto initPin3 = reinterpret_cast<CK_C_InitPIN3>(bench::Symbol("C_InitPIN3"));
        ASSERT_NE(initPin3, nullptr);
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(client.List()->C_OpenSession(client.Slot(kReader),
                                               CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                               nullptr, &s),
                  CKR_OK);
        CK_UTF8CHAR other[] = "2468";
        EXPECT_NE(initPin3(s, other, 4, KEY_TYPE_PIN, 0), CKR_OK);
        client.List()->C_CloseSession(s);
        EXPECT_EQ(client.Login(client.Slot(kReader), CKU_USER, "2468"), CKR_PIN_INCORRECT);
        EXPECT_EQ(client.Login(client.Slot(kReader), CKU_USER, pin), CKR_OK);
    }
};

// Another process logged in on the administrator card for the whole flow (see the case below).
class OtherLogin {
public:
    OtherLogin()
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string self = "/proc/" + std::to_string(getppid()) + "/exe";
            execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=OtherProcess.DISABLED_AdminCardLoginHeld", nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_to = fdopen(in[1], "w");
        m_from = fdopen(out[0], "r");
    }
    ~OtherLogin()
    {
        if (m_to != nullptr)
            fclose(m_to);
        if (m_from != nullptr)
            fclose(m_from);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    // The child's next line starting with "other:".
    std::string Line()
    {
        char line[256];
        while (m_from != nullptr && std::fgets(line, sizeof line, m_from) != nullptr)
            if (std::strncmp(line, "other:", 6) == 0)
                return line;
        return std::string();
    }
    void Go()
    {
        if (m_to != nullptr) {
            std::fputs("go\n", m_to);
            std::fflush(m_to);
        }
    }

private:
    pid_t m_pid = -1;
    FILE* m_to = nullptr;
    FILE* m_from = nullptr;
};

// Run by OtherLogin as a process of its own: a user login on the administrator card, held until
// a line comes in; then whether the session is still the user's and the private master key is
// still found in it.
TEST(OtherProcess, DISABLED_AdminCardLoginHeld)
{
    bench::Client client;
    ASSERT_TRUE(client.Ok());
    CK_FUNCTION_LIST* f = client.List();
    CK_SESSION_HANDLE s = 0;
    CK_UTF8CHAR pin[] = "1234";
    const CK_RV open =
        f->C_OpenSession(client.Slot(kAdminReader), CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    const CK_RV login = open == CKR_OK ? f->C_Login(s, CKU_USER, pin, 4) : open;
    // The state of the session and the number of master keys (a private object) it finds, as
    // the service searches them: secret keys of the master key's type.
    auto report = [&](const char* what) {
        CK_SESSION_INFO info{};
        f->C_GetSessionInfo(s, &info);
        CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        CK_KEY_TYPE type = 0x80000021;
        CK_ATTRIBUTE find[] = {{CKA_CLASS, &secret, sizeof secret},
                               {CKA_KEY_TYPE, &type, sizeof type}};
        CK_OBJECT_HANDLE found[4];
        CK_ULONG count = 0;
        if (f->C_FindObjectsInit(s, find, 2) == CKR_OK) {
            f->C_FindObjects(s, found, 4, &count);
            f->C_FindObjectsFinal(s);
        }
        std::printf("other: %s 0x%lx state %lu keys %lu\n", what, static_cast<unsigned long>(login),
                    static_cast<unsigned long>(info.state), static_cast<unsigned long>(count));
        std::fflush(stdout);
    };
    report("before");
    char line[16];
    if (std::fgets(line, sizeof line, stdin) != nullptr)
        report("after");
}

// "Use Admin Card", the logon in the library's dialog, the response from the administrator
// card's master key diversified with the user card's data, C_Control2 5 and 9, the new PIN in
// the library's dialog and text 55. The new PIN logs in, the user card keeps no administrator
// rights, and another process's login on the administrator card, held through the tool's logon
// and logoff there, is still its own. The exchange on the user card's reader does not end the
// tool.
TEST_F(AdminCardFlow, TheAdministratorCardAnswersTheUserCardsChallenge)
{
    SetUpCards();
    OtherLogin other;
    const std::string held = " 0x0 state " + std::to_string(CKS_RO_USER_FUNCTIONS) + " keys 1\n";
    ASSERT_EQ(other.Line(), "other: before" + held);
    auto window = Start();
    ASSERT_TRUE(window->StartedUp());
    window->show();
    CheckRows(*window, kLocked, {"Valid", nullptr, "Green"}, kAbsent, "Admin Key");
    const QString next = QStringLiteral("8642");
    Responder responder({UseAdminCard(), AdminLogon("bench_VerifyPinSig_admin_logon"),
                         LibraryDialog(QStringLiteral("InitPin"), {next, next}), Box()});
    Press(window->Form()->label_PinAction);
    ASSERT_EQ(responder.boxes.size(), 1u);
    EXPECT_EQ(responder.boxes[0].text, "The PIN was unlocked and changed");
    // The exchange on the user card's reader is no card event: the card watch's timer, stopped
    // for the exchange, runs again, and its ticks over more than a second do not end the tool.
    QTest::qWait(1600);
    EXPECT_TRUE(window->Timer()->isActive());
    EXPECT_FALSE(hideMessage);
    CheckRows(*window, kValid, {"Valid", nullptr, "Green"}, kAbsent, "Admin Key");
    SavePicture(window.get(), "bench_MainWindow_after_admin_card_unlock");
    window.reset();
    ResetEventLoops();
    other.Go();
    EXPECT_EQ(other.Line(), "other: after" + held);
    CheckNoSoRights(next.toStdString());
}

// With no administrator card inserted the tool asks for one; the card is put in, OK is
// pressed and the flow goes on to text 55. The card's insertion into the other reader does not
// end the tool.
TEST_F(AdminCardFlow, WithoutAnAdministratorCardTheToolWaitsUntilOneIsInserted)
{
    SetUpCards();
    bench::RemoveCard(1);
    ASSERT_TRUE(bench::WaitForCards(1));
    auto window = Start();
    ASSERT_TRUE(window->StartedUp());
    window->show();
    const QString next = QStringLiteral("9753");
    Responder responder({UseAdminCard(),
                         {QStringLiteral("QMessageBox"),
                          [](QWidget* box) {
                              bench::InsertCard(1);
                              Box().act(box);
                          }},
                         AdminLogon(),
                         LibraryDialog(QStringLiteral("InitPin"), {next, next}),
                         Box()});
    Press(window->Form()->label_PinAction);
    ASSERT_EQ(responder.boxes.size(), 2u);
    EXPECT_EQ(responder.boxes[0].informative,
              "No Admin card was found.\nInsert Admin card and then press OK.  \nOr press cancel "
              "to exit.");
    EXPECT_EQ(responder.boxes[1].text, "The PIN was unlocked and changed");
    EXPECT_TRUE(window->isVisible());
    CheckRows(*window, kValid, {"Valid", nullptr, "Green"}, kAbsent, "Admin Key");
    window.reset();
    ResetEventLoops();
    CheckNoSoRights(next.toStdString());
}

} // namespace

namespace {

// The same flow on a user card with the DS application whose settings keep the DS PIN in step
// with the user PIN.
class AdminCardDsFlow : public AdminCardFlow {};

// The card takes the new user PIN but the DS PIN is not set with it: status 36, its text, and
// the window shows the card as it is now.
TEST_F(AdminCardDsFlow, OnASynchronisedCardTheFlowEndsWithTheSynchronisationText)
{
    SetUpCards();
    setenv("DS_SYNCH_POLICY", "1", 1);
    auto window = Start();
    ASSERT_TRUE(window->StartedUp());
    window->show();
    CheckRows(*window, kLocked, {"Valid", nullptr, "Green"}, {"Valid", nullptr, "Green"},
              "Admin Key");
    const QString next = QStringLiteral("8642");
    Responder responder({UseAdminCard(),
                         AdminLogon(),
                         LibraryDialog(QStringLiteral("InitPin"), {next, next}),
                         {QStringLiteral("QMessageBox"), [](QWidget* box) {
                              SavePicture(box, "bench_admin_card_synchronised");
                              Box().act(box);
                          }}});
    Press(window->Form()->label_PinAction);
    ASSERT_EQ(responder.boxes.size(), 1u);
    EXPECT_EQ(responder.boxes[0].text,
              "Synchronizing the DS PIN and User PIN failed. Make sure that they both have the "
              "same value, or check if one of them is locked.");
    CheckRows(*window, kValid, {"Valid", nullptr, "Green"}, {"Valid", nullptr, "Green"},
              "Admin Key");
    SavePicture(window.get(), "bench_MainWindow_after_admin_card_synchronised");
    window.reset();
    ResetEventLoops();
    unsetenv("DS_SYNCH_POLICY");
    CheckNoSoRights(next.toStdString());
}

} // namespace
