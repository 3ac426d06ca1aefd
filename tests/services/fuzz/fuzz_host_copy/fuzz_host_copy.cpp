// Host copies of card objects with hostile contents and names. An input is
//   capacity (2 bytes, big-endian) | scope (1) | number (2) | serial (16) | the copy's bytes
// (short inputs are padded with zeros). The bytes are put into the copy's file directly, as a
// tampered or truncated copy on disk would hold them, and read back into a buffer of exactly the
// capacity; then they are written and read through the host-copy functions and deleted. The read
// must give exactly the first min(capacity, size) bytes, the round trip the bytes themselves, and
// scopes without copies nothing at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../FuzzScratch.h"
#include "services/EnvServices.h"
#include "services/HostCopies.h"

namespace {
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// HOME is a private folder of the run, with copies on for the maker and public scopes; the mask
// is read once per process, so it is set before the first call.
bool Setup()
{
    const std::string home = fuzzscratch::Scratch().path() + "/home";
    Check(mkdir(home.c_str(), 0700) == 0);
    setenv("HOME", home.c_str(), 1);
    setenv("ZET_PKCS_CACHE_CERT", "3", 1);
    unsigned char serial[16] = {'S'};
    unsigned char byte = 0;
    NSEnvServices::WriteObjectToFile(2, serial, 0, &byte, 1); // makes the copies folder
    NSEnvServices::DeleteObjectFile(2, serial, 0);
    return true;
}

std::vector<unsigned char> Read(unsigned char scope, unsigned char* serial, unsigned short number,
                                unsigned short capacity)
{
    unsigned char* buffer = new unsigned char[capacity ? capacity : 1];
    unsigned short length = capacity;
    NSEnvServices::ReadObjectFromFile(scope, serial, number, buffer, &length);
    Check(length <= capacity);
    std::vector<unsigned char> out(buffer, buffer + length);
    delete[] buffer;
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = Setup();
    (void)ready;
    constexpr std::size_t kHeader = 2 + 1 + 2 + 16;
    unsigned char header[kHeader] = {};
    std::memcpy(header, data, size < kHeader ? size : kHeader);
    const unsigned short capacity = static_cast<unsigned short>(header[0] << 8 | header[1]);
    const unsigned char scope = header[2];
    const unsigned short number = static_cast<unsigned short>(header[3] << 8 | header[4]);
    unsigned char* serial = header + 5;
    const uint8_t* bytes = size > kHeader ? data + kHeader : nullptr;
    const std::size_t count = size > kHeader ? size - kHeader : 0;
    if (count > 0xFFFF)
        return 0;

    char path[kHostCopyPathSize] = {};
    unsigned int length = 0;
    Check(GetFileName(scope, serial, number, path, length));
    Check(length < kHostCopyPathSize && std::strlen(path) == length);
    const std::string file(path, length);
    const std::string folder = fuzzscratch::Scratch().path() + "/home/.zet/certs/";
    Check(file.compare(0, folder.size(), folder) == 0);
    Check(file.find('/', folder.size()) == std::string::npos);

    fuzzscratch::WriteInput(file, bytes, count);
    const std::vector<unsigned char> got = Read(scope, serial, number, capacity);
    if (FilesUsed(scope)) {
        const std::size_t expected = count < capacity ? count : capacity;
        Check(got.size() == expected);
        Check(expected == 0 || std::memcmp(got.data(), bytes, expected) == 0);
    } else {
        Check(got.empty());
    }
    unlink(file.c_str());

    std::vector<unsigned char> copy(bytes, bytes + count);
    NSEnvServices::WriteObjectToFile(scope, serial, number, copy.data(),
                                     static_cast<unsigned short>(count));
    const std::vector<unsigned char> back = Read(scope, serial, number, 0xFFFF);
    Check(back == (FilesUsed(scope) ? copy : std::vector<unsigned char>()));
    NSEnvServices::DeleteObjectFile(scope, serial, number);
    struct stat st;
    Check(lstat(file.c_str(), &st) != 0);
    return 0;
}
