#pragma once
// Root of everything the library hands out by handle (sessions and objects).
#include "services/zetPkcs11.h"

// Handle layout: bits 0-15 the key in the collection, bits 16-27 the collection id, bits 28-63
// the generation. Keys and collection ids are used again once they are free, each time under a
// later generation, so a handle that was freed never names another element. Generations count
// from 0 in bits 28-31 first: a handle stays below 2^32 until a key (or an id's keys) has gone
// round 16 times, for clients that keep handles in 32 bits.
enum : CK_ULONG {
    HANDLE_KEY_BITS = 16,
    HANDLE_KEY_MASK = 0xFFFF,
    HANDLE_COLLECTION_MASK = 0xFFF,
    HANDLE_GENERATION_SHIFT = 28,
    HANDLE_LOW_MASK = 0x0FFFFFFF, // key and collection id
    HANDLE_MAX_KEY = 0xFFFF,
    HANDLE_MAX_COLLECTION_ID = 0xFFF,
    HANDLE_MAX_GENERATION = 0xFFFFFFFFFUL, // 36 bits
};

inline CK_ULONG HandleKey(CK_ULONG handle)
{
    return handle & HANDLE_KEY_MASK;
}
inline CK_ULONG HandleCollectionId(CK_ULONG handle)
{
    return (handle >> HANDLE_KEY_BITS) & HANDLE_COLLECTION_MASK;
}
inline CK_ULONG HandleGeneration(CK_ULONG handle)
{
    return handle >> HANDLE_GENERATION_SHIFT;
}
inline CK_ULONG MakeHandle(CK_ULONG generation, CK_ULONG collectionId, CK_ULONG key)
{
    return (generation << HANDLE_GENERATION_SHIFT) |
           ((collectionId & HANDLE_COLLECTION_MASK) << HANDLE_KEY_BITS) | (key & HANDLE_KEY_MASK);
}

class CHandleObject {
public:
    explicit CHandleObject(CK_ULONG handle = 0) : m_handle(handle) {}
    CHandleObject(const CHandleObject&) = delete;
    CHandleObject& operator=(const CHandleObject&) = delete;
    virtual ~CHandleObject() = default;

    CK_ULONG GetHandle() const { return m_handle; }
    void SetHandle(CK_ULONG handle) { m_handle = handle; }

private:
    CK_ULONG m_handle;
};
