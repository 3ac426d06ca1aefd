// Byte strings and BER-TLV helpers shared by the simulated card; hex text is HexText.h's
// (hexBytes, hexString), included here for every user of the simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HexText.h"

namespace cardsim {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes sub(const Bytes& b, size_t off, size_t n)
{
    if (off >= b.size())
        return {};
    if (n > b.size() - off)
        n = b.size() - off;
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(off),
                 b.begin() + static_cast<std::ptrdiff_t>(off + n));
}
inline uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void put16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Appends a BER length (1 byte below 128, 81 LL below 256, else 82 HH LL).
void putBerLength(Bytes& out, size_t len);
// tag ‖ BER length ‖ value (one- or two-byte tags: a tag above 0xFF is written high byte first).
Bytes tlv(unsigned tag, const Bytes& value);

struct Tlv {
    unsigned tag = 0;
    Bytes value;
};

// Parses a flat sequence of TLVs (tags of one byte, or two bytes when the low five bits of the
// first are all set, as 7F 49). Returns nothing when a length runs past the end.
std::optional<std::vector<Tlv>> parseTlvs(const Bytes& data);
// The first TLV with this tag in a flat sequence, or nothing.
const Tlv* findTlv(const std::vector<Tlv>& list, unsigned tag);

// Wipes a buffer that held a secret.
void wipe(Bytes& b);

} // namespace cardsim
