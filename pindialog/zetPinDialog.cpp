#include "zetPinDialog.h"

#include "CardSettings.h"
#include "ChangePin.h"
#include "DialogFrame.h"
#include "DialogPaths.h"
#include "GenDialog.h"
#include "InitPin.h"
#include "RetString.h"
#include "SafeLog.h"
#include "UnlockPin.h"
#include "VerifyPin3Des.h"
#include "VerifyPinSig.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QString>
#include <QThread>
#include <QTranslator>

#include <cstring>
#include <mutex>
#include <string>

QDialog* m_VerifyPinSig = nullptr;
QDialog* m_VerifyPin3Des = nullptr;
QDialog* m_InitPin = nullptr;
QDialog* m_InitPinSig = nullptr;
QDialog* m_ChangePin = nullptr;
QDialog* m_UnlockPin = nullptr;
GenDialog* m_pGenDialog = nullptr;
int m_iLastSlotId = 0;
void* globWindow = nullptr;

namespace {

// Serialises the end of a dialog (its global cleared, then the dialog deleted) with
// zetCancelDialog, which may run on another thread and must not reach a deleted dialog.
std::mutex& DialogsLock()
{
    static std::mutex lock;
    return lock;
}

template <class T>
void Publish(T*& global, T* value)
{
    std::lock_guard<std::mutex> hold(DialogsLock());
    __atomic_store_n(&global, value, __ATOMIC_RELEASE);
}

void SetLastSlot(unsigned long slotID)
{
    __atomic_store_n(&m_iLastSlotId, static_cast<int>(slotID), __ATOMIC_RELAXED);
}

// Runs the dialog of one entry: recorded in its global while exec() runs, deleted afterwards.
template <class Dialog, class Record>
bool RunDialog(QDialog*& global, Record& record)
{
    Dialog* dialog = new Dialog(record, nullptr);
    Publish<QDialog>(global, dialog);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    Publish<QDialog>(global, nullptr);
    delete dialog;
    return accepted;
}

// Hides the window of global, if one is open, on the window's own thread.
template <class T>
void HideWindow(T*& global, const char* name, bool deleteAfter)
{
    std::lock_guard<std::mutex> hold(DialogsLock());
    T* window = __atomic_exchange_n(&global, static_cast<T*>(nullptr), __ATOMIC_ACQ_REL);
    if (window == nullptr)
        return;
    debugInfo((std::string("Hide ") + name).c_str());
    auto hide = [window, deleteAfter] {
        window->hide();
        if (deleteAfter)
            window->deleteLater();
    };
    if (window->thread() == QThread::currentThread())
        hide();
    else
        QMetaObject::invokeMethod(window, hide, Qt::QueuedConnection);
}

// Takes the progress window out of its global.
GenDialog* TakeGenWindow()
{
    std::lock_guard<std::mutex> hold(DialogsLock());
    return __atomic_exchange_n(&m_pGenDialog, static_cast<GenDialog*>(nullptr), __ATOMIC_ACQ_REL);
}

// The trace of an entry that shows nothing because this process cannot show a dialog now.
void NoDialog(const char* entry)
{
    debugInfo("no dialog can be shown: no usable application object or display");
    debugInfo((std::string("Out - ") + entry).c_str());
}

// The opening of an entry that shows a PIN dialog for an initialisation record: nothing when
// this process cannot show a dialog now; else the status preset to abort, the translation
// loaded and the PIN types 4 and 5 shown as 1. False when no dialog is to be shown, also for
// type 3 (biometric only).
bool OpenPinEntry(DialogFrame& frame, zetInitPINData& zetData, const char* entry)
{
    if (!frame.HostReady()) {
        NoDialog(entry);
        return false;
    }
    zetData.status = PB_STATUS_ABORT;
    frame.LoadTranslation();
    if (zetData.pinType == 4 || zetData.pinType == 5)
        zetData.pinType = 1;
    return zetData.pinType != 3;
}

} // namespace

bool initTranslation(QTranslator& appTranslator)
{
    debugInfo("In - initTranslation");
    const QString file = QStringLiteral("zetPinDialog.qm");
    const QString dir = QString::fromStdString(ZetDialogPaths::TranslationDir());
    debugInfo("Out - initTranslation");
    return appTranslator.load(file, dir, QString(), QString());
}

void initPkcsPinDialog() {}

bool zetLogin(zetVerifyData& zetData)
{
    debugInfo("In - zetLogin");
    DialogFrame frame;
    if (!frame.HostReady()) {
        NoDialog("zetLogin");
        return false;
    }
    zetData.status = PB_STATUS_ABORT;
#ifndef ZET_PINDIALOG_TOOL_BUILD
    SetLastSlot(zetData.slotID);
#endif
    frame.LoadTranslation();
    if (zetData.pinType == 4 || zetData.pinType == 5)
        zetData.pinType = 1;
    if (zetData.pinType == 3) {
        SetLastSlot(0);
        return false; // biometric only: no dialog
    }
    frame.Attach(DialogFrame::TraceCreationAfterStyle);
    if (zetData.pinType == 2) {
        RunDialog<VerifyPin3Des>(m_VerifyPin3Des, zetData);
    } else {
        debugInfo("zetData.pinType == KEY_TYPE_SIG");
        RunDialog<VerifyPinSig>(m_VerifyPinSig, zetData);
    }
    SetLastSlot(0);
    frame.Leave();
    debugInfo("Out - zetLogin");
    return true; // the outcome is the record's status
}

bool zetInitPIN(zetInitPINData& zetData)
{
    debugInfo("In - zetInitPIN");
    DialogFrame frame;
    if (!OpenPinEntry(frame, zetData, "zetInitPIN"))
        return false;
    frame.Attach(DialogFrame::TraceCreation);
    SetLastSlot(zetData.slotID);
    debugInfo("zetData.pinType == CKU_USER_PIN");
    const bool accepted = RunDialog<InitPin>(m_InitPin, zetData);
    SetLastSlot(0);
    frame.Leave();
    debugInfo("Out - zetInitPIN");
    return accepted;
}

bool zetVerifyError()
{
    return false;
}

bool zetVerifyFailedError()
{
    return false;
}

void zetVerifyFailedErrorWithNum(void*, int) {}

bool zetSetPIN(zetInitPINData& zetData)
{
    debugInfo("In - zetSetPIN");
    DialogFrame frame;
    if (!OpenPinEntry(frame, zetData, "zetSetPIN"))
        return false;
    frame.Attach(DialogFrame::TraceCreationAfterStyle);
    const bool accepted = RunDialog<ChangePin>(m_ChangePin, zetData);
    frame.Leave();
    debugInfo("Out - zetSetPIN");
    return accepted;
}

void zetShowError(int, char*) {}

bool zetSetPukPIN(zetInitPINData& zetData)
{
    debugInfo("In - zetSetPukPIN");
    DialogFrame frame;
    if (!OpenPinEntry(frame, zetData, "zetSetPukPIN"))
        return false;
    frame.Attach(DialogFrame::TraceCreation);
    SetLastSlot(zetData.slotID);
    const bool accepted = RunDialog<UnlockPin>(m_UnlockPin, zetData);
    SetLastSlot(0);
    frame.Leave();
    debugInfo("Out - zetSetPukPIN");
    return accepted;
}

int zetSelectCont(char*, int)
{
    return 0;
}

bool zetSetPinError(int errNum)
{
    debugInfo("In - zetSetPinError");
    DialogFrame frame;
    if (!frame.HostReady()) {
        NoDialog("zetSetPinError");
        return false;
    }
    frame.LoadTranslation();
    frame.Attach(DialogFrame::TraceCreation);
    {
        RetString texts;
        const int index = static_cast<unsigned int>(errNum) == 0x80000016u ? 0 : 1;
        QMessageBox::critical(nullptr, QString(), texts.ReturnString(index), QMessageBox::Ok);
    }
    frame.Leave();
    debugInfo("Out - zetSetPinError");
    return false;
}

bool zetShowGen()
{
    debugInfo("In - zetShowGen");
    DialogFrame frame;
    if (!frame.HostReady()) {
        NoDialog("zetShowGen");
        return false;
    }
    frame.LoadTranslation();
    frame.Attach(DialogFrame::TraceCreation);
    // One progress window at a time: a window still shown from an earlier call goes first.
    if (GenDialog* earlier = TakeGenWindow()) {
        earlier->hide();
        delete earlier;
    }
    GenDialog* window = new GenDialog(nullptr);
    Publish(m_pGenDialog, window);
    window->setWindowFlags(window->windowFlags() | Qt::FramelessWindowHint);
    window->showNormal();
    if (frame.OwnsApplication()) {
        // The window cannot outlive the application created for this call.
        Publish<GenDialog>(m_pGenDialog, nullptr);
        delete window;
    }
    frame.Leave();
    debugInfo("Out - zetShowGen");
    return false;
}

bool zetCloseGen()
{
    debugInfo("In - zetCloseGen");
    GenDialog* window = TakeGenWindow();
    if (window != nullptr) {
        window->hide();
        delete window;
    }
    debugInfo("Out - zetCloseGen");
    return false;
}

void* zetGetGlobWindow()
{
    debugInfo("In-Out - zetGetGlobWindow");
    return nullptr;
}

bool zetGetAdminUsage(zetAdminData& myAdmin, bool needDiv)
{
    debugInfo("In - zetGetAdminUsage");
    DialogFrame frame;
    if (!frame.HostReady()) {
        NoDialog("zetGetAdminUsage");
        return false;
    }
    frame.LoadTranslation();
    frame.Attach(DialogFrame::Quiet);
    bool accepted = false;
    {
        CardSettings dialog(myAdmin, needDiv, nullptr);
        accepted = dialog.exec() == QDialog::Accepted;
    }
    frame.Leave();
    debugInfo("Out - zetGetAdminUsage");
    return accepted;
}

bool zetLoginCleanup(const zetVerifyData&)
{
    debugInfo("In - zetLoginCleanup");
    zetCancelDialog(1);
    debugInfo("Out - zetLoginCleanup");
    return true;
}

bool zetInitCleanup(const zetInitPINData&)
{
    debugInfo("In - zetInitCleanup");
    zetCancelDialog(1);
    debugInfo("Out - zetInitCleanup");
    return true;
}

void zetVerifyDataInit(zetVerifyData& data)
{
    debugInfo("In - zetVerifyDataInit");
    std::memset(static_cast<void*>(&data), 0, sizeof data);
    data.version = 6;
    debugInfo("Out - zetVerifyDataInit");
}

void zetVerifyDataDestruct(zetVerifyData&)
{
    debugInfo("In - zetVerifyDataDestruct");
    debugInfo("Out - zetVerifyDataDestruct");
}

bool zetVerifyDataCopy(const zetVerifyData&, zetVerifyData&)
{
    debugInfo("In - zetVerifyDataCopy");
    return false;
}

void zetCancelDialog(unsigned int)
{
    debugInfo("In - zetCancelDialog");
    // The progress window is deleted once hidden: with its global cleared nothing else could.
    HideWindow(m_pGenDialog, "m_pGenDialog", true);
    HideWindow(m_VerifyPin3Des, "m_VerifyPin3Des", false);
    HideWindow(m_VerifyPinSig, "m_VerifyPinSig", false);
    HideWindow(m_InitPinSig, "m_InitPinSig", false);
    HideWindow(m_InitPin, "m_InitPin", false);
    HideWindow(m_ChangePin, "m_ChangePin", false);
    HideWindow(m_UnlockPin, "m_UnlockPin", false);
    debugInfo("Out - zetCancelDialog");
}

void debugInfo(const char* msg)
{
    ZetSafeLog::AppendLine(ZetDialogPaths::DialogLogFile().c_str(), msg);
}
