#pragma once
// Reading small files that someone else may have planted: the whole file into a self-wiping
// buffer, never through a link in the last component, never blocking on a FIFO or a device, and
// never more than a fixed bound, so that a hostile file can neither hang nor flood its reader.
#include <sys/stat.h>

#include <cstddef>

#include "services/WipedBytes.h"

namespace OSServices {

struct BoundedFileRules {
    std::size_t maxSize; // a larger file is refused without being read
    // The effective user or root owns the file and neither group nor others may write it.
    bool trustedOwner;
    // Root owns the file and neither group nor others may write it (IsRootSetting).
    bool rootOnly = false;
};

// Reads the whole regular file at path into content. The file is opened with O_NOFOLLOW,
// O_NONBLOCK and O_CLOEXEC; anything but a regular file, a file larger than rules.maxSize (also
// one that grows past it while it is read) or one that breaks the owner rule gives false with
// content empty.
bool ReadBoundedFile(const char* path, const BoundedFileRules& rules, WipedBytes& content);

// The rule for the settings files of the fixed configuration folder (the ATR lists, the token
// libraries, the transport codes): a regular file of root's that neither group nor others may
// write. They choose which cards are this library's and what is presented to them, so no user
// but root may have written them.
bool IsRootSetting(const struct stat& st);

// ReadBoundedFile of a settings file of the configuration folder under IsRootSetting.
bool ReadSettingsFile(const char* path, std::size_t maxSize, WipedBytes& content);

// The same read from a file already open (from its current position to its end); the caller
// checked what the file is. False with content empty on a read error or past maxSize.
bool ReadBoundedFd(int fd, std::size_t maxSize, WipedBytes& content);

} // namespace OSServices
