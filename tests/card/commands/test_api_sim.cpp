// The exported card-command functions against the simulated card, through the real PC/SC talker
// (its transmit, GET RESPONSE and secure messaging). Built twice: over an in-process PC/SC layer
// whose card is the simulator (ZET_CARDCMD_IN_PROCESS), and over pcscd, vpcd and the simulator
// program inside the card bench.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "CardSim.h"
#include "ExportedTable.h"
#include "card/BerFind.h"
#include "card/OpenSslRsa.h"
#include "card/FakePcsc.h"
#include "SimCrypto.h"
#include "card/ZETTalk.h"
#include "card/commands/NIMBACard.h"
#include "card/commands/VirtualReader.h"

namespace {

const Bytes kTransport = {'9', '4', '7', '6'};
const Bytes kZero14(14, 0);

using cardtest::FindBer;

// The last reply line of the talker's trace ("R-APDU\t" and hexadecimal bytes).
Bytes LastReply(const std::string& trace)
{
    const std::size_t at = trace.rfind("R-APDU\t");
    if (at == std::string::npos)
        return {};
    return hexBytes(trace.substr(at + 7, trace.find("\r\n", at) - at - 7));
}

// One fixture name per build, so that both sets of cases can be told apart in the test list.
#ifdef ZET_CARDCMD_IN_PROCESS
#define SimulatedCard CardCommandsInProcess
#else
#define SimulatedCard CardCommandsThroughPcscd
#endif

class SimulatedCard : public ::testing::Test {
protected:
#ifdef ZET_CARDCMD_IN_PROCESS
    FakePcsc pcsc;
    cardsim::CardSim card;
#endif
    void* talker = nullptr;

    void SetUp() override
    {
#ifdef ZET_CARDCMD_IN_PROCESS
        pcsc.card = [this](const Bytes& command, Bytes& reply) -> LONG {
            reply = card.transmit(command);
            return reply.empty() ? SCARD_E_NOT_TRANSACTED : SCARD_S_SUCCESS;
        };
#else
        if (!std::getenv("ZET_BENCH_DIR"))
            GTEST_SKIP() << "runs only inside the card bench";
#endif
        ASSERT_NO_FATAL_FAILURE(cardtest::OpenVirtualReader(talker, 65536));
        ASSERT_NO_FATAL_FAILURE(cardtest::SelectNimbaApplet(talker));
    }
    void TearDown() override
    {
        if (talker)
            ZETTalkDestroyTalker(talker);
    }

    std::string Trace()
    {
        return cardtest::TalkerTrace(talker, 65536);
    }

    uint16_t VerifyTransport()
    {
        uint16_t sw = 0;
        EXPECT_EQ(NIMBACardVerifyPIN(talker, 0x01, kTransport.data(), 4, &sw), 0);
        return sw;
    }
};

TEST_F(SimulatedCard, FilesPinsAndRefusals)
{
    uint16_t sw = 0;
    const Bytes wrong = {'0', '0', '0', '0'};
    ASSERT_EQ(NIMBACardVerifyPIN(talker, 0x01, wrong.data(), 4, &sw), 0);
    EXPECT_EQ(sw & 0xFFF0, 0x63C0) << "the card's refusal is passed through";
    ASSERT_EQ(VerifyTransport(), 0x9000);

    const Bytes name = {'A', 'P', 'P'};
    ASSERT_EQ(NIMBACardCreateDF(talker, 0x3000, 0, name.data(), 3, kZero14.data(), &sw), 0);
    ASSERT_EQ(sw, 0x9000);
    SelectResponse record;
    const Bytes path = hexBytes("3F 00 30 00");
    ASSERT_EQ(NIMBACardSelectFile(talker, 8, path.data(), 4, &record, &sw), 0);
    ASSERT_EQ(sw, 0x9000);
    EXPECT_EQ(record.fileId, 0x3000);
    EXPECT_EQ(record.dfNameLength, 3);
    EXPECT_EQ(std::memcmp(record.dfName, "APP", 3), 0);

    ASSERT_EQ(NIMBACardCreateBinary(talker, 0x1001, 600, nullptr, 0, kZero14.data(), &sw), 0);
    ASSERT_EQ(sw, 0x9000);
    Bytes content(600);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(NIMBACardUpdateBinary(talker, 0, 0, content.data(), 600, &sw), 0);
    ASSERT_EQ(sw, 0x9000);

    // Whole file, a part that ends on a chunk boundary, and a short reply buffer.
    Bytes read(700);
    uint32_t length = static_cast<uint32_t>(read.size());
    ASSERT_EQ(NIMBACardReadBinary(talker, 0, 600, 0, read.data(), &length, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    ASSERT_EQ(length, 600u);
    EXPECT_EQ(Bytes(read.begin(), read.begin() + 600), content);
    length = static_cast<uint32_t>(read.size());
    ASSERT_EQ(NIMBACardReadBinary(talker, 88, 512, 0, read.data(), &length, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    ASSERT_EQ(length, 512u);
    EXPECT_EQ(Bytes(read.begin(), read.begin() + 512), Bytes(content.begin() + 88, content.end()));
    // Two whole chunks of a longer file: the card's last answer says more follows, yet everything
    // asked for has arrived, so the read is complete.
    length = static_cast<uint32_t>(read.size());
    ASSERT_EQ(NIMBACardReadBinary(talker, 0, 512, 0, read.data(), &length, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    ASSERT_EQ(length, 512u);
    EXPECT_EQ(Bytes(read.begin(), read.begin() + 512),
              Bytes(content.begin(), content.begin() + 512));
    length = 100;
    EXPECT_EQ(NIMBACardReadBinary(talker, 0, 600, 0, read.data(), &length, &sw), 27);
    EXPECT_EQ(length, 100u);

    // A missing file: the status passes through and the record is all zero.
    const Bytes missing = hexBytes("3F 00 30 00 77 77");
    std::memset(&record, 0xEE, sizeof record);
    ASSERT_EQ(NIMBACardSelectFile(talker, 8, missing.data(), 6, &record, &sw), 0);
    EXPECT_EQ(sw, 0x6A82);
    EXPECT_EQ(record.lifeCycle, 0);

    // A PIN of the DF: create, verify, change, verify the new value.
    const Bytes pin = {'1', '2', '3', '4'}, next = {'5', '6', '7', '8'};
    ASSERT_EQ(NIMBACardSelectFile(talker, 8, path.data(), 4, nullptr, &sw), 0);
    ASSERT_EQ(NIMBACardCreatePIN(talker, 0x11, nullptr, 0, 3, 0, 4, 16, 0, 0, 0, 0, 0, 0, 0,
                                 pin.data(), 4, kZero14.data(), &sw),
              0);
    ASSERT_EQ(sw, 0x9000);
    ASSERT_EQ(NIMBACardVerifyPIN(talker, 0x11, wrong.data(), 4, &sw), 0);
    EXPECT_EQ(sw, 0x63C2);
    ASSERT_EQ(NIMBACardVerifyPIN(talker, 0x11, pin.data(), 4, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    ASSERT_EQ(NIMBACardChangePIN(talker, 0x11, next.data(), 4, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    ASSERT_EQ(NIMBACardVerifyPIN(talker, 0x11, next.data(), 4, &sw), 0);
    EXPECT_EQ(sw, 0x9000);

    uint8_t challenge[8];
    length = sizeof challenge;
    ASSERT_EQ(NIMBACardGetChallenge(talker, challenge, &length, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(length, 8u);

#ifdef ZET_CARDCMD_IN_PROCESS
    // A talker failure: the card goes mute.
    card.injectMute(-1, 1);
    sw = 0x1234;
    EXPECT_EQ(NIMBACardGetChallenge(talker, challenge, &length, &sw), 18);
    EXPECT_EQ(sw, 0x1234);
#endif
}

// Secure messaging opened by key agreement, then a 2048-bit signature made under it that OpenSSL
// verifies, and the session carried over to a second talker with its keys and counter.
TEST_F(SimulatedCard, SecureMessagingSignatureAndSessionCarriedToAnotherTalker)
{
    ASSERT_EQ(VerifyTransport(), 0x9000);
    uint16_t sw = 0;
    ASSERT_EQ(NIMBACardCreatePrivateRSAKey(talker, 0x12, 2048, 0x0C, 0x00, nullptr, 0, 0, 0,
                                           nullptr, 0, nullptr, 0, kZero14.data(), &sw),
              0);
    ASSERT_EQ(sw, 0x9000);
    ASSERT_EQ(NIMBACardGenerateKeyPair(talker, 0x07, 0x12, nullptr, 0, &sw), 0);
    ASSERT_EQ(sw, 0x9000);
    Bytes reply(600);
    uint32_t length = static_cast<uint32_t>(reply.size());
    ASSERT_EQ(NIMBACardGetPublicKey(talker, 0, 0x12, reply.data(), &length, &sw), 0);
    ASSERT_EQ(sw, 0x9000);
    const Bytes publicKey = FindBer(Bytes(reply.begin(), reply.begin() + length), 0x7F49);
    const Bytes n = FindBer(publicKey, 0x81), e = FindBer(publicKey, 0x82);
    ASSERT_EQ(n.size(), 256u);

    // Key agreement: the card's DH value, ours, the shared block as master keys.
    ASSERT_EQ(NIMBACardGenerateRSASMKeyPair(talker, &sw), 0);
    ASSERT_EQ(sw, 0x9000);
    length = static_cast<uint32_t>(reply.size());
    ASSERT_EQ(NIMBACardGetPublicKey(talker, 1, 0x00, reply.data(), &length, &sw), 0);
    ASSERT_EQ(sw, 0x9000);
    const Bytes cardValue = FindBer(Bytes(reply.begin(), reply.begin() + length), 0x82);
    const Bytes secret = cardsim::crypto::random(32);
    const Bytes hostValue = cardsim::crypto::dhPublic(secret);
    const Bytes shared = cardsim::crypto::dhShared(cardValue, secret);
    ASSERT_EQ(shared.size(), 128u);
    Trace();
    ASSERT_EQ(NIMBACardOpenSecureMessaging(talker, hostValue.data(), 128, shared.data(), 128, &sw),
              0);
    ASSERT_EQ(sw, 0x9000);
    const Bytes opened = LastReply(Trace());
    ASSERT_EQ(opened.size(), 34u);

    // Under secure messaging: select the key and sign.
    const Bytes keyId = {0x00, 0x12};
    ASSERT_EQ(NIMBACardSelectFile(talker, 0, keyId.data(), 2, nullptr, &sw), 0);
    ASSERT_EQ(sw, 0x9000);
    const std::string message = "card-command API under secure messaging";
    uint8_t digest[32];
    unsigned digestLength = 0;
    EVP_Digest(message.data(), message.size(), digest, &digestLength, EVP_sha256(), nullptr);
    Bytes digestInfo = hexBytes("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
    digestInfo.insert(digestInfo.end(), digest, digest + 32);
    length = static_cast<uint32_t>(reply.size());
    ASSERT_EQ(NIMBACardSign(talker, 0x8A, digestInfo.data(),
                            static_cast<uint32_t>(digestInfo.size()), nullptr, 0, reply.data(),
                            &length, &sw),
              0);
    ASSERT_EQ(sw, 0x9000);
    ASSERT_EQ(length, 256u);
    Bytes signature(reply.begin(), reply.begin() + 256);
    const Bytes signedDigest(digest, digest + 32);
    EXPECT_TRUE(VerifiesSha256Pkcs1(n, e, signedDigest, signature));
    signature[100] ^= 1;
    EXPECT_FALSE(VerifiesSha256Pkcs1(n, e, signedDigest, signature));
    const std::string trace = Trace();
    const std::size_t sign = trace.find("C-APDU\t00 2A 9E 8A ");
    ASSERT_NE(sign, std::string::npos);
    EXPECT_EQ(trace.compare(trace.find("\r\n", sign) + 2, 12, "    SM\t0C 2A"), 0)
        << "the sign command went out wrapped";

    // The talker hands back the master block it was given and its counter.
    uint8_t keys[256], counter[8];
    uint32_t keyLength = sizeof keys;
    ASSERT_EQ(NIMBATalkerGetSecureMessagingKeysAndCounter(talker, keys, &keyLength, counter), 0);
    ASSERT_EQ(keyLength, 128u);
    EXPECT_EQ(Bytes(keys, keys + 128), shared);
    EXPECT_NE(Bytes(counter, counter + 8), Bytes(8, 0));

    // The session of the card mixes its 32-byte answer into the keys; a second talker over the
    // same connection continues it with the mixed block and the first talker's counter.
    Bytes session = shared;
    for (int i = 0; i < 16; ++i) {
        session[i] ^= opened[i];
        session[24 + i] ^= opened[16 + i];
    }
    uint64_t context = 0, cardHandle = 0;
    ASSERT_EQ(ZETTalkGetPCSCCardContext(talker, &context), 0);
    ASSERT_EQ(ZETTalkGetPCSCCardHandle(talker, &cardHandle), 0);
    void* second = nullptr;
    ASSERT_EQ(ZETTalkCreateTalker3(reinterpret_cast<void*>(context),
                                   reinterpret_cast<void*>(cardHandle), session.data(), 128, 0,
                                   &second),
              0);
    ASSERT_EQ(NIMBATalkerSetSecureMessagingKeysAndCounter(second, session.data(), 128, 0, counter),
              0);
    uint8_t challenge[8];
    length = sizeof challenge;
    EXPECT_EQ(NIMBACardGetChallenge(second, challenge, &length, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(length, 8u);

    // The first talker's counter is behind the card's now.
    length = sizeof challenge;
    const int32_t stale = NIMBACardGetChallenge(talker, challenge, &length, &sw);
    EXPECT_TRUE(stale != 0 || sw != 0x9000);

    // Closing travels in clear and turns secure messaging off.
    ASSERT_EQ(ZETTalkSetLogBuffer(second, 4096), 0);
    ASSERT_EQ(NIMBACardCloseSecureMessaging(second, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    char closing[4096];
    uint32_t closingLength = sizeof closing;
    ASSERT_EQ(ZETTalkRetrieveLogBufferContents(second, reinterpret_cast<uint8_t*>(closing),
                                               &closingLength),
              0);
    EXPECT_EQ(std::string(closing, closingLength), "C-APDU\t80 86 FF FF \r\nR-APDU\t90 00 \r\n");
    ZETTalkDestroyTalker(second);
}

// Every function of the common frame reaches the card and hands back what the card answered;
// arguments the card does not like come back as its refusal, not as a failure of the function.
TEST_F(SimulatedCard, EveryFunctionPassesTheCardsAnswerThrough)
{
    ASSERT_EQ(VerifyTransport(), 0x9000);
    std::vector<std::string> notAnswered;
    for (const cmdtest::Exported& f : cmdtest::CommonFrame()) {
        SCOPED_TRACE(f.name);
        uint8_t reply[600];
        uint32_t length = sizeof reply;
        uint16_t sw = 0;
        EXPECT_EQ(f.call(talker, reply, &length, &sw), 0);
        EXPECT_NE(sw, 0) << "a status word was written";
#ifdef ZET_CARDCMD_IN_PROCESS
        // The card stops answering: a transmit failure, the status word untouched.
        card.injectMute(-1, 1);
        uint16_t untouched = 0x1234;
        length = sizeof reply;
        EXPECT_EQ(f.call(talker, reply, &length, &untouched), 18);
        EXPECT_EQ(untouched, 0x1234);
#endif
        if (sw == 0x6D00 || sw == 0x6E00 || sw == 0x6A81) {
            char line[96];
            std::snprintf(line, sizeof line, "%s (%04X)", f.name, sw);
            notAnswered.push_back(line);
        }
    }
    // Commands the simulated card does not implement (INS or class unknown, function not supported).
    for (const std::string& name : notAnswered)
        std::printf("not answered by the simulated card: %s\n", name.c_str());
    RecordProperty("NotAnsweredBySimulator", static_cast<int>(notAnswered.size()));
}

} // namespace
