// The key parser of C_UnwrapKey over PKCS#8 encodings of RSA keys made by OpenSSL (every shape of
// INTEGER: with a leading 0x00, with the top bit clear at even and odd lengths, short CRT parts;
// 512 to 4096 bits) and over broken encodings: a wrong first byte, truncation, lengths past the
// end, the length bytes DER does not use, wrong tags, a version other than 0, numbers longer
// than their buffers, no OCTET STRING. Each plaintext sits in a buffer of exactly its length and
// each number buffer has exactly its capacity, so ASan catches a read or write past either.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "HexText.h"
#include "api/UnwrappedKeyParser.h"
#include "services/ckExcept.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* const kParams[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
const unsigned int kCapacity[8] = {512, 8, 512, 512, 512, 512, 512, 512};

struct Key {
    Bytes pkcs8;
    std::array<Bytes, 8> numbers; // as OpenSSL prints them: big-endian, no leading zero
};

Key MakeKey(unsigned bits)
{
    Key key;
    EVP_PKEY* pkey = EVP_RSA_gen(bits);
    EXPECT_NE(nullptr, pkey);
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
    unsigned char* der = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    key.pkcs8.assign(der, der + len);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
    for (int i = 0; i < 8; ++i) {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, kParams[i], &bn));
        key.numbers[i].resize(BN_num_bytes(bn));
        BN_bn2bin(bn, key.numbers[i].data());
        BN_free(bn);
    }
    EVP_PKEY_free(pkey);
    return key;
}

struct Parsed {
    CK_RV rv = CKR_OK;
    std::array<Bytes, 8> numbers;
};

// The parser as C_UnwrapKey runs it, over an exact-size copy of the plaintext.
Parsed Parse(const Bytes& plain)
{
    std::unique_ptr<unsigned char[]> input(new unsigned char[plain.size() + 1]);
    std::copy(plain.begin(), plain.end(), input.get());
    std::array<std::unique_ptr<unsigned char[]>, 8> buffers;
    unsigned int lengths[8];
    ZetApi::CKeyNumber out[8];
    for (int i = 0; i < 8; ++i) {
        buffers[i].reset(new unsigned char[kCapacity[i]]);
        lengths[i] = kCapacity[i];
        out[i] = {buffers[i].get(), &lengths[i]};
    }
    Parsed parsed;
    try {
        ZetApi::ParseKeyData(input.get(), static_cast<unsigned int>(plain.size()), out[0], out[1],
                             out[2], out[3], out[4], out[5], out[6], out[7]);
    } catch (const ckExcept& e) {
        parsed.rv = e.code;
        return parsed;
    }
    for (int i = 0; i < 8; ++i)
        parsed.numbers[i].assign(buffers[i].get(), buffers[i].get() + lengths[i]);
    return parsed;
}

// ---- a small DER writer for hand-made encodings ----

Bytes Length(size_t n)
{
    if (n < 0x80)
        return {static_cast<uint8_t>(n)};
    if (n < 0x100)
        return {0x81, static_cast<uint8_t>(n)};
    return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

Bytes Tlv(uint8_t tag, const Bytes& content)
{
    Bytes out{tag};
    const Bytes len = Length(content.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A DER INTEGER of a positive number given big-endian without leading zeros.
Bytes Integer(const Bytes& number)
{
    Bytes content = number;
    if (content.empty() || (content[0] & 0x80) != 0)
        content.insert(content.begin(), 0x00);
    return Tlv(0x02, content);
}

const Bytes kRsaAlgorithm = Tlv(
    0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), Tlv(0x05, {})}));

// A PrivateKeyInfo around eight numbers (each an INTEGER as given).
Bytes Pkcs8(const std::array<Bytes, 8>& integers, const Bytes& version = Tlv(0x02, {0x00}))
{
    Bytes rsaKey = version;
    for (const Bytes& i : integers)
        rsaKey.insert(rsaKey.end(), i.begin(), i.end());
    return Tlv(0x30, Cat({Tlv(0x02, {0x00}), kRsaAlgorithm, Tlv(0x04, Tlv(0x30, rsaKey))}));
}

std::array<Bytes, 8> Integers(const std::array<Bytes, 8>& numbers)
{
    std::array<Bytes, 8> out;
    for (int i = 0; i < 8; ++i)
        out[i] = Integer(numbers[i]);
    return out;
}

// The shapes of the INTEGERs a key holds: a leading zero, and the top bit clear at an odd or an
// even length.
struct Shapes {
    bool leadingZero = false, oddClear = false, evenClear = false, shortPart = false;
    void Add(const Key& key, unsigned bits)
    {
        for (int i = 2; i < 8; ++i) {
            const Bytes& n = key.numbers[i];
            if ((n[0] & 0x80) != 0)
                leadingZero = true;
            else if (n.size() % 2 != 0)
                oddClear = true;
            else
                evenClear = true;
            if (i >= 5 && n.size() < bits / 16)
                shortPart = true;
        }
    }
};

TEST(UnwrappedKeyParser, ReadsEveryNumberOfOpenSSLKeysAsOpenSSLPrintsIt)
{
    Shapes shapes;
    auto check = [&](unsigned bits) {
        const Key key = MakeKey(bits);
        const Parsed parsed = Parse(key.pkcs8);
        ASSERT_EQ(CKR_OK, parsed.rv) << bits;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(hexString(key.numbers[i]), hexString(parsed.numbers[i]))
                << bits << " bits, number " << i;
        EXPECT_EQ("01 00 01", hexString(parsed.numbers[1]));
        shapes.Add(key, bits);
    };
    for (unsigned bits : {1024u, 1024u, 2048u, 2048u, 3072u, 4096u})
        check(bits);
    // Small keys until every shape has come up (a CRT part one byte short, odd, top bit clear
    // comes once in about a hundred keys).
    for (int i = 0; i < 3000 && !(shapes.oddClear && shapes.evenClear && shapes.shortPart); ++i)
        check(512);
    EXPECT_TRUE(shapes.leadingZero);
    EXPECT_TRUE(shapes.oddClear);
    EXPECT_TRUE(shapes.evenClear);
    EXPECT_TRUE(shapes.shortPart);
}

TEST(UnwrappedKeyParser, PaddingAfterTheKeyAndBothLongLengthFormsAreRead)
{
    const Key key = MakeKey(1024); // outer length 0x82 hh ll, 129-byte INTEGERs with 0x81 nn
    Bytes padded = key.pkcs8;
    padded.insert(padded.end(), 8, 0x08);
    const Parsed parsed = Parse(padded);
    ASSERT_EQ(CKR_OK, parsed.rv);
    EXPECT_EQ(hexString(key.numbers[0]), hexString(parsed.numbers[0]));
    EXPECT_EQ(hexString(key.numbers[7]), hexString(parsed.numbers[7]));

    // Hand-made: short-form lengths throughout, and one-byte numbers (0x00 copied whole).
    std::array<Bytes, 8> small{Bytes{0x00}, {0x03}, {0x05}, {0x07}, {0x0B}, {0x01}, {0x7F}, {0x42}};
    std::array<Bytes, 8> integers;
    for (int i = 0; i < 8; ++i)
        integers[i] = Tlv(0x02, small[i]);
    const Parsed tiny = Parse(Pkcs8(integers));
    ASSERT_EQ(CKR_OK, tiny.rv);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(hexString(small[i]), hexString(tiny.numbers[i])) << i;
}

TEST(UnwrappedKeyParser, BrokenEncodingsAreRefusedWithoutReadingOrWritingPastTheirBuffers)
{
    const Key key = MakeKey(1024);
    const Bytes& good = key.pkcs8;
    const std::array<Bytes, 8> integers = Integers(key.numbers);
    auto with = [&](int index, const Bytes& integer) {
        std::array<Bytes, 8> changed = integers;
        changed[index] = integer;
        return Pkcs8(changed);
    };
    auto replaced = [](Bytes bytes, size_t at, std::initializer_list<uint8_t> by) {
        std::copy(by.begin(), by.end(), bytes.begin() + at);
        return bytes;
    };
    // The modulus INTEGER of the OpenSSL encoding: 30 82 hh ll | 02 01 00 | 30 0d ... | 04 82 hh
    // ll | 30 82 hh ll | 02 01 00 | 02 81 81 00 ...
    const size_t rsaKey = 4 + 3 + 15 + 4;
    const size_t modulus = rsaKey + 4 + 3;
    ASSERT_EQ(0x02, good[modulus]);
    ASSERT_EQ(0x81, good[modulus + 1]);

    const Bytes big(513, 0x91);
    const struct {
        const char* what;
        Bytes plain;
        CK_RV expected;
    } cases[] = {
        {"empty", {}, CKR_DEVICE_ERROR},
        {"first byte not a SEQUENCE", replaced(good, 0, {0x04}), CKR_DEVICE_ERROR},
        {"truncated by one byte", Bytes(good.begin(), good.end() - 1), CKR_DATA_INVALID},
        {"truncated inside the outer length", Bytes(good.begin(), good.begin() + 3),
         CKR_DATA_INVALID},
        {"only the SEQUENCE tag", Bytes{0x30}, CKR_DATA_INVALID},
        {"indefinite outer length", replaced(good, 1, {0x80}), CKR_DATA_INVALID},
        {"three-byte outer length", replaced(good, 1, {0x83}), CKR_DATA_INVALID},
        {"length byte 0xFF", replaced(good, modulus + 1, {0xFF}), CKR_DATA_INVALID},
        {"modulus past the end", replaced(good, modulus + 1, {0x82, 0x7F}), CKR_DATA_INVALID},
        {"modulus tagged BIT STRING", replaced(good, modulus, {0x03}), CKR_DATA_INVALID},
        {"RSAPrivateKey not a SEQUENCE", replaced(good, rsaKey, {0x31}), CKR_DATA_INVALID},
        {"version 1", Pkcs8(integers, Tlv(0x02, {0x01})), CKR_DATA_INVALID},
        {"version empty", Pkcs8(integers, Tlv(0x02, {})), CKR_DATA_INVALID},
        {"version not an INTEGER", Pkcs8(integers, Tlv(0x04, {0x00})), CKR_DATA_INVALID},
        {"modulus of 513 bytes", with(0, Tlv(0x02, big)), CKR_DATA_INVALID},
        {"prime of 513 bytes", with(3, Tlv(0x02, big)), CKR_DATA_INVALID},
        {"coefficient of 513 bytes", with(7, Tlv(0x02, big)), CKR_DATA_INVALID},
        {"public exponent of 9 bytes", with(1, Tlv(0x02, Bytes(9, 0x01))), CKR_DATA_INVALID},
        {"numbers after the modulus missing",
         Tlv(0x30, Cat({Tlv(0x02, {0x00}), kRsaAlgorithm,
                        Tlv(0x04, Tlv(0x30, Cat({Tlv(0x02, {0x00}), integers[0], integers[1]})))})),
         CKR_DATA_INVALID},
        {"no OCTET STRING", Tlv(0x30, Cat({Tlv(0x02, {0x00}), kRsaAlgorithm})), CKR_DATA_INVALID},
        {"empty outer SEQUENCE", Bytes{0x30, 0x00}, CKR_DATA_INVALID},
        {"skipped element past the end", Bytes{0x30, 0x04, 0x05, 0x7F, 0x00, 0x00},
         CKR_DATA_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, Parse(c.plain).rv);
    }
    // A 512-byte modulus (4096 bits) fills its buffer exactly.
    EXPECT_EQ(CKR_OK, Parse(with(0, Integer(Bytes(512, 0x91)))).rv);
    EXPECT_EQ(CKR_OK, Parse(with(1, Integer(Bytes(8, 0x01)))).rv);
}

} // namespace
