// Command transmission over scripted PC/SC answers: the T=0 rule, GET RESPONSE, the 6Cxx resend,
// Le cuts, bounds, failures and the APDU trace with secrets masked.
#include "TalkerRig.h"

#include "card/NIMBAErrors.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

using namespace NIMBALib;

namespace {

Bytes filled(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(Transmit, T0StripsLeOfCase4AndUsesItForGetResponse)
{
    const Bytes command = hexBytes("00 2A 82 01 02 AA BB 08");
    {
        TalkerRig rig(SCARD_PROTOCOL_T0);
        rig.fake.exchanges = {{hexBytes("61 10")}, {cat(filled(8, 1), hexBytes("90 00"))}};
        EXPECT_EQ(rig.send(command), cat(filled(8, 1), hexBytes("90 00")));
        ASSERT_EQ(rig.fake.sent.size(), 2u);
        ASSERT_EQ(rig.fake.sentPci.size(), 2u);
        EXPECT_EQ(rig.fake.sent[0], hexBytes("00 2A 82 01 02 AA BB"));
        // Le 0 was passed: the stripped 08 bounds the GET RESPONSE.
        EXPECT_EQ(rig.fake.sent[1], hexBytes("00 C0 00 00 08"));
        EXPECT_EQ(rig.fake.sentPci[0], SCARD_PCI_T0);
    }
    for (DWORD protocol : {DWORD(SCARD_PROTOCOL_T1), DWORD(SCARD_PROTOCOL_RAW)}) {
        TalkerRig rig(protocol);
        rig.fake.exchanges = {{hexBytes("90 00")}};
        EXPECT_EQ(rig.send(command), hexBytes("90 00"));
        ASSERT_EQ(rig.fake.sent.size(), 1u);
        ASSERT_EQ(rig.fake.sentPci.size(), 1u);
        EXPECT_EQ(rig.fake.sent[0], command);
        EXPECT_EQ(rig.fake.sentPci[0], SCARD_PCI_T1);
    }
}

TEST(Transmit, GetResponseJoinsPiecesAndLeCutsThem)
{
    struct Case {
        const char* what;
        uint32_t le;
        std::vector<Bytes> answers;
        std::vector<Bytes> expectSent;
        Bytes expectReply;
    };
    const Bytes cmd = hexBytes("00 CA 01 00 00");
    const Case cases[] = {
        {"two pieces",
         0,
         {hexBytes("61 20"), cat(filled(32, 0), hexBytes("61 20")),
          cat(filled(32, 32), hexBytes("90 00"))},
         {cmd, hexBytes("00 C0 00 00 20"), hexBytes("00 C0 00 00 20")},
         cat(filled(64, 0), hexBytes("90 00"))},
        {"data with the first 61xx",
         0,
         {cat(filled(4, 0), hexBytes("61 04")), cat(filled(4, 4), hexBytes("90 00"))},
         {cmd, hexBytes("00 C0 00 00 04")},
         cat(filled(8, 0), hexBytes("90 00"))},
        {"Le cut keeps the status in hand",
         8,
         {hexBytes("61 10"), cat(filled(8, 0), hexBytes("61 08"))},
         {cmd, hexBytes("00 C0 00 00 08")},
         cat(filled(8, 0), hexBytes("61 08"))},
        {"Le cut inside a piece",
         6,
         {cat(filled(10, 0), hexBytes("61 10"))},
         {cmd},
         cat(filled(6, 0), hexBytes("61 10"))},
        {"bare error word", 0, {hexBytes("6A 82")}, {cmd}, hexBytes("6A 82")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TalkerRig rig;
        for (const Bytes& a : c.answers)
            rig.fake.exchanges.push_back({a});
        EXPECT_EQ(rig.send(cmd, c.le), c.expectReply);
        EXPECT_EQ(rig.fake.sent, c.expectSent);
    }
}

TEST(Transmit, WrongLengthResendsOnceWithTheNewLeAndNeverTouchesTheCallersBuffer)
{
    // The command lies at the end of a read-only page: any write to it crashes the test.
    const long page = sysconf(_SC_PAGESIZE);
    uint8_t* mem = static_cast<uint8_t*>(
        mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    const Bytes plain = hexBytes("00 B0 00 00 00");
    uint8_t* command = mem + page - plain.size();
    std::copy(plain.begin(), plain.end(), command);
    ASSERT_EQ(mprotect(mem, page, PROT_READ), 0);

    TalkerRig rig;
    rig.traceOn();
    rig.fake.exchanges = {{hexBytes("6C 10")}, {cat(filled(16, 0), hexBytes("90 00"))}};
    Bytes reply(600);
    uint64_t length = reply.size();
    EXPECT_EQ(rig.talker.transmit(command, 5, reply.data(), &length, nullptr, nullptr, 0), 0);
    reply.resize(length);
    EXPECT_EQ(reply, cat(filled(16, 0), hexBytes("90 00")));
    ASSERT_EQ(rig.fake.sent.size(), 2u);
    EXPECT_EQ(rig.fake.sent[1], hexBytes("00 B0 00 00 10"));
    EXPECT_EQ(Bytes(command, command + 5), plain);
    EXPECT_EQ(rig.trace(), "C-APDU\t00 B0 00 00 00 \r\n"
                           "R-APDU\t6C 10 \r\n"
                           "C-APDU\t00 B0 00 00 10 \r\n"
                           "R-APDU\t00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 00 \r\n");
    munmap(mem, page);
}

TEST(Transmit, WrongLengthRules)
{
    {
        // A second 6Cxx goes to GET RESPONSE with that length.
        TalkerRig rig;
        rig.fake.exchanges = {
            {hexBytes("6C 10")}, {hexBytes("6C 08")}, {cat(filled(8, 0), hexBytes("90 00"))}};
        EXPECT_EQ(rig.send(hexBytes("00 B0 00 00 00")), cat(filled(8, 0), hexBytes("90 00")));
        ASSERT_EQ(rig.fake.sent.size(), 3u);
        EXPECT_EQ(rig.fake.sent[2], hexBytes("00 C0 00 00 08"));
    }
    for (const char* noLe : {"00 D6 00 00 02 11 22", // case 3: last byte is data
                             "00 20 00 81"}) {       // case 1
        SCOPED_TRACE(noLe);
        TalkerRig rig;
        rig.fake.exchanges = {{hexBytes("6C 02")}};
        EXPECT_EQ(rig.send(hexBytes(noLe)), hexBytes("6C 02"));
        EXPECT_EQ(rig.fake.sent.size(), 1u);
    }
    {
        // Under T=0 the Le of a case 4 command is not sent, so it is not resent either.
        TalkerRig rig(SCARD_PROTOCOL_T0);
        rig.fake.exchanges = {{hexBytes("6C 02")}};
        EXPECT_EQ(rig.send(hexBytes("00 2A 82 01 02 AA BB 08")), hexBytes("6C 02"));
        EXPECT_EQ(rig.fake.sent.size(), 1u);
    }
}

TEST(Transmit, RepliesStayWithinEveryBound)
{
    {
        // 61 00 asks for 256 bytes; a capacity below 258 cannot take them.
        TalkerRig rig;
        rig.fake.exchanges = {{hexBytes("61 00")}};
        EXPECT_THROW(rig.send(hexBytes("00 CA 00 00 00"), 0, 257), ReplyBufferTooShortError);
    }
    {
        TalkerRig rig;
        rig.fake.exchanges = {{hexBytes("61 00")}, {cat(filled(256, 0), hexBytes("90 00"))}};
        EXPECT_EQ(rig.send(hexBytes("00 CA 00 00 00"), 0, 258).size(), 258u);
        ASSERT_EQ(rig.fake.sent.size(), 2u);
        EXPECT_EQ(rig.fake.sent[1], hexBytes("00 C0 00 00 00"));
    }
    {
        // The joined reply must fit the caller's capacity.
        TalkerRig rig;
        rig.fake.exchanges = {{cat(filled(200, 0), hexBytes("61 C8"))},
                              {cat(filled(200, 0), hexBytes("90 00"))}};
        EXPECT_THROW(rig.send(hexBytes("00 CA 00 00 00"), 0, 300), ReplyBufferTooShortError);
    }
    {
        // A card that never stops announcing data cannot push beyond the 64 KB accumulator.
        TalkerRig rig;
        rig.fake.card = [](const Bytes&, Bytes& reply) {
            reply = cat(Bytes(256, 0x5A), hexBytes("61 00"));
            return LONG(SCARD_S_SUCCESS);
        };
        EXPECT_THROW(rig.send(hexBytes("00 CA 00 00 00"), 0, 1u << 20), ReplyBufferTooShortError);
        EXPECT_EQ(rig.fake.sent.size(), 257u);
    }
}

TEST(Transmit, FailedExchangesReturnTheResultAndTraceIt)
{
    struct Case {
        const char* what;
        FakeExchange answer;
        int32_t rv;
        std::string error;
    };
    const Case cases[] = {
        {"card removed",
         {{}, SCARD_W_REMOVED_CARD},
         int32_t(0x80100069),
         std::string("ERROR\t\x80\x10\x00\x69\r\n", 12)},
        // pcscd answers success with no bytes when a mute card's socket closes.
        {"no status word",
         {hexBytes("90"), SCARD_S_SUCCESS},
         int32_t(0x80100016),
         std::string("ERROR\t\x80\x10\x00\x16\r\n", 12)},
        {"empty answer",
         {{}, SCARD_S_SUCCESS},
         int32_t(0x80100016),
         std::string("ERROR\t\x80\x10\x00\x16\r\n", 12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TalkerRig rig;
        rig.traceOn();
        rig.fake.exchanges = {c.answer};
        int32_t rv = 0;
        rig.send(hexBytes("00 A4 04 00 02 3F 00"), 0, 600, &rv);
        EXPECT_EQ(rv, c.rv);
        EXPECT_EQ(rig.trace(), "C-APDU\t00 A4 04 00 02 3F 00 \r\n" + c.error);
    }
    {
        // A GET RESPONSE that fails ends the exchange with its result.
        TalkerRig rig;
        rig.fake.exchanges = {{hexBytes("61 10")}, {{}, SCARD_E_NOT_TRANSACTED}};
        int32_t rv = 0;
        rig.send(hexBytes("00 CA 00 00 00"), 0, 600, &rv);
        EXPECT_EQ(rv, int32_t(SCARD_E_NOT_TRANSACTED));
    }
}

TEST(Transmit, RefusesBeforeSendingWhenDisconnectedOrNotOpen)
{
    FakePcsc fake;
    PcscTalker t;
    t.setReaderName("Virtual PCD 00 00");
    uint8_t cmd[4] = {0, 0xA4, 0, 0};
    uint8_t reply[16];
    uint64_t n = sizeof reply;
    EXPECT_THROW(t.transmit(cmd, 4, reply, &n, nullptr, nullptr, 0), ReaderNotOpenError);
    t.open(3, 1, 1);
    t.SetReaderAsDisconnected();
    EXPECT_THROW(t.transmit(cmd, 4, reply, &n, nullptr, nullptr, 0), ReaderDisconnectedError);
    EXPECT_TRUE(fake.sent.empty());
}

TEST(Trace, LinesAreExactAndSecretsAreMasked)
{
    struct Case {
        const char* command;
        const char* answer;
        const char* expect;
    };
    const Case cases[] = {
        {"00 A4 04 00 02 3F 00", "90 00", "C-APDU\t00 A4 04 00 02 3F 00 \r\nR-APDU\t90 00 \r\n"},
        {"00 B0 00 00 04", "01 02 03 04 90 00",
         "C-APDU\t00 B0 00 00 04 \r\nR-APDU\t01 02 03 04 90 00 \r\n"},
        // VERIFY: the PIN is hidden, header, Lc and the status word stay.
        {"00 20 00 81 04 31 32 33 34", "63 C2",
         "C-APDU\t00 20 00 81 04 ** ** ** ** \r\nR-APDU\t63 C2 \r\n"},
        // VERIFY and get a ticket: PIN and ticket hidden, Le kept.
        {"00 20 02 81 02 31 32 04", "DE AD BE EF 90 00",
         "C-APDU\t00 20 02 81 02 ** ** 04 \r\nR-APDU\t** ** ** ** 90 00 \r\n"},
        {"80 24 00 81 02 AA BB", "90 00", "C-APDU\t80 24 00 81 02 ** ** \r\nR-APDU\t90 00 \r\n"},
        {"00 2C 00 81 02 AA BB", "90 00", "C-APDU\t00 2C 00 81 02 ** ** \r\nR-APDU\t90 00 \r\n"},
        {"80 82 00 81 02 AA BB", "90 00", "C-APDU\t80 82 00 81 02 ** ** \r\nR-APDU\t90 00 \r\n"},
        {"80 86 00 00 02 AA BB 00", "01 02 90 00",
         "C-APDU\t80 86 00 00 02 ** ** 00 \r\nR-APDU\t01 02 90 00 \r\n"},
        // Key creation is secret, file creation is not.
        {"00 E0 08 00 02 AA BB", "90 00", "C-APDU\t00 E0 08 00 02 ** ** \r\nR-APDU\t90 00 \r\n"},
        {"00 E0 01 00 02 AA BB", "90 00", "C-APDU\t00 E0 01 00 02 AA BB \r\nR-APDU\t90 00 \r\n"},
        // PSO DECIPHER: cryptogram and plain answer hidden; ENCIPHER shown.
        {"00 2A 80 01 02 AA BB 00", "11 22 90 00",
         "C-APDU\t00 2A 80 01 02 ** ** 00 \r\nR-APDU\t** ** 90 00 \r\n"},
        {"00 2A 82 01 02 AA BB 00", "11 22 90 00",
         "C-APDU\t00 2A 82 01 02 AA BB 00 \r\nR-APDU\t11 22 90 00 \r\n"},
        {"00 84 00 00 02", "11 22 90 00", "C-APDU\t00 84 00 00 02 \r\nR-APDU\t** ** 90 00 \r\n"},
        // ESTABLISH SHARED SECRET: the public point goes in clear, the agreed secret is hidden.
        {"80 4A 00 81 02 04 AA 00", "5E C2 90 00",
         "C-APDU\t80 4A 00 81 02 04 AA 00 \r\nR-APDU\t** ** 90 00 \r\n"},
        // Fingerprint data, and the tickets that biometric and external authentication return.
        {"00 22 00 81 03 AA BB CC", "90 00",
         "C-APDU\t00 22 00 81 03 ** ** ** \r\nR-APDU\t90 00 \r\n"},
        {"00 22 02 81 02 AA BB 00", "DE AD 90 00",
         "C-APDU\t00 22 02 81 02 ** ** 00 \r\nR-APDU\t** ** 90 00 \r\n"},
        {"80 82 02 81 02 AA BB 00", "DE AD 90 00",
         "C-APDU\t80 82 02 81 02 ** ** 00 \r\nR-APDU\t** ** 90 00 \r\n"},
        // A ticket presented to the card.
        {"00 20 03 81 04 DE AD BE EF", "90 00",
         "C-APDU\t00 20 03 81 04 ** ** ** ** \r\nR-APDU\t90 00 \r\n"},
        // An extended Lc hides the data after it; a VERIFY without data shows its header.
        {"00 20 00 81 00 00 02 31 32", "90 00",
         "C-APDU\t00 20 00 81 00 00 02 ** ** \r\nR-APDU\t90 00 \r\n"},
        {"00 20 00 81", "63 C3", "C-APDU\t00 20 00 81 \r\nR-APDU\t63 C3 \r\n"},
        // What an internal authentication sends and answers is no secret.
        {"00 88 00 01 02 AA BB 00", "11 22 90 00",
         "C-APDU\t00 88 00 01 02 AA BB 00 \r\nR-APDU\t11 22 90 00 \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        TalkerRig rig;
        rig.traceOn();
        rig.fake.exchanges = {{hexBytes(c.answer)}};
        rig.send(hexBytes(c.command));
        EXPECT_EQ(rig.trace(), c.expect);
    }
    {
        // Answers fetched with GET RESPONSE belong to the secret command.
        TalkerRig rig;
        rig.traceOn();
        rig.fake.exchanges = {{hexBytes("61 02")}, {hexBytes("AB CD 90 00")}};
        rig.send(hexBytes("00 20 02 81 02 31 32 00"));
        EXPECT_EQ(rig.trace(), "C-APDU\t00 20 02 81 02 ** ** 00 \r\n"
                               "R-APDU\t61 02 \r\n"
                               "C-APDU\t00 C0 00 00 02 \r\n"
                               "R-APDU\t** ** 90 00 \r\n");
    }
}

TEST(Trace, BufferBoundsReadOutAndCallerArea)
{
    {
        // An 8-byte buffer keeps the 7-byte head only, never its eighth byte.
        TalkerRig rig;
        rig.traceOn(8);
        rig.fake.exchanges = {{hexBytes("90 00")}};
        rig.send(hexBytes("00 A4 04 00"));
        EXPECT_EQ(rig.trace(), "C-APDU\t");
    }
    {
        TalkerRig rig;
        rig.traceOn(100);
        rig.fake.exchanges = {{hexBytes("90 00")}, {hexBytes("90 00")}};
        rig.send(hexBytes("00 A4 04 00"));
        uint32_t n = 0;
        rig.talker.getLogBuffer(nullptr, &n);
        EXPECT_EQ(n, 36u); // length query, trace kept
        uint8_t small[8];
        uint32_t cap = sizeof small;
        EXPECT_THROW(rig.talker.getLogBuffer(small, &cap), GetLogContentsBufferTooShortError);
        EXPECT_EQ(cap, 8u);
        EXPECT_THROW(rig.talker.getLogBuffer(small, nullptr), GetLogContentsInvalidParamsError);
        EXPECT_EQ(rig.trace().size(), 36u);
        EXPECT_EQ(rig.trace(), ""); // a read-out empties it
        rig.talker.setLogBuffer(0); // off
        rig.send(hexBytes("00 A4 04 00"));
        EXPECT_EQ(rig.trace(), "");
    }
    {
        // Without a trace buffer of its own the talker writes into the caller's area.
        TalkerRig rig;
        rig.fake.exchanges = {{hexBytes("90 00")}};
        uint8_t cmd[4] = {0x00, 0xA4, 0x04, 0x00};
        uint8_t reply[8];
        uint64_t n = sizeof reply;
        uint8_t area[256];
        uint32_t used = 3;
        EXPECT_EQ(rig.talker.transmit(cmd, 4, reply, &n, area, &used, 0), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(area) + 3, used - 3),
                  "C-APDU\t00 A4 04 00 \r\nR-APDU\t90 00 \r\n");
    }
}

TEST(Transmit, MaximumSizes)
{
    TalkerRig rig;
    EXPECT_EQ(rig.talker.getMaxRequestSize(), 65535u);
    EXPECT_EQ(rig.talker.getMaxReplySize(), 65535u);
    EXPECT_THROW(rig.talker.setMaxTransmitLength(149, 600), IllegalMaxTransmitSizeError);
    EXPECT_THROW(rig.talker.setMaxTransmitLength(600, 149), IllegalMaxTransmitSizeError);
    EXPECT_EQ(rig.talker.getMaxRequestSize(), 65535u);
    rig.talker.setMaxTransmitLength(150, 150);
    EXPECT_EQ(rig.talker.getMaxRequestSize(), 150u);
    EXPECT_EQ(rig.talker.getMaxReplySize(), 150u);
}
