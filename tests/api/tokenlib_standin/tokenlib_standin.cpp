// A stand-in card-OS token library for the tests of C_CheckIfATRSupported and GetTheLib: it
// claims the card of every reader whose name begins with "Accept", and records the pointers of
// each SetGlobals call for the test to read.
#include <cstring>

extern "C" {

struct StandinGlobals {
    int calls;
    const void* logger;
    const void* debugLogger;
    const void* loggerPid;
    const void* collections;
};

__attribute__((visibility("default")))
StandinGlobals g_standinGlobals = {0, nullptr, nullptr, nullptr, nullptr};

__attribute__((visibility("default"))) int CardIsSupportedByLib(unsigned char* readerName, void*,
                                                                void*, void*)
{
    return readerName != nullptr &&
                   std::strncmp(reinterpret_cast<const char*>(readerName), "Accept", 6) == 0
               ? 1
               : 0;
}

__attribute__((visibility("default"))) void SetGlobals(void* logger, void* debugLogger,
                                                       void* loggerPid, void* collections)
{
    ++g_standinGlobals.calls;
    g_standinGlobals.logger = logger;
    g_standinGlobals.debugLogger = debugLogger;
    g_standinGlobals.loggerPid = loggerPid;
    g_standinGlobals.collections = collections;
}
}
