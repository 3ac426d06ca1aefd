// Reading and atomically replacing the file that pcscd trusts.
#pragma once

#include <sys/stat.h>

#include <string>

namespace ifdenrol {

struct FileState {
    std::string path; // the file itself, with every symbolic link resolved
    struct stat info {};
};

// Resolves links, then reads the whole regular file. False when it is missing, not a regular
// file or cannot be read.
bool ReadRegularFile(const std::string& path, FileState& state, std::string& content);

// Writes content to a new file beside state.path with the old mode and owner, flushes it to
// disk and renames it over state.path, so that readers see the old or the new file, never a
// partial one. On failure the old file is left as it was and the new one removed.
bool ReplaceFile(const FileState& state, const std::string& content);

} // namespace ifdenrol
