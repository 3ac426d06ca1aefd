#include "services/FSSharedMemory.h"

#include <cstring>
#include <string>

#include "services/Logger.h"
#include "services/OSServices.h"
#include "services/ckExcept.h"

namespace {
constexpr std::size_t kBlockWords = kFSSharedMemorySize / sizeof(uint64_t);
static_assert(kBlockWords * sizeof(uint64_t) == kFSSharedMemorySize,
              "the block is whole 64-bit words");

void Trace(const char* text)
{
    if (g_logger && g_loggerpid)
        *g_logger << *g_loggerpid << "  CFSSharedMemory - " << text << std::endl;
}

void InitialiseBlock(void* block)
{
    std::memset(block, 0, kFSSharedMemorySize);
    FSSharedMemoryHeader header{kFSSharedMemoryVersion};
    std::memcpy(block, &header, sizeof header);
}
} // namespace

CFSSharedMemory::CFSSharedMemory(char* name)
{
    if (!name || !*name) {
        // A token without a name has nothing to share its block with; its lock is a mutex.
        Init(nullptr, 0xFFFFFFFF);
        UsePrivateBlock();
        return;
    }
    Init(name, 0xFFFFFFFF);
    CLocker hold(this);

    const std::string segmentName = std::string(kFSSharedMemoryPrefix) + name;
    bool created = false;
    int id = -1;
    try {
        id = OSServices::SharedMemoryCreate(segmentName.c_str(), kFSSharedMemorySize, created);
        void* address = OSServices::SharedMemoryAddress(id);
        m_segmentId = id;
        m_block = address;
        m_tokenBlock = static_cast<CFSTokenSharedMemory*>(address);
        m_shared = true;
        if (created)
            InitialiseBlock(address);
        return;
    } catch (const ckExcept&) {
        // A segment that this call made but could not attach would stay behind unused.
        if (created && id >= 0) {
            try {
                OSServices::SharedMemoryRelease(id);
            } catch (const ckExcept&) {
            }
        }
    }
    Trace("the shared block cannot be used (foreign, too small or unavailable); the token works "
          "without sharing");
    UsePrivateBlock();
}

void CFSSharedMemory::UsePrivateBlock()
{
    m_segmentId = -1;
    m_shared = false;
    uint64_t* block = new uint64_t[kBlockWords];
    InitialiseBlock(block);
    m_block = block;
    m_tokenBlock = reinterpret_cast<CFSTokenSharedMemory*>(block);
}

CFSSharedMemory::~CFSSharedMemory()
{
    if (!m_shared) {
        delete[] static_cast<uint64_t*>(m_block);
        return;
    }
    // Detach and, as the last one attached, remove the segment, under the lock so that no other
    // process opens it meanwhile. Without the lock the segment is only detached; a later last
    // detach removes it.
    bool locked = false;
    try {
        Lock();
        locked = true;
    } catch (const ckExcept&) {
        Trace("the lock of the shared block cannot be taken; detaching only");
    }
    try {
        OSServices::SharedMemoryAddressRelease(m_block);
        m_block = nullptr;
        m_tokenBlock = nullptr;
        if (locked && OSServices::SharedMemoryGetNumAttached(m_segmentId) == 0)
            OSServices::SharedMemoryRelease(m_segmentId);
    } catch (const ckExcept&) {
        Trace("detaching or removing the shared block failed");
    }
    if (locked) {
        try {
            Free();
        } catch (const ckExcept&) {
        }
    }
}
