#pragma once
// Block compression functions of the digests: portable code and, where the CPU has them,
// the SHA instructions. Each takes a number of whole blocks.
#include <cstddef>
#include <cstdint>

namespace ShaBlocks {

void Sha1Portable(uint32_t h[5], const unsigned char* p, size_t blocks);
void Sha1ShaNi(uint32_t h[5], const unsigned char* p, size_t blocks);
void Sha256Portable(uint32_t h[8], const unsigned char* p, size_t blocks);
void Sha256ShaNi(uint32_t h[8], const unsigned char* p, size_t blocks);
void Sha512Portable(uint64_t h[8], const unsigned char* p, size_t blocks);
void Sha512Bmi2(uint64_t h[8], const unsigned char* p, size_t blocks);
void Md5Portable(uint32_t h[4], const unsigned char* p, size_t blocks);

// The compression to use now (SHA instructions unless absent or the portable code is forced).
void Sha1(uint32_t h[5], const unsigned char* p, size_t blocks);
void Sha256(uint32_t h[8], const unsigned char* p, size_t blocks);
void Sha512(uint64_t h[8], const unsigned char* p, size_t blocks);

inline uint32_t Be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t Be64(const unsigned char* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }
inline uint32_t Le32(const unsigned char* p) {
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}
inline void PutBe32(uint32_t v, unsigned char* p) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline void PutBe64(uint64_t v, unsigned char* p) {
    PutBe32(static_cast<uint32_t>(v >> 32), p);
    PutBe32(static_cast<uint32_t>(v), p + 4);
}
inline void PutLe32(uint32_t v, unsigned char* p) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace ShaBlocks
