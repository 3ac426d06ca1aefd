// The card cache counter and the PIN freshness byte on the card and in their two copies.
#include "token/CacheCounter.h"

#include <memory>

#include "services/ckExcept.h"
#include "token/FSTokenSharedMemory.h"
#include "token/ICardAPI.h"
#include "token/IFID.h"

namespace {

// "cardcf": byte 3 the PIN freshness, bytes 4 to 7 the counter; "CACHE": the counter at 0.
constexpr unsigned short kFreshnessOffset = 3;
constexpr unsigned short kCounterOffset = 4;

// The card keeps the counter least significant byte first, whatever the host's order.
unsigned long FromCard(const unsigned char* b)
{
    // The casts come before the shifts so that a top byte of 0x80 or more is not shifted into the
    // sign bit of an int. Bytes 34 12 00 00 give 0x1234.
    return static_cast<unsigned long>(b[0]) | static_cast<unsigned long>(b[1]) << 8 |
           static_cast<unsigned long>(b[2]) << 16 | static_cast<unsigned long>(b[3]) << 24;
}

void ToCard(unsigned long counter, unsigned char* b)
{
    // Exactly four bytes are written, so bits above 32 are lost where unsigned long is wider.
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<unsigned char>(counter >> (8 * i));
}

// Four bytes of a file, or a failure (also when the card gave fewer).
unsigned long ReadCounterAt(ICardAPI& card, IFID& file, unsigned short offset)
{
    unsigned char bytes[4] = {};
    // The length goes in as the room in the buffer and comes back as the number of bytes read,
    // which is what the check below relies on.
    unsigned short length = sizeof bytes;
    card.ReadBinary(file, offset, &length, bytes);
    if (length != sizeof bytes)
        throw ckeDeviceError();
    return FromCard(bytes);
}

} // namespace

CCacheCounter::CCacheCounter(ICardAPI& card, CFSTokenSharedMemory& block, ICacheCounterToken& token,
                             IFID& cardcf, IFID& cacheBackup, IFID& cacheBackupCreation)
    : m_card(card), m_block(block), m_token(token), m_cardcf(cardcf), m_cacheBackup(cacheBackup),
      m_cacheBackupCreation(cacheBackupCreation)
{}

void CCacheCounter::IncrementCacheCounter(unsigned long& counter)
{
    // Masking each half after its addition makes it wrap alone: 0x0005FFFF becomes 0x00060000,
    // where a carry would have made the upper half 7.
    const unsigned long low = ((counter & 0xFFFFUL) + 1) & 0xFFFFUL;
    const unsigned long high = (((counter >> 16) & 0xFFFFUL) + 1) & 0xFFFFUL;
    counter = high << 16 | low;
}

void CCacheCounter::ForgetMemoryCacheCounter()
{
    // Only this process's copy goes; the shared copy and the mode flag stay as they are.
    m_memoryCacheCounter = 0;
    m_memoryCacheCounterValid = 0;
}

void CCacheCounter::Remember(unsigned long counter)
{
    m_memoryCacheCounter = counter;
    m_memoryCacheCounterValid = 1;
    // Other processes trust the shared copy by its valid byte: withdrawn while the value changes.
    CFSTokenSharedMemory::WithdrawValid(m_block.m_cardCacheCounterValid);
    m_block.m_cardCacheCounter = counter;
    // Published last, so a reader that sees the valid byte set finds the new value already stored.
    CFSTokenSharedMemory::PublishValid(m_block.m_cardCacheCounterValid);
}

void CCacheCounter::PublishFreshness(unsigned char freshness)
{
    CFSTokenSharedMemory::WithdrawValid(m_block.m_pinFreshnessValid);
    m_block.m_pinFreshness = freshness;
    CFSTokenSharedMemory::PublishValid(m_block.m_pinFreshnessValid);
}

void CCacheCounter::ReadCacheCounter(unsigned long& counter, bool fromCard)
{
    if (!fromCard) {
        // In this mode the shared copy is not consulted: without a valid memory copy the read goes
        // to the card.
        if (m_useMemoryCacheCounter) {
            if (m_memoryCacheCounterValid) {
                counter = m_memoryCacheCounter;
                return;
            }
        } else if (CFSTokenSharedMemory::IsValid(m_block.m_cardCacheCounterValid)) {
            counter = m_block.m_cardCacheCounter;
            // The shared value also seeds the memory copy, so a later switch to memory-counter
            // mode can answer without a card read.
            m_memoryCacheCounter = counter;
            m_memoryCacheCounterValid = 1;
            return;
        }
    }
    // Read into a local first: when the card fails, the caller's counter and both copies keep
    // their values.
    const unsigned long read = ReadCounterAt(m_card, m_cardcf, kCounterOffset);
    counter = read;
    Remember(read);
}

void CCacheCounter::WriteCacheCounter(unsigned long counter)
{
    unsigned char bytes[4];
    ToCard(counter, bytes);
    try {
        m_card.UpdateBinary(m_cardcf, kCounterOffset, sizeof bytes, bytes, false);
    } catch (const ckExcept&) {
        // A failure here or in the second write reaches the caller before Remember runs, so the
        // copies never show a value whose write failed.
        m_token.VerifyTransportation2Key();
        m_card.UpdateBinary(m_cardcf, kCounterOffset, sizeof bytes, bytes, false);
    }
    // Cut to what the card holds, so the copies equal what a later card read returns.
    Remember(counter & 0xFFFFFFFFUL);
}

void CCacheCounter::ReadPinFreshness(unsigned char& freshness)
{
    if (CFSTokenSharedMemory::IsValid(m_block.m_pinFreshnessValid)) {
        freshness = m_block.m_pinFreshness;
        return;
    }
    unsigned char byte = 0;
    unsigned short length = 1;
    m_card.ReadBinary(m_cardcf, kFreshnessOffset, &length, &byte);
    if (length == 1)
        freshness = byte;
    PublishFreshness(freshness);
}

void CCacheCounter::WritePinFreshness(unsigned char freshness)
{
    // The card comes first: if the update throws, the shared freshness is left untouched.
    m_card.UpdateBinary(m_cardcf, kFreshnessOffset, 1, &freshness, false);
    PublishFreshness(freshness);
}

unsigned long CCacheCounter::BackupCacheCounter()
{
    unsigned long counter = 0;
    try {
        ReadCacheCounter(counter, false);
    } catch (...) {
        try {
            // This value is not passed to Remember, so an old backup cannot pose as the current
            // counter in the copies.
            counter = ReadCounterAt(m_card, m_cacheBackup, 0);
        } catch (...) {
            counter = 0;
        }
    }
    unsigned char bytes[4];
    ToCard(counter, bytes);
    try {
        m_card.UpdateBinary(m_cacheBackup, 0, sizeof bytes, bytes, false);
    } catch (...) {
        try {
            // The caller owns the new access condition; the pointer releases it even when creating
            // or writing the file throws.
            std::unique_ptr<IEFAccessCondition> free(
                m_token.CreateEFAccessCondition(IEFAccessCondition::EF_ALWAYS));
            if (free) {
                m_card.CreateBinary(m_cacheBackupCreation, sizeof bytes, *free);
                m_card.UpdateBinary(m_cacheBackup, 0, sizeof bytes, bytes, false);
            }
        } catch (...) {
            // The backup is a convenience: token initialisation goes on without it.
        }
    }
    return counter;
}
