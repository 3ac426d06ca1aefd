#pragma once
// Root of everything the library hands out by handle (sessions and objects).
#include "services/zetPkcs11.h"

// Handle layout: bits 0-15 the key in the collection, bits 16-27 the collection id.
enum : CK_ULONG {
    HANDLE_KEY_BITS = 16,
    HANDLE_KEY_MASK = 0xFFFF,
    HANDLE_COLLECTION_MASK = 0xFFF,
    HANDLE_LOW_MASK = 0x0FFFFFFF, // the bits a collection writes
    HANDLE_MAX_KEY = 0xFFFF,
    HANDLE_MAX_COLLECTION_ID = 0xFFF,
};

inline CK_ULONG HandleKey(CK_ULONG handle)
{
    return handle & HANDLE_KEY_MASK;
}
inline CK_ULONG HandleCollectionId(CK_ULONG handle)
{
    return (handle >> HANDLE_KEY_BITS) & HANDLE_COLLECTION_MASK;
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
