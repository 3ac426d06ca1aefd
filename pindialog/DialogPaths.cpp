/*
 * Joins the compile-time root and an absolute path by plain concatenation, so with a root of /r
 * the log is /r/media/korvel/DATA/zetPinDialog.log.
 */
#include "DialogPaths.h"

#ifndef ZET_PATH_ROOT
#define ZET_PATH_ROOT ""
#endif

namespace ZetDialogPaths {

std::string Root()
{
    return ZET_PATH_ROOT;
}

std::string Below(const char* path)
{
    return Root() + path;
}

std::string TranslationDir()
{
#ifdef ZET_PINDIALOG_TOOL_BUILD
    return Below("/etc/Korvel/qm");
#else
    return Below("/bin");
#endif
}

std::string DialogLogFile()
{
    return Below("/media/korvel/DATA/zetPinDialog.log");
}

} // namespace ZetDialogPaths
