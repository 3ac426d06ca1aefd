// What the card can hold and make, through the key calls over the simulated token card in strict
// mode: the modulus sizes and public exponents of C_GenerateKeyPair, and the card key numbers a
// key type runs out of (32 token DES3 keys, 32 token public keys of generated pairs) without
// another key's card key ever being touched.
#include "CryptoCallsFixture.h"
#include "KeyCallsUtil.h"

namespace {

using cryptotest::Attribute;
using cryptotest::Bytes;
using cryptotest::CreateDes3;
using cryptotest::CryptoCalls;
using cryptotest::ExpectDes3Encrypts;
using cryptotest::ExpectPairSignsAndVerifies;

class KeyLimits : public CryptoCalls {
protected:
    void SetUp() override
    {
        CryptoCalls::SetUp();
        ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
    }

    // A pair with a token public key (in the public area, so its card key number is a public
    // key's of its own) and a token private key.
    CK_RV GeneratePair(CK_ULONG bits, Bytes exponent, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv)
    {
        CK_BBOOL no = CK_FALSE;
        return cryptotest::GenerateTokenPair(h, bits, exponent, {}, pub, priv,
                                             {{CKA_PRIVATE, &no, 1}});
    }
};

// Sizes other than the card's 1024 and 2048 bits, and public exponents the card cannot use (zero,
// empty, 1, even, longer than its 8 bytes), are refused before the card changes. An exponent with
// leading zero bytes is the number without them: the keys record that form, and the card's
// signature verifies with the public key.
TEST_F(KeyLimits, GenerationTakesTheSizesAndExponentsTheCardCanUse)
{
    const Bytes f4 = {0x01, 0x00, 0x01};
    const struct {
        const char* what;
        CK_ULONG bits;
        Bytes exponent;
        CK_RV expected;
        Bytes recorded; // the exponent both keys read back
    } cases[] = {
        {"1152 bits", 1152, f4, CKR_KEY_SIZE_RANGE, {}},
        {"1536 bits", 1536, f4, CKR_KEY_SIZE_RANGE, {}},
        {"1920 bits", 1920, f4, CKR_KEY_SIZE_RANGE, {}},
        {"1000 bits", 1000, f4, CKR_KEY_SIZE_RANGE, {}},
        {"4096 bits", 4096, f4, CKR_KEY_SIZE_RANGE, {}},
        {"exponent 00 00 00", 1024, {0, 0, 0}, CKR_ATTRIBUTE_VALUE_INVALID, {}},
        {"empty exponent", 1024, {}, CKR_ATTRIBUTE_VALUE_INVALID, {}},
        {"exponent 1", 1024, {0x01}, CKR_ATTRIBUTE_VALUE_INVALID, {}},
        {"exponent 00 01", 1024, {0x00, 0x01}, CKR_ATTRIBUTE_VALUE_INVALID, {}},
        {"even exponent", 1024, {0x01, 0x00, 0x00}, CKR_ATTRIBUTE_VALUE_INVALID, {}},
        {"9-byte exponent", 1024, Bytes(9, 0x01), CKR_ATTRIBUTE_VALUE_INVALID, {}},
        {"300 bytes of FF", 1024, Bytes(300, 0xFF), CKR_ATTRIBUTE_VALUE_INVALID, {}},
        {"00 01 00 01", 1024, {0x00, 0x01, 0x00, 0x01}, CKR_OK, f4},
        {"exponent 3, 2048 bits", 2048, {0x03}, CKR_OK, {0x03}},
        {"8 bytes after a zero byte",
         1024,
         {0, 1, 0, 0, 0, 0, 0, 0, 1},
         CKR_OK,
         {1, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = card->snapshot();
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(c.expected, GeneratePair(c.bits, c.exponent, pub, priv));
        if (c.expected != CKR_OK) {
            const std::vector<std::string> changes =
                cardsim::CardSim::diff(before, card->snapshot());
            EXPECT_TRUE(changes.empty()) << ::testing::PrintToString(changes);
            continue;
        }
        EXPECT_EQ(c.recorded, Attribute(h, pub, CKA_PUBLIC_EXPONENT));
        EXPECT_EQ(c.recorded, Attribute(h, priv, CKA_PUBLIC_EXPONENT));
        EXPECT_EQ(c.bits / 8, Attribute(h, pub, CKA_MODULUS).size());
        ExpectPairSignsAndVerifies(h, pub, priv);
    }
    EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
}

// The card numbers the key objects of secret keys with 32 numbers for the 64 directory indexes
// of the type: the 33rd token DES3 key finds no free number and is refused before the card
// changes, and every key made before still encrypts with its own value. A key destroyed gives
// its number back.
TEST_F(KeyLimits, TheThirtyThirdTokenDes3KeyFindsNoRoomAndTheFirstStillWorks)
{
    std::vector<Bytes> values;
    std::vector<CK_OBJECT_HANDLE> keys;
    ASSERT_NO_FATAL_FAILURE(cryptotest::CreateDes3Keys(h, 32, values, keys));
    const std::string before = card->snapshot();
    CK_OBJECT_HANDLE extra = 0;
    EXPECT_EQ(CKR_DEVICE_MEMORY, CreateDes3(h, cryptotest::Random(24), extra));
    const std::vector<std::string> changes = cardsim::CardSim::diff(before, card->snapshot());
    EXPECT_TRUE(changes.empty()) << ::testing::PrintToString(changes);
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE("key " + std::to_string(i + 1));
        ExpectDes3Encrypts(h, keys[i], values[i]);
    }
    ASSERT_EQ(CKR_OK, C_DestroyObject(h, keys[4]));
    values[4] = cryptotest::Random(24);
    ASSERT_EQ(CKR_OK, CreateDes3(h, values[4], keys[4]));
    ExpectDes3Encrypts(h, keys[4], values[4]);
    ExpectDes3Encrypts(h, keys[0], values[0]);
    EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
}

// Public keys have 32 card numbers too: the 33rd pair with a token public key is refused with
// CKR_DEVICE_MEMORY, and the first pair still signs and verifies.
TEST_F(KeyLimits, KeyPairsRunOutOfPublicKeyNumbersAndTheFirstPairStillWorks)
{
    const Bytes f4 = {0x01, 0x00, 0x01};
    std::vector<std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>> pairs;
    for (int i = 0; i < 32; ++i) {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(CKR_OK, GeneratePair(1024, f4, pub, priv)) << "pair " << i + 1;
        pairs.push_back({pub, priv});
    }
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(CKR_DEVICE_MEMORY, GeneratePair(1024, f4, pub, priv));
    ExpectPairSignsAndVerifies(h, pairs[0].first, pairs[0].second);
    ExpectPairSignsAndVerifies(h, pairs[31].first, pairs[31].second);
    EXPECT_TRUE(card->acViolations().empty()) << ::testing::PrintToString(card->acViolations());
}

} // namespace
