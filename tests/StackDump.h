#pragma once
// Evidence of a hang for every test and test driver: before a watchdog kills a process that
// missed its bound, every thread's stack of that process (and of the processes it started) goes
// to stderr, so that a hang leaves what it waited for. gdb in batch mode attaches, prints
// "thread apply all bt" and detaches (eu-stack of elfutils when there is no gdb); the process runs
// on afterwards. Header only, so that programs that link no test kit can use it.
//
//   PrintStacks(pid, "missed its 60 s");         // the stacks only
//   KillWithStacks(pid, "missed its 60 s");      // the stacks, then SIGKILL to it and its children
//   WaitOrKillWithStacks(child, 30.0, &status);  // a bounded waitpid that ends so when it runs out
//   RunBounded({"prog", "arg"}, 30.0, output);    // a bounded popen: its wait status, or -1
//
// The shell drivers have the same in tests/stack_dump.sh.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace stackdump {

// The program's path when it is an executable file in one of PATH's folders; looked up before a
// fork, so that the child only calls exec.
inline std::string FindProgram(const char* name)
{
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr && path[0] != '\0' ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return {};
}

// A process's command line, blanks between the arguments ("?" once it is gone).
inline std::string CommandLine(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text.empty() ? "?" : text;
}

// The processes pid started, the ones they started, and so on: parents before their children.
inline std::vector<pid_t> Descendants(pid_t pid)
{
    std::vector<std::pair<pid_t, pid_t>> all; // (process, its parent)
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const pid_t p = static_cast<pid_t>(std::atol(entry->d_name));
            if (p <= 0)
                continue;
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            // "pid (name) state ppid ...": the name may hold blanks and parentheses.
            const size_t close = line.rfind(')');
            char state = 0;
            long parent = 0;
            if (close != std::string::npos &&
                std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2)
                all.emplace_back(p, static_cast<pid_t>(parent));
        }
        closedir(proc);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> parents{pid};
    for (size_t i = 0; i < parents.size(); ++i)
        for (const auto& e : all)
            if (e.second == parents[i] && e.first != pid) {
                out.push_back(e.first);
                parents.push_back(e.first);
            }
    return out;
}

// Every thread's stack of process pid on stderr, headed by why. The debugger gets at most
// boundSeconds (one that hangs itself is killed).
inline void PrintOneProcess(pid_t pid, const std::string& why, int boundSeconds)
{
    std::fprintf(stderr, "==== stacks of pid %d (%s)%s%s\n", static_cast<int>(pid),
                 CommandLine(pid).c_str(), why.empty() ? "" : ": ", why.c_str());
    std::fflush(stderr);
    const std::string gdb = FindProgram("gdb");
    const std::string euStack = gdb.empty() ? FindProgram("eu-stack") : std::string();
    if (gdb.empty() && euStack.empty()) {
        std::fprintf(stderr, "==== neither gdb nor eu-stack is installed: no stacks\n");
        return;
    }
    const std::string target = std::to_string(pid);
    std::vector<std::string> args;
    if (!gdb.empty())
        args = {gdb,
                "-nx",
                "-batch",
                "-iex",
                "set debuginfod enabled off",
                "-ex",
                "set print thread-events off",
                "-ex",
                "thread apply all bt",
                "-p",
                target};
    else
        args = {euStack, "-p", target};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // A process may show its own stacks: allow the debugger to attach to it.
    if (pid == getpid())
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const pid_t debugger = fork();
    if (debugger == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        close(STDIN_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (debugger < 0)
        return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(boundSeconds);
    int status = 0;
    while (waitpid(debugger, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(debugger, SIGKILL);
            waitpid(debugger, &status, 0);
            std::fprintf(stderr, "==== the debugger did not end within %d s\n", boundSeconds);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A debugger ended while attached may leave the process stopped.
    kill(pid, SIGCONT);
    std::fprintf(stderr, "==== end of the stacks of pid %d\n", static_cast<int>(pid));
    std::fflush(stderr);
}

// The stacks of pid and of every process it started.
inline void PrintStacks(pid_t pid, const std::string& why = {}, int boundSeconds = 120)
{
    const std::vector<pid_t> children = pid == getpid() ? std::vector<pid_t>() : Descendants(pid);
    PrintOneProcess(pid, why, boundSeconds);
    for (pid_t child : children)
        PrintOneProcess(child, "started by " + std::to_string(pid), boundSeconds);
}

// The stacks, then SIGKILL to pid and to every process it started; a child of the caller is
// reaped (*status, when given, is its wait status).
inline void KillWithStacks(pid_t pid, const std::string& why = {}, int* status = nullptr)
{
    const std::vector<pid_t> children = Descendants(pid);
    PrintStacks(pid, why);
    kill(pid, SIGKILL);
    for (pid_t child : children)
        kill(child, SIGKILL);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && status != nullptr)
        *status = st;
}

// Waits up to seconds for the child to end. True when it ended by itself (*status: its wait
// status); otherwise its stacks are printed under the heading why (by default "a child still ran
// after N s"), it is killed and reaped, and the answer is false.
inline bool WaitOrKillWithStacks(pid_t child, double seconds, int* status = nullptr,
                                 const std::string& why = {})
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int st = 0;
    for (;;) {
        const pid_t r = waitpid(child, &st, WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == child || r < 0) {
            if (status != nullptr)
                *status = st;
            return r == child;
        }
        if (std::chrono::steady_clock::now() > until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char bound[48];
    std::snprintf(bound, sizeof bound, "a child still ran after %.0f s", seconds);
    KillWithStacks(child, why.empty() ? std::string(bound) : why, status);
    return false;
}

// Runs the program (args[0], a path) with its standard output read into output and its standard
// error the caller's, for at most seconds. Its wait status when it ended by itself; -1 when it
// still ran: then its stacks were printed and it was killed.
inline int RunBounded(const std::vector<std::string>& args, double seconds, std::string& output)
{
    output.clear();
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2];
    if (args.empty() || pipe(out) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    if (child < 0) {
        close(out[0]);
        return -1;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool open = true;
    while (open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0)
            output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            open = false;
    }
    close(out[0]);
    const auto rest = std::chrono::duration<double>(until - std::chrono::steady_clock::now());
    int status = 0;
    char bound[48];
    std::snprintf(bound, sizeof bound, " still ran after %.0f s", seconds);
    if (!WaitOrKillWithStacks(child, rest.count() > 0 ? rest.count() : 0.0, &status,
                              args[0] + bound))
        return -1;
    return status;
}

} // namespace stackdump
