// Attribute records and object files on the card: the image format of a token object's file and
// the CBaseToken operations that size, build, digest and read it.
#include <cstring>

#include "crypto/MD5.h"
#include "crypto/SHA1.h"
#include "services/ckExcept.h"
#include "token/BaseObjectVersionData.h"
#include "token/BaseToken.h"
#include "token/ObjectFileImage.h"

namespace ObjectFileImage {

namespace {

constexpr CK_ATTRIBUTE_TYPE kVendorBit = 0x80000000UL;
// Record types have 16 bits, so the vendor bit moves from bit 31 to bit 15. 0x80000102 is written
// as 0x8102, and RestoreRecord turns it back.
constexpr unsigned int kRecordVendorBit = 0x8000;
// Fixed at four bytes in the file, whatever size CK_ULONG has on the platform.
constexpr unsigned long kULongRecordLength = 4;

// The value bytes a record reserves: the attribute's maximum, or its current length if that is
// larger. A maximum of 32 with 10 bytes in use gives 32, so the value can grow in place. More than
// a 16-bit length can express is refused.
unsigned long Room(const CAttribute& attribute)
{
    const unsigned long room = attribute.MaximumLength() > attribute.ulValueLen
                                   ? attribute.MaximumLength()
                                   : attribute.ulValueLen;
    if (room > 0xFFFF)
        throw ckeGeneralError();
    return room;
}

void PutBigEndian16(unsigned char* out, unsigned long value)
{
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value);
}

unsigned long GetBigEndian16(const unsigned char* in)
{
    return (static_cast<unsigned long>(in[0]) << 8) | in[1];
}

} // namespace

// Decides which attributes reach the card file. The file name and the private key parts stay out,
// and the modulus and public exponent go in on request. RecordsSize and Dump both ask here, which
// keeps the computed size and the written image in step.
bool IsStored(const CAttribute& attribute)
{
    switch (attribute.type) {
    case CKA_ZET_FILE_NAME:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
        return false;
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
        return attribute.StoreInFile();
    default:
        return true;
    }
}

// Writes one record: type (2 bytes), flags (1), length (2), the value, then 0xFF up to the
// reserved room. offset moves past the room, to the start of the next record. An attribute that is
// not stored leaves the buffer and offset alone.
void StoreRecord(const IPKCSObject& obj, const CAttribute& attribute, unsigned char* buf,
                 unsigned long* offset, unsigned long bufSize, bool blankValue)
{
    if (!IsStored(attribute))
        return;
    const bool isULong = IsULongAttributeType(attribute.type);
    const unsigned long room = isULong ? kULongRecordLength : Room(attribute);
    const unsigned long start = *offset;
    // start is compared first, so the subtraction cannot wrap around.
    if (start > bufSize || bufSize - start < room + kRecordHeaderSize)
        throw ckeGeneralError();
    const unsigned long length = isULong ? kULongRecordLength : attribute.ulValueLen;
    if (length > 0xFFFF)
        throw ckeGeneralError();

    unsigned char* record = buf + start;
    unsigned long recordType = attribute.type & 0xFFFF;
    if ((attribute.type & kVendorBit) != 0)
        recordType |= kRecordVendorBit;
    PutBigEndian16(record, recordType);
    record[2] = static_cast<unsigned char>(attribute.AccessFlags() & 0xFF);
    PutBigEndian16(record + 3, length);
    unsigned char* value = record + kRecordHeaderSize;

    bool extractable = true;
    try {
        extractable = obj.CanExtract(const_cast<CAttribute*>(&attribute));
    } catch (const ckeAttributeSensitive&) {
        // The record is kept, but the card file never learns the value.
        std::memset(value, 0xFF, length);
        extractable = false;
    }
    if (extractable) {
        // The record keeps its real length and its value bytes become zero. Dump asks for this for
        // the value of a secret key.
        if (blankValue) {
            std::memset(value, 0, length);
        } else if (isULong) {
            CK_ULONG number = 0;
            // A CK_ULONG-valued attribute without a value is stored as 0.
            ReadULongValue(attribute, number);
            const uint32_t low = static_cast<uint32_t>(number);
            // Most significant byte first: 258 becomes 00 00 01 02.
            value[0] = static_cast<unsigned char>(low >> 24);
            value[1] = static_cast<unsigned char>(low >> 16);
            value[2] = static_cast<unsigned char>(low >> 8);
            value[3] = static_cast<unsigned char>(low);
        } else if (length != 0) {
            std::memcpy(value, attribute.pValue, length);
        }
    }
    // The padding is how RestoreRecord finds the room again: a 3-byte value in a room of 8 is
    // followed by five 0xFF bytes.
    if (!isULong)
        std::memset(value + length, 0xFF, room - length);
    *offset = start + kRecordHeaderSize + room;
}

// Reads one record back into the object's attribute of that type and moves offset to the next. It
// also notes the record's place and room in the file. The object must already have the attribute;
// a type it does not know is refused.
void RestoreRecord(IPKCSObject& obj, const unsigned char* buf, unsigned long* offset,
                   unsigned long bufSize)
{
    const unsigned long start = *offset;
    if (start > bufSize || bufSize - start < kRecordHeaderSize)
        throw ckeGeneralError();
    const unsigned char* record = buf + start;
    const unsigned long recordType = GetBigEndian16(record);
    const unsigned char flags = record[2];
    const unsigned long length = GetBigEndian16(record + 3);
    const unsigned long valueStart = start + kRecordHeaderSize;
    // The header check above guarantees that valueStart lies within the buffer, so this
    // subtraction cannot wrap.
    if (bufSize - valueStart < length)
        throw ckeGeneralError();

    const CK_ATTRIBUTE_TYPE type =
        (recordType & kRecordVendorBit) != 0 ? ((recordType & 0x7FFF) | kVendorBit) : recordType;
    CAttribute* attribute = obj.GetAttribute(type);
    if (attribute == nullptr)
        throw ckeGeneralError();
    const bool isULong = IsULongAttributeType(type);
    if (isULong && length != kULongRecordLength)
        throw ckeGeneralError();

    // A CK_ULONG-valued record is never padded: 0xFF bytes behind it belong to what follows.
    unsigned long end = valueStart + length;
    // The room is not written in the record; it is the length plus the 0xFF bytes that follow.
    // Length 3 with five of them gives a room of 8.
    while (!isULong && end < bufSize && buf[end] == 0xFF)
        ++end;

    const unsigned char* value = buf + valueStart;
    if (isULong) {
        const CK_ULONG number = (static_cast<CK_ULONG>(value[0]) << 24) |
                                (static_cast<CK_ULONG>(value[1]) << 16) |
                                (static_cast<CK_ULONG>(value[2]) << 8) | value[3];
        // Checked before anything changes, so that a refused record leaves the attribute as it was.
        attribute->CheckNewValue(&number, sizeof(number));
        attribute->SetFlagByte(flags);
        attribute->SetRecordOffset(start);
        attribute->SetRecordRoom(end - valueStart);
        attribute->SetMaximumLength(end - valueStart);
        attribute->SetValue(&number, sizeof(number));
    } else if (dynamic_cast<CFixedAttribute*>(attribute) != nullptr) {
        // A flag, date or hash has one length in memory and readers rely on it; a record of
        // another length is damaged. Its room stays that length.
        if (length != 0 && length != attribute->MaximumLength())
            throw ckeGeneralError();
        attribute->SetFlagByte(flags);
        attribute->SetRecordOffset(start);
        attribute->SetRecordRoom(end - valueStart);
        attribute->SetValue(value, length);
    } else {
        // The maximum is raised to the room first, since the new value is checked against it. If
        // the value is refused, the old maximum comes back and the attribute is as before.
        const CK_ULONG previousMaximum = attribute->MaximumLength();
        attribute->SetMaximumLength(end - valueStart);
        try {
            attribute->CheckNewValue(value, length);
        } catch (...) {
            attribute->SetMaximumLength(previousMaximum);
            throw ckeGeneralError();
        }
        attribute->SetFlagByte(flags);
        attribute->SetRecordOffset(start);
        attribute->SetRecordRoom(end - valueStart);
        attribute->SetValue(value, length);
    }
    *offset = end;
}

// Adds up the records alone, without file header and counter. It must follow the same rules as
// Dump, which relies on the result for the buffer check and the place of the counter.
unsigned long RecordsSize(const IPKCSObject& obj)
{
    unsigned long size = 0;
    for (const auto& entry : obj) {
        const CAttribute* attribute = entry.second;
        if (attribute == nullptr)
            throw ckeGeneralError();
        if (!IsStored(*attribute))
            continue;
        unsigned long room = Room(*attribute);
        // Dump writes a full-length hash value even when the attribute holds none yet, so at least
        // that much is counted.
        if (attribute->type == CKA_ZET_OBJECT_HASH && room < kHashLength)
            room = kHashLength;
        size += room + kRecordHeaderSize;
        // Tested after each record, so the sum cannot grow far enough to overflow.
        if (size > 0xFFFF)
            throw ckeGeneralError();
    }
    return size;
}

// Builds the complete file image: header, hash record, the other stored records, counter. Although
// obj is const, its attributes are updated with the offset and room of their records.
void Dump(unsigned short fileId, const IPKCSObject& obj, unsigned char* buf, unsigned short* bufLen)
{
    const unsigned long size = RecordsSize(obj) + kHeaderSize + kCounterSize;
    if (size > kMaxFileSize)
        throw ckeGeneralError();
    // A buffer that is too small is reported by length 0, not by an exception.
    // DumpWEFObjectAndCalculateHash checks for that before it digests.
    if (size > *bufLen) {
        *bufLen = 0;
        return;
    }
    const auto* version = dynamic_cast<const BaseObjectVersionData*>(obj.GetVersionData());
    if (version == nullptr)
        throw ckeGeneralError();
    // No byte of an earlier use of the buffer may reach the card file or the digest.
    std::memset(buf, 0, *bufLen);
    *bufLen = static_cast<unsigned short>(size);

    // The counter takes the last bytes of the file. The records may reach up to it, and
    // StoreRecord gets this offset as its limit.
    const unsigned long counterOffset = size - kCounterSize;
    unsigned long offset = kHeaderSize;
    unsigned long records = 0;
    // A first pass places the hash record directly behind the header, wherever the object's own
    // order has it. It also refuses null entries, which lets the second pass dereference them
    // unchecked.
    for (const auto& entry : obj) {
        if (entry.second == nullptr)
            throw ckeGeneralError();
        if (entry.first != CKA_ZET_OBJECT_HASH)
            continue;
        // The hash record always carries 20 value bytes, zero while the digest is computed.
        const CAttribute& hash = *entry.second;
        unsigned char* record = buf + offset;
        PutBigEndian16(record, (CKA_ZET_OBJECT_HASH & 0x7FFF) | kRecordVendorBit);
        record[2] = static_cast<unsigned char>(hash.AccessFlags() & 0xFF);
        PutBigEndian16(record + 3, kHashLength);
        const unsigned long room = Room(hash) < kHashLength ? kHashLength : Room(hash);
        std::memset(record + kRecordHeaderSize + kHashLength, 0xFF, room - kHashLength);
        const_cast<CAttribute&>(hash).SetRecordOffset(offset);
        const_cast<CAttribute&>(hash).SetRecordRoom(room);
        offset += kRecordHeaderSize + room;
        ++records;
    }
    for (const auto& entry : obj) {
        CAttribute& attribute = *entry.second;
        if (entry.first == CKA_ZET_OBJECT_HASH || !IsStored(attribute))
            continue;
        // The file of a secret key shows the length of the value but zeros for its bytes.
        const bool blank =
            attribute.type == CKA_VALUE && obj.TokenType() == TOKEN_OBJECT_SECRET_KEY;
        const unsigned long start = offset;
        attribute.SetRecordOffset(start);
        StoreRecord(obj, attribute, buf, &offset, counterOffset, blank);
        attribute.SetRecordRoom(offset - start - kRecordHeaderSize);
        ++records;
    }
    // The header has one byte for the record count.
    if (records > 0xFF)
        throw ckeGeneralError();

    // Header: mark 0, the high byte of the file id, the whole id, the counter's offset and the
    // record count. File id 0x1234 starts the image with 00 12 12 34. PairPartnerMade reads bytes
    // 2 and 3 back to confirm that a file names itself.
    buf[0] = 0;
    buf[1] = static_cast<unsigned char>(fileId >> 8);
    PutBigEndian16(buf + 2, fileId);
    PutBigEndian16(buf + 4, counterOffset);
    buf[6] = static_cast<unsigned char>(records);
    // Least significant byte first, unlike the other numbers in the image: a counter of 0x0102
    // starts with 02 01.
    const unsigned long counter = version->GetCacheCounter();
    for (unsigned long i = 0; i < kCounterSize; ++i)
        buf[counterOffset + i] = static_cast<unsigned char>(counter >> (8 * i));
}

// The length of the caller's hash buffer picks the algorithm: 20 bytes give SHA-1, 16 give MD5.
// With another length the buffer is left untouched.
void Digest(const unsigned char* image, unsigned long size, unsigned char* hash,
            unsigned short hashLen)
{
    if (hashLen == SHA1::DigestLength) {
        SHA1 sha;
        sha.Update(image, size);
        sha.Final(hash);
    } else if (hashLen == MD5::DigestLength) {
        MD5 md5;
        md5.Update(image, static_cast<unsigned int>(size));
        md5.Final(hash);
    }
}

} // namespace ObjectFileImage

void CBaseToken::StoreAttribute(const IPKCSObject* obj, CAttribute* attribute, unsigned char* out,
                                unsigned long* offset, unsigned long size, bool flag) const
{
    if (obj == nullptr || attribute == nullptr || out == nullptr || offset == nullptr)
        throw ckeGeneralError();
    ObjectFileImage::StoreRecord(*obj, *attribute, out, offset, size, flag);
}

void CBaseToken::RestoreAttribute(IPKCSObject* obj, unsigned char* in, unsigned long* offset,
                                  unsigned long size) const
{
    if (obj == nullptr || in == nullptr || offset == nullptr)
        throw ckeGeneralError();
    ObjectFileImage::RestoreRecord(*obj, in, offset, size);
}

// Counts the records alone; GetEnlargedFileSize includes the header and the counter.
unsigned long CBaseToken::CalcWEFObjectSize(const IPKCSObject* obj) const
{
    if (obj == nullptr)
        throw ckeGeneralError();
    return ObjectFileImage::RecordsSize(*obj);
}

// Tells how large the file becomes once the template is applied. The values are really set on obj
// to find out, so the object passed in is changed, and entries before a refused one stay applied.
unsigned long CBaseToken::GetEnlargedFileSize(IPKCSObject* obj, const CK_ATTRIBUTE* templ,
                                              unsigned long count)
{
    if (obj == nullptr || (templ == nullptr && count != 0))
        throw ckeGeneralError();
    for (unsigned long i = 0; i < count; ++i) {
        CAttribute* attribute = obj->GetAttribute(templ[i].type);
        if (attribute == nullptr)
            throw ckeAttributeTypeInvalid();
        obj->SetAttributeValue(attribute, nullptr, templ[i].pValue, templ[i].ulValueLen, false,
                               false, false);
    }
    unsigned long size = ObjectFileImage::kHeaderSize + ObjectFileImage::kCounterSize;
    for (const auto& entry : *obj) {
        const CAttribute& attribute = *entry.second;
        if (IsULongAttributeType(attribute.type))
            size += ObjectFileImage::kRecordHeaderSize + 4;
        else if (ObjectFileImage::IsStored(attribute))
            size += ObjectFileImage::kRecordHeaderSize + attribute.MaximumLength();
    }
    return size;
}

// Builds the image and, if asked, its digest. The file id goes into the header, so fid must be a
// ShortFID. The digest covers the image with its hash value still zero and is handed back to the
// caller; it is not written into the buffer here.
void CBaseToken::DumpWEFObjectAndCalculateHash(IFID& fid, const IPKCSObject* obj,
                                               unsigned char* buffer, unsigned short* len,
                                               unsigned char* hash, unsigned short* hashLen)
{
    const ShortFID* shortFid = dynamic_cast<const ShortFID*>(&fid);
    if (shortFid == nullptr || obj == nullptr || buffer == nullptr || len == nullptr)
        throw ckeGeneralError();
    ObjectFileImage::Dump(shortFid->Id(), *obj, buffer, len);
    // Length 0 means the image did not fit, so there is nothing to digest.
    if (*len != 0 && hash != nullptr && hashLen != nullptr)
        ObjectFileImage::Digest(buffer, *len, hash, *hashLen);
}
