#pragma once
// The DES engine shared by Des and ZetDes: the working tables (built once per process from the
// FIPS 46-3 constants, read-only afterwards) and per-operation key schedules.
#include <cstdint>

namespace DesCore {

// One key schedule: 16 round keys, each as two words that hold the eight 6-bit groups
// (groups 0, 2, 4, 6 in the first word, 1, 3, 5, 7 in the second), in the order of use.
struct Schedule {
    uint32_t k[32];
};

// Builds the working tables on first use; safe to call from many threads at once.
void InitTables();

// The FIPS 46-3 key schedule of an 8-byte key (parity bits ignored), for encryption or,
// with decrypt set, in reverse round order for decryption.
void SetKey(const unsigned char* key, bool decrypt, Schedule& out);

// Wipes a schedule before it goes out of scope.
void Wipe(Schedule& s);

// Block helpers on a 64-bit big-endian block.
uint64_t Load(const unsigned char* p);
void Store(uint64_t v, unsigned char* p);

// IP, the 16 rounds of each schedule in turn (the halves exchanged after each stage) and FP.
// One schedule is single DES; three give the EDE forms without the inner FP/IP pairs, which
// cancel each other.
uint64_t Crypt1(uint64_t block, const Schedule& s);
uint64_t Crypt3(uint64_t block, const Schedule& a, const Schedule& b, const Schedule& c);

} // namespace DesCore
