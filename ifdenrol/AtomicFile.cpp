#include "AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <vector>

namespace ifdenrol {

namespace {

bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// As root: only root may change what this names, either its content or, for a folder, which
// files it holds. A root folder that others may write but that carries the sticky bit (/tmp)
// qualifies too: others may add names there but never rename or remove root's entries, and the
// next step checks the entry itself. Other users may run the program on their own files.
bool OnlyRootCanChange(const struct stat& info)
{
    if (::geteuid() != 0)
        return true;
    if (info.st_uid != 0)
        return false;
    if (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX))
        return true;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The components of an absolute path without "." or ".." (as realpath() gives it).
std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < path.size()) {
        const size_t slash = path.find('/', pos);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > pos)
            parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

std::string TempName(const std::string& name)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string temp = "." + name + ".";
    for (int i = 0; i < 8; ++i)
        temp += alphabet[random() % (sizeof(alphabet) - 1)];
    return temp;
}

} // namespace

bool CFd::Close()
{
    if (m_fd < 0)
        return true;
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc == 0;
}

ReadResult CPlistFile::Read(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return ReadResult::kNotFound;
    IFDENROL_HOOK("resolved");

    const std::vector<std::string> parts = Components(resolved);
    if (parts.empty())
        return ReadResult::kNotFound; // "/" itself
    // O_PATH: a folder needs only search permission to be walked through.
    m_folder.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (m_folder.Get() < 0 || ::fstat(m_folder.Get(), &info) != 0)
        return ReadResult::kNotFound;
    if (!OnlyRootCanChange(info))
        return ReadResult::kUnsafe;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // A link swapped in since the path was resolved is not followed: the open fails.
        const int next = ::openat(m_folder.Get(), parts[i].c_str(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        m_folder.Reset(next);
        if (next < 0 || ::fstat(next, &info) != 0)
            return ReadResult::kNotFound;
        if (!OnlyRootCanChange(info))
            return ReadResult::kUnsafe;
    }
    m_name = parts.back();

    // Non-blocking, so that a FIFO planted at the path cannot hang the open.
    CFd fd(::openat(m_folder.Get(), m_name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0 || ::fstat(fd.Get(), &m_info) != 0 || !S_ISREG(m_info.st_mode))
        return ReadResult::kNotFound;
    if (!OnlyRootCanChange(m_info))
        return ReadResult::kUnsafe;

    m_content.clear();
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadResult::kNotFound;
        if (n == 0)
            break;
        m_content.append(buf.data(), static_cast<size_t>(n));
    }
    IFDENROL_HOOK("read");
    return ReadResult::kRead;
}

bool CPlistFile::Replace(const std::string& content) const
{
    const int folder = m_folder.Get();
    std::string temp;
    CFd fd;
    for (int attempt = 0; attempt < 100 && fd.Get() < 0; ++attempt) {
        temp = TempName(m_name);
        fd.Reset(::openat(folder, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Get() < 0 && errno != EEXIST)
            return false;
    }
    if (fd.Get() < 0)
        return false;

    struct stat made {};
    bool ok = ::fstat(fd.Get(), &made) == 0;
    if (ok && (made.st_uid != m_info.st_uid || made.st_gid != m_info.st_gid))
        ok = ::fchown(fd.Get(), m_info.st_uid, m_info.st_gid) == 0;
    ok = ok && ::fchmod(fd.Get(), m_info.st_mode & 07777) == 0;
    ok = ok && WriteAll(fd.Get(), content);
    ok = ok && ::fsync(fd.Get()) == 0;
    ok = fd.Close() && ok;
    // The same folder descriptor as the read: the new file replaces the one that was read.
    ok = ok && ::renameat(folder, temp.c_str(), folder, m_name.c_str()) == 0;
    if (!ok) {
        ::unlinkat(folder, temp.c_str(), 0);
        return false;
    }

    // Make the rename itself durable; the new file is in place whether or not this succeeds.
    CFd sync(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync.Get() >= 0)
        ::fsync(sync.Get());
    return true;
}

} // namespace ifdenrol
