#pragma once
// The scratch folder of the services fuzz targets: one private folder (mode 0700) per run, made
// once, with the file that each input is written to. Removed when the fuzzer exits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzscratch {

class Folder {
public:
    Folder()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zetfuzz-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            std::abort();
        m_path = pattern;
    }
    ~Folder() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The process's scratch folder.
inline const Folder& Scratch()
{
    static Folder folder;
    return folder;
}

// Replaces the file at path with the bytes (mode 0600). The old file is removed rather than
// truncated: ext4 flushes a file that is truncated and written again, which would slow every
// input down to a disk write.
inline void WriteInput(const std::string& path, const uint8_t* data, std::size_t size)
{
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0)
            std::abort();
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    close(fd);
}

} // namespace fuzzscratch
