/*
 * Builds each path anew from the current root, so a changed root takes effect at the next call.
 * The root is the compiled-in prefix unless a test root has been set; one mutex guards that
 * string, and a separate atomic number tells callers that keep a path when to build it again.
 */
#include "services/ZetPaths.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#ifndef ZET_PATH_ROOT
#define ZET_PATH_ROOT ""
#endif

namespace {

// The fork handlers are registered once, at the first call.
std::mutex& RootMutex()
{
    static std::mutex m;
    // Held across a fork, so that the child never inherits it taken by another thread.
    static const int forkHandlers =
        pthread_atfork([] { m.lock(); }, [] { m.unlock(); }, [] { m.unlock(); });
    (void)forkHandlers;
    return m;
}

std::string& TestRoot()
{
    static std::string root;
    return root;
}

std::atomic<unsigned long> g_rootGeneration{0};

bool BuiltWithRoot()
{
    return ZET_PATH_ROOT[0] != '\0';
}

} // namespace

namespace ZetPaths {

// The copy is made while the lock is held, so a caller never sees a root half replaced.
std::string Root()
{
    std::lock_guard<std::mutex> hold(RootMutex());
    if (!TestRoot().empty())
        return TestRoot();
    return ZET_PATH_ROOT;
}

std::string LogFile()
{
    return Root() + "/tmp/log.txt";
}
std::string AsciiTraceFile()
{
    return Root() + "/tmp/ascii.txt";
}
std::string IpcDir()
{
    char uid[32];
    snprintf(uid, sizeof uid, "%lu", static_cast<unsigned long>(geteuid()));
    return Root() + "/tmp/.zetp11-" + uid;
}
std::string LibDir()
{
    return Root() + "/usr/local/lib";
}
std::string LibFile(const char* fileName)
{
    return LibDir() + "/" + fileName;
}
std::string EtcDir()
{
    return Root() + "/etc";
}
std::string EtcFile(const char* fileName)
{
    return EtcDir() + "/" + fileName;
}

bool SetRootForTests(const std::string& root)
{
    if (!BuiltWithRoot())
        return false;
    std::lock_guard<std::mutex> hold(RootMutex());
    TestRoot() = root;
    // Raised after the new root is stored: a caller that sees the new number and then asks for the
    // root cannot get the old one.
    g_rootGeneration.fetch_add(1);
    return true;
}

unsigned long RootGeneration()
{
    return g_rootGeneration.load();
}

void PrepareParentFolders(const std::string& path)
{
    if (!BuiltWithRoot())
        return;
    const std::string root = Root();
    // The slash test keeps a root /b/t from matching /b/tx/file.
    if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/')
        return;
    const std::string::size_type lastSlash = path.rfind('/');
    if (lastSlash == std::string::npos || lastSlash < root.size())
        return;
    // The root itself and each folder below it, down to the folder of path.
    std::string::size_type pos = root.size();
    // With root /b/t and path /b/t/tmp/log.txt this makes /b/t, then /b/t/tmp, and stops at the
    // last slash.
    while (true) {
        const std::string::size_type next = path.find('/', pos + 1);
        const std::string folder = path.substr(0, pos);
        if (!folder.empty() && mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return;
        if (next == std::string::npos || pos >= lastSlash)
            break;
        pos = next;
    }
}

} // namespace ZetPaths
