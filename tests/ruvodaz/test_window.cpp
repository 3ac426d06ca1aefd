// The main window over the fake token library, driven by QTest on the offscreen platform: start-up
// and reader choice, the rows per card state (with a picture of each), the change and unlock
// flows as the user runs them, and the ends of the program.
#include "AdminDialogs.h"
#include "MainWindow.h"
#include "ToolDriver.h"
#include "ui_MainWindowForm.h"
#include "zetControlCodes.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Scripts a fake token library, builds the window on it, and compares what the user would see with
// what the library was asked to do. The fixture holds the script, which supplies the readers,
// control answers and card events, and later also yields the recorded calls. A test changes the
// script first, then creates a Responder with the steps for the coming dialogs, then starts the
// window or presses an action label. That order matters because dialogs can open inside the
// constructor and inside a press, so the steps must be waiting by then. Tests that run several
// cases call SetUp again for each one, and reset the event loops once a run has ended them.
const char kUserReader[] = "Virtual PCD 00 00";
const char kAdminReader[] = "Virtual PCD 00 01";

// The fixture's default card has tries left on each PIN, a supported signature PIN that is not
// synchronised, and an admin PIN rather than an admin key. Tests state just their difference from
// that card.
class WindowTest : public ::testing::Test {
protected:
    // Must be repeatable within one test, as the case loops call it again. The reset therefore
    // comes before the reader and the answers are added, or a second call would leave two readers
    // in slot 1.
    void SetUp() override
    {
        path = FakeLibraryPath();
        s = &ScriptOf(path);
        s->Reset();
        hideMessage = false;
        s->readers.push_back(Reader(1, kUserReader, "Holder card"));
        // In the PIN answers the second byte is the number of tries left: {1, 3, 0} shows as
        // Valid, {1, 0, 0} as Locked.
        Answer(CONTROL_GET_USER_PIN_INFO, {1, 3, 0});
        Answer(CONTROL_GET_SO_PIN_INFO, {1, 10, 0});
        Answer(CONTROL_CHECK_IF_DS_IS_SUPPORTED, {1});
        Answer(CONTROL_GET_DS_SYNCH_OPTION, {0});
        Answer(CONTROL_GET_DS_PIN_INFO, {0, 3});
        Answer(CONTROL_GET_DS_PUK_INFO, {0, 3});
    }
    void TearDown() override { ResetEventLoops(); }
    // Stores a successful answer under slot and command. A later call for the same pair replaces
    // the earlier one, which is how a test alters the default card or changes its state while a
    // window is open.
    void Answer(CK_ULONG command, std::vector<uint8_t> bytes, CK_SLOT_ID slot = 1)
    {
        // The window has a checking thread of its own, so the script is changed under its mutex.
        std::lock_guard<std::mutex> lock(s->mutex);
        s->controls[{slot, command}] = FakeAnswer{CKR_OK, std::move(bytes)};
    }
    void Event(CK_RV rv, CK_SLOT_ID slot)
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->events.push_back({rv, slot});
    }
    // The default arguments give the reader name as separate words, as a shell would split it
    // unquoted. The constructor does the whole start-up, so callers ask StartedUp() before they
    // use the window.
    std::unique_ptr<MainWindow> Start(QStringList args = {"CalvorantRUVOdaz", "Virtual", "PCD",
                                                          "00", "00"})
    {
        return std::make_unique<MainWindow>(nullptr, path, args);
    }
    // Runs the window's event loop until the program ends, with first run once the loop runs.
    void RunUntilEnd(MainWindow& window, std::function<void()> first = {})
    {
        // The delay lets the loop start before the action runs. exec() then blocks until something
        // ends the program, so a flow that fails to end it would hang the test here.
        window.show();
        if (first)
            QTimer::singleShot(50, first);
        QCoreApplication::exec();
    }
    static void Press(QWidget* label) { QTest::mouseClick(label, Qt::LeftButton); }
    std::string path;
    // Points at the script that belongs to path; the fixture does not own it.
    FakeScript* s = nullptr;
};

// Cuts the bare picture name out of a style sheet: from after the last slash up to ".bmp", so a
// sheet ending in "/Green.bmp)" gives "Green".
QString Picture(QWidget* view)
{
    const QString sheet = view->styleSheet();
    const int a = sheet.lastIndexOf('/') + 1;
    return sheet.mid(a, sheet.indexOf(".bmp") - a);
}

TEST_F(WindowTest, TheRowsShowTheStateOfTheCard)
{
    struct Row {
        const char* text;
        const char* action; // nullptr: hidden
        const char* picture;
    };
    struct Case {
        const char* name;
        std::function<void()> setup;
        Row pin, so, sig;
        const char* soName;
    };
    const Case cases[] = {
        {"all_valid",
         [] {},
         {"Valid", "Change", "Green"},
         {"Valid", "Change", "Green"},
         {"Valid", "Change", "Green"},
         "Admin PIN"},
        {"user_pin_blocked",
         [this] {
             // No tries left turns the action from Change into Unlock.
             Answer(CONTROL_GET_USER_PIN_INFO, {1, 0, 0});
         },
         {"Locked", "Unlock", "icon_locked"},
         {"Valid", "Change", "Green"},
         {"Valid", "Change", "Green"},
         "Admin PIN"},
        {"user_pin_expired_and_blocked",
         [this] {
             Answer(CONTROL_GET_USER_PIN_INFO, {1, 0, 0});
             // Expiry outranks the lock: with no tries left and this flag set, the row says
             // Expired and still offers Change.
             s->readers[0].tokenFlags = CKF_USER_PIN_TO_BE_CHANGED;
         },
         {"Expired", "Change", "Expired"},
         {"Valid", "Change", "Green"},
         {"Valid", "Change", "Green"},
         "Admin PIN"},
        {"admin_key",
         [this] {
             // A first byte of 2 instead of 1 means an admin key: the row is renamed and loses its
             // action, although 5 tries are left.
             Answer(CONTROL_GET_SO_PIN_INFO, {2, 5, 0});
         },
         {"Valid", "Change", "Green"},
         {"Valid", nullptr, "Green"},
         {"Valid", "Change", "Green"},
         "Admin Key"},
        {"admin_pin_locked",
         [this] {
             // Unlike the user PIN, a locked admin PIN offers no unlock, so its action is hidden.
             Answer(CONTROL_GET_SO_PIN_INFO, {1, 0, 0});
         },
         {"Valid", "Change", "Green"},
         {"Locked", nullptr, "icon_locked"},
         {"Valid", "Change", "Green"},
         "Admin PIN"},
        {"ds_synchronised",
         [this] { Answer(CONTROL_GET_DS_SYNCH_OPTION, {1}); },
         {"Valid", "Change", "Green"},
         {"Valid", "Change", "Green"},
         {"Valid", nullptr, "Green"},
         "Admin PIN"},
        {"ds_locked",
         [this] {
             // The signature answers also carry the tries in their second byte, here 0.
             Answer(CONTROL_GET_DS_PIN_INFO, {0, 0});
         },
         {"Valid", "Change", "Green"},
         {"Valid", "Change", "Green"},
         {"Locked", "Unlock", "icon_locked"},
         "Admin PIN"},
        {"no_ds",
         [this] { Answer(CONTROL_CHECK_IF_DS_IS_SUPPORTED, {0}); },
         {"Valid", "Change", "Green"},
         {"Valid", "Change", "Green"},
         {"Absent", nullptr, "icon_absent"},
         "Admin PIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.setup();
        // No steps are given, as none of these card states should bring up a dialog at start-up.
        Responder none({});
        auto window = Start();
        ASSERT_TRUE(window->StartedUp());
        // Qt reports a child as visible only when its window is shown, so without this call each
        // check for a visible action would fail.
        window->show();
        Ui::MainWindow* ui = window->Form();
        // The label's last byte is always cleared: 31 characters.
        EXPECT_EQ(ui->label_CardLabel->text().toStdString(), "Holder card                    ");
        // The text of an action is compared only when one is expected, because a hidden label may
        // keep any text.
        auto check = [&](const Row& row, QLabel* text, QLabel* action, QWidget* picture) {
            EXPECT_EQ(text->text().toStdString(), row.text);
            EXPECT_EQ(action->isVisible(), row.action != nullptr);
            if (row.action != nullptr) {
                EXPECT_EQ(action->text().toStdString(), row.action);
            }
            EXPECT_EQ(Picture(picture).toStdString(), row.picture);
        };
        check(c.pin, ui->label_PinStatus, ui->label_PinAction, ui->graphicsView_PIN_Status);
        check(c.so, ui->label_SoPinStatus, ui->label_SoAction, ui->graphicsView_SoPin_Status);
        check(c.sig, ui->label_SigStatus, ui->label_SigAction, ui->graphicsView_Sig_Status);
        EXPECT_EQ(ui->label_SO_Pin->text().toStdString(), c.soName);
        EXPECT_FALSE(ui->label_Bio->isVisible());
        EXPECT_FALSE(ui->label_BioAction->isVisible());
        EXPECT_EQ(window->windowTitle(), "Calvorant RUVOdaz");
        EXPECT_EQ(window->size(), QSize(541, 311));
        SavePicture(window.get(), std::string("MainWindow_") + c.name);
    }
}

TEST_F(WindowTest, ALockedSignaturePukIsSaidBeforeTheWindowShows)
{
    Answer(CONTROL_GET_DS_PUK_INFO, {0, 0});
    // Starts as true so that the last check fails if the box step never runs.
    bool windowShown = true;
    MainWindow* shown = nullptr;
    Responder responder({{QStringLiteral("QMessageBox"), [&](QWidget* box) {
                              // While the constructor is still running, shown is null, which
                              // counts as not visible. A box opened later, over a visible window,
                              // would set this to true.
                              windowShown = shown != nullptr && shown->isVisible();
                              Box().act(box);
                          }}});
    auto window = Start();
    shown = window.get();
    // The locked PUK is a notice and does not stop the start-up.
    EXPECT_TRUE(window->StartedUp());
    ASSERT_EQ(responder.boxes.size(), 1u);
    EXPECT_EQ(responder.boxes[0].text, "Signature PUK is locked.");
    EXPECT_FALSE(windowShown);
}

TEST_F(WindowTest, AStartUpThatFailsSaysWhyAndEnds)
{
    struct Case {
        const char* what;
        QStringList args;
        std::function<void()> setup;
        const char* text; // nullptr: no box
    };
    const Case cases[] = {
        {"unknown reader",
         {"tool", "Virtual", "PCD", "00", "07"},
         [] {},
         "Selecting User Card action has failed."},
        {"no reader", {"tool"}, [this] { s->readers.clear(); }, "No smart card reader was found."},
        {"PIN information unreadable",
         {"tool", kUserReader},
         [this] {
             // With its answer gone from the script, the request for the user PIN's state has
             // nothing to return.
             s->controls.erase({1, CONTROL_GET_USER_PIN_INFO});
         },
         "Internal error."},
        {"selection cancelled",
         {"tool"},
         [this] { s->readers.push_back(Reader(2, kAdminReader)); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.setup();
        std::vector<ToolStep> steps;
        // A case with a text expects a message box. The one without gets two readers and no reader
        // argument, so the selection dialog opens and is cancelled.
        if (c.text != nullptr)
            steps.push_back(Box());
        else
            steps.push_back({QStringLiteral("CSelectCard"), [](QWidget* w) {
                                 SavePicture(w, "CSelectCard");
                                 w->findChild<QPushButton*>("pushButton_Cancel")->click();
                             }});
        Responder responder(steps);
        {
            auto window = Start(c.args);
            EXPECT_FALSE(window->StartedUp());
            EXPECT_FALSE(window->CheckThread().isRunning());
        }
        if (c.text != nullptr) {
            ASSERT_EQ(responder.boxes.size(), 1u);
            EXPECT_EQ(responder.boxes[0].text.toStdString(), c.text);
        }
        ResetEventLoops();
    }
}

TEST_F(WindowTest, TheCardLeavingEndsTheProgramQuietly)
{
    Answer(CONTROL_GET_USER_PIN_INFO, {1, 0, 0});
    struct Case {
        const char* what;
        bool adminKey;
        std::vector<ToolStep> steps;
    };
    // Takes a widget so that it can serve directly as a dialog step: the card then leaves while
    // that dialog is open.
    auto removeCard = [this](QWidget*) { Event(CKR_OK, 1); };
    const Case cases[] = {
        {"idle", false, {}},
        {"with the administrator-card choice open",
         true,
         {{QStringLiteral("CAdminCard"), removeCard}}},
        {"during the PUK unlock",
         false,
         {{QStringLiteral("UnlockPin"),
           [removeCard](QWidget* w) {
               SavePicture(w, "UnlockPin_tool");
               removeCard(w);
           }}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // SetUp has just put three tries back. Without this the label would start a change, and
        // the unlock dialogs of the cases would not open.
        Answer(CONTROL_GET_USER_PIN_INFO, {1, 0, 0});
        if (c.adminKey)
            Answer(CONTROL_GET_SO_PIN_INFO, {2, 5, 0});
        s->waitMilliseconds = 50;
        // An event of another reader changes nothing.
        Event(CKR_OK, 2);
        // The idle case has no dialog to trigger the removal, so its event is queued in advance.
        if (c.steps.empty())
            Event(CKR_OK, 1);
        // Lives outside the inner block so that it outlasts the window and would also record a box
        // opened during its destruction.
        Responder responder(c.steps);
        {
            auto window = Start();
            ASSERT_TRUE(window->StartedUp());
            RunUntilEnd(*window, [&] {
                if (!c.steps.empty())
                    Press(window->Form()->label_PinAction);
            });
            EXPECT_TRUE(hideMessage);
            EXPECT_FALSE(window->CheckThread().isRunning());
            EXPECT_FALSE(window->Timer()->isActive());
            // The library is still in use while the window exists. Destroying the window at the
            // end of this block finalizes it, exactly once.
            EXPECT_EQ(s->finalizeCalls, 0);
        }
        EXPECT_TRUE(responder.boxes.empty());
        EXPECT_EQ(s->finalizeCalls, 1);
        ResetEventLoops();
    }
}

TEST_F(WindowTest, AChangeShowsTheTriesAndAsksAgainUntilItIsDone)
{
    Answer(CONTROL_GET_USER_PIN_INFO, {1, 2, 0});
    // Used up in order, one per call: the first press takes the failure and the success, the
    // second press takes the last failure.
    s->results["C_SetPIN2"] = {CKR_PIN_INCORRECT, CKR_OK, CKR_PIN_INCORRECT};
    auto window = Start();
    ASSERT_TRUE(window->StartedUp());
    window->show();
    {
        Responder responder({Box(), Box()});
        Press(window->Form()->label_PinAction);
        ASSERT_EQ(responder.boxes.size(), 2u);
        EXPECT_EQ(responder.boxes[0].text, "Incorrect PIN was entered. Number of retries:  2");
        EXPECT_EQ(responder.boxes[1].text, "The PIN was changed");
    }
    // No tries left: the PIN is locked and the flow stops.
    Answer(CONTROL_GET_USER_PIN_INFO, {1, 0, 0});
    Responder responder({Box()});
    // The window last read 2 tries, so this press still runs the change. It fails, the tries are
    // read as 0, and the flow ends instead of asking again.
    Press(window->Form()->label_PinAction);
    ASSERT_EQ(responder.boxes.size(), 1u);
    EXPECT_EQ(responder.boxes[0].text, "The PIN is locked");
    // The state was read again: the row now offers the unlock.
    EXPECT_EQ(window->Form()->label_PinStatus->text(), "Locked");
    EXPECT_EQ(s->Calls("C_SetPIN2").size(), 3u);
}

TEST_F(WindowTest, AnUnlockWithThePukShowsItsText)
{
    Answer(CONTROL_GET_USER_PIN_INFO, {1, 0, 0});
    auto window = Start();
    ASSERT_TRUE(window->StartedUp());
    window->show();
    // The PUK dialog is answered by a step but is not a message box, so boxes holds one entry for
    // two steps.
    Responder responder({Puk("12345678", "2468"), Box()});
    Press(window->Form()->label_PinAction);
    ASSERT_EQ(responder.boxes.size(), 1u);
    EXPECT_EQ(responder.boxes[0].text, "The PIN was unlocked and changed");
    EXPECT_FALSE(window->CheckThread().isRunning());
    EXPECT_EQ(s->Calls("C_InitPIN3").size(), 1u);
}

TEST_F(WindowTest, TheAdministratorCardIsAskedForUntilItIsInserted)
{
    Answer(CONTROL_GET_USER_PIN_INFO, {1, 0, 0});
    // The admin key makes the unlock open the administrator-card choice instead of going straight
    // to the PUK dialog.
    Answer(CONTROL_GET_SO_PIN_INFO, {2, 5, 0});
    // The label length of 18 counts the 17 characters and the closing zero byte; the labels of the
    // admin card below are built the same way.
    s->readers[0].objects.push_back(
        {11, CKO_DATA, 0, std::string("ZET User Card Div", 18), {1, 2, 3, 4, 5, 6, 7, 8}});
    // This card starts without objects, so it is in a reader but is not accepted as an admin card.
    s->readers.push_back(Reader(2, kAdminReader, "Admin card"));
    s->control2[CONTROL_GET_CHALLENGE] = FakeAnswer{CKR_OK, {1, 2, 3, 4, 5, 6, 7, 8}};
    auto chooseAdminCard =
        ToolStep{QStringLiteral("CAdminCard"), [](QWidget* w) {
                     SavePicture(w, "CAdminCard_choice");
                     w->findChild<QCheckBox*>("checkBox_UseAdmin")->setChecked(true);
                     w->findChild<QPushButton*>("pushButton_Unlock")->click();
                 }};
    auto insertAdminCard = ToolStep{
        QStringLiteral("QMessageBox"), [this](QWidget* box) {
            SavePicture(box, "NoAdminCard");
            std::lock_guard<std::mutex> lock(s->mutex);
            // The objects must be in place before the box is answered, because the search for the
            // card runs again right after OK.
            s->readers[1].objects = {{21, CKO_DATA, 0, std::string("ZET Master Card v5.0", 21), {}},
                                     {22,
                                      CKO_SECRET_KEY,
                                      0x80000021UL,
                                      std::string("ZET Master Key v5.0", 20),
                                      {9, 9, 9, 9, 9, 9, 9, 9}}};
            Box().act(box);
        }};
    {
        auto window = Start();
        ASSERT_TRUE(window->StartedUp());
        window->show();
        Responder responder({chooseAdminCard, insertAdminCard, Box()});
        Press(window->Form()->label_PinAction);
        ASSERT_EQ(responder.boxes.size(), 2u);
        EXPECT_EQ(responder.boxes[0].informative,
                  "No Admin card was found.\nInsert Admin card and then press OK.  \nOr press "
                  "cancel to exit.");
        EXPECT_TRUE(responder.boxes[0].warning);
        EXPECT_EQ(responder.boxes[0].buttons, 2);
        EXPECT_EQ(responder.boxes[1].text, "The PIN was unlocked and changed");
        std::vector<std::string> commands;
        for (const std::string& call : s->Calls("C_Control2"))
            commands.push_back(call.substr(call.find("cmd="), 8));
        EXPECT_EQ(commands, std::vector<std::string>({"cmd=0x5,", "cmd=0x9,", "cmd=0x10"}));
    }
    ResetEventLoops(); // the window's end left the event loops
    // Cancel in the same box drops the challenge request and ends the flow.
    s->Reset();
    // Brings back the single default reader, so this run has no second card at all and the box
    // appears again.
    SetUp();
    Answer(CONTROL_GET_USER_PIN_INFO, {1, 0, 0});
    Answer(CONTROL_GET_SO_PIN_INFO, {2, 5, 0});
    auto window = Start();
    ASSERT_TRUE(window->StartedUp());
    window->show();
    Responder responder({chooseAdminCard, BoxCancel()});
    Press(window->Form()->label_PinAction);
    const auto calls = s->Calls("C_Control2");
    // Stops the test here if there is no call, since the next line reads the first one.
    ASSERT_EQ(calls.size(), 1u);
    // The comma keeps a longer code that begins with the same digit from matching.
    EXPECT_NE(calls[0].find("cmd=0x6,"), std::string::npos);
    EXPECT_TRUE(s->Calls("C_InitPIN3").empty());
}

TEST_F(WindowTest, ALanguageChangePutsTheFormTextsBackAndCloseEnds)
{
    auto window = Start();
    ASSERT_TRUE(window->StartedUp());
    QEvent change(QEvent::LanguageChange);
    // sendEvent delivers at once, so the event can live on the stack and the texts can be checked
    // without running the loop.
    QCoreApplication::sendEvent(window.get(), &change);
    Ui::MainWindow* ui = window->Form();
    EXPECT_EQ(window->windowTitle(), "Calvorant RUVOdaz");
    EXPECT_EQ(ui->label_Bio->text(), "Biometric");
    EXPECT_EQ(ui->label_BioStatus->text(), "Absent");
    EXPECT_EQ(ui->label_BioAction->text(), "Change");
    // This is the form's own text. For this card, with tries left, start-up had set Change, so the
    // difference proves that the texts were put back.
    EXPECT_EQ(ui->label_SigAction->text(), "Unlock");
    EXPECT_EQ(ui->pushButton_2->text(), "Close");
    EXPECT_EQ(ui->label_PinType->text(), "PIN Type");
    EXPECT_EQ(ui->label_Pintype_2->text(), "Status");
    EXPECT_EQ(ui->label_Pin->text(), "PIN");
    EXPECT_EQ(ui->label_Sig->text(), "Signature");
    EXPECT_EQ(ui->label_SO_Pin->text(), "Admin PIN");
    RunUntilEnd(*window, [&] { ui->pushButton_2->click(); });
    // Closing by hand leaves the flag unset, whereas a card that leaves sets it.
    EXPECT_FALSE(hideMessage);
    EXPECT_FALSE(window->CheckThread().isRunning());
}

} // namespace
