#pragma once
// AES block loops on the CPU's AES instructions; only called after CpuFeatures::HasAesNi().
// ek/dk are the encryption and equivalent-inverse-cipher schedules as 32-bit words whose
// memory order is the byte order of the round keys.
#include <cstddef>
#include <cstdint>

namespace AesBlocks {

void EcbEncrypt(const uint32_t* ek, int rounds, const unsigned char* in, size_t blocks,
                unsigned char* out);
void EcbDecrypt(const uint32_t* ek, const uint32_t* dk, int rounds, const unsigned char* in,
                size_t blocks, unsigned char* out);
// in holds the vector and then the blocks; block i of the data goes to out + 16 i.
// Returns the last chained block in last (16 bytes).
void CbcEncrypt(const uint32_t* ek, int rounds, const unsigned char* in, size_t blocks,
                unsigned char* out, unsigned char* last);
void CbcDecrypt(const uint32_t* ek, const uint32_t* dk, int rounds, const unsigned char* in,
                size_t blocks, unsigned char* out);

} // namespace AesBlocks
