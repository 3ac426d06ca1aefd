#pragma once
// The slot that owns a token, as the token sees it; the front end's CSlot completes it. The slot
// creates the token, registers the token's session collection in the handle space after creating
// it and removes it before deleting the token. The CLockable base is the reader's listener lock.
#include <atomic>

#include "objects/ObjectLocks.h"
#include "services/zetPkcs11.h"

class ISharedMemory;
class IToken;

class ISlot : public CLockable {
public:
    ISlot() = default;
    ~ISlot() override = default;

    virtual CK_SLOT_ID Id() const { return m_slotId; }
    virtual IToken* GetToken() const { return m_pToken; }
    virtual bool TokenPresent() const = 0; // a card is in the reader
    virtual void LockSM() = 0;
    virtual void UnlockSM() = 0;
    virtual bool Init(CK_SLOT_ID slotId, const char* readerName) = 0;

    // The members the token engine reads and writes.
    CK_SLOT_INFO& SlotInfo()
    {
        return m_slotInfo;
    } // slotDescription: the reader name, blank padded
    ISharedMemory* SharedMemory() const { return m_pSharedMemory; }
    unsigned char InitTokenVersion() const { return m_initTokenVersion; }
    void SetInitTokenVersion(unsigned char version) { m_initTokenVersion = version; }
    // The card-event counter the slot's token was built for; the token writes it when invalidated.
    CK_ULONG Version() const { return m_version; }
    void SetVersion(CK_ULONG version) { m_version = version; }

protected:
    CK_SLOT_INFO m_slotInfo{};
    ISharedMemory* m_pSharedMemory = nullptr;
    // The listener compares it with the block's while C_InitToken sets both: atomic.
    std::atomic<unsigned char> m_initTokenVersion{0};
    CK_ULONG m_version = 0;
    IToken* m_pToken = nullptr;
    CK_SLOT_ID m_slotId = 0;
};
