#pragma once
// Hexadecimal text and bytes for every test and test tool: "00 A4 04 00" to bytes and back.
// Header only, so tests and tools that link no test kit can use it.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// "00 A4 04 00", "00A40400" or "00:a4:04:00" -> bytes. Digits of either case; blanks, tabs, line
// ends, ':' and ',' separate groups. Throws std::invalid_argument on any other character and on a
// group of an odd number of digits, so that a mistyped fixture or a damaged card image is refused
// instead of read as other bytes.
inline std::vector<uint8_t> hexBytes(const std::string& text)
{
    std::vector<uint8_t> out;
    int high = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9') {
            v = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            v = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'F') {
            v = ch - 'A' + 10;
        } else if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == ':' || ch == ',') {
            if (high >= 0)
                throw std::invalid_argument("hex text: a group of an odd number of digits");
            continue;
        } else {
            throw std::invalid_argument("hex text: not a hex digit");
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("hex text: an odd number of digits");
    return out;
}

// How hexString writes bytes. The default is the form of APDUs and card data, "00 A4 04 00";
// kDigestHex is the form of digests and the standards' test vectors, "00a40400".
struct HexForm {
    const char* separator = " ";
    bool lowerCase = false;
};
inline constexpr HexForm kDigestHex{"", true};

inline std::string hexString(const uint8_t* bytes, std::size_t n, HexForm form = {})
{
    const char* digits = form.lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string s;
    // Room for a separator after every byte, so that one appended by the caller fits too.
    s.reserve(n * (2 + std::char_traits<char>::length(form.separator)));
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            s += form.separator;
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

inline std::string hexString(const std::vector<uint8_t>& bytes, HexForm form = {})
{
    return hexString(bytes.data(), bytes.size(), form);
}
