/*
 * Alternates a poll of the layer with a wait that Stop can cut short.
 */
#include "checkCardThread.h"

#include "MainWindow.h"
#include "ZOLV/PkcsLayer.h"

#include <chrono>

checkCardThread::checkCardThread(QObject* parent) : QThread(parent) {}

checkCardThread::~checkCardThread()
{
    Stop();
}

void checkCardThread::Stop()
{
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the waiter's
        // test and its sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    wait();
    m_stop = false;
}

void checkCardThread::run()
{
    MainWindow::debugApp("In - checkCardThread::run");
    while (!m_stop) {
        if (pk11Layer != nullptr)
            pk11Layer->WaitForSlotEvent();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop.load(); });
    }
}
