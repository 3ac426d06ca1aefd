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
void Feed(unsigned char* buffer, size_t fill, const unsigned char* p, size_t len, Compress compress)
{
    // An empty piece ends here, so its data pointer is not used and may be null.
    if (len == 0)
        return;
    // Tops up a waiting partial block first. With B = 64, fill = 60 and len = 10, 4 bytes complete
    // the block, it is compressed, and the other 6 fall through to the last copy.
    if (fill) {
        size_t take = B - fill < len ? B - fill : len;
        std::memcpy(buffer + fill, p, take);
        fill += take;
        p += take;
        len -= take;
        // Still short of a block: the bytes just wait. The callers have already added len to their
        // count, so the next fill continues after them.
        if (fill < B)
            return;
        compress(buffer, 1);
    }
    // Whole blocks are compressed straight from the caller's memory without passing through the
    // buffer, which is empty at this point.
    if (len >= B) {
        compress(p, len / B);
        p += len - len % B;
        len %= B;
    }
    // The tail goes to offset 0, which agrees with the count % B that the next call passes as
    // fill.
    if (len)
        std::memcpy(buffer, p, len);
}

// The Merkle-Damgard padding: 0x80, zeros, then the length field of lenBytes bytes.
template <size_t B, class Compress>
void Pad(unsigned char* buffer, size_t fill, const unsigned char* lenField, size_t lenBytes,
         Compress compress)
{
    // The callers pass count % B, so fill is below B and there is room for this byte even in the
    // fullest buffer.
    buffer[fill++] = 0x80;
    // The length field must end the last block. With B = 64 and 8 length bytes, a 55-byte message
    // gives fill = 56 and fits in one block; 56 bytes give 57, so this block is zero-filled and
    // compressed and the length goes into a second one.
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
const uint64_t kSha512Init[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
const uint64_t kSha384Init[8] = {
    0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
    0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};

// The MD5 byte count is kept as two words (low, high); its block buffer holds bytes in words.
uint64_t Md5Count(const MD5Context* ctx)
{
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return uint64_t(ctx->count[1]) << 32 | ctx->count[0];
}

unsigned char* Md5Buffer(MD5Context* ctx)
{
    return reinterpret_cast<unsigned char*>(ctx->buffer);
}

} // namespace

// ---- SHA-1 ----

SHA1::SHA1()
{
    EngineReset();
}

SHA1::~SHA1()
{
    // Covers m_result too, which EngineReset leaves alone. Wiping the raw object works because its
    // members are plain arrays and a counter.
    ZetWipe(this, sizeof *this);
}

void SHA1::EngineReset()
{
    // explicit_bzero is used because the compiler may not drop it as a dead store. m_result is
    // left out on purpose: EngineDigest returns it after Final has called this.
    explicit_bzero(m_buffer, sizeof m_buffer);
    std::memcpy(m_H, kSha1Init, sizeof m_H);
    m_count = 0;
}

void SHA1::ComputeDigest(const char* data, int len, char* out)
{
    // Discards whatever earlier Update calls fed in. A zero or negative len then gives the digest
    // of the empty message.
    EngineReset();
    if (len > 0)
        Update(data, static_cast<size_t>(len));
    Final(reinterpret_cast<unsigned char*>(out));
}

void SHA1::Update(const void* data, size_t len)
{
    // The fill must be taken before the count moves on: at 70 bytes taken in, 6 are waiting in the
    // buffer.
    size_t fill = m_count % 64;
    m_count += len;
    Feed<64>(m_buffer, fill, static_cast<const unsigned char*>(data), len,
             [this](const unsigned char* p, size_t n) { ShaBlocks::Sha1(m_H, p, n); });
}

void SHA1::Final(unsigned char* out)
{
    unsigned char lenField[8];
    // The padding carries the length in bits, hence the shift by 3. m_count itself stays in bytes,
    // because the next line still needs it for the fill.
    PutBe64(m_count << 3, lenField);
    Pad<64>(m_buffer, m_count % 64, lenField, 8,
            [this](const unsigned char* p, size_t n) { ShaBlocks::Sha1(m_H, p, n); });
    for (int i = 0; i < 5; ++i)
        PutBe32(m_H[i], out + 4 * i);
    EngineReset();
}

void SHA1::Byte2int(const char* src, int srcOffset, int* dst, int dstOffset, int count)
{
    // srcOffset counts bytes, while dstOffset counts words.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(src) + srcOffset;
    for (int i = 0; i < count; ++i)
        dst[dstOffset + i] = static_cast<int>(Be32(p + 4 * i));
}

void SHA1::Transform(const int* block)
{
    // The block function reads message bytes, so the words are laid out big-endian again, undoing
    // Byte2int. Neither m_count nor m_buffer changes here.
    unsigned char bytes[64];
    for (int i = 0; i < 16; ++i)
        PutBe32(static_cast<uint32_t>(block[i]), bytes + 4 * i);
    ShaBlocks::Sha1(m_H, bytes, 1);
    explicit_bzero(bytes, sizeof bytes);
}

void SHA1::EngineTransform(const char* block)
{
    if (m_count % 64) { // a partial block is waiting: keep the byte order of the message
        // Update adds the 64 bytes to the count itself, so this path must return before the
        // addition below.
        Update(block, 64);
        return;
    }
    int words[16];
    Byte2int(block, 0, words, 0, 16);
    Transform(words);
    m_count += 64;
    explicit_bzero(words, sizeof words);
}

const unsigned char* SHA1::EngineDigest(const char* tail, int len)
{
    if (len > 0)
        Update(tail, static_cast<size_t>(len));
    // Final resets the state, but the digest survives in m_result, so the returned pointer remains
    // usable.
    Final(m_result);
    return m_result;
}

// ---- SHA-256 ----

void sha256_begin(sha256_ctx* ctx)
{
    ZetWipe(ctx, sizeof *ctx);
    std::memcpy(ctx->hash, kSha256Init, sizeof ctx->hash);
}

void sha256_compile(sha256_ctx* ctx)
{
    // Only the hash changes: the count is not advanced and the buffer keeps its bytes, so both are
    // the caller's business.
    ShaBlocks::Sha256(ctx->hash, ctx->buffer, 1);
}

void sha256_hash(const unsigned char* data, unsigned long len, sha256_ctx* ctx)
{
    size_t fill = ctx->count % 64;
    ctx->count += len;
    Feed<64>(ctx->buffer, fill, data, len,
             [ctx](const unsigned char* p, size_t n) { ShaBlocks::Sha256(ctx->hash, p, n); });
}

void sha256_end(unsigned char* out, sha256_ctx* ctx)
{
    unsigned char lenField[8];
    PutBe64(ctx->count << 3, lenField);
    Pad<64>(ctx->buffer, ctx->count % 64, lenField, 8,
            [ctx](const unsigned char* p, size_t n) { ShaBlocks::Sha256(ctx->hash, p, n); });
    for (int i = 0; i < 8; ++i)
        PutBe32(ctx->hash[i], out + 4 * i);
    ZetWipe(ctx, sizeof *ctx);
}

SHA256::SHA256()
{
    sha256_begin(&m_ctx);
}

SHA256::~SHA256()
{
    ZetWipe(&m_ctx, sizeof m_ctx);
}

void SHA256::ComputeDigest(const unsigned char* data, int len, unsigned char* out)
{
    // Start afresh: a reused object must not continue from the previous message's state.
    sha256_begin(&m_ctx);
    if (len > 0)
        Update(data, static_cast<size_t>(len));
    Final(out);
}

void SHA256::Update(const void* data, size_t len)
{
    sha256_hash(static_cast<const unsigned char*>(data), len, &m_ctx);
}

void SHA256::Final(unsigned char* out)
{
    sha256_end(out, &m_ctx);
    // sha256_end leaves zeros in the hash words too, which are not a valid starting state, so the
    // initial values must be loaded again before reuse.
    sha256_begin(&m_ctx);
}

// ---- SHA-512 / SHA-384 ----

void sha512_begin(sha512_ctx* ctx)
{
    ZetWipe(ctx, sizeof *ctx);
    std::memcpy(ctx->hash, kSha512Init, sizeof ctx->hash);
}

void sha384_begin(sha512_ctx* ctx)
{
    ZetWipe(ctx, sizeof *ctx);
    std::memcpy(ctx->hash, kSha384Init, sizeof ctx->hash);
}

void sha512_compile(sha512_ctx* ctx)
{
    ShaBlocks::Sha512(ctx->hash, ctx->buffer, 1);
}

void sha512_hash(const unsigned char* data, unsigned long len, sha512_ctx* ctx)
{
    // The low word is enough for the fill, because 2^64 is a multiple of 128.
    size_t fill = ctx->count[0] % 128;
    uint64_t low = ctx->count[0] + len;
    // An unsigned sum that wrapped is smaller than before: 2^64 - 1 plus 2 gives 1, so one is
    // carried into the high word.
    if (low < ctx->count[0])
        ++ctx->count[1];
    ctx->count[0] = low;
    Feed<128>(ctx->buffer, fill, data, len,
              [ctx](const unsigned char* p, size_t n) { ShaBlocks::Sha512(ctx->hash, p, n); });
}

void sha_end(unsigned char* out, sha512_ctx* ctx, unsigned int n)
{
    unsigned char lenField[16];
    // Multiplies the 128-bit byte count by 8; the low word's top three bits move into the high
    // word. A low word of 2^61 bytes becomes high 1, low 0. The high half is stored first, as the
    // field is big-endian.
    PutBe64((ctx->count[1] << 3) | (ctx->count[0] >> 61), lenField);
    PutBe64(ctx->count[0] << 3, lenField + 8);
    Pad<128>(ctx->buffer, ctx->count[0] % 128, lenField, 16,
             [ctx](const unsigned char* p, size_t k) { ShaBlocks::Sha512(ctx->hash, p, k); });
    unsigned char full[64];
    for (int i = 0; i < 8; ++i)
        PutBe64(ctx->hash[i], full + 8 * i);
    // The whole 64-byte hash is built first and then cut, so SHA-384 gets its first 48 bytes and a
    // larger n cannot read past full.
    std::memcpy(out, full, n < 64 ? n : 64);
    explicit_bzero(full, sizeof full);
    ZetWipe(ctx, sizeof *ctx);
}

void sha512_end(unsigned char* out, sha512_ctx* ctx)
{
    sha_end(out, ctx, 64);
}
void sha384_end(unsigned char* out, sha512_ctx* ctx)
{
    sha_end(out, ctx, 48);
}

Sha512Engine::Sha512Engine(const uint64_t* init, int outLen) : m_init(init), m_outLen(outLen)
{
    // Begin reads m_init, so it can run only after the initializer list has set it. The pointer is
    // kept, not the values: the table must outlive the object, as the static ones below do.
    Begin();
}

Sha512Engine::~Sha512Engine()
{
    ZetWipe(&m_ctx, sizeof m_ctx);
}

void Sha512Engine::Begin()
{
    // Does the work of sha512_begin or sha384_begin, with the table chosen at construction.
    ZetWipe(&m_ctx, sizeof m_ctx);
    std::memcpy(m_ctx.hash, m_init, sizeof m_ctx.hash);
}

void Sha512Engine::ComputeDigest(const unsigned char* data, int len, unsigned char* out)
{
    Begin();
    if (len > 0)
        Update(data, static_cast<size_t>(len));
    Final(out);
}

void Sha512Engine::Update(const void* data, size_t len)
{
    sha512_hash(static_cast<const unsigned char*>(data), len, &m_ctx);
}

void Sha512Engine::Final(unsigned char* out)
{
    sha_end(out, &m_ctx, static_cast<unsigned int>(m_outLen));
    // sha_end zeroed the context, so the initial hash is reloaded for the next message.
    Begin();
}

SHA512::SHA512() : Sha512Engine(kSha512Init, 64) {}
SHA384::SHA384() : Sha512Engine(kSha384Init, 48) {}

// ---- MD5 ----

void MD5Init(MD5Context* ctx)
{
    ZetWipe(ctx, sizeof *ctx);
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void MD5Update(MD5Context* ctx, const unsigned char* data, unsigned int len)
{
    size_t fill = ctx->count[0] % 64;
    uint32_t low = ctx->count[0] + len;
    // Carry out of the low word, detected by wrap-around. len has 32 bits, so one call can carry
    // at most once.
    if (low < ctx->count[0])
        ++ctx->count[1];
    ctx->count[0] = low;
    Feed<64>(Md5Buffer(ctx), fill, data, len,
             [ctx](const unsigned char* p, size_t n) { ShaBlocks::Md5Portable(ctx->state, p, n); });
}

void MD5Final(unsigned char* out, MD5Context* ctx)
{
    unsigned char lenField[8];
    // Bits beyond 64 drop out, as MD5 takes the length modulo 2^64. A count of high 1, low 0 is
    // 2^32 bytes, or 2^35 bits, giving length words low 0 and high 8.
    uint64_t bits = Md5Count(ctx) << 3;
    // MD5 stores the low word first and each word little-endian, the reverse of the SHA length
    // fields.
    PutLe32(static_cast<uint32_t>(bits), lenField);
    PutLe32(static_cast<uint32_t>(bits >> 32), lenField + 4);
    Pad<64>(Md5Buffer(ctx), ctx->count[0] % 64, lenField, 8,
            [ctx](const unsigned char* p, size_t n) { ShaBlocks::Md5Portable(ctx->state, p, n); });
    for (int i = 0; i < 4; ++i)
        PutLe32(ctx->state[i], out + 4 * i);
    ZetWipe(ctx, sizeof *ctx);
}

void MD5Transform(uint32_t state[4], const uint32_t block[16])
{
    // Md5Portable takes bytes, so the words are written out little-endian first. Only state
    // changes; no count is kept here.
    unsigned char bytes[64];
    for (int i = 0; i < 16; ++i)
        PutLe32(block[i], bytes + 4 * i);
    ShaBlocks::Md5Portable(state, bytes, 1);
    explicit_bzero(bytes, sizeof bytes);
}

void byteSwap(uint32_t* words, unsigned int n)
{
    for (unsigned int i = 0; i < n; ++i) {
        unsigned char b[4];
        // Copies the group out before its word is overwritten. Bytes 01 02 03 04 become
        // 0x04030201, so on a little-endian host the values do not change.
        std::memcpy(b, words + i, 4);
        words[i] = Le32(b);
    }
}

MD5::MD5()
{
    Init();
}

MD5::~MD5()
{
    ZetWipe(&m_ctx, sizeof m_ctx);
}

void MD5::Init()
{
    MD5Init(&m_ctx);
}

void MD5::Update(const unsigned char* data, unsigned int len)
{
    MD5Update(&m_ctx, data, len);
}

void MD5::Final(unsigned char* out)
{
    MD5Final(out, &m_ctx);
    // MD5Final zeroed the context, so the starting state is set again.
    Init();
}
