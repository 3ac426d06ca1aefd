#pragma once
// Looks up one BER object in a card's answer, for tests and the demo client: header only, so a
// program that links nothing of the library can use it too.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cardtest {

// The value of the first object tagged `tag` in `data` (one- or two-byte tags, 81/82 lengths);
// empty when absent or when the data ends inside an object.
inline std::vector<uint8_t> FindBer(const std::vector<uint8_t>& data, unsigned tag)
{
    for (std::size_t i = 0; i < data.size();) {
        unsigned t = data[i++];
        if ((t & 0x1F) == 0x1F && i < data.size())
            t = t << 8 | data[i++];
        if (i >= data.size())
            break;
        std::size_t n = data[i++];
        if (n == 0x81 && i < data.size()) {
            n = data[i++];
        } else if (n == 0x82 && i + 1 < data.size()) {
            n = static_cast<std::size_t>(data[i]) << 8 | data[i + 1];
            i += 2;
        }
        if (i + n > data.size())
            break;
        if (t == tag)
            return std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(i),
                                        data.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
    }
    return {};
}

} // namespace cardtest
