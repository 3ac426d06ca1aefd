// DES, triple DES and the DES MACs against OpenSSL's DES, published vectors and the
// relations between the operations.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <type_traits>

#include "TestUtil.h"
#include "crypto/Des.h"
#include "crypto/ZetDes.h"
#include "services/ckExcept.h"

using namespace testutil;

namespace {

// Random and published inputs are run through Des, and through ZetDes where the operation is ECB,
// and the results are compared with OpenSSL's DES or with relations that must hold between the
// operations themselves. An Op entry describes one operation as data; RunDes and RunZetDes carry
// it out and Oracle rebuilds it from OpenSSL calls. CBC input starts with an 8-byte vector that is
// missing from the output, and ECB input has none. Later tests cover the MACs, overlapping
// buffers, threads, the one-block interface and what stays in memory after destruction.
enum class Mode { ECB, CBC };

// With two keys, K1 serves again as the third key and the last 8 of the 24 key bytes go unused.
// With one key, only the first 8 bytes count.
struct Op {
    const char* name;
    Mode mode;
    int keys; // 1, 2 or 3
    bool decrypt;
};

// Two modes, three key counts and two directions give twelve entries. The thread test picks from
// the table with i % 12, so a change in the number of entries has to be matched there.
const Op kOps[] = {
    {"ECB-1-enc", Mode::ECB, 1, false}, {"ECB-1-dec", Mode::ECB, 1, true},
    {"ECB-2-enc", Mode::ECB, 2, false}, {"ECB-2-dec", Mode::ECB, 2, true},
    {"ECB-3-enc", Mode::ECB, 3, false}, {"ECB-3-dec", Mode::ECB, 3, true},
    {"CBC-1-enc", Mode::CBC, 1, false}, {"CBC-1-dec", Mode::CBC, 1, true},
    {"CBC-2-enc", Mode::CBC, 2, false}, {"CBC-2-dec", Mode::CBC, 2, true},
    {"CBC-3-enc", Mode::CBC, 3, false}, {"CBC-3-dec", Mode::CBC, 3, true},
};

// Runs one of our operations; k holds 24 key bytes (K1, K2, K3).
void RunDes(const Op& op, const Bytes& k, const char* in, int len, char* out)
{
    // A local object for each call means no key schedule carries over from one operation to the
    // next, and threads calling this function at the same time share no Des.
    Des d;
    const char* k1 = C(k);
    const char* k2 = k1 + 8;
    const char* k3 = k1 + 16;
    if (op.mode == Mode::ECB) {
        switch (op.keys) {
        case 1:
            op.decrypt ? d.DesDecryptECB(k1, in, len, out) : d.DesEncryptECB(k1, in, len, out);
            break;
        case 2:
            op.decrypt ? d.DesDecrypt2ECB(k1, k2, in, len, out)
                       : d.DesEncrypt2ECB(k1, k2, in, len, out);
            break;
        default:
            op.decrypt ? d.DesDecrypt3ECB(k1, k2, k3, in, len, out)
                       : d.DesEncrypt3ECB(k1, k2, k3, in, len, out);
        }
    } else {
        switch (op.keys) {
        case 1:
            op.decrypt ? d.DesDecryptCBC(k1, in, len, out) : d.DesEncryptCBC(k1, in, len, out);
            break;
        case 2:
            op.decrypt ? d.DesDecrypt2CBC(k1, k2, in, len, out)
                       : d.DesEncrypt2CBC(k1, k2, in, len, out);
            break;
        default:
            op.decrypt ? d.DesDecrypt3CBC(k1, k2, k3, in, len, out)
                       : d.DesEncrypt3CBC(k1, k2, k3, in, len, out);
        }
    }
}

// Handles ECB alone and does not look at op.mode, so a CBC entry would silently run as ECB.
// Callers check the mode first.
void RunZetDes(const Op& op, const Bytes& k, const char* in, int len, char* out)
{
    ZetDes d;
    const char* k1 = C(k);
    const char* k2 = k1 + 8;
    const char* k3 = k1 + 16;
    int rc = 0;
    switch (op.keys) {
    case 1:
        rc = op.decrypt ? d.DesDecryptECB(k1, in, len, out) : d.DesEncryptECB(k1, in, len, out);
        break;
    case 2:
        rc = op.decrypt ? d.DesDecrypt2ECB(k1, k2, in, len, out)
                        : d.DesEncrypt2ECB(k1, k2, in, len, out);
        break;
    default:
        rc = op.decrypt ? d.DesDecrypt3ECB(k1, k2, k3, in, len, out)
                        : d.DesEncrypt3ECB(k1, k2, k3, in, len, out);
    }
    // ZetDes reports through a return code, and 0 is success. The check sits here so that callers
    // need only compare the output.
    EXPECT_EQ(rc, 0);
}

struct OsslKey {
    DES_key_schedule ks;
    explicit OsslKey(const unsigned char* k)
    {
        DES_cblock cb;
        std::memcpy(cb, k, 8);
        // The unchecked form is needed because the keys are random: most have wrong parity bits,
        // and the checking form would reject them or a weak key instead of building the schedule.
        DES_set_key_unchecked(&cb, &ks);
    }
};

// The same operation composed from OpenSSL's DES.
Bytes Oracle(const Op& op, const Bytes& k, const Bytes& in)
{
    // The third schedule is built from K3 for three keys and from K1 otherwise, which turns the
    // three-key calls below into two-key EDE. In the single-key case b and c are built but not
    // used.
    OsslKey a(k.data()), b(k.data() + 8), c(k.data() + (op.keys == 3 ? 16 : 0));
    int enc = op.decrypt ? DES_DECRYPT : DES_ENCRYPT;
    if (op.mode == Mode::ECB) {
        Bytes out(in.size());
        // The input must be whole blocks, since each pass reads 8 bytes and a partial block at the
        // end would be read past the buffer.
        for (size_t j = 0; j < in.size(); j += 8) {
            DES_cblock blk;
            std::memcpy(blk, in.data() + j, 8);
            auto src = &blk;
            auto dst = reinterpret_cast<DES_cblock*>(out.data() + j);
            if (op.keys == 1)
                DES_ecb_encrypt(src, dst, &a.ks, enc);
            else
                DES_ecb3_encrypt(src, dst, &a.ks, &b.ks, &c.ks, enc);
        }
        return out;
    }
    // The vector is not part of the output: 80 bytes in give 72 out. An input shorter than 8 bytes
    // would make this unsigned size wrap around.
    Bytes out(in.size() - 8);
    DES_cblock iv;
    // OpenSSL's CBC functions write the last chained block back into the IV, so they work on a
    // copy and the input stays as it was.
    std::memcpy(iv, in.data(), 8);
    if (op.keys == 1)
        DES_ncbc_encrypt(in.data() + 8, out.data(), static_cast<long>(out.size()), &a.ks, &iv, enc);
    else
        DES_ede3_cbc_encrypt(in.data() + 8, out.data(), static_cast<long>(out.size()), &a.ks, &b.ks,
                             &c.ks, &iv, enc);
    return out;
}

// Retail MAC composed from OpenSSL: single-DES CBC under K1, then D(K2), E(K3) on the last block.
Bytes OracleMac(const Bytes& k, const Bytes& in, bool final3)
{
    OsslKey a(k.data()), b(k.data() + 8), c(k.data() + 16);
    Bytes chain(in.begin(), in.begin() + 8);
    // Over the vector alone the MAC is the vector, with or without the final steps. Returning here
    // also avoids stepping back from the end of an empty CBC buffer below.
    if (in.size() == 8)
        return chain;
    Bytes cbc(in.size() - 8);
    DES_cblock iv;
    std::memcpy(iv, in.data(), 8);
    DES_ncbc_encrypt(in.data() + 8, cbc.data(), static_cast<long>(cbc.size()), &a.ks, &iv,
                     DES_ENCRYPT);
    Bytes mac(cbc.end() - 8, cbc.end());
    // Without final3 the last chained block is the result, which is what DesMAC should give. With
    // it, that block is decrypted under K2 and then encrypted under K3, matching DesMAC3DES.
    if (final3) {
        DES_cblock m, t;
        std::memcpy(m, mac.data(), 8);
        DES_ecb_encrypt(&m, &t, &b.ks, DES_DECRYPT);
        DES_ecb_encrypt(&t, &m, &c.ks, DES_ENCRYPT);
        std::memcpy(mac.data(), m, 8);
    }
    return mac;
}

// With 3 blocks drawn this returns 24 for ECB and 32 for CBC, so both modes get at least one and
// at most 40 blocks of real data.
int RandomLen(Mode m)
{ // in bytes, whole blocks, CBC counting the vector
    int blocks = RandomInt(1, 40);
    return 8 * (m == Mode::CBC ? blocks + 1 : blocks);
}

} // namespace

TEST(Des, PublishedVectors)
{
    struct V {
        const char* key;
        const char* plain;
        const char* cipher;
    } const vectors[] = {
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"}, // FIPS 81 "Now is t"
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"}, // variable plaintext
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"}, // variable key
    };
    for (const auto& v : vectors) {
        Bytes key = hexBytes(v.key), p = hexBytes(v.plain), c(8), back(8);
        Des().DesEncryptECB(C(key), C(p), 8, C(c));
        EXPECT_EQ(hexString(c, kDigestHex), v.cipher) << v.key;
        // Decryption starts from the ciphertext just computed, not from the published one, so a
        // wrong encryption can't be mistaken for a decryption error unless the first check fails
        // too.
        Des().DesDecryptECB(C(key), C(c), 8, C(back));
        EXPECT_EQ(hexString(back, kDigestHex), v.plain) << v.key;
    }
}

TEST(Des, AgreesWithOpenSslOnRandomKeysAndLengths)
{
    for (const Op& op : kOps) {
        for (int i = 0; i < 150; ++i) {
            // All three keys are drawn even for operations that use fewer, because both RunDes and
            // Oracle set up pointers or schedules over the full 24 bytes.
            Bytes k = Random(24);
            Bytes in = Random(RandomLen(op.mode));
            Bytes want = Oracle(op, k, in);
            // Eight guard bytes of 0xAA follow the expected output. They must still read as
            // sixteen letters a after the call.
            Bytes got(want.size() + 8, 0xAA);
            RunDes(op, k, C(in), static_cast<int>(in.size()), C(got));
            ASSERT_EQ(hexString(got.data(), want.size(), kDigestHex), hexString(want, kDigestHex))
                << op.name << " case " << i;
            EXPECT_EQ(hexString(got.data() + want.size(), 8, kDigestHex), "aaaaaaaaaaaaaaaa")
                << op.name << ": wrote past the output";
            if (op.mode == Mode::ECB) {
                Bytes z(in.size());
                RunZetDes(op, k, C(in), static_cast<int>(in.size()), C(z));
                ASSERT_EQ(hexString(z, kDigestHex), hexString(want, kDigestHex))
                    << "ZetDes " << op.name << " case " << i;
            }
        }
    }
}

TEST(Des, MacsAgreeWithComposedOpenSsl)
{
    for (int i = 0; i < 300; ++i) {
        Bytes k = Random(24);
        // The lengths run from 8 bytes, which is the vector alone, up to 320, so the case without
        // data is drawn as well.
        Bytes in = Random(8 * RandomInt(1, 40));
        Bytes mac1(8), mac3(8), mac2(8);
        // One object computes all three MACs in a row, so keys left behind by one call must not
        // affect the next.
        Des d;
        d.DesMAC(C(k), C(in), static_cast<int>(in.size()), C(mac1));
        d.DesMAC3DES(C(k), C(k) + 8, C(k) + 16, C(in), static_cast<int>(in.size()), C(mac3));
        d.DesMAC3DES(C(k), C(k) + 8, C(k), C(in), static_cast<int>(in.size()), C(mac2));
        ASSERT_EQ(hexString(mac1, kDigestHex), hexString(OracleMac(k, in, false), kDigestHex)) << i;
        ASSERT_EQ(hexString(mac3, kDigestHex), hexString(OracleMac(k, in, true), kDigestHex)) << i;
        // OracleMac always takes its third key from offset 16. Copying K1 there makes it compute
        // the two-key form that the mac2 call gets by passing K1 twice.
        Bytes k121 = k;
        std::memcpy(k121.data() + 16, k.data(), 8);
        ASSERT_EQ(hexString(mac2, kDigestHex), hexString(OracleMac(k121, in, true), kDigestHex))
            << i;
    }
}

TEST(Des, RetailMacIsCbcThenTwoKeyEdeOfLastBlock)
{
    // Over n data blocks: single-DES CBC of the first n - 1 under K1, then the two-key EDE
    // encryption of (last data block XOR previous chained block).
    for (int n : {1, 2, 3, 7}) {
        // One vector block comes before the n data blocks, so n = 3 gives 32 bytes. Sixteen key
        // bytes are enough because K1 is passed again as the third key.
        Bytes k = Random(16), in = Random(8 + 8 * n), mac(8);
        Des d;
        d.DesMAC3DES(C(k), C(k) + 8, C(k), C(in), static_cast<int>(in.size()), C(mac));
        // With a single data block nothing has been chained yet, and the vector itself is what the
        // block is combined with. For larger n this value is replaced below.
        Bytes prev(in.begin(), in.begin() + 8);
        if (n > 1) {
            // Leaves out the last data block, because its encryption under K1 is already the first
            // step of the EDE below. For n = 3, head has 24 bytes and cbc 16, and the last 8 of
            // those are the previous chained block.
            Bytes head(in.begin(), in.end() - 8), cbc(head.size() - 8);
            d.DesEncryptCBC(C(k), C(head), static_cast<int>(head.size()), C(cbc));
            prev.assign(cbc.end() - 8, cbc.end());
        }
        Bytes x(8), want(8);
        Des::XOR(C(prev), C(in) + in.size() - 8, C(x));
        d.DesEncrypt2ECB(C(k), C(k) + 8, C(x), 8, C(want));
        EXPECT_EQ(hexString(mac, kDigestHex), hexString(want, kDigestHex)) << n;
    }
}

TEST(Des, InPlaceOverlapEmptyDataAndPartialBlocks)
{
    Bytes k = Random(24), data = Random(64);
    Des d;
    for (const Op& op : kOps) {
        Bytes in = data;
        // The expected value has to be computed before the run, which overwrites this same buffer.
        Bytes want = Oracle(op, k, in);
        // In place: out is the input buffer itself.
        RunDes(op, k, C(in), static_cast<int>(in.size()), C(in));
        EXPECT_EQ(hexString(in.data(), want.size(), kDigestHex), hexString(want, kDigestHex))
            << op.name << " in place";
        // Output overlapping the input one block further on (and, for CBC, right over the data).
        for (int shift : {8, 16, 24}) {
            // The furthest write starts at 24 and covers 64 bytes, ending at 88 within the 96
            // allocated. With CBC and shift 8, each output block falls exactly on its own input
            // block; with larger shifts it falls on input further on.
            Bytes buf(data.size() + 32);
            std::memcpy(buf.data(), data.data(), data.size());
            RunDes(op, k, C(buf), static_cast<int>(data.size()), C(buf) + shift);
            EXPECT_EQ(hexString(buf.data() + shift, want.size(), kDigestHex),
                      hexString(want, kDigestHex))
                << op.name << " shift " << shift;
        }
        if (op.mode == Mode::ECB) {
            Bytes z = data;
            RunZetDes(op, k, C(z), static_cast<int>(z.size()), C(z));
            EXPECT_EQ(hexString(z, kDigestHex), hexString(want, kDigestHex))
                << "ZetDes " << op.name << " in place";
        }
    }
    // CBC over the vector alone, and ECB of nothing, write nothing.
    for (const Op& op : kOps) {
        Bytes out(8, 0x5C);
        // Length 8 leaves CBC with its vector and no data, and length 0 is the matching empty case
        // for ECB. Either way the fill in out must survive.
        RunDes(op, k, C(data), op.mode == Mode::CBC ? 8 : 0, C(out));
        EXPECT_EQ(hexString(out, kDigestHex), "5c5c5c5c5c5c5c5c") << op.name;
    }
    // A trailing partial block is not processed and nothing is read or written for it.
    Bytes out(16, 0x5C);
    // Twelve bytes are one whole block and 4 bytes over. The first block may be written, and the
    // second half of out must keep its fill.
    d.DesEncryptECB(C(k), C(data), 12, C(out));
    EXPECT_EQ(hexString(out.data() + 8, 8, kDigestHex), "5c5c5c5c5c5c5c5c");
    // MACs over the vector alone return the vector.
    Bytes mac(8);
    d.DesMAC(C(k), C(data), 8, C(mac));
    EXPECT_EQ(hexString(mac, kDigestHex), hexString(data.data(), 8, kDigestHex));
    d.DesMAC3DES(C(k), C(k) + 8, C(k) + 16, C(data), 8, C(mac));
    EXPECT_EQ(hexString(mac, kDigestHex), hexString(data.data(), 8, kDigestHex));
}

TEST(Des, ParityBitsAreIgnored)
{
    Bytes k = Random(24), flipped = k, data = Random(72);
    // The lowest bit of each key byte is the parity bit, which the DES key schedule drops.
    // Flipping it in all 24 bytes must therefore leave every result the same.
    for (auto& b : flipped)
        b ^= 1;
    for (const Op& op : kOps) {
        // CBC writes just 64 of these 72 bytes. The rest stays zero in both buffers, so comparing
        // them whole works for both modes.
        Bytes a(72), b(72);
        RunDes(op, k, C(data), 72, C(a));
        RunDes(op, flipped, C(data), 72, C(b));
        EXPECT_EQ(hexString(a, kDigestHex), hexString(b, kDigestHex)) << op.name;
    }
    Bytes m1(8), m2(8);
    Des().DesMAC3DES(C(k), C(k) + 8, C(k) + 16, C(data), 72, C(m1));
    Des().DesMAC3DES(C(flipped), C(flipped) + 8, C(flipped) + 16, C(data), 72, C(m2));
    EXPECT_EQ(hexString(m1, kDigestHex), hexString(m2, kDigestHex));
}

TEST(Des, EdeRelations)
{
    Des d;
    Bytes k = Random(16), data = Random(80);
    // Two-key EDE is three-key EDE with K3 = K1.
    Bytes a(80), b(80);
    d.DesEncrypt2ECB(C(k), C(k) + 8, C(data), 80, C(a));
    d.DesEncrypt3ECB(C(k), C(k) + 8, C(k), C(data), 80, C(b));
    EXPECT_EQ(hexString(a, kDigestHex), hexString(b, kDigestHex));
    d.DesDecrypt2CBC(C(k), C(k) + 8, C(data), 80, C(a));
    d.DesDecrypt3CBC(C(k), C(k) + 8, C(k), C(data), 80, C(b));
    // CBC over 80 bytes gives 72 bytes of output. The last 8 bytes still hold results of the ECB
    // calls above and say nothing about CBC.
    EXPECT_EQ(hexString(a.data(), 72, kDigestHex), hexString(b.data(), 72, kDigestHex));
    // With equal keys every EDE form is single DES.
    Bytes same(24);
    // Repeats K1 three times. In encrypt-decrypt-encrypt under one key the first two steps cancel,
    // which leaves a single encryption.
    for (int i = 0; i < 24; ++i)
        same[i] = k[i % 8];
    for (const Op& op : kOps) {
        Bytes single(80), ede(80);
        Op one = op;
        one.keys = 1;
        RunDes(one, same, C(data), 80, C(single));
        RunDes(op, same, C(data), 80, C(ede));
        EXPECT_EQ(hexString(single, kDigestHex), hexString(ede, kDigestHex)) << op.name;
    }
}

TEST(Des, EightThreadsAtOnceStayCorrect)
{
    // The expected results are worked out with OpenSSL before any thread starts. The jobs are only
    // read after that, so the threads can share them without a lock.
    struct Job {
        Bytes k, in, want;
        Op op;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < 64; ++i) {
        Job j{Random(24), {}, {}, kOps[i % 12]};
        // At least two blocks, so a CBC job always has data after its vector.
        j.in = Random(8 * RandomInt(2, 30));
        j.want = Oracle(j.op, j.k, j.in);
        jobs.push_back(j);
    }
    // Each thread counts in its own element, and the counts are read after all joins, so no lock
    // is needed.
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop variable changes while threads
        // run. The rest is captured by reference and outlives them, since they are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                // Threads 0, 3 and 6 work through the same jobs, apart from the first few, as do
                // 1, 4 and 7. Equal keys and data are thus processed by several threads at once.
                for (size_t i = t; i < jobs.size(); i += 3) {
                    const Job& j = jobs[i];
                    Bytes out(j.want.size());
                    // Even-numbered threads use Des throughout. Odd ones switch to ZetDes for ECB,
                    // and CBC goes to Des everywhere because RunZetDes has no CBC.
                    if (t % 2 == 0 || j.op.mode == Mode::CBC)
                        RunDes(j.op, j.k, C(j.in), static_cast<int>(j.in.size()), C(out));
                    else
                        RunZetDes(j.op, j.k, C(j.in), static_cast<int>(j.in.size()), C(out));
                    if (out != j.want)
                        ++failures[t];
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

namespace {

// The one-block interface of Des and ZetDes behind one face.
template <class D>
struct BlockApi {
    // Takes one object through its whole life, in order: DesInit, SetKey, use, DesDone. Returns
    // true only if an encryption after DesDone throws and leaves the block unchanged; the other
    // results go out through the references.
    static bool Run(const Bytes& key, const Bytes& plain, std::string& enc, std::string& dec,
                    int& initRc)
    {
        D d;
        initRc = d.DesInit(0);
        d.SetKey(C(key));
        Bytes b = plain;
        d.DesEncrypt(C(b));
        enc = hexString(b, kDigestHex);
        d.DesDecrypt(C(b));
        dec = hexString(b, kDigestHex);
        d.DesDone();
        // After DesDone the schedule is gone: the block functions refuse and leave the block.
        Bytes untouched = plain;
        // Stays false if the call returns normally, so a missing exception counts as a failure
        // just as a changed block does.
        bool refused = false;
        try {
            d.DesEncrypt(C(untouched));
        } catch (const ckExcept&) {
            refused = untouched == plain;
        }
        return refused;
    }
};

} // namespace

TEST(Des, OneBlockInterfaceAgreesWithOpenSslOnDesAndZetDes)
{
    struct Impl {
        const char* name;
        // Plain function pointers let the two template instances go through the same loop, though
        // Des and ZetDes need no common base class.
        bool (*run)(const Bytes&, const Bytes&, std::string&, std::string&, int&);
    } const impls[] = {{"Des", &BlockApi<Des>::Run}, {"ZetDes", &BlockApi<ZetDes>::Run}};
    const Op single{"ECB-1-enc", Mode::ECB, 1, false};
    for (const auto& impl : impls) {
        for (int i = 0; i < 100; ++i) {
            Bytes key = Random(24), plain = Random(8);
            std::string enc, dec;
            // Starts at a value that is neither the 0 of success nor the -1 of refusal, so the
            // check below passes only if DesInit's result really arrived.
            int rc = -2;
            EXPECT_TRUE(impl.run(key, plain, enc, dec, rc))
                << impl.name << ": block function after DesDone";
            EXPECT_EQ(rc, 0) << impl.name;
            ASSERT_EQ(enc, hexString(Oracle(single, key, plain), kDigestHex))
                << impl.name << " case " << i;
            ASSERT_EQ(dec, hexString(plain, kDigestHex)) << impl.name << " case " << i;
        }
    }
    // Before any key, and for modes other than the standard cipher.
    Des d;
    ZetDes z;
    Bytes b(8, 0x42);
    EXPECT_THROW(d.DesEncrypt(C(b)), ckeGeneralError);
    EXPECT_THROW(z.DesDecrypt(C(b)), ckeGeneralError);
    EXPECT_EQ(hexString(b, kDigestHex), "4242424242424242");
    // Mode 0 was accepted by both classes above; other modes must be refused with -1, here and not
    // by an exception.
    EXPECT_EQ(d.DesInit(1), -1);
    EXPECT_EQ(z.DesInit(2), -1);
}

TEST(Des, DestroyedObjectKeepsNoKeySchedule)
{
    // The storage is zero before construction; a key schedule makes it non-zero while the
    // object lives, and nothing of it may remain after destruction.
    auto remains = [](auto* tag, bool done) {
        using D = std::remove_pointer_t<decltype(tag)>;
        // The object is built inside a zeroed array that outlives it, so its bytes can still be
        // examined once the destructor has run.
        alignas(D) unsigned char storage[sizeof(D)] = {};
        D* obj = new (storage) D();
        obj->SetKey("\x13\x34\x57\x79\x9b\xbc\xdf\xf1");
        // Confirms that the schedule really lies inside the object. Without this, the later check
        // for zeros could pass simply because there had been nothing to find.
        bool live =
            std::any_of(storage, storage + sizeof storage, [](unsigned char c) { return c != 0; });
        // Both routes are covered: DesDone followed by the destructor, and the destructor on its
        // own, which then has to do the clearing itself.
        if (done)
            obj->DesDone();
        obj->~D();
        bool left =
            std::any_of(storage, storage + sizeof storage, [](unsigned char c) { return c != 0; });
        return std::make_pair(live, left);
    };
    for (bool done : {false, true}) {
        // The null pointer only carries the type into the generic lambda, which reads it through
        // decltype and never follows it.
        auto des = remains(static_cast<Des*>(nullptr), done);
        auto zet = remains(static_cast<ZetDes*>(nullptr), done);
        EXPECT_TRUE(des.first && zet.first);
        EXPECT_FALSE(des.second) << "Des, DesDone " << done;
        EXPECT_FALSE(zet.second) << "ZetDes, DesDone " << done;
    }
}
