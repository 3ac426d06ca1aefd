#pragma once
// MD5 (RFC 1321), fed in any number of pieces. Final writes the digest, wipes the context and
// starts a fresh one, so the object can hash a further message.
#include <cstddef>
#include <cstdint>

struct MD5Context {
    uint32_t state[4];
    uint32_t count[2];   // bytes taken in so far: low word, high word
    uint32_t buffer[16]; // the bytes of the block being filled
};

// The engine as functions on a context. MD5Final writes the 16 bytes and sets the whole
// context to zeros; MD5Init again for a further message.
void MD5Init(MD5Context* ctx);
void MD5Update(MD5Context* ctx, const unsigned char* data, unsigned int len);
void MD5Final(unsigned char* out, MD5Context* ctx);
// Compresses one block, given as 16 words, into the state.
void MD5Transform(uint32_t state[4], const uint32_t block[16]);
// Turns n groups of 4 little-endian bytes into words, in place.
void byteSwap(uint32_t* words, unsigned int n);

class MD5 {
public:
    static const int DigestLength = 16;

    MD5();
    ~MD5();
    MD5(const MD5&) = delete;
    MD5& operator=(const MD5&) = delete;

    void Update(const unsigned char* data, unsigned int len);
    // out receives 16 bytes.
    void Final(unsigned char* out);

private:
    void Init();
    MD5Context m_ctx;
};
