// Command objects: how send cuts the data field into chained short-form commands, and how the
// reply is read back.
#include "FakePcsc.h"
#include "ScriptedTalker.h"

#include "card/Apdu.h"
#include "card/NIMBAErrors.h"

#include <gtest/gtest.h>

using namespace NIMBALib;

// Each case is sent as one command object and the pieces are checked against the table: header,
// length byte, data and Le. A piece can hold 255 data bytes, or 254 when an Le is set.
TEST(Apdu, ChunkTable)
{
    // The room per piece is worked out once for the whole command. With an Le its byte is held
    // back in every piece, though only the last one carries it: 255 bytes and Le go out as 254 (4
    // + 1 + 254 = 259) and 1 (4 + 1 + 1 + 1 = 7). The maximum request size counts the header and
    // length byte too, so 150 leaves 145 for data.
    struct Case {
        const char* what;
        size_t dataLength;
        bool withLe;
        bool sm;
        uint32_t maxRequest;
        std::vector<size_t> chunkData; // data bytes of each chunk
        std::vector<size_t> chunkSize; // bytes of each command
    };
    const Case cases[] = {
        {"no data, no Le", 0, false, false, 65535, {0}, {4}},
        {"no data, Le", 0, true, false, 65535, {0}, {5}},
        {"255 bytes fill one chunk", 255, false, false, 65535, {255}, {260}},
        {"256 bytes chain", 256, false, false, 65535, {255, 1}, {260, 6}},
        {"254 bytes and Le", 254, true, false, 65535, {254}, {260}},
        {"255 bytes and Le chain", 255, true, false, 65535, {254, 1}, {259, 7}},
        {"twice the room, no empty third", 510, false, false, 65535, {255, 255}, {260, 260}},
        {"231 bytes under secure messaging", 231, true, true, 65535, {230, 1}, {235, 7}},
        {"small maximum request size", 200, false, false, 150, {145, 55}, {150, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmdtest::ScriptedTalker t;
        t.sm = c.sm;
        t.maxRequest = c.maxRequest;
        Apdu a(0x80, 0xD6, 0x01, 0x02);
        Bytes data(c.dataLength);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i);
        a.setOutData(data.data(), static_cast<uint32_t>(data.size()));
        if (c.withLe)
            a.setLe(0x10);
        ASSERT_EQ(a.send(t, nullptr, nullptr), 0);
        // Must stop here on a mismatch, because the loop uses the index of the sent command to
        // read the expected sizes.
        ASSERT_EQ(t.sent.size(), c.chunkData.size());
        size_t offset = 0;
        for (size_t i = 0; i < t.sent.size(); ++i) {
            const Bytes& s = t.sent[i];
            const bool last = i + 1 == t.sent.size();
            ASSERT_EQ(s.size(), c.chunkSize[i]);
            // Bit 0x10 of the class byte marks a piece that has more to follow; the last piece
            // carries the class as given.
            EXPECT_EQ(s[0], last ? 0x80 : 0x90);
            EXPECT_EQ(Bytes(s.begin() + 1, s.begin() + 4), hexBytes("D6 01 02"));
            // Without data there is no length byte, so s[4] would be the Le or lie past the end of
            // a four-byte command.
            if (c.chunkData[i]) {
                EXPECT_EQ(s[4], c.chunkData[i]);
                EXPECT_EQ(Bytes(s.begin() + 5, s.begin() + 5 + c.chunkData[i]),
                          Bytes(data.begin() + offset, data.begin() + offset + c.chunkData[i]));
                offset += c.chunkData[i];
            }
            // Le only on the last chunk.
            const size_t expected =
                4 + (c.chunkData[i] ? 1 + c.chunkData[i] : 0) + (last && c.withLe ? 1 : 0);
            EXPECT_EQ(s.size(), expected);
            if (last && c.withLe) {
                EXPECT_EQ(s.back(), 0x10);
            }
        }
        EXPECT_EQ(offset, c.dataLength);
    }
}

TEST(Apdu, LeEncodingAndConcatenatedData)
{
    // All three values have a zero low byte and go out as the single Le byte 00.
    for (uint32_t le : {256u, 65536u, 0u}) {
        cmdtest::ScriptedTalker t;
        Apdu a(0x00, 0xB0, 0, 0);
        a.setLe(le);
        a.send(t, nullptr, nullptr);
        ASSERT_EQ(t.sent.size(), 1u);
        EXPECT_EQ(t.sent[0], hexBytes("00 B0 00 00 00"));
    }
    {
        cmdtest::ScriptedTalker t;
        Apdu a(0x00, 0xB0, 0, 0);
        a.setNeedResponse();
        a.send(t, nullptr, nullptr);
        ASSERT_EQ(t.sent.size(), 1u);
        EXPECT_EQ(t.sent[0], hexBytes("00 B0 00 00 00"));
    }
    {
        // A second setOutData appends to the first, giving one length byte of 03. After clear the
        // data is gone but the header stays, so the same object sends four bare bytes.
        cmdtest::ScriptedTalker t;
        Apdu a(0x00, 0xD6, 0, 0);
        const uint8_t x[] = {1, 2}, y[] = {3};
        a.setOutData(x, 2);
        a.setOutData(y, 1);
        a.send(t, nullptr, nullptr);
        ASSERT_EQ(t.sent.size(), 1u);
        EXPECT_EQ(t.sent[0], hexBytes("00 D6 00 00 03 01 02 03"));
        a.clear();
        a.send(t, nullptr, nullptr);
        ASSERT_EQ(t.sent.size(), 2u);
        EXPECT_EQ(t.sent[1], hexBytes("00 D6 00 00"));
    }
}

TEST(Apdu, FailedChunkStopsTheChainAndKeepsTheReply)
{
    cmdtest::ScriptedTalker t;
    Apdu a(0x00, 0xD6, 0, 0);
    // 600 bytes need three pieces (255 + 255 + 90). In the first run the first piece is answered
    // and the second fails; in the second run the very first piece fails, so one command is sent
    // and the older 90 00 is still the reply.
    Bytes data(600, 0xAA);
    a.setOutData(data.data(), 600);
    t.script = {{hexBytes("90 00"), 0}, {{}, int32_t(SCARD_W_REMOVED_CARD)}};
    a.send(t, nullptr, nullptr); // fills the reply with 90 00 from a first, full run
    t.sent.clear();
    t.script = {{{}, int32_t(SCARD_W_REMOVED_CARD)}};
    EXPECT_EQ(a.send(t, nullptr, nullptr), int32_t(SCARD_W_REMOVED_CARD));
    EXPECT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(a.status(), 0x9000);
}

TEST(Apdu, StatusBeginEnd)
{
    cmdtest::ScriptedTalker t;
    Apdu a(0x00, 0xB0, 0, 0);
    EXPECT_THROW(a.status(), NoStatusAvailableError);
    t.script = {{hexBytes("90"), 0}};
    a.send(t, nullptr, nullptr);
    EXPECT_THROW(a.status(), NoStatusAvailableError);
    t.script = {{hexBytes("6A 82"), 0}};
    a.send(t, nullptr, nullptr);
    EXPECT_EQ(a.status(), 0x6A82);
    // A reply of only a status word has no data, so both ends are null and form an empty range.
    EXPECT_EQ(a.begin(), nullptr);
    EXPECT_EQ(a.end(), nullptr);
    t.script = {{hexBytes("01 02 03 61 05"), 0}};
    a.send(t, nullptr, nullptr);
    EXPECT_EQ(a.status(), 0x6105);
    ASSERT_NE(a.begin(), nullptr);
    EXPECT_EQ(Bytes(a.begin(), a.end()), hexBytes("01 02 03"));
    Apdu copy(a);
    EXPECT_EQ(copy.status(), 0x6105);
}
