#pragma once
// The talker over pcsc-lite: one named reader, its PC/SC context and, while connected, its card
// handle; transactions, command transmission with GET RESPONSE and secure messaging, the APDU
// trace, reader listing, ATR and card events. No lock: one thread at a time per talker.
#include "card/IApduTalker.h"
#include "card/NIMBASM.h"
#include "card/PcscApi.h"
#include "services/WipedBytes.h"

#include <atomic>
#include <cstdint>

namespace NIMBALib {

class PcscTalker : public IApduTalker {
public:
    explicit PcscTalker(bool virtualCard = false);
    // Over a caller's context and card handle, which the talker never disconnects or releases.
    PcscTalker(void* context, void* card);
    PcscTalker(const PcscTalker& other);
    PcscTalker& operator=(const PcscTalker& other);
    ~PcscTalker() override;

    void listReaders(char* buffer, uint32_t* length) override;
    void setReaderName(const char* name) override;
    void open(uint8_t protocols, uint8_t share, uint8_t checkOpen) override;
    void reconnect(uint8_t protocols, uint8_t share) override;
    void reset(bool warm, uint8_t protocols, uint8_t share) override;
    void getATR(uint8_t* buffer, uint32_t* length) override;
    int32_t waitForCardEvent(uint32_t timeoutMs, uint64_t* eventCount, int32_t* present) override;
    bool cancelWait() override;
    uint32_t getCardStatus() override;
    void close() override;
    void disconnectAndReset() override;
    uint8_t getActiveProtocol() override { return m_activeProtocol; }

    int32_t transmit(const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                     uint64_t* replyLength, uint8_t* traceArea, uint32_t* traceLength,
                     uint32_t le) override;
    void setLogBuffer(uint32_t size) override;
    void getLogBuffer(uint8_t* buffer, uint32_t* length) override;

    void beginTransaction() override;
    void endTransaction() override;

    void setMaxTransmitLength(uint32_t maxRequest, uint32_t maxReply) override;
    uint32_t getMaxRequestSize() const override { return m_maxRequestSize; }
    uint32_t getMaxReplySize() const override { return m_maxReplySize; }

    void NIMBASetSecureMessagingKeys(const uint8_t* keys, uint32_t keyLength,
                                     const uint8_t* counter, bool macKeyAt16) override;
    void NIMBASetSecureMessagingKeysWithChallenge(const uint8_t* keys, uint32_t keyLength,
                                                  const uint8_t* challenge,
                                                  uint32_t challengeLength, const uint8_t* counter,
                                                  bool macKeyAt16) override;
    void NIMBAGetSecureMessagingKeys(uint8_t* keys, uint32_t* keyLength, uint8_t* counter) override;
    void NIMBAStartSecureMessaging() override { m_smInUse = true; }
    bool NIMBAUsingSecureMessaging() override { return m_smInUse; }
    void NIMBAEndSecureMessaging() override { m_smInUse = false; }

    void SetReaderAsDisconnected() override { m_disconnected = true; }
    void UseShortApdus() override { m_shortApdus = true; }
    bool IsUsingShortApdus() const override { return m_shortApdus; }
    uint32_t GetCommBufferSize() const override { return m_commBufferSize; }

    SCARDHANDLE getCardHandle() const { return m_card; }
    SCARDCONTEXT getCardContext() const { return m_context; }
    bool IsInVCMode() const { return false; }

    void establishContext();
    void releaseContext();

private:
    void getCardCommBufferSize();
    void checkConnected() const;
    void storeProtocol(DWORD active);
    int32_t transmitChecked(const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                            uint64_t* replyLength, uint8_t* traceArea, uint32_t* traceLength,
                            uint32_t le);
    void dropConnection() noexcept;

    uint8_t m_activeProtocol;
    char* m_readerName;
    SCARD_READERSTATE m_readerState;
    SCARDCONTEXT m_context;
    SCARDHANDLE m_card;
    uint32_t m_maxRequestSize;
    uint32_t m_maxReplySize;
    bool m_smInUse;
    NIMBASM m_sm;
    OSServices::WipedBytes m_trace; // the talker's own trace buffer; empty when there is none
    uint32_t m_traceLength;
    uint32_t m_traceCapacity;
    bool m_handlesBorrowed;
    bool m_disconnected;
    bool m_shortApdus;
    uint32_t m_commBufferSize;
    bool m_commBufferProbed;
    // The context of the wait for card events in progress (0: none); read by cancelWait on
    // another thread.
    std::atomic<SCARDCONTEXT> m_waitContext;
};

} // namespace NIMBALib
