#pragma once
// A watchdog for tests whose fault is a hang: armed with a generous bound, it waits for Done();
// when the bound passes first it prints the stack of every thread of this process (gdb in batch
// mode, attached from a child) and ends the process with a failure, so that a deadlock leaves its
// evidence instead of a bare ctest timeout. Without gdb the note says so and the process still
// fails.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace testwatch {

// Prints every thread's stack of process pid to stderr; false when gdb could not be run.
inline bool PrintAllStacks(pid_t pid)
{
    const std::string target = std::to_string(pid);
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execlp("gdb", "gdb", "-p", target.c_str(), "-batch", "-nx", "-ex", "set pagination off",
               "-ex", "info threads", "-ex", "thread apply all bt", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class CHangWatchdog {
public:
    CHangWatchdog(std::chrono::seconds bound, std::string what) : m_what(std::move(what))
    {
        // gdb attaches from a child: allowed also where ptrace is limited to ancestors.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        m_thread = std::thread([this, bound] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_cv.wait_for(lock, bound, [this] { return m_done; }))
                return;
            std::fprintf(stderr,
                         "\n[ WATCHDOG ] %s: not done after %lld s; every thread's stack:\n",
                         m_what.c_str(), static_cast<long long>(bound.count()));
            std::fflush(stderr);
            if (!PrintAllStacks(getpid()))
                std::fprintf(stderr, "[ WATCHDOG ] gdb could not print the stacks\n");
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
