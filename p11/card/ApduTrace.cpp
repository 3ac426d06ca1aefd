#include "card/ApduTrace.h"

namespace NIMBALib {

namespace {

// The data field of a command, [from, to): short form Lc or extended 00 HH LL; a command that
// is neither hides everything after its header.
void dataRange(const uint8_t* c, uint32_t n, uint32_t& from, uint32_t& to)
{
    from = to = 0;
    if (n <= 5)
        return;
    if (c[4] != 0 && 5u + c[4] <= n) {
        from = 5;
        to = 5u + c[4];
        return;
    }
    if (c[4] == 0 && n >= 7) {
        const uint32_t lc = static_cast<uint32_t>(c[5]) << 8 | c[6];
        from = 7;
        to = 7 + lc <= n ? 7 + lc : n;
        return;
    }
    from = 4;
    to = n;
}

} // namespace

bool isSecretCommand(const uint8_t* c, uint32_t n)
{
    if (n < 4)
        return n > 0; // nothing to tell commands apart by: keep it all hidden
    switch (c[1]) {
    case 0x20:
    case 0x22:
    case 0x24:
    case 0x2C:
    case 0x82:
    case 0x86:
        return true;
    case 0xE0:
        return c[2] == 0x08;
    case 0x2A:
        return c[2] == 0x80;
    default:
        return false;
    }
}

bool isSecretAnswer(const uint8_t* c, uint32_t n)
{
    if (n < 4)
        return true;
    switch (c[1]) {
    case 0x20:
    case 0x22:
    case 0x82:
        return c[2] == 0x02;
    case 0x2A:
        return c[2] == 0x80;
    case 0x84: // GET CHALLENGE: the challenge later enters key derivations
    case 0x4A: // ESTABLISH SHARED SECRET: the answer is key agreement material
        return true;
    default:
        return false;
    }
}

bool hasDataField(const uint8_t* c, uint32_t n)
{
    uint32_t from, to;
    dataRange(c, n, from, to);
    return to > from;
}

void ApduTrace::piece(const char* text, uint32_t n)
{
    if (m_bounded && *m_length + n >= m_capacity)
        return;
    for (uint32_t i = 0; i < n; ++i)
        m_buffer[(*m_length)++] = static_cast<uint8_t>(text[i]);
}

void ApduTrace::line(const char* head, const uint8_t* bytes, uint32_t length, uint32_t maskFrom,
                     uint32_t maskTo)
{
    static const char hex[] = "0123456789ABCDEF";
    uint32_t headLength = 0;
    while (head[headLength])
        ++headLength;
    piece(head, headLength);
    for (uint32_t i = 0; i < length; ++i) {
        // Every character is its own piece, as the trace drops what does not fit.
        if (i >= maskFrom && i < maskTo) {
            piece("*", 1);
            piece("*", 1);
        } else {
            piece(&hex[bytes[i] >> 4], 1);
            piece(&hex[bytes[i] & 0x0F], 1);
        }
        piece(" ", 1);
    }
    piece("\r", 1);
    piece("\n", 1);
}

void ApduTrace::command(const char* head, const uint8_t* bytes, uint32_t length, bool mask)
{
    if (!on())
        return;
    uint32_t from = 0, to = 0;
    if (mask)
        dataRange(bytes, length, from, to);
    if (mask && length < 4) {
        from = 0;
        to = length;
    }
    line(head, bytes, length, from, to);
}

void ApduTrace::reply(const char* head, const uint8_t* bytes, uint32_t length, bool mask)
{
    if (!on())
        return;
    const uint32_t to = mask && length > 2 ? length - 2 : 0;
    line(head, bytes, length, 0, to);
}

void ApduTrace::plain(const char* head, const uint8_t* bytes, uint32_t length)
{
    if (on())
        line(head, bytes, length, 0, 0);
}

void ApduTrace::error(int32_t result)
{
    if (!on())
        return;
    piece("ERROR\t", 6);
    const uint32_t r = static_cast<uint32_t>(result);
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char b = static_cast<char>((r >> shift) & 0xFF);
        piece(&b, 1);
    }
    piece("\r", 1);
    piece("\n", 1);
}

} // namespace NIMBALib
