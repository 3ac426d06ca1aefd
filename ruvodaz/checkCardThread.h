#pragma once
// The check thread: while a PUK unlock runs on the window's thread, it polls the layer for card
// events once a second. It stops on a request (an atomic flag; the pause between polls ends at
// once) and is joined; it is never terminated, since it may be inside the token library.
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

class PkcsLayer;

class checkCardThread : public QThread {
    Q_OBJECT

public:
    explicit checkCardThread(QObject* parent = nullptr);
    ~checkCardThread() override;

    // Asks the thread to end and waits until it has.
    void Stop();

    bool m_cardIsIn = false;
    PkcsLayer* pk11Layer = nullptr;

protected:
    void run() override;

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
};
