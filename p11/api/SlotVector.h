#pragma once
// The slot list of the process: one slot per reader seen since C_Initialize, in the order they
// were found; a reader that comes back gets a new slot with a new id. C_Initialize and every
// C_GetSlotList bring it in line with the PC/SC reader list (Build); C_Finalize stops the
// listeners and deletes the slots (Destruct); a child process after a fork drops the inherited
// slots without deleting them (clear).
#include <atomic>
#include <vector>

#include "services/Lockable.h"
#include "services/zetPkcs11.h"

class CSlot;

class CSlotVector {
public:
    CSlotVector();
    ~CSlotVector(); // leaves the slots alone: only Destruct deletes them
    CSlotVector(const CSlotVector&) = delete;
    CSlotVector& operator=(const CSlotVector&) = delete;

    // The slot-list lock: a plain mutex of this process, taken after g_functionLock.
    void LockSV() { m_lock.Lock(); }
    void UnlockSV() { m_lock.Free(); }
    // In the child of a fork: the slot-list lock starts free.
    void ResetLockAfterFork() { m_lock.ResetAfterFork(); }

    // Makes a slot for every reader that no connected slot has (readers whose names hold
    // "Korvel" first) and marks the slots of readers no longer listed as disconnected. Called
    // under g_functionLock held exclusively; takes the slot-list lock itself. ckeGeneralError
    // when the reader list cannot be read; a slot's Init failure ends the build with its error.
    void Build();
    // The connected slot with that id; ckeSlotIdInvalid when there is none. The caller holds the
    // slot-list lock.
    CSlot* Get(CK_SLOT_ID id);
    void push_back(CSlot* slot) { m_slots.push_back(slot); }
    // Empties the list without deleting the slots (a child of a fork: the parent's slots and
    // listener threads are not this process's).
    void clear() { m_slots.clear(); }
    // Stops and joins every listener, then deletes every slot with its token; throws nothing.
    void Destruct() noexcept;

    std::vector<CSlot*>::iterator begin() { return m_slots.begin(); }
    std::vector<CSlot*>::iterator end() { return m_slots.end(); }

    static CSlotVector* ms_pSlots;
    // The next slot id: only ever raised, so no id is given twice in a process.
    static std::atomic<CK_SLOT_ID> ms_slodId;
    // Tells the listeners to stop.
    static std::atomic<bool> ms_finalize;

private:
    CLockable m_lock;
    std::vector<CSlot*> m_slots;
};

// Holds the slot-list lock for a scope.
class CSlotListLock {
public:
    explicit CSlotListLock(CSlotVector& slots) : m_slots(slots) { m_slots.LockSV(); }
    ~CSlotListLock()
    {
        try {
            m_slots.UnlockSV();
        } catch (...) {
        }
    }
    CSlotListLock(const CSlotListLock&) = delete;
    CSlotListLock& operator=(const CSlotListLock&) = delete;

private:
    CSlotVector& m_slots;
};
