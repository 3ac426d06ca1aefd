#include "services/FSSharedMemory.h"

#include <cstring>
#include <string>

#include "services/Logger.h"
#include "services/ckExcept.h"

namespace {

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

// The segment passed the owner and size checks of the services; its content is the token's.
bool AnyBlock(void*)
{
    return true;
}

} // namespace

CFSSharedMemory::CFSSharedMemory(char* name)
{
    if (!name || !*name) {
        // A token without a name has nothing to share its block with; its lock is a mutex.
        Init(nullptr, 0xFFFFFFFF);
        m_segment.OpenPrivate(kFSSharedMemorySize, InitialiseBlock);
    } else {
        Init(name, kSharedLockWaitMs);
        CLocker hold(this);
        m_segment.Open(std::string(kFSSharedMemoryPrefix) + name, kFSSharedMemorySize,
                       InitialiseBlock, AnyBlock);
        if (!m_segment.IsShared())
            Trace("the shared block cannot be used (foreign, too small or unavailable); the token "
                  "works without sharing");
    }
    m_tokenBlock = static_cast<CFSTokenSharedMemory*>(m_segment.Block());
}

CFSSharedMemory::~CFSSharedMemory()
{
    m_tokenBlock = nullptr;
    if (!m_segment.IsShared()) {
        m_segment.Close(false);
        return;
    }
    // Detach and, as the last one attached, remove the segment, under the lock so that no other
    // process opens it meanwhile. Without the lock the segment is only detached; a later last
    // detach removes it.
    bool locked = false;
    try {
        // Briefly: a process that keeps the lock (stopped, or stuck) holds up no end.
        locked = TryLock(kDetachWaitMs);
    } catch (const ckExcept&) {
        Trace("the lock of the shared block cannot be taken; detaching only");
    }
    if (!m_segment.Close(locked))
        Trace("detaching or removing the shared block failed");
    if (locked) {
        try {
            Free();
        } catch (const ckExcept&) {
        }
    }
}
