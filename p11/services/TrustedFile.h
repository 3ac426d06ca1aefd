#pragma once
// The one rule for a library file before it is loaded at run time: libZETP11 applies it to the
// dialog, biometric and token libraries, the PIN tool to libZETP11 itself. Header-only and on the
// C library alone, so that the tool, which links nothing of the token library, compiles the very
// same rule into itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ZetTrustedFile {

// Root or the effective user owns it and neither group nor others may write it. A folder above
// the one that holds the file may instead be a sticky folder of root's (/tmp): others may add
// names there but never rename or remove the entries of root or of the user.
inline bool OnlyOwnerCanChange(const struct stat& st, bool stickyRootFolderAllowed = false)
{
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return stickyRootFolderAllowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
           st.st_uid == 0;
}

// The folder part of an absolute path ("/" for a file in the root folder).
inline std::string FolderOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

inline bool TrustedFolder(const std::string& folder, bool stickyRootFolderAllowed)
{
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           OnlyOwnerCanChange(st, stickyRootFolderAllowed);
}

// The path of the library file to load for path, with every link resolved, when nobody but root
// or the effective user can have changed what it names; empty otherwise. path must be absolute
// (a load path never depends on the working folder). The resolved file must be a regular file,
// it and its folder owned by root or the user and writable by neither group nor others, every
// folder above likewise or a sticky folder of root's; the folder in which path itself names the
// file (where a link lies) must pass the same rule as the file's own folder. Loading the returned
// path, never path again, keeps the checked file the loaded one even if a link changes meanwhile.
inline std::string TrustedLibraryPath(const char* path)
{
    if (path == nullptr || path[0] != '/')
        return std::string();
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr)
        return std::string();
    const std::string real(resolved);
    std::free(resolved);
    struct stat st;
    if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !OnlyOwnerCanChange(st))
        return std::string();
    std::string folder = FolderOf(real);
    if (!TrustedFolder(folder, false))
        return std::string();
    while (folder != "/") {
        folder = FolderOf(folder);
        if (!TrustedFolder(folder, true))
            return std::string();
    }
    if (!TrustedFolder(FolderOf(path), false))
        return std::string();
    return real;
}

} // namespace ZetTrustedFile
