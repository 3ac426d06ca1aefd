// NimbaCardAPI: the host's record files over transparent files, data objects, access
// conditions and card information.
#include <algorithm>
#include <cstring>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBACardAPIKinds.h"

using namespace NimbaKinds;

// ---- record files ----

void NimbaCardAPI::CreateRecord(IFID& ef, unsigned short dataSize, unsigned short recordSize,
                                IEFAccessCondition& ac)
{
    // The header keeps the record size in one byte; a size of 0 has no records.
    if (recordSize == 0 || recordSize > 0xFF || dataSize > 0xFFFF - 6)
        throw ckeArgumentsBad();
    // Six bytes are added for the header. The bound above keeps the sum within 16 bits: 0xFFF9 + 6
    // = 0xFFFF.
    CreateBinary(ef, static_cast<unsigned short>(dataSize + 6), ac);
    const FidAndNameInNIMBAPathFID* both = As<FidAndNameInNIMBAPathFID>(ef);
    if (both == nullptr)
        throw ckeFunctionFailed();
    // Three big-endian 16-bit fields: record size, next append position and number of records in
    // use. A new file starts with the last two at zero.
    const unsigned char header[6] = {0x00, static_cast<unsigned char>(recordSize), 0, 0, 0, 0};
    FidInNIMBAPathFID file(both->Path(), both->FileId().Id());
    WriteBinary(file, 0, sizeof header, header);
}

void NimbaCardAPI::CreateCyclicRecord(IFID& ef, unsigned short dataSize, unsigned short recordSize,
                                      IEFAccessCondition& ac)
{
    // The layout is the same because AppendRecord wraps around in every record file.
    CreateRecord(ef, dataSize, recordSize, ac);
}

// Every record operation starts here. Besides returning the header, it leaves the file selected,
// which the callers rely on: their read and update commands name no file.
NimbaCardAPI::RecordHeader NimbaCardAPI::ReadRecordHeader(IFID& ef)
{
    const _SelectEFResponseStruct fci = ReadEFFCI(ef);
    if (fci.fileSize < 6)
        throw ckeFunctionFailed();
    unsigned char header[6];
    uint32_t got = sizeof header;
    uint16_t sw = 0;
    Keep(NIMBACardReadBinary(m_talker, 0, sizeof header, 0, header, &got, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    // A short answer would leave part of the header unset, so it is an error rather than a partial
    // result.
    if (got < sizeof header)
        throw ckeDeviceError();
    RecordHeader h;
    // High byte first. For example, 00 10 00 03 00 03 gives records of 16 bytes, append position 3
    // and three records in use. In a file of 106 bytes the capacity is then (106 - 6) / 16 = 6,
    // with four bytes left over.
    h.recordSize = static_cast<unsigned short>(header[0] << 8 | header[1]);
    h.position = static_cast<unsigned short>(header[2] << 8 | header[3]);
    h.count = static_cast<unsigned short>(header[4] << 8 | header[5]);
    // Also guards the division below.
    if (h.recordSize == 0)
        throw ckeFunctionFailed();
    // Only whole records after the header count, and record numbers are one byte.
    h.capacity = static_cast<unsigned short>(std::min((fci.fileSize - 6) / h.recordSize, 255));
    return h;
}

void NimbaCardAPI::ReadRecord(IFID& ef, unsigned char n, bool, unsigned short* len,
                              unsigned char* buf)
{
    if (len == nullptr || buf == nullptr || *len == 0)
        throw ckeArgumentsBad();
    const RecordHeader h = ReadRecordHeader(ef);
    // Records are numbered from 0. The number is checked against the capacity as well, because the
    // count comes from the file and could exceed what fits.
    if (h.count == 0 || n > h.count - 1 || n >= h.capacity)
        throw ckeFunctionFailed();
    uint32_t got = *len;
    uint16_t sw = 0;
    // Records follow the header without gaps: with 16-byte records, number 2 starts at 6 + 2 * 16
    // = 38.
    Keep(NIMBACardReadBinary(m_talker, static_cast<uint16_t>(6 + n * h.recordSize), *len, 0, buf,
                             &got, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
    *len = static_cast<unsigned short>(std::min<uint32_t>(got, *len));
}

void NimbaCardAPI::UpdateRecord(IFID& ef, unsigned char n, unsigned short len,
                                const unsigned char* data, bool)
{
    // Unlike ReadRecord, this accepts numbers beyond the count, as long as the record fits in the
    // file.
    const RecordHeader h = ReadRecordHeader(ef);
    if (n >= h.capacity)
        throw ckeFunctionFailed();
    // A longer value would overwrite the next record.
    if (len > h.recordSize)
        throw ckeDataLenRange();
    uint16_t sw = 0;
    // The data goes first and the count after it, so a failed write does not announce a record
    // that was never stored. A value shorter than the record leaves the rest of it as it was.
    Keep(NIMBACardUpdateBinary(m_talker, static_cast<uint16_t>(6 + n * h.recordSize), 0, data, len,
                               &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
    // Records in use: those up to the highest one written.
    const unsigned short count = std::max<unsigned short>(h.count, n + 1);
    // Writing record 4 when two are in use raises the count to 5, so the skipped records 2 and 3
    // count as used too. The append position is not moved.
    if (count != h.count) {
        const unsigned char field[2] = {0x00, static_cast<unsigned char>(count)};
        Keep(NIMBACardUpdateBinary(m_talker, 4, 0, field, 2, &sw), sw);
        CheckAPDUResults(0x90, 0x00);
    }
}

void NimbaCardAPI::AppendRecord(IFID& ef, unsigned short len, const unsigned char* data, bool)
{
    const RecordHeader h = ReadRecordHeader(ef);
    // With no room for even one record, position 0 would already lie past the end.
    if (h.capacity == 0)
        throw ckeFunctionFailed();
    if (len > h.recordSize)
        throw ckeDataLenRange();
    // The file is used cyclically: past the last record the first one is written again.
    const unsigned short position = h.position >= h.capacity ? 0 : h.position;
    uint16_t sw = 0;
    Keep(NIMBACardUpdateBinary(m_talker, static_cast<uint16_t>(6 + position * h.recordSize), 0,
                               data, len, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
    // May equal the capacity, which the next append turns into 0. With a capacity of 6, writing
    // record 5 stores position 6; the append after that writes record 0 and stores position 1,
    // while the count stays at 6.
    const unsigned short next = static_cast<unsigned short>(position + 1);
    const unsigned short count =
        std::min<unsigned short>(std::max<unsigned short>(h.count, next), h.capacity);
    const unsigned char fields[4] = {0x00, static_cast<unsigned char>(next), 0x00,
                                     static_cast<unsigned char>(count)};
    // Position and count are neighbours from offset 2, so one write updates both, after the record
    // itself is stored. Their high bytes are zero because the capacity never exceeds 255.
    Keep(NIMBACardUpdateBinary(m_talker, 2, 0, fields, sizeof fields, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::WriteRecord(IFID&, unsigned char, unsigned short, const unsigned char*)
{
    throw ckeFunctionNotSupported();
}

void NimbaCardAPI::AppendTLVRecord(IFID&, unsigned short, const unsigned char*)
{
    throw ckeFunctionNotSupported();
}

// ---- data objects ----

void NimbaCardAPI::CreateDO(IFID& id, unsigned short size, IDOFAccessCondition& ac)
{
    // The data object is kept as a transparent file, so its condition must also be of the class
    // that CreateBinary takes.
    NimbaEFAccessCondition* nimba = dynamic_cast<NimbaEFAccessCondition*>(&ac);
    if (nimba == nullptr)
        throw ckeFunctionFailed();
    CreateBinary(id, size, *nimba);
}

void NimbaCardAPI::GetData(IFID& id, unsigned short tag, unsigned short* len, unsigned char* buf)
{
    if (len == nullptr || buf == nullptr)
        throw ckeArgumentsBad();
    // Only data objects of the MF are served; other identifiers are refused before anything is
    // sent.
    if (!IsMF(id))
        throw ckeFunctionNotSupported();
    SelectMF();
    std::vector<unsigned char> answer(1000);
    uint32_t length = static_cast<uint32_t>(answer.size());
    uint16_t sw = 0;
    Keep(NIMBACardGetData(m_talker, 0x3FFF, tag, answer.data(), &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    // Keeps the copy below within the local buffer whatever length was reported.
    length = std::min<uint32_t>(length, static_cast<uint32_t>(answer.size()));
    // The caller gets the length needed and can repeat the call with a larger buffer; buf has not
    // been written.
    if (*len < length) {
        *len = static_cast<unsigned short>(length);
        throw ckeBufferTooSmall();
    }
    std::memcpy(buf, answer.data(), length);
    *len = static_cast<unsigned short>(length);
}

void NimbaCardAPI::PutData(IFID& id, unsigned short tag, unsigned short len,
                           const unsigned char* data)
{
    if (!IsMF(id))
        throw ckeFunctionNotSupported();
    // The command carries an 8-bit tag.
    if (tag > 0xFF)
        throw ckeArgumentsBad();
    SelectMF();
    uint16_t sw = 0;
    Keep(NIMBACardPutData(m_talker, static_cast<uint8_t>(tag), data, len, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

// ---- access conditions ----

void NimbaCardAPI::SetFileAC(IFID& id, IAccessCondition& ac)
{
    uint16_t sw = 0;
    // The class of the condition, not the identifier, decides between a directory, a file and a
    // key object. Each has its own attribute length: 12, 8 and 14 bytes.
    if (NimbaDFAccessCondition* df = dynamic_cast<NimbaDFAccessCondition*>(&ac)) {
        const unsigned char* bytes = df->getAC();
        SelectDF(id);
        Keep(NIMBACardUpdateDFAttributes(m_talker, 0, nullptr, 0, bytes, 12, &sw), sw);
    } else if (NimbaEFAccessCondition* ef = dynamic_cast<NimbaEFAccessCondition*>(&ac)) {
        const unsigned char* bytes = ef->getAC();
        SelectEF(id, nullptr);
        Keep(NIMBACardUpdateFileAttributes(m_talker, 0, nullptr, 0, bytes, 8, &sw), sw);
    } else if (NimbaIEFAccessCondition* ko = dynamic_cast<NimbaIEFAccessCondition*>(&ac)) {
        const unsigned char* bytes = ko->getAC();
        SelectEF(id, nullptr);
        Keep(NIMBACardUpdateFileAttributes(m_talker, 0, nullptr, 0, bytes, 14, &sw), sw);
    } else {
        throw ckeFunctionFailed();
    }
    CheckAPDUResults(0x90, 0x00);
}

namespace {

// The security attributes of an FCI record into the caller's buffer, no more than the record
// holds.
void DeliverSecurity(const _SelectEFResponseStruct& fci, unsigned char* buf, unsigned short* len)
{
    // *len is output only, so buf must have room for the whole security field of the FCI record.
    const unsigned short length =
        static_cast<unsigned short>(std::min<uint32_t>(fci.securityLength, sizeof fci.security));
    std::memcpy(buf, fci.security, length);
    *len = length;
}

} // namespace

void NimbaCardAPI::GetFileAC(IFID& ef, unsigned char* buf, unsigned short* len)
{
    if (buf == nullptr || len == nullptr)
        throw ckeFunctionFailed();
    DeliverSecurity(ReadEFFCI(ef), buf, len);
}

void NimbaCardAPI::GetDFAC(IFID& df, unsigned char* buf, unsigned short* len)
{
    if (buf == nullptr || len == nullptr)
        throw ckeFunctionFailed();
    DeliverSecurity(ReadDFFCI(df), buf, len);
}

// ---- card information ----

void NimbaCardAPI::GetOSVersion(unsigned short& major, unsigned short& minor)
{
    SelectMF();
    unsigned char answer[100];
    uint32_t length = sizeof answer;
    uint16_t sw = 0;
    Keep(NIMBACardGetData(m_talker, 0x0003, 0, answer, &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    // Both numbers together need four bytes, so a shorter answer is refused instead of using unset
    // ones.
    if (length <= 3 || length > sizeof answer)
        throw ckeFunctionFailed();
    // Each number is two bytes, high byte first: 00 05 00 02 gives major 5 and minor 2.
    major = static_cast<unsigned short>(answer[0] << 8 | answer[1]);
    minor = static_cast<unsigned short>(answer[2] << 8 | answer[3]);
}

void NimbaCardAPI::GetSerialNumber(unsigned char* buf, unsigned int* len)
{
    // The caller states its room in *len and needs at least eight bytes; on success *len holds the
    // length delivered.
    if (buf == nullptr || len == nullptr || *len < 8)
        throw ckeArgumentsBad();
    uint32_t length = *len;
    uint16_t sw = 0;
    Keep(NIMBACardGetCapabilities(m_talker, 0x0114, buf, &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    *len = std::min<uint32_t>(length, *len);
}

unsigned long NimbaCardAPI::ReadMemoryCapability(uint16_t tag)
{
    unsigned char answer[4] = {};
    uint32_t length = sizeof answer;
    uint16_t sw = 0;
    Keep(NIMBACardGetCapabilities(m_talker, tag, answer, &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    unsigned long value = 0;
    // Builds the number high byte first from as many bytes as came, at most four: 01 00 gives 256,
    // and an empty answer gives 0.
    for (uint32_t i = 0; i < std::min<uint32_t>(length, sizeof answer); ++i)
        value = value << 8 | answer[i];
    return value;
}

unsigned long NimbaCardAPI::GetTotalMemory()
{
    return ReadMemoryCapability(0x0110);
}

unsigned long NimbaCardAPI::GetAvailableMemory()
{
    return ReadMemoryCapability(0x0111);
}

void NimbaCardAPI::CopyFileContents(IFID&, IFID&)
{
    throw ckeFunctionNotSupported();
}

void NimbaCardAPI::RenameFile(IFID&, IFID&)
{
    throw ckeFunctionNotSupported();
}

void NimbaCardAPI::ExchangeFiles(IFID&, IFID&)
{
    throw ckeFunctionNotSupported();
}
