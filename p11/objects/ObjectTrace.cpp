/*
 * Writes one prefixed line, or nothing while either logger pointer is null.
 */
#include "objects/ObjectTrace.h"

#include <ostream>

#include "services/Logger.h"

void ObjectTrace(const char* text)
{
    if (g_logger && g_loggerpid)
        *g_logger << *g_loggerpid << text << std::endl;
}
