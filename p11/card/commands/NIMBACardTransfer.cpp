// READ BINARY and UPDATE BINARY of whole transfers, cut into chunks that each fit one short
// command.
#include <algorithm>
#include <cstring>

#include "card/IApduTalker.h"
#include "card/NIMBAErrors.h"
#include "card/commands/NIMBACardCommands.h"

namespace {

constexpr uint32_t kReadChunk = 256;
// With a short file identifier only the low byte of the offset is sent.
constexpr uint32_t kLastShortFileOffset = 255;

void CheckRange(uint16_t offset, uint32_t length, uint8_t sfi)
{
    if (sfi != 0 && offset > kLastShortFileOffset)
        throw NIMBALib::InvalidParametersError();
    // A transfer past the last offset a 16-bit P1 P2 can address would wrap to the file's start.
    if (static_cast<uint32_t>(offset) + length > 0x10000)
        throw NIMBALib::InvalidParametersError();
}

} // namespace

// ---- reading ----

NIMBACardReadBinaryApdu::NIMBACardReadBinaryApdu(uint16_t offset, uint16_t length, uint8_t sfi)
    : Apdu(0x00, 0xB0, 0x00, 0x00), m_offset(offset), m_length(length), m_sfi(sfi)
{
    CheckRange(offset, length, sfi);
    m_buffer.resize(length);
}

NIMBACardReadBinaryApdu::~NIMBACardReadBinaryApdu() = default;

int32_t NIMBACardReadBinaryApdu::send(NIMBALib::IApduTalker& talker, uint8_t* trace,
                                      uint32_t* traceLength)
{
    // The offsets and counts of a transfer are not reset: a second transfer is refused.
    if (m_sent)
        throw NIMBALib::TransmitFailedError();
    m_sent = true;

    uint32_t remaining = m_length;
    uint16_t last = 0x9000;
    while (m_bytesRead < m_length && remaining != 0) {
        if (m_sfi != 0 && m_offset > kLastShortFileOffset)
            throw NIMBALib::InvalidParametersError();
        const uint32_t chunk = std::min(remaining, kReadChunk);
        OneChunkReadBinaryApdu command(m_offset, m_sfi);
        command.clear();
        command.setLe(chunk);
        const int32_t rc = command.Apdu::send(talker, trace, traceLength);
        if (rc != 0)
            return rc;

        const uint8_t* from = command.begin();
        const uint32_t answered = from != nullptr ? static_cast<uint32_t>(command.end() - from) : 0;
        // Bytes beyond what was asked for have no room in the buffer and are dropped.
        const uint32_t taken = std::min(answered, remaining);
        if (taken != 0)
            std::memcpy(m_buffer.data() + m_bytesRead, from, taken);
        m_bytesRead += taken;
        remaining -= taken;
        m_offset = static_cast<uint16_t>(m_offset + taken);
        last = command.status();
        if ((last >> 8) != 0x61)
            break;
        // "More data" without any data would ask for the same chunk for ever.
        if (taken == 0)
            throw NIMBALib::TransmitFailedError();
    }
    // Everything asked for has arrived: the card's 61xx only says the file goes on.
    if (m_length != 0 && m_bytesRead == m_length && (last >> 8) == 0x61)
        last = 0x9000;

    m_reply.assign(m_buffer.begin(), m_buffer.begin() + m_bytesRead);
    m_reply.push_back(static_cast<uint8_t>(last >> 8));
    m_reply.push_back(static_cast<uint8_t>(last & 0xFF));
    return 0;
}

// ---- writing ----

NIMBACardUpdateBinaryApdu::NIMBACardUpdateBinaryApdu(uint16_t offset, uint8_t sfi,
                                                     const uint8_t* data, uint32_t length)
    : Apdu(0x00, 0xD6, 0x00, 0x00), m_offset(offset), m_sfi(sfi)
{
    if (data != nullptr && length != 0) {
        CheckRange(offset, length, sfi);
        m_content.assign(data, data + length);
        m_dataLength = length;
    } else {
        CheckRange(offset, 0, sfi);
    }
}

NIMBACardUpdateBinaryApdu::~NIMBACardUpdateBinaryApdu() = default;

int32_t NIMBACardUpdateBinaryApdu::send(NIMBALib::IApduTalker& talker, uint8_t* trace,
                                        uint32_t* traceLength)
{
    if (m_sent)
        throw NIMBALib::TransmitFailedError();
    m_sent = true;

    // Room per chunk: one short command without chaining, less what secure messaging adds.
    int64_t room =
        std::min<int64_t>(std::min(talker.getMaxRequestSize(), talker.getMaxReplySize()), 260) - 10;
    if (room < 0)
        throw NIMBALib::TransmitFailedError();
    if (talker.NIMBAUsingSecureMessaging())
        room -= 20;
    if (room <= 0)
        throw NIMBALib::TransmitFailedError();
    const uint32_t step = static_cast<uint32_t>(room);

    // With a short file identifier every chunk must start at an offset of one byte.
    if (m_sfi != 0 && m_dataLength != 0 &&
        m_offset + static_cast<uint64_t>((m_dataLength - 1) / step) * step > kLastShortFileOffset)
        throw NIMBALib::InvalidParametersError();

    uint32_t remaining = m_dataLength;
    uint32_t position = 0;
    uint16_t last = 0x9000;
    while (position < m_dataLength && remaining != 0) {
        const uint32_t chunk = std::min(remaining, step);
        OneChunkUpdateBinaryApdu command(m_offset, m_sfi);
        command.clear();
        command.setOutData(m_content.data() + position, chunk);
        const int32_t rc = command.Apdu::send(talker, trace, traceLength);
        if (rc != 0)
            return rc;
        last = command.status();
        if (last != 0x9000)
            break;
        remaining -= chunk;
        m_offset = static_cast<uint16_t>(m_offset + chunk);
        position += chunk;
    }
    m_reply.push_back(static_cast<uint8_t>(last >> 8));
    m_reply.push_back(static_cast<uint8_t>(last & 0xFF));
    return 0;
}
