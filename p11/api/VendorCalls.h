#pragma once
// The token libraries that C_CheckIfATRSupported and GetTheLib consult, and the release of the
// loggers that GetTheLib handed to them.
#include <string>
#include <vector>

namespace ZetApi {

// The token libraries in the order they are asked: by default libZetdravoToken.so, then
// libNimbaToken.so, in the library folder of the build's path root.
std::vector<std::string> TokenLibraryPaths();
// Replaces the list (an empty list restores the default). Only test programs call it: no
// environment variable or user file changes which code this library loads.
void SetTokenLibraryPathsForTests(const std::vector<std::string>& paths);

// Hands null loggers and a null handle space to every token library that GetTheLib gave this
// library's loggers to (C_Finalize is about to delete them). Never throws.
void ReleaseTokenLibraryGlobals() noexcept;

} // namespace ZetApi
