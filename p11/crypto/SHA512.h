#pragma once
// SHA-512 and SHA-384 (FIPS 180). ComputeDigest hashes one whole message; Update/Final hash a
// message given in pieces. The object starts afresh for every message, so it can be reused.
#include <cstddef>
#include <cstdint>

struct sha512_ctx {
    uint64_t count[2];  // bytes taken in so far: low, high
    uint64_t hash[8];
    unsigned char buffer[128];
};

// The common engine; SHA512 and SHA384 differ in their initial values and output length.
class Sha512Engine {
public:
    Sha512Engine(const Sha512Engine&) = delete;
    Sha512Engine& operator=(const Sha512Engine&) = delete;

    void ComputeDigest(const unsigned char* data, int len, unsigned char* out);
    void Update(const void* data, size_t len);
    void Final(unsigned char* out);

protected:
    Sha512Engine(const uint64_t* init, int outLen);
    ~Sha512Engine();

private:
    void Begin();

    const uint64_t* m_init;
    int m_outLen;
    sha512_ctx m_ctx;
};

class SHA512 : public Sha512Engine {
public:
    static const int DigestLength = 64;
    SHA512();  // out of ComputeDigest/Final: 64 bytes
};

class SHA384 : public Sha512Engine {
public:
    static const int DigestLength = 48;
    SHA384();  // out of ComputeDigest/Final: 48 bytes
};
