#pragma once
// The inner layout of the per-token shared block (CFSSharedMemory holds the 62264-byte segment):
// the directories of the object files in the card's private and public DFs, the card cache
// counter and PIN freshness, and copies of the settings files EEEE and EEEF and of the token
// information file. Every process that attaches the block must agree on every offset and width,
// so each one is pinned by a static_assert below; integers are in host order (the block never
// leaves the machine).
//
// Publishing rule: a writer stores the data first and the valid byte last (a release store); a
// reader reads the valid byte first (an acquire load) and, finding it 0, reads the card again. A
// writer that replaces a valid part withdraws its valid byte before it touches the data. Only
// Reset takes the block's named lock.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "objects/TokenObjectTypes.h"
#include "services/FSSharedMemory.h"
#include "services/ckExcept.h"

// One directory slot: an object file of the DF, by its id (0: the slot is free) and its name.
struct ObjectInfo {
    uint16_t m_fid;
    unsigned char m_name[16];
    unsigned char m_nameLen;
    unsigned char m_reserved;

    void Reset()
    {
        m_fid = 0;
        std::memset(m_name, 0, sizeof m_name);
        m_nameLen = 0;
    }
};

// The listing of the object files of one type in one DF, slot i for the file of index i, valid
// at the card cache counter at which the DF was listed.
struct CAdminSharedMemory {
    static constexpr size_t kSlots = 256;

    uint64_t m_cacheCounter;
    unsigned char m_initedFromCard;
    unsigned char m_reserved1;
    ObjectInfo m_ids[kSlots];
    unsigned char m_reserved2[2];
    // Spare in every listing; the private directory's first one holds the block's reset stamp
    // (CFSTokenSharedMemory::ResetForEvent).
    uint32_t m_spare;

    // The listing withdrawn first, so that no process trusts the slots while they are cleared.
    void Reset()
    {
        __atomic_store_n(&m_initedFromCard, static_cast<unsigned char>(0), __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_RELEASE);
        for (ObjectInfo& slot : m_ids)
            slot.Reset();
        m_cacheCounter = 0;
    }
    // Marks the slots written so far as the listing at this counter: the counter first, the
    // flag last.
    void InitFromCard(unsigned long counter)
    {
        m_cacheCounter = counter;
        __atomic_store_n(&m_initedFromCard, static_cast<unsigned char>(1), __ATOMIC_RELEASE);
    }
    // Listed at this counter: the block may be trusted.
    bool IsCurrent(unsigned long counter) const
    {
        return __atomic_load_n(&m_initedFromCard, __ATOMIC_ACQUIRE) == 1 &&
               m_cacheCounter == counter;
    }
};

// The directory of one DF: one block per object type, the block of type t at (t >> 8) - 1.
struct CSharedMemoryForDF {
    CAdminSharedMemory m_admin[TOKEN_OBJECT_KINDS];

    // The block of an object type (0x100 to 0x600, else ckeGeneralError).
    CAdminSharedMemory* operator[](TokenObjectType_t type)
    {
        if (type < TOKEN_OBJECT_PUBLIC_KEY || type > TOKEN_OBJECT_DATA)
            throw ckeGeneralError();
        return &m_admin[TokenObjectTypeIndex(type)];
    }
    void Reset()
    {
        for (CAdminSharedMemory& a : m_admin)
            a.Reset();
    }
    void InitFromCard(unsigned long counter)
    {
        for (CAdminSharedMemory& a : m_admin)
            a.InitFromCard(counter);
    }
};

class CFSTokenSharedMemory {
public:
    static constexpr size_t kCacheSize = 201;
    // The token information file must reach past its flags word (offset 96, 4 bytes).
    static constexpr size_t kTokenInfoFlagsOffset = 96;
    static constexpr size_t kTokenInfoMinLength = kTokenInfoFlagsOffset + 4;

    uint64_t m_version;
    CSharedMemoryForDF m_privateDF; // private and digital-signature objects
    CSharedMemoryForDF m_publicDF;  // public and maker's objects
    uint64_t m_cardCacheCounter;
    unsigned char m_cardCacheCounterValid;
    unsigned char m_pinFreshness;
    unsigned char m_pinFreshnessValid;
    unsigned char m_eeeeCache[kCacheSize];
    uint16_t m_eeeeLength;
    unsigned char m_eeeeValid;
    unsigned char m_eeefCache[kCacheSize];
    uint16_t m_eeefLength;
    unsigned char m_eeefValid;
    unsigned char m_tokenInfoCache[kCacheSize];
    uint16_t m_tokenInfoLength;
    unsigned char m_dsDeactivated;
    unsigned char m_tokenInfoValid;

    // What a process does when its slot saw a card event (the reader's event count) or a new
    // token initialisation (the reader's initialisation version): the block is reset unless it was
    // reset for this very event already. Every process that uses the reader resets for the same
    // event, on a loaded machine seconds apart; what the first reset leaves is filled again only
    // from the card as it is after the event, so a later reset would wipe listings that other
    // processes have just rebuilt and rely on. The stamp (the event count in bits 0-23, the
    // initialisation version in bits 24-31) lives in the spare word of the private directory's
    // first listing, and a block that never had one holds 0 there, hence the marker in the spare
    // bytes before it. The caller holds the block's named lock. True when the block was reset.
    bool ResetForEvent(uint32_t eventCount, unsigned char initVersion)
    {
        const uint32_t stamp = (eventCount & 0xFFFFFFu) | static_cast<uint32_t>(initVersion) << 24;
        CAdminSharedMemory& holder = m_privateDF.m_admin[0];
        if (holder.m_reserved2[0] == kResetStamped && holder.m_spare == stamp)
            return false;
        Reset();
        holder.m_spare = stamp;
        holder.m_reserved2[0] = kResetStamped;
        return true;
    }

    // Both directories reset and every valid byte cleared; the data bytes, the lengths, the
    // DS-deactivated byte, the version and the reset stamp stay. The caller holds the block's
    // named lock.
    void Reset()
    {
        m_privateDF.Reset();
        m_publicDF.Reset();
        WithdrawValid(m_cardCacheCounterValid);
        WithdrawValid(m_pinFreshnessValid);
        WithdrawValid(m_eeeeValid);
        WithdrawValid(m_eeefValid);
        WithdrawValid(m_tokenInfoValid);
    }

    // ---- the valid-byte rule ----
    // Sets a valid byte after the data it vouches for (nothing written before moves after it).
    static void PublishValid(unsigned char& valid)
    {
        __atomic_store_n(&valid, static_cast<unsigned char>(1), __ATOMIC_RELEASE);
    }
    // Clears a valid byte before its data is changed (nothing written after moves before it).
    static void WithdrawValid(unsigned char& valid)
    {
        __atomic_store_n(&valid, static_cast<unsigned char>(0), __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_RELEASE);
    }
    // Whether the data behind a valid byte may be read (read the byte before the data).
    static bool IsValid(const unsigned char& valid)
    {
        return __atomic_load_n(&valid, __ATOMIC_ACQUIRE) == 1;
    }

    // ---- the file caches ----
    // Filling a settings cache from a file read into the caller's buffer: kept only when the whole
    // file fits the area (a cut file would lose items), else the cache stays invalid and the
    // caller serves the file from its own copy. Answers whether the cache now holds the file.
    bool FillEeee(const unsigned char* data, size_t length)
    {
        return FillWhole(m_eeeeCache, m_eeeeLength, m_eeeeValid, data, length);
    }
    bool FillEeef(const unsigned char* data, size_t length)
    {
        return FillWhole(m_eeefCache, m_eeefLength, m_eeefValid, data, length);
    }
    bool EeeeValid() const { return IsValid(m_eeeeValid); }
    bool EeefValid() const { return IsValid(m_eeefValid); }
    void WithdrawEeee() { WithdrawValid(m_eeeeValid); }
    void WithdrawEeef() { WithdrawValid(m_eeefValid); }

    // Filling the token-information cache: the fields lie at fixed offsets, so at most the
    // area's size is kept of a longer read; a read that stops before the flags word is refused
    // (the cache stays invalid). The DS-deactivated answer is stored before the valid byte, so
    // that it is never seen stale beside valid data.
    bool FillTokenInfo(const unsigned char* data, size_t length, bool dsDeactivated)
    {
        WithdrawValid(m_tokenInfoValid);
        if (data == nullptr || length < kTokenInfoMinLength)
            return false;
        const size_t kept = length < kCacheSize ? length : kCacheSize;
        std::memcpy(m_tokenInfoCache, data, kept);
        m_tokenInfoLength = static_cast<uint16_t>(kept);
        m_dsDeactivated = dsDeactivated ? 1 : 0;
        PublishValid(m_tokenInfoValid);
        return true;
    }
    bool TokenInfoValid() const { return IsValid(m_tokenInfoValid); }
    void WithdrawTokenInfo() { WithdrawValid(m_tokenInfoValid); }
    // A new label over the start of a valid cache (a label longer than the cached file is not
    // copied: the cache is withdrawn instead).
    void UpdateTokenInfoLabel(const unsigned char* label, size_t length)
    {
        if (!TokenInfoValid())
            return;
        if (label == nullptr || length > m_tokenInfoLength) {
            WithdrawTokenInfo();
            return;
        }
        std::memcpy(m_tokenInfoCache, label, length);
    }
    // The DS application's state, kept while the cache is valid.
    void UpdateDsDeactivated(bool deactivated)
    {
        if (TokenInfoValid())
            m_dsDeactivated = deactivated ? 1 : 0;
    }
    // The token information flags word (little-endian on the card) from a valid cache; false when
    // the cache holds nothing.
    bool TokenInfoFlags(uint32_t& flags) const
    {
        if (!TokenInfoValid() || m_tokenInfoLength < kTokenInfoMinLength)
            return false;
        const unsigned char* f = m_tokenInfoCache + kTokenInfoFlagsOffset;
        flags = static_cast<uint32_t>(f[0]) | static_cast<uint32_t>(f[1]) << 8 |
                static_cast<uint32_t>(f[2]) << 16 | static_cast<uint32_t>(f[3]) << 24;
        return true;
    }

private:
    static constexpr unsigned char kResetStamped = 0xE5;

    static bool FillWhole(unsigned char* cache, uint16_t& cacheLength, unsigned char& valid,
                          const unsigned char* data, size_t length)
    {
        WithdrawValid(valid);
        if (length > kCacheSize || (data == nullptr && length != 0))
            return false;
        if (length != 0)
            std::memcpy(cache, data, length);
        cacheLength = static_cast<uint16_t>(length);
        PublishValid(valid);
        return true;
    }
};

static_assert(sizeof(ObjectInfo) == 20, "layout");
static_assert(offsetof(ObjectInfo, m_fid) == 0, "layout");
static_assert(offsetof(ObjectInfo, m_name) == 2, "layout");
static_assert(offsetof(ObjectInfo, m_nameLen) == 18, "layout");

static_assert(sizeof(CAdminSharedMemory) == 5136, "layout");
static_assert(offsetof(CAdminSharedMemory, m_cacheCounter) == 0, "layout");
static_assert(offsetof(CAdminSharedMemory, m_initedFromCard) == 8, "layout");
static_assert(offsetof(CAdminSharedMemory, m_ids) == 10, "layout");
static_assert(offsetof(CAdminSharedMemory, m_reserved2) == 5130, "layout");
static_assert(offsetof(CAdminSharedMemory, m_spare) == 5132, "layout");

static_assert(sizeof(CSharedMemoryForDF) == 30816, "layout");

static_assert(sizeof(CFSTokenSharedMemory) == kFSSharedMemorySize, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_version) == 0, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_privateDF) == 8, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_publicDF) == 30824, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_cardCacheCounter) == 61640, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_cardCacheCounterValid) == 61648, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_pinFreshness) == 61649, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_pinFreshnessValid) == 61650, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_eeeeCache) == 61651, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_eeeeLength) == 61852, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_eeeeValid) == 61854, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_eeefCache) == 61855, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_eeefLength) == 62056, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_eeefValid) == 62058, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_tokenInfoCache) == 62059, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_tokenInfoLength) == 62260, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_dsDeactivated) == 62262, "layout");
static_assert(offsetof(CFSTokenSharedMemory, m_tokenInfoValid) == 62263, "layout");
