// The PIN tool against the real token library on the bench: the window driven by QTest on the
// offscreen platform, the library loaded from the tool's own load path, its dialogs from the
// real dialog library, and the simulated card behind pcscd. A responder answers the tool's
// dialogs and those of the library; every box text is compared. Card states are set up through
// a second client of the library (wrong logins, control and PIN calls) and by the card image
// each bench run starts with (one run per card kind, see CMakeLists.txt).
#include "BenchFixture.h"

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

using namespace benchtest;

namespace {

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
        // The library's own build of the change dialog: its texts and field places.
        auto libraryBuild = [](QWidget* w) {
            SavePicture(w, "bench_ChangePin");
            EXPECT_EQ(w->findChild<QLabel*>("label_3")->text(), "Current User Pin");
            EXPECT_EQ(w->findChild<QLabel*>("label_5")->text(), "Confirme New PIN");
            EXPECT_EQ(w->findChild<QLineEdit*>("lineEdit")->x(), 191);
        };
        Responder responder(
            {LibraryDialog(QStringLiteral("ChangePin"), {"9999", next, next}, libraryBuild), Box(),
             ChangeDialog(s_pin, next), Box()});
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
                                  // The tool's build in the same process: its own texts and
                                  // field places.
                                  SavePicture(w, "bench_UnlockPin_tool");
                                  EXPECT_EQ(w->findChild<QLabel*>("label_3")->text(), "PUK");
                                  EXPECT_EQ(w->findChild<QLineEdit*>("lineEdit")->x(), 150);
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

// The administrator PIN's "Change" on a card whose SO key is a PIN. The tool asks the token
// library's C_SetPIN2 with user type 0 and null PINs, without an SO login; the library asks for
// the current and the new administrator PIN in its own change dialog (a wrong current PIN first:
// the tool says so with the tries left and asks again). The card's SO PIN is then the new one:
// a separate SO login refuses the old PIN and takes the new one.
TEST_F(PinCard, TheAdministratorPinIsChangedInTheLibrarysDialog)
{
    const QString next = QStringLiteral("13572468");
    {
        auto window = Start();
        ASSERT_TRUE(window->StartedUp());
        window->show();
        CheckRows(*window, kValid, kValid, kAbsent, "Admin PIN");
        auto soBuild = [](QWidget* w) {
            SavePicture(w, "bench_ChangeAdminPin");
            EXPECT_EQ(w->findChild<QLabel*>("label_3")->text(), "Current Admin PIN");
        };
        Responder responder(
            {LibraryDialog(QStringLiteral("ChangePin"), {"99999999", next, next}, soBuild), Box(),
             ChangeDialog(kSoPin, next), Box()});
        Press(window->Form()->label_SoAction);
        ASSERT_EQ(responder.boxes.size(), 2u);
        EXPECT_EQ(responder.boxes[0].text, "Incorrect PIN was entered. Number of retries:  9");
        EXPECT_EQ(responder.boxes[1].text, "The PIN was changed");
        CheckRows(*window, kValid, kValid, kAbsent, "Admin PIN");
    }
    ResetEventLoops();
    bench::Client client;
    ASSERT_TRUE(client.Ok());
    const CK_SLOT_ID slot = client.Slot(kReader);
    EXPECT_EQ(client.Login(slot, CKU_SO, kSoPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(client.Login(slot, CKU_SO, next.toStdString()), CKR_OK);
    // The SO PIN back as the other cases expect it, through the same call with both PINs.
    auto setPin2 = reinterpret_cast<CK_C_SetPIN2>(bench::Symbol("C_SetPIN2"));
    ASSERT_NE(setPin2, nullptr);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(client.List()->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                           nullptr, &s),
              CKR_OK);
    QByteArray from = next.toLatin1(), to(kSoPin);
    EXPECT_EQ(setPin2(s, reinterpret_cast<CK_BYTE_PTR>(from.data()), from.size(),
                      reinterpret_cast<CK_BYTE_PTR>(to.data()), to.size(), 0),
              CKR_OK);
    client.List()->C_CloseSession(s);
    EXPECT_EQ(client.Login(slot, CKU_SO, kSoPin), CKR_OK);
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
