#pragma once
// The trace log of the token library.
//
// A log statement is one full expression that starts with the process tag:
//
//   if (g_logger)
//       *g_logger << *g_loggerpid << "\n==> C_Sign - Start (hSession = " << std::hex << h << ")"
//                 << std::endl;
//
// `CLogger::operator<<(CLoggerPID&)` answers a `CLogStatement`, a temporary that gathers the
// insertions of the expression in memory; when the expression ends, the statement is appended to
// the log file with a single write, so lines of threads and processes never mix mid-line. After
// the first insertion the chain runs on a plain std::ostream&, so every manipulator works. To keep
// a statement across several expressions, name it: `CLogStatement s = *g_logger << *g_loggerpid;
// s.stream() << ...;` (written when s goes out of scope).
//
// The selected base sticks to the logger: once a statement selected std::hex, later numbers of
// every statement of the process are hexadecimal as well.
//
// The log is on only while the file can be opened safely: it is opened with O_NOFOLLOW, must be
// a regular file of the effective user with one link, and is kept at mode 0600 (set through the
// descriptor). Otherwise every statement is dropped; logging never raises.
//
// What a statement costs besides its one write: a statement of a log that is on formats into a
// buffer the thread reuses (building a string stream costs more than a short statement), and
// the log's name is built and compared only when the path root may have changed. A statement of
// a log that is off, or of the debug logger, formats nothing: its insertions go to a stream
// without a buffer, which drops them at once.
#include <ios>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

class CLogger;

// The process tag inserted first in every statement; it writes nothing.
class CLoggerPID {};

class CLogStatement {
public:
    CLogStatement(CLogStatement&& other) noexcept;
    CLogStatement(const CLogStatement&) = delete;
    CLogStatement& operator=(const CLogStatement&) = delete;
    CLogStatement& operator=(CLogStatement&&) = delete;
    ~CLogStatement(); // appends what was gathered (nothing when the log is off)

    std::ostream& stream();
    bool on() const { return m_owner != nullptr; }

private:
    friend class CLogger;
    friend class CDebugLogger;
    explicit CLogStatement(CLogger* owner); // null owner: a discarding statement

    CLogger* m_owner;
    // The buffer of a statement that is on; null for a dropped one (which writes into its
    // thread's discarding stream), except after the thread's streams are gone.
    std::ostringstream* m_os;
};

template <class T>
std::ostream& operator<<(CLogStatement&& s, const T& value)
{
    return s.stream() << value;
}
template <class T>
std::ostream& operator<<(CLogStatement& s, const T& value)
{
    return s.stream() << value;
}
std::ostream& operator<<(CLogStatement&& s, std::ostream& (*manipulator)(std::ostream&));
std::ostream& operator<<(CLogStatement& s, std::ostream& (*manipulator)(std::ostream&));
std::ostream& operator<<(CLogStatement&& s, std::ios_base& (*manipulator)(std::ios_base&));
std::ostream& operator<<(CLogStatement& s, std::ios_base& (*manipulator)(std::ios_base&));

class CLogger {
public:
    // Opens the log (when it can) and appends the "START NEW SESSION" banner.
    CLogger();
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    // True when logging is on; opens, reopens or closes the file as the log name asks.
    bool TraceLog();

    // Starts a statement (a discarding one while logging is off).
    CLogStatement operator<<(CLoggerPID& tag);
    CLogStatement operator<<(const CLoggerPID& tag);

private:
    friend class CLogStatement;
    bool TraceLogChecked();
    void Append(const std::string& text, std::ios_base::fmtflags flags, char fill);
    void Close();

    // Guards the fields below, of every logger; held only briefly. It lives as long as the
    // process, so that a fork handler never reaches a logger that another thread deletes.
    static std::mutex ms_mutex;
    int m_fd = -1;
    char* m_fileName = nullptr;
    bool m_open = false;
    unsigned long m_rootGeneration = 0; // ZetPaths::RootGeneration when m_fileName was checked
    std::ios_base::fmtflags m_flags;    // the sticky number format of the log stream
    char m_fill = ' ';

    void LoadFormat(std::ostream& os);
    // A fork must not copy the lock while another thread holds it: the child would hang in its
    // first statement.
    static void ForkPrepare();
    static void ForkDone();
};

// The debug logger: the same shape, always off; nothing written to it is ever stored.
class CDebugLogger {
public:
    CDebugLogger() = default;
    ~CDebugLogger() = default;
    CDebugLogger(const CDebugLogger&) = delete;
    CDebugLogger& operator=(const CDebugLogger&) = delete;

    bool TraceLog() { return false; }
    CLogStatement operator<<(CLoggerPID& tag);
    CLogStatement operator<<(const CLoggerPID& tag);
    CLogStatement operator<<(int value);
    CLogStatement operator<<(const void* value);
};

// Created by C_Initialize, deleted by the last C_Finalize; null meanwhile (nothing is logged).
extern CLogger* g_logger;
extern CDebugLogger* g_debuglogger;
extern CLoggerPID* g_loggerpid;

namespace OSServices {

// A new[] copy of the trace log's name and its length with the terminator; always true.
bool GetFileName(char** name, unsigned long* length);
// The same for the debug log's name (unused: the debug log never opens).
bool GetFileNameDebug(char** name, unsigned long* length);

// Opens path for appending the way every trace file of the library is opened: created 0600
// if missing, never through a symbolic link, close-on-exec; then it must be a regular file of
// the effective user with one link, and its mode is set to 0600 through the descriptor.
// Returns the descriptor, or -1 when any of this fails.
int OpenTraceFile(const char* path);

// Writes all of text to fd (one write unless the kernel splits it); false on an error.
bool WriteWhole(int fd, const char* text, unsigned long length);

} // namespace OSServices
