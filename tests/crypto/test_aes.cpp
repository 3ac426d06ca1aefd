// AES against OpenSSL and the published vectors, on the AES instructions and the portable code.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>

#include "PathTest.h"
#include "TestUtil.h"
#include "crypto/Aes.h"
#include "crypto/CpuFeatures.h"
#include "services/ckExcept.h"

using namespace testutil;

namespace {

// The five operations under test steer the whole suite: RunAes turns one into a call on Aes,
// Oracle computes the expected result through OpenSSL's EVP interface, and the tests compare the
// two as hex text. ECB input is plain data, while the input of the other three starts with a
// 16-byte vector that the output does not repeat. The TEST_P cases run once for each of the two
// parameter values instantiated further down. AesHelpers stands apart and checks the field product
// and the rotations without a key.
enum class Op { EcbEnc, EcbDec, CbcEnc, CbcDec, Mac };
const Op kOps[] = {Op::EcbEnc, Op::EcbDec, Op::CbcEnc, Op::CbcDec, Op::Mac};
const char* Name(Op op)
{
    switch (op) {
    case Op::EcbEnc:
        return "ECB-enc";
    case Op::EcbDec:
        return "ECB-dec";
    case Op::CbcEnc:
        return "CBC-enc";
    case Op::CbcDec:
        return "CBC-dec";
    default:
        return "MAC";
    }
}

// The MAC counts as CBC-like because its input also starts with the vector. Oracle and the
// random-length test both rely on this answer to allow for the extra leading block.
bool IsCbcLike(Op op)
{
    return op != Op::EcbEnc && op != Op::EcbDec;
}

// An 80-byte input gives 80 bytes for ECB, 64 for CBC and 16 for the MAC. A CBC length must be at
// least 16, since the unsigned subtraction would wrap around below that.
size_t OutLen(Op op, size_t len)
{
    return op == Op::Mac ? 16 : (IsCbcLike(op) ? len - 16 : len);
}

// The key length comes from the size of the key vector, in bytes, so the refusal test can send a
// bad length through the same path as a good one. The caller must size out for the operation, and
// in and out may overlap.
void RunAes(Aes& a, Op op, const Bytes& key, const unsigned char* in, int len, unsigned char* out)
{
    int kl = static_cast<int>(key.size());
    switch (op) {
    case Op::EcbEnc:
        a.AesEncryptECB(key.data(), kl, in, len, out);
        break;
    case Op::EcbDec:
        a.AesDecryptECB(key.data(), kl, in, len, out);
        break;
    case Op::CbcEnc:
        a.AesEncryptCBC(key.data(), kl, in, len, out);
        break;
    case Op::CbcDec:
        a.AesDecryptCBC(key.data(), kl, in, len, out);
        break;
    case Op::Mac:
        a.AesMAC(key.data(), kl, in, len, out);
        break;
    }
}

// Computes the expected output with OpenSSL alone, so an error in Aes can't hide in both sides of
// a comparison. The MAC has no call of its own here: it is a CBC encryption of which the last
// block is kept.
Bytes Oracle(Op op, const Bytes& key, const Bytes& in)
{
    bool ecb = !IsCbcLike(op);
    const EVP_CIPHER* c = nullptr;
    switch (key.size()) {
    case 16:
        c = ecb ? EVP_aes_128_ecb() : EVP_aes_128_cbc();
        break;
    case 24:
        c = ecb ? EVP_aes_192_ecb() : EVP_aes_192_cbc();
        break;
    // Callers pass keys of 16, 24 or 32 bytes, so this branch stands for 32. Another length would
    // also land here and make OpenSSL read 32 bytes from the key.
    default:
        c = ecb ? EVP_aes_256_ecb() : EVP_aes_256_cbc();
        break;
    }
    bool enc = op == Op::EcbEnc || op == Op::CbcEnc || op == Op::Mac;
    // For the chained operations the first 16 bytes go in as the IV at set-up and are skipped
    // here. An input of 320 bytes then leaves 304 bytes of data.
    const unsigned char* data = in.data() + (ecb ? 0 : 16);
    int dlen = static_cast<int>(in.size()) - (ecb ? 0 : 16);
    // The spare block keeps the buffer non-empty even when a chained input is the vector alone and
    // dlen is 0. The resize below cuts it to what was really written.
    Bytes out(static_cast<size_t>(dlen) + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), ecb ? nullptr : in.data(), enc ? 1 : 0);
    // With padding left on, encryption would add a whole block, and decryption of random data
    // would hold back the last block and then fail its padding check.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, data, dlen);
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    // With no data there is no chained block, and the MAC is the vector itself. The test for zero
    // also matters because stepping back 16 bytes from the end of an empty buffer would be
    // invalid.
    if (op == Op::Mac)
        return dlen == 0 ? Bytes(in.begin(), in.begin() + 16) : Bytes(out.end() - 16, out.end());
    return out;
}

class AesTest : public PathTest {
protected:
    AesTest() : PathTest(CpuFeatures::HasAesNi, "AES instructions") {}
};

} // namespace

TEST_P(AesTest, PublishedVectors)
{
    struct V {
        Op op;
        const char* key;
        const char* in; // CBC: vector followed by the data
        const char* out;
    } const vectors[] = {
        // FIPS 197 appendix C, both directions.
        {Op::EcbEnc, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {Op::EcbDec, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a",
         "00112233445566778899aabbccddeeff"},
        {Op::EcbEnc, "000102030405060708090a0b0c0d0e0f1011121314151617",
         "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {Op::EcbDec, "000102030405060708090a0b0c0d0e0f1011121314151617",
         "dda97ca4864cdfe06eaf70a0ec0d7191", "00112233445566778899aabbccddeeff"},
        {Op::EcbEnc, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {Op::EcbDec, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089", "00112233445566778899aabbccddeeff"},
        // SP 800-38A F.1.1 (ECB-AES128), F.2.1/F.2.2 (CBC-AES128), F.2.5 (CBC-AES256).
        {Op::EcbEnc, "2b7e151628aed2a6abf7158809cf4f3c",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191"
         "a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3e"
         "d0306887b0c785e27e8ad3f8223207104725dd4"},
        {Op::CbcEnc, "2b7e151628aed2a6abf7158809cf4f3c",
         "000102030405060708090a0b0c0d0e0f"
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191"
         "a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e2"
         "22295163ff1caa1681fac09120eca307586e1a7"},
        {Op::CbcDec, "2b7e151628aed2a6abf7158809cf4f3c",
         "000102030405060708090a0b0c0d0e0f"
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e2"
         "22295163ff1caa1681fac09120eca307586e1a7",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191"
         "a0a52eff69f2445df4f9b17ad2b417be66c3710"},
        {Op::CbcEnc, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f"
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191"
         "a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e2630"
         "4231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
        // The MAC is the last CBC block.
        {Op::Mac, "2b7e151628aed2a6abf7158809cf4f3c",
         "000102030405060708090a0b0c0d0e0f"
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191"
         "a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "3ff1caa1681fac09120eca307586e1a7"},
    };
    for (const auto& v : vectors) {
        // The output has exactly the expected size, so the whole buffer is compared: 80 bytes in
        // give 64 for CBC and 16 for the MAC. The MAC's expected value is the tail of the
        // CBC-AES128 ciphertext above.
        Bytes key = hexBytes(v.key), in = hexBytes(v.in), out(OutLen(v.op, in.size()));
        // A new object for each vector keeps key state from one case out of the next. Reuse of one
        // object is tested separately in DecryptAfterEncryptInOneObject.
        Aes a;
        RunAes(a, v.op, key, in.data(), static_cast<int>(in.size()), out.data());
        EXPECT_EQ(hexString(out, kDigestHex), v.out) << Name(v.op) << " key " << key.size();
    }
}

TEST_P(AesTest, AgreesWithOpenSslOnRandomKeysAndLengths)
{
    for (int keyLen : {16, 24, 32}) {
        for (Op op : kOps) {
            for (int i = 0; i < 100; ++i) {
                Bytes key = Random(static_cast<size_t>(keyLen));
                int blocks = RandomInt(1, 40);
                // The chained operations get one block more, for the vector. With blocks = 3, ECB
                // takes 48 bytes and returns 48, CBC takes 64 and returns 48, and the MAC takes 64
                // and returns 16.
                Bytes in = Random(16 * static_cast<size_t>(blocks + (IsCbcLike(op) ? 1 : 0)));
                Bytes want = Oracle(op, key, in);
                // The last 16 bytes are a guard filled with 0xAA. Each guard byte prints as "aa",
                // so an untouched guard reads as 32 letters a, and a single byte written too far
                // shows up.
                Bytes got(want.size() + 16, 0xAA);
                Aes a;
                RunAes(a, op, key, in.data(), static_cast<int>(in.size()), got.data());
                ASSERT_EQ(hexString(got.data(), want.size(), kDigestHex),
                          hexString(want, kDigestHex))
                    << Name(op) << " key " << keyLen << " case " << i;
                ASSERT_EQ(hexString(got.data() + want.size(), 16, kDigestHex), std::string(32, 'a'))
                    << Name(op) << ": wrote too much";
            }
        }
    }
}

TEST_P(AesTest, InPlaceOverlapAndShortInputs)
{
    Bytes key = Random(32), data = Random(16 * 20);
    for (Op op : {Op::EcbEnc, Op::EcbDec, Op::CbcEnc, Op::CbcDec}) {
        Bytes want = Oracle(op, key, data);
        // Shift 0 is in place. For CBC, shift 16 puts each output block exactly over its own input
        // block, because the vector takes up the first 16 bytes. In the other cases with a shift,
        // an output block lands on input that comes later: with ECB and shift 16, block 0 covers
        // input block 1, which must have been read by then.
        for (int shift : {0, 16, 32, 48}) {
            // The 64 spare bytes hold the furthest write: 320 bytes starting at offset 48 end at
            // 368, within the 384 allocated.
            Bytes buf(data.size() + 64);
            std::memcpy(buf.data(), data.data(), data.size());
            Aes a;
            RunAes(a, op, key, buf.data(), static_cast<int>(data.size()), buf.data() + shift);
            EXPECT_EQ(hexString(buf.data() + shift, want.size(), kDigestHex),
                      hexString(want, kDigestHex))
                << Name(op) << " shift " << shift;
        }
    }
    // CBC over the vector alone writes nothing; the MAC over it is the vector.
    Aes a;
    // Both CBC calls below get this same buffer, so the fill survives only if neither of them
    // writes.
    Bytes out(16, 0x5C);
    a.AesEncryptCBC(key.data(), 32, data.data(), 16, out.data());
    a.AesDecryptCBC(key.data(), 32, data.data(), 16, out.data());
    EXPECT_EQ(hexString(out, kDigestHex), hexString(Bytes(16, 0x5C), kDigestHex));
    a.AesMAC(key.data(), 32, data.data(), 16, out.data());
    EXPECT_EQ(hexString(out, kDigestHex), hexString(data.data(), 16, kDigestHex));
    // A block transform reads and writes exactly 16 bytes, also in place.
    Bytes blk(48, 0x77), ref(16);
    // The block sits in the middle of 48 bytes, with 16 bytes of 0x77 on either side as guards.
    // The two guards together print as 64 sevens.
    std::memcpy(blk.data() + 16, data.data(), 16);
    // SetKey counts the key in bits, while the AesEncryptECB call below takes the same 32 bytes as
    // a byte count. That call uses the same key on the same object, so the later Decrypt has the
    // right key whichever of the two calls set it last.
    a.SetKey(key.data(), 256, false);
    a.Encrypt(blk.data() + 16, blk.data() + 16);
    a.AesEncryptECB(key.data(), 32, data.data(), 16, ref.data());
    EXPECT_EQ(hexString(blk.data() + 16, 16, kDigestHex), hexString(ref, kDigestHex));
    EXPECT_EQ(hexString(blk.data(), 16, kDigestHex) + hexString(blk.data() + 32, 16, kDigestHex),
              std::string(64, '7'));
    a.Decrypt(blk.data() + 16, blk.data() + 16);
    EXPECT_EQ(hexString(blk.data() + 16, 16, kDigestHex), hexString(data.data(), 16, kDigestHex));
}

TEST_P(AesTest, DecryptAfterEncryptInOneObject)
{
    for (int keyLen : {16, 24, 32}) {
        Bytes key = Random(static_cast<size_t>(keyLen)), in = Random(16 * 13), ct(16 * 12),
              back(16 * 12);
        Aes a;
        a.AesEncryptCBC(key.data(), keyLen, in.data(), static_cast<int>(in.size()), ct.data());
        // The encryption output leaves out the vector, but decryption expects it in front. It is
        // put back here, so 192 bytes of ciphertext become a 208-byte input.
        Bytes ivct(in.begin(), in.begin() + 16);
        ivct.insert(ivct.end(), ct.begin(), ct.end());
        a.AesDecryptCBC(key.data(), keyLen, ivct.data(), static_cast<int>(ivct.size()),
                        back.data());
        EXPECT_EQ(hexString(back, kDigestHex), hexString(in.data() + 16, back.size(), kDigestHex))
            << keyLen;
        // The block functions: a decryption right after an encrypt-only key set-up.
        Bytes blk(16);
        a.SetKey(key.data(), 8ul * keyLen, true);
        a.Encrypt(in.data(), blk.data());
        a.Decrypt(blk.data(), blk.data());
        EXPECT_EQ(hexString(blk, kDigestHex), hexString(in.data(), 16, kDigestHex)) << keyLen;
    }
    // Block functions before any key: refused, nothing written.
    Aes fresh;
    Bytes in(16, 1), out(16, 2);
    EXPECT_THROW(fresh.Encrypt(in.data(), out.data()), ckeGeneralError);
    EXPECT_THROW(fresh.Decrypt(in.data(), out.data()), ckeGeneralError);
    EXPECT_EQ(hexString(out, kDigestHex), hexString(Bytes(16, 2), kDigestHex));
}

TEST_P(AesTest, UnsupportedKeyLengthsAreRefused)
{
    Bytes key = Random(40), in = Random(64), out(64, 0x11);
    // These lengths include the near neighbours of 16, 24 and 32 as well as plausible sizes such
    // as 20. Length 0 makes an empty vector, whose data pointer may be null. The longest, 40, is
    // the size of key, so each prefix copied from it stays in range.
    for (int keyLen : {0, 8, 15, 17, 20, 23, 25, 31, 33, 40}) {
        for (Op op : kOps) {
            Aes a;
            // The 64-byte input is valid for all five operations, so the key length is the only
            // reason to refuse. The exception must be of this exact family, not just any error.
            EXPECT_THROW(
                RunAes(a, op, Bytes(key.begin(), key.begin() + keyLen), in.data(), 64, out.data()),
                ckeKeySizeRange)
                << Name(op) << " key " << keyLen;
        }
    }
    // The buffer is shared by all 50 refused calls, ten lengths by five operations, so one check
    // at the end covers them together.
    EXPECT_EQ(hexString(out, kDigestHex), hexString(Bytes(64, 0x11), kDigestHex))
        << "a refused operation wrote output";
}

INSTANTIATE_TEST_SUITE_P(Paths, AesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             // The parameter means "portable": false names the run on the CPU
                             // instructions and true the portable one. The suffix tells which path
                             // a failing test was on.
                             return i.param ? "Portable" : "CpuInstructions";
                         });

TEST(AesHelpers, FieldProductAndRotations)
{
    // Every product against shift-and-add multiplication modulo x^8 + x^4 + x^3 + x + 1.
    auto slow = [](unsigned a, unsigned b) {
        unsigned r = 0;
        // Goes through the bits of b from the lowest up. On each pass a holds the first factor
        // times the matching power of x, and it is added, by XOR, where the bit is set.
        for (; b; b >>= 1) {
            if (b & 1)
                r ^= a;
            // Bit 7 is tested before the shift, and 0x11B then removes the bit that moved out to
            // position 8, so a stays below 256. For example 0x57 becomes 0xAE, and 0xAE becomes
            // 0x15C ^ 0x11B = 0x47.
            a = (a << 1) ^ ((a & 0x80) ? 0x11B : 0);
        }
        return static_cast<unsigned char>(r);
    };
    // Mismatches are counted so that a broken product gives one failure with a number instead of
    // up to 65536 separate messages.
    int wrong = 0;
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned b = 0; b < 256; ++b)
            if (Aes::f_mult(static_cast<unsigned char>(a), static_cast<unsigned char>(b)) !=
                slow(a, b))
                ++wrong;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(Aes::f_mult(0x57, 0x83), 0xC1); // the worked example of the AES standard
    struct R {
        uint32_t x, n, left, right;
    } const rotations[] = {
        {0x12345678u, 0, 0x12345678u, 0x12345678u},  {0x12345678u, 8, 0x34567812u, 0x78123456u},
        {0x80000001u, 1, 0x00000003u, 0xC0000000u},  {0x80000001u, 31, 0xC0000000u, 0x00000003u},
        {0x12345678u, 32, 0x12345678u, 0x12345678u}, {0x12345678u, 36, 0x23456781u, 0x81234567u},
    };
    // Counts 0 and 32 must return the word unchanged, and 36 must act as 4. These need care in the
    // functions, because shifting a 32-bit value by 32 is undefined in C++.
    for (const auto& r : rotations) {
        EXPECT_EQ(generic_rotl32(r.x, r.n), r.left) << r.n;
        EXPECT_EQ(generic_rotr32(r.x, r.n), r.right) << r.n;
    }
}
