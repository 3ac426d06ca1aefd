/*
 * Implements the talker interface in memory, so the bytes a command object builds can be checked
 * without a reader or a PC/SC layer. Each exchange runs the hook, logs the command with its le,
 * then takes its answer from the front of the script, else from the card callback, else 90 00.
 * Secure messaging is only tracked: keys, challenge and counter are copied and the calls counted,
 * but commands are logged as they arrive, whatever the flag says.
 */
#pragma once
// A talker for tests of command objects and card commands: records every command that reaches
// transmit and answers from a script (90 00 once the script is used up), so the exact bytes of a
// command can be compared.
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "HexText.h"
#include "card/IApduTalker.h"
#include "card/NIMBAErrors.h"

namespace cmdtest {

using Bytes = std::vector<uint8_t>;

// Joins the parts in the order given; an empty part adds nothing, so an optional field can be
// passed as an empty Bytes.
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Counts up from first and wraps after FF: Seq(3, 0xFF) gives FF 00 01.
inline Bytes Seq(std::size_t n, uint8_t first = 0)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

struct Answer {
    Bytes reply;    // response data and status word
    int32_t rv = 0; // nonzero: the exchange failed with this PC/SC result
};

class ScriptedTalker : public NIMBALib::IApduTalker {
public:
    std::vector<Bytes> sent;
    // sentLe[i] belongs to sent[i]; both grow by one in the same transmit.
    std::vector<uint32_t> sentLe;
    std::deque<Answer> script;
    // Answers once the script is used up; 90 00 when not set.
    std::function<Answer(const Bytes&)> card;
    // Runs first in every transmit (to throw a talker error, for example).
    std::function<void()> beforeTransmit;
    uint32_t maxRequest = 65535, maxReply = 65535;
    bool sm = false;

    // Secure-messaging calls seen.
    int setKeysCalls = 0, setKeysWithChallengeCalls = 0, startCalls = 0, endCalls = 0;
    // The counter starts as eight zero bytes, so reading it back before any keys were set still
    // has 8 bytes to copy.
    Bytes keys, challenge, counter = Bytes(8, 0);
    bool macKeyAt16 = false;

    void answer(const std::string& hex, int32_t rv = 0) { script.push_back({hexBytes(hex), rv}); }

    int32_t transmit(const uint8_t* command, uint32_t length, uint8_t* reply, uint64_t* replyLength,
                     uint8_t*, uint32_t*, uint32_t le) override
    {
        // Runs before anything is recorded, so a hook that throws leaves sent and the script as
        // they were.
        if (beforeTransmit)
            beforeTransmit();
        sent.emplace_back(command, command + length);
        sentLe.push_back(le);
        Answer a;
        if (!script.empty()) {
            a = script.front();
            // Popped before its result is looked at, so a failing or oversized answer is used up
            // too.
            script.pop_front();
        } else if (card) {
            a = card(sent.back());
        } else {
            a.reply = {0x90, 0x00};
        }
        // A failed exchange leaves reply and *replyLength as the caller set them; the command
        // still counts as sent.
        if (a.rv != 0)
            return a.rv;
        // On entry *replyLength is the capacity, on return the reply's length. With room for 2, a
        // 3-byte answer throws before a byte is copied.
        if (a.reply.size() > *replyLength)
            throw NIMBALib::ReplyBufferTooShortError();
        if (!a.reply.empty())
            std::memcpy(reply, a.reply.data(), a.reply.size());
        *replyLength = a.reply.size();
        return 0;
    }

    void NIMBASetSecureMessagingKeys(const uint8_t* k, uint32_t n, const uint8_t* c,
                                     bool flag) override
    {
        ++setKeysCalls;
        keys.assign(k, k + n);
        // No length comes with c: it must point to 8 readable bytes.
        counter.assign(c, c + 8);
        macKeyAt16 = flag;
    }
    void NIMBASetSecureMessagingKeysWithChallenge(const uint8_t* k, uint32_t n, const uint8_t* ch,
                                                  uint32_t chn, const uint8_t* c,
                                                  bool flag) override
    {
        ++setKeysWithChallengeCalls;
        keys.assign(k, k + n);
        challenge.assign(ch, ch + chn);
        counter.assign(c, c + 8);
        macKeyAt16 = flag;
    }
    void NIMBAGetSecureMessagingKeys(uint8_t* k, uint32_t* n, uint8_t* c) override
    {
        // Stores the needed size in *n before throwing, so the caller can retry with enough room;
        // k and c stay unwritten.
        if (*n < keys.size()) {
            *n = static_cast<uint32_t>(keys.size());
            throw NIMBALib::SecureMessagingBufferTooSmallError();
        }
        std::memcpy(k, keys.data(), keys.size());
        *n = static_cast<uint32_t>(keys.size());
        std::memcpy(c, counter.data(), 8);
    }
    void NIMBAStartSecureMessaging() override
    {
        ++startCalls;
        sm = true;
    }
    bool NIMBAUsingSecureMessaging() override { return sm; }
    void NIMBAEndSecureMessaging() override
    {
        ++endCalls;
        sm = false;
    }

    uint32_t getMaxRequestSize() const override { return maxRequest; }
    uint32_t getMaxReplySize() const override { return maxReply; }
    uint32_t GetCommBufferSize() const override { return 0; }

    // Not used by the commands.
    void listReaders(char*, uint32_t*) override {}
    void setReaderName(const char*) override {}
    void open(uint8_t, uint8_t, uint8_t) override {}
    void reconnect(uint8_t, uint8_t) override {}
    void reset(bool, uint8_t, uint8_t) override {}
    void getATR(uint8_t*, uint32_t*) override {}
    int32_t waitForCardEvent(uint32_t, uint64_t*, int32_t*) override { return 1; }
    uint32_t getCardStatus() override { return 0; }
    void close() override {}
    void disconnectAndReset() override {}
    uint8_t getActiveProtocol() override { return 2; }
    void setLogBuffer(uint32_t) override {}
    void getLogBuffer(uint8_t*, uint32_t*) override {}
    void beginTransaction() override {}
    void endTransaction() override {}
    void setMaxTransmitLength(uint32_t req, uint32_t rep) override
    {
        maxRequest = req;
        maxReply = rep;
    }
    void SetReaderAsDisconnected() override {}
    void UseShortApdus() override {}
    bool IsUsingShortApdus() const override { return true; }
};

} // namespace cmdtest
