/* A stand-in for an outside token library, for the loading tests. It accepts the card in exactly
 * one reader (ZET_TEST_ACCEPTED_READER), names itself (ZET_TEST_LIB_NAME) and remembers the
 * logger it was given, so a test can see that the caller's loggers reach it. */
#include <string.h>

#define ZET_TEST_EXPORT __attribute__((visibility("default")))

static void* lastLogger;

ZET_TEST_EXPORT int CardIsSupportedByLib(unsigned char* reader, void* logger, void* debugLogger,
                                         void* tag)
{
    (void)debugLogger;
    (void)tag;
    lastLogger = logger;
    return reader != NULL && strcmp((const char*)reader, ZET_TEST_ACCEPTED_READER) == 0 ? 1 : 0;
}

ZET_TEST_EXPORT const char* ZetTestLibraryName(void)
{
    return ZET_TEST_LIB_NAME;
}

ZET_TEST_EXPORT void* ZetTestLastLogger(void)
{
    return lastLogger;
}
