/*
 * Lets a command object run with no card: each transmit logs the command and its le, then consumes
 * one scripted answer. Size limits and the secure-messaging flag are plain fields that a test sets
 * and the getters report. Most other calls do nothing, so they cannot disturb that state.
 */
#pragma once
// An IApduTalker that records the commands it is given and answers from a script; for tests of
// the command objects on their own.
#include "FakePcsc.h"

#include "card/IApduTalker.h"

#include <cstring>
#include <deque>

class StubTalker : public NIMBALib::IApduTalker {
public:
    std::vector<Bytes> sent;
    // Parallel to sent: the le at an index came with the command at the same index.
    std::vector<uint32_t> sentLe;
    std::deque<FakeExchange> answers; // 90 00 when empty
    bool sm = false;
    uint32_t maxRequest = 65535, maxReply = 65535, commBuffer = 0;

    int32_t transmit(const uint8_t* c, uint32_t n, uint8_t* reply, uint64_t* replyLength,
                     uint8_t*, uint32_t*, uint32_t le) override
    {
        sent.emplace_back(c, c + n);
        sentLe.push_back(le);
        // Starts as the default success answer and is replaced only when the script still holds
        // one.
        FakeExchange a{{0x90, 0x00}, 0};
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        }
        // A nonzero result ends the exchange before reply and *replyLength are written, though the
        // command is already logged. LONG can be wider than the interface's int32_t, hence the
        // cast.
        if (a.rv)
            return static_cast<int32_t>(a.rv);
        std::memcpy(reply, a.reply.data(), a.reply.size());
        *replyLength = a.reply.size();
        return 0;
    }
    uint32_t getMaxRequestSize() const override { return maxRequest; }
    uint32_t getMaxReplySize() const override { return maxReply; }
    uint32_t GetCommBufferSize() const override { return commBuffer; }
    bool NIMBAUsingSecureMessaging() override { return sm; }

    void listReaders(char*, uint32_t*) override {}
    void setReaderName(const char*) override {}
    void open(uint8_t, uint8_t, uint8_t) override {}
    void reconnect(uint8_t, uint8_t) override {}
    void reset(bool, uint8_t, uint8_t) override {}
    void getATR(uint8_t*, uint32_t*) override {}
    int32_t waitForCardEvent(uint32_t, uint64_t*, int32_t*) override { return 0; }
    uint32_t getCardStatus() override { return 0; }
    void close() override {}
    void disconnectAndReset() override {}
    uint8_t getActiveProtocol() override { return 2; }
    void setLogBuffer(uint32_t) override {}
    void getLogBuffer(uint8_t*, uint32_t*) override {}
    void beginTransaction() override {}
    void endTransaction() override {}
    // Leaves maxRequest and maxReply alone; a test that needs other limits assigns the fields
    // directly.
    void setMaxTransmitLength(uint32_t, uint32_t) override {}
    void NIMBASetSecureMessagingKeys(const uint8_t*, uint32_t, const uint8_t*, bool) override {}
    void NIMBASetSecureMessagingKeysWithChallenge(const uint8_t*, uint32_t, const uint8_t*,
                                                  uint32_t, const uint8_t*, bool) override
    {
    }
    void NIMBAGetSecureMessagingKeys(uint8_t*, uint32_t*, uint8_t*) override {}
    // Only the flag changes: later commands are still recorded exactly as passed in.
    void NIMBAStartSecureMessaging() override { sm = true; }
    void NIMBAEndSecureMessaging() override { sm = false; }
    void SetReaderAsDisconnected() override {}
    void UseShortApdus() override {}
    // Fixed at true, so UseShortApdus has nothing to switch.
    bool IsUsingShortApdus() const override { return true; }
};
