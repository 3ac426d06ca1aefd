#pragma once
// Modular exponentiation by Montgomery multiplication on 64-bit words, the engine behind
// modexp for odd moduli above 1. Inputs are little-endian arrays of 32-bit words; x < m.
#include <cstdint>

namespace Montgomery {

// out receives 2 * ceil(bits(m) / 64) words of x^e mod m; rr = 2^(128 * that / 2) mod m.
void ModExp(const uint32_t* x, uint32_t xn, const uint32_t* e, uint32_t en, const uint32_t* m,
            uint32_t mn, const uint32_t* rr, uint32_t rrn, uint32_t* out);

} // namespace Montgomery
