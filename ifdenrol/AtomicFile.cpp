#include "AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace ifdenrol {

namespace {

class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() { Close(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }
    bool Close()
    {
        if (m_fd < 0)
            return true;
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc == 0;
    }

private:
    int m_fd;
};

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

std::string DirName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool ReadRegularFile(const std::string& path, FileState& state, std::string& content)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return false;
    state.path = resolved;

    // Non-blocking, so that a FIFO planted at the path cannot hang the open.
    CFd fd(::open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0 || ::fstat(fd.Get(), &state.info) != 0 || !S_ISREG(state.info.st_mode))
        return false;

    content.clear();
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        content.append(buf.data(), static_cast<size_t>(n));
    }
}

bool ReplaceFile(const FileState& state, const std::string& content)
{
    const std::string dir = DirName(state.path);
    std::string temp = dir + "/." + BaseName(state.path) + ".XXXXXX";
    CFd fd(::mkostemp(&temp[0], O_CLOEXEC));
    if (fd.Get() < 0)
        return false;

    struct stat made {};
    bool ok = ::fstat(fd.Get(), &made) == 0;
    if (ok && (made.st_uid != state.info.st_uid || made.st_gid != state.info.st_gid))
        ok = ::fchown(fd.Get(), state.info.st_uid, state.info.st_gid) == 0;
    ok = ok && ::fchmod(fd.Get(), state.info.st_mode & 07777) == 0;
    ok = ok && WriteAll(fd.Get(), content);
    ok = ok && ::fsync(fd.Get()) == 0;
    ok = fd.Close() && ok;
    ok = ok && ::rename(temp.c_str(), state.path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }

    // Make the rename itself durable; the new file is in place whether or not this succeeds.
    CFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.Get() >= 0)
        ::fsync(dirFd.Get());
    return true;
}

} // namespace ifdenrol
