// The tool's text table and the message box of a tool status.
#include "MainWindow.h"

#include <QCoreApplication>
#include <QMessageBox>

// Read in PrintStatus after the text is built. While it is true, no status box opens, whatever the
// status is. It has external linkage, so another source file can set it through an extern
// declaration.
bool hideMessage = false;

namespace {

// The position of an entry is its key: TextIndexOfStatus returns these numbers and StatusText asks
// for 18, the "Internal error." entry, directly. Inserting or removing a line shifts the texts
// behind it and makes statuses show the wrong message, so new texts belong at the end.
// QT_TRANSLATE_NOOP just marks a literal for the translation tools; the array keeps the source
// text.
const char* const trans_strings[69] = {
    QT_TRANSLATE_NOOP("MainWindow", "SUCCESS"),
    QT_TRANSLATE_NOOP("MainWindow", "No Admin Card was found."),
    QT_TRANSLATE_NOOP("MainWindow", "More than one Admin Card was found."),
    QT_TRANSLATE_NOOP("MainWindow", "More than one User Card was selected."),
    QT_TRANSLATE_NOOP("MainWindow", "No User Card was selected."),
    QT_TRANSLATE_NOOP("MainWindow", "Get response action failed."),
    QT_TRANSLATE_NOOP("MainWindow", "Wrong parameter was sent."),
    QT_TRANSLATE_NOOP("MainWindow", "The selected User Card is an Admin Card."),
    QT_TRANSLATE_NOOP("MainWindow", "Admin Card authentication failed."),
    QT_TRANSLATE_NOOP("MainWindow", "Card Unlock failed."),
    QT_TRANSLATE_NOOP("MainWindow", "Init PKCS failed."),
    QT_TRANSLATE_NOOP("MainWindow", "PUK is locked"),
    QT_TRANSLATE_NOOP("MainWindow", "Incorrect PUK was entered. Number of retries: "),
    QT_TRANSLATE_NOOP("MainWindow", "Signature"),
    QT_TRANSLATE_NOOP("MainWindow", "No Admin card was found.\nInsert Admin card and then press "
                                    "OK.  \nOr press cancel to exit."),
    QT_TRANSLATE_NOOP("MainWindow", "Selecting User Card action has failed."),
    QT_TRANSLATE_NOOP("MainWindow", "The selected card is not an Admin Card."),
    QT_TRANSLATE_NOOP("MainWindow",
                      "The User Card Admin PIN is locked. The card can not be unlocked."),
    QT_TRANSLATE_NOOP("MainWindow", "Internal error."),
    QT_TRANSLATE_NOOP("MainWindow", "To unlock the card using \nan Admin Card, check the \nUse "
                                    "Admin Card checkbox\nand then click Unlock"),
    QT_TRANSLATE_NOOP("MainWindow", "An Admin Card is used to authenticate the Admin PIN on the "
                                    "card, \nwhich is a 3DES key, challenge response based.\n"),
    QT_TRANSLATE_NOOP("MainWindow",
                      "Security\nThe 3DES key value is never transmitted in the clear. "),
    QT_TRANSLATE_NOOP("MainWindow",
                      "Management\nIt is now easy to manage multiple cards in a simple way\n "
                      "without a card management system, \nand without having to store the 3DES "
                      "keys in a database.\n\n\n"),
    QT_TRANSLATE_NOOP("MainWindow",
                      "The Admin Card is a smart card which stores the Admin Key\n (or a Master "
                      "Admin Key) \nthat is used to generate the response for the User Cards."),
    QT_TRANSLATE_NOOP("MainWindow", "PIN Type"),
    QT_TRANSLATE_NOOP("MainWindow", "Status"),
    QT_TRANSLATE_NOOP("MainWindow", "Locked"),
    QT_TRANSLATE_NOOP("MainWindow", "Calvorant RUVOdaz"),
    QT_TRANSLATE_NOOP("MainWindow", "Valid"),
    QT_TRANSLATE_NOOP("MainWindow", "Absent"),
    QT_TRANSLATE_NOOP("MainWindow", "Expired"),
    QT_TRANSLATE_NOOP("MainWindow", "PIN"),
    QT_TRANSLATE_NOOP("MainWindow", "BiometricTransStr"),
    QT_TRANSLATE_NOOP("MainWindow", "Cancel"),
    QT_TRANSLATE_NOOP("MainWindow", "Change"),
    QT_TRANSLATE_NOOP("MainWindow", "Signature PIN"),
    QT_TRANSLATE_NOOP("MainWindow", "New PIN Length is out of range"),
    QT_TRANSLATE_NOOP("MainWindow", "Incorrect PIN was entered"),
    QT_TRANSLATE_NOOP("MainWindow", "The PIN is locked"),
    QT_TRANSLATE_NOOP("MainWindow", "Please select User Card"),
    QT_TRANSLATE_NOOP("MainWindow", "Login action has failed."),
    QT_TRANSLATE_NOOP("MainWindow", "Card does not support biometric action "),
    QT_TRANSLATE_NOOP("MainWindow", "Signature PUK is locked."),
    QT_TRANSLATE_NOOP("MainWindow",
                      "Synchronizing the DS PIN and User PIN failed. Make sure that they both "
                      "have the same value, or check if one of them is locked."),
    QT_TRANSLATE_NOOP("MainWindow", "No smart card reader was found."),
    "",
    QT_TRANSLATE_NOOP("MainWindow", "Change PIN failed"),
    QT_TRANSLATE_NOOP("MainWindow", "Calvorant RuvOdaz will enable you to manage it. This will "
                                    "let you change the PIN value."),
    QT_TRANSLATE_NOOP("MainWindow", "Enroll"),
    QT_TRANSLATE_NOOP("MainWindow", "Unlock"),
    QT_TRANSLATE_NOOP("MainWindow", "Diversification Data"),
    QT_TRANSLATE_NOOP("MainWindow", "Error on card selection"),
    QT_TRANSLATE_NOOP("MainWindow", "Incorrect PIN.  Check if it has been used before, or if the "
                                    "PIN does not comply with the PIN Complexity Rules."),
    QT_TRANSLATE_NOOP("MainWindow", "Incorrect PIN was entered. Number of retries: "),
    QT_TRANSLATE_NOOP("MainWindow", "The PIN was changed"),
    QT_TRANSLATE_NOOP("MainWindow", "The PIN was unlocked and changed"),
    QT_TRANSLATE_NOOP("MainWindow", "The Biometric data was unlocked "),
    QT_TRANSLATE_NOOP("MainWindow",
                      "The Biometric data was unlocked and the User PIN was unlocked and changed"),
    QT_TRANSLATE_NOOP("MainWindow", "The new Biometric data was enrolled"),
    QT_TRANSLATE_NOOP("MainWindow", "Card is not personalized"),
    QT_TRANSLATE_NOOP("MainWindow", "Initializing dependent library has failed"),
    QT_TRANSLATE_NOOP("MainWindow", "Manage PIN"),
    QT_TRANSLATE_NOOP("MainWindow",
                      "Please use Biometric enrollment tool to manage this smart card"),
    QT_TRANSLATE_NOOP("MainWindow", "Locked."),
    QT_TRANSLATE_NOOP("MainWindow", "Valid."),
    QT_TRANSLATE_NOOP("MainWindow", "Select"),
    QT_TRANSLATE_NOOP("MainWindow", "Use Admin Card"),
    QT_TRANSLATE_NOOP("MainWindow", "Admin PIN"),
    QT_TRANSLATE_NOOP("MainWindow", "Admin Key"),
};

} // namespace

// Looks the text up at the moment of the call, so a translator installed later takes effect on the
// next request. The context string has to equal the one in the table's markers, otherwise Qt finds
// no translation and returns the source text.
QString MainWindow::ReturnString(int index)
{
    // The bound repeats the size of the table and must change with it. Index 68 is the last one
    // accepted; 69 and negative values give an empty string instead of reading outside the array.
    if (index < 0 || index >= 69)
        return QString();
    if (trans_strings[index][0] == '\0')
        return QString();
    return QCoreApplication::translate("MainWindow", trans_strings[index]);
}

// Maps a tool status to a position in trans_strings, with two answers that are not positions: -1
// for an unknown status and -2 for one that must stay silent. StatusText tells the two apart.
int MainWindow::TextIndexOfStatus(long status)
{
    // The first eleven statuses share their number with their text. Status 7 gives entry 7, which
    // says that the selected User Card is an Admin Card, and status 10 gives entry 10, "Init PKCS
    // failed."
    if (status >= 0 && status <= 10)
        return static_cast<int>(status);
    switch (status) {
    case 15:
    case 16:
        return static_cast<int>(status);
    case 19:
        return 64;
    case 20:
        return 17;
    case 21:
        return 40;
    case 22:
        return 41;
    // 23 is the status for a cancelled dialog or a removed card. The value -2 makes StatusText
    // clear its show flag, so PrintStatus returns without a box.
    case 23:
        return -2;
    case 24:
        return 46;
    case 27:
        return 51;
    case 28:
        return 52;
    case 29:
        return 38;
    // Statuses 37 and 38 lead back to the low positions 11 and 12, which hold the PUK texts.
    // Statuses 11 and 12 themselves mean something else and are sent to 18 below.
    case 30:
        return 53;
    case 32:
        return 59;
    case 33:
        return 44;
    case 34:
        return 36;
    case 35:
        return 42;
    case 36:
        return 43;
    case 37:
        return 11;
    case 38:
        return 12;
    // These must not be passed through as their own index. Status 12 means that the PIN
    // information could not be read, while entry 12 announces a wrong PUK and a number of retries;
    // the general text at 18 avoids that mix-up.
    case 11:
    case 12:
    case 13:
    case 14:
    case 17:
    case 18:
    case 25:
    case 26:
    case 31:
        return 18;
    default:
        return -1; // no text: shown as an internal error
    }
}

// Builds the message and reports through show whether it may be displayed. The caller has to look
// at show, because a silent status still comes back with a non-empty text.
QString MainWindow::StatusText(long status, const unsigned int* extraStatus, bool* show)
{
    const int index = TextIndexOfStatus(status);
    *show = index != -2;
    QString message = index >= 0 ? ReturnString(index) : QString();
    // The pointer decides, not the number: a count of 0 is appended too. For status 30 with a
    // count of 2, entry 53 ends in "Number of retries: " and the 2 follows it.
    if (extraStatus != nullptr)
        message += QStringLiteral(" ") + QString::number(*extraStatus);
    // Without a count, both -1 and -2 arrive here with an empty message and get the internal error
    // text. For -2 that text is returned but not displayed.
    if (message.isEmpty())
        message = ReturnString(18);
    return message;
}

// Displays a status to the user, unless the status is silent or hideMessage is set.
void MainWindow::PrintStatus(long status, const unsigned int* extraStatus)
{
    bool show = false;
    const QString message = StatusText(status, extraStatus, &show);
    if (!show || hideMessage)
        return;
    QMessageBox box;
    box.setText(message);
    // exec blocks the caller until the box is closed, but it runs its own event loop, so timers
    // and other events of the application are still delivered meanwhile.
    box.exec();
}
