// The settings database: binding, the files as this process sees them, items, back-up and
// restore around token initialisation.
#include "token/DataBase.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "services/FSSharedMemory.h"
#include "services/ckExcept.h"
#include "token/FSTokenSharedMemory.h"
#include "token/ICardAPI.h"
#include "token/IFID.h"

namespace {
// Walks the items of a file; true with the value's offset and length when the tag is there. An
// item whose header or value would run past the end ends the walk.
bool FindItem(const unsigned char* bytes, unsigned int length, unsigned short tag,
              unsigned int& valueOffset, unsigned int& valueLength)
{
    unsigned int offset = 0;
    while (offset + 3 <= length) {
        const unsigned short itemTag =
            static_cast<unsigned short>(bytes[offset] << 8 | bytes[offset + 1]);
        const unsigned int itemLength = bytes[offset + 2];
        if (offset + 3 + itemLength > length)
            return false;
        if (itemTag == tag) {
            valueOffset = offset + 3;
            valueLength = itemLength;
            return true;
        }
        offset += 3 + itemLength;
    }
    return false;
}
} // namespace

CDataBase::CDataBase() : CDataBase([] { return time(nullptr); }) {}

CDataBase::CDataBase(Clock clock) : m_clock(std::move(clock)) {}

CDataBase::~CDataBase()
{
    for (CFileCopy& file : m_files) {
        delete file.id;
        // The copies carry the DS application's activation codes.
        explicit_bzero(file.bytes, sizeof file.bytes);
    }
}

void CDataBase::Init(ICardAPI& card, CFSSharedMemory* shared, IFID* eeed, IFID* eeee, IFID* eeef)
{
    m_card = &card;
    m_shared = shared;
    IFID* ids[FILE_COUNT] = {eeed, eeee, eeef};
    for (int f = 0; f < FILE_COUNT; ++f) {
        if (m_files[f].id != ids[f])
            delete m_files[f].id;
        m_files[f].id = ids[f];
    }
}

bool CDataBase::IsEeedTag(ETags tag)
{
    return tag == TAG_DEFAULT_FINGER;
}

bool CDataBase::IsEeefTag(ETags tag)
{
    return tag == TAG_MUST_CHANGE || tag == TAG_USER_PIN_START_DATE || tag == TAG_MUST_CHANGE_TIME;
}

bool CDataBase::IsEeeeTag(ETags tag)
{
    return !IsEeedTag(tag) && !IsEeefTag(tag);
}

CDataBase::EFile CDataBase::FileOf(ETags tag)
{
    if (IsEeedTag(tag))
        return FILE_EEED;
    return IsEeefTag(tag) ? FILE_EEEF : FILE_EEEE;
}

uint16_t CDataBase::ItemListEnd(const unsigned char* bytes, uint16_t length)
{
    unsigned int offset = 0;
    while (offset + 3 <= length) {
        const unsigned int next = offset + 3 + bytes[offset + 2];
        if ((bytes[offset] == 0 && bytes[offset + 1] == 0) || next > length)
            break;
        offset = next;
    }
    return static_cast<uint16_t>(offset);
}

CFSTokenSharedMemory& CDataBase::Block()
{
    if (m_shared == nullptr || m_shared->GetTokenSharedMemeory() == nullptr)
        throw ckeGeneralError();
    return *m_shared->GetTokenSharedMemeory();
}

void CDataBase::RequireCard() const
{
    if (m_card == nullptr)
        throw ckeGeneralError();
}

// ---- the files ----

CDataBase::CView CDataBase::Cached(const CFSTokenSharedMemory& block, bool eeee)
{
    // The length comes from shared memory: never trusted beyond the area.
    constexpr uint16_t area = CFSTokenSharedMemory::kCacheSize;
    return eeee ? CView{block.m_eeeeCache, std::min(block.m_eeeeLength, area)}
                : CView{block.m_eeefCache, std::min(block.m_eeefLength, area)};
}

CDataBase::CView CDataBase::Current(EFile file)
{
    CFSTokenSharedMemory& block = Block();
    CFileCopy& copy = m_files[file];
    if (file == FILE_EEED || copy.pending)
        return {copy.bytes, copy.length};
    const bool eeee = file == FILE_EEEE;
    if (eeee ? block.EeeeValid() : block.EeefValid())
        return Cached(block, eeee);
    if (m_card == nullptr || copy.id == nullptr)
        return {copy.bytes, copy.length};
    // The card is read into a buffer of this call, and only a file that fits goes to the cache.
    unsigned char read[kFileCopySize];
    unsigned short got = kFileCopySize;
    try {
        m_card->ReadBinary(*copy.id, 0, &got, read);
    } catch (const ckExcept&) {
        explicit_bzero(read, sizeof read);
        return {copy.bytes, copy.length}; // the next lookup tries the card again
    }
    got = std::min<unsigned short>(got, kFileCopySize);
    const bool cached = eeee ? block.FillEeee(read, got) : block.FillEeef(read, got);
    if (!cached) {
        std::memcpy(copy.bytes, read, got);
        copy.length = got;
    }
    explicit_bzero(read, sizeof read);
    if (!cached)
        return {copy.bytes, copy.length};
    return Cached(block, eeee);
}

void CDataBase::Detach(EFile file)
{
    CFileCopy& copy = m_files[file];
    if (file == FILE_EEED || copy.pending)
        return;
    const CView now = Current(file);
    if (now.bytes != copy.bytes) {
        std::memcpy(copy.bytes, now.bytes, now.length);
        copy.length = now.length;
    }
    // Bytes after the item list (the zeros of a file whose write was cut short) are no item: a
    // new item goes right after the last one, where the file has room for it.
    copy.length = ItemListEnd(copy.bytes, copy.length);
    copy.pending = true;
}

void CDataBase::WriteFile(EFile file, const unsigned char* before, uint16_t beforeLength)
{
    CFileCopy& copy = m_files[file];
    CFSTokenSharedMemory& block = Block();
    try {
        if (copy.id == nullptr)
            throw ckeGeneralError();
        if (copy.length != 0)
            m_card->UpdateBinary(*copy.id, 0, copy.length, copy.bytes, false);
    } catch (const ckExcept&) {
        // Memory and card must not part: the change goes, and every process reads the card
        // again.
        std::memcpy(copy.bytes, before, beforeLength);
        copy.length = beforeLength;
        copy.pending = false;
        if (file == FILE_EEEE)
            block.WithdrawEeee();
        else if (file == FILE_EEEF)
            block.WithdrawEeef();
        throw ckeDeviceError();
    }
    if (file == FILE_EEED)
        return;
    // On the card now: the other processes may see it (a file too long for the cache is left
    // to the card).
    if (file == FILE_EEEE)
        block.FillEeee(copy.bytes, copy.length);
    else
        block.FillEeef(copy.bytes, copy.length);
    copy.pending = false;
}

// ---- items ----

const unsigned char* CDataBase::GetValue(ETags tag, unsigned int& length)
{
    RequireCard();
    const CView view = Current(FileOf(tag));
    unsigned int offset = 0;
    if (!FindItem(view.bytes, view.length, tag, offset, length))
        throw ckeDataInvalid();
    return view.bytes + offset;
}

void CDataBase::SetValue(ETags tag, unsigned int length, const void* value, bool writeToCard)
{
    RequireCard();
    if (value == nullptr && length != 0)
        throw ckeArgumentsBad();
    if (length > 0xFF) // more than an item's length byte can say
        throw ckeDataLenRange();
    const EFile file = FileOf(tag);
    CFileCopy& copy = m_files[file];
    const bool wasPending = copy.pending;
    Detach(file);

    unsigned char before[kFileCopySize];
    const uint16_t beforeLength = copy.length;
    std::memcpy(before, copy.bytes, copy.length);
    struct Wipe {
        unsigned char* bytes;
        ~Wipe() { explicit_bzero(bytes, kFileCopySize); }
    } wipe{before};

    unsigned int offset = 0;
    unsigned int stored = 0;
    if (FindItem(copy.bytes, copy.length, tag, offset, stored)) {
        if (length > stored) {
            copy.pending = wasPending;
            throw ckeDataLenRange();
        }
        // The stored length byte stays: a shorter value keeps the old tail bytes.
        std::memcpy(copy.bytes + offset, value, length);
    } else {
        if (copy.length + 3u + length > kFileCopySize) {
            copy.pending = wasPending;
            throw ckeDeviceMemory();
        }
        unsigned char* end = copy.bytes + copy.length;
        end[0] = static_cast<unsigned char>(tag >> 8);
        end[1] = static_cast<unsigned char>(tag);
        end[2] = static_cast<unsigned char>(length);
        if (length != 0)
            std::memcpy(end + 3, value, length);
        copy.length = static_cast<uint16_t>(copy.length + 3 + length);
    }
    if (writeToCard)
        WriteFile(file, before, beforeLength);
}

unsigned char CDataBase::GetUnsignedChar(ETags tag)
{
    unsigned int length = 0;
    const unsigned char* value = GetValue(tag, length);
    if (length == 0)
        throw ckeDataInvalid();
    return value[0];
}

void CDataBase::SetUnsignedChar(ETags tag, unsigned char value, bool writeToCard)
{
    SetValue(tag, 1, &value, writeToCard);
}

unsigned int CDataBase::GetUnsignedInt(ETags tag)
{
    unsigned int length = 0;
    const unsigned char* value = GetValue(tag, length);
    unsigned int result = 0;
    for (unsigned int i = 0; i < length; ++i)
        result = result << 8 | value[i];
    return result;
}

void CDataBase::SetUnsignedInt(ETags tag, unsigned int value, bool writeToCard)
{
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
        static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    SetValue(tag, sizeof bytes, bytes, writeToCard);
}

const unsigned char* CDataBase::GetCharBuffer(ETags tag, unsigned int& length)
{
    return GetValue(tag, length);
}

void CDataBase::SetCharBuffer(ETags tag, const unsigned char* value, unsigned int length,
                              bool writeToCard)
{
    SetValue(tag, length, value, writeToCard);
}

const unsigned char* CDataBase::Item(ETags tag, unsigned int need, unsigned int& length)
{
    try {
        const unsigned char* value = GetValue(tag, length);
        return length >= need ? value : nullptr;
    } catch (const ckExcept&) {
        return nullptr;
    }
}

const unsigned char* CDataBase::Item(ETags tag, unsigned int need)
{
    unsigned int length = 0;
    return Item(tag, need, length);
}

unsigned char CDataBase::ByteOr(ETags tag, unsigned char missing)
{
    const unsigned char* value = Item(tag, 1);
    return value != nullptr ? value[0] : missing;
}

unsigned int CDataBase::UnsignedIntOr(ETags tag, unsigned int missing)
{
    try {
        return GetUnsignedInt(tag);
    } catch (const ckExcept&) {
        return missing;
    }
}

void CDataBase::Now(unsigned char date[8], unsigned char hour[2], unsigned char minute[2]) const
{
    const time_t now = m_clock();
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr)
        throw ckeGeneralError();
    auto digits = [](unsigned char* out, int value, int count) {
        for (int i = count - 1; i >= 0; --i, value /= 10)
            out[i] = static_cast<unsigned char>('0' + value % 10);
    };
    digits(date, tm.tm_year + 1900, 4);
    digits(date + 4, tm.tm_mon + 1, 2);
    digits(date + 6, tm.tm_mday, 2);
    digits(hour, tm.tm_hour, 2);
    digits(minute, tm.tm_min, 2);
}

// ---- back-up and restore around token initialisation ----

void CDataBase::BackupToMemory()
{
    Block();
    // The process copies take the files' current contents: the shared cache where it is valid,
    // else the card (a cache that happens to be invalid must not lose the settings across the
    // wipe). A pending copy is newer than both and stays.
    for (EFile file : {FILE_EEEE, FILE_EEEF}) {
        CFileCopy& copy = m_files[file];
        if (copy.pending)
            continue;
        const CView now = Current(file);
        if (now.bytes != copy.bytes) {
            copy.length = std::min<uint16_t>(now.length, kFileCopySize);
            std::memcpy(copy.bytes, now.bytes, copy.length);
        }
    }
}

void CDataBase::RestoreFromMemory(IFID& eeee, IFID& eeef, IFID& eeed, IEFAccessCondition& access)
{
    CFSTokenSharedMemory& block = Block();
    RequireCard();
    // The card was wiped: from here on the process copies are the files.
    m_files[FILE_EEEE].pending = true;
    m_files[FILE_EEEF].pending = true;
    for (EFile file : {FILE_EEEE, FILE_EEEF}) {
        CFileCopy& copy = m_files[file];
        if (copy.length != 0 && ItemListEnd(copy.bytes, copy.length) == copy.length)
            continue;
        explicit_bzero(copy.bytes, sizeof copy.bytes);
        copy.length = 0;
    }
    for (EFile file : {FILE_EEEE, FILE_EEEF})
        if (m_files[file].length == 0)
            FillWithDefaults(file);

    auto create = [&](EFile file, IFID& creation) {
        CFileCopy& copy = m_files[file];
        m_card->CreateBinary(creation, copy.length, access);
        if (copy.length != 0)
            m_card->UpdateBinary(copy.id != nullptr ? *copy.id : creation, 0, copy.length,
                                 copy.bytes, false);
    };

    create(FILE_EEEE, eeee);
    block.WithdrawEeee();
    m_files[FILE_EEEE].pending = false;

    // A must-change flag carried over gets a grace period from now, so that the new token can be
    // used for a while before its PIN has to change. A missing flag counts as none.
    const unsigned char* flag = Item(TAG_MUST_CHANGE, 1);
    if (flag != nullptr && (flag[0] & 0x0F) != 0) {
        const unsigned char mustChange = static_cast<unsigned char>(flag[0] | 0xA0);
        unsigned char moment[12];
        Now(moment, moment + 8, moment + 10);
        try {
            SetValue(TAG_MUST_CHANGE_TIME, sizeof moment, moment, false);
            SetUnsignedChar(TAG_MUST_CHANGE, mustChange, false);
        } catch (const ckeDataLenRange&) {
            // A start moment that cannot be stored: no grace period, the change is due at once.
        }
    }

    create(FILE_EEEF, eeef);
    block.WithdrawEeef();
    m_files[FILE_EEEF].pending = false;

    create(FILE_EEED, eeed);
}
