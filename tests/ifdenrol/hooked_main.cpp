// The test build of ifdenrol: ifdenrol_hooked HOOK VENDOR_ID PRODUCT_ID FRIENDLY_NAME INFO_PLIST
// runs the program on the last four arguments and, at each step the program announces, runs
// the executable HOOK with the step's name as its only argument and waits for it. A test swaps
// folders from there at a fixed point of the run instead of racing against it.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "AtomicFile.h"
#include "Enrol.h"

namespace {
const char* g_hook = nullptr;
}

void ifdenrol::TestHook(const char* step)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(g_hook, g_hook, step, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "hook failed at step %s\n", step);
        std::exit(3);
    }
}

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s HOOK ARGS...\n", argv[0]);
        return 2;
    }
    g_hook = argv[1];
    std::vector<char*> args{argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    return ifdenrol::Run(static_cast<int>(args.size()) - 1, args.data());
}
