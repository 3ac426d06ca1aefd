#pragma once
// MD5 (RFC 1321), fed in any number of pieces. Final writes the digest, wipes the context and
// starts a fresh one, so the object can hash a further message.
#include <cstddef>
#include <cstdint>

struct MD5Context {
    uint32_t buf[4];
    uint64_t count;  // bytes taken in so far
    unsigned char in[64];
};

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
