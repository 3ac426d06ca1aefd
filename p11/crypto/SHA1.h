#pragma once
// SHA-1 (FIPS 180). ComputeDigest hashes one whole message; Update/Final hash a message given
// in pieces. Either way the object is back in its initial state afterwards and can be reused.
#include <cstddef>
#include <cstdint>

class SHA1 {
public:
    static const int DigestLength = 20;

    SHA1();
    ~SHA1();
    SHA1(const SHA1&) = delete;
    SHA1& operator=(const SHA1&) = delete;

    // out receives 20 bytes.
    void ComputeDigest(const char* data, int len, char* out);

    void Update(const void* data, size_t len);
    void Final(unsigned char* out);

    void EngineReset();

    // The engine's steps. EngineTransform takes one whole 64-byte block of the message;
    // EngineDigest takes the rest (len bytes), finishes, resets the object and returns the
    // 20-byte result, which stays in the object until the next EngineDigest or its destruction.
    void EngineTransform(const char* block);
    const unsigned char* EngineDigest(const char* tail, int len);
    // count big-endian 4-byte groups of src, from byte srcOffset, into dst from dstOffset.
    static void Byte2int(const char* src, int srcOffset, int* dst, int dstOffset, int count);
    // The 80-step compression of one block, given as 16 words, into H0..H4 (the byte count is
    // the caller's: EngineTransform adds the 64).
    void Transform(const int* block);

private:
    uint32_t m_H[5];            // the state H0 .. H4
    unsigned char m_buffer[64]; // the last, partial block
    unsigned char m_result[20]; // what EngineDigest returns
    uint64_t m_count;           // bytes taken in so far
};
