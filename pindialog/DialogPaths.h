#pragma once
// The fixed paths of the dialog library and of the PIN tool's build of it. Every one of them lies
// below the build's path root (the compile definition ZET_PATH_ROOT, empty for an installed build),
// like the token library's own fixed paths; nothing at run time can move them.
#include <string>

namespace ZetDialogPaths {

// The path root of this build ("" for the machine's own paths).
std::string Root();
// path (an absolute path such as "/tmp/x.log") below the path root.
std::string Below(const char* path);
// Folder of the translation file: "/bin", in the tool's build "/etc/Korvel/qm".
std::string TranslationDir();
// The dialog log, written only when it already exists.
std::string DialogLogFile();

} // namespace ZetDialogPaths
