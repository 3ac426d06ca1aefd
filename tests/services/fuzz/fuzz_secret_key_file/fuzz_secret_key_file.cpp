// Hostile key files against the secret-key file reader. Every input is a key file of the user
// (mode 0600); it is read into buffers of exactly their capacity (one of them left out), and the
// reader's promises are checked: a failure leaves every output wiped, a success gives lengths
// that fit and a flag of 0 or 1 from the first line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../FuzzScratch.h"
#include "services/EnvServices.h"

namespace {
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void ReadWith(const std::string& path, unsigned long capacity, bool skipSecond)
{
    unsigned char* buffers[3];
    for (auto& b : buffers) {
        b = new unsigned char[capacity ? capacity : 1];
        for (unsigned long i = 0; i < capacity; ++i)
            b[i] = 0xEE;
    }
    unsigned char* keys[3] = {buffers[0], skipSecond ? nullptr : buffers[1], buffers[2]};
    unsigned long lengths[3] = {99, 99, 99};
    bool flag = true;
    const bool ok =
        NSEnvServices::ReadSecreteKeyFromFile(path.c_str(), flag, keys, lengths, capacity);
    for (int k = 0; k < 3; ++k) {
        Check(lengths[k] <= capacity);
        if (!ok) {
            Check(lengths[k] == 0);
            for (unsigned long i = 0; keys[k] && i < capacity; ++i)
                Check(keys[k][i] == 0);
        }
    }
    Check(ok || !flag);
    for (auto& b : buffers)
        delete[] b;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzzscratch::Scratch().path() + "/keys.txt";
    fuzzscratch::WriteInput(path, data, size);
    ReadWith(path, 16, false);
    ReadWith(path, 24, true);
    ReadWith(path, 0, false);
    return 0;
}
