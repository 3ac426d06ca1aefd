#pragma once
// Drives the PIN dialogs as a user would, in both kinds of host:
// - with a QApplication of the test: a responder on a timer finds the active modal widget, types
//   and clicks;
// - without one: the entry creates its own application; a helper thread waits for the exported
//   dialog global and hands the responder to the dialog's thread through a queued call.
// The entries are reached as the token library reaches them: the built library is opened with
// dlopen(RTLD_NOW | RTLD_LOCAL) and every name is looked up with dlsym. In the PIN tool's build
// (ZET_PINDIALOG_TOOL_BUILD) the test links the tool's static build and calls it directly.
#include "pkcsPinDialog.h"

#include <QString>

#include <cstring>
#include <functional>
#include <ostream>
#include <typeinfo>
#include <string>
#include <vector>

// Test messages show texts as texts.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

class GenDialog;
class QDialog;
class QTranslator;
class QWidget;

struct DialogApi {
    bool (*initTranslation)(QTranslator&);
    void (*initPkcsPinDialog)();
    bool (*zetLogin)(zetVerifyData&);
    bool (*zetInitPIN)(zetInitPINData&);
    bool (*zetVerifyError)();
    bool (*zetVerifyFailedError)();
    void (*zetVerifyFailedErrorWithNum)(void*, int);
    bool (*zetSetPIN)(zetInitPINData&);
    void (*zetShowError)(int, char*);
    bool (*zetSetPukPIN)(zetInitPINData&);
    int (*zetSelectCont)(char*, int);
    bool (*zetSetPinError)(int);
    bool (*zetShowGen)();
    bool (*zetCloseGen)();
    void* (*zetGetGlobWindow)();
    bool (*zetGetAdminUsage)(zetAdminData&, bool);
    bool (*zetLoginCleanup)(const zetVerifyData&);
    bool (*zetInitCleanup)(const zetInitPINData&);
    void (*zetVerifyDataInit)(zetVerifyData&);
    void (*zetVerifyDataDestruct)(zetVerifyData&);
    bool (*zetVerifyDataCopy)(const zetVerifyData&, zetVerifyData&);
    void (*zetCancelDialog)(unsigned int);
    void (*debugInfo)(const char*);
    QDialog** m_VerifyPinSig;
    QDialog** m_VerifyPin3Des;
    QDialog** m_InitPin;
    QDialog** m_InitPinSig;
    QDialog** m_ChangePin;
    QDialog** m_UnlockPin;
    GenDialog** m_pGenDialog;
    int* m_iLastSlotId;
    void** globWindow;
};

// The entries of the dialogs under test (the library opened once per process, or the tool's
// build). A missing name fails the test that asks.
const DialogApi& Api();
// Names that dlsym did not find in the library (empty in the tool's build).
std::vector<std::string> MissingNames();
// True in the tool's build of the tests.
bool ToolBuild();

// ---- Driving ----

enum class Host { WithApp, WithoutApp };
const char* HostName(Host host);

// One step of a user: it runs when the active modal widget is the dialog named by waitFor (its
// object name, e.g. "VerifyPinSig") or, for "QMessageBox", a message box.
struct Step {
    QString waitFor;
    std::function<void(QWidget*)> act;
};

// Runs entry in a host of the given kind while the steps play; global is the exported dialog
// global that the helper thread watches without an application (null: it watches for the
// entry's application object). Returns the entry's result.
// Steps that never ran are reported as test failures.
bool Drive(Host host, const std::function<bool()>& entry, QDialog* const* global,
           std::vector<Step> steps);

// Actions and looks inside a dialog (widgets found by object name).
void Type(QWidget* dialog, const char* field, const QString& text);
void Click(QWidget* dialog, const char* button);
void PressKey(QWidget* dialog, int key);
QString TextOf(QWidget* dialog, const char* widget);
bool EnabledOf(QWidget* dialog, const char* widget);
bool ShownOf(QWidget* dialog, const char* widget);
QString StyleOf(QWidget* dialog, const char* widget);
// The message box's title, text and buttons, then a click on its only button.
struct BoxSeen {
    bool seen = false;
    QString title;
    QString text;
    bool critical = false;
    bool warning = false;
    int buttons = 0;
};
void AnswerBox(QWidget* box, BoxSeen& seen);
// Saves what the user sees of the widget as <build>/tests/pindialog/png/<name>.png.
void SavePicture(QWidget* widget, const std::string& name);

// ---- Records ----

// A record filled with a pattern in every byte, with the fields the dialogs read set to valid
// values afterwards, so that a byte written where it does not belong shows in the comparison.
zetVerifyData PatternedVerifyData();
zetInitPINData PatternedInitPINData();
void SetLabel(unsigned char (&label)[32], const char* text);
// Expects a and b to be equal byte for byte; names the first differing offset.
void ExpectSameBytes(const void* a, const void* b, size_t size, const char* what);
template <class Record>
void ExpectSameRecord(const Record& actual, const Record& expected)
{
    ExpectSameBytes(&actual, &expected, sizeof(Record), typeid(Record).name());
}
// Writes text as the low bytes of its UTF-16 code units with a zero byte after, as the dialogs do.
void PutPin(unsigned char* field, long* size, const QString& text);
