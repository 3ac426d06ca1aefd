/*
 * Turns raw card answers into numbers, flags and views, refusing a declared length that runs past
 * the bytes received. The element parsers move a cursor over tag and length with ReadLength, prove
 * the value's bytes with Need, and then step over the value. A Span result points into the
 * caller's answer buffer, so that buffer must outlive it.
 */
#include "NIMBAToken/NIMBACardAnswers.h"

#include <cstring>

#include "services/ckExcept.h"

namespace NimbaAnswers {

namespace {

[[noreturn]] void Malformed()
{
    throw ckeDeviceError();
}

// `count` bytes at `pos` lie inside the answer.
void Need(size_t length, size_t pos, size_t count)
{
    // The first test keeps length - pos from wrapping, and comparing with the remainder avoids an
    // overflow in pos + count. With length 10 and pos 8, a count of 2 passes and 3 throws.
    if (pos > length || count > length - pos)
        Malformed();
}

} // namespace

std::vector<DirectoryEntry> ParseDirectory(const uint8_t* answer, size_t length)
{
    Need(length, 0, 4);
    const size_t count = static_cast<size_t>(answer[2]) << 8 | answer[3];
    std::vector<DirectoryEntry> out;
    size_t pos = 4;
    for (size_t i = 0; i < count; ++i) {
        // The entry count is only announced, so each round proves its own four header bytes; an
        // excessive count ends in a throw at the first missing entry.
        Need(length, pos, 4);
        const size_t l = answer[pos + 1];
        DirectoryEntry e;
        e.id = static_cast<uint16_t>(answer[pos + 2] << 8 | answer[pos + 3]);
        // L includes the two id bytes: L = 7 leaves five name bytes. An L below 2 would wrap in
        // the subtraction and is read as an empty name.
        const size_t nameLength = l > 2 ? l - 2 : 0;
        // Must come before the copy, because e.name has room for 16 bytes.
        if (nameLength > kMaxNameLength)
            Malformed();
        Need(length, pos + 4, nameLength);
        e.nameLength = static_cast<uint8_t>(nameLength);
        if (nameLength)
            std::memcpy(e.name, answer + pos + 4, nameLength);
        out.push_back(e);
        pos += 4 + nameLength;
    }
    return out;
}

size_t ReadLength(const uint8_t* answer, size_t length, size_t& pos, bool anyLongIsTwoBytes)
{
    Need(length, pos, 1);
    const uint8_t first = answer[pos++];
    if (first < 0x80)
        return first;
    if (first == 0x81) {
        Need(length, pos, 1);
        return answer[pos++];
    }
    // 82 01 00 gives 256. A first byte such as 84 is read the same way when the flag is set, and
    // throws without it.
    if (first == 0x82 || anyLongIsTwoBytes) {
        Need(length, pos, 2);
        const size_t value = static_cast<size_t>(answer[pos]) << 8 | answer[pos + 1];
        pos += 2;
        return value;
    }
    Malformed();
}

PublicKey ParsePublicKey(const uint8_t* answer, size_t length)
{
    if (length < 8 || answer[0] != 0x7F || answer[1] != 0x49)
        Malformed();
    size_t pos = 2;
    const size_t templateLength = ReadLength(answer, length, pos);
    // The elements are read to the end of the answer, never past the template's end.
    size_t end = length;
    // Bytes behind a shorter template are ignored, while a template length beyond the received
    // bytes is tolerated and leaves the end at the answer's own.
    if (templateLength < length - pos)
        end = pos + templateLength;
    PublicKey key;
    while (pos < end) {
        const uint8_t tag = answer[pos++];
        // Bounded by end, not length, so that an element cannot take bytes from behind the
        // template.
        const size_t l = ReadLength(answer, end, pos);
        Need(end, pos, l);
        // Other tags are skipped and a repeated tag replaces the earlier view. A missing one
        // leaves its Span empty without an error, so the caller has to test the sizes.
        if (tag == 0x81)
            key.modulus = Span{answer + pos, l};
        else if (tag == 0x82)
            key.exponent = Span{answer + pos, l};
        pos += l;
    }
    return key;
}

Span ParseCryptoAnswer(const uint8_t* answer, size_t length)
{
    Need(length, 0, 1);
    if (answer[0] != 0x80 && answer[0] != 0x82)
        Malformed();
    size_t pos = 1;
    const size_t l = ReadLength(answer, length, pos);
    Need(length, pos, l);
    return Span{answer + pos, l};
}

size_t CryptoAnswerValueLength(const uint8_t* answer, size_t length)
{
    Need(length, 0, 1);
    if (answer[0] != 0x80 && answer[0] != 0x82)
        Malformed();
    size_t pos = 1;
    // The announced length is returned without checking that the value is there: 80 82 01 00 alone
    // gives 256.
    return ReadLength(answer, length, pos);
}

DhElements ParseDhElements(const uint8_t* answer, size_t length)
{
    DhElements e;
    size_t pos = 0;
    while (pos < length) {
        const uint8_t tag = answer[pos++];
        const size_t l = ReadLength(answer, length, pos, true);
        Need(length, pos, l);
        const Span value{answer + pos, l};
        if (tag == 0x80)
            e.g = value;
        else if (tag == 0x81)
            e.p = value;
        else if (tag == 0x82)
            e.y = value;
        pos += l;
    }
    if (!e.g.size || !e.p.size || !e.y.size)
        Malformed();
    return e;
}

void ParseFingers(const uint8_t* answer, size_t length, bool enrolled[10])
{
    // Cleared before the checks, so a malformed answer leaves all ten flags false.
    for (int i = 0; i < 10; ++i)
        enrolled[i] = false;
    Need(length, 0, 2);
    if (answer[0] != 0xEA)
        Malformed();
    const size_t n = answer[1];
    Need(length, 2, n);
    // Every number is checked before a flag is set, so a bad one late in the list leaves no
    // partial result. The range also keeps finger - 1 within 0..9.
    for (size_t i = 0; i < n; ++i) {
        const uint8_t finger = answer[2 + i];
        if (finger < 1 || finger > 10)
            Malformed();
    }
    for (size_t i = 0; i < n; ++i)
        enrolled[answer[2 + i] - 1] = true;
}

Span ParseBioPublicData(const uint8_t* answer, size_t length)
{
    Span found;
    size_t pos = 0;
    while (pos < length) {
        const uint8_t tag = answer[pos++];
        const size_t l = ReadLength(answer, length, pos);
        Need(length, pos, l);
        // The walk goes on after a match: the last tag 82 wins, and a malformed element behind it
        // still throws.
        if (tag == 0x82)
            found = Span{answer + pos, l};
        pos += l;
    }
    return found;
}

bool SecurityStatusHolds(const uint8_t* answer, size_t length, uint8_t key)
{
    // One or two bytes left over at the end are ignored, and an empty answer gives false; nothing
    // here throws.
    for (size_t pos = 0; pos + 3 <= length; pos += 3)
        if (answer[pos] == 0 && answer[pos + 1] == 0 && answer[pos + 2] == key)
            return true;
    return false;
}

} // namespace NimbaAnswers
