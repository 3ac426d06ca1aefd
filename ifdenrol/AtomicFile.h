// Reading and atomically replacing the file that pcscd trusts.
//
// The path is resolved once; from there on the file is reached only through a descriptor of
// its folder, opened component by component without following links, so that a folder swapped
// for a link during the run cannot redirect the read or the write to another file. As root,
// the file and every folder on its resolved path must be root's and not writable by group or
// others: otherwise another user could change what root reads or where root writes.
#pragma once

#include <sys/stat.h>

#include <string>

namespace ifdenrol {

// A file descriptor closed when it goes.
class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() { Close(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }
    void Reset(int fd)
    {
        Close();
        m_fd = fd;
    }
    // False when close() reported an error (for a written file: the data may be lost).
    bool Close();

private:
    int m_fd;
};

enum class ReadResult {
    kRead,
    kNotFound, // missing, not a regular file, a link swapped in, or not readable
    kUnsafe    // as root: the file or a folder on its path can be changed by another user
};

class CPlistFile {
public:
    // Resolves links in path, opens the folders of the resolved path one by one and reads the
    // whole regular file.
    ReadResult Read(const std::string& path);
    const std::string& Content() const { return m_content; }

    // Writes content to a new file in the same folder with the old mode and owner, flushes it
    // to disk and renames it over the file, so that readers see the old or the new file, never
    // a partial one. On failure the old file is left as it was and the new one removed.
    bool Replace(const std::string& content) const;

private:
    CFd m_folder;          // the folder that holds the file, opened without following links
    std::string m_name;    // the file's name in that folder
    struct stat m_info {}; // the file as it was read
    std::string m_content;
};

#ifdef IFDENROL_TEST_HOOKS
// Only in the test build of the program: called at the named step ("resolved": the path is
// resolved and nothing is open yet; "read": the file is read and nothing is written yet), so
// that a test can change the file system at exactly that point.
void TestHook(const char* step);
#define IFDENROL_HOOK(step) TestHook(step)
#else
#define IFDENROL_HOOK(step) ((void)0)
#endif

} // namespace ifdenrol
