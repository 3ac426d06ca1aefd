#pragma once
// Helpers of the crypto tests: a reproducible random source and hex conversion.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace testutil {

using Bytes = std::vector<unsigned char>;

inline std::mt19937_64& Rng()
{
    static std::mt19937_64 rng(0x5a17c0de);
    return rng;
}

inline Bytes Random(size_t n)
{
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(Rng()());
    return b;
}

inline int RandomInt(int lo, int hi)
{ // inclusive
    return std::uniform_int_distribution<int>(lo, hi)(Rng());
}

inline Bytes FromHex(const std::string& h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

inline std::string Hex(const unsigned char* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::string Hex(const Bytes& b)
{
    return Hex(b.data(), b.size());
}

inline const char* C(const Bytes& b)
{
    return reinterpret_cast<const char*>(b.data());
}
inline char* C(Bytes& b)
{
    return reinterpret_cast<char*>(b.data());
}

} // namespace testutil
