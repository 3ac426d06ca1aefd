#pragma once
// The slot list of the process: one slot per reader seen since C_Initialize, in the order they
// were found. C_Initialize builds it, C_Finalize takes it down, a child process after a fork
// drops the inherited slots without deleting them.
//
// Slots with their tokens and card-event listeners arrive with the slot layer; until then the
// list stays empty, so no slot id names a connected slot.
#include <vector>

#include "services/Lockable.h"
#include "services/zetPkcs11.h"

class ISlot;

class CSlotVector {
public:
    CSlotVector();
    ~CSlotVector();
    CSlotVector(const CSlotVector&) = delete;
    CSlotVector& operator=(const CSlotVector&) = delete;

    // The slot-list lock: a plain mutex of this process, taken after g_functionLock.
    void LockSV() { m_lock.Lock(); }
    void UnlockSV() { m_lock.Free(); }
    // In the child of a fork: the slot-list lock starts free.
    void ResetLockAfterFork() { m_lock.ResetAfterFork(); }

    // Makes a slot for every reader not yet in the list. Called under g_functionLock.
    void Build();
    // The connected slot with that id; ckeSlotIdInvalid when there is none. The caller holds the
    // slot-list lock.
    ISlot* Get(CK_SLOT_ID id);
    // Empties the list without deleting the slots (a child of a fork: the parent's slots and
    // listener threads are not this process's).
    void clear() { m_slots.clear(); }
    // Stops and joins every listener, then deletes every slot with its token; throws nothing.
    void Destruct() noexcept;

    std::vector<ISlot*>::iterator begin() { return m_slots.begin(); }
    std::vector<ISlot*>::iterator end() { return m_slots.end(); }

    static CSlotVector* ms_pSlots;

private:
    CLockable m_lock;
    std::vector<ISlot*> m_slots;
};
