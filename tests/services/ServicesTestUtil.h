#pragma once
// Helpers of the services tests: a private root folder per test, file reading, child processes.
#include "services/Logger.h"
#include "services/ZetPaths.h"
#include "ChildGuard.h"
#include "StackDump.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace svctest {

inline void MakeDirs(const std::string& path)
{
    std::string::size_type pos = 0;
    while ((pos = path.find('/', pos + 1)) != std::string::npos)
        mkdir(path.substr(0, pos).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

inline void RemoveTree(const std::string& path)
{
    if (path.size() > 8)
        std::system(("rm -rf '" + path + "'").c_str());
}

// Gives the test a root folder of its own (with tmp/ inside), so tests can run in parallel.
class RootFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string base = std::string(ZET_PATH_ROOT) + "/cases";
        MakeDirs(base);
        std::string pattern = base + "/t-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        chmod(pattern.c_str(), 0755);
        m_root = pattern;
        ASSERT_TRUE(ZetPaths::SetRootForTests(m_root));
        MakeDirs(m_root + "/tmp");
    }
    void TearDown() override
    {
        ZetPaths::SetRootForTests("");
        RemoveTree(m_root);
    }
    std::string m_root;
};

inline bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600)
{
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
}

// Moves this thread (and the threads and children it makes later) into a fresh System V IPC
// namespace when the host allows it (root): the test's semaphores and segments then never meet
// those of other tests, nor those of an earlier run of the same test (--gtest_repeat), and vanish
// with the test. Answers whether the namespace is fresh.
inline bool PrivateIpcNamespace()
{
    return unshare(CLONE_NEWIPC) == 0;
}

// A root folder of its own and, where the host allows it, a fresh IPC namespace per test
// (m_freshIpc).
class IpcRootFixture : public RootFixture {
protected:
    void SetUp() override
    {
        m_freshIpc = PrivateIpcNamespace();
        RootFixture::SetUp();
    }
    bool m_freshIpc = false;
};

// A root folder of its own and the trace globals: LoggerOn makes the logger and its process-id
// prefix, the tear-down deletes both.
class LoggerRootFixture : public RootFixture {
protected:
    void TearDown() override
    {
        delete g_logger;
        g_logger = nullptr;
        delete g_loggerpid;
        g_loggerpid = nullptr;
        RootFixture::TearDown();
    }
    void LoggerOn()
    {
        g_logger = new CLogger();
        g_loggerpid = new CLoggerPID();
    }
};

// One byte through a pipe: how parent and child processes of the tests tell each other a step.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, pipe(fd)); }
    ~Pipe()
    {
        close(fd[0]);
        close(fd[1]);
    }
    bool Send(char c) { return write(fd[1], &c, 1) == 1; }
    char Receive()
    {
        char c = 0;
        return read(fd[0], &c, 1) == 1 ? c : 0;
    }
};

// Runs body in a child process; the child's exit status is 0 when body returns true.
inline pid_t Spawn(const std::function<bool()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
            ok = false;
        }
        _exit(ok ? 0 : 1);
    }
    return pid;
}

// Waits for the child; true when it exited with status 0.
inline bool Reap(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits for the child in steps of 10 ms, at most steps of them; a child still running then has
// every thread's stack printed (the evidence of its hang) and is killed and reaped. True when it
// exited in time (*status, when given, is then its wait status).
inline bool WaitOrKill(pid_t pid, int steps, int* status = nullptr)
{
    int st = 0;
    bool exited = false;
    for (int i = 0; i < steps && !exited; ++i) {
        exited = waitpid(pid, &st, WNOHANG) == pid;
        if (!exited)
            usleep(10000);
    }
    if (!exited)
        stackdump::KillWithStacks(pid,
                                  "a child still ran after " + std::to_string(steps / 100) + " s");
    if (status != nullptr)
        *status = st;
    return exited;
}

} // namespace svctest
