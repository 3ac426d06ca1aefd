#pragma once
// SHA-512 and SHA-384 (FIPS 180). ComputeDigest hashes one whole message; Update/Final hash a
// message given in pieces. The object starts afresh for every message, so it can be reused.
#include <cstddef>
#include <cstdint>

struct sha512_ctx {
    uint64_t count[2]; // bytes taken in so far: low, high
    uint64_t hash[8];
    unsigned char buffer[128];
};

// The engine as functions on a context: begin (SHA-512 or SHA-384 initial values), hash any
// number of pieces, end. sha_end writes the first n bytes (at most 64) of the final hash and
// wipes the context to zeros; sha512_end is sha_end with 64, sha384_end with 48. Begin again
// for a further message.
void sha512_begin(sha512_ctx* ctx);
void sha384_begin(sha512_ctx* ctx);
void sha512_hash(const unsigned char* data, unsigned long len, sha512_ctx* ctx);
void sha_end(unsigned char* out, sha512_ctx* ctx, unsigned int n);
void sha512_end(unsigned char* out, sha512_ctx* ctx);
void sha384_end(unsigned char* out, sha512_ctx* ctx);
// Compresses the context's block buffer (one whole 128-byte block) into its hash.
void sha512_compile(sha512_ctx* ctx);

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
    SHA512(); // out of ComputeDigest/Final: 64 bytes
};

class SHA384 : public Sha512Engine {
public:
    static const int DigestLength = 48;
    SHA384(); // out of ComputeDigest/Final: 48 bytes
};
