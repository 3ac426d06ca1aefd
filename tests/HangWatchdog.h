#pragma once
// A watchdog for tests whose fault is a hang: armed with a generous bound, it waits for Done();
// when the bound passes first it prints the stack of every thread of this process
// (stackdump::PrintStacks) and ends the process with a failure, so that a deadlock leaves its
// evidence instead of a bare ctest timeout.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "StackDump.h"

namespace testwatch {

class CHangWatchdog {
public:
    CHangWatchdog(std::chrono::seconds bound, std::string what) : m_what(std::move(what))
    {
        m_thread = std::thread([this, bound] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_cv.wait_for(lock, bound, [this] { return m_done; }))
                return;
            std::fprintf(stderr,
                         "\n[ WATCHDOG ] %s: not done after %lld s; every thread's stack:\n",
                         m_what.c_str(), static_cast<long long>(bound.count()));
            std::fflush(stderr);
            stackdump::PrintStacks(getpid(), m_what + " hung");
            std::fprintf(stderr, "[  FAILED  ] %s hung\n", m_what.c_str());
            std::fflush(stderr);
            _exit(1);
        });
    }
    ~CHangWatchdog()
    {
        Done();
        m_thread.join();
    }
    CHangWatchdog(const CHangWatchdog&) = delete;
    CHangWatchdog& operator=(const CHangWatchdog&) = delete;

    void Done()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        m_cv.notify_all();
    }

private:
    std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace testwatch
