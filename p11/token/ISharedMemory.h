#pragma once
// The per-reader shared block (72 bytes, shared by every process that uses the reader) as the
// slot and the token engine see it; the front end's CSharedMemory implements it. The CLockable
// base is the block's lock: a caller holds it (LockSM, or a CLocker on the object) around every
// read or write of the block.
#include <cstdint>
#include <ctime>

#include "objects/ObjectLocks.h"

class ISharedMemory : public CLockable {
public:
    ~ISharedMemory() override = default;

    virtual void LockSM() = 0;
    virtual void UnlockSM() = 0;
    // Tickets of 24 bytes; the length is set before the ticket, which copies that many bytes.
    virtual void SetBioTicketLen(unsigned char len) = 0;
    virtual void SetBioTicket(unsigned char* ticket) = 0;
    virtual unsigned char GetBioTicketLen() const = 0;
    virtual unsigned char* GetBioTicket() const = 0;
    virtual void SetUserPinTicketLen(unsigned char len) = 0;
    virtual void SetUserPinTicket(unsigned char* ticket) = 0;
    virtual unsigned char GetUserPinTicketLen() const = 0;
    virtual unsigned char* GetUserPinTicket() const = 0;
    // Card-event word: bits 0-23 the card-event counter, bits 24-31 1 while a card is present.
    virtual uint32_t GetPCSCInfo() const = 0;
    virtual unsigned char GetInitTokenVersion() const = 0;
    virtual void SetInitTokenVersion(unsigned char version) = 0;
    virtual time_t* GetStartTime() = 0;
    virtual void SetStartTime() = 0; // stores the current time
    // "SO authentication pending": an administrator-card exchange on this reader left the SO's
    // rights (key 0x10 of the MF) granted on the card after its connection went. The reader's
    // token clears them at the end of its next transaction and then withdraws the mark. Both are
    // used inside a card transaction on the reader and need not hold the block's lock.
    virtual bool SOAuthenticationPending() const { return false; }
    virtual void SetSOAuthenticationPending(bool) {}
};
