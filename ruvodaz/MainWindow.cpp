/*
 * Shows the PIN state of one card and runs the change and unlock actions that the user starts by
 * pressing a row's label. Card state goes from pk11Layer into the member flags, Draw turns the
 * flags into texts, pictures and visible actions, and eventFilter turns a press into ChangePIN or
 * UnlockPIN, which normally finish with Refresh. A timer tick looks for card events meanwhile and
 * ends the program on the first one. Since ticks also arrive while a dialog runs its own event
 * loop, code that continues after a dialog has to look at m_ending.
 */
#include "MainWindow.h"

#include "CAdminCard.h"
#include "DialogPaths.h"
#include "SafeLog.h"
#include "ui_MainWindowForm.h"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <QTranslator>

#include <cstring>

// Draw writes these, and each timer tick copies them back into the labels without asking the card
// again.
QString gPinAction, gPinStatus, gSigAction, gSigStatus, gSoAction, gSoStatus;
bool bioSupport = false;

// The pictures of the tool and of its build of the PIN dialogs are compiled into its static
// libraries; registered before the first form.
static void InitToolResources()
{
    // Q_INIT_RESOURCE declares an external function and does not work inside a namespace, so this
    // function has to stay out of the unnamed namespace below.
    Q_INIT_RESOURCE(ruvodaz);
    Q_INIT_RESOURCE(zetPinDialogPictures);
}

namespace {

// Also used by UnlockPIN, which stops the timer around some card work and must start it again with
// the same period.
const int kPollMs = 350;

void SetPicture(QWidget* view, const char* name)
{
    view->setStyleSheet(Ui_MainWindow::Picture(name));
}

} // namespace

void MainWindow::debugApp(const char* msg)
{
    ZetSafeLog::AppendLine(ZetDialogPaths::Below("/tmp/CalvorantRuvOdaz.log").c_str(), msg);
}

MainWindow::MainWindow(QWidget* parent, const std::string& libraryPath,
                       const QStringList& arguments)
    : QMainWindow(parent), pk11Layer(libraryPath), m_arguments(arguments)
{
    debugApp("In - MainWindow");
    InitToolResources();
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(style);
    ui = new Ui::MainWindow;
    ui->setupUi(this);
    m_AdminCardDiag = nullptr;
    // The check thread gets a pointer into this window. Members go in reverse order of
    // declaration, so pk11Layer is destroyed before checkCard; the thread must be stopped before
    // that, which the destructor does.
    checkCard.pk11Layer = &pk11Layer;

    // The method is not declared as a slot, so Qt's connection by name would not find it; this
    // explicit connection is what makes the button work.
    connect(ui->pushButton_2, &QPushButton::clicked, this, &MainWindow::on_pushButton_2_clicked);
    iTimer = new QTimer(this);
    connect(iTimer, &QTimer::timeout, this, &MainWindow::CheckIfCardWasRemoved);
    // Ticks come only while some event loop runs. Until cardIsIn is set further down, a tick can
    // refresh the labels but cannot end the program.
    iTimer->start(kPollMs);

    setFixedSize(541, 311);
    QApplication::setFont(QFont(QStringLiteral("sans-serif"), 9));
    std::memset(label, 0, sizeof label);

    // A QLabel has no clicked signal, so eventFilter has to pick up the mouse presses of the four
    // action labels.
    ui->label_SoAction->installEventFilter(this);
    ui->label_PinAction->installEventFilter(this);
    ui->label_BioAction->installEventFilter(this);
    ui->label_SigAction->installEventFilter(this);

    pk11Layer.InitializePKCS();
    // Without a reader name the layer picks the card itself. Status 7 marks an administrator card
    // and start-up goes on; any other status but 0 ends the program.
    if (!CommandLineParametersExists()) {
        if (m_ending)
            return;
        const long status = pk11Layer.ReturnNumOfUsers();
        if (status == 7) {
            m_ItIsAdminCard = true;
        } else if (status != 0) {
            PrintStatus(status);
            EndProgram();
            return;
        }
    } else if (m_ending) {
        return;
    }
    // Refresh makes the same call. Nearly all arguments are bool pointers, so two of them swapped
    // would still compile and merely show the wrong state; change both calls together.
    const long status = pk11Layer.CheckUserPinInfo(
        &m_IsDivOnCard, &m_isSigExist, &m_isSigLocked, &m_isSigPukLocked, &m_isBioExist,
        &m_isBioBlocked, &m_isPINExist, &m_isPINBlocked, &m_isSoTypeCR, &m_isSoBlocked,
        &m_UserPinsExpired, label, &m_PinsSynched);
    if (status != 0) {
        PrintStatus(status);
        EndProgram();
        return;
    }
    // The last byte is given up for the terminator, so at most 31 characters of the label are
    // shown.
    label[31] = 0;
    cardIsIn = true;
    checkCard.m_cardIsIn = true;
    ui->label_CardLabel->setText(QString::fromLatin1(label));
    if (m_isSigPukLocked)
        PrintStatus(35);
    Draw();
    // The early returns above leave this false. Even here it is not simply true: with cardIsIn
    // set, a tick handled during the message above may already have ended the program.
    m_startedUp = !m_ending;
    debugApp("Out - MainWindow");
}

// The timer and the thread stop first because both use pk11Layer. The administrator dialog is
// created without a parent, so Qt would not delete it along with the window.
MainWindow::~MainWindow()
{
    iTimer->stop();
    checkCard.Stop();
    delete m_AdminCardDiag;
    m_AdminCardDiag = nullptr;
    delete ui;
    QCoreApplication::exit(0);
}

// Sets m_ending before anything else, so that code waiting behind a dialog gives up when it
// resumes. The window itself is not destroyed here. QCoreApplication::exit does nothing when no
// event loop runs, which is why a failure during start-up is also reported through StartedUp.
void MainWindow::EndProgram()
{
    m_ending = true;
    if (iTimer != nullptr)
        iTimer->stop();
    checkCard.Stop();
    QCoreApplication::exit(0);
}

// Returns true when arguments were given, even if no card could be selected; the caller tells a
// failure by m_ending.
bool MainWindow::CommandLineParametersExists()
{
    if (m_arguments.size() < 2)
        return false;
    // A reader name may contain spaces and arrive in pieces: the arguments "Reader", "A", "00"
    // become "Reader A 00".
    const QString readerName = m_arguments.mid(1).join(QLatin1Char(' '));
    const QByteArray bytes = readerName.toLocal8Bit();
    const long status = pk11Layer.SetSlotIDFromReaderName(bytes.constData());
    if (status == 0)
        return true;
    if (status == 7) {
        m_ItIsAdminCard = true;
        return true;
    }
    PrintStatus(15);
    EndProgram();
    return true;
}

// Reads the whole card state anew, as a change or unlock can alter several flags at once. A card
// that can no longer be read ends the program.
void MainWindow::Refresh()
{
    if (m_ending)
        return;
    debugApp("In - Refresh");
    std::memset(label, 0, sizeof label);
    const long status = pk11Layer.CheckUserPinInfo(
        &m_IsDivOnCard, &m_isSigExist, &m_isSigLocked, &m_isSigPukLocked, &m_isBioExist,
        &m_isBioBlocked, &m_isPINExist, &m_isPINBlocked, &m_isSoTypeCR, &m_isSoBlocked,
        &m_UserPinsExpired, label, &m_PinsSynched);
    if (status != 0) {
        PrintStatus(status);
        EndProgram();
        return;
    }
    label[31] = 0;
    Draw();
    debugApp("Out - Refresh");
}

// Works from the member flags alone, without card access, so the flags must be current. Where
// flags overlap, the order of the tests decides: a PIN both expired and blocked is drawn as
// expired.
void MainWindow::Draw()
{
    // User PIN row.
    if (!m_isPINExist) {
        ui->label_PinAction->setVisible(false);
        gPinStatus = ReturnString(29);
        SetPicture(ui->graphicsView_PIN_Status, "icon_absent");
    } else {
        ui->label_PinAction->setVisible(true);
        if (m_UserPinsExpired) {
            gPinAction = ReturnString(34);
            gPinStatus = ReturnString(30);
            SetPicture(ui->graphicsView_PIN_Status, "Expired");
        } else if (m_isPINBlocked) {
            gPinAction = ReturnString(49);
            gPinStatus = ReturnString(26);
            SetPicture(ui->graphicsView_PIN_Status, "icon_locked");
        } else {
            gPinAction = ReturnString(34);
            gPinStatus = ReturnString(28);
            SetPicture(ui->graphicsView_PIN_Status, "Green");
        }
        ui->label_PinAction->setText(gPinAction);
    }
    ui->label_PinStatus->setText(gPinStatus);

    // Administrator row, only for a card with a user PIN.
    if (m_isPINExist) {
        ui->label_SO_Pin->setText(ReturnString(m_isSoTypeCR ? 68 : 67));
        if (m_isSoBlocked) {
            ui->label_SoAction->setVisible(false);
            gSoStatus = ReturnString(26);
            SetPicture(ui->graphicsView_SoPin_Status, "icon_locked");
        } else if (m_isSoTypeCR) {
            // With m_isSoTypeCR set there is no action to press, so mode 5005 is reached only for
            // the other kind of administrator row, and only while it is not blocked.
            ui->label_SoAction->setVisible(false);
            gSoStatus = ReturnString(28);
            SetPicture(ui->graphicsView_SoPin_Status, "Green");
        } else {
            ui->label_SoAction->setVisible(true);
            gSoAction = ReturnString(34);
            gSoStatus = ReturnString(28);
            SetPicture(ui->graphicsView_SoPin_Status, "Green");
            ui->label_SoAction->setText(gSoAction);
        }
        ui->label_SoPinStatus->setText(gSoStatus);
    }

    // Signature row.
    if (!m_isSigExist) {
        ui->label_SigAction->setVisible(false);
        gSigStatus = ReturnString(29);
        SetPicture(ui->graphicsView_Sig_Status, "icon_absent");
    } else if (m_isSigLocked) {
        // Tested before the synchronised case, so a locked signature PIN keeps its own unlock
        // action even when the PINs are synchronised.
        ui->label_SigAction->setVisible(true);
        gSigAction = ReturnString(49);
        gSigStatus = ReturnString(26);
        SetPicture(ui->graphicsView_Sig_Status, "icon_locked");
        ui->label_SigAction->setText(gSigAction);
    } else if (m_isPINExist && m_PinsSynched) {
        // Synchronised PINs are changed through the user PIN row, where ChangePIN hands
        // m_PinsSynched to the layer; a second action here would split them.
        ui->label_SigAction->setVisible(false);
        gSigStatus = ReturnString(28);
        SetPicture(ui->graphicsView_Sig_Status, "Green");
    } else {
        ui->label_SigAction->setVisible(true);
        gSigAction = ReturnString(34);
        gSigStatus = ReturnString(28);
        SetPicture(ui->graphicsView_Sig_Status, "Green");
        ui->label_SigAction->setText(gSigAction);
    }
    ui->label_SigStatus->setText(gSigStatus);

    // Biometric row: not supported by the tool.
    ui->graphicsView_Bio->setVisible(bioSupport);
    ui->label_Bio->setVisible(bioSupport);
    ui->graphicsView_Bio_Status->setVisible(bioSupport);
    ui->label_BioStatus->setVisible(bioSupport);
    ui->label_BioAction->setVisible(bioSupport);
}

// Returning true consumes the press, and false lets the label handle its other events, such as
// painting. The chosen action runs to its end, dialogs included, before this method returns.
bool MainWindow::eventFilter(QObject* obj, QEvent* event)
{
    const bool isAction = obj == ui->label_PinAction || obj == ui->label_SigAction ||
                          obj == ui->label_SoAction || obj == ui->label_BioAction;
    if (!isAction)
        return QMainWindow::eventFilter(obj, event);
    if (event->type() != QEvent::MouseButtonPress || m_ending)
        return false;
    // Exactly one of the three flags is set by each call below, and the layer learns from m_CurPIN
    // which PIN is meant.
    auto select = [this](bool pin, bool sig, bool admin) {
        m_CurPIN.PIN = pin;
        m_CurPIN.SIG = sig;
        m_CurPIN.Admin = admin;
    };
    if (obj == ui->label_PinAction) {
        debugApp("label_PinAction");
        select(true, false, false);
        if (!m_isPINBlocked) {
            // The mode records which PIN and which action were chosen: 5001 and 5000 change and
            // unlock the user PIN, 5004 and 5003 do so for the signature PIN. UnlockPIN tests for
            // 5003 and passes the mode to the administrator dialog.
            m_ActionMode = 5001;
            debugApp("ChangePIN");
            ChangePIN();
        } else {
            m_ActionMode = 5000;
            debugApp("UnlockPIN");
            UnlockPIN();
        }
    } else if (obj == ui->label_SigAction) {
        debugApp("label_SigAction");
        select(false, true, false);
        if (!m_isSigLocked) {
            m_ActionMode = 5004;
            debugApp("ChangePIN");
            ChangePIN();
        } else {
            m_ActionMode = 5003;
            debugApp("UnlockPIN");
            UnlockPIN();
        }
    } else if (obj == ui->label_SoAction) {
        debugApp("label_SoPinAction");
        select(false, false, true);
        m_ActionMode = 5005;
        debugApp("ManageSoPIN");
        ChangePIN();
    } else {
        debugApp("label_BioAction");
        if (m_isBioBlocked) {
            m_ActionMode = 5002;
            debugApp("UnlockPIN");
            UnlockPIN();
        } else {
            m_ActionMode = 0;
        }
    }
    return true;
}

void MainWindow::BringToFront()
{
    activateWindow();
    raise();
    setFocus();
}

// Repeats while the status is 28 or 30. With status 30 and retries at 2, the message carries the 2
// and the user may try again; with retries at 0, message 29 is shown and the loop ends. Refresh
// follows failures too, since failed tries can change the state of the PIN.
void MainWindow::ChangePIN()
{
    unsigned int retries = 0;
    long status = 0;
    do {
        if (m_ending)
            return;
        status = pk11Layer.ChangePIN(m_CurPIN, &retries, m_PinsSynched, m_isPINExist, m_isSigExist);
        if (status == 30) {
            if (retries == 0) {
                status = 29;
                PrintStatus(29);
                break;
            }
            PrintStatus(30, &retries);
        } else if (status == 0) {
            if (!hideMessage) {
                QMessageBox box;
                box.setText(ReturnString(54));
                box.exec();
            }
        } else {
            PrintStatus(status);
        }
    } while (status == 28 || status == 30);
    Refresh();
    BringToFront();
}

// Unlocks in one of three ways: with an administrator card, through UnlockCRNoAdmin, or through
// UnlockPINnoAdmin. For signature mode 5003, or when m_isSoTypeCR is false, the dialog is skipped
// and the last way is taken.
void MainWindow::UnlockPIN()
{
    m_UseAdminCard = false;
    if (m_ActionMode != 5003 && m_isSoTypeCR) {
        // Held in a member rather than a local variable so that CheckIfCardWasRemoved can close
        // the dialog while exec is still running here.
        m_AdminCardDiag = new CAdminCard(nullptr);
        m_StrLabel = ui->label_CardLabel->text();
        m_AdminCardDiag->m_ActionMode = m_ActionMode;
        m_AdminCardDiag->m_ItIsAdminCard = m_ItIsAdminCard;
        m_AdminCardDiag->m_StrLabel = m_StrLabel;
        m_AdminCardDiag->SetGUI();
        m_AdminCardDiag->exec();
        // The outcome is taken from m_Status, not from exec, and must be read before dropDialog
        // deletes the object. 23, the value the dialog starts with, ends the unlock without a
        // message.
        const long choice = m_AdminCardDiag->m_Status;
        m_UseAdminCard = m_AdminCardDiag->m_UseAdminCard;
        auto dropDialog = [this] {
            delete m_AdminCardDiag;
            m_AdminCardDiag = nullptr;
        };
        if (choice != 0 || m_ending) {
            if (choice != 23)
                PrintStatus(choice);
            dropDialog();
            BringToFront();
            return;
        }
        if (m_UseAdminCard) {
            // Status 23 gives up silently, and 0 goes on to the unlock. A status other than 0, 23
            // and 29 lets the user choose between another login and Cancel.
            for (;;) {
                const long status = pk11Layer.AdminCardLogin();
                if (status == 23 || m_ending) {
                    dropDialog();
                    BringToFront();
                    return;
                }
                if (status == 29) {
                    PrintStatus(29);
                    break;
                }
                if (status == 0)
                    break;
                QMessageBox box;
                box.setIcon(QMessageBox::Warning);
                box.setInformativeText(ReturnString(14));
                box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
                box.setDefaultButton(QMessageBox::Ok);
                if (box.exec() != QMessageBox::Ok || m_ending) {
                    pk11Layer.CancellGetChallenge();
                    dropDialog();
                    BringToFront();
                    return;
                }
            }
        }
        dropDialog();
    }
    long status = 0;
    do {
        if (m_ending)
            return;
        if (m_UseAdminCard) {
            // The timer stays off during the card work, so a nested event loop cannot run
            // CheckIfCardWasRemoved and its slot query in the middle of it. It must be started
            // again afterwards, or removal would go unnoticed.
            iTimer->stop();
            QThread::sleep(1);
            status = pk11Layer.Unlock(nullptr, 0, m_isPINBlocked, m_isBioBlocked, nullptr, 0);
            iTimer->start(kPollMs);
            QThread::sleep(1);
        } else if (m_isSoTypeCR && !m_CurPIN.SIG) {
            iTimer->stop();
            QThread::sleep(1);
            const QByteArray labelBytes = m_StrLabel.toLocal8Bit();
            status = pk11Layer.UnlockCRNoAdmin(
                m_CurPIN, m_isPINBlocked, m_isSigLocked, m_isBioBlocked, m_PinsSynched,
                m_isPINExist, m_isSigExist, labelBytes.constData(), labelBytes.size());
            iTimer->start(kPollMs);
            QThread::sleep(1);
        } else {
            // Here the timer is left running and the check thread watches as well, but only for
            // the length of this one call.
            checkCard.start();
            status =
                pk11Layer.UnlockPINnoAdmin(m_CurPIN, m_isPINBlocked, m_isSigLocked, m_isBioBlocked,
                                           m_PinsSynched, m_isPINExist, m_isSigExist, label, 32);
            checkCard.Stop();
        }
        if (status == 0) {
            // The flags still describe the card before the unlock, because Refresh has not run
            // yet. PIN and biometrics both blocked give 57, the PIN alone or a signature unlock
            // 55, biometrics alone 56; otherwise no message appears.
            int text = 0;
            if (m_isBioExist && m_isBioBlocked && m_isPINExist && m_isPINBlocked)
                text = 57;
            else if ((m_isPINExist && m_isPINBlocked) || m_CurPIN.SIG)
                text = 55;
            else if (m_isBioExist && m_isBioBlocked)
                text = 56;
            if (text != 0 && !hideMessage) {
                QMessageBox box;
                box.setText(ReturnString(text));
                box.exec();
            }
        } else {
            PrintStatus(status);
        }
    } while (status == 28 || status == 34 || status == 30);
    setEnabled(true);
    BringToFront();
    Refresh();
}

// Runs on each tick. The slot query comes first in the condition, so it is made even when cardIsIn
// is false. Any result other than CKR_NO_EVENT counts as removal, errors included.
void MainWindow::CheckIfCardWasRemoved()
{
    debugApp("In - CheckIfCardWasRemoved");
    ui->label_PinAction->setText(gPinAction);
    ui->label_PinStatus->setText(gPinStatus);
    ui->label_SigAction->setText(gSigAction);
    ui->label_SigStatus->setText(gSigStatus);
    ui->label_SoPinStatus->setText(gSoStatus);
    ui->label_SoAction->setText(gSoAction);
    if (pk11Layer.WaitForSlotEvent() != CKR_NO_EVENT && cardIsIn) {
        // Set before the dialog is closed, because UnlockPIN resumes once this slot has returned.
        // By then EndProgram has set m_ending too, so UnlockPIN leaves without starting card work.
        hideMessage = true;
        cardIsIn = false;
        if (m_AdminCardDiag != nullptr)
            m_AdminCardDiag->close();
        debugApp("Exit application");
        iTimer->stop();
        checkCard.Stop();
        QThread::sleep(1);
        EndProgram();
    }
    debugApp("Out - CheckIfCardWasRemoved");
}

void MainWindow::on_pushButton_2_clicked()
{
    EndProgram();
}

void MainWindow::changeEvent(QEvent* event)
{
    // Status texts built earlier keep their language until the next Draw, as the timer tick copies
    // the stored strings.
    if (event->type() == QEvent::LanguageChange && ui != nullptr)
        ui->retranslateUi(this);
    QMainWindow::changeEvent(event);
}

// The translator is installed before the window is built, since the constructor already fetches
// texts. The inner block destroys the window while application and translator still exist. The
// result is 0 even when no card could be read.
int RuvodazMain(int argc, char** argv, const std::string& libraryPath)
{
    QApplication app(argc, argv);
    QTranslator translator;
    if (translator.load(QStringLiteral("CalvorantRUVOdaz.qm"),
                        QString::fromStdString(ZetDialogPaths::TranslationDir())))
        QApplication::installTranslator(&translator);
    {
        MainWindow window(nullptr, libraryPath, QApplication::arguments());
        if (window.StartedUp()) {
            window.show();
            app.exec();
        }
    }
    return 0;
}
