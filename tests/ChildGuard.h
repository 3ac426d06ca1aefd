#pragma once
// The end of every child process a test starts, whatever way the test leaves its scope: a fatal
// assertion that returns, an exception from a call under test, an early return. Without it a
// child the test meant to kill or reap later stays behind (a stopped one for good, re-parented to
// init) and CTest sees a time-out instead of the test's failure. Header only, beside StackDump.h,
// so that every test folder and driver shares the one type.
//
//   const pid_t child = fork();
//   if (child == 0) { ...; _exit(0); }
//   testkit::ChildGuard guard(child);     // from here on the child ends with the scope
//   ...                                    // the test's own waitpid/kill as before
//
// A child the test has reaped itself is left alone: the guard asks first (waitpid WNOHANG, which
// reaps a child that has just ended) and kills only one that is still there, running or stopped,
// with SIGKILL (which ends a stopped process too), along with the processes it started, and then
// reaps it. A copy of the guard in a forked child (the child's own stack) does nothing.
#include "StackDump.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace testkit {

class ChildGuard {
public:
    explicit ChildGuard(pid_t child = -1) : m_child(child), m_owner(getpid()) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ChildGuard(ChildGuard&& other) noexcept : m_child(other.m_child), m_owner(other.m_owner)
    {
        other.m_child = -1;
    }
    ChildGuard& operator=(ChildGuard&& other) noexcept
    {
        if (this != &other) {
            End();
            m_child = other.m_child;
            m_owner = other.m_owner;
            other.m_child = -1;
        }
        return *this;
    }
    ~ChildGuard() { End(); }

    pid_t Pid() const { return m_child; }

    // Takes over another child (the one before is ended first).
    void Reset(pid_t child)
    {
        End();
        m_child = child;
        m_owner = getpid();
    }

    // The test has reaped the child itself: nothing is left to end.
    void Reaped() { m_child = -1; }

    // Kills and reaps the child now unless it has ended or been reaped already.
    void End()
    {
        const pid_t child = m_child;
        m_child = -1;
        if (child <= 0 || getpid() != m_owner)
            return;
        pid_t r;
        while ((r = waitpid(child, nullptr, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (r != 0)
            return; // reaped just now, or by the test before
        for (pid_t descendant : stackdump::Descendants(child))
            kill(descendant, SIGKILL);
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        std::fprintf(stderr, "child %d still ran when its test left the scope: killed\n",
                     static_cast<int>(child));
    }

private:
    pid_t m_child;
    pid_t m_owner;
};

} // namespace testkit
