// The container map: loading and serialising the records, the name comparison and the edits the
// token makes when it stores, removes or renames keys and certificates.
#include "token/MapFile.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "services/OSServices.h"
#include "services/ckExcept.h"
#include "token/ICardAPI.h"
#include "token/IFID.h"

namespace {

// Assembles the value byte by byte, so the result does not depend on the host's byte order or on
// the alignment of p. The bytes 00 08 give 0 | (8 << 8) = 2048.
unsigned short Le16(const unsigned char* p)
{
    return static_cast<unsigned short>(p[0] | (p[1] << 8));
}

// The inverse of Le16: 2048 is stored as 00 08. The two must stay a pair, or a map that is loaded
// and written back would change.
void PutLe16(unsigned char* p, unsigned short v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Tells a present value from a missing one. The length is not looked at, so an attribute with a
// non-null pointer and length 0 passes here and callers check the length themselves.
bool HasValue(const CK_ATTRIBUTE* a)
{
    return a != nullptr && a->pValue != nullptr;
}

// An id the inserts accept: a value of 1 to 40 bytes.
void CheckInsertId(const CK_ATTRIBUTE* id)
{
    if (!HasValue(id) || id->ulValueLen == 0 || id->ulValueLen > CMapFile::kMaxIdLength)
        throw CMapFile::ckeObjectNotAddedToMapFile();
}

bool StartsWith(const CK_ATTRIBUTE* name, const char* prefix)
{
    // The prefixes passed in this module have three letters, so a length of at least 4 keeps
    // memcmp inside the value and also demands a character behind the prefix: "kss" alone is
    // refused, "kss0" matches.
    return HasValue(name) && name->ulValueLen >= 4 &&
           std::memcmp(name->pValue, prefix, std::strlen(prefix)) == 0;
}

// The hexadecimal number behind the three-letter prefix, read from the first 16 bytes of the name
// up to the first byte that is not a hexadecimal digit (no digit: 0). Saturates instead of
// wrapping, so a long run of digits never comes back as a small container number.
unsigned long ContainerNumber(const CK_ATTRIBUTE* name)
{
    // Callers must have matched a prefix first, because pValue is read without a null check. The
    // name "kxs1A" gives 1, then 1 * 16 + 10 = 26.
    const unsigned char* p = static_cast<const unsigned char*>(name->pValue);
    const unsigned long end = name->ulValueLen < 16 ? name->ulValueLen : 16;
    unsigned long n = 0;
    for (unsigned long i = 3; i < end && std::isxdigit(p[i]); ++i) {
        const unsigned long digit = std::isdigit(p[i])
                                        ? static_cast<unsigned long>(p[i] - '0')
                                        : static_cast<unsigned long>(std::toupper(p[i]) - 'A' + 10);
        // The test comes before the multiplication: the largest n that is still multiplied,
        // 0xFFFFFF, gives at most 0xFFFFFFF, which fits 32 bits. Once there, n is above the limit
        // and further digits leave it unchanged, far beyond kMaxRecords.
        n = n > 0xFFFFFFUL ? 0xFFFFFFFUL : n * 16 + digit;
    }
    return n;
}

} // namespace

CMapFile::CMapFile(ICardAPI& card) : m_card(card) {}

CMapFile::~CMapFile() = default;

void CMapFile::SetData(const unsigned char* data, unsigned int length)
{
    // Null data is accepted with length 0, which loads an empty map. A length of 180 gives two
    // records, while 100 leaves a remainder of 10 and is refused.
    if (length % kRecordSize != 0 || (length != 0 && data == nullptr))
        throw ckeFunctionFailed();
    // The records are built in a separate vector and swapped in at the end, so a failed allocation
    // leaves the current list and the changed flag as they were.
    std::vector<CMapFileRecord> records(length / kRecordSize);
    for (size_t i = 0; i < records.size(); ++i) {
        const unsigned char* p = data + i * kRecordSize;
        CMapFileRecord& r = records[i];
        std::memcpy(r.m_containerName, p, sizeof r.m_containerName);
        // These offsets follow the 80 name bytes and must match the ones in GetData. Copying field
        // by field, instead of the whole struct, lets Le16 fix the byte order of the 2-byte
        // fields.
        r.m_flags = p[80];
        r.m_reserved = p[81];
        r.m_sigKeySize = Le16(p + 82);
        r.m_exchKeySize = Le16(p + 84);
        r.m_containerNameLength = Le16(p + 86);
        r.m_dsContainer = Le16(p + 88);
    }
    m_records.swap(records);
    m_changed = false;
}

void CMapFile::GetData(unsigned char* data, unsigned int* length) const
{
    if (length == nullptr)
        throw ckeArgumentsBad();
    const unsigned int size = GetSizeInBytes();
    // Both outcomes report the needed size before throwing, so a caller can allocate and call
    // again. An empty map needs 0 bytes: with a buffer it succeeds and writes no record.
    if (data == nullptr || *length < size) {
        *length = size;
        if (data != nullptr)
            throw ckeBufferTooSmall();
        throw ckeOK();
    }
    for (size_t i = 0; i < m_records.size(); ++i) {
        unsigned char* p = data + i * kRecordSize;
        const CMapFileRecord& r = m_records[i];
        std::memcpy(p, r.m_containerName, sizeof r.m_containerName);
        p[80] = r.m_flags;
        p[81] = r.m_reserved;
        PutLe16(p + 82, r.m_sigKeySize);
        PutLe16(p + 84, r.m_exchKeySize);
        PutLe16(p + 86, r.m_containerNameLength);
        PutLe16(p + 88, r.m_dsContainer);
    }
    *length = size;
}

unsigned int CMapFile::GetSizeInBytes() const
{
    return static_cast<unsigned int>(m_records.size()) * kRecordSize;
}

void CMapFile::ClearContents()
{
    m_records.clear();
}

unsigned int CMapFile::GetNumOfValidEntries() const
{
    // Free records stay in the list after a removal, so the number of valid entries can be lower
    // than the number of records.
    unsigned int n = 0;
    for (const CMapFileRecord& r : m_records)
        if (r.m_flags & kFlagValid)
            ++n;
    return n;
}

bool CMapFile::SignatureKeyExists(unsigned long i) const
{
    // Both limits are needed: the list can be shorter than kMaxRecords, and SetData sets no upper
    // limit on the number of records it loads.
    if (i >= kMaxRecords || i >= m_records.size())
        return false;
    const CMapFileRecord& r = m_records[i];
    return (r.m_flags & kFlagValid) && r.m_sigKeySize != 0 && r.m_dsContainer == 0;
}

bool CMapFile::ExchangeKeyExists(unsigned long i) const
{
    if (i >= kMaxRecords || i >= m_records.size())
        return false;
    const CMapFileRecord& r = m_records[i];
    return (r.m_flags & kFlagValid) && r.m_exchKeySize != 0;
}

bool CMapFile::EqualToGuid(unsigned int i, const std::string& id, bool ignoreCase) const
{
    // The valid flag is not tested here, so callers that look for a container check it first.
    // Otherwise an empty id would match a zeroed free record, whose name length is 0.
    if (i >= m_records.size())
        return false;
    const CMapFileRecord& r = m_records[i];
    // Names are written as 00 xx units: the id's byte is the second of each unit.
    if (r.m_containerNameLength > kMaxIdLength || id.size() != r.m_containerNameLength)
        return false;
    for (size_t k = 0; k < id.size(); ++k) {
        // The length check above keeps this index inside the name: for the longest id, k = 39
        // reads byte 79, the last of the 80.
        unsigned char stored = r.m_containerName[2 * k + 1];
        unsigned char wanted = static_cast<unsigned char>(id[k]);
        if (ignoreCase) {
            stored = static_cast<unsigned char>(std::toupper(stored));
            wanted = static_cast<unsigned char>(std::toupper(wanted));
        }
        if (stored != wanted)
            return false;
    }
    return true;
}

bool CMapFile::FidExists(const IFID& fid)
{
    // An exception of any type from the selection is answered as "not there" and goes no further,
    // so callers can use this as a plain yes or no question.
    try {
        m_card.SelectEF(const_cast<IFID&>(fid), nullptr);
        return true;
    } catch (...) {
        return false;
    }
}

void CMapFile::WriteName(CMapFileRecord& record, const unsigned char* id, unsigned int length)
{
    // Clearing the whole field first keeps the tail of a longer old name from staying behind a
    // shorter new one.
    std::memset(record.m_containerName, 0, sizeof record.m_containerName);
    unsigned int written = 0;
    OSServices::AsciiToUnicode(id, length, record.m_containerName, sizeof record.m_containerName,
                               &written);
    // The length counts the bytes of the id, not those of the stored units: a 16-byte id is
    // recorded as 16 although it takes up 32 bytes of the field. EqualToGuid relies on this.
    record.m_containerNameLength = static_cast<unsigned short>(length);
}

void CMapFile::MakeDefaultIfOnlyOne(unsigned int i)
{
    CMapFileRecord& r = m_records[i];
    // Checking that the default flag is still clear avoids marking the map as changed when nothing
    // would be altered.
    if ((r.m_flags & kFlagValid) && GetNumOfValidEntries() == 1 && !(r.m_flags & kFlagDefault)) {
        r.m_flags |= kFlagDefault;
        m_changed = true;
    }
}

IFID* CMapFile::InsertPrivateKey(const CK_ATTRIBUTE* id, bool exchange, unsigned short keySizeBits,
                                 unsigned char dsContainer, bool ignoreCase,
                                 const std::function<bool(const IFID&)>& usable)
{
    CheckInsertId(id);
    const std::string name(static_cast<const char*>(id->pValue), id->ulValueLen);
    // Whether the key file of record i may take the new key.
    auto fits = [&](size_t i) {
        if (!usable)
            return true;
        // The file object is new and belongs to this call, so the unique_ptr frees it after the
        // question. A null result counts as not usable.
        std::unique_ptr<IFID> fid(EntryToFID(static_cast<int>(i), exchange, false, false));
        return fid && usable(*fid);
    };
    // An existing container of that name is looked for first, so that a signature key and an
    // exchange key with the same id share one record.
    int container = -1;
    for (size_t i = 0; i < m_records.size() && container < 0; ++i)
        if ((m_records[i].m_flags & kFlagValid) &&
            EqualToGuid(static_cast<unsigned int>(i), name, ignoreCase))
            container = static_cast<int>(i);
    int entry = container;
    if (container >= 0) {
        CMapFileRecord& r = m_records[static_cast<size_t>(container)];
        if ((exchange ? r.m_exchKeySize : r.m_sigKeySize) != 0 ||
            !fits(static_cast<size_t>(container)))
            throw ckeObjectNotAddedToMapFile();
        // The changed flag is set after the refusal checks, so a refused key leaves an existing
        // container and the flag untouched.
        m_changed = true;
        r.m_flags |= kFlagValid;
        // A non-zero value is kept: adding a second key does not alter what the container was
        // first made for.
        if (r.m_dsContainer == 0)
            r.m_dsContainer = dsContainer;
        (exchange ? r.m_exchKeySize : r.m_sigKeySize) = keySizeBits;
    } else {
        // Free means that all flag bits are zero. A record whose valid bit is clear but which has
        // another bit set is passed over, not reused.
        for (size_t i = 0; i < m_records.size() && entry < 0; ++i)
            if (m_records[i].m_flags == 0 && fits(i))
                entry = static_cast<int>(i);
        // New records at the end; one whose file is taken stays a free record.
        while (entry < 0) {
            // With two occupied records, number 2 is appended. If its key file is taken, it stays
            // free and number 3 is tried, until one fits or the list holds 30 records.
            if (m_records.size() >= kMaxRecords)
                throw ckeDeviceMemory();
            const size_t next = m_records.size();
            m_records.push_back(CMapFileRecord{});
            m_changed = true;
            if (fits(next))
                entry = static_cast<int>(next);
        }
        // A free record read from the card may carry old bytes; the new container starts clean.
        CMapFileRecord& r = m_records[static_cast<size_t>(entry)];
        r = CMapFileRecord{};
        m_changed = true;
        r.m_flags = kFlagValid;
        WriteName(r, static_cast<const unsigned char*>(id->pValue),
                  static_cast<unsigned int>(id->ulValueLen));
        r.m_dsContainer = dsContainer;
        (exchange ? r.m_exchKeySize : r.m_sigKeySize) = keySizeBits;
    }
    // Applies to both branches above, so the sole valid container ends up as the default one
    // whether it is new or was already there.
    if (GetNumOfValidEntries() == 1)
        m_records[static_cast<size_t>(entry)].m_flags |= kFlagDefault;
    return EntryToFID(entry, exchange, false, false);
}

int CMapFile::ContainerOfFileName(const CK_ATTRIBUTE* fileName, const char* first,
                                  const char* secondPrefix, bool& second) const
{
    // Here second is false both for a match of the first prefix and for no match, so callers must
    // look at the returned number before using it. With "ksc" and "kxc", the name "kxc05" gives 5
    // and true, while "ksc1E" is 30 and gives -1.
    second = StartsWith(fileName, secondPrefix);
    if (!second && !StartsWith(fileName, first))
        return -1;
    const unsigned long n = ContainerNumber(fileName);
    if (n >= kMaxRecords || n >= m_records.size() || !(m_records[n].m_flags & kFlagValid))
        return -1;
    return static_cast<int>(n);
}

void CMapFile::CertificatesOnCard(int entry, bool& exchange, bool& signature)
{
    // The maker and non-maker files count alike, and the || skips the second selection on the card
    // once the first one is found.
    auto exists = [&](bool exch, bool maker) {
        std::unique_ptr<IFID> fid(EntryToPathFID(entry, exch, true, maker));
        return fid && FidExists(*fid);
    };
    exchange = exists(true, false) || exists(true, true);
    signature = exists(false, false) || exists(false, true);
}

IFID* CMapFile::InsertCertificate(const CK_ATTRIBUTE* id, const CK_ATTRIBUTE* fileName,
                                  bool makerScope, bool ignoreCase)
{
    CheckInsertId(id);
    // A name of this form already tells the container and the kind, so the id is checked for its
    // length but not compared with the container's name. Other names fall through to the search by
    // id.
    if (StartsWith(fileName, "ksc") || StartsWith(fileName, "kxc")) {
        bool exchange = false;
        const int n = ContainerOfFileName(fileName, "ksc", "kxc", exchange);
        if (n < 0)
            throw ckeObjectNotAddedToMapFile();
        MakeDefaultIfOnlyOne(static_cast<unsigned int>(n));
        return EntryToFID(n, exchange, true, makerScope);
    }
    const std::string name(static_cast<const char*>(id->pValue), id->ulValueLen);
    int entry = -1;
    for (size_t i = 0; i < m_records.size() && entry < 0; ++i)
        if ((m_records[i].m_flags & kFlagValid) &&
            EqualToGuid(static_cast<unsigned int>(i), name, ignoreCase))
            entry = static_cast<int>(i);
    if (entry < 0)
        throw ckeObjectNotAddedToMapFile();
    const CMapFileRecord& r = m_records[static_cast<size_t>(entry)];
    // A certificate found by id joins a container that holds a key; it does not create one.
    if (r.m_exchKeySize == 0 && r.m_sigKeySize == 0)
        throw ckeObjectNotAddedToMapFile();
    bool exchangeCert = false, signatureCert = false;
    CertificatesOnCard(entry, exchangeCert, signatureCert);
    if (exchangeCert && signatureCert)
        throw ckeObjectNotAddedToMapFile();
    bool toExchange;
    // The exchange side is preferred. With both keys and no certificate, the first one goes to the
    // exchange side. Once that file is on the card, the next goes to the signature side. A
    // container with just an exchange key and its certificate refuses another.
    if (!exchangeCert && r.m_exchKeySize != 0)
        toExchange = true;
    else if (!signatureCert && r.m_sigKeySize != 0)
        toExchange = false;
    else
        throw ckeObjectNotAddedToMapFile();
    MakeDefaultIfOnlyOne(static_cast<unsigned int>(entry));
    return EntryToFID(entry, toExchange, true, makerScope);
}

void CMapFile::RemoveContainer(unsigned int i)
{
    // The new default is the first other valid container with an exchange key, or failing that the
    // first valid one. If record 0 is removed, 1 has a signature key and 3 an exchange key, 3
    // becomes the default.
    if (m_records[i].m_flags & kFlagDefault) {
        int next = -1;
        for (size_t k = 0; k < m_records.size() && next < 0; ++k)
            if (k != i && (m_records[k].m_flags & kFlagValid) && m_records[k].m_exchKeySize != 0)
                next = static_cast<int>(k);
        for (size_t k = 0; k < m_records.size() && next < 0; ++k)
            if (k != i && (m_records[k].m_flags & kFlagValid))
                next = static_cast<int>(k);
        if (next >= 0)
            m_records[static_cast<size_t>(next)].m_flags |= kFlagDefault;
    }
    // The record is zeroed in place, not erased: container numbers are positions in the list and
    // appear in the card file names, so shifting later records would break that link. Setting the
    // changed flag is left to the callers.
    m_records[i] = CMapFileRecord{};
}

void CMapFile::DeletePrivateKey(const CK_ATTRIBUTE* fileName)
{
    bool exchange = false;
    const int n = ContainerOfFileName(fileName, "kss", "kxs", exchange);
    if (n < 0)
        return;
    CMapFileRecord& r = m_records[static_cast<size_t>(n)];
    // Marked before the card is queried, so the cleared key size counts as a change even if the
    // container itself stays.
    m_changed = true;
    (exchange ? r.m_exchKeySize : r.m_sigKeySize) = 0;
    bool exchangeCert = false, signatureCert = false;
    CertificatesOnCard(n, exchangeCert, signatureCert);
    // The container goes once neither a key nor a certificate is left. While a certificate file is
    // still on the card, the record stays valid with both key sizes 0, and DeleteCertificate can
    // remove it later.
    if (r.m_sigKeySize == 0 && r.m_exchKeySize == 0 && !exchangeCert && !signatureCert)
        RemoveContainer(static_cast<unsigned int>(n));
}

void CMapFile::DeleteCertificate(const CK_ATTRIBUTE* fileName)
{
    bool exchange = false;
    const int n = ContainerOfFileName(fileName, "ksc", "kxc", exchange);
    if (n < 0)
        return;
    bool exchangeCert = false, signatureCert = false;
    CertificatesOnCard(n, exchangeCert, signatureCert);
    // A certificate of the other kind keeps the container. The presence of the named kind is not
    // considered, so the outcome does not depend on whether that file has already been deleted.
    if ((!exchange && exchangeCert) || (exchange && signatureCert))
        return;
    const CMapFileRecord& r = m_records[static_cast<size_t>(n)];
    if (r.m_sigKeySize == 0 && r.m_exchKeySize == 0) {
        m_changed = true;
        RemoveContainer(static_cast<unsigned int>(n));
    }
}

void CMapFile::ChangeToNewId(const CK_ATTRIBUTE* fileName, const CK_ATTRIBUTE* newId)
{
    if (!HasValue(newId) || newId->ulValueLen == 0 || newId->ulValueLen > kMaxIdLength)
        return;
    bool exchange = false;
    // The key prefixes are asked for, so a certificate's file name gives -1 and changes nothing.
    // The name belongs to the container, so a second key in the same record is renamed with it.
    const int n = ContainerOfFileName(fileName, "kss", "kxs", exchange);
    if (n < 0)
        return;
    WriteName(m_records[static_cast<size_t>(n)], static_cast<const unsigned char*>(newId->pValue),
              static_cast<unsigned int>(newId->ulValueLen));
    m_changed = true;
}
