// The hash file: the object hashes of the card, held per record and trusted per counter value.
#include "token/HashFile.h"

#include <cstring>
#include <memory>

#include "services/ckExcept.h"
#include "token/BaseObjectId.h"
#include "token/CacheCounter.h"
#include "token/FSTokenSharedMemory.h"
#include "token/ICardAPI.h"
#include "token/IFID.h"

namespace {

// Record bytes: 0 the record number, 1 the hash length (20 held, 0 empty), 2 to 21 the hash.
constexpr unsigned int kRecordHeader = 2;

// For n 0 the answer is true. RefreshFromCard uses it to recognise the twenty zero bytes that
// EraseHashOfObject leaves on the card, which count as no hash.
bool AllZero(const unsigned char* p, unsigned int n)
{
    for (unsigned int i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

} // namespace

CHashFile::CHashFile(IHashFileToken& token, ICardAPI& card, CCacheCounter& counter,
                     CFSTokenSharedMemory& block, unsigned int recordSize, unsigned int recordCount,
                     IObjectId::ObjectScope_t scope, long cacheCertMask)
    : m_token(token), m_card(card), m_counter(counter), m_block(block), m_scope(scope),
      // The private table stays off whatever the mask says: no private host copies are kept.
      m_active(scope == IObjectId::SCOPE_PUBLIC && (cacheCertMask & 0x3) != 0),
      m_recordSize(recordSize), m_recordCount(recordCount)
{
    if (recordSize < kRecordHeader + kHashLength)
        throw ckeArgumentsBad();
    // One more than recordCount, because RecordOf and Stamp accept r equal to it: a count of 128
    // gives 129 records, numbered 0 to 128, and with 22-byte records a table of 2838 bytes.
    const size_t records = static_cast<size_t>(recordCount) + 1;
    m_records.assign(records * recordSize, 0);
    m_recordCounters.assign(records, 0);
    m_valid.assign(records, 0);
    m_mapFileRecord.assign(recordSize, 0);
}

CHashFile::~CHashFile() = default;

unsigned int CHashFile::RecordNumber(IObjectId& id)
{
    // Only the low seven bits count, so ids 0x05 and 0x85 both give record 5.
    return dynamic_cast<BaseObjectId&>(id).GetId() & 0x7F;
}

// The map file is tested first, so its r is ignored and never reaches the shared table. The
// pointer leads into a vector of this object and is not the caller's to free.
unsigned char* CHashFile::RecordOf(IObjectId& id, unsigned int r)
{
    if (m_token.IsMapfile(id))
        return m_mapFileRecord.data();
    if (r > m_recordCount)
        return nullptr;
    // Record 3 of 22-byte records starts at byte 66.
    return m_records.data() + static_cast<size_t>(r) * m_recordSize;
}

// Clears the two header bytes only. The old hash bytes stay, but ReadHashValue answers nothing
// while the length byte is 0. The stamp is not touched either.
void CHashFile::EmptyRecord(IObjectId& id)
{
    unsigned char* record = RecordOf(id, RecordNumber(id));
    if (record != nullptr) {
        record[0] = 0;
        record[1] = 0;
    }
}

// An empty record is stamped like a filled one: it then means that the object has no hash at this
// counter, which saves reading the card again.
void CHashFile::Stamp(IObjectId& id, unsigned int r, unsigned long counter)
{
    // The map file's number shares its low seven bits with an ordinary record (0x7F); it stamps
    // only its own record, so that the object at that index is not trusted on its behalf.
    if (m_token.IsMapfile(id)) {
        m_mapFileCounter = counter;
        m_mapFileValid = 1;
    } else if (r <= m_recordCount) {
        m_recordCounters[r] = counter;
        m_valid[r] = 1;
    }
}

void CHashFile::WriteToObjectFile(IObjectId& id, const unsigned char* hash)
{
    BaseObjectId& base = dynamic_cast<BaseObjectId&>(id);
    std::unique_ptr<IFID> file(m_token.GetFIDFromObjectId(base, base.GetId(), false));
    if (!file)
        throw ckeGeneralError();
    m_card.UpdateBinary(*file, kHashOffset, kHashLength, hash, false);
}

// The card is written before the table, so the table never holds a new hash that the card refused.
void CHashFile::WriteHashOfObject(IObjectId& id, const unsigned char* hash, unsigned int length)
{
    if (!m_active)
        return;
    try {
        const unsigned int r = RecordNumber(id);
        if (length != kHashLength || hash == nullptr ||
            (r > m_recordCount && !m_token.IsMapfile(id)))
            throw ckeArgumentsBad();
        WriteToObjectFile(id, hash);
        unsigned char* record = RecordOf(id, r);
        record[0] = static_cast<unsigned char>(r);
        record[1] = kHashLength;
        std::memcpy(record + kRecordHeader, hash, kHashLength);
        // Read after the card write, so the stamp is not a value from before it. If this read
        // fails, the record just filled is emptied again below.
        unsigned long counter = 0;
        m_counter.ReadCacheCounter(counter, false);
        Stamp(id, r, counter);
    } catch (...) {
        // Emptying can throw too, for instance std::bad_cast from RecordNumber, and must not
        // escape to the caller.
        try {
            EmptyRecord(id);
        } catch (...) {
        }
    }
}

void CHashFile::EraseHashOfObject(IObjectId& id)
{
    if (!m_active)
        return;
    try {
        // Emptied before the card is touched, so a failed card write cannot leave the old hash in
        // use.
        EmptyRecord(id);
        const unsigned char zeros[kHashLength] = {};
        WriteToObjectFile(id, zeros);
        unsigned long counter = 0;
        m_counter.ReadCacheCounter(counter, false);
        Stamp(id, RecordNumber(id), counter);
    } catch (...) {
        try {
            EmptyRecord(id);
        } catch (...) {
        }
    }
}

// On success the record is filled but not stamped; ReadHashValue does that with the counter it
// read beforehand.
void CHashFile::RefreshFromCard(IObjectId& id)
{
    bool failed = false;
    try {
        EmptyRecord(id);
        const unsigned int r = RecordNumber(id);
        unsigned char* record = RecordOf(id, r);
        if (record == nullptr)
            return;
        BaseObjectId& base = dynamic_cast<BaseObjectId&>(id);
        std::unique_ptr<IFID> file(m_token.GetFIDFromObjectId(base, base.GetId(), false));
        if (!file)
            throw ckeGeneralError();
        // The hash passes through a buffer so that a short or zero read never reaches the record.
        // The constructor's minimum of 22 bytes leaves room for the 20 read here.
        std::vector<unsigned char> buffer(m_recordSize, 0);
        unsigned short length = kHashLength;
        m_card.ReadBinary(*file, kHashOffset, &length, buffer.data());
        if (length != kHashLength || AllZero(buffer.data(), kHashLength))
            throw ckeGeneralError();
        record[0] = static_cast<unsigned char>(r);
        record[1] = kHashLength;
        std::memcpy(record + kRecordHeader, buffer.data(), kHashLength);
    } catch (...) {
        failed = true;
    }
    // A hash that cannot be read back is not trusted anywhere until the object is written anew.
    if (failed)
        EraseHashOfObject(id);
}

bool CHashFile::HeldRecordIsCurrent(IObjectId& id, unsigned int r, unsigned long counter)
{
    const bool mapFile = m_token.IsMapfile(id);
    if (mapFile) {
        if (m_mapFileValid != 1 || m_mapFileCounter != counter)
            return false;
    } else if (r > m_recordCount || m_valid[r] != 1 || m_recordCounters[r] != counter) {
        return false;
    }
    // The object must still be listed in its DF's directory at this counter.
    CSharedMemoryForDF& df = (!mapFile && m_scope == IObjectId::SCOPE_PRIVATE) ? m_block.m_privateDF
                                                                               : m_block.m_publicDF;
    // The map file is looked up among the data objects of the public DF, any other id among the
    // certificates.
    const CAdminSharedMemory* admin =
        df[mapFile ? TOKEN_OBJECT_DATA : TOKEN_OBJECT_X509_CERTIFICATE];
    // IsCurrent comes first because its acquire load must precede the read of the slot.
    return admin->IsCurrent(counter) && admin->m_ids[r].m_fid != 0;
}

void CHashFile::ReadHashValue(IObjectId& id, unsigned char* hash, unsigned int* length)
{
    if (length == nullptr)
        throw ckeArgumentsBad();
    *length = 0;
    if (!m_active)
        return;
    unsigned long counter = 0;
    // Outside the try block, so a failure here reaches the caller, with *length already 0.
    m_counter.ReadCacheCounter(counter, false);
    const unsigned int r = RecordNumber(id);
    try {
        if (!HeldRecordIsCurrent(id, r, counter)) {
            RefreshFromCard(id);
            // Stamped with the counter read before the refresh: if the counter moves meanwhile,
            // the next call finds the stamp outdated and reads the card again.
            Stamp(id, r, counter);
        }
    } catch (...) {
    }
    const unsigned char* record = RecordOf(id, r);
    if (record != nullptr && record[1] == kHashLength && hash != nullptr) {
        std::memcpy(hash, record + kRecordHeader, kHashLength);
        *length = kHashLength;
    }
}
