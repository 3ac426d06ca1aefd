#pragma once
// A second process of the same user on the bench: forked from the test process before either
// initialises the library and driven through a pipe, one command line in, one answer line out.
// The peer answers each line with the function it was given; "quit" or the end of its input ends
// it, after it finalised the library as often as it was initialised. A peer that does not end
// within two minutes of that has its stacks printed and is killed, and its guard kills it whatever
// way the test leaves.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "ChildGuard.h"
#include "api/Globals.h"
#include "services/zetPkcs11.h"

namespace apitest {

class ForkedPeer {
public:
    using Replies = std::function<std::string(const std::string& command)>;

    // Forks the peer; the library is not initialised in this process yet.
    explicit ForkedPeer(const Replies& answer)
    {
        int toPeer[2], fromPeer[2];
        if (pipe(toPeer) != 0 || pipe(fromPeer) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(toPeer[1]);
            close(fromPeer[0]);
            Run(answer, toPeer[0], fromPeer[1]);
        }
        m_guard.Reset(m_pid);
        close(toPeer[0]);
        close(fromPeer[1]);
        m_to = toPeer[1];
        m_from = fromPeer[0];
    }
    ~ForkedPeer()
    {
        if (m_pid > 0) {
            Ask("quit", 0);
            close(m_to);
            int status = 0;
            stackdump::WaitOrKillWithStacks(m_pid, 120.0, &status,
                                            "the peer did not end within 120 s of its quit");
            m_guard.Reaped();
        }
        close(m_from);
    }
    ForkedPeer(const ForkedPeer&) = delete;
    ForkedPeer& operator=(const ForkedPeer&) = delete;

    pid_t Pid() const { return m_pid; }
    // The peer's answer line; empty when it gives none within the time (0: sends, waits for none).
    std::string Ask(const std::string& command, int timeoutMs = 60000)
    {
        const std::string text = command + "\n";
        if (write(m_to, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return {};
        std::string reply;
        while (timeoutMs > 0) {
            pollfd p{m_from, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                return {};
            char c = 0;
            if (read(m_from, &c, 1) != 1)
                return {};
            if (c == '\n')
                return reply;
            reply += c;
        }
        return {};
    }

private:
    [[noreturn]] static void Run(const Replies& answer, int in, int out)
    {
        FILE* commands = fdopen(in, "r");
        char line[128];
        while (commands != nullptr && std::fgets(line, sizeof line, commands) != nullptr) {
            const std::string command(line, strcspn(line, "\n"));
            if (command == "quit")
                break;
            const std::string reply = answer(command) + "\n";
            if (write(out, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                break;
        }
        while (sInitCount.load() > 0)
            C_Finalize(nullptr);
        _exit(0);
    }

    pid_t m_pid = -1;
    testkit::ChildGuard m_guard;
    int m_to = -1;
    int m_from = -1;
};

// Polls until done() holds; false after about 15 s.
inline bool WaitUntil(const std::function<bool()>& done)
{
    for (int i = 0; i < 300; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

} // namespace apitest
