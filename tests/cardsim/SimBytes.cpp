#include "SimBytes.h"

#include <cstring>
#include <stdexcept>
#include <string.h>

namespace cardsim {

Bytes fromHex(const std::string& hex)
{
    Bytes out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ' || c == ':' || c == '\n' || c == '\t' || c == ',') {
            if (hi >= 0)
                throw std::invalid_argument("odd hex digit group");
            continue;
        } else {
            throw std::invalid_argument("bad hex digit");
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0)
        throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string toHex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        if (i)
            s.push_back(' ');
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

std::string toHex(const Bytes& b)
{
    return toHex(b.data(), b.size());
}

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
        if (len > data.size() - i)
            return std::nullopt;
        t.value.assign(data.begin() + static_cast<std::ptrdiff_t>(i),
                       data.begin() + static_cast<std::ptrdiff_t>(i + len));
        i += len;
        out.push_back(std::move(t));
    }
    return out;
}

const Tlv* findTlv(const std::vector<Tlv>& list, unsigned tag)
{
    for (const auto& t : list)
        if (t.tag == tag)
            return &t;
    return nullptr;
}

void wipe(Bytes& b)
{
    if (!b.empty())
        explicit_bzero(b.data(), b.size());
    b.clear();
}

} // namespace cardsim
