#pragma once
// The inner layout of the per-token shared block (CFSSharedMemory holds the 62264-byte segment):
// the directories of the object files in the card's private and public DFs, the card cache
// counter and PIN freshness, and copies of the settings files EEEE and EEEF and of the token
// information file. Every process that attaches the block must agree on every offset and width,
// so each one is pinned by a static_assert below; integers are in host order (the block never
// leaves the machine).
//
// Publishing rule: a writer stores the data first and the valid byte last; a reader that finds a
// valid byte 0 reads the card again. Only Reset takes the block's named lock.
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
    unsigned char m_reserved2[6];

    void Reset()
    {
        for (ObjectInfo& slot : m_ids)
            slot.Reset();
        m_cacheCounter = 0;
        m_initedFromCard = 0;
    }
    void InitFromCard(unsigned long counter)
    {
        m_initedFromCard = 1;
        m_cacheCounter = counter;
    }
    // Listed at this counter: the block may be trusted.
    bool IsCurrent(unsigned long counter) const
    {
        return m_initedFromCard == 1 && m_cacheCounter == counter;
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

    // Both directories reset and every valid byte cleared; the data bytes, the lengths, the
    // DS-deactivated byte and the version stay. The caller holds the block's named lock.
    void Reset()
    {
        m_privateDF.Reset();
        m_publicDF.Reset();
        m_cardCacheCounterValid = 0;
        m_pinFreshnessValid = 0;
        m_eeeeValid = 0;
        m_eeefValid = 0;
        m_tokenInfoValid = 0;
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
