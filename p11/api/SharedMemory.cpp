#include "api/SharedMemory.h"

#include <cstring>
#include <string>

#include "services/Lockable.h"
#include "services/Logger.h"
#include "services/OSServices.h"
#include "services/ckExcept.h"

namespace {

void Trace(const char* text)
{
    if (g_logger && g_loggerpid)
        *g_logger << *g_loggerpid << "  CSharedMemory - " << text << std::endl;
}

void InitialiseBlock(void* memory, uint32_t cardPresent)
{
    std::memset(memory, 0, sizeof(ReaderBlock));
    auto* block = static_cast<ReaderBlock*>(memory);
    block->m_layoutVersion = kReaderBlockVersion;
    block->m_pcscInfo = cardPresent << 24;
}

bool AllZero(const void* memory)
{
    const auto* bytes = static_cast<const unsigned char*>(memory);
    for (size_t i = 0; i < sizeof(ReaderBlock); ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// An existing block of the user holds this layout; an all-zero one was made by a process that
// died before it set it up, and is set up now.
bool UsableBlock(void* memory, uint32_t cardPresent)
{
    if (AllZero(memory)) {
        InitialiseBlock(memory, cardPresent);
        return true;
    }
    return static_cast<const ReaderBlock*>(memory)->m_layoutVersion == kReaderBlockVersion;
}

// A ticket is exactly 24 bytes or none; a length byte of any other value (another process can
// write the block) copies nothing beyond the field.
unsigned char TicketBytes(unsigned char len)
{
    return len == 24 ? 24 : 0;
}

} // namespace

CSharedMemory::CSharedMemory(const char* readerName, unsigned long size, uint32_t cardPresent,
                             unsigned long attachWaitMs)
{
    if (readerName == nullptr || size != sizeof(ReaderBlock))
        throw ckeGeneralError();
    Init(readerName, kSharedLockWaitMs);
    if (!TryLock(attachWaitMs))
        throw ckeDeviceError();
    CLocker hold(*this, CLocker::Taken{});
    const uint32_t present = cardPresent != 0 ? 1 : 0;
    m_segment.Open(
        std::string(kReaderBlockPrefix) + readerName, sizeof(ReaderBlock),
        [present](void* block) { InitialiseBlock(block, present); },
        [present](void* block) { return UsableBlock(block, present); });
    if (!m_segment.IsShared())
        Trace("the reader's shared block cannot be used (foreign, too small or another layout); "
              "the slot works without sharing");
    m_block = static_cast<ReaderBlock*>(m_segment.Block());
}

CSharedMemory::~CSharedMemory()
{
    m_block = nullptr;
    if (!m_segment.IsShared()) {
        m_segment.Close(false);
        return;
    }
    bool locked = false;
    try {
        // Briefly: a process that keeps the lock (stopped, or stuck) holds up no end.
        locked = TryLock(kDetachWaitMs);
    } catch (const ckExcept&) {
        Trace("the lock of the reader's shared block cannot be taken; detaching only");
    }
    if (!m_segment.Close(locked))
        Trace("detaching or removing the reader's shared block failed");
    if (locked) {
        try {
            Free();
        } catch (const ckExcept&) {
        }
    }
}

void CSharedMemory::SetBioTicketLen(unsigned char len)
{
    m_block->m_bioTicketLen = len;
}

void CSharedMemory::SetBioTicket(unsigned char* ticket)
{
    const unsigned char n = TicketBytes(m_block->m_bioTicketLen);
    if (n != 0 && ticket != nullptr)
        std::memcpy(m_block->m_bioTicket, ticket, n);
}

void CSharedMemory::SetUserPinTicketLen(unsigned char len)
{
    m_block->m_userPinTicketLen = len;
}

void CSharedMemory::SetUserPinTicket(unsigned char* ticket)
{
    const unsigned char n = TicketBytes(m_block->m_userPinTicketLen);
    if (n != 0 && ticket != nullptr)
        std::memcpy(m_block->m_userPinTicket, ticket, n);
}

void CSharedMemory::SetStartTime()
{
    OSServices::GetTheCurrentTime(&m_block->m_startTime);
}
