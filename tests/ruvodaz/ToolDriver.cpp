/*
 * Gives the tests their access to the fake token library and a scripted user for modal widgets. A
 * test fetches the library's script, fills in readers and answers, and creates a Responder with
 * its steps before the code that opens a dialog. The Responder's timer keeps firing inside the
 * dialog's own event loop, where Tick matches the active modal widget against the next step. What
 * did not go to plan is reported when the Responder is destroyed.
 */
#include "ToolDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <dlfcn.h>
#include <gtest/gtest.h>

std::string FakeLibraryPath(const std::string& variant)
{
    if (variant.empty())
        return std::string(ZET_FAKE_TOKEN_DIR) + "/libfaketoken.so";
    // For example, variant "C_X" gives libfaketoken_no_C_X.so.
    return std::string(ZET_FAKE_TOKEN_DIR) + "/libfaketoken_no_" + variant + ".so";
}

FakeScript& ScriptOf(const std::string& path)
{
    // Opening a file that is already loaded yields the same library instance, so the script
    // changed here is the one the tool's calls see. The handle stays open because the returned
    // reference points into the library.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        throw std::runtime_error("cannot open " + path);
    auto get = reinterpret_cast<FakeScript* (*)()>(dlsym(handle, "FakeTokenScript"));
    if (get == nullptr)
        throw std::runtime_error("no script in " + path);
    return *get();
}

Responder::Responder(std::vector<ToolStep> steps) : m_steps(std::move(steps)), m_timer(new QTimer)
{
    QObject::connect(m_timer, &QTimer::timeout, [this] { Tick(); });
    m_timer->start(15);
}

Responder::~Responder()
{
    // The timer's lambda holds this, so the timer must not outlive the Responder.
    delete m_timer;
    EXPECT_EQ(m_next, m_steps.size()) << "steps that never ran: " << m_steps.size() - m_next;
    EXPECT_TRUE(unexpected.isEmpty()) << unexpected.join(QStringLiteral("; ")).toStdString();
}

void Responder::Tick()
{
    QWidget* w = QApplication::activeModalWidget();
    // A widget can stay visible for several 15 ms ticks; the property keeps it from being answered
    // twice.
    if (w == nullptr || !w->isVisible() || w->property("zetAnswered").toBool())
        return;
    auto* box = qobject_cast<QMessageBox*>(w);
    const QString name = box ? QStringLiteral("QMessageBox") : w->objectName();
    w->setProperty("zetAnswered", true);
    // Steps match strictly in order: a later step for this widget is not searched for.
    if (m_next < m_steps.size() && m_steps[m_next].waitFor == name) {
        if (box != nullptr) {
            BoxSeen seen;
            seen.text = box->text();
            seen.informative = box->informativeText();
            seen.warning = box->icon() == QMessageBox::Warning;
            seen.buttons = static_cast<int>(box->buttons().size());
            boxes.push_back(seen);
        }
        m_steps[m_next++].act(w);
        return;
    }
    // An unplanned widget is noted and dismissed, so that its modal loop can end and the test can
    // go on to fail. The pending step stays pending.
    unexpected << name + QStringLiteral(": ") + (box ? box->text() + box->informativeText() : "");
    if (auto* dialog = qobject_cast<QDialog*>(w))
        dialog->reject();
    else
        w->close();
}

ToolStep Box()
{
    return {QStringLiteral("QMessageBox"), [](QWidget* w) {
                auto* box = static_cast<QMessageBox*>(w);
                QAbstractButton* button = box->defaultButton();
                // Without a default button the first one is clicked; a box with no buttons is
                // accepted directly.
                if (button == nullptr && !box->buttons().isEmpty())
                    button = box->buttons().first();
                if (button != nullptr)
                    button->click();
                else
                    box->accept();
            }};
}

ToolStep BoxCancel()
{
    return {QStringLiteral("QMessageBox"), [](QWidget* w) {
                auto* box = static_cast<QMessageBox*>(w);
                if (QAbstractButton* cancel = box->button(QMessageBox::Cancel))
                    cancel->click();
                else
                    box->reject();
            }};
}

ToolStep Puk(const QString& puk, const QString& newPin)
{
    return {QStringLiteral("UnlockPin"), [puk, newPin](QWidget* w) {
                w->findChild<QLineEdit*>("lineEdit")->setText(puk);
                w->findChild<QLineEdit*>("lineEdit_2")->setText(newPin);
                w->findChild<QLineEdit*>("lineEdit_3")->setText(newPin);
                QPushButton* ok = w->findChild<QPushButton*>("pushButton_2");
                // click() does nothing on a disabled button.
                ok->setEnabled(true);
                ok->click();
            }};
}

ToolStep PukCancel()
{
    return {QStringLiteral("UnlockPin"),
            [](QWidget* w) { w->findChild<QPushButton*>("pushButton")->click(); }};
}

void SavePicture(QWidget* widget, const std::string& name)
{
    const QString folder = QStringLiteral(ZET_RUVODAZ_PNG_DIR);
    QDir().mkpath(folder);
    widget->grab().save(folder + QLatin1Char('/') + QString::fromStdString(name) + ".png");
}

void ResetEventLoops()
{
    // After exit() new event loops would return at once; entering exec() again clears that state,
    // and the queued quit ends it immediately.
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
}

FakeReader Reader(CK_SLOT_ID id, const std::string& description, const std::string& label)
{
    FakeReader r;
    r.id = id;
    r.description = description;
    r.tokenLabel = label.empty() ? "Card of " + description : label;
    return r;
}

void AnswerPinInfo(FakeScript& s, CK_SLOT_ID slot, CK_ULONG command, uint8_t type, uint8_t tries,
                   uint8_t bioTries)
{
    s.controls[{slot, command}] = FakeAnswer{CKR_OK, {type, tries, bioTries}};
}

void AnswerByte(FakeScript& s, CK_SLOT_ID slot, CK_ULONG command, uint8_t value)
{
    // The value comes first and zeros follow, so 1 reads as 1 both as a single byte and as a
    // little-endian integer of up to eight bytes.
    s.controls[{slot, command}] = FakeAnswer{CKR_OK, {value, 0, 0, 0, 0, 0, 0, 0}};
}

int main(int argc, char** argv)
{
    // Must precede the QApplication, which picks its platform plugin when constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
