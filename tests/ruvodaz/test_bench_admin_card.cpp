// The PIN tool's administrator-card flow against the real token library on the bench, with two
// readers: the user card, whose SO key is a challenge/response key derived from a master key,
// and an administrator card holding that master key (see test_bench.cpp for the bench).
#include "BenchFixture.h"
#include "ChildGuard.h"
#include "MasterKeysCard.h"

#include <QCheckBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

using namespace benchtest;

namespace {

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
        m_guard.Reset(m_pid);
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
        // The end of its input ends it; one that hangs has its stacks printed and is killed.
        if (m_pid > 0)
            stackdump::WaitOrKillWithStacks(m_pid, 120.0);
        m_guard.Reaped();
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
    testkit::ChildGuard m_guard; // ends it whatever way the test leaves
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
    // The card put into the other reader did not end the tool.
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->Timer()->isActive());
    EXPECT_FALSE(hideMessage);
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
