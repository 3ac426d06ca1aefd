// Hostile ATR list files against the list reader: every input is a list file, matched against a
// few ATRs of the usual shapes and one made of the input's own first bytes. The reader must
// neither read out of bounds nor loop, whatever the lines, tags, bytes and line ends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../FuzzScratch.h"
#include "services/ATRList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzzscratch::Scratch().path() + "/list.cfg";
    fuzzscratch::WriteInput(path, data, size);

    static const unsigned char kNimba[] = {0x3B, 0x02, 0x14, 0x50};
    static const unsigned char kMasked[] = {0x3B, 0x0F};
    static const unsigned char kOne[] = {0x00};
    static unsigned char longest[OSServices::kATRListMaxBytes + 1];
    for (std::size_t i = 0; i < sizeof longest; ++i)
        longest[i] = static_cast<unsigned char>(i);
    OSServices::IsATRInListFile(path.c_str(), kNimba, sizeof kNimba);
    OSServices::IsATRInListFile(path.c_str(), kMasked, sizeof kMasked);
    OSServices::IsATRInListFile(path.c_str(), kOne, sizeof kOne);
    OSServices::IsATRInListFile(path.c_str(), longest, OSServices::kATRListMaxBytes);
    OSServices::IsATRInListFile(path.c_str(), longest, sizeof longest);
    if (size > 0) {
        // In a buffer of exactly its length, so that a reader past the ATR's end is caught.
        const std::size_t n = size < 32 ? size : 32;
        unsigned char* own = new unsigned char[n];
        for (std::size_t i = 0; i < n; ++i)
            own[i] = data[i];
        OSServices::IsATRInListFile(path.c_str(), own, static_cast<long>(n));
        delete[] own;
    }
    return 0;
}
