/*
 * Calls the dialog library's entries and plays the user at the dialogs they open. Api() holds the
 * entries and the addresses of the library's globals, taken once from the loaded library or, in
 * the tool build, from the linked code. Drive runs one blocking entry while a Responder on the
 * dialog's thread waits for each scripted widget in turn and runs its action; those actions use
 * the typing, clicking and reading helpers further down. The last functions fill the library's
 * structures with known bytes and compare them.
 */
#include "DialogDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#ifdef ZET_PINDIALOG_TOOL_BUILD
#include "zetPinDialog.h"
#endif

namespace {

// Filled by LoadLibrary alone, so it stays empty in the tool build, where an absent name already
// fails the link.
std::vector<std::string>& Missing()
{
    static std::vector<std::string> names;
    return names;
}

#ifndef ZET_PINDIALOG_TOOL_BUILD
// Serves functions and variables alike: for a variable dlsym gives its address, so a member such
// as m_InitPin points at the library's global. A name that is not found leaves a null member and
// is noted, and the loading goes on.
template <class T>
void Resolve(void* handle, T& out, const char* name)
{
    out = reinterpret_cast<T>(dlsym(handle, name));
    if (out == nullptr)
        Missing().push_back(name);
}

// If the library cannot be opened, every member stays null and Missing() holds the loader's
// message as its one entry.
DialogApi LoadLibrary()
{
    DialogApi api{};
    void* handle = dlopen(ZET_PINDIALOG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        Missing().push_back(std::string("the library: ") + dlerror());
        return api;
    }
    Resolve(handle, api.initTranslation, "initTranslation");
    Resolve(handle, api.initPkcsPinDialog, "initPkcsPinDialog");
    Resolve(handle, api.zetLogin, "zetLogin");
    Resolve(handle, api.zetInitPIN, "zetInitPIN");
    Resolve(handle, api.zetVerifyError, "zetVerifyError");
    Resolve(handle, api.zetVerifyFailedError, "zetVerifyFailedError");
    Resolve(handle, api.zetVerifyFailedErrorWithNum, "zetVerifyFailedErrorWithNum");
    Resolve(handle, api.zetSetPIN, "zetSetPIN");
    Resolve(handle, api.zetShowError, "zetShowError");
    Resolve(handle, api.zetSetPukPIN, "zetSetPukPIN");
    Resolve(handle, api.zetSelectCont, "zetSelectCont");
    Resolve(handle, api.zetSetPinError, "zetSetPinError");
    Resolve(handle, api.zetShowGen, "zetShowGen");
    Resolve(handle, api.zetCloseGen, "zetCloseGen");
    Resolve(handle, api.zetGetGlobWindow, "zetGetGlobWindow");
    Resolve(handle, api.zetGetAdminUsage, "zetGetAdminUsage");
    Resolve(handle, api.zetLoginCleanup, "zetLoginCleanup");
    Resolve(handle, api.zetInitCleanup, "zetInitCleanup");
    Resolve(handle, api.zetVerifyDataInit, "zetVerifyDataInit");
    Resolve(handle, api.zetVerifyDataDestruct, "zetVerifyDataDestruct");
    Resolve(handle, api.zetVerifyDataCopy, "zetVerifyDataCopy");
    Resolve(handle, api.zetCancelDialog, "zetCancelDialog");
    // This function has C++ linkage, so it is looked up by its mangled name: 9 is the length of
    // debugInfo and PKc stands for const char*. Another parameter type would change the name.
    Resolve(handle, api.debugInfo, "_Z9debugInfoPKc");
    Resolve(handle, api.m_VerifyPinSig, "m_VerifyPinSig");
    Resolve(handle, api.m_VerifyPin3Des, "m_VerifyPin3Des");
    Resolve(handle, api.m_InitPin, "m_InitPin");
    Resolve(handle, api.m_InitPinSig, "m_InitPinSig");
    Resolve(handle, api.m_ChangePin, "m_ChangePin");
    Resolve(handle, api.m_UnlockPin, "m_UnlockPin");
    Resolve(handle, api.m_pGenDialog, "m_pGenDialog");
    Resolve(handle, api.m_iLastSlotId, "m_iLastSlotId");
    Resolve(handle, api.globWindow, "globWindow");
    // The handle stays open, as the token library keeps it.
    return api;
}
#else
// Functions are stored directly and globals by address, so a test reads a global through a pointer
// in either build.
DialogApi LinkedBuild()
{
    DialogApi api{};
    api.initTranslation = initTranslation;
    api.initPkcsPinDialog = initPkcsPinDialog;
    api.zetLogin = zetLogin;
    api.zetInitPIN = zetInitPIN;
    api.zetVerifyError = zetVerifyError;
    api.zetVerifyFailedError = zetVerifyFailedError;
    api.zetVerifyFailedErrorWithNum = zetVerifyFailedErrorWithNum;
    api.zetSetPIN = zetSetPIN;
    api.zetShowError = zetShowError;
    api.zetSetPukPIN = zetSetPukPIN;
    api.zetSelectCont = zetSelectCont;
    api.zetSetPinError = zetSetPinError;
    api.zetShowGen = zetShowGen;
    api.zetCloseGen = zetCloseGen;
    api.zetGetGlobWindow = zetGetGlobWindow;
    api.zetGetAdminUsage = zetGetAdminUsage;
    api.zetLoginCleanup = zetLoginCleanup;
    api.zetInitCleanup = zetInitCleanup;
    api.zetVerifyDataInit = zetVerifyDataInit;
    api.zetVerifyDataDestruct = zetVerifyDataDestruct;
    api.zetVerifyDataCopy = zetVerifyDataCopy;
    api.zetCancelDialog = zetCancelDialog;
    api.debugInfo = debugInfo;
    api.m_VerifyPinSig = &m_VerifyPinSig;
    api.m_VerifyPin3Des = &m_VerifyPin3Des;
    api.m_InitPin = &m_InitPin;
    api.m_InitPinSig = &m_InitPinSig;
    api.m_ChangePin = &m_ChangePin;
    api.m_UnlockPin = &m_UnlockPin;
    api.m_pGenDialog = &m_pGenDialog;
    api.m_iLastSlotId = &m_iLastSlotId;
    api.globWindow = &globWindow;
    return api;
}
#endif

// Plays the steps on the thread of the active modal widgets.
class Responder : public QObject {
public:
    // The counter behind ran belongs to the caller and must outlive this object. The timer fires
    // only while an event loop runs on this thread, which during an entry is the dialog's own
    // modal loop.
    Responder(std::vector<Step> steps, size_t* ran, QObject* parent)
        : QObject(parent), m_steps(std::move(steps)), m_ran(ran)
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Poll(); });
        m_timer.start();
    }

private:
    // Starts at most one step per tick and keeps strictly to the order: a modal widget other than
    // the awaited one is left alone, and the later steps wait with it.
    void Poll()
    {
        if (m_next >= m_steps.size()) {
            m_timer.stop();
            return;
        }
        QWidget* widget = QApplication::activeModalWidget();
        if (widget == nullptr)
            return;
        const Step& step = m_steps[m_next];
        // The name "QMessageBox" matches any message box by its class; any other name is compared
        // with the widget's objectName.
        const bool match = step.waitFor == QLatin1String("QMessageBox")
                               ? qobject_cast<QMessageBox*>(widget) != nullptr
                               : widget->objectName() == step.waitFor;
        if (!match)
            return;
        // The step is counted before its action runs, because the timer polls again inside a
        // nested loop and would otherwise play the same step twice. If step 0 clicks a button that
        // opens a box, m_next is already 1 when the box is seen.
        ++m_next;
        ++*m_ran;
        // The action may open a nested modal loop (a message box). Qt does not fire a timer again
        // while its own handler runs, so the action runs from a call of its own, and this timer
        // plays on inside the nested loop.
        const std::function<void(QWidget*)> act = step.act;
        // The widget may be destroyed before the posted call runs; the QPointer is then null and
        // the action is skipped, though the step still counts as played.
        QPointer<QWidget> target(widget);
        QTimer::singleShot(0, this, [act, target] {
            if (target)
                act(target);
        });
    }

    std::vector<Step> m_steps;
    size_t* m_ran;
    size_t m_next = 0;
    QTimer m_timer;
};

// QApplication keeps a reference to argc and uses the argv strings for its whole life, so they
// have static storage.
int g_argc = 1;
char g_name[] = "pindialog-test";
char* g_argv[] = {g_name, nullptr};

// Searches the children at every depth. A missing widget is recorded as a failure here, so callers
// only have to cope with the null.
template <class T>
T* Find(QWidget* dialog, const char* name)
{
    T* widget = dialog->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << "no " << name << " in " << dialog->objectName().toStdString();
    return widget;
}

} // namespace

#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer, so its own locks, atomics and worker threads (event
// posting, image conversion, PNG writing, glib's allocator below them) are invisible to it, and
// every hand-over through Qt reads as a race. Races whose stacks run through those libraries
// are left out; the dialog library's and the tests' own sharing (the dialog globals, the
// frame's guard, the helper threads' flags) uses atomics and a mutex that it sees.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:libQt6Core.so.6\n"
           "race:libQt6Gui.so.6\n"
           "race:libQt6Widgets.so.6\n"
           "race:libpng16.so.16\n"
           "race:libglib-2.0.so.0\n";
}
#endif

const DialogApi& Api()
{
#ifdef ZET_PINDIALOG_TOOL_BUILD
    static const DialogApi api = LinkedBuild();
#else
    static const DialogApi api = LoadLibrary();
#endif
    return api;
}

// The list is a by-product of the first Api() call, so that call has to come before the read.
std::vector<std::string> MissingNames()
{
    (void)Api();
    return Missing();
}

bool ToolBuild()
{
#ifdef ZET_PINDIALOG_TOOL_BUILD
    return true;
#else
    return false;
#endif
}

const char* HostName(Host host)
{
    return host == Host::WithApp ? "WithApp" : "WithoutApp";
}

// Returns what the entry returned and fails the test unless exactly the scripted number of steps
// was played. global matters only without an application: it names the dialog pointer to watch, or
// is null to watch for the application object instead.
bool Drive(Host host, const std::function<bool()>& entry, QDialog* const* global,
           std::vector<Step> steps)
{
    // Taken now because both branches move the steps away.
    const size_t expected = steps.size();
    size_t ran = 0;
    bool result = false;
    if (host == Host::WithApp) {
        // An application that already exists is reused; one made here ends with this branch. It is
        // declared before the responder so that the responder and its timer are destroyed first.
        std::unique_ptr<QApplication> app;
        if (QCoreApplication::instance() == nullptr)
            app.reset(new QApplication(g_argc, g_argv));
        std::unique_ptr<Responder> responder(new Responder(std::move(steps), &ran, nullptr));
        result = entry();
    } else {
        EXPECT_EQ(QCoreApplication::instance(), nullptr) << "a host without an application";
        // Lets the helper give up when the entry returns without having shown a dialog; the join
        // below would otherwise wait forever.
        std::atomic<bool> finished{false};
        std::vector<Step>* script = &steps;
        std::thread helper([&finished, global, script, &ran] {
            // A dialog in no global (a message box of an entry) is reached through the entry's
            // application object, which lives until the box is answered.
            QObject* target = nullptr;
            while (!finished.load() && target == nullptr) {
                // The entry's thread sets this pointer while the helper polls it, hence the atomic
                // read.
                target = global != nullptr
                             ? static_cast<QObject*>(__atomic_load_n(global, __ATOMIC_ACQUIRE))
                             : static_cast<QObject*>(QCoreApplication::instance());
                if (target == nullptr)
                    usleep(2000);
            }
            if (target == nullptr)
                return;
            // The responder lives on the dialog's thread, as a child of the dialog (or of the
            // application).
            QMetaObject::invokeMethod(
                target, [target, script, &ran] { new Responder(std::move(*script), &ran, target); },
                Qt::QueuedConnection);
        });
        // The entry blocks on this thread, which therefore owns the dialog and runs the queued
        // call that creates the responder.
        result = entry();
        finished.store(true);
        // The helper uses locals of this function, so it must have ended before they go out of
        // scope.
        helper.join();
        EXPECT_EQ(QCoreApplication::instance(), nullptr) << "the entry's application is gone";
    }
    EXPECT_EQ(ran, expected) << "steps played";
    return result;
}

void Type(QWidget* dialog, const char* field, const QString& text)
{
    QLineEdit* edit = Find<QLineEdit>(dialog, field);
    if (edit == nullptr)
        return;
    // One key press per character; a character outside the BMP is one press of two code units.
    for (int i = 0; i < text.size(); ++i) {
        // For "a" followed by U+1F600 the text has three code units and gives two presses: one
        // unit at index 0, then two at index 1. A high surrogate at the very end is sent alone.
        const int n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, text.mid(i, n), Qt::NoModifier);
        i += n - 1;
    }
}

void Click(QWidget* dialog, const char* button)
{
    // A click as the button takes it; a disabled button ignores it, as it ignores the mouse.
    if (QAbstractButton* b = Find<QAbstractButton>(dialog, button))
        b->click();
}

// The key goes to the dialog itself and not to one of its fields.
void PressKey(QWidget* dialog, int key)
{
    QTest::keyClick(dialog, static_cast<Qt::Key>(key));
}

// A widget of another class gives an empty string without a failure, just like an empty label; a
// missing one also records a failure in Find.
QString TextOf(QWidget* dialog, const char* widget)
{
    QWidget* w = Find<QWidget>(dialog, widget);
    if (w == nullptr)
        return QString();
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    return QString();
}

// A missing widget reads as disabled, but Find has then already failed the test, so an expectation
// of false cannot hide it.
bool EnabledOf(QWidget* dialog, const char* widget)
{
    QWidget* w = Find<QWidget>(dialog, widget);
    return w != nullptr && w->isEnabled();
}

bool ShownOf(QWidget* dialog, const char* widget)
{
    QWidget* w = Find<QWidget>(dialog, widget);
    // Asks whether the widget would show if the dialog did, so a dialog that is itself hidden does
    // not turn the answer false.
    return w != nullptr && w->isVisibleTo(dialog);
}

// Gives the sheet set on this widget alone, without what it inherits from its parents or the
// application.
QString StyleOf(QWidget* dialog, const char* widget)
{
    QWidget* w = Find<QWidget>(dialog, widget);
    return w != nullptr ? w->styleSheet() : QString();
}

// Everything is recorded before the click, since the click ends the box's loop and the box may be
// gone afterwards. Only a box with exactly one button is answered; any other fails the test and
// stays open.
void AnswerBox(QWidget* widget, BoxSeen& seen)
{
    auto* box = qobject_cast<QMessageBox*>(widget);
    ASSERT_NE(box, nullptr);
    seen.seen = true;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.critical = box->icon() == QMessageBox::Critical;
    seen.warning = box->icon() == QMessageBox::Warning;
    seen.buttons = static_cast<int>(box->buttons().size());
    ASSERT_EQ(box->buttons().size(), 1);
    box->buttons().first()->click();
}

void SavePicture(QWidget* widget, const std::string& name)
{
    const QString folder = QString::fromLatin1(ZET_PINDIALOG_PNG_DIR);
    QDir().mkpath(folder);
    // The prefix tells the builds apart: a picture named "login" becomes tool_login.png or
    // lib_login.png.
    const QString file = folder + QLatin1Char('/') + QLatin1String(ToolBuild() ? "tool_" : "lib_") +
                         QString::fromStdString(name) + QLatin1String(".png");
    EXPECT_TRUE(widget->grab().save(file)) << file.toStdString();
}

zetVerifyData PatternedVerifyData()
{
    zetVerifyData data;
    // The pattern gives the fields not set below a known value, so that a write to them can be
    // noticed. The bool members must be set afterwards, because 0x5A is no valid bool.
    std::memset(static_cast<void*>(&data), 0x5A, sizeof data);
    data.pinType = 1;
    data.isSO = false;
    // Starting from failure means that a success seen later was written by the code under test.
    data.status = PB_STATUS_FAIL;
    data.slotID = 7;
    data.p11UserType = 1;
    data.hidePIN = false;
    SetLabel(data.label_data, "ZET Test Token");
    // The bytes include a zero in third place, where string handling would stop, values above
    // 0x7F, which show sign extension, and values below 0x10, which need a leading zero in
    // hexadecimal.
    static const unsigned char challenge[8] = {0xAB, 0x07, 0x00, 0x12, 0xFF, 0x80, 0x5C, 0x01};
    std::memcpy(data.chal_data, challenge, sizeof challenge);
    data.chal_data_size = 8;
    return data;
}

// Filled in the same way as PatternedVerifyData, without hidePIN and the challenge.
zetInitPINData PatternedInitPINData()
{
    zetInitPINData data;
    std::memset(static_cast<void*>(&data), 0x5A, sizeof data);
    data.pinType = 1;
    data.isSO = false;
    data.status = PB_STATUS_FAIL;
    data.slotID = 7;
    data.p11UserType = 1;
    SetLabel(data.label_data, "ZET Test Token");
    return data;
}

// The parameter is a reference to the array, so sizeof gives 32 and not the size of a pointer.
// "ZET Test Token" takes 14 bytes and leaves 18 zeros; a text of 32 characters or more fills the
// field with no terminator.
void SetLabel(unsigned char (&label)[32], const char* text)
{
    std::memset(label, 0, sizeof label);
    std::memcpy(label, text, strnlen(text, sizeof label));
}

// a is the result and b the expected bytes, as the message words it. Only the first difference is
// reported, and padding inside the structures is compared too.
void ExpectSameBytes(const void* a, const void* b, size_t size, const char* what)
{
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < size; ++i) {
        if (x[i] != y[i]) {
            ADD_FAILURE() << what << ": first difference at byte " << i << " (" << int(x[i])
                          << " instead of " << int(y[i]) << ")";
            return;
        }
    }
}

// Keeps the low byte of each UTF-16 unit: "1234" becomes 31 32 33 34 00 with a size of 4, and
// U+20AC would become AC. The field needs room for one byte more than the text, as the terminator
// is written but not counted.
void PutPin(unsigned char* field, long* size, const QString& text)
{
    for (int i = 0; i < text.size(); ++i)
        field[i] = static_cast<unsigned char>(text.at(i).unicode() & 0xFF);
    field[text.size()] = 0;
    *size = text.size();
}
