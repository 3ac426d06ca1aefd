// SHA-1, SHA-256, SHA-384, SHA-512 and MD5 against OpenSSL and the published examples, on the
// portable code and on the SHA instructions.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "PathTest.h"
#include "TestUtil.h"
#include "crypto/CpuFeatures.h"
#include "crypto/MD5.h"
#include "crypto/SHA1.h"
#include "crypto/SHA256.h"
#include "crypto/SHA384.h"
#include "crypto/SHA512.h"

using namespace testutil;

namespace {

// One digest behind a common face: a one-shot call and a hasher fed in pieces.
struct Algo {
    // The name is also the key that Find looks up and that WritesExactlyTheDigestLength branches
    // on, so the spelling must match in all these places.
    const char* name;
    size_t outLen;
    // Holds the OpenSSL getter itself, which is called at each use in Oracle.
    const EVP_MD* (*oracle)();
    std::function<Bytes(const Bytes&)> oneShot;
    // Feeds the pieces to one object in order, then finishes; run twice on the same object.
    std::function<std::pair<Bytes, Bytes>(const std::vector<Bytes>&)> pieces;
};

template <class H>
std::pair<Bytes, Bytes> Pieces(const std::vector<Bytes>& parts, size_t outLen)
{
    // A single hasher serves both rounds and nothing resets it in between. The second result is
    // right only if Final leaves the object ready for a new message.
    H h;
    std::pair<Bytes, Bytes> r{Bytes(outLen), Bytes(outLen)};
    for (Bytes* out : {&r.first, &r.second}) {
        for (const auto& p : parts)
            h.Update(p.data(), static_cast<unsigned>(p.size()));
        h.Final(out->data());
    }
    return r;
}

// The table is built on the first call and lives until the program ends, so references into it,
// such as those Find returns, stay valid. Each digest length appears in the entry and again in its
// lambdas, and these must agree.
const std::vector<Algo>& Algos()
{
    static const std::vector<Algo> algos = {
        {"SHA-1", 20, EVP_sha1,
         [](const Bytes& in) {
             Bytes out(20);
             SHA1 h;
             h.ComputeDigest(C(in), static_cast<int>(in.size()), C(out));
             return out;
         },
         [](const std::vector<Bytes>& p) { return Pieces<SHA1>(p, 20); }},
        {"SHA-256", 32, EVP_sha256,
         [](const Bytes& in) {
             Bytes out(32);
             SHA256().ComputeDigest(in.data(), static_cast<int>(in.size()), out.data());
             return out;
         },
         [](const std::vector<Bytes>& p) { return Pieces<SHA256>(p, 32); }},
        {"SHA-384", 48, EVP_sha384,
         [](const Bytes& in) {
             Bytes out(48);
             SHA384().ComputeDigest(in.data(), static_cast<int>(in.size()), out.data());
             return out;
         },
         [](const std::vector<Bytes>& p) { return Pieces<SHA384>(p, 48); }},
        {"SHA-512", 64, EVP_sha512,
         [](const Bytes& in) {
             Bytes out(64);
             SHA512().ComputeDigest(in.data(), static_cast<int>(in.size()), out.data());
             return out;
         },
         [](const std::vector<Bytes>& p) { return Pieces<SHA512>(p, 64); }},
        {"MD5", 16, EVP_md5,
         [](const Bytes& in) {
             Bytes out(16);
             // MD5 goes through Update and Final here, where the SHA entries use ComputeDigest.
             MD5 h;
             h.Update(in.data(), static_cast<unsigned>(in.size()));
             h.Final(out.data());
             return out;
         },
         [](const std::vector<Bytes>& p) { return Pieces<MD5>(p, 16); }},
    };
    return algos;
}

Bytes Oracle(const Algo& a, const Bytes& in)
{
    // The buffer has room for the longest digest OpenSSL supports and is then cut to the length it
    // reports, so a wrong outLen in the table can't distort the expected value.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, a.oracle(), nullptr), 1);
    out.resize(n);
    return out;
}

const Algo& Find(const std::string& name)
{
    for (const auto& a : Algos())
        if (name == a.name)
            return a;
    // A name missing from the table ends the test with an exception that carries it, so a misspelt
    // vector can't pass unnoticed.
    throw std::runtime_error(name);
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Runs every case once on the SHA instructions (where present) and once on the portable code.
class Digests : public PathTest {
protected:
    Digests() : PathTest(CpuFeatures::HasShaNi, "SHA instructions") {}
};

} // namespace

TEST_P(Digests, PublishedExamples)
{
    const std::string abc = "abc";
    // These 56 bytes fill a 64-byte block so far that the 0x80 byte and the 8-byte length no
    // longer fit, which forces a second padding block. The 112 bytes of two512 do the same for
    // 128-byte blocks and a 16-byte length.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string two512 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijk"
                               "lmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
    const std::string million(1000000, 'a');
    struct V {
        const char* algo;
        std::string msg;
        const char* hex;
    } const vectors[] = {
        {"SHA-1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"SHA-1", abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA-1", two, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"SHA-1", million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"SHA-256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"SHA-256", abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA-256", two, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"SHA-256", million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"SHA-384", "",
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14"
         "898b95b"},
        {"SHA-384", abc,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca13"
         "4c825a7"},
        {"SHA-384", two512,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa9"
         "1746039"},
        {"SHA-512", "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d28"
         "77eec2f63b931bd47417a81a538327af927da3e"},
        {"SHA-512", abc,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
         "3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"SHA-512", two512,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec"
         "4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {"MD5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"MD5", abc, "900150983cd24fb0d6963f7d28e17f72"},
        {"MD5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"MD5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"MD5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(hexString(Find(v.algo).oneShot(Text(v.msg)), kDigestHex), v.hex)
            << v.algo << " of " << v.msg.size() << " bytes";
    }
}

TEST_P(Digests, EveryLengthAcrossThePaddingBoundaries)
{
    // Every length up to three 128-byte blocks covers the one- and two-block padding cases of
    // both block sizes (55..65 and 111..129 among them); then random longer messages.
    Bytes data = Random(400);
    for (const Algo& a : Algos()) {
        for (size_t n = 0; n <= 300; ++n) {
            // A prefix of 55 bytes still takes its padding in one 64-byte block, as 55 + 1 + 8 =
            // 64, while 56 needs another. For 128-byte blocks the change comes after 111, as 111 +
            // 1 + 16 = 128. At n = 0 the vector is empty and its data pointer may be null.
            Bytes in(data.begin(), data.begin() + n);
            ASSERT_EQ(hexString(a.oneShot(in), kDigestHex), hexString(Oracle(a, in), kDigestHex))
                << a.name << " length " << n;
        }
        for (int i = 0; i < 40; ++i) {
            Bytes in = Random(RandomInt(301, 20000));
            ASSERT_EQ(hexString(a.oneShot(in), kDigestHex), hexString(Oracle(a, in), kDigestHex))
                << a.name << " length " << in.size();
        }
    }
}

TEST_P(Digests, RandomPiecesEqualOnePieceAndHashersAreReusable)
{
    for (const Algo& a : Algos()) {
        for (int i = 0; i < 150; ++i) {
            // Length 0 can be drawn. The list of pieces is then empty, and the hasher is finished
            // without a single Update.
            Bytes msg = Random(RandomInt(0, 3000));
            std::vector<Bytes> parts;
            for (size_t pos = 0; pos < msg.size();) {
                // Every third message is cut into pieces of at most 7 bytes, so blocks fill up
                // over many calls; the others use up to 300, which can span several blocks at
                // once. A piece may be empty: it is still passed to Update, and the loop goes on
                // with the position unchanged.
                size_t n = std::min<size_t>(msg.size() - pos, RandomInt(0, i % 3 == 0 ? 7 : 300));
                parts.emplace_back(msg.begin() + pos, msg.begin() + pos + n);
                pos += n;
            }
            std::string want = hexString(Oracle(a, msg), kDigestHex);
            auto got = a.pieces(parts);
            ASSERT_EQ(hexString(got.first, kDigestHex), want)
                << a.name << " in " << parts.size() << " pieces";
            ASSERT_EQ(hexString(got.second, kDigestHex), want)
                << a.name << ": second message on the same object";
        }
    }
    // One-shot objects used twice give the same answers as fresh ones.
    Bytes m1 = Random(77), m2 = Random(200), out(20), out2(20);
    // The two messages differ in length and content, so anything left over from the first would
    // spoil the second digest. The second digest is the one compared.
    SHA1 s1;
    s1.ComputeDigest(C(m1), 77, C(out));
    s1.ComputeDigest(C(m2), 200, C(out2));
    EXPECT_EQ(hexString(out2, kDigestHex), hexString(Oracle(Find("SHA-1"), m2), kDigestHex));
    Bytes o256(32), o512(64), o384(48);
    SHA256 s256;
    SHA512 s512;
    SHA384 s384;
    s256.ComputeDigest(m1.data(), 77, o256.data());
    s512.ComputeDigest(m1.data(), 77, o512.data());
    s384.ComputeDigest(m1.data(), 77, o384.data());
    s256.ComputeDigest(m2.data(), 200, o256.data());
    s512.ComputeDigest(m2.data(), 200, o512.data());
    s384.ComputeDigest(m2.data(), 200, o384.data());
    EXPECT_EQ(hexString(o256, kDigestHex), hexString(Oracle(Find("SHA-256"), m2), kDigestHex));
    EXPECT_EQ(hexString(o512, kDigestHex), hexString(Oracle(Find("SHA-512"), m2), kDigestHex));
    EXPECT_EQ(hexString(o384, kDigestHex), hexString(Oracle(Find("SHA-384"), m2), kDigestHex));
}

TEST_P(Digests, WritesExactlyTheDigestLength)
{
    Bytes in = Random(100);
    for (const Algo& a : Algos()) {
        // Sixteen guard bytes of 0xEE follow the digest. The classes are called directly because
        // the table's oneShot allocates its own buffer of exact size, where an overrun could not
        // be seen.
        Bytes out(a.outLen + 16, 0xEE);
        if (std::string(a.name) == "SHA-1") {
            SHA1().ComputeDigest(C(in), 100, C(out));
        } else if (std::string(a.name) == "SHA-256") {
            SHA256().ComputeDigest(in.data(), 100, out.data());
        } else if (std::string(a.name) == "SHA-384") {
            SHA384().ComputeDigest(in.data(), 100, out.data());
        } else if (std::string(a.name) == "SHA-512") {
            SHA512().ComputeDigest(in.data(), 100, out.data());
        } else {
            MD5 h;
            h.Update(in.data(), 100);
            h.Final(out.data());
        }
        EXPECT_EQ(hexString(out.data(), a.outLen, kDigestHex), hexString(Oracle(a, in), kDigestHex))
            << a.name;
        EXPECT_EQ(hexString(out.data() + a.outLen, 16, kDigestHex), std::string(32, 'e')) << a.name;
    }
}

namespace {

// Looks at the whole object byte by byte, so a length count or buffered input that an end function
// left behind is found along with the chaining state.
template <class Ctx>
bool AllZero(const Ctx& c)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&c);
    return std::all_of(p, p + sizeof c, [](unsigned char b) { return b == 0; });
}

std::vector<Bytes> RandomPieces(const Bytes& msg)
{
    std::vector<Bytes> parts;
    for (size_t pos = 0; pos < msg.size();) {
        size_t n = std::min<size_t>(msg.size() - pos, RandomInt(0, 200));
        parts.emplace_back(msg.begin() + pos, msg.begin() + pos + n);
        pos += n;
    }
    return parts;
}

// Begin, hash the pieces, end; reports whether the context was left all zeros.
template <class Ctx>
Bytes OnContext(const std::vector<Bytes>& parts, size_t outLen, void (*begin)(Ctx*),
                void (*hash)(Ctx*, const unsigned char*, size_t), void (*end)(unsigned char*, Ctx*),
                bool& zeroed)
{
    // The context starts uninitialised, so begin has to set everything that the later calls depend
    // on.
    Ctx ctx;
    begin(&ctx);
    for (const auto& p : parts)
        hash(&ctx, p.data(), p.size());
    Bytes out(outLen);
    end(out.data(), &ctx);
    // Checked after end has run. The digest is already in its own buffer by then, so clearing the
    // context can't harm it.
    zeroed = AllZero(ctx);
    return out;
}

} // namespace

TEST_P(Digests, ContextFunctionsAndEngineSteps)
{
    // The SHA functions take the data first and the context last, so these wrappers put the
    // arguments in the order OnContext calls them. They must not capture anything, or they would
    // no longer convert to the plain function pointers it expects.
    auto h256 = [](sha256_ctx* c, const unsigned char* p, size_t n) { sha256_hash(p, n, c); };
    auto h512 = [](sha512_ctx* c, const unsigned char* p, size_t n) { sha512_hash(p, n, c); };
    auto hMd5 = [](MD5Context* c, const unsigned char* p, size_t n) {
        MD5Update(c, p, static_cast<unsigned>(n));
    };
    // Ends SHA-512 through the general sha_end with an explicit digest length of 64, which has to
    // match what sha512_end gives.
    auto end512By64 = [](unsigned char* out, sha512_ctx* c) { sha_end(out, c, 64); };
    struct F {
        const char* algo;
        std::function<Bytes(const std::vector<Bytes>&, bool&)> run;
    } const forms[] = {
        {"SHA-256",
         [&](const std::vector<Bytes>& p, bool& z) {
             return OnContext<sha256_ctx>(p, 32, sha256_begin, h256, sha256_end, z);
         }},
        {"SHA-384",
         [&](const std::vector<Bytes>& p, bool& z) {
             return OnContext<sha512_ctx>(p, 48, sha384_begin, h512, sha384_end, z);
         }},
        {"SHA-512",
         [&](const std::vector<Bytes>& p, bool& z) {
             return OnContext<sha512_ctx>(p, 64, sha512_begin, h512, sha512_end, z);
         }},
        {"SHA-512",
         [&](const std::vector<Bytes>& p, bool& z) {
             return OnContext<sha512_ctx>(p, 64, sha512_begin, h512, end512By64, z);
         }},
        {"MD5", [&](const std::vector<Bytes>& p,
                    bool& z) { return OnContext<MD5Context>(p, 16, MD5Init, hMd5, MD5Final, z); }},
    };
    for (const auto& f : forms) {
        for (int i = 0; i < 60; ++i) {
            Bytes msg = Random(static_cast<size_t>(RandomInt(0, 1000)));
            bool zeroed = false;
            ASSERT_EQ(hexString(f.run(RandomPieces(msg), zeroed), kDigestHex),
                      hexString(Oracle(Find(f.algo), msg), kDigestHex))
                << f.algo << " " << msg.size();
            ASSERT_TRUE(zeroed) << f.algo << ": the context keeps data after its end";
        }
    }

    // The block compressions alone: one whole block, then the padding of a 1-block message.
    Bytes blk = Random(128);
    {
        sha256_ctx c;
        sha256_begin(&c);
        std::memcpy(c.buffer, blk.data(), 64);
        sha256_compile(&c);
        // The block was put into the buffer by hand and compiled directly, so nothing has counted
        // it. Without this byte count the end function would pad and record the length of an empty
        // message.
        c.count = 64;
        Bytes out(32);
        sha256_end(out.data(), &c);
        EXPECT_EQ(
            hexString(out, kDigestHex),
            hexString(Oracle(Find("SHA-256"), Bytes(blk.begin(), blk.begin() + 64)), kDigestHex));
    }
    {
        sha512_ctx c;
        sha512_begin(&c);
        std::memcpy(c.buffer, blk.data(), 128);
        sha512_compile(&c);
        // The SHA-512 count spans more than one word; the 128 bytes go into element 0.
        c.count[0] = 128;
        Bytes out(64);
        sha512_end(out.data(), &c);
        EXPECT_EQ(hexString(out, kDigestHex), hexString(Oracle(Find("SHA-512"), blk), kDigestHex));
    }
    {
        MD5Context c;
        MD5Init(&c);
        uint32_t words[16];
        std::memcpy(words, blk.data(), 64);
        // MD5 reads its words as little-endian. Whatever the byte order of the machine, after this
        // call each word must equal the value assembled from its four bytes, which the loop below
        // checks before the transform uses them.
        byteSwap(words, 16);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(words[i], uint32_t(blk[4 * i]) | uint32_t(blk[4 * i + 1]) << 8 |
                                    uint32_t(blk[4 * i + 2]) << 16 |
                                    uint32_t(blk[4 * i + 3]) << 24);
        MD5Transform(c.state, words);
        c.count[0] = 64;
        Bytes out(16);
        MD5Final(out.data(), &c);
        EXPECT_EQ(hexString(out, kDigestHex),
                  hexString(Oracle(Find("MD5"), Bytes(blk.begin(), blk.begin() + 64)), kDigestHex));
        // The byte count's low word carries into the high word.
        MD5Init(&c);
        // This is 10 short of 2^32, so adding 20 bytes leaves 10 in the low word and carries 1
        // into the high word. Only the counters are checked, as the digest would mean nothing
        // here.
        c.count[0] = 0xFFFFFFF6u;
        MD5Update(&c, blk.data(), 20);
        EXPECT_EQ(c.count[0], 10u);
        EXPECT_EQ(c.count[1], 1u);
    }

    // SHA-1 by its engine steps: whole blocks, then the tail; also after a partial block
    // fed by Update, and twice on one object.
    SHA1 s;
    for (int i = 0; i < 40; ++i) {
        Bytes msg = Random(static_cast<size_t>(RandomInt(0, 700)));
        // Odd rounds first feed up to 63 bytes through Update, leaving a partial block inside the
        // object. EngineTransform then gets blocks that don't line up with the message's own
        // 64-byte blocks and has to join them to what is buffered.
        size_t head = i % 2 ? static_cast<size_t>(RandomInt(0, 63)) : 0;
        head = std::min(head, msg.size());
        s.Update(msg.data(), head);
        size_t pos = head;
        // Takes whole blocks only and leaves 0 to 63 bytes for EngineDigest. With 150 bytes and a
        // head of 10, two blocks are transformed and 12 bytes remain.
        for (; pos + 64 <= msg.size(); pos += 64)
            s.EngineTransform(C(msg) + pos);
        const unsigned char* r = s.EngineDigest(C(msg) + pos, static_cast<int>(msg.size() - pos));
        ASSERT_EQ(hexString(r, 20, kDigestHex), hexString(Oracle(Find("SHA-1"), msg), kDigestHex))
            << msg.size() << " head " << head;
    }
    // Byte2int: big-endian groups into words at the given offsets.
    const unsigned char src[] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x80, 0x00, 0x00, 0x01};
    // The sevens mark the words that must not change. Two words are written from index 1, so
    // elements 0 and 3 should keep their value.
    int dst[4] = {7, 7, 7, 7};
    // Starts at source offset 1, so 0xAA is skipped and bytes 01 02 03 04 become 0x01020304. The
    // second group has its top bit set and makes a negative int, so it is compared as unsigned
    // below.
    SHA1::Byte2int(reinterpret_cast<const char*>(src), 1, dst, 1, 2);
    EXPECT_EQ(dst[0], 7);
    EXPECT_EQ(dst[1], 0x01020304);
    EXPECT_EQ(static_cast<uint32_t>(dst[2]), 0x80000001u);
    EXPECT_EQ(dst[3], 7);
}

INSTANTIATE_TEST_SUITE_P(Paths, Digests, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             // As the parameter stands for the portable code, true gives the name
                             // Portable and false the run on the SHA instructions.
                             return i.param ? "Portable" : "CpuInstructions";
                         });
