#pragma once
// The slot that owns a token, as the token sees it; the front end implements it. The slot creates
// the token, registers the token's session collection after creating it and removes it before
// deleting the token.
#include "services/zetPkcs11.h"

class ISharedMemory;

class ISlot {
public:
    ISlot() = default;
    ISlot(const ISlot&) = delete;
    ISlot& operator=(const ISlot&) = delete;
    virtual ~ISlot() = default;

    virtual CK_SLOT_ID Id() const = 0;
    virtual bool TokenPresent() const = 0;  // a card is in the reader

    virtual ISharedMemory* GetSharedMemory() = 0;  // the per-reader shared block
    // The card-event count (low 24 bits) recorded when the slot built its token.
    virtual unsigned long CardEventCount() const = 0;
    // The 64 blank-padded bytes of CK_SLOT_INFO.slotDescription (the reader name).
    virtual const unsigned char* Description() const = 0;
    // The last card-event counter, written by the token when it is invalidated.
    virtual CK_ULONG Version() const = 0;
    virtual void SetVersion(CK_ULONG version) = 0;
    // The slot's copy of the per-reader initialisation version.
    virtual unsigned char InitTokenVersion() const = 0;
    virtual void SetInitTokenVersion(unsigned char version) = 0;
};
