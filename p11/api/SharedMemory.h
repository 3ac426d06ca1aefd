#pragma once
// The per-reader block: 72 bytes shared by every process of the user that uses the reader. The
// process that owns the reader's listener lock counts card events in it; every process compares
// that count and the initialisation version with what its own token was built for; the token
// engine keeps two login tickets and a start time in it.
//
//   offset  width  field
//        0      4  layout version, 7
//        4      4  card-event word: bits 0-23 the counter, bits 24-31 1 while a card is present
//        8      1  initialisation version of the token in the reader (raised modulo 256)
//        9     24  biometric ticket        33  1  its length (0 or 24)
//       34     24  user-PIN ticket         58  1  its length (0 or 24)
//       59      1  1 while an SO authentication is pending on the reader's card, else 0
//       60      4  reserved, zero
//       64      8  start time (time_t)
//
// The segment ("SMV7" and the reader name) and the block's lock (the named lock of the reader
// name) live in the user's private IPC folder. A segment that is not the user's, is smaller than
// the block or does not hold this layout is left untouched and the slot works on a block of its
// own process instead; an all-zero block of the user's (its creator died before setting it up)
// is set up anew.
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "services/SharedSegment.h"
#include "token/ISharedMemory.h"

struct ReaderBlock {
    uint32_t m_layoutVersion;
    uint32_t m_pcscInfo;
    unsigned char m_initTokenVersion;
    unsigned char m_bioTicket[24];
    unsigned char m_bioTicketLen;
    unsigned char m_userPinTicket[24];
    unsigned char m_userPinTicketLen;
    unsigned char m_soAuthenticationPending;
    unsigned char m_reserved[4];
    int64_t m_startTime;
};
static_assert(offsetof(ReaderBlock, m_pcscInfo) == 4, "card-event word at 4");
static_assert(offsetof(ReaderBlock, m_initTokenVersion) == 8, "initialisation version at 8");
static_assert(offsetof(ReaderBlock, m_bioTicket) == 9, "biometric ticket at 9");
static_assert(offsetof(ReaderBlock, m_bioTicketLen) == 33, "its length at 33");
static_assert(offsetof(ReaderBlock, m_userPinTicket) == 34, "user-PIN ticket at 34");
static_assert(offsetof(ReaderBlock, m_userPinTicketLen) == 58, "its length at 58");
static_assert(offsetof(ReaderBlock, m_soAuthenticationPending) == 59, "SO mark at 59");
static_assert(offsetof(ReaderBlock, m_reserved) == 60, "reserved bytes at 60");
static_assert(offsetof(ReaderBlock, m_startTime) == 64, "start time at 64");
static_assert(sizeof(ReaderBlock) == 72, "the block is 72 bytes");
static_assert(sizeof(time_t) == sizeof(int64_t), "the start time is a 64-bit time_t");

constexpr uint32_t kReaderBlockVersion = 7;
constexpr char kReaderBlockPrefix[] = "SMV7";

class CSharedMemory : public ISharedMemory {
public:
    // Attaches the block of the reader, making it when missing (a new block gets the layout
    // version and the card-present flag in bits 24-31 of its card-event word). size must be 72.
    CSharedMemory(const char* readerName, unsigned long size, uint32_t cardPresent);
    // Detaches, and removes the segment as the last process attached.
    ~CSharedMemory() override;
    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;

    void LockSM() override { Lock(); }
    void UnlockSM() override { Free(); }
    void SetBioTicketLen(unsigned char len) override;
    void SetBioTicket(unsigned char* ticket) override;
    unsigned char GetBioTicketLen() const override { return m_block->m_bioTicketLen; }
    unsigned char* GetBioTicket() const override { return m_block->m_bioTicket; }
    void SetUserPinTicketLen(unsigned char len) override;
    void SetUserPinTicket(unsigned char* ticket) override;
    unsigned char GetUserPinTicketLen() const override { return m_block->m_userPinTicketLen; }
    unsigned char* GetUserPinTicket() const override { return m_block->m_userPinTicket; }
    // The card-event word is read and written atomically: two slots of one process may attach the
    // same block (the old one's listener still ending when the reader is back after a service
    // restart), each with a lock of its own.
    uint32_t GetPCSCInfo() const override
    {
        return __atomic_load_n(&m_block->m_pcscInfo, __ATOMIC_ACQUIRE);
    }
    // Read by the slot's listener while C_InitToken raises it, both under the block's lock: a
    // named lock, which the thread checker does not see, so atomically as well.
    unsigned char GetInitTokenVersion() const override
    {
        return __atomic_load_n(&m_block->m_initTokenVersion, __ATOMIC_ACQUIRE);
    }
    void SetInitTokenVersion(unsigned char version) override
    {
        __atomic_store_n(&m_block->m_initTokenVersion, version, __ATOMIC_RELEASE);
    }
    time_t* GetStartTime() override { return reinterpret_cast<time_t*>(&m_block->m_startTime); }
    void SetStartTime() override;
    // Read and written without the block's lock (a single byte, atomically): both happen inside
    // a card transaction on the reader, which PC/SC gives one process at a time, and the token's
    // end of transaction may run while its caller holds the block's lock.
    bool SOAuthenticationPending() const override
    {
        return __atomic_load_n(&m_block->m_soAuthenticationPending, __ATOMIC_ACQUIRE) != 0;
    }
    void SetSOAuthenticationPending(bool pending) override
    {
        __atomic_store_n(&m_block->m_soAuthenticationPending,
                         static_cast<unsigned char>(pending ? 1 : 0), __ATOMIC_RELEASE);
    }

    // The listener writes the card-event word directly (under the block's lock).
    void SetPCSCInfo(uint32_t word)
    {
        __atomic_store_n(&m_block->m_pcscInfo, word, __ATOMIC_RELEASE);
    }
    bool IsShared() const { return m_segment.IsShared(); }
    int SegmentId() const { return m_segment.SegmentId(); }

private:
    CSharedSegment m_segment;
    ReaderBlock* m_block = nullptr;
};
