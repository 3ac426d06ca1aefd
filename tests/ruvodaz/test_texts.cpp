// The tool's texts: the message of every status as its box shows it, the layer's warning boxes,
// and the texts of the administrator-card dialogs (per action, after a language change, with and
// without the translation file).
#include "AdminDialogs.h"
#include "DialogPaths.h"
#include "MainWindow.h"
#include "ToolDriver.h"
#include "ZOLV/ZOLVMessagesLinux.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QDir>
#include <QFile>
#include <QGraphicsView>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

// Serves both as the text of some statuses and as the fallback for a status that has none.
const char kInternal[] = "Internal error.";

// The message of each status without a count; nullptr: no box at all.
const char* ExpectedText(long status)
{
    // The three kinds of result steer the test below: nullptr means no box, an empty string means
    // a status without its own text, and anything else is the exact text. Trailing and double
    // spaces in the texts count, because the comparison is exact.
    switch (status) {
    case 0:
        return "SUCCESS";
    case 1:
        return "No Admin Card was found.";
    case 2:
        return "More than one Admin Card was found.";
    case 3:
        return "More than one User Card was selected.";
    case 4:
        return "No User Card was selected.";
    case 5:
        return "Get response action failed.";
    case 6:
        return "Wrong parameter was sent.";
    case 7:
        return "The selected User Card is an Admin Card.";
    case 8:
        return "Admin Card authentication failed.";
    case 9:
        return "Card Unlock failed.";
    case 10:
        return "Init PKCS failed.";
    case 15:
        return "Selecting User Card action has failed.";
    case 16:
        return "The selected card is not an Admin Card.";
    case 19:
        return "Valid.";
    case 20:
        return "The User Card Admin PIN is locked. The card can not be unlocked.";
    case 21:
        return "Login action has failed.";
    case 22:
        return "Card does not support biometric action ";
    case 23:
        return nullptr;
    case 24:
        return "Change PIN failed";
    case 27:
        return "Error on card selection";
    case 28:
        return "Incorrect PIN.  Check if it has been used before, or if the PIN does not "
               "comply with the PIN Complexity Rules.";
    case 29:
        return "The PIN is locked";
    case 30:
        // Ends in a space, and the count is added with a space of its own, so a count of 2 shows
        // as "retries:  2" with two spaces.
        return "Incorrect PIN was entered. Number of retries: ";
    case 32:
        return "Card is not personalized";
    case 33:
        return "No smart card reader was found.";
    case 34:
        return "New PIN Length is out of range";
    case 35:
        return "Signature PUK is locked.";
    case 36:
        return "Synchronizing the DS PIN and User PIN failed. Make sure that they both have "
               "the same value, or check if one of them is locked.";
    case 37:
        return "PUK is locked";
    case 38:
        return "Incorrect PUK was entered. Number of retries: ";
    // These have the internal error as their own text, unlike the default case. With a count of 2
    // they show "Internal error. 2", while a status without a text shows just " 2".
    case 11:
    case 12:
    case 13:
    case 14:
    case 17:
    case 18:
    case 25:
    case 26:
    case 31:
        return kInternal;
    default:
        return ""; // no text of its own
    }
}

class TextsTest : public ::testing::Test {
protected:
    // hideMessage is shared by the whole program and one test sets it to true, so each test starts
    // by clearing it; otherwise the boxes the others wait for would not appear.
    void SetUp() override { hideMessage = false; }
};

TEST_F(TextsTest, EveryStatusShowsItsTextByteForByte)
{
    std::vector<long> statuses;
    for (long st = 0; st <= 38; ++st)
        statuses.push_back(st);
    // These two lie outside 0 to 38 and so reach the default case.
    statuses.push_back(0x80000016L);
    statuses.push_back(-1);
    for (long status : statuses) {
        for (bool withCount : {false, true}) {
            SCOPED_TRACE(std::to_string(status) + (withCount ? " with 2" : ""));
            const char* text = ExpectedText(status);
            // Status 23 gets an empty list of steps, since no box will come to be answered.
            std::vector<ToolStep> steps;
            if (text != nullptr)
                steps.push_back(Box());
            // Created before PrintStatus, so that it is ready to answer the box while that call is
            // still running.
            Responder responder(steps);
            const unsigned int count = 2;
            MainWindow::PrintStatus(status, withCount ? &count : nullptr);
            if (text == nullptr) {
                EXPECT_TRUE(responder.boxes.empty());
                continue;
            }
            ASSERT_EQ(responder.boxes.size(), 1u);
            // A status without a text of its own: "Internal error.", or the bare count.
            std::string expected = text;
            // The count is added even to an empty text, so the fallback is used only when there is
            // neither a text nor a count.
            if (withCount)
                expected += " 2";
            else if (expected.empty())
                expected = kInternal;
            EXPECT_EQ(responder.boxes[0].text.toStdString(), expected);
            // The whole message is in the main text here, in a plain box with one button. The
            // layer's boxes tested further down use the informative text and the warning icon
            // instead.
            EXPECT_TRUE(responder.boxes[0].informative.isEmpty());
            EXPECT_FALSE(responder.boxes[0].warning);
            EXPECT_EQ(responder.boxes[0].buttons, 1);
        }
    }
}

TEST_F(TextsTest, NoBoxOnceTheCardHasLeft)
{
    hideMessage = true;
    // No steps are given, because none of the calls below may open a box.
    Responder none({});
    const unsigned int count = 1;
    // The mix covers plain texts, the status that never has a box, one that ends in a count and
    // one without a text.
    for (long status : {0L, 9L, 23L, 30L, 99L})
        MainWindow::PrintStatus(status, &count);
    // The layer's own boxes obey the same flag as PrintStatus.
    ZOLVMessagesLinux().ZOLVMessageBox(&count, 1);
}

TEST_F(TextsTest, TheLayersWarningBoxesNameTheirCase)
{
    // Ids 1 to 5 have texts; 0 and 6 are the neighbours on either side and give the internal
    // error.
    struct Case {
        int id;
        const char* text;
    } cases[] = {
        {1, "Incorrect PIN was entered. Number of retries: "},
        {2, "Incorrect PIN was entered"},
        {3, "The PIN is locked"},
        {4, "New PIN Length is out of range"},
        {5, "Incorrect PIN.  Check if it has been used before, or if the PIN does not comply with "
            "the PIN Complexity Rules."},
        {0, "Internal error."},
        {6, "Internal error."},
    };
    for (const Case& c : cases) {
        for (bool withCount : {false, true}) {
            SCOPED_TRACE(std::to_string(c.id) + (withCount ? " with 3" : ""));
            Responder responder({Box()});
            const unsigned int count = 3;
            // The result is 0 for known and unknown ids alike, so it does not tell whether the id
            // had a text.
            EXPECT_EQ(ZOLVMessagesLinux().ZOLVMessageBox(withCount ? &count : nullptr, c.id), 0);
            ASSERT_EQ(responder.boxes.size(), 1u);
            // The count follows whichever text was chosen, so id 6 with a count of 3 gives
            // "Internal error. 3". PrintStatus differs here: for a status without a text it shows
            // the count alone.
            EXPECT_EQ(responder.boxes[0].informative.toStdString(),
                      std::string(c.text) + (withCount ? " 3" : ""));
            EXPECT_TRUE(responder.boxes[0].warning);
        }
    }
}

TEST_F(TextsTest, TheAdministratorCardChoiceShowsTheTextsOfItsAction)
{
    // Actions 5001 and 5004 share the PIN change texts, and 5000, 5002 and 5003 the unlock texts.
    // 5005 belongs to neither group, so the form's placeholders "label" and "TextLabel" stay, and
    // the null picture means that none is checked.
    struct Case {
        long action;
        const char* state;
        const char* picture;
        const char* main;
        const char* button;
    } cases[] = {
        {5001, "Valid.", "Green",
         "Calvorant RuvOdaz will enable you to manage it. This will let you change the PIN value.",
         "Change"},
        {5004, "Valid.", "Green",
         "Calvorant RuvOdaz will enable you to manage it. This will let you change the PIN value.",
         "Change"},
        {5000, "Locked.", "icon_locked",
         "To unlock the card using \nan Admin Card, check the \nUse Admin Card checkbox\nand then "
         "click Unlock",
         "Unlock"},
        {5002, "Locked.", "icon_locked",
         "To unlock the card using \nan Admin Card, check the \nUse Admin Card checkbox\nand then "
         "click Unlock",
         "Unlock"},
        {5003, "Locked.", "icon_locked",
         "To unlock the card using \nan Admin Card, check the \nUse Admin Card checkbox\nand then "
         "click Unlock",
         "Unlock"},
        {5005, "label", nullptr, "TextLabel", "Unlock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        CAdminCard dialog;
        // The action and the card label must be in place before SetGUI, which turns them into the
        // texts and the picture.
        dialog.m_ActionMode = c.action;
        dialog.m_StrLabel = QStringLiteral("Holder card");
        dialog.SetGUI();
        EXPECT_EQ(dialog.ui->label_OfCard->text(), "Holder card");
        EXPECT_EQ(dialog.ui->label_PinStat->text().toStdString(), c.state);
        EXPECT_EQ(dialog.ui->label_MainTxt->text().toStdString(), c.main);
        EXPECT_EQ(dialog.ui->pushButton_Unlock->text().toStdString(), c.button);
        EXPECT_EQ(dialog.ui->pushButton_Cancel->text(), "Cancel");
        EXPECT_EQ(dialog.ui->checkBox_UseAdmin->text(), "Use Admin Card");
        // Also keeps a null pointer out of the string built below. For "Green" the style sheet
        // must name Green.bmp in the resources.
        if (c.picture != nullptr) {
            EXPECT_EQ(dialog.ui->graphicsView_PIN->styleSheet().toStdString(),
                      std::string("background-image: url(:/new/prefix1/resources/") + c.picture +
                          ".bmp);");
        }
        // The picture and the language change are tried with one action only, as they need no
        // repeat for each row.
        if (c.action == 5000) {
            dialog.show();
            SavePicture(&dialog, "CAdminCard_unlock");
            // A language change puts the form's own texts back.
            QEvent change(QEvent::LanguageChange);
            // sendEvent delivers the event before it returns, so the texts can be checked at once.
            QCoreApplication::sendEvent(&dialog, &change);
            EXPECT_EQ(dialog.ui->pushButton_Unlock->text(), "Unlock");
            EXPECT_EQ(dialog.ui->pushButton_Cancel->text(), "Cancel");
            // The holder's label set through m_StrLabel is replaced as well, not just the texts
            // that depend on the action.
            EXPECT_EQ(dialog.ui->label_OfCard->text(), "Card Label");
            EXPECT_EQ(dialog.ui->label_PinStat->text(), "label");
            EXPECT_EQ(dialog.ui->label_MainTxt->text(), "TextLabel");
        }
    }
}

TEST_F(TextsTest, TheChoiceIsReadFromTheButtonsAndTheCheckBox)
{
    // The tick counts only together with Unlock: Cancel with the box ticked still gives false.
    // Cancel and closing the window both end in status 23, the one for which PrintStatus shows no
    // box.
    struct Case {
        const char* button;
        bool checked;
        long status;
        bool useAdmin;
    } cases[] = {
        {"pushButton_Unlock", true, 0, true},
        {"pushButton_Unlock", false, 0, false},
        {"pushButton_Cancel", true, 23, false},
        {"", true, 23, false}, // closed by other means
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        CAdminCard dialog;
        dialog.m_ActionMode = 5000;
        dialog.SetGUI();
        dialog.ui->checkBox_UseAdmin->setChecked(c.checked);
        // The lambda takes its own copy of the name; an empty name stands for closing the window
        // without a button.
        const std::string button = c.button;
        // The step names the window it waits for and what to do with it. The button is found by
        // its object name in the form.
        Responder responder({{QStringLiteral("CAdminCard"), [button](QWidget* w) {
                                  if (button.empty())
                                      w->close();
                                  else
                                      w->findChild<QPushButton*>(button.c_str())->click();
                              }}});
        // exec returns only when the dialog has closed, so the responder with the closing step has
        // to exist already.
        dialog.exec();
        EXPECT_EQ(dialog.m_Status, c.status);
        EXPECT_EQ(dialog.m_UseAdminCard, c.useAdmin);
    }
}

TEST_F(TextsTest, TheHelpWindowBreaksItsLinesOnlyWithTheTranslationFile)
{
    const std::string folder = ZetDialogPaths::Below("/bin");
    // Without a separate root the paths lead to real folders, and the test would delete and write
    // files there. The check therefore comes before the first removal.
    if (ZetDialogPaths::Root().empty())
        GTEST_SKIP() << "the tool's paths are the machine's own";
    const QString qm = QString::fromStdString(folder + "/CalvorantRUVOdaz.qm");
    // Clears a file left by an earlier run, so that the first half really starts without one.
    QFile::remove(qm);
    {
        // Lives in a block of its own, so this dialog is gone before the file is created.
        AdminInfo info;
        EXPECT_FALSE(info.m_translated);
        EXPECT_EQ(info.ui->pushButton->text(), "Cancel");
        EXPECT_EQ(info.ui->m_Info2->text().toStdString(),
                  "Security\nThe 3DES key value is never transmitted in the clear. ");
        EXPECT_EQ(info.ui->m_Info4->text().toStdString(),
                  "The Admin Card is a smart card which stores the Admin Key\n (or a Master Admin "
                  "Key) \nthat is used to generate the response for the User Cards.");
        info.show();
        SavePicture(&info, "AdminInfo_plain");
    }
    // An empty translation file: only its presence matters.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    QFile file(qm);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const unsigned char magic[16] = {0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
                                     0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD};
    file.write(reinterpret_cast<const char*>(magic), sizeof magic);
    // Closing writes the buffered bytes to disk before the next dialog looks for the file.
    file.close();
    AdminInfo info;
    // The dialog looked for the file while it was being built, so the file can go now. Removing it
    // before the assertions means that a failure there does not leave it behind for other tests.
    QFile::remove(qm);
    ASSERT_TRUE(info.m_translated);
    // The breaks are compared exactly where they fall, even inside a word, as between "t" and
    // "he".
    EXPECT_EQ(info.ui->m_Info1->text().toStdString(),
              "An Admin Card is used to authenticate the Admin PIN on t\nhe card, \nwhich is a "
              "3DES key, challenge response based.\n      \n");
    // Has one more break after "Security" than the plain form checked above.
    EXPECT_EQ(info.ui->m_Info2->text().toStdString(),
              "Security\n\nThe 3DES key value is never transmitted in the clear. ");
    EXPECT_EQ(info.ui->m_Info3->text().toStdString(),
              "Management\nIt\n is now easy to manage multiple cards in a simpl\ne way\n without a "
              "card management system, \nand without havin\ng to store the 3DES keys in a "
              "database.\n\n\n");
    // The plain form keeps "Admin Key" on one line; here a break comes between the two words, and
    // another inside "generate".
    EXPECT_EQ(info.ui->m_Info4->text().toStdString(),
              "The Admin Card is a smart card which stores the Admin\n Key\n (or a Master Admin "
              "Key) \nthat is used to generat\ne the response for the User Cards.");
    info.show();
    SavePicture(&info, "AdminInfo_translated");
}

// A language change puts back the texts of the forms, over the texts the tool set in code; what
// the dialog holds besides (the listed cards) stays.
TEST_F(TextsTest, ALanguageChangePutsBackTheFormTextsOfTheSelectionAndHelpDialogs)
{
    const std::string path = FakeLibraryPath();
    FakeScript& script = ScriptOf(path);
    // Clears what earlier tests left under the same library path, so "Reader A" in slot 4 is the
    // only reader.
    script.Reset();
    script.readers.push_back(Reader(4, "Reader A"));
    const CK_SLOT_ID slotList[] = {4};
    CSelectCard select(nullptr, path);
    // The slots and their number are set before SetGUI, which fills the list from them.
    select.zetslots = slotList;
    select.slot_count = 1;
    select.SetGUI();
    AdminInfo info;
    struct Text {
        const char* what;
        // A function and not a stored text, so the same row can read the dialog both before and
        // after the language change.
        std::function<QString()> now;
        QString before;    // set in code
        const char* after; // the form's own
    };
    // The lambdas refer to the two dialogs above, which outlive the table. Where both texts of a
    // row are equal, as with the titles, the row shows only that the text stays as it was.
    const Text texts[] = {
        {"selection title", [&] { return select.windowTitle(); }, "Dialog", "Dialog"},
        {"selection label", [&] { return select.ui->label->text(); }, "Please select User Card",
         "Please Select Card"},
        {"selection OK", [&] { return select.ui->pushButton_OK->text(); }, "Select", "OK"},
        {"selection Cancel", [&] { return select.ui->pushButton_Cancel->text(); }, "Cancel",
         "Cancel"},
        {"help title", [&] { return info.windowTitle(); }, "Dialog", "Dialog"},
        {"help button", [&] { return info.ui->pushButton->text(); }, "Cancel", "Close"},
        {"help text 1", [&] { return info.ui->m_Info1->text(); }, MainWindow::ReturnString(20),
         "info1"},
        {"help text 2", [&] { return info.ui->m_Info2->text(); },
         "Security\nThe 3DES key value is never transmitted in the clear. ", "info2"},
        {"help text 3", [&] { return info.ui->m_Info3->text(); }, MainWindow::ReturnString(22),
         "info3"},
        {"help text 4", [&] { return info.ui->m_Info4->text(); }, MainWindow::ReturnString(23),
         "info4"},
    };
    // (The help test next door puts a translation file in place for a moment: the help texts
    // then carry extra line breaks.)
    for (const Text& t : texts) {
        SCOPED_TRACE(t.what);
        // rfind with position 0 matches only at the start of the name. The four "help text" rows
        // are passed over if the dialog found a translation file, while "help title" and "help
        // button" are still checked.
        if (!info.m_translated || std::string(t.what).rfind("help text", 0) != 0) {
            EXPECT_EQ(t.now(), t.before);
        }
    }
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(&select, &change);
    QCoreApplication::sendEvent(&info, &change);
    for (const Text& t : texts) {
        SCOPED_TRACE(t.what);
        // No row is passed over this time, because the form's own texts are the same with and
        // without the translation file.
        EXPECT_EQ(t.now().toStdString(), t.after);
    }
    // The listed card is data and not a form text, so the language change must neither empty the
    // list nor add to it.
    ASSERT_EQ(select.ui->comboBox->count(), 1);
    EXPECT_EQ(select.ui->comboBox->itemText(0), "Reader A");
}

} // namespace
