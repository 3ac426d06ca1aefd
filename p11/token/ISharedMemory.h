#pragma once
// The per-reader shared block (72 bytes, shared by every process that uses the reader) as the
// token sees it; the front end implements it. Lockable: a scoped hold on it takes the reader's
// named lock, as LockSM does.
#include <ctime>

#include "objects/ObjectLocks.h"

class ISharedMemory : public CLockable {
public:
    ~ISharedMemory() override = default;

    virtual void LockSM() = 0;
    virtual void UnlockSM() = 0;

    // Card-event word: low 24 bits the card-event counter, top byte card present.
    virtual uint32_t GetPCSCInfo() const = 0;

    // Enciphered tickets of at most 24 bytes, with single-byte lengths.
    virtual void SetBioTicketLen(unsigned char len) = 0;
    virtual void SetBioTicket(const unsigned char* ticket) = 0;
    virtual unsigned char GetBioTicketLen() const = 0;
    virtual const unsigned char* GetBioTicket() const = 0;
    virtual void SetUserPinTicketLen(unsigned char len) = 0;
    virtual void SetUserPinTicket(const unsigned char* ticket) = 0;
    virtual unsigned char GetUserPinTicketLen() const = 0;
    virtual const unsigned char* GetUserPinTicket() const = 0;

    virtual const time_t* GetStartTime() const = 0;
    virtual void SetStartTime() = 0;  // stores the current time

    virtual unsigned char GetInitTokenVersion() const = 0;
    virtual void SetInitTokenVersion(unsigned char version) = 0;
};
