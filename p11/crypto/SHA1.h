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

private:
    uint32_t m_h[5];
    unsigned char m_buffer[64];
    uint64_t m_count;  // bytes taken in so far
};
