#pragma once
// The one place that knows the library's fixed file-system paths. Every path lies below a root
// prefix, the compile definition ZET_PATH_ROOT. This file is compiled twice: for libZETP11 with
// the build's ZET_PATH_ROOT ("" by default: the real /tmp, /etc, /usr/local/lib), and for the
// test programs with a folder of the build tree.
#include <string>

namespace ZetPaths {

std::string Root();           // ZET_PATH_ROOT, or the test root (below)
std::string LogFile();        // <root>/tmp/log.txt, the trace log
std::string AsciiTraceFile(); // <root>/tmp/ascii.txt, the text-conversion trace
std::string IpcDir();         // <root>/tmp/.zetp11-<euid>, key files of locks and segments
std::string LibDir();         // <root>/usr/local/lib, libraries loaded at run time
std::string LibFile(const char* fileName); // LibDir() + "/" + fileName
std::string EtcDir();                      // <root>/etc, the ATR list files
std::string EtcFile(const char* fileName); // EtcDir() + "/" + fileName

// Builds with a non-empty root only (a release build refuses and answers false): every later
// path lies below root instead. Lets each test work in a folder of its own. Not exported from
// libZETP11.so (hidden visibility).
bool SetRootForTests(const std::string& root);
// A number that changes whenever SetRootForTests changes the root: a path built from the root
// is still the same path while this number is (the trace log asks at every statement).
unsigned long RootGeneration();

// Builds with a non-empty root only: creates the missing folders between the root and the folder
// that holds path (mode 0755), so that a fresh test root looks like a machine's tree. Does
// nothing with an empty root or for a path outside the root.
void PrepareParentFolders(const std::string& path);

} // namespace ZetPaths
