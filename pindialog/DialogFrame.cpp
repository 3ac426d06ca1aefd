#include "DialogFrame.h"

#include "DisplayProbe.h"
#include "zetPinDialog.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QThread>

#include <atomic>

namespace {

// Set while one call runs under an application object that it created: a second thread must not
// create another one at the same time (Qt allows one per process).
std::atomic<bool> g_creatorActive{false};

} // namespace

DialogFrame::~DialogFrame()
{
    Leave();
}

bool DialogFrame::HostReady()
{
    QCoreApplication* instance = QCoreApplication::instance();
    if (instance != nullptr) {
        // A QCoreApplication (or a QGuiApplication) cannot carry widgets, and widgets of another
        // thread's application would be used off its thread.
        const QApplication* app = qobject_cast<QApplication*>(instance);
        return app != nullptr && app->thread() == QThread::currentThread();
    }
    bool expected = false;
    if (!g_creatorActive.compare_exchange_strong(expected, true))
        return false;
    m_claimed = true;
    if (QCoreApplication::instance() == nullptr && ZetDisplayProbe::PlatformReachable())
        return true;
    g_creatorActive.store(false);
    m_claimed = false;
    return false;
}

void DialogFrame::LoadTranslation()
{
    m_loaded = initTranslation(m_translator);
}

void DialogFrame::SetStyle()
{
    // Fusion is the style that replaced Qt 4's "cleanlooks"; a host's application keeps it.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(style);
}

void DialogFrame::Attach(Creation trace)
{
    if (QCoreApplication::instance() != nullptr) {
        if (m_loaded)
            QCoreApplication::installTranslator(&m_translator);
        SetStyle();
        return;
    }
    if (trace != Quiet) {
        debugInfo("no qApp was detected");
        debugInfo("Before creation of QApplication object");
    }
    m_app = new QApplication(m_argc, m_argv);
    if (trace == TraceCreation)
        debugInfo("Post creation of QApplication object");
    if (m_loaded)
        QCoreApplication::installTranslator(&m_translator);
    SetStyle();
    if (trace == TraceCreationAfterStyle)
        debugInfo("Post creation of QApplication object");
}

void DialogFrame::Leave()
{
    if (m_app != nullptr) {
        QCoreApplication::removeTranslator(&m_translator);
        QCoreApplication::exit(0);
        delete m_app;
        m_app = nullptr;
    }
    if (m_claimed) {
        m_claimed = false;
        g_creatorActive.store(false);
    }
}
