#pragma once
// Helpers of the PIN tool's tests: the fake token library of this build, and a responder that
// answers the modal dialogs and message boxes of the tool as a user would, recording what the
// boxes said.
#include "FakeToken.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

class QWidget;
class QTimer;

// Path of the fake token library; variant "" is the complete one, else the name it leaves out.
std::string FakeLibraryPath(const std::string& variant = std::string());
// The script of the fake at that path (opened with dlopen like the tool opens it).
FakeScript& ScriptOf(const std::string& path);

// What a message box showed.
struct BoxSeen {
    QString text;
    QString informative;
    bool warning = false;
    int buttons = 0; // number of buttons
};

struct ToolStep {
    QString waitFor; // "QMessageBox" or the object name of a dialog ("UnlockPin", "CSelectCard")
    std::function<void(QWidget*)> act;
};

class Responder {
public:
    explicit Responder(std::vector<ToolStep> steps);
    // Fails the running test for steps that never ran and for modal widgets nobody expected.
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    std::vector<BoxSeen> boxes;
    QStringList unexpected;

private:
    void Tick();
    std::vector<ToolStep> m_steps;
    size_t m_next = 0;
    QTimer* m_timer;
};

// Steps: a message box answered with its default button (seen into Responder::boxes), its
// Cancel button, the PUK dialog filled in and confirmed, the PUK dialog cancelled.
ToolStep Box();
ToolStep BoxCancel();
ToolStep Puk(const QString& puk, const QString& newPin);
ToolStep PukCancel();

// Saves what the widget shows as <build>/tests/ruvodaz/png/<name>.png.
void SavePicture(QWidget* widget, const std::string& name);
// After the tool ended its event loops (QCoreApplication::exit), lets modal loops run again.
void ResetEventLoops();

// Readers and answers for a usual card: user PIN with 3 tries, administrator PIN, no DS.
FakeReader Reader(CK_SLOT_ID id, const std::string& description, const std::string& label = "");
void AnswerPinInfo(FakeScript& s, CK_SLOT_ID slot, CK_ULONG command, uint8_t type, uint8_t tries,
                   uint8_t bioTries = 0);
void AnswerByte(FakeScript& s, CK_SLOT_ID slot, CK_ULONG command, uint8_t value);
