/*
 * Provides one block of memory, either a named segment shared between processes or a private heap
 * block when the segment cannot be had or its content is not usable. Open makes the choice and
 * runs initialise only on a new block; m_shared records it, so that Close knows whether to detach
 * or to delete.
 */
#include "services/SharedSegment.h"

#include <cstring>

#include "services/OSServices.h"
#include "services/ckExcept.h"

CSharedSegment::~CSharedSegment()
{
    Close(false);
}

void CSharedSegment::Open(const std::string& segmentName, std::size_t size,
                          const Initialise& initialise, const Usable& usable)
{
    bool created = false;
    int id = -1;
    void* address = nullptr;
    try {
        id = OSServices::SharedMemoryCreate(segmentName.c_str(), size, created);
        address = OSServices::SharedMemoryAddress(id);
    } catch (const ckExcept&) {
        // A segment that this call made but could not attach would stay behind unused.
        if (created && id >= 0) {
            try {
                OSServices::SharedMemoryRelease(id);
            } catch (const ckExcept&) {
            }
        }
        OpenPrivate(size, initialise);
        return;
    }
    if (created) {
        initialise(address);
    } else if (!usable(address)) {
        // The segment is only detached, not removed, since other processes may still be attached
        // to it.
        try {
            OSServices::SharedMemoryAddressRelease(address);
        } catch (const ckExcept&) {
        }
        OpenPrivate(size, initialise);
        return;
    }
    m_segmentId = id;
    m_block = address;
    m_shared = true;
}

void CSharedSegment::OpenPrivate(std::size_t size, const Initialise& initialise)
{
    Close(false);
    // Whole 64-bit words, so that any layout of the block is aligned as in a segment.
    uint64_t* block = new uint64_t[(size + sizeof(uint64_t) - 1) / sizeof(uint64_t)];
    // new[] leaves the words unset, while a new segment starts zeroed; initialise thus sees the
    // same in both cases.
    std::memset(block, 0, size);
    initialise(block);
    m_segmentId = -1;
    m_block = block;
    m_shared = false;
}

bool CSharedSegment::Close(bool lockHeld) noexcept
{
    if (m_block == nullptr)
        return true;
    if (!m_shared) {
        delete[] static_cast<uint64_t*>(m_block);
        m_block = nullptr;
        return true;
    }
    bool done = true;
    try {
        OSServices::SharedMemoryAddressRelease(m_block);
        // The count is read after this object's own detach, so 0 means nobody is left.
        if (lockHeld && OSServices::SharedMemoryGetNumAttached(m_segmentId) == 0)
            OSServices::SharedMemoryRelease(m_segmentId);
    } catch (const ckExcept&) {
        done = false;
    }
    // The members are cleared even after a failure, so a second Close does not detach again and
    // returns true.
    m_block = nullptr;
    m_shared = false;
    m_segmentId = -1;
    return done;
}
