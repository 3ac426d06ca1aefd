#pragma once
// The reader connection as the card layer sees it. PcscTalker is the implementation over pcsc-lite;
// tests implement it over a simulated card. Outside p11/card a talker is an opaque handle of the
// exported ZETTalk functions.
#include <cstdint>

namespace NIMBALib {

// Every command starts with the four header bytes CLA INS P1 P2.
constexpr uint32_t kApduHeaderLength = 4;
// The longest command a talker sends: the header, an extended Lc (3 bytes), 65535 data bytes and
// an extended Le (2 bytes). No command, and no command object's data field, is longer.
constexpr uint32_t kMaxCommandLength = kApduHeaderLength + 3 + 65535 + 2;

class IApduTalker {
public:
    virtual ~IApduTalker() = default;

    // Reader listing, naming and connection. Protocol mask: bit 0 T=0, bit 1 T=1, bit 2 raw.
    // Share flag: nonzero shared, zero exclusive.
    virtual void listReaders(char* buffer, uint32_t* length) = 0;
    virtual void setReaderName(const char* name) = 0;
    virtual void open(uint8_t protocols, uint8_t share, uint8_t checkOpen) = 0;
    virtual void reconnect(uint8_t protocols, uint8_t share) = 0;
    virtual void reset(bool warm, uint8_t protocols, uint8_t share) = 0;
    virtual void getATR(uint8_t* buffer, uint32_t* length) = 0;
    // 1 when a card is present, 0 when not; throws WaitForCardEventTimeoutReachedError when
    // nothing that counts as a card event happened within the time-out.
    virtual int32_t waitForCardEvent(uint32_t timeoutMs, uint64_t* eventCount,
                                     int32_t* present) = 0;
    // From another thread: ends a waitForCardEvent in progress at once, which then reports a
    // quiet time-out. True when a wait was in progress; a wait that is only about to start may
    // miss it, so a caller that needs the wait ended calls again until it has.
    virtual bool cancelWait() { return false; }
    virtual uint32_t getCardStatus() = 0;
    virtual void close() = 0;
    virtual void disconnectAndReset() = 0;
    virtual uint8_t getActiveProtocol() = 0;

    // One command APDU to the card and its complete answer (response data + SW1 SW2). The command
    // buffer is only read. A command shorter than its header, or longer than kMaxCommandLength or
    // the maximum request size, is refused with InvalidParametersError before anything is copied
    // or sent. Returns 0 or the PC/SC result of the exchange that failed.
    virtual int32_t transmit(const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                             uint64_t* replyLength, uint8_t* traceArea, uint32_t* traceLength,
                             uint32_t le) = 0;
    virtual void setLogBuffer(uint32_t size) = 0;
    virtual void getLogBuffer(uint8_t* buffer, uint32_t* length) = 0;

    virtual void beginTransaction() = 0;
    virtual void endTransaction() = 0;

    virtual void setMaxTransmitLength(uint32_t maxRequest, uint32_t maxReply) = 0;
    virtual uint32_t getMaxRequestSize() const = 0;
    virtual uint32_t getMaxReplySize() const = 0;

    // Secure messaging of this connection (keys, 8-byte send sequence counter, on/off).
    virtual void NIMBASetSecureMessagingKeys(const uint8_t* keys, uint32_t keyLength,
                                             const uint8_t* counter, bool macKeyAt16) = 0;
    virtual void NIMBASetSecureMessagingKeysWithChallenge(const uint8_t* keys, uint32_t keyLength,
                                                          const uint8_t* challenge,
                                                          uint32_t challengeLength,
                                                          const uint8_t* counter,
                                                          bool macKeyAt16) = 0;
    virtual void NIMBAGetSecureMessagingKeys(uint8_t* keys, uint32_t* keyLength,
                                             uint8_t* counter) = 0;
    virtual void NIMBAStartSecureMessaging() = 0;
    virtual bool NIMBAUsingSecureMessaging() = 0;
    virtual void NIMBAEndSecureMessaging() = 0;

    virtual void SetReaderAsDisconnected() = 0;
    virtual void UseShortApdus() = 0;
    virtual bool IsUsingShortApdus() const = 0;
    virtual uint32_t GetCommBufferSize() const = 0;
};

} // namespace NIMBALib
