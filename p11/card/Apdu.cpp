#include "card/Apdu.h"

#include "card/IApduTalker.h"
#include "card/NIMBAErrors.h"
#include "card/ScratchBytes.h"

#include <algorithm>
#include <cstring>

namespace NIMBALib {

namespace {

// Gives v's storage back at once (wiped, as all of a WipedBytes' storage is when released) rather
// than keeping old bytes in its capacity.
void release(OSServices::WipedBytes& v)
{
    OSServices::WipedBytes().swap(v);
}

} // namespace

Apdu::Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2)
    : m_needResponse(false), m_le(0), m_cla(cla), m_ins(ins), m_p1(p1), m_p2(p2), m_shortForm(true)
{}

Apdu::~Apdu() = default;

Apdu::Apdu(const Apdu& other) = default;

Apdu& Apdu::operator=(const Apdu& other)
{
    if (this == &other)
        return *this;
    m_needResponse = other.m_needResponse;
    m_le = other.m_le;
    m_cla = other.m_cla;
    m_ins = other.m_ins;
    m_p1 = other.m_p1;
    m_p2 = other.m_p2;
    OSServices::WipedBytes(other.m_data).swap(m_data);
    OSServices::WipedBytes(other.m_reply).swap(m_reply);
    m_shortForm = other.m_shortForm;
    return *this;
}

void Apdu::setOutData(const uint8_t* data, uint32_t length)
{
    if (!data || length == 0)
        return;
    // No talker sends a longer data field, chained or not: it is refused before it is copied.
    if (m_data.size() + static_cast<size_t>(length) > kMaxCommandLength)
        throw InvalidParametersError();
    m_data.insert(m_data.end(), data, data + length);
}

void Apdu::setLe(uint32_t le)
{
    m_le = le == 65536 ? 0 : le;
    m_needResponse = true;
}

void Apdu::setNeedResponse()
{
    m_needResponse = true;
}

void Apdu::printCmd(uint8_t*, uint32_t*) {}

void Apdu::clear()
{
    release(m_data);
    release(m_reply);
    m_needResponse = false;
}

int32_t Apdu::send(IApduTalker& talker, uint8_t* traceBuffer, uint32_t* traceLength)
{
    const uint32_t maxRequest = talker.getMaxRequestSize();
    const uint32_t maxReply = talker.getMaxReplySize();
    const uint32_t comm = talker.GetCommBufferSize();
    // The chunk never exceeds the command buffer, whatever the talker's maximum request size.
    uint32_t base = comm != 0 && comm < maxRequest ? comm : std::min(kDefaultChunkBase, maxRequest);
    if (base == 0)
        base = kDefaultChunkBase;
    if (base > maxRequest)
        base = maxRequest;

    uint32_t overhead;
    if (talker.NIMBAUsingSecureMessaging())
        overhead = 30;
    else if (m_shortForm)
        overhead = m_needResponse ? 6 : 5;
    else
        overhead = m_needResponse ? 9 : 7;
    if (base <= overhead)
        throw TransmitFailedError();
    const uint32_t room = base - overhead;

    if (traceBuffer && traceLength)
        printCmd(traceBuffer, traceLength);

    // Command and reply of each chunk may hold PINs or keys: both areas are wiped when they go.
    // The overhead leaves room for header, Lc and Le, so a chunk never grows beyond base bytes.
    OSServices::WipedBytes cmd;
    cmd.reserve(base);
    ScratchBytes rsp(std::max<uint32_t>(maxReply, 1));
    const size_t total = m_data.size();
    const size_t chunks = total == 0 ? 1 : (total + room - 1) / room;
    for (size_t i = 0; i < chunks; ++i) {
        const bool last = i + 1 == chunks;
        const size_t offset = i * room;
        const size_t length = total == 0 ? 0 : std::min<size_t>(room, total - offset);
        cmd.clear();
        cmd.push_back(last ? m_cla : static_cast<uint8_t>(m_cla | 0x10));
        cmd.push_back(m_ins);
        cmd.push_back(m_p1);
        cmd.push_back(m_p2);
        if (total != 0) {
            if (m_shortForm) {
                cmd.push_back(static_cast<uint8_t>(length));
            } else {
                cmd.push_back(0x00);
                cmd.push_back(static_cast<uint8_t>(length >> 8));
                cmd.push_back(static_cast<uint8_t>(length));
            }
            cmd.insert(cmd.end(), m_data.begin() + offset, m_data.begin() + offset + length);
        }
        if (last && m_needResponse) {
            if (m_shortForm) {
                cmd.push_back(static_cast<uint8_t>(m_le & 0xFF));
            } else {
                if (total == 0)
                    cmd.push_back(0x00);
                cmd.push_back(static_cast<uint8_t>(m_le >> 8));
                cmd.push_back(static_cast<uint8_t>(m_le));
            }
        }
        uint64_t replyLength = maxReply;
        const int32_t rv =
            talker.transmit(cmd.data(), static_cast<uint32_t>(cmd.size()), rsp.data(), &replyLength,
                            traceBuffer, traceLength, m_le);
        if (rv != 0)
            return rv;
        if (replyLength > maxReply)
            replyLength = maxReply;
        // The old reply's storage goes (wiped) rather than keeping its bytes beyond the new end.
        OSServices::WipedBytes(rsp.data(), rsp.data() + replyLength).swap(m_reply);
    }
    return 0;
}

uint16_t Apdu::status()
{
    if (m_reply.size() < 2)
        throw NoStatusAvailableError();
    return static_cast<uint16_t>(m_reply[m_reply.size() - 2] << 8 | m_reply[m_reply.size() - 1]);
}

uint8_t* Apdu::begin()
{
    return m_reply.size() > 2 ? m_reply.data() : nullptr;
}

uint8_t* Apdu::end()
{
    return m_reply.size() > 2 ? m_reply.data() + m_reply.size() - 2 : nullptr;
}

} // namespace NIMBALib
