// SHA-1, SHA-256, SHA-384/512 and MD5: buffering of partial blocks and the padding; the
// compression itself is in ShaBlocks.
#include <cstring>
#include <string.h>

#include "crypto/MD5.h"
#include "crypto/SHA1.h"
#include "crypto/SHA256.h"
#include "crypto/SHA512.h"
#include "crypto/ShaBlocks.h"
#include "crypto/Wipe.h"

using namespace ShaBlocks;

namespace {

// Feeds data to a block function through a partial-block buffer of size B.
template <size_t B, class Compress>
void Feed(unsigned char* buffer, size_t fill, const unsigned char* p, size_t len, Compress compress) {
    if (len == 0) return;
    if (fill) {
        size_t take = B - fill < len ? B - fill : len;
        std::memcpy(buffer + fill, p, take);
        fill += take;
        p += take;
        len -= take;
        if (fill < B) return;
        compress(buffer, 1);
    }
    if (len >= B) {
        compress(p, len / B);
        p += len - len % B;
        len %= B;
    }
    if (len) std::memcpy(buffer, p, len);
}

// The Merkle-Damgard padding: 0x80, zeros, then the length field of lenBytes bytes.
template <size_t B, class Compress>
void Pad(unsigned char* buffer, size_t fill, const unsigned char* lenField, size_t lenBytes, Compress compress) {
    buffer[fill++] = 0x80;
    if (fill > B - lenBytes) {
        std::memset(buffer + fill, 0, B - fill);
        compress(buffer, 1);
        fill = 0;
    }
    std::memset(buffer + fill, 0, B - lenBytes - fill);
    std::memcpy(buffer + B - lenBytes, lenField, lenBytes);
    compress(buffer, 1);
}

const uint32_t kSha1Init[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
const uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const uint64_t kSha512Init[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                                 0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                                 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
const uint64_t kSha384Init[8] = {0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull,
                                 0x152fecd8f70e5939ull, 0x67332667ffc00b31ull, 0x8eb44a8768581511ull,
                                 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};

}  // namespace

// ---- SHA-1 ----

SHA1::SHA1() { EngineReset(); }

SHA1::~SHA1() { ZetWipe(this, sizeof *this); }

void SHA1::EngineReset() {
    explicit_bzero(m_buffer, sizeof m_buffer);
    std::memcpy(m_h, kSha1Init, sizeof m_h);
    m_count = 0;
}

void SHA1::ComputeDigest(const char* data, int len, char* out) {
    EngineReset();
    if (len > 0) Update(data, static_cast<size_t>(len));
    Final(reinterpret_cast<unsigned char*>(out));
}

void SHA1::Update(const void* data, size_t len) {
    size_t fill = m_count % 64;
    m_count += len;
    Feed<64>(m_buffer, fill, static_cast<const unsigned char*>(data), len,
             [this](const unsigned char* p, size_t n) { ShaBlocks::Sha1(m_h, p, n); });
}

void SHA1::Final(unsigned char* out) {
    unsigned char lenField[8];
    PutBe64(m_count << 3, lenField);
    Pad<64>(m_buffer, m_count % 64, lenField, 8, [this](const unsigned char* p, size_t n) { ShaBlocks::Sha1(m_h, p, n); });
    for (int i = 0; i < 5; ++i) PutBe32(m_h[i], out + 4 * i);
    EngineReset();
}

// ---- SHA-256 ----

SHA256::SHA256() {
    std::memset(&m_ctx, 0, sizeof m_ctx);
    std::memcpy(m_ctx.hash, kSha256Init, sizeof m_ctx.hash);
}

SHA256::~SHA256() { ZetWipe(&m_ctx, sizeof m_ctx); }

void SHA256::ComputeDigest(const unsigned char* data, int len, unsigned char* out) {
    // Start afresh: a reused object must not continue from the previous message's state.
    ZetWipe(&m_ctx, sizeof m_ctx);
    std::memcpy(m_ctx.hash, kSha256Init, sizeof m_ctx.hash);
    if (len > 0) Update(data, static_cast<size_t>(len));
    Final(out);
}

void SHA256::Update(const void* data, size_t len) {
    size_t fill = m_ctx.count % 64;
    m_ctx.count += len;
    Feed<64>(m_ctx.buffer, fill, static_cast<const unsigned char*>(data), len,
             [this](const unsigned char* p, size_t n) { ShaBlocks::Sha256(m_ctx.hash, p, n); });
}

void SHA256::Final(unsigned char* out) {
    unsigned char lenField[8];
    PutBe64(m_ctx.count << 3, lenField);
    Pad<64>(m_ctx.buffer, m_ctx.count % 64, lenField, 8,
            [this](const unsigned char* p, size_t n) { ShaBlocks::Sha256(m_ctx.hash, p, n); });
    for (int i = 0; i < 8; ++i) PutBe32(m_ctx.hash[i], out + 4 * i);
    ZetWipe(&m_ctx, sizeof m_ctx);
    std::memcpy(m_ctx.hash, kSha256Init, sizeof m_ctx.hash);
}

// ---- SHA-512 / SHA-384 ----

Sha512Engine::Sha512Engine(const uint64_t* init, int outLen) : m_init(init), m_outLen(outLen) { Begin(); }

Sha512Engine::~Sha512Engine() { ZetWipe(&m_ctx, sizeof m_ctx); }

void Sha512Engine::Begin() {
    ZetWipe(&m_ctx, sizeof m_ctx);
    std::memcpy(m_ctx.hash, m_init, sizeof m_ctx.hash);
}

void Sha512Engine::ComputeDigest(const unsigned char* data, int len, unsigned char* out) {
    Begin();
    if (len > 0) Update(data, static_cast<size_t>(len));
    Final(out);
}

void Sha512Engine::Update(const void* data, size_t len) {
    size_t fill = m_ctx.count[0] % 128;
    uint64_t low = m_ctx.count[0] + len;
    if (low < m_ctx.count[0]) ++m_ctx.count[1];
    m_ctx.count[0] = low;
    Feed<128>(m_ctx.buffer, fill, static_cast<const unsigned char*>(data), len,
              [this](const unsigned char* p, size_t n) { ShaBlocks::Sha512(m_ctx.hash, p, n); });
}

void Sha512Engine::Final(unsigned char* out) {
    unsigned char lenField[16];
    PutBe64((m_ctx.count[1] << 3) | (m_ctx.count[0] >> 61), lenField);
    PutBe64(m_ctx.count[0] << 3, lenField + 8);
    Pad<128>(m_ctx.buffer, m_ctx.count[0] % 128, lenField, 16,
             [this](const unsigned char* p, size_t n) { ShaBlocks::Sha512(m_ctx.hash, p, n); });
    unsigned char full[64];
    for (int i = 0; i < 8; ++i) PutBe64(m_ctx.hash[i], full + 8 * i);
    std::memcpy(out, full, static_cast<size_t>(m_outLen));
    explicit_bzero(full, sizeof full);
    Begin();
}

SHA512::SHA512() : Sha512Engine(kSha512Init, 64) {}
SHA384::SHA384() : Sha512Engine(kSha384Init, 48) {}

// ---- MD5 ----

MD5::MD5() { Init(); }

MD5::~MD5() { ZetWipe(&m_ctx, sizeof m_ctx); }

void MD5::Init() {
    ZetWipe(&m_ctx, sizeof m_ctx);
    m_ctx.buf[0] = 0x67452301;
    m_ctx.buf[1] = 0xefcdab89;
    m_ctx.buf[2] = 0x98badcfe;
    m_ctx.buf[3] = 0x10325476;
}

void MD5::Update(const unsigned char* data, unsigned int len) {
    size_t fill = m_ctx.count % 64;
    m_ctx.count += len;
    Feed<64>(m_ctx.in, fill, static_cast<const unsigned char*>(data), len,
             [this](const unsigned char* p, size_t n) { ShaBlocks::Md5Portable(m_ctx.buf, p, n); });
}

void MD5::Final(unsigned char* out) {
    unsigned char lenField[8];
    uint64_t bits = m_ctx.count << 3;
    PutLe32(static_cast<uint32_t>(bits), lenField);
    PutLe32(static_cast<uint32_t>(bits >> 32), lenField + 4);
    Pad<64>(m_ctx.in, m_ctx.count % 64, lenField, 8,
            [this](const unsigned char* p, size_t n) { ShaBlocks::Md5Portable(m_ctx.buf, p, n); });
    for (int i = 0; i < 4; ++i) PutLe32(m_ctx.buf[i], out + 4 * i);
    Init();
}
