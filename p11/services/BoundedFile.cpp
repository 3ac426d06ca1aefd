#include "services/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace OSServices {

bool ReadBoundedFd(int fd, std::size_t maxSize, WipedBytes& content)
{
    content.clear();
    // Room for one byte past the bound, so that a file that outgrew it is seen. The first buffer
    // holds what the file's size promises (and the end-of-file read after it), so that a small
    // file costs a small buffer; it grows when the file turns out longer.
    const std::size_t limit = maxSize + 1;
    std::size_t first = 256;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
        static_cast<unsigned long long>(st.st_size) < limit)
        first += static_cast<std::size_t>(st.st_size);
    if (first > limit)
        first = limit;
    std::size_t got = 0;
    content.resize(first);
    for (;;) {
        if (got == content.size()) {
            if (content.size() == limit)
                break;
            content.resize(content.size() * 2 < limit ? content.size() * 2 : limit);
        }
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            content.clear();
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > maxSize) {
        content.clear();
        return false;
    }
    content.resize(got);
    return true;
}

bool IsRootSetting(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ReadSettingsFile(const char* path, std::size_t maxSize, WipedBytes& content)
{
    return ReadBoundedFile(path, BoundedFileRules{maxSize, false, true}, content);
}

bool ReadBoundedFile(const char* path, const BoundedFileRules& rules, WipedBytes& content)
{
    content.clear();
    if (path == nullptr)
        return false;
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<unsigned long long>(st.st_size) <= rules.maxSize;
    if (ok && rules.trustedOwner)
        ok = (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
    if (ok && rules.rootOnly)
        ok = IsRootSetting(st);
    if (ok)
        ok = ReadBoundedFd(fd, rules.maxSize, content);
    ::close(fd);
    if (!ok)
        content.clear();
    return ok;
}

} // namespace OSServices
