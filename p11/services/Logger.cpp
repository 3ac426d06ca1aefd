#include "services/Logger.h"

#include "services/ZetPaths.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

CLogger* g_logger = nullptr;
CDebugLogger* g_debuglogger = nullptr;
CLoggerPID* g_loggerpid = nullptr;

namespace {

bool CopyName(const std::string& value, char** name, unsigned long* length)
{
    if (name == nullptr || length == nullptr)
        return true;
    *name = new char[value.size() + 1];
    std::memcpy(*name, value.c_str(), value.size() + 1);
    *length = value.size() + 1;
    return true;
}

const char kBanner[] = "\n\nSTART NEW SESSION\n\n\n";

// Set (for good) when the thread's streams below are gone: at a thread's end, and in the main
// thread before the static objects of the process are destroyed, whose destructors may still
// log. Trivially destructible, so it can still be read then.
thread_local bool t_streamsGone = false;

// The string streams a thread's statements format into, kept for the next statement: a new one
// builds its locale, which costs more than formatting a whole call line. A statement made while
// another is open (a value formatted by a function that logs) takes a second one. The text of a
// statement is never secret, so a stream is emptied, not wiped, before it is kept. Beside them,
// the stream a dropped statement writes into: it has no buffer, so it is bad for good and every
// insertion returns at once.
class CStatementStreams {
public:
    static constexpr std::size_t kKept = 4;

    CStatementStreams() noexcept : m_discard(nullptr)
    {
        try {
            m_free.reserve(kKept);
        } catch (...) {
        }
    }
    ~CStatementStreams()
    {
        t_streamsGone = true;
        for (std::ostringstream* s : m_free)
            delete s;
    }
    CStatementStreams(const CStatementStreams&) = delete;
    CStatementStreams& operator=(const CStatementStreams&) = delete;

    // An empty stream, or null when none can be had (the statement is then dropped).
    std::ostringstream* Take() noexcept
    {
        if (!m_free.empty()) {
            std::ostringstream* s = m_free.back();
            m_free.pop_back();
            return s;
        }
        return Fresh();
    }
    void Give(std::ostringstream* s) noexcept
    {
        try {
            s->str(std::string());
            s->clear();
            s->width(0);
            s->precision(6);
            if (m_free.size() < m_free.capacity()) {
                m_free.push_back(s);
                return;
            }
        } catch (...) {
        }
        delete s;
    }
    std::ostream& Discard() { return m_discard; }

    static std::ostringstream* Fresh() noexcept
    {
        try {
            return new std::ostringstream;
        } catch (...) {
            return nullptr;
        }
    }

private:
    std::vector<std::ostringstream*> m_free;
    std::ostream m_discard;
};

thread_local CStatementStreams t_streams;

// A stream of the thread's own, or once they are gone one made for the statement alone.
std::ostringstream* TakeStream() noexcept
{
    return t_streamsGone ? CStatementStreams::Fresh() : t_streams.Take();
}

void GiveStream(std::ostringstream* s) noexcept
{
    if (t_streamsGone)
        delete s;
    else
        t_streams.Give(s);
}

// A dropped statement's stream once the thread's own are gone and no other can be had: shared,
// but it has no buffer, so nothing is ever written through it.
std::ostream& LastDiscard()
{
    static std::ostream discard(nullptr);
    return discard;
}

} // namespace

namespace OSServices {

bool GetFileName(char** name, unsigned long* length)
{
    return CopyName(ZetPaths::LogFile(), name, length);
}

bool GetFileNameDebug(char** name, unsigned long* length)
{
    return CopyName(ZetPaths::LogFile(), name, length);
}

int OpenTraceFile(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return -1;
    ZetPaths::PrepareParentFolders(path);
    // O_NONBLOCK: a FIFO planted at the path must not stall the process in open().
    const int fd =
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        fchmod(fd, 0600) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

bool WriteWhole(int fd, const char* text, unsigned long length)
{
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text += n;
        length -= static_cast<unsigned long>(n);
    }
    return true;
}

} // namespace OSServices

// ---- CLogStatement ----

CLogStatement::CLogStatement(CLogger* owner) : m_owner(owner), m_os(nullptr)
{
    if (m_owner == nullptr) {
        // The thread's discarding stream; once it is gone, a stream of the statement's own,
        // made bad so that it drops everything too.
        if (t_streamsGone && (m_os = CStatementStreams::Fresh()) != nullptr)
            m_os->setstate(std::ios_base::badbit);
        return;
    }
    m_os = TakeStream();
    if (m_os == nullptr) {
        m_owner = nullptr; // without a buffer the statement is dropped
        return;
    }
    try {
        m_owner->LoadFormat(*m_os);
    } catch (...) {
        GiveStream(m_os);
        m_os = nullptr;
        m_owner = nullptr;
    }
}

CLogStatement::CLogStatement(CLogStatement&& other) noexcept
    : m_owner(other.m_owner), m_os(other.m_os)
{
    other.m_owner = nullptr;
    other.m_os = nullptr;
}

CLogStatement::~CLogStatement()
{
    if (m_os == nullptr)
        return;
    try {
        if (m_owner != nullptr)
            m_owner->Append(m_os->str(), m_os->flags(), m_os->fill());
    } catch (...) {
        // Logging never raises; a statement that cannot be assembled is dropped.
    }
    GiveStream(m_os);
}

std::ostream& CLogStatement::stream()
{
    if (m_os != nullptr)
        return *m_os;
    return t_streamsGone ? LastDiscard() : t_streams.Discard();
}

std::ostream& operator<<(CLogStatement&& s, std::ostream& (*manipulator)(std::ostream&))
{
    return manipulator(s.stream());
}
std::ostream& operator<<(CLogStatement& s, std::ostream& (*manipulator)(std::ostream&))
{
    return manipulator(s.stream());
}
std::ostream& operator<<(CLogStatement&& s, std::ios_base& (*manipulator)(std::ios_base&))
{
    manipulator(s.stream());
    return s.stream();
}
std::ostream& operator<<(CLogStatement& s, std::ios_base& (*manipulator)(std::ios_base&))
{
    manipulator(s.stream());
    return s.stream();
}

// ---- CLogger ----

CLogger::CLogger() : m_flags(std::ostringstream().flags())
{
    // Opening the log asks for the path root while the logger's lock is held, and a fork takes
    // the locks of the handlers in the reverse order of their registration: the path root's
    // handlers must be registered first (asking for the root does that), or a fork taken while
    // another thread reopens the log would hang.
    (void)ZetPaths::Root();
    static const int forkHandlers = pthread_atfork(ForkPrepare, ForkDone, ForkDone);
    (void)forkHandlers;
    if (TraceLog())
        Append(kBanner, m_flags, m_fill);
}

CLogger::~CLogger()
{
    std::lock_guard<std::mutex> hold(ms_mutex);
    Close();
    delete[] m_fileName;
    m_fileName = nullptr;
}

std::mutex CLogger::ms_mutex;

// Each thread that forks takes the log's lock in its own prepare handler and gives it back in its
// own parent or child handler: with several threads forking at once they take turns, and a
// logger deleted meanwhile is never touched (the lock is not the logger's).
void CLogger::ForkPrepare()
{
    ms_mutex.lock();
}

void CLogger::ForkDone()
{
    ms_mutex.unlock();
}

void CLogger::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_open = false;
}

bool CLogger::TraceLog()
{
    try {
        return TraceLogChecked();
    } catch (...) {
        return false; // logging never raises; without memory the statement is dropped
    }
}

bool CLogger::TraceLogChecked()
{
    // The name is built from the path root only: while the root is the one the open file was
    // checked against, the fresh name would be the stored one.
    const unsigned long generation = ZetPaths::RootGeneration();
    {
        std::lock_guard<std::mutex> hold(ms_mutex);
        if (m_open && m_fileName != nullptr && m_rootGeneration == generation)
            return true;
    }
    char* fresh = nullptr;
    unsigned long length = 0;
    OSServices::GetFileName(&fresh, &length);

    std::lock_guard<std::mutex> hold(ms_mutex);
    if (fresh == nullptr || length <= 1) {
        delete[] fresh;
        Close();
        delete[] m_fileName;
        m_fileName = nullptr;
        return false;
    }
    if (m_open && m_fileName != nullptr && std::strcmp(m_fileName, fresh) == 0) {
        delete[] fresh;
        m_rootGeneration = generation;
        return true;
    }
    Close();
    delete[] m_fileName;
    m_fileName = fresh;
    m_fd = OSServices::OpenTraceFile(m_fileName);
    m_open = m_fd >= 0;
    m_rootGeneration = generation;
    return m_open;
}

CLogStatement CLogger::operator<<(CLoggerPID&)
{
    return CLogStatement(TraceLog() ? this : nullptr);
}

CLogStatement CLogger::operator<<(const CLoggerPID&)
{
    return CLogStatement(TraceLog() ? this : nullptr);
}

void CLogger::LoadFormat(std::ostream& os)
{
    std::lock_guard<std::mutex> hold(ms_mutex);
    os.flags(m_flags);
    os.fill(m_fill);
}

void CLogger::Append(const std::string& text, std::ios_base::fmtflags flags, char fill)
{
    std::lock_guard<std::mutex> hold(ms_mutex);
    m_flags = flags;
    m_fill = fill;
    if (m_open && !text.empty())
        OSServices::WriteWhole(m_fd, text.data(), text.size());
}

// ---- CDebugLogger ----

CLogStatement CDebugLogger::operator<<(CLoggerPID&)
{
    return CLogStatement(nullptr);
}

CLogStatement CDebugLogger::operator<<(const CLoggerPID&)
{
    return CLogStatement(nullptr);
}

CLogStatement CDebugLogger::operator<<(int)
{
    return CLogStatement(nullptr);
}

CLogStatement CDebugLogger::operator<<(const void*)
{
    return CLogStatement(nullptr);
}
