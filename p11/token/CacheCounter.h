#pragma once
// The card cache counter and the PIN freshness byte: the numbers on the card ("cardcf" bytes 3
// and 4 to 7, a copy of the counter in "CACHE") by which every process learns that the card's
// objects or PINs changed. A copy taken at one counter value is trusted only while the card still
// shows that value; the token keeps one copy in its own memory and one in the per-token shared
// block for every process of the machine.
//
// The token owns one CCacheCounter; its members ReadCacheCounter, WriteCacheCounter,
// ReadPinFreshness, WritePinFreshness, BackupCacheCounter, IncrementCacheCounter and the
// memory-counter mode of StartUsingMemoryCacheCounter / EndUsingMemoryCacheCounter call it. It has
// no lock: its callers hold the token lock inside a card transaction.
#include "token/IAccessCondition.h"

class CFSTokenSharedMemory;
class ICardAPI;
class IFID;

// What the counter needs of the card token besides the card: the second transport key, which
// opens writes of "cardcf", and the access condition of a new "CACHE". The token's own
// operations of these names serve.
class ICacheCounterToken {
public:
    ICacheCounterToken() = default;
    ICacheCounterToken(const ICacheCounterToken&) = delete;
    ICacheCounterToken& operator=(const ICacheCounterToken&) = delete;
    virtual ~ICacheCounterToken() = default;

    virtual void VerifyTransportation2Key() = 0;
    // A new access condition, the caller's.
    virtual IEFAccessCondition* CreateEFAccessCondition(IEFAccessCondition::ETypes kind) const = 0;
};

class CCacheCounter {
public:
    // The card files by their path forms (and "CACHE" also by its creation form); the token keeps
    // them, the block and the card interface alive while the counter lives.
    CCacheCounter(ICardAPI& card, CFSTokenSharedMemory& block, ICacheCounterToken& token,
                  IFID& cardcf, IFID& cacheBackup, IFID& cacheBackupCreation);
    CCacheCounter(const CCacheCounter&) = delete;
    CCacheCounter& operator=(const CCacheCounter&) = delete;

    // The card cache counter. Without fromCard a copy answers when there is one: the memory copy
    // in memory-counter mode, else the shared copy. A card read refreshes both copies; its
    // failure is passed on.
    void ReadCacheCounter(unsigned long& counter, bool fromCard);
    // Writes the counter's low 32 bits to the card (once more after verifying the second
    // transport key when the first write fails), then to both copies.
    void WriteCacheCounter(unsigned long counter);
    // The PIN freshness byte, the shared copy first.
    void ReadPinFreshness(unsigned char& freshness);
    void WritePinFreshness(unsigned char freshness);
    // The counter (from a copy or the card, else from "CACHE", else 0) after copying it into
    // "CACHE", which is created when it cannot be written. Never fails.
    unsigned long BackupCacheCounter();

    // Adds 1 to each 16-bit half on its own (no carry between them); bits above 32 are dropped.
    static void IncrementCacheCounter(unsigned long& counter);

    // The memory-counter mode: a long sequence of operations runs on the token's own copy.
    void SetUseMemoryCacheCounter(bool use) { m_useMemoryCacheCounter = use; }
    bool UseMemoryCacheCounter() const { return m_useMemoryCacheCounter; }
    // The memory copy is forgotten (the token was invalidated).
    void ForgetMemoryCacheCounter();
    bool MemoryCacheCounterValid() const { return m_memoryCacheCounterValid != 0; }

private:
    void Remember(unsigned long counter);
    void PublishFreshness(unsigned char freshness);

    ICardAPI& m_card;
    CFSTokenSharedMemory& m_block;
    ICacheCounterToken& m_token;
    IFID& m_cardcf;
    IFID& m_cacheBackup;
    IFID& m_cacheBackupCreation;
    unsigned long m_memoryCacheCounter = 0;
    unsigned char m_memoryCacheCounterValid = 0;
    bool m_useMemoryCacheCounter = false;
};
