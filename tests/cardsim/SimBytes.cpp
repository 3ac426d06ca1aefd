/*
 * Writes and reads BER-TLV byte strings: tlv builds on putBerLength, and parseTlvs turns such
 * bytes back into a list that findTlv searches. Parsing is flat, so a template's value comes out
 * as raw bytes and needs a parseTlvs call of its own.
 */
#include "SimBytes.h"

#include <string.h>

namespace cardsim {

void putBerLength(Bytes& out, size_t len)
{
    if (len < 128) {
        out.push_back(static_cast<uint8_t>(len));
    } else if (len < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(len));
    } else {
        out.push_back(0x82);
        put16(out, static_cast<unsigned>(len));
    }
}

Bytes tlv(unsigned tag, const Bytes& value)
{
    Bytes out;
    if (tag > 0xFF)
        out.push_back(static_cast<uint8_t>(tag >> 8));
    out.push_back(static_cast<uint8_t>(tag));
    putBerLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

std::optional<std::vector<Tlv>> parseTlvs(const Bytes& data)
{
    std::vector<Tlv> out;
    size_t i = 0;
    while (i < data.size()) {
        Tlv t;
        t.tag = data[i++];
        if ((t.tag & 0x1F) == 0x1F) {
            if (i >= data.size())
                return std::nullopt;
            // The first tag byte moves up, so 7F 49 becomes 0x7F49, the form tlv takes.
            t.tag = t.tag << 8 | data[i++];
        }
        if (i >= data.size())
            return std::nullopt;
        size_t len = data[i++];
        if (len == 0x81) {
            if (i + 1 > data.size())
                return std::nullopt;
            len = data[i++];
        } else if (len == 0x82) {
            if (i + 2 > data.size())
                return std::nullopt;
            len = be16(&data[i]);
            i += 2;
        } else if (len > 0x82) {
            return std::nullopt;
        }
        // i is at most data.size() here, so the subtraction can't wrap, as i + len might.
        if (len > data.size() - i)
            return std::nullopt;
        t.value.assign(data.begin() + static_cast<std::ptrdiff_t>(i),
                       data.begin() + static_cast<std::ptrdiff_t>(i + len));
        i += len;
        out.push_back(std::move(t));
    }
    return out;
}

// The result points into list, so it holds only while list lives and isn't changed.
const Tlv* findTlv(const std::vector<Tlv>& list, unsigned tag)
{
    for (const auto& t : list)
        if (t.tag == tag)
            return &t;
    return nullptr;
}

void wipe(Bytes& b)
{
    // Zeroing comes before clear(), which sets the size to 0 but leaves the bytes in memory.
    if (!b.empty())
        explicit_bzero(b.data(), b.size());
    b.clear();
}

} // namespace cardsim
