#pragma once
// Helpers of the crypto tests: a reproducible random source; hex text is HexText.h's, digests
// and test vectors written in its kDigestHex form.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "HexText.h"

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

inline const char* C(const Bytes& b)
{
    return reinterpret_cast<const char*>(b.data());
}
inline char* C(Bytes& b)
{
    return reinterpret_cast<char*>(b.data());
}

} // namespace testutil
