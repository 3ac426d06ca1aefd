// The library's talker, command objects and secure messaging against the in-process simulated
// card: the key agreement, a session's wrapped commands (chained and fetched with GET RESPONSE)
// and what the card saw on the wire.
#include "CardSimTalker.h"
#include "TestHost.h"

#include "card/Apdu.h"
#include "card/NIMBAErrors.h"
#include "card/TalkResult.h"
#include "card/ZETTalk.h"
#include "card/commands/NIMBACardFrame.h"

#include <openssl/bn.h>

#include <gtest/gtest.h>

using cardsim::Bytes;
using cardsim::test::apdu;
using cardsim::test::createTemplate;
using cardsim::test::ids;

namespace {

// Sends one plain command through the library and returns its reply (data ‖ SW1 SW2).
Bytes run(NIMBALib::IApduTalker& t, const Bytes& command, uint32_t le = 0)
{
    NIMBALib::Apdu a(command[0], command[1], command[2], command[3]);
    const size_t body = command.size() - 4;
    if (body > 1) {
        const size_t lc = command[4];
        a.setOutData(command.data() + 5, static_cast<uint32_t>(lc));
        if (command.size() > 5 + lc) {
            if (command.back())
                a.setLe(command.back());
            else
                a.setNeedResponse(); // Le 00: everything the card has
        }
    } else if (body == 1) {
        if (command[4])
            a.setLe(command[4]);
        else
            a.setNeedResponse();
    }
    if (le)
        a.setLe(le);
    EXPECT_EQ(a.send(t, nullptr, nullptr), 0);
    return Bytes(a.reply().begin(), a.reply().end());
}

Bytes bnBytes(const BIGNUM* b, int length)
{
    Bytes out(static_cast<size_t>(length));
    BN_bn2binpad(b, out.data(), length);
    return out;
}

class SimulatedCard : public ::testing::Test {
protected:
    cardsim::CardSim card;
    CardSimTalker talker{card};

    // Key agreement as the card-opening command does it: the card's DH values, g^x to the
    // card, the shared secret as master key block (checksum key at 24) mixed with the card's
    // 32-byte answer.
    void openSecureMessaging()
    {
        const Bytes pub = run(talker, hexBytes("80 48 00 80 00"));
        ASSERT_GE(pub.size(), 2u);
        ASSERT_EQ(pub[pub.size() - 2], 0x90);
        auto t = cardsim::parseTlvs(Bytes(pub.begin(), pub.end() - 2));
        ASSERT_TRUE(t && t->size() == 3);
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* g = BN_bin2bn((*t)[0].value.data(), int((*t)[0].value.size()), nullptr);
        BIGNUM* p = BN_bin2bn((*t)[1].value.data(), int((*t)[1].value.size()), nullptr);
        BIGNUM* y = BN_bin2bn((*t)[2].value.data(), int((*t)[2].value.size()), nullptr);
        BIGNUM *x = BN_new(), *X = BN_new(), *s = BN_new();
        BN_rand(x, 160, 0, 0);
        BN_mod_exp(X, g, x, p, ctx);
        BN_mod_exp(s, y, x, p, ctx);
        const Bytes Xb = bnBytes(X, 128), secret = bnBytes(s, 128);
        for (BIGNUM* b : {g, p, y, x, X, s})
            BN_free(b);
        BN_CTX_free(ctx);
        const Bytes answer = run(talker, apdu(0x80, 0x86, 0x00, 0x00, Xb, 0));
        ASSERT_EQ(answer.size(), 34u);
        ASSERT_EQ(answer[32], 0x90);
        const uint8_t counter[8] = {};
        talker.NIMBASetSecureMessagingKeysWithChallenge(secret.data(), 128, answer.data(), 32,
                                                        counter, false);
        talker.NIMBAStartSecureMessaging();
        ASSERT_TRUE(card.model().smOpen());
    }
};

} // namespace

TEST_F(SimulatedCard, SessionOfWrappedCommandsAgreesWithTheCard)
{
    openSecureMessaging();
    talker.setLogBuffer(1 << 16);
    talker.clearWire();
    EXPECT_EQ(run(talker, apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x0001}))), hexBytes("90 00"));
    // A wrong transport code first: the card's counter answer comes back wrapped.
    const Bytes wrong = run(talker, apdu(0x00, 0x20, 0x00, 0x00, Bytes{'0', '0', '0', '0'}));
    ASSERT_EQ(wrong.size(), 2u);
    EXPECT_EQ(wrong[0], 0x63);
    EXPECT_EQ(run(talker, apdu(0x00, 0x20, 0x00, 0x00, Bytes{'9', '4', '7', '6'})),
              hexBytes("90 00"));
    EXPECT_EQ(
        run(talker, apdu(0x00, 0xE0, 0x01, 0x00,
                         createTemplate(0x1234, 700, {}, {}, hexBytes("80 00 80 00 00 00 00 00")))),
        hexBytes("90 00"));
    // 500 bytes in one command object: three wrapped, chained pieces (230 + 230 + 40).
    Bytes content(500);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i ^ 0x5A);
    talker.clearWire();
    NIMBALib::Apdu update(0x00, 0xD6, 0x00, 0x00);
    update.setOutData(content.data(), 500);
    ASSERT_EQ(update.send(talker, nullptr, nullptr), 0);
    EXPECT_EQ(update.status(), 0x9000);
    ASSERT_EQ(talker.wire().size(), 3u);
    EXPECT_EQ(talker.wire()[0][0], 0x1C);
    EXPECT_EQ(talker.wire()[1][0], 0x1C);
    EXPECT_EQ(talker.wire()[2][0], 0x0C);
    // Read back 256 bytes under secure messaging: wrapped pieces joined through GET RESPONSE.
    const Bytes back = run(talker, hexBytes("00 B0 00 00 00"), 256);
    ASSERT_EQ(back.size(), 258u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 256),
              Bytes(content.begin(), content.begin() + 256));
    // The PIN never shows in the trace, neither plain nor as its hex bytes.
    uint32_t n = 0;
    talker.getLogBuffer(nullptr, &n);
    std::string trace(n, '\0');
    talker.getLogBuffer(reinterpret_cast<uint8_t*>(&trace[0]), &n);
    EXPECT_EQ(trace.find("39 34 37 36"), std::string::npos);
    EXPECT_EQ(trace.find("C-APDU\t00 20"), std::string::npos);
    EXPECT_NE(trace.find("C-APDU\t00 B0 00 00 00"), std::string::npos);
}

TEST_F(SimulatedCard, KeysCarryOverAndAnOutOfStepCounterEndsTheSession)
{
    openSecureMessaging();
    Bytes keys(256);
    uint32_t length = static_cast<uint32_t>(keys.size());
    uint8_t counter[8];
    talker.NIMBAGetSecureMessagingKeys(keys.data(), &length, counter);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(Bytes(counter, counter + 8), Bytes(8, 0));
    // Ending and resuming keeps keys and counter: the card still answers wrapped.
    talker.NIMBAEndSecureMessaging();
    talker.NIMBAStartSecureMessaging();
    uint8_t cmd[5] = {0x80, 0xCB, 0x01, 0x14, 0x00};
    uint8_t reply[300];
    uint64_t rl = sizeof reply;
    EXPECT_EQ(talker.transmit(cmd, 5, reply, &rl, nullptr, nullptr, 0), 0);
    ASSERT_GE(rl, 2u);
    EXPECT_EQ(reply[rl - 2], 0x90);
    // A counter that is not the card's: the card answers a bare error word and ends its session.
    talker.NIMBAGetSecureMessagingKeys(keys.data(), &length, counter);
    EXPECT_EQ(counter[7], 2);
    counter[7] ^= 0x40;
    // (Setting the keys again also drops the challenge mix.)
    talker.NIMBASetSecureMessagingKeys(keys.data(), length, counter, false);
    rl = sizeof reply;
    EXPECT_EQ(talker.transmit(cmd, 5, reply, &rl, nullptr, nullptr, 0), 0);
    ASSERT_EQ(rl, 2u);
    EXPECT_EQ(reply[0], 0x69);
    EXPECT_FALSE(card.model().smOpen());
}

// A command shorter than its four header bytes never reaches the card: on the virtual reader a
// single byte is a control message (00 powers the card off, 02 resets it). Refused through the
// reader API with the bad-argument code, and by the talker's transmit, which every card-command
// function sends through, with the class those functions turn into the same code.
TEST_F(SimulatedCard, CommandsShorterThanTheHeaderNeverReachTheCard)
{
    card.setApduLog(true);
    talker.clearWire();
    void* handle = NIMBALib::handleOfTalker(&talker);
    const Bytes cases[] = {{}, {0x00}, {0x02}, {0x00, 0xA4}, {0x00, 0xA4, 0x04}};
    for (const Bytes& c : cases) {
        SCOPED_TRACE(hexString(c));
        uint8_t command[4] = {};
        std::copy(c.begin(), c.end(), command);
        const uint32_t length = static_cast<uint32_t>(c.size());
        uint8_t reply[16];
        uint64_t n = sizeof reply;
        EXPECT_EQ(ZETTalkTransmit(handle, command, length, reply, &n), kTalkBadArgument);
        EXPECT_EQ(n, sizeof reply);
        EXPECT_EQ(NIMBALib::commandFrame([&] {
                      return talker.transmit(command, length, reply, &n, nullptr, nullptr, 0);
                  }),
                  kTalkBadArgument);
    }
    EXPECT_TRUE(talker.wire().empty());
    EXPECT_TRUE(card.apduLog().empty());
    EXPECT_TRUE(card.powered());
    // The card still answers a whole command.
    EXPECT_GE(run(talker, hexBytes("80 CB 01 14 00")).size(), 2u);
}
