/*
 * Walks a DER private key with one cursor, pos, that each helper advances, and copies the key's
 * numbers into the caller's buffers. ParseKeyData fixes the end of the outer sequence first;
 * ReadElement then consumes a tag and length and leaves pos on the first content byte, so its
 * caller must either step over the content or descend into it. FillData and CopyNumber turn that
 * content into output. A misfit throws at once, so the order of the calls is the format check.
 */
#include "api/UnwrappedKeyParser.h"

#include <cstdint>
#include <cstring>

#include "services/ckExcept.h"

namespace ZetApi {

namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;

unsigned char ReadByte(const unsigned char* data, unsigned int& pos, unsigned int end)
{
    if (pos >= end)
        throw ckeDataInvalid();
    // The bound is tested before the read, so pos equal to end is already too far.
    return data[pos++];
}

// Moves pos past length content bytes, which must lie before end.
void Skip(unsigned int& pos, unsigned int length, unsigned int end)
{
    // The sum is taken in 64 bits: in 32 bits a pos of 0xFFFFFFF0 plus 0x20 would wrap to 0x10 and
    // pass.
    if (static_cast<std::uint64_t>(pos) + length > end)
        throw ckeDataInvalid();
    pos += length;
}

// A tag and its length; the content must lie before end.
unsigned short ReadElement(const unsigned char* data, unsigned int& pos, unsigned int end,
                           unsigned char& tag)
{
    tag = ReadByte(data, pos, end);
    const unsigned short length = ReadLength(data, pos, end);
    if (static_cast<std::uint64_t>(pos) + length > end)
        throw ckeDataInvalid();
    return length;
}

void CopyNumber(const unsigned char* from, unsigned int length, CKeyNumber out)
{
    // The length word still holds the capacity here; it is overwritten only after the copy, so a
    // buffer needs its capacity set again before reuse.
    if (length > *out.length)
        throw ckeDataInvalid();
    if (length != 0)
        std::memcpy(out.data, from, length);
    *out.length = length;
}

} // namespace

unsigned short ReadLength(const unsigned char* data, unsigned int& pos, unsigned int end)
{
    const unsigned char first = ReadByte(data, pos, end);
    if ((first & 0x80) == 0)
        return first;
    if (first == 0x81)
        return ReadByte(data, pos, end);
    if (first == 0x82) {
        // High byte first: 82 01 00 gives 256.
        const unsigned int high = ReadByte(data, pos, end);
        const unsigned int low = ReadByte(data, pos, end);
        return static_cast<unsigned short>((high << 8) | low);
    }
    // 0x80 (indefinite) is not DER; 0x83 and longer forms would not fit 16 bits.
    throw ckeDataInvalid();
}

void FillData(const unsigned char* data, unsigned int& pos, unsigned int end, CKeyNumber out)
{
    unsigned char tag = 0;
    const unsigned short length = ReadElement(data, pos, end, tag);
    if (tag != kInteger)
        throw ckeDataInvalid();
    const unsigned char* content = data + pos;
    // 02 02 00 C1 yields the single byte C1, while 02 01 00 keeps its only byte, so zero comes out
    // with length 1.
    if (length > 1 && content[0] == 0x00)
        CopyNumber(content + 1, length - 1U, out);
    else
        CopyNumber(content, length, out);
    pos += length;
}

void ParseKeyData(const unsigned char* data, unsigned int dataLen, CKeyNumber modulus,
                  CKeyNumber publicExponent, CKeyNumber privateExponent, CKeyNumber prime1,
                  CKeyNumber prime2, CKeyNumber exponent1, CKeyNumber exponent2,
                  CKeyNumber coefficient)
{
    if (data == nullptr || dataLen == 0 || data[0] != kSequence)
        throw ckeDeviceError();
    unsigned int pos = 1;
    // The end of the sequence is not known yet, so dataLen bounds this read. For 30 03, pos
    // becomes 2 and end 5.
    const unsigned short outerLength = ReadLength(data, pos, dataLen);
    if (static_cast<std::uint64_t>(pos) + outerLength > dataLen)
        throw ckeDataInvalid();
    const unsigned int end = pos + outerLength;

    bool keyRead = false;
    while (pos < end) {
        unsigned char tag = 0;
        const unsigned short length = ReadElement(data, pos, end, tag);
        if (tag != kOctetString) {
            // The version and the algorithm identifier of the PrivateKeyInfo, its attributes.
            pos += length;
            continue;
        }
        // The RSAPrivateKey inside the OCTET STRING, read element by element.
        ReadElement(data, pos, end, tag);
        // Only headers have been consumed, so pos now stands on the version element.
        if (tag != kSequence)
            throw ckeDataInvalid();
        const unsigned short versionLength = ReadElement(data, pos, end, tag);
        // The length is tested before data[pos], because an empty INTEGER may end exactly at end.
        if (tag != kInteger || versionLength == 0 || data[pos] != 0x00)
            throw ckeDataInvalid();
        Skip(pos, versionLength, end);
        FillData(data, pos, end, modulus);
        // The public exponent is copied whole (65537 as the three bytes 01 00 01).
        const unsigned short exponentLength = ReadElement(data, pos, end, tag);
        if (tag != kInteger)
            throw ckeDataInvalid();
        CopyNumber(data + pos, exponentLength, publicExponent);
        pos += exponentLength;
        FillData(data, pos, end, privateExponent);
        FillData(data, pos, end, prime1);
        FillData(data, pos, end, prime2);
        FillData(data, pos, end, exponent1);
        FillData(data, pos, end, exponent2);
        FillData(data, pos, end, coefficient);
        keyRead = true;
    }
    // An empty outer sequence, 30 00, never enters the loop and is refused here.
    if (!keyRead)
        throw ckeDataInvalid();
}

} // namespace ZetApi
