// Preloaded into the installed PIN tool by installed_tool.sh: it looks at the tool's windows on
// the offscreen platform as a person would and writes what it saw, one line per fact, to the
// report file ZET_INSTALLED_TOOL_REPORT; the pictures go to the folder ZET_INSTALLED_TOOL_PNG.
// The steps: every message box is written down and answered with its default button; the main
// window's rows are written down and saved, then its PIN action is pressed; the first dialog
// that opens is saved with what its pictures show, and cancelled; then the window is closed,
// which ends the tool. The script judges the report.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

// Generous: the tool under the address sanitizer on a busy machine.
const qint64 kGiveUpMs = 120000;

class Watcher : public QObject {
public:
    Watcher() : QObject(QCoreApplication::instance())
    {
        const char* report = std::getenv("ZET_INSTALLED_TOOL_REPORT");
        m_report = std::fopen(report != nullptr ? report : "/dev/stderr", "a");
        m_pictures = QString::fromLocal8Bit(qgetenv("ZET_INSTALLED_TOOL_PNG"));
        m_clock.start();
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] { Tick(); });
        timer->start(50);
    }
    ~Watcher() override
    {
        if (m_report != nullptr)
            std::fclose(m_report);
    }

private:
    enum class Stage { Rows, Dialog, Closing, Done };

    void Line(const QString& text)
    {
        if (m_report == nullptr)
            return;
        std::fprintf(m_report, "%s\n", text.toUtf8().constData());
        std::fflush(m_report);
    }

    void Save(QWidget* widget, const QString& name)
    {
        if (m_pictures.isEmpty())
            return;
        QDir().mkpath(m_pictures);
        const QString file = m_pictures + QLatin1Char('/') + name + QStringLiteral(".png");
        Line(QStringLiteral("saved %1 %2").arg(name, widget->grab().save(file) ? "yes" : "no"));
    }

    // Every picture a style sheet of the widget or its children names: whether the resource is
    // there, and how many colours the widget shows (a bare background shows one or two).
    void Pictures(QWidget* top, const QString& where)
    {
        static const QRegularExpression url(QStringLiteral("url\\(([^)]*)\\)"));
        QList<QWidget*> widgets = top->findChildren<QWidget*>();
        widgets.prepend(top);
        for (QWidget* w : widgets) {
            const QRegularExpressionMatch m = url.match(w->styleSheet());
            if (!m.hasMatch() || !w->isVisible())
                continue;
            const QString path = m.captured(1).trimmed();
            const QImage shown = w->grab().toImage();
            QSet<QRgb> colours;
            for (int y = 0; y < shown.height(); ++y)
                for (int x = 0; x < shown.width(); ++x)
                    colours.insert(shown.pixel(x, y));
            Line(QStringLiteral("picture %1 %2 %3 %4 colours %5")
                     .arg(where, w->objectName(), path,
                          QFile::exists(path) ? QStringLiteral("found") : QStringLiteral("missing"))
                     .arg(colours.size()));
        }
    }

    QMainWindow* Window() const
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<QMainWindow*>(w); window != nullptr && w->isVisible())
                return window;
        return nullptr;
    }

    QString Row(QMainWindow* window, const char* status, const char* action, const char* picture)
    {
        auto* s = window->findChild<QLabel*>(status);
        auto* a = window->findChild<QLabel*>(action);
        auto* p = window->findChild<QWidget*>(picture);
        if (s == nullptr || a == nullptr || p == nullptr)
            return QStringLiteral("?");
        static const QRegularExpression name(QStringLiteral("([^/]*)\\.bmp"));
        return QStringLiteral("%1/%2/%3")
            .arg(s->text(), a->isVisible() ? a->text() : QStringLiteral("-"),
                 name.match(p->styleSheet()).captured(1));
    }

    void Tick()
    {
        if (m_stage == Stage::Done)
            return;
        if (m_clock.elapsed() > kGiveUpMs) {
            Line(QStringLiteral("gave up waiting"));
            m_stage = Stage::Done;
            QCoreApplication::exit(1);
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal->isVisible()) {
            if (modal->property("zetSeen").toBool())
                return;
            modal->setProperty("zetSeen", true);
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                Line(QStringLiteral("box %1 %2").arg(box->text(), box->informativeText()));
                QAbstractButton* button = box->defaultButton();
                if (button == nullptr && !box->buttons().isEmpty())
                    button = box->buttons().first();
                QTimer::singleShot(0, box, [box, button] {
                    if (button != nullptr)
                        button->click();
                    else
                        box->accept();
                });
                return;
            }
            Line(QStringLiteral("dialog %1").arg(modal->objectName()));
            if (m_stage == Stage::Dialog) {
                Save(modal, QStringLiteral("installed_") + modal->objectName());
                Pictures(modal, modal->objectName());
                m_stage = Stage::Closing;
            }
            auto* dialog = qobject_cast<QDialog*>(modal);
            QTimer::singleShot(0, modal, [modal, dialog] {
                if (auto* cancel = modal->findChild<QPushButton*>(QStringLiteral("pushButton")))
                    cancel->click();
                else if (dialog != nullptr)
                    dialog->reject();
                else
                    modal->close();
            });
            return;
        }
        QMainWindow* window = Window();
        if (window == nullptr)
            return;
        if (m_stage == Stage::Rows) {
            Line(QStringLiteral("rows PIN=%1 SO=%2 Sig=%3")
                     .arg(Row(window, "label_PinStatus", "label_PinAction",
                              "graphicsView_PIN_Status"),
                          Row(window, "label_SoPinStatus", "label_SoAction",
                              "graphicsView_SoPin_Status"),
                          Row(window, "label_SigStatus", "label_SigAction",
                              "graphicsView_Sig_Status")));
            if (auto* card = window->findChild<QLabel*>(QStringLiteral("label_CardLabel")))
                Line(QStringLiteral("card %1").arg(card->text()));
            Save(window, QStringLiteral("installed_MainWindow"));
            Pictures(window, QStringLiteral("MainWindow"));
            m_stage = Stage::Dialog;
            if (auto* action = window->findChild<QLabel*>(QStringLiteral("label_PinAction"))) {
                // Posted: the press opens a modal dialog whose loop must see this timer again.
                QTimer::singleShot(0, action,
                                   [action] { QTest::mouseClick(action, Qt::LeftButton); });
            }
            return;
        }
        if (m_stage == Stage::Closing) {
            Line(QStringLiteral("done"));
            m_stage = Stage::Done;
            window->close();
        }
    }

    std::FILE* m_report = nullptr;
    QString m_pictures;
    QElapsedTimer m_clock;
    Stage m_stage = Stage::Rows;
};

void StartWatching()
{
    new Watcher;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(StartWatching)
