/*
 * Turns the answer to a select command into fields of a SelectResponse. The record is zeroed
 * first, then the outer template's tag and length are checked, and one loop walks the data objects
 * and copies known tags into fields. A failed check throws and leaves the fields filled so far in
 * the record. The Apdu overload finds the response bytes and hands them to the pointer version.
 */
#include "card/commands/SelectResponseParser.h"

#include <cstring>

#include "card/NIMBAErrors.h"

namespace NIMBALib {

namespace {
[[noreturn]] void Malformed()
{
    throw ApduResponseDataError();
}
} // namespace

void ParseSelectResponse(const uint8_t* data, uint32_t length, SelectResponse& record)
{
    std::memset(&record, 0, sizeof record);
    if (data == nullptr || length == 0)
        return;
    if (data[0] != 0x62)
        Malformed();

    // Template length: one byte below 0x80, 81 and one byte, else that byte and two more.
    uint32_t pos = 1;
    if (pos >= length)
        Malformed();
    uint32_t templateLength;
    if (data[pos] < 0x80) {
        templateLength = data[pos];
        pos += 1;
    } else if (data[pos] == 0x81) {
        if (pos + 2 > length)
            Malformed();
        templateLength = data[pos + 1];
        pos += 2;
    } else {
        if (pos + 3 > length)
            Malformed();
        // Big-endian: 82 01 10 gives 0x0110, a template of 272 bytes.
        templateLength = static_cast<uint32_t>(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
    }
    // The checks above keep pos within length, so the subtraction cannot wrap. Bytes after the
    // template are ignored.
    if (templateLength > length - pos)
        Malformed();
    const uint32_t end = pos + templateLength;

    // Objects have a one-byte tag and a one-byte length. For 62 04 83 02 3F 00, end is 6 and the
    // single pass stores fileId 0x3F00.
    while (pos < end) {
        if (end - pos < 2)
            Malformed();
        const uint8_t tag = data[pos];
        const uint32_t n = data[pos + 1];
        pos += 2;
        if (n > end - pos)
            Malformed();
        const uint8_t* v = data + pos;
        switch (tag) {
        case 0x83:
            if (n == 1) {
                record.isShortId = 1;
                record.fileId = 0;
                record.shortId = v[0];
            } else if (n == 2) {
                record.isShortId = 0;
                record.fileId = static_cast<uint16_t>(v[0] << 8 | v[1]);
            } else {
                Malformed();
            }
            break;
        case 0x80:
            if (n != 2)
                Malformed();
            record.fileSize = static_cast<uint16_t>(v[0] << 8 | v[1]);
            break;
        case 0x84:
            if (n > sizeof record.dfName)
                Malformed();
            // A shorter name leaves the rest of dfName zero from the memset, so dfNameLength tells
            // where it ends.
            std::memcpy(record.dfName, v, n);
            record.dfNameLength = static_cast<uint8_t>(n);
            break;
        case 0x8A:
            if (n != 1)
                Malformed();
            record.lifeCycle = v[0];
            break;
        case 0x87:
            if (n != 1)
                Malformed();
            record.status87 = v[0];
            break;
        case 0x86:
            if (n > sizeof record.security)
                Malformed();
            std::memcpy(record.security, v, n);
            record.securityLength = n;
            break;
        case 0x85:
            if (n > 15)
                Malformed();
            // The length decides how much is stored: from 4 bytes the first field, from 6 also the
            // four nibbles, and at exactly 15 the 9-byte tail (4 + 2 + 9).
            if (n >= 4)
                std::memcpy(record.proprietary, v, 4);
            if (n >= 6) {
                record.proprietaryNibbles[0] = v[4] >> 4;
                record.proprietaryNibbles[1] = v[4] & 0x0F;
                record.proprietaryNibbles[2] = v[5] >> 4;
                record.proprietaryNibbles[3] = v[5] & 0x0F;
            }
            if (n == 15)
                std::memcpy(record.proprietaryTail, v + 6, 9);
            break;
        default:
            break;
        }
        // Unknown tags also get here, so they are stepped over by their length.
        pos += n;
    }
}

void ParseSelectResponse(Apdu& command, SelectResponse& record)
{
    uint8_t* begin = command.begin();
    if (begin == nullptr) {
        std::memset(&record, 0, sizeof record);
        return;
    }
    ParseSelectResponse(begin, static_cast<uint32_t>(command.end() - begin), record);
}

} // namespace NIMBALib
