// The NIMBA card API through a real pcscd, vpcd and the simulator program (a token card, strict
// access conditions), each case inside its own card bench: a PIN verification with its counter,
// and a 2048-bit signature under secure messaging that OpenSSL verifies, also with the card
// answering the wrapped signature whole (more than 258 bytes in one response).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "HexText.h"
#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "objects/CodeOf.h"
#include "card/OpenSslRsa.h"
#include "card/ZETTalk.h"
#include "card/commands/VirtualReader.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CardApiThroughPcscd : public ::testing::Test {
protected:
    void* talker = nullptr;
    NimbaCardAPI* api = nullptr;
    KOInNIMBAPathFID userPin{NIMBAMFFID(), 0x20};
    const Bytes userPinValue = {'1', '2', '3', '4'};

    void SetUp() override
    {
        if (!std::getenv("ZET_BENCH_DIR"))
            GTEST_SKIP() << "runs only inside the card bench";
        ASSERT_NO_FATAL_FAILURE(cardtest::OpenVirtualReader(talker, 1 << 20));
        api = new NimbaCardAPI(talker);
        ASSERT_EQ(CodeOf([&] { api->SelectApplet(); }), 0u);
    }
    void TearDown() override
    {
        delete api;
        if (talker)
            ZETTalkDestroyTalker(talker);
    }

    // The longest wrapped exchange of the talker's trace (lines "    SM\t" hold the bytes on the
    // wire under secure messaging), in bytes.
    size_t LongestWrapped()
    {
        const std::string text = cardtest::TalkerTrace(talker, 1 << 20);
        size_t longest = 0;
        const std::string mark = "    SM\t";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            const size_t begin = at + mark.size(), end = text.find("\r\n", at);
            longest = std::max(longest, hexBytes(text.substr(begin, end - begin)).size());
        }
        return longest;
    }

    // A 2048-bit key pair made by the card, a signature under secure messaging, checked.
    void SignUnderSecureMessaging()
    {
        Bytes pin = userPinValue;
        api->VerifyPIN(userPin, pin.data(), pin.size());
        NimbaIEFAccessCondition privateAC(1, 1, 0, 0), publicAC(0, 1, 0, 0);
        KOInNIMBAPathFID priv(PrivateFID(), 0x47), pub(PublicFID(), 0x87);
        Bytes e = {0x01, 0x00, 0x01};
        api->GenerateRSAKeyPair(pub, priv, 256, e.data(), e.size(), nullptr, 0, &privateAC,
                                &publicAC);
        unsigned char modulus[256];
        unsigned long modulusLen = sizeof modulus;
        api->GetRSAModulus(pub, modulus, &modulusLen);
        ASSERT_EQ(modulusLen, 256u);

        Bytes digest(32);
        unsigned int digestLen = 0;
        const std::string message = "signed through pcscd under secure messaging";
        EVP_Digest(message.data(), message.size(), digest.data(), &digestLen, EVP_sha256(),
                   nullptr);
        unsigned char sig[256];
        unsigned long sigLen = sizeof sig;
        {
            IBaseCardAPI::CSecureMessaging sm(*api);
            api->RSASign(priv, CKM_SHA256_RSA_PKCS, 0, digest.data(), digest.size(), sig, &sigLen,
                         nullptr, 0);
        }
        ASSERT_EQ(sigLen, 256u);
        EXPECT_TRUE(VerifiesSha256Pkcs1(Bytes(modulus, modulus + 256), e, digest,
                                        Bytes(sig, sig + sigLen)));
    }
};

TEST_F(CardApiThroughPcscd, PinVerificationWithItsCounter)
{
    Bytes wrong = {'0', '0', '0', '0'};
    EXPECT_EQ(CodeOf([&] { api->VerifyPIN(userPin, wrong.data(), wrong.size()); }),
              ckePinIncorrect::kCode);
    EXPECT_EQ(api->LastStatusWord(), 0x63C9);
    EXPECT_EQ(api->GetPINRemainingAttempts(1, false), 9u);
    Bytes pin = userPinValue;
    api->VerifyPIN(userPin, pin.data(), pin.size());
    EXPECT_TRUE(api->PinIsVerified(userPin));
    EXPECT_EQ(api->GetPINRemainingAttempts(1, false), 10u);
    api->InvalidatePIN(1);
    EXPECT_FALSE(api->PinIsVerified(userPin));
}

TEST_F(CardApiThroughPcscd, SecureMessagingAnd2048BitSignature)
{
    SignUnderSecureMessaging();
    // The card answers in pieces that each stay within a short response.
    EXPECT_LE(LongestWrapped(), 258u);
}

// With --sm-whole the card wraps the 256-byte signature in one response of more than 258
// bytes (DO 87 of 265 bytes, DO 99, DO 8E, status word).
TEST_F(CardApiThroughPcscd, WholeWrappedAnswerReachesTheCardApi)
{
    SignUnderSecureMessaging();
    const size_t longest = LongestWrapped();
    RecordProperty("longest_wrapped_exchange", static_cast<int>(longest));
    EXPECT_GT(longest, 258u);
}

} // namespace
