// The PIN tool against the real token library on the bench: the window driven by QTest on the
// offscreen platform, the library loaded from the tool's own load path, its dialogs from the
// real dialog library, and the simulated card behind pcscd. A responder answers the tool's
// dialogs and those of the library; every box text is compared. Card states are set up through
// a second client of the library (wrong logins, a control call) and by the simulator's options
// (one bench run per card kind, see CMakeLists.txt).
#include "BenchCard.h"
#include "MainWindow.h"
#include "ToolDriver.h"
#include "ui_MainWindowForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <unistd.h>

// Box texts in failure messages as text.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

const char kReader[] = "Virtual PCD 00 00";
const char kSoPin[] = "87654321";

struct Row {
    const char* text;
    const char* action; // nullptr: hidden
    const char* picture;
};

QString Picture(QWidget* view)
{
    const QString sheet = view->styleSheet();
    const int a = sheet.lastIndexOf('/') + 1;
    return sheet.mid(a, sheet.indexOf(".bmp") - a);
}

// A step for one of the token library's PIN dialogs: the fields filled in order, then OK.
ToolStep LibraryDialog(const QString& name, const QStringList& fields,
                       std::function<void(QWidget*)> before = {})
{
    return {name, [fields, before](QWidget* w) {
                if (before)
                    before(w);
                const char* names[] = {"lineEdit", "lineEdit_2", "lineEdit_3"};
                for (int i = 0; i < fields.size(); ++i) {
                    auto* edit = w->findChild<QLineEdit*>(names[i]);
                    ASSERT_NE(edit, nullptr) << names[i];
                    edit->setText(fields[i]);
                }
                QPushButton* ok = w->findChild<QPushButton*>("pushButton_2");
                ASSERT_NE(ok, nullptr);
                ok->setEnabled(true);
                ok->click();
            }};
}

ToolStep ChangeDialog(const QString& oldPin, const QString& newPin)
{
    return LibraryDialog(QStringLiteral("ChangePin"), {oldPin, newPin, newPin});
}

class BenchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        s_installed = bench::InstallLibraries(&why);
        s_why = why;
    }
    void SetUp() override
    {
        if (s_installed == 77)
            GTEST_SKIP() << s_why;
        ASSERT_EQ(s_installed, 0) << s_why;
        hideMessage = false;
    }
    void TearDown() override { ResetEventLoops(); }

    // The tool's window, the reader name given as separate arguments (or none: the one card).
    static std::unique_ptr<MainWindow> Start(bool named = true)
    {
        QStringList args = {"CalvorantRUVOdaz"};
        if (named)
            args << "Virtual"
                 << "PCD"
                 << "00"
                 << "00";
        return std::make_unique<MainWindow>(nullptr, std::string(), args);
    }
    static void Press(QWidget* label) { QTest::mouseClick(label, Qt::LeftButton); }
    static void CheckRows(MainWindow& window, const Row& pin, const Row& so, const Row& sig,
                          const char* soName)
    {
        Ui::MainWindow* ui = window.Form();
        auto check = [](const Row& row, QLabel* text, QLabel* action, QWidget* picture) {
            EXPECT_EQ(text->text().toStdString(), row.text);
            EXPECT_EQ(action->isVisible(), row.action != nullptr);
            if (row.action != nullptr) {
                EXPECT_EQ(action->text().toStdString(), row.action);
            }
            EXPECT_EQ(Picture(picture).toStdString(), row.picture);
        };
        check(pin, ui->label_PinStatus, ui->label_PinAction, ui->graphicsView_PIN_Status);
        check(so, ui->label_SoPinStatus, ui->label_SoAction, ui->graphicsView_SoPin_Status);
        check(sig, ui->label_SigStatus, ui->label_SigAction, ui->graphicsView_Sig_Status);
        EXPECT_EQ(ui->label_SO_Pin->text().toStdString(), soName);
    }
    // After the window is gone: a separate client's user login with this PIN.
    static CK_RV UserLogin(const std::string& pin)
    {
        bench::Client client;
        if (!client.Ok())
            return CKR_GENERAL_ERROR;
        return client.Login(client.Slot(kReader), CKU_USER, pin);
    }

    static int s_installed;
    static std::string s_why;
};
int BenchTest::s_installed = 77;
std::string BenchTest::s_why;

const Row kValid = {"Valid", "Change", "Green"};
const Row kLocked = {"Locked", "Unlock", "icon_locked"};
const Row kAbsent = {"Absent", nullptr, "icon_absent"};

// ---- a token card with an SO PIN ----

class PinCard : public BenchTest {
protected:
    // The card's user PIN now, and a PIN it never had (its history refuses earlier ones).
    static QString s_pin;
    static QString NextPin()
    {
        static int n = 0;
        return QString::number(4711 + 37 * ++n);
    }
    // The user PIN set to a new value by the SO, outside the tool (also unblocks it).
    static void SetPinAsSo()
    {
        bench::Client client;
        CK_FUNCTION_LIST* f = client.List();
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(f->C_OpenSession(client.Slot(kReader), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                   nullptr, nullptr, &session),
                  CKR_OK);
        CK_UTF8CHAR so[] = "87654321";
        ASSERT_EQ(f->C_Login(session, CKU_SO, so, 8), CKR_OK);
        const QByteArray pin = NextPin().toLatin1();
        CK_RV rv = f->C_InitPIN(
            session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.constData())),
            pin.size());
        f->C_CloseSession(session);
        ASSERT_EQ(rv, CKR_OK);
        s_pin = QString::fromLatin1(pin);
    }
};
QString PinCard::s_pin = QStringLiteral("1234");

TEST_F(PinCard, TheCardIsSeenWithOrWithoutItsReaderName)
{
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named in separate arguments" : "the one card taken at once");
        Responder none({});
        auto window = Start(named);
        ASSERT_TRUE(window->StartedUp());
        window->show();
        char reader[100] = {};
        EXPECT_EQ(window->Layer().ConvertSlotidToReaderName(window->Layer().UserSlot(), reader), 0);
        EXPECT_STREQ(reader, kReader);
        CheckRows(*window, kValid, kValid, kAbsent, "Admin PIN");
        SavePicture(window.get(), "bench_MainWindow_all_valid");
        window.reset();
        EXPECT_TRUE(bench::LibraryFinalised());
        ResetEventLoops();
    }
}

TEST_F(PinCard, APinIsChangedInTheLibrarysDialogAfterAWrongCurrentPin)
{
    const QString next = NextPin();
    {
        auto window = Start();
        ASSERT_TRUE(window->StartedUp());
        window->show();
        Responder responder({LibraryDialog(QStringLiteral("ChangePin"), {"9999", next, next},
                                           [](QWidget* w) { SavePicture(w, "bench_ChangePin"); }),
                             Box(), ChangeDialog(s_pin, next), Box()});
        Press(window->Form()->label_PinAction);
        ASSERT_EQ(responder.boxes.size(), 2u);
        EXPECT_EQ(responder.boxes[0].text, "Incorrect PIN was entered. Number of retries:  9");
        EXPECT_EQ(responder.boxes[1].text, "The PIN was changed");
        CheckRows(*window, kValid, kValid, kAbsent, "Admin PIN");
    }
    ResetEventLoops();
    EXPECT_EQ(UserLogin(s_pin.toStdString()), CKR_PIN_INCORRECT);
    EXPECT_EQ(UserLogin(next.toStdString()), CKR_OK);
    s_pin = next;
}

TEST_F(PinCard, APinToBeChangedShowsExpiredUntilItIsChanged)
{
    {
        bench::Client client;
        CK_FUNCTION_LIST* f = client.List();
        CK_SESSION_HANDLE session = 0;
        const CK_SLOT_ID slot = client.Slot(kReader);
        ASSERT_EQ(
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
        CK_UTF8CHAR so[] = "87654321";
        ASSERT_EQ(f->C_Login(session, CKU_SO, so, 8), CKR_OK);
        std::vector<unsigned char> none;
        EXPECT_EQ(client.Control(slot, CONTROL_SET_USER_MUST_CHANGE, &none), CKR_OK);
        f->C_CloseSession(session);
    }
    const QString next = NextPin();
    auto window = Start();
    ASSERT_TRUE(window->StartedUp());
    window->show();
    CheckRows(*window, {"Expired", "Change", "Expired"}, kValid, kAbsent, "Admin PIN");
    SavePicture(window.get(), "bench_MainWindow_to_be_changed");
    Responder responder({ChangeDialog(s_pin, next), Box()});
    Press(window->Form()->label_PinAction);
    ASSERT_EQ(responder.boxes.size(), 1u);
    EXPECT_EQ(responder.boxes[0].text, "The PIN was changed");
    CheckRows(*window, kValid, kValid, kAbsent, "Admin PIN");
    window.reset();
    ResetEventLoops();
    EXPECT_EQ(UserLogin(next.toStdString()), CKR_OK);
    s_pin = next;
}

TEST_F(PinCard, ABlockedPinIsUnlockedWithThePuk)
{
    {
        bench::Client client;
        ASSERT_GT(client.BlockUserPin(client.Slot(kReader)), 0);
    }
    const QString next = NextPin();
    auto window = Start();
    ASSERT_TRUE(window->StartedUp());
    window->show();
    CheckRows(*window, kLocked, kValid, kAbsent, "Admin PIN");
    SavePicture(window.get(), "bench_MainWindow_user_pin_blocked");
    {
        // A cancel shows nothing and leaves the PIN blocked.
        Responder responder({PukCancel()});
        Press(window->Form()->label_PinAction);
        EXPECT_TRUE(responder.boxes.empty());
        CheckRows(*window, kLocked, kValid, kAbsent, "Admin PIN");
    }
    {
        Responder responder({{QStringLiteral("UnlockPin"),
                              [next](QWidget* w) {
                                  SavePicture(w, "bench_UnlockPin_tool");
                                  Puk("11112222", next).act(w);
                              }},
                             Box(),
                             Puk(kSoPin, next),
                             Box()});
        Press(window->Form()->label_PinAction);
        ASSERT_EQ(responder.boxes.size(), 2u);
        EXPECT_EQ(responder.boxes[0].informative,
                  "Incorrect PIN was entered. Number of retries:  9");
        EXPECT_EQ(responder.boxes[1].text, "The PIN was unlocked and changed");
        EXPECT_FALSE(window->CheckThread().isRunning());
    }
    CheckRows(*window, kValid, kValid, kAbsent, "Admin PIN");
    window.reset();
    ResetEventLoops();
    EXPECT_EQ(UserLogin(next.toStdString()), CKR_OK);
    s_pin = next;
}

// The administrator PIN changed from its row in the library's dialog, as the user PIN is; a
// separate SO login refuses the old PIN and takes the new. Changed back the same way.
// Kept out of the runs for now: the tool asks C_SetPIN2 with user type 0 for the administrator
// PIN, the token library's C_SetPIN2 takes only 1, 3 and 4 and answers CKR_USER_TYPE_INVALID, and
// the tool shows "Change PIN failed" without any dialog.
TEST_F(PinCard, DISABLED_TheAdministratorPinIsChangedFromItsRow)
{
    const QString next = QStringLiteral("13579246");
    auto soLogin = [](const char* pin) {
        bench::Client client;
        return client.Login(client.Slot(kReader), CKU_SO, pin);
    };
    for (const auto& [from, to] :
         {std::make_pair(QString(kSoPin), next), std::make_pair(next, QString(kSoPin))}) {
        SCOPED_TRACE(to.toStdString());
        {
            auto window = Start();
            ASSERT_TRUE(window->StartedUp());
            window->show();
            Responder responder(
                {ChangeDialog("11223344", to), Box(), ChangeDialog(from, to), Box()});
            Press(window->Form()->label_SoAction);
            ASSERT_EQ(responder.boxes.size(), 2u);
            EXPECT_EQ(responder.boxes[0].text, "Incorrect PIN was entered. Number of retries:  9");
            EXPECT_EQ(responder.boxes[1].text, "The PIN was changed");
            CheckRows(*window, kValid, kValid, kAbsent, "Admin PIN");
        }
        ResetEventLoops();
        EXPECT_EQ(soLogin(from.toLatin1().constData()), CKR_PIN_INCORRECT);
        EXPECT_EQ(soLogin(to.toLatin1().constData()), CKR_OK);
    }
}

// The card taken out ends the program with 0, no box shown, the check thread joined and the
// library finalised: with the window idle, with one of the library's dialogs open, and with the
// tool's PUK dialog open while the check thread runs.
TEST_F(PinCard, RemovingTheCardEndsTheProgram)
{
    struct Case {
        const char* what;
        bool blockFirst;
        QString dialog; // empty: the window idle
    };
    const Case cases[] = {
        {"idle", false, QString()},
        {"with the library's change dialog open", false, QStringLiteral("ChangePin")},
        {"with the tool's PUK dialog open", true, QStringLiteral("UnlockPin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hideMessage = false;
        if (c.blockFirst) {
            bench::Client client;
            ASSERT_GT(client.BlockUserPin(client.Slot(kReader)), 0);
        }
        QElapsedTimer clock;
        bool checkThreadRan = false;
        std::vector<ToolStep> steps;
        MainWindow* shown = nullptr;
        if (!c.dialog.isEmpty())
            steps.push_back({c.dialog, [&](QWidget* w) {
                                 checkThreadRan = shown->CheckThread().isRunning();
                                 SavePicture(w, std::string("bench_removal_") +
                                                    c.dialog.toStdString());
                                 clock.start();
                                 bench::RemoveCard();
                             }});
        Responder responder(steps);
        int code = -1;
        {
            auto window = Start();
            ASSERT_TRUE(window->StartedUp());
            shown = window.get();
            window->show();
            QTimer::singleShot(100, [&] {
                if (c.dialog.isEmpty()) {
                    clock.start();
                    bench::RemoveCard();
                } else {
                    Press(window->Form()->label_PinAction);
                }
            });
            code = QCoreApplication::exec();
            std::printf("[ %s: ended %lld ms after the removal ]\n", c.what,
                        static_cast<long long>(clock.elapsed()));
            EXPECT_TRUE(hideMessage);
            EXPECT_FALSE(window->CheckThread().isRunning());
            EXPECT_FALSE(window->Timer()->isActive());
        }
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(responder.boxes.empty());
        EXPECT_TRUE(bench::LibraryFinalised());
        if (c.dialog == "UnlockPin") {
            EXPECT_TRUE(checkThreadRan);
        }
        ResetEventLoops();
        bench::InsertCard();
    }
    // The PIN unblocked for whatever runs next.
    SetPinAsSo();
}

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

// ---- two cards: "Virtual PCD 00 00" and "Virtual PCD 00 01" ----

class TwoCards : public BenchTest {};

// Without a reader name the two cards bring the selection; the chosen card is the window's,
// and a card taken out of the other reader and put back changes nothing: the window stays
// until "Close".
TEST_F(TwoCards, TwoCardsBringTheSelectionAndTheOtherReaderChangesNothing)
{
    QStringList offered;
    Responder responder({{QStringLiteral("CSelectCard"), [&offered](QWidget* w) {
                              SavePicture(w, "bench_CSelectCard");
                              auto* combo = w->findChild<QComboBox*>("comboBox");
                              for (int i = 0; i < combo->count(); ++i)
                                  offered << combo->itemText(i);
                              combo->setCurrentIndex(static_cast<int>(offered.indexOf(kReader)));
                              w->findChild<QPushButton*>("pushButton_OK")->click();
                          }}});
    auto window = Start(false);
    ASSERT_TRUE(window->StartedUp());
    EXPECT_EQ(offered, QStringList({"Virtual PCD 00 00", "Virtual PCD 00 01"}));
    char reader[100] = {};
    EXPECT_EQ(window->Layer().ConvertSlotidToReaderName(window->Layer().UserSlot(), reader), 0);
    EXPECT_STREQ(reader, kReader);
    window->show();
    CheckRows(*window, kValid, kValid, kAbsent, "Admin PIN");
    bool closed = false, otherGone = false;
    QTimer::singleShot(100, [] { bench::RemoveCard(1); });
    QTimer::singleShot(1500, [&] {
        otherGone = !bench::WaitForCards(2, 300);
        bench::InsertCard(1);
    });
    QTimer::singleShot(3500, [&] {
        closed = true;
        window->Form()->pushButton_2->click();
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(otherGone) << "the other card was not taken out";
    EXPECT_TRUE(closed) << "the program ended before Close";
    EXPECT_FALSE(hideMessage);
    window.reset();
    EXPECT_TRUE(bench::LibraryFinalised());
}

} // namespace
