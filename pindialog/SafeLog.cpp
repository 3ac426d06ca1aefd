#include "SafeLog.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Nobody but the effective user or root can rename, remove or replace what a folder holds: it
// is the user's or root's and neither group nor others may write it, or it is a sticky folder of
// root's such as /tmp (others may add names there, never rename or remove the user's). The same
// rule as the token library's loader applies to the folders above a library it loads.
bool OnlyOwnerCanChangeEntries(const struct stat& st)
{
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()))
        return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
}

// The folder that holds the file, opened without following a link in its last component, and
// only when nobody else can change its entries (see above).
int OpenSafeFolder(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !OnlyOwnerCanChangeEntries(st)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool WriteWhole(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

namespace ZetSafeLog {

void AppendLine(const char* path, const char* message)
{
    if (path == nullptr || message == nullptr)
        return;
    const std::string file(path);
    const std::string::size_type slash = file.rfind('/');
    if (slash == std::string::npos || slash + 1 == file.size())
        return;
    Fd folder(OpenSafeFolder(slash == 0 ? std::string("/") : file.substr(0, slash)));
    if (folder.get() < 0)
        return;
    // No O_CREAT: a missing file stays missing. O_NONBLOCK: a FIFO must not stall the caller.
    Fd log(openat(folder.get(), file.c_str() + slash + 1,
                  O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (log.get() < 0)
        return;
    struct stat st;
    if (fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1 || fchmod(log.get(), 0600) != 0)
        return;
    const QByteArray line = (QDateTime::currentDateTime().toString(Qt::TextDate) +
                             QLatin1Char(' ') + QString::fromUtf8(message) + QLatin1Char('\n'))
                                .toUtf8();
    WriteWhole(log.get(), line.constData(), static_cast<size_t>(line.size()));
}

} // namespace ZetSafeLog
