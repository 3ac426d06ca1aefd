#include "card/Apdu.h"

#include "card/IApduTalker.h"
#include "card/NIMBAErrors.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <strings.h>

namespace NIMBALib {

namespace {

// Command and reply buffers of one send; wiped (they may hold PINs or keys) before release.
struct SendBuffer {
    explicit SendBuffer(uint32_t n) : data(new uint8_t[n ? n : 1]), used(0) {}
    ~SendBuffer() { explicit_bzero(data.get(), used); }
    void touch(uint64_t n) { used = n > used ? static_cast<uint32_t>(n) : used; }
    std::unique_ptr<uint8_t[]> data;
    uint32_t used;
};

} // namespace

Apdu::Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2)
    : m_needResponse(false), m_le(0), m_cla(cla), m_ins(ins), m_p1(p1), m_p2(p2), m_shortForm(true)
{}

Apdu::~Apdu()
{
    if (!m_data.empty())
        explicit_bzero(m_data.data(), m_data.size());
    if (!m_reply.empty())
        explicit_bzero(m_reply.data(), m_reply.size());
}

namespace {

// Replaces v's bytes (v may hold a PIN or a key): the old storage is wiped before it is released.
void wipe(std::vector<uint8_t>& v)
{
    if (!v.empty())
        explicit_bzero(v.data(), v.size());
}

void growWiped(std::vector<uint8_t>& v, size_t capacity)
{
    if (capacity <= v.capacity())
        return;
    std::vector<uint8_t> bigger;
    bigger.reserve(capacity);
    bigger.assign(v.begin(), v.end());
    wipe(v);
    v.swap(bigger);
}

} // namespace

Apdu::Apdu(const Apdu& other)
    : IApdu(other), m_needResponse(other.m_needResponse), m_le(other.m_le), m_cla(other.m_cla),
      m_ins(other.m_ins), m_p1(other.m_p1), m_p2(other.m_p2), m_data(other.m_data),
      m_reply(other.m_reply), m_shortForm(other.m_shortForm)
{}

Apdu& Apdu::operator=(const Apdu& other)
{
    if (this == &other)
        return *this;
    wipe(m_data);
    wipe(m_reply);
    m_needResponse = other.m_needResponse;
    m_le = other.m_le;
    m_cla = other.m_cla;
    m_ins = other.m_ins;
    m_p1 = other.m_p1;
    m_p2 = other.m_p2;
    m_data = other.m_data;
    m_reply = other.m_reply;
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
    growWiped(m_data, m_data.size() + length);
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
    if (!m_data.empty())
        explicit_bzero(m_data.data(), m_data.size());
    m_data.clear();
    if (!m_reply.empty())
        explicit_bzero(m_reply.data(), m_reply.size());
    m_reply.clear();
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

    SendBuffer cmd(maxRequest);
    SendBuffer rsp(maxReply);
    const size_t total = m_data.size();
    const size_t chunks = total == 0 ? 1 : (total + room - 1) / room;
    for (size_t i = 0; i < chunks; ++i) {
        const bool last = i + 1 == chunks;
        const size_t offset = i * room;
        const size_t length = total == 0 ? 0 : std::min<size_t>(room, total - offset);
        uint8_t* p = cmd.data.get();
        uint32_t n = 0;
        p[n++] = last ? m_cla : static_cast<uint8_t>(m_cla | 0x10);
        p[n++] = m_ins;
        p[n++] = m_p1;
        p[n++] = m_p2;
        if (total != 0) {
            if (m_shortForm) {
                p[n++] = static_cast<uint8_t>(length);
            } else {
                p[n++] = 0x00;
                p[n++] = static_cast<uint8_t>(length >> 8);
                p[n++] = static_cast<uint8_t>(length);
            }
            std::memcpy(p + n, m_data.data() + offset, length);
            n += static_cast<uint32_t>(length);
        }
        if (last && m_needResponse) {
            if (m_shortForm) {
                p[n++] = static_cast<uint8_t>(m_le & 0xFF);
            } else {
                if (total == 0)
                    p[n++] = 0x00;
                p[n++] = static_cast<uint8_t>(m_le >> 8);
                p[n++] = static_cast<uint8_t>(m_le);
            }
        }
        cmd.touch(n);
        uint64_t replyLength = maxReply;
        // Until the talker says how much it wrote, the whole reply buffer counts as used.
        const uint32_t usedBefore = rsp.used;
        rsp.used = maxReply;
        const int32_t rv =
            talker.transmit(p, n, rsp.data.get(), &replyLength, traceBuffer, traceLength, m_le);
        if (rv != 0)
            return rv;
        if (replyLength > maxReply)
            replyLength = maxReply;
        rsp.used = usedBefore;
        rsp.touch(replyLength);
        wipe(m_reply);
        growWiped(m_reply, replyLength);
        m_reply.assign(rsp.data.get(), rsp.data.get() + replyLength);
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
