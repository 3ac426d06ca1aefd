// Host primitives against OpenSSL on 1 MiB buffers (RSA: 2048-bit keys, e = 65537).
// Each pair runs in the same process; compare bytes_per_second (or items_per_second for RSA).
// Our entries with /0 use the CPU's instructions where present, /1 the portable code.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "crypto/Aes.h"
#include "crypto/CpuFeatures.h"
#include "crypto/Des.h"
#include "crypto/MD5.h"
#include "crypto/RSAPublicKey.h"
#include "crypto/SHA1.h"
#include "crypto/SHA256.h"
#include "crypto/SHA512.h"

// The reference key is the one the RSA tests use.
#include "../../tests/crypto/OpenSslRsaKey.h"

namespace {

// Each benchmark prepares its input and output buffers before the timed loop, runs one whole
// operation per iteration, and reports how much it processed. The digests, AES-CBC and triple DES
// each have one function for the project's class and one for OpenSSL, instantiated or captured
// with the algorithm at registration; RSA has a pair of its own. Both sides of a pair draw their
// bytes from the same seeded generator, and the RSA pair also shares one key object. The results
// of the two sides are not compared with each other, so the figures speak of speed only.
const size_t kMiB = 1 << 20;

std::vector<unsigned char> Data(size_t n)
{
    // The fixed seed makes each call return the same sequence, so a shorter buffer is a prefix of
    // a longer one. That is how two separate benchmark functions get identical keys and input
    // without sharing a buffer.
    std::mt19937_64 rng(42);
    std::vector<unsigned char> v(n);
    for (auto& c : v)
        c = static_cast<unsigned char>(rng());
    return v;
}

// Runs with the portable code forced when the benchmark's argument is 1.
struct PathGuard {
    // Reads range(0), so a benchmark that creates this guard must be registered with an Arg. The
    // destructor switches the forcing off again, which keeps a /1 run from slowing the benchmarks
    // after it.
    explicit PathGuard(const benchmark::State& s) { CpuFeatures::ForcePortable(s.range(0) == 1); }
    ~PathGuard() { CpuFeatures::ForcePortable(false); }
};

// ---- digests ----

template <class H>
void BM_Ours(benchmark::State& state)
{
    PathGuard g(state);
    auto in = Data(kMiB);
    // 64 bytes hold the longest digest used here, SHA-512; the shorter ones leave the tail
    // untouched.
    unsigned char out[64];
    for (auto _ : state) {
        // A new object per iteration puts the set-up and the final padding into the measured time,
        // as the one-shot EVP_Digest does on the other side.
        H h;
        h.Update(in.data(), static_cast<unsigned>(in.size()));
        h.Final(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}

void BM_OpenSslDigest(benchmark::State& state, const EVP_MD* (*md)())
{
    auto in = Data(kMiB);
    unsigned char out[64];
    unsigned n = 0;
    for (auto _ : state) {
        EVP_Digest(in.data(), in.size(), out, &n, md(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}

BENCHMARK_TEMPLATE(BM_Ours, SHA256)->Name("SHA256/ours")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_OpenSslDigest, openssl, EVP_sha256)->Name("SHA256/openssl");
BENCHMARK_TEMPLATE(BM_Ours, SHA1)->Name("SHA1/ours")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_OpenSslDigest, openssl, EVP_sha1)->Name("SHA1/openssl");
BENCHMARK_TEMPLATE(BM_Ours, SHA512)->Name("SHA512/ours")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_OpenSslDigest, openssl, EVP_sha512)->Name("SHA512/openssl");
// Only the /0 run is registered, but the argument can't be dropped: the guard in BM_Ours reads it.
BENCHMARK_TEMPLATE(BM_Ours, MD5)->Name("MD5/ours")->Arg(0);
BENCHMARK_CAPTURE(BM_OpenSslDigest, openssl, EVP_md5)->Name("MD5/openssl");

// ---- AES-CBC ----

void BM_OursAes(benchmark::State& state, int keyLen, bool decrypt)
{
    PathGuard g(state);
    auto key = Data(32);
    // The first 16 bytes are the initialization vector. The call gets the full 1048592 bytes,
    // while the output buffer has room for the 1048576 bytes of data alone.
    auto in = Data(kMiB + 16);
    std::vector<unsigned char> out(kMiB);
    for (auto _ : state) {
        Aes a;
        if (decrypt)
            a.AesDecryptCBC(key.data(), keyLen, in.data(), static_cast<int>(in.size()), out.data());
        else
            a.AesEncryptCBC(key.data(), keyLen, in.data(), static_cast<int>(in.size()), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the data without the vector, so the rate has the same base as OpenSSL's.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}

// OpenSSL's CBC on the same key bytes and buffers as ours (the vector leads the input).
void BM_OpenSslCipher(benchmark::State& state, const EVP_CIPHER* (*cipher)(), bool decrypt)
{
    // 16 for the AES ciphers and 8 for triple DES, which lets one function serve both.
    const size_t iv = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher()));
    // 32 bytes cover the longest key; AES-128 reads the first 16 and triple DES the first 24.
    auto key = Data(32);
    auto in = Data(kMiB + iv);
    std::vector<unsigned char> out(kMiB + 2 * iv);
    for (auto _ : state) {
        // The context is made and freed inside the loop so that the key schedule is paid per
        // operation, as on our side, where each call takes the raw key.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(ctx, cipher(), nullptr, key.data(), in.data(), decrypt ? 0 : 1);
        // With padding on, a decrypting update would hold back the last block for a final call. 1
        // MiB is a whole number of blocks (65536 of 16 bytes, 131072 of 8), so without padding the
        // single update below puts out everything and no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int n = 0;
        EVP_CipherUpdate(ctx, out.data(), &n, in.data() + iv, static_cast<int>(kMiB));
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}

BENCHMARK_CAPTURE(BM_OursAes, ours, 16, false)->Name("AES128CBCenc/ours")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_OpenSslCipher, openssl, EVP_aes_128_cbc, false)->Name("AES128CBCenc/openssl");
BENCHMARK_CAPTURE(BM_OursAes, ours, 16, true)->Name("AES128CBCdec/ours")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_OpenSslCipher, openssl, EVP_aes_128_cbc, true)->Name("AES128CBCdec/openssl");
BENCHMARK_CAPTURE(BM_OursAes, ours, 32, false)->Name("AES256CBCenc/ours")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_OpenSslCipher, openssl, EVP_aes_256_cbc, false)->Name("AES256CBCenc/openssl");
BENCHMARK_CAPTURE(BM_OursAes, ours, 32, true)->Name("AES256CBCdec/ours")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_OpenSslCipher, openssl, EVP_aes_256_cbc, true)->Name("AES256CBCdec/openssl");

// ---- triple DES CBC ----

void BM_Ours3Des(benchmark::State& state, bool decrypt)
{
    // Three 8-byte DES keys in a row, passed as k, k + 8 and k + 16. No PathGuard is used here, so
    // these benchmarks are registered without an argument.
    auto key = Data(24);
    auto in = Data(kMiB + 8);
    std::vector<unsigned char> out(kMiB);
    const char* k = reinterpret_cast<const char*>(key.data());
    for (auto _ : state) {
        Des d;
        if (decrypt)
            d.DesDecrypt3CBC(k, k + 8, k + 16, reinterpret_cast<const char*>(in.data()),
                             static_cast<int>(in.size()), reinterpret_cast<char*>(out.data()));
        else
            d.DesEncrypt3CBC(k, k + 8, k + 16, reinterpret_cast<const char*>(in.data()),
                             static_cast<int>(in.size()), reinterpret_cast<char*>(out.data()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}

BENCHMARK_CAPTURE(BM_Ours3Des, ours, false)->Name("3DESCBCenc/ours");
BENCHMARK_CAPTURE(BM_OpenSslCipher, openssl, EVP_des_ede3_cbc, false)->Name("3DESCBCenc/openssl");
BENCHMARK_CAPTURE(BM_Ours3Des, ours, true)->Name("3DESCBCdec/ours");
BENCHMARK_CAPTURE(BM_OpenSslCipher, openssl, EVP_des_ede3_cbc, true)->Name("3DESCBCdec/openssl");

// ---- RSA-2048 public operation ----

struct Rsa2048 : testutil::OpenSslRsaKey {
    std::vector<unsigned char> in;
    Rsa2048() : OpenSslRsaKey(2048)
    {
        in = Data(n.size());
        // A 2048-bit modulus has its top bit set, so its first byte is at least 0x80. Clearing
        // that bit in the input (0xC5 becomes 0x45) keeps the number below the modulus, which the
        // unpadded operation requires.
        in[0] &= 0x7F;
    }
    static Rsa2048& Get()
    {
        // Built on the first call and then shared. Both RSA benchmarks fetch it before their
        // loops, so its construction is not timed.
        static Rsa2048 k;
        return k;
    }
};

void BM_OursRsa(benchmark::State& state)
{
    PathGuard g(state);
    Rsa2048& k = Rsa2048::Get();
    std::vector<unsigned char> out(k.n.size());
    for (auto _ : state) {
        // Callers build the key object for each operation; so does the benchmark.
        RSAPublicKey key(k.e.data(), static_cast<unsigned>(k.e.size()), k.n.data(),
                         static_cast<unsigned>(k.n.size()));
        key.Encrypt(k.in.data(), static_cast<unsigned>(k.in.size()), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_OpenSslRsa(benchmark::State& state)
{
    Rsa2048& k = Rsa2048::Get();
    std::vector<unsigned char> out(k.n.size());
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k.pkey, nullptr);
    EVP_PKEY_encrypt_init(c);
    // Selects the bare modular exponentiation; the input must then be exactly as long as the
    // modulus, which the key's input buffer is.
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
    for (auto _ : state) {
        // Set anew each time because the call reads it as the buffer's capacity and overwrites it
        // with the length written.
        size_t len = out.size();
        EVP_PKEY_encrypt(c, out.data(), &len, k.in.data(), k.in.size());
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(c);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_OursRsa)->Name("RSA2048pub/ours")->Arg(0)->Arg(1);
BENCHMARK(BM_OpenSslRsa)->Name("RSA2048pub/openssl");

} // namespace

BENCHMARK_MAIN();
