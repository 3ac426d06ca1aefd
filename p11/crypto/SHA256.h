#pragma once
// SHA-256 (FIPS 180). ComputeDigest hashes one whole message; Update/Final hash a message given
// in pieces. The object starts afresh for every message, so it can be reused.
#include <cstddef>
#include <cstdint>

struct sha256_ctx {
    uint64_t count; // bytes taken in so far
    uint32_t hash[8];
    unsigned char buffer[64];
};

// The engine as functions on a context: begin, hash any number of pieces, end. sha256_end
// writes the 32 bytes and wipes the context to zeros; begin again for a further message.
void sha256_begin(sha256_ctx* ctx);
void sha256_hash(const unsigned char* data, unsigned long len, sha256_ctx* ctx);
void sha256_end(unsigned char* out, sha256_ctx* ctx);
// Compresses the context's block buffer (one whole 64-byte block) into its hash.
void sha256_compile(sha256_ctx* ctx);

class SHA256 {
public:
    static const int DigestLength = 32;

    SHA256();
    ~SHA256();
    SHA256(const SHA256&) = delete;
    SHA256& operator=(const SHA256&) = delete;

    // out receives 32 bytes.
    void ComputeDigest(const unsigned char* data, int len, unsigned char* out);

    void Update(const void* data, size_t len);
    void Final(unsigned char* out);

private:
    sha256_ctx m_ctx;
};
