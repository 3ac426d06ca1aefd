#pragma once
// Hexadecimal text and bytes for every test: "00 A4 04 00" (blanks and other non-digits are
// skipped) to bytes and back (upper case, one blank between bytes). Header only, so tests that
// link no test kit can use it.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Throws std::invalid_argument when the digits do not make whole bytes.
inline std::vector<uint8_t> hexBytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    int nibbles = 0;
    uint8_t b = 0;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        b = static_cast<uint8_t>(b << 4 | v);
        if (++nibbles == 2) {
            out.push_back(b);
            nibbles = 0;
            b = 0;
        }
    }
    if (nibbles)
        throw std::invalid_argument("odd hex string");
    return out;
}

inline std::string hexString(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}
