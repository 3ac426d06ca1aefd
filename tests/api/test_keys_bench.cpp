// The key calls on the bench: pcscd with the virtual reader and a simulated token card in
// "Virtual PCD 00 00" (user PIN 1234), each suite on a card of its own (see CMakeLists.txt). The
// card's key numbers running out (the 33rd token DES3 key), the sizes and exponents the card can
// generate, C_InitToken with an 8-byte challenge-response SO key, and key generations whose card
// drops the connection at the generation itself and right after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CardBenchTest.h"
#include "KeyCallsUtil.h"
#include "OsslOracle.h"
#include "api/Globals.h"
#include "services/zetPkcs11.h"

namespace {

using cryptotest::Attribute;
using cryptotest::Bytes;
using cryptotest::CreateDes3;
using cryptotest::ExpectDes3Encrypts;
using cryptotest::ExpectPairSignsAndVerifies;
using cryptotest::Find;

class KeysBench : public apitest::CardBenchTest {
protected:
    void SetUp() override
    {
        CardBenchTest::SetUp();
        if (IsSkipped())
            return;
        cryptotest::LoadOsslProviders();
        ASSERT_TRUE(Start());
    }

    // The library started with the card's slot, a read-write session and, when asked, the user
    // logged in; false while the card is not there.
    bool Start(bool login = true)
    {
        apitest::FinaliseAll();
        if (C_Initialize(nullptr) != CKR_OK)
            return false;
        CK_SLOT_ID slots[2];
        CK_ULONG count = 2;
        if (C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count != 1)
            return false;
        slot = slots[0];
        if (!login)
            return true;
        if (C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) !=
            CKR_OK)
            return false;
        std::string pin = "1234";
        return C_Login(h, CKU_USER, reinterpret_cast<CK_BYTE_PTR>(&pin[0]), pin.size()) == CKR_OK;
    }

    // Start once the card is back after the bench's cut (it comes back after a pause), for
    // up to 120 s.
    bool StartOnceTheCardIsBack()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!Start()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return true;
    }

    // A token pair named "bench".
    CK_RV GeneratePair(CK_ULONG bits, Bytes exponent, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv)
    {
        return cryptotest::GenerateTokenPair(h, bits, exponent, {'b', 'e', 'n', 'c', 'h'}, pub,
                                             priv);
    }

    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = 0;
};

TEST_F(KeysBench, TheThirtyThirdTokenDes3KeyFindsNoRoomAndTheFirstStillWorks)
{
    std::vector<Bytes> values;
    std::vector<CK_OBJECT_HANDLE> keys;
    ASSERT_NO_FATAL_FAILURE(cryptotest::CreateDes3Keys(h, 32, values, keys));
    CK_OBJECT_HANDLE extra = 0;
    EXPECT_EQ(CKR_DEVICE_MEMORY, CreateDes3(h, cryptotest::Random(24), extra)) << "the 33rd key";
    EXPECT_EQ(32u, Find(h, CKO_SECRET_KEY).size());
    for (size_t i : {size_t{0}, size_t{31}}) {
        SCOPED_TRACE("key " + std::to_string(i + 1));
        ExpectDes3Encrypts(h, keys[i], values[i]);
    }
}

TEST_F(KeysBench, GenerationTakesOnlyTheSizesAndExponentsTheCardCanUse)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, GeneratePair(1152, {0x01, 0x00, 0x01}, pub, priv));
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, GeneratePair(1920, {0x01, 0x00, 0x01}, pub, priv));
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, GeneratePair(1024, {0x00, 0x00, 0x00}, pub, priv));
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, GeneratePair(1024, Bytes(300, 0xFF), pub, priv));
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, GeneratePair(1024, {0x01, 0x00, 0x00}, pub, priv));
    EXPECT_TRUE(Find(h, CKO_PUBLIC_KEY).empty());
    ASSERT_EQ(CKR_OK, GeneratePair(1024, {0x00, 0x01, 0x00, 0x01}, pub, priv));
    EXPECT_EQ(Bytes({0x01, 0x00, 0x01}), Attribute(h, pub, CKA_PUBLIC_EXPONENT));
    ExpectPairSignsAndVerifies(h, pub, priv);
}

// Started with --so-key of 8 bytes: the SO answers the card's challenge with K K K; a wrong key
// changes nothing.
TEST_F(KeysBench, AnEightByteSOKeyInitialisesTheToken)
{
    ASSERT_TRUE(Start(false));
    unsigned char label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "eight", 5);
    std::vector<unsigned char> wrong = {0x81, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(CKR_PIN_INCORRECT, C_InitToken(slot, wrong.data(), wrong.size(), label));
    std::vector<unsigned char> key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    ASSERT_EQ(CKR_OK, C_InitToken(slot, key.data(), key.size(), label));
    CK_TOKEN_INFO info{};
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(slot, &info));
    EXPECT_EQ(0, std::memcmp(info.label, label, sizeof label));
    EXPECT_NE(0u, info.flags & CKF_TOKEN_INITIALIZED);
    // The widened key serves the next initialisation as well.
    ASSERT_EQ(CKR_OK, C_InitToken(slot, key.data(), key.size(), label));
}

// Started with --drop 47:1: the card goes at the generation itself (and comes back after a
// pause). The next process lists no key without its modulus and generates a pair that works.
TEST_F(KeysBench, AGenerationCutAtTheCardsGenerationLeavesNoHalfKey)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_NE(CKR_OK, GeneratePair(1024, {0x01, 0x00, 0x01}, pub, priv));
    // The card back: the library starts with its token and the user logs in.
    ASSERT_TRUE(StartOnceTheCardIsBack()) << "the card did not come back";
    for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
        for (CK_OBJECT_HANDLE o : Find(h, cls)) {
            const Bytes modulus = Attribute(h, o, CKA_MODULUS);
            EXPECT_FALSE(modulus.empty()) << o;
            EXPECT_NE(Bytes(modulus.size(), 0), modulus) << o;
        }
    ASSERT_EQ(CKR_OK, GeneratePair(1024, {0x01, 0x00, 0x01}, pub, priv));
    ExpectPairSignsAndVerifies(h, pub, priv);
}

// Started with --drop 48:1: the card goes when the library reads the modulus of the key it has
// just made (and comes back after a pause). The next process lists no key of the failed
// generation, whose half-made files it takes away with the card's key, and a retried generation
// leaves one pair that works.
TEST_F(KeysBench, AGenerationCutAfterTheCardMadeTheKeyLeavesNoKeyOfItsOwn)
{
    const size_t publicBefore = Find(h, CKO_PUBLIC_KEY).size();
    const size_t privateBefore = Find(h, CKO_PRIVATE_KEY).size();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_NE(CKR_OK, GeneratePair(1024, {0x01, 0x00, 0x01}, pub, priv));
    ASSERT_TRUE(StartOnceTheCardIsBack()) << "the card did not come back";
    EXPECT_EQ(publicBefore, Find(h, CKO_PUBLIC_KEY).size());
    EXPECT_EQ(privateBefore, Find(h, CKO_PRIVATE_KEY).size());
    ASSERT_EQ(CKR_OK, GeneratePair(1024, {0x01, 0x00, 0x01}, pub, priv));
    EXPECT_EQ(publicBefore + 1, Find(h, CKO_PUBLIC_KEY).size());
    EXPECT_EQ(privateBefore + 1, Find(h, CKO_PRIVATE_KEY).size());
    ExpectPairSignsAndVerifies(h, pub, priv);
    // A third process sees the same.
    ASSERT_TRUE(Start());
    EXPECT_EQ(publicBefore + 1, Find(h, CKO_PUBLIC_KEY).size());
    EXPECT_EQ(privateBefore + 1, Find(h, CKO_PRIVATE_KEY).size());
}

} // namespace
