#include "services/HostCopies.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/EnvServices.h"
#include "services/OSServices.h"

namespace {
constexpr unsigned char kScopePrivate = 1;
constexpr unsigned char kScopePublic = 2;
constexpr unsigned char kScopeMaker = 3;
constexpr unsigned int kIdentifierBytes = 16;

// Longest file name of a copy: "PRIVATE", the identifier and four digits, with a terminator.
constexpr unsigned int kNameSize = 7 + kIdentifierBytes + 4 + 1;

const char kCopiesFolder[] = "/.zet/certs";

bool IsIdentifierChar(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The copy's file name inside the copies folder (terminated); false for a null identifier.
bool BuildName(unsigned char scope, const unsigned char* identifier, unsigned short number,
               char (&name)[kNameSize], unsigned int& nameLength)
{
    if (!identifier)
        return false;
    const char* prefix = scope == kScopePrivate                            ? "PRIVATE"
                         : (scope == kScopePublic || scope == kScopeMaker) ? "PUBLIC"
                                                                           : "DS";
    unsigned int n = 0;
    for (const char* p = prefix; *p; ++p)
        name[n++] = *p;
    // The identifier comes from the card: only letters and digits may shape the file name.
    for (unsigned int i = 0; i < kIdentifierBytes; ++i)
        name[n++] = IsIdentifierChar(identifier[i]) ? static_cast<char>(identifier[i]) : '_';
    static const char kHex[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4)
        name[n++] = kHex[(number >> shift) & 0xF];
    name[n] = '\0';
    nameLength = n;
    return true;
}

// "$HOME/.zet/certs" (terminated) when HOME is set, not empty and the folder path leaves room
// for a file name in a kHostCopyPathSize buffer.
bool BuildFolder(char (&folder)[kHostCopyPathSize], unsigned int& folderLength)
{
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return false;
    std::size_t homeLength = std::strlen(home);
    std::size_t total = homeLength + sizeof kCopiesFolder - 1;
    if (total + 1 + (kNameSize - 1) + 1 > kHostCopyPathSize)
        return false;
    std::memcpy(folder, home, homeLength);
    std::memcpy(folder + homeLength, kCopiesFolder, sizeof kCopiesFolder);
    folderLength = static_cast<unsigned int>(total);
    return true;
}

// Scopes whose copies the mask switches on; the private scope never has copies.
bool CopiesOn(unsigned char scope)
{
    long mask = OSServices::GetPKCSRegistryValue();
    switch (scope) {
    case kScopeMaker:
        return (mask & 0x1) != 0;
    case kScopePublic:
        return (mask & 0x2) != 0;
    default:
        return false;
    }
}

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Opens the copies folder; with create, makes it (and ".zet") first, private to the user. The
// bound is checked before anything is created, so a HOME too long for the copies' paths gets no
// folders. -1 when copies are off or the folder cannot be opened safely (OSServices.h).
int OpenFolder(bool create)
{
    char folder[kHostCopyPathSize];
    unsigned int folderLength = 0;
    if (!BuildFolder(folder, folderLength))
        return -1;
    return OSServices::OpenCertsFolder(create);
}

bool WriteAll(int fd, const unsigned char* data, std::size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// A name for the new file next to the copy that no other writer (thread or process) picks.
void TemporaryName(const char* name, char (&temporary)[kNameSize + 32])
{
    static std::atomic<unsigned int> s_serial{0};
    unsigned int noise = 0;
    if (getrandom(&noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise))
        noise = 0;
    std::snprintf(temporary, sizeof temporary, ".%s.%x.%x.%x", name,
                  static_cast<unsigned>(::getpid()),
                  s_serial.fetch_add(1, std::memory_order_relaxed), noise);
}
} // namespace

bool GetFileName(unsigned char scope, unsigned char* identifier, unsigned short number, char* path,
                 unsigned int& length)
{
    length = 0;
    if (!path)
        return false;
    char folder[kHostCopyPathSize];
    unsigned int folderLength = 0;
    char name[kNameSize];
    unsigned int nameLength = 0;
    if (!BuildFolder(folder, folderLength) ||
        !BuildName(scope, identifier, number, name, nameLength))
        return false;
    std::memcpy(path, folder, folderLength);
    path[folderLength] = '/';
    std::memcpy(path + folderLength + 1, name, nameLength);
    length = folderLength + 1 + nameLength;
    return true;
}

bool FilesUsed(unsigned char scope)
{
    return CopiesOn(scope);
}

namespace NSEnvServices {
void ReadObjectFromFile(unsigned char scope, unsigned char* identifier, unsigned short number,
                        unsigned char* buffer, unsigned short* length)
{
    if (!length)
        return;
    unsigned short capacity = *length;
    *length = 0;
    char name[kNameSize];
    unsigned int nameLength = 0;
    if (!buffer || !CopiesOn(scope) || !BuildName(scope, identifier, number, name, nameLength))
        return;
    Fd folder(OpenFolder(false));
    if (folder.get() < 0)
        return;
    Fd file(::openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
        return;
    struct stat st;
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    unsigned short got = 0;
    while (got < capacity) {
        ssize_t n = ::read(file.get(), buffer + got, capacity - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        if (n == 0)
            break;
        got = static_cast<unsigned short>(got + n);
    }
    *length = got;
}

void WriteObjectToFile(unsigned char scope, unsigned char* identifier, unsigned short number,
                       unsigned char* data, unsigned short length)
{
    char name[kNameSize];
    unsigned int nameLength = 0;
    if ((!data && length > 0) || !CopiesOn(scope) ||
        !BuildName(scope, identifier, number, name, nameLength))
        return;
    Fd folder(OpenFolder(true));
    if (folder.get() < 0)
        return;
    char temporary[kNameSize + 32];
    TemporaryName(name, temporary);
    Fd file(::openat(folder.get(), temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600));
    if (file.get() < 0)
        return;
    bool written = WriteAll(file.get(), data, length);
    bool closed = ::close(file.release()) == 0;
    if (!written || !closed || ::renameat(folder.get(), temporary, folder.get(), name) != 0)
        ::unlinkat(folder.get(), temporary, 0);
}

void DeleteObjectFile(unsigned char scope, unsigned char* identifier, unsigned short number)
{
    char name[kNameSize];
    unsigned int nameLength = 0;
    if (!CopiesOn(scope) || !BuildName(scope, identifier, number, name, nameLength))
        return;
    Fd folder(OpenFolder(false));
    if (folder.get() < 0)
        return;
    ::unlinkat(folder.get(), name, 0);
}
} // namespace NSEnvServices
