#pragma once
// The tool's one window: the PIN state of one card (user PIN, administrator PIN or key, signature
// PIN) with an action per row. Card work is done by the window's PkcsLayer; the window shows the
// results and watches the card: the first card event on the card's slot ends the program.
#include "CStringTable.h"
#include "ZOLV/PkcsLayer.h"
#include "checkCardThread.h"

#include <QMainWindow>
#include <QString>

class CAdminCard;
class QTimer;
namespace Ui {
class MainWindow;
}

// Suppresses every message box once the card has left (set only then).
extern bool hideMessage;
// The current texts of the user, signature and administrator rows.
extern QString gPinAction, gPinStatus, gSigAction, gSigStatus, gSoAction, gSoStatus;
extern bool bioSupport;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // libraryPath: the token library (empty: the build's path). arguments: the command line as
    // the application keeps it (program name first).
    explicit MainWindow(QWidget* parent = nullptr, const std::string& libraryPath = std::string(),
                        const QStringList& arguments = QStringList());
    ~MainWindow() override;

    // False when a start-up step failed and the program ends without showing the window.
    bool StartedUp() const { return m_startedUp; }

    bool CommandLineParametersExists();
    void Refresh();
    void ChangePIN();
    void UnlockPIN();
    // "Close": ends the program through the event loop.
    void on_pushButton_2_clicked();

    static QString ReturnString(int index);
    // Text index of a status (-2: never shown, -1: no text of its own).
    static int TextIndexOfStatus(long status);
    // The message of PrintStatus; *show is false for a status that shows nothing.
    static QString StatusText(long status, const unsigned int* extraStatus, bool* show);
    static void PrintStatus(long status, const unsigned int* extraStatus = nullptr);
    static void debugApp(const char* msg);

    // The layer, the form and the check thread, for the tests that drive the window.
    PkcsLayer& Layer() { return pk11Layer; }
    Ui::MainWindow* Form() { return ui; }
    checkCardThread& CheckThread() { return checkCard; }
    QTimer* Timer() { return iTimer; }

public slots:
    void CheckIfCardWasRemoved();

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Draw();
    void BringToFront();
    // Ends the program: the check thread joined, then the event loop left with 0.
    void EndProgram();

public:
    long m_ActionMode = 0;
    bool m_ItIsAdminCard = false;
    QString m_StrLabel;
    bool m_UseAdminCard = false;

private:
    checkCardThread checkCard;
    PkcsLayer pk11Layer;
    char label[32] = {};
    Ui::MainWindow* ui = nullptr;
    QTimer* iTimer = nullptr;
    curPin m_CurPIN;
    bool m_IsDivOnCard = false;
    bool m_UserPinsExpired = false;
    bool m_PinsSynched = false;
    bool m_isBioExist = false;
    bool m_isBioBlocked = false;
    bool m_isPINExist = false;
    bool m_isPINBlocked = false;
    bool m_isSoTypeCR = false;
    bool m_isSoBlocked = false;
    bool m_isSigLocked = false;
    bool m_isSigExist = false;
    bool m_isSigPukLocked = false;
    bool cardIsIn = false;
    CAdminCard* m_AdminCardDiag = nullptr;
    CStringTable m_CStringTable;
    QStringList m_arguments;
    bool m_startedUp = false;
    bool m_ending = false;
};

// The body of the program: application, translator, window, event loop. Returns 0.
int RuvodazMain(int argc, char** argv, const std::string& libraryPath = std::string());
